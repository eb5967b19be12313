// SPDX-License-Identifier: GPL-3.0-or-later
#include "faultydisk.h"
#include "loopdevice.h"
#include "mounts.h"
#include "testfiles.h"
#include "writehelper.h"

#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <optional>

// writeImage on regular files and on loop devices, including devices that fail like hardware.
class TestWriteImage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each slot ending in _data fills a table of named rows, and QTest runs the slot of the same
    // name once per row, which reads the columns back with QFETCH.
    void writesAndReportsPerChunk_data();
    void writesAndReportsPerChunk();
    void refusesBeforeWriting_data();
    void refusesBeforeWriting();
    void hardwareHintOnlyForEio();
    void writesLoopDevice_data();
    void writesLoopDevice();
    void refusesTooSmallDevice();
    void readOnlyDevice();
    void faultyDevice_data();
    void faultyDevice();
    void fakeCard_data();
    void fakeCard();

private:
    // One temporary folder for the whole test object, so files from earlier functions stay in it;
    // each function writes the files it reads (image, target, card) before using them.
    QTemporaryDir dir;
};

namespace {

// The text systemErrorText appends to the strerror text of EIO only; hardwareHintOnlyForEio pins
// both its place and its length.
constexpr char hintText[] =
    "\nDas Gerät meldet einen Hardwarefehler. Bitte prüfen: Schreibschutzschalter am SD-Adapter, einen "
    "anderen USB-Anschluss (direkt am Rechner, ohne Hub), einen anderen Kartenleser oder eine andere Karte. "
    "Eine defekte oder gefälschte Karte kann diesen Fehler ebenfalls auslösen.";
// The error the lying-card row expects once the read-back finds bytes other than the image's.
constexpr char verifyMismatch[] =
    "Prüfung fehlgeschlagen: Die Daten auf der Karte stimmen nicht mit dem Image überein (Karte defekt?)";
// 1,048,576 bytes; the MB figures in the expected messages are decimal, so 64 MiB shows as 67 MB.
constexpr qint64 mib = 1 << 20;
constexpr qint64 probeBytes = 4096; // the capacity check's marked block

// One progress callback as recorded; operator== lets two QLists of calls be compared as wholes.
struct Call
{
    QByteArray phase;
    qint64 done;
    qint64 total;
    bool operator==(const Call &other) const
    {
        return phase == other.phase && done == other.done && total == other.total;
    }
};

// Renders recorded calls as "phase done total", comma-joined, e.g. "write 4194304 10485760", so a
// failed comparison shows what was reported.
QString describe(const QList<Call> &calls)
{
    QStringList text;
    for (const Call &call : calls)
        text << QString("%1 %2 %3").arg(QString(call.phase)).arg(call.done).arg(call.total);
    return text.join(", ");
}

// The calls a correct run makes: one per chunk of 4 MiB, per phase.
QList<Call> expectedCalls(qint64 size, bool verify)
{
    QList<Call> calls;
    for (const char *phase : {"write", "verify"}) {
        // Verify is the last phase, so leaving the loop here drops only the verify calls when
        // verify is off.
        if (QByteArray(phase) == "verify" && !verify)
            break;
        for (qint64 done = 0; done < size;) {
            // The last chunk is clamped to the size: 10 MiB with 4 MiB chunks gives 4, 8 and 10
            // MiB, then the same three for verify; a size of 0 gives no calls.
            done = qMin(size, done + chunkSize);
            calls.append({phase, done, size});
        }
    }
    return calls;
}

// The local 8-bit text of strerror, the form the expected error messages are built from.
QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

} // namespace

void TestWriteImage::writesAndReportsPerChunk_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("verify");
    QTest::addColumn<QString>("fileSystem");
    QTest::newRow("10MiB-verify") << 10 * mib << true << QString();
    QTest::newRow("10MiB-no-verify") << 10 * mib << false << QString();
    // The edge sizes: one byte gives one call per phase, exactly one chunk gives one, and a chunk
    // plus a byte gives two (chunkSize, then chunkSize + 1).
    QTest::newRow("one-byte") << qint64(1) << true << QString();
    QTest::newRow("exactly-one-chunk") << chunkSize << true << QString();
    QTest::newRow("chunk-and-one-byte") << chunkSize + 1 << true << QString();
    // ramfs refuses direct I/O: the read-back goes through the cache there.
    QTest::newRow("without-direct-reads") << chunkSize + 1 << true << QString("ramfs");
}

// A regular file as target: written from the start, verified, and never truncated.
void TestWriteImage::writesAndReportsPerChunk()
{
    QFETCH(qint64, size);
    QFETCH(bool, verify);
    QFETCH(QString, fileSystem);
    // With a file system named, the target lives in a subfolder of dir where that file system is
    // mounted for this row.
    const QString folder = fileSystem.isEmpty() ? dir.path() : dir.filePath(fileSystem);
    // Held in an optional so the mount exists only for the ramfs row and lasts until the function
    // returns.
    std::optional<Mount> mount;
    if (!fileSystem.isEmpty()) {
        mount.emplace(fileSystem, folder, fileSystem);
        if (!mount->isOk())
            QSKIP(qPrintable("needs a " + fileSystem + " mount: " + mount->error()));
    }
    const QString target = folder + "/target";
    const QByteArray image = randomBytes(size);
    // The target starts as 0x55 over the image's length plus 3 MiB of 0xAA; the final check proves
    // the image replaced the front and the tail survived, so nothing was truncated.
    const QByteArray tail(3 * mib, '\xAA');
    QVERIFY(writeFile(dir.filePath("image"), image));
    QVERIFY(writeFile(target, QByteArray(size, '\x55') + tail));

    QList<Call> calls;
    // Preset so the later comparison proves a successful run leaves the error string alone.
    QString error = "untouched";
    const bool ok = writeImage(
        dir.filePath("image"), target, verify, {},
        [&calls](const char *phase, qint64 done, qint64 total) {
            calls.append({phase, done, total});
        },
        &error);
    QVERIFY2(ok, qPrintable(error));
    QCOMPARE(error, QString("untouched"));
    QVERIFY2(calls == expectedCalls(size, verify), qPrintable(describe(calls)));
    QVERIFY(readRange(target, 0, size + tail.size()) == image + tail);
}

void TestWriteImage::refusesBeforeWriting_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message");
    // These paths name files the test function creates at run time; "missing" and the "no" folder
    // are never created.
    const QString path = dir.path();
    QTest::newRow("image-missing") << path + "/missing" << path + "/target"
                                   << "Image kann nicht gelesen werden: No such file or directory";
    QTest::newRow("image-empty") << path + "/empty" << path + "/target"
                                 << "Das Image ist leer";
    // Files of the kernel's own file systems, which may answer root otherwise than the user.
    for (const QString &kernelFile : {QString("/proc/self/status"), QString("/sys/kernel/uevent_seqnum")})
        QTest::newRow(qPrintable("image-" + kernelFile.section('/', 1, 1)))
            << kernelFile << path + "/target"
            << "Image kann nicht gelesen werden: " + kernelFile +
                   " ist keine gewöhnliche Datei, sondern eine Schnittstelle des Kernels (" +
                   (kernelFile.startsWith("/proc") ? "proc" : "sysfs") + ")";
    QTest::newRow("target-missing") << path + "/image" << path + "/no/target"
                                    << "Karte nicht gefunden: " + path + "/no/target";
    // The path holds %1 and %2, so the message must show it verbatim, not with those placeholders
    // filled.
    QTest::newRow("target-percent-signs") << path + "/image" << path + "/%1%2%"
                                          << "Karte nicht gefunden: " + path + "/%1%2%";
    // Passing the folder itself as target: opening it fails with EISDIR.
    QTest::newRow("target-is-folder")
        << path + "/image" << path << "Karte kann nicht geöffnet werden (" + path + "): " + errorText(EISDIR);
}

void TestWriteImage::refusesBeforeWriting()
{
    QFETCH(QString, image);
    QFETCH(QString, target);
    QFETCH(QString, message);
    // Kernel files are skipped where this system lacks them; paths under dir are always run, even
    // when missing.
    if (!image.startsWith(dir.path()) && !QFileInfo::exists(image))
        QSKIP(qPrintable("needs " + image));
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(mib)));
    QVERIFY(writeFile(dir.filePath("empty"), {}));
    // The target's content "keep" is checked at the end, proving a refusal writes nothing to it.
    QVERIFY(writeFile(dir.filePath("target"), "keep"));
    bool called = false;
    QString error;
    // The callback only sets a flag: a refusal must come before any progress report.
    QVERIFY(!writeImage(
        image, target, true, {}, [&called](const char *, qint64, qint64) { called = true; }, &error));
    QCOMPARE(error, message);
    QVERIFY(!called);
    QCOMPARE(readRange(dir.filePath("target"), 0, 100), QByteArray("keep"));
}

void TestWriteImage::hardwareHintOnlyForEio()
{
    // size() counts UTF-16 units, so each umlaut counts once; any edit to the hint's wording
    // changes this count.
    QCOMPARE(QString::fromUtf8(hintText).size(), 273);
    QCOMPARE(systemErrorText(EIO), errorText(EIO) + QString::fromUtf8(hintText));
    QCOMPARE(systemErrorText(ENOSPC), errorText(ENOSPC));
    QCOMPARE(systemErrorText(EBUSY), errorText(EBUSY));
}

void TestWriteImage::writesLoopDevice_data()
{
    QTest::addColumn<qint64>("imageSize");
    QTest::newRow("10MiB-on-64MiB") << 10 * mib;
    QTest::newRow("as-large-as-device") << 64 * mib;
}

void TestWriteImage::writesLoopDevice()
{
    QFETCH(qint64, imageSize);
    const QByteArray image = randomBytes(imageSize, 7);
    QVERIFY(writeFile(dir.filePath("image"), image));
    // A 64 MiB backing file of 0xAA, so bytes the writer leaves alone can be told from written
    // ones.
    QVERIFY(writeFile(dir.filePath("card"), QByteArray(64 * mib, '\xAA')));
    LoopDevice loop(dir.filePath("card"));
    if (!loop.isAttached())
        QSKIP(qPrintable(loop.error()));
    qint64 verified = 0;
    QString error;
    QVERIFY2(writeImage(
                 dir.filePath("image"), loop.path(), true, {},
                 [&verified](const char *phase, qint64 done, qint64) {
                     // Keeps only the last verify report; it must reach the image's size.
                     if (QByteArray(phase) == "verify")
                         verified = done;
                 },
                 &error),
             qPrintable(error));
    QCOMPARE(verified, imageSize);
    QVERIFY(readRange(loop.path(), 0, imageSize) == image);
    // Beyond the image only the capacity check's marked blocks changed (one every 2 MiB here, one
    // at the image's end): the bytes between them are as they were.
    const qint64 between = qMin(2 * mib, 64 * mib - imageSize) - probeBytes;
    if (between > 0)
        QCOMPARE(readRange(loop.path(), imageSize + probeBytes, between), QByteArray(between, '\xAA'));
}

// One byte more than the device holds: refused with rounded figures before anything is written.
void TestWriteImage::refusesTooSmallDevice()
{
    const qint64 deviceSize = 999999488; // 999 999 999 rounded down to whole sectors
    QFile image(dir.filePath("large.img"));
    // A sparse image of 1,000,000,001 bytes, made by resizing, so no gigabyte is written.
    QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(1000000001));
    image.close();
    QVERIFY(writeFile(dir.filePath("card"), QByteArray(mib, '\xAA')));
    LoopDevice::Options options;
    options.sizeLimit = deviceSize;
    QFile card(dir.filePath("card"));
    // The backing file and the loop's size limit agree, so the device holds exactly deviceSize
    // bytes.
    QVERIFY(card.open(QIODevice::ReadWrite) && card.resize(deviceSize));
    card.close();
    LoopDevice loop(dir.filePath("card"), options);
    if (!loop.isAttached())
        QSKIP(qPrintable(loop.error()));
    bool called = false;
    QString error;
    QVERIFY(!writeImage(
        image.fileName(), loop.path(), true, {}, [&called](const char *, qint64, qint64) { called = true; },
        &error));
    // The device's 999,999,488 bytes show rounded down as 999 MB, the image's 1,000,000,001
    // rounded up as 1.001 MB.
    QCOMPARE(error, QString("Die Karte ist zu klein: 999 MB statt mindestens 1.001 MB."));
    QVERIFY(!called);
    // The first MiB still holds 0xAA: the refusal came before any write.
    QCOMPARE(readRange(loop.path(), 0, mib), QByteArray(mib, '\xAA'));
}

// Depending on the kernel, a read-only device refuses the open or the first write; either way
// nothing reaches it.
void TestWriteImage::readOnlyDevice()
{
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(mib)));
    QVERIFY(writeFile(dir.filePath("card"), QByteArray(8 * mib, '\xAA')));
    LoopDevice::Options options;
    options.readOnly = true;
    LoopDevice loop(dir.filePath("card"), options);
    if (!loop.isAttached())
        QSKIP(qPrintable(loop.error()));
    QString error;
    // No verify and no progress callback: only the refusal matters here.
    QVERIFY(!writeImage(dir.filePath("image"), loop.path(), false, {}, {}, &error));
    const QString openFailed = "Karte kann nicht geöffnet werden (" + loop.path() + "): ";
    // The first two arise when the open is refused, the third when the first write is.
    const QStringList expected{openFailed + errorText(EROFS), openFailed + errorText(EACCES),
                               "Schreibfehler auf " + loop.path() + ": " + errorText(EPERM)};
    QVERIFY2(expected.contains(error), qPrintable(error));
    QCOMPARE(readRange(loop.path(), 0, mib), QByteArray(mib, '\xAA'));
}

void TestWriteImage::faultyDevice_data()
{
    // Offsets on the faulty disk where its faults begin; rows pass -1 for faults they leave out.
    QTest::addColumn<qint64>("failAfter");
    QTest::addColumn<qint64>("failReadsAfter");
    QTest::addColumn<qint64>("corruptAfter");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<qint64>("verifiedAtLeast");
    QTest::addColumn<qint64>("verifiedAtMost");
    // Each fault is a bad patch from just behind one block at a whole MiB (where the capacity check
    // puts its marks) to the next MiB, so that the image's write or read-back meets it.
    // Writes go through the kernel's cache, so an I/O error shows up in the write or in fsync.
    QTest::newRow("eio-writing") << 8 * mib + probeBytes << qint64(-1) << qint64(-1)
                                 << QStringList{"Schreibfehler auf %1: %2",
                                                "Zurückschreiben auf %1 fehlgeschlagen: %2"}
                                 << qint64(0) << qint64(0);
    // Reads fail from 6 MiB + 4096, so the read-back may report 4 MiB, or 6 MiB if the kernel
    // hands out what it read before the failure.
    QTest::newRow("eio-reading-back") << qint64(-1) << 6 * mib + probeBytes << qint64(-1)
                                      << QStringList{"Lesefehler beim Zurücklesen: %2"} << 4 * mib << 6 * mib;
    // Corruption from 9 MiB + 4096: the read-back reports all 10 MiB before the mismatch is told.
    QTest::newRow("lying-card") << qint64(-1) << qint64(-1) << 9 * mib + probeBytes
                                << QStringList{verifyMismatch} << 10 * mib << 10 * mib;
}

void TestWriteImage::faultyDevice()
{
    QFETCH(qint64, failAfter);
    QFETCH(qint64, failReadsAfter);
    QFETCH(qint64, corruptAfter);
    QFETCH(QStringList, messages);
    QFETCH(qint64, verifiedAtLeast);
    QFETCH(qint64, verifiedAtMost);
    FaultyDisk::Options diskOptions;
    diskOptions.size = 32 * mib;
    diskOptions.failAfter = failAfter;
    diskOptions.failReadsAfter = failReadsAfter;
    diskOptions.corruptAfter = corruptAfter;
    // Faults end at the MiB after the latest fault start: for eio-writing, 8 MiB + 4096 gives 8
    // MiB after the division, so faultsBefore is 9 MiB.
    diskOptions.faultsBefore = qMax(qMax(failAfter, failReadsAfter), corruptAfter) / mib * mib + mib;
    FaultyDisk disk(dir.path(), diskOptions);
    if (!disk.isRunning())
        QSKIP(qPrintable(disk.error()));
    LoopDevice loop(disk.file());
    if (!loop.isAttached())
        QSKIP(qPrintable(loop.error()));
    // 10 MiB of image on a 32 MiB disk, so every row's fault lies inside the image.
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(10 * mib)));

    qint64 verified = 0;
    QString error;
    QVERIFY(!writeImage(
        dir.filePath("image"), loop.path(), true, {},
        [&verified](const char *phase, qint64 done, qint64) {
            if (QByteArray(phase) == "verify")
                verified = done;
        },
        &error));
    QStringList expected;
    for (const QString &message : messages)
        expected << QString(message).replace("%1", loop.path()).replace("%2", systemErrorText(EIO));
    QVERIFY2(expected.contains(error), qPrintable(error));
    // Reading back stops at the failing place; the kernel may hand out what it read before it.
    QVERIFY2(verified >= verifiedAtLeast && verified <= verifiedAtMost,
             qPrintable(QString::number(verified)));
}

void TestWriteImage::fakeCard_data()
{
    QTest::addColumn<qint64>("wrapAfter");
    QTest::addColumn<qint64>("dropAfter");
    QTest::addColumn<qint64>("failReadAt");
    QTest::addColumn<QString>("message");
    // 64 MiB reads as 67 MB and the 8 MiB that the fake rows store as 8 MB.
    const QString fake =
        "Die Karte meldet 67 MB, speichert aber nur etwa 8 MB. Sie ist gefälscht oder defekt und "
        "sollte nicht verwendet werden. Das Image wurde nicht geschrieben.";
    QTest::newRow("genuine") << qint64(-1) << qint64(-1) << qint64(-1) << QString();
    QTest::newRow("wraps-beyond-8MiB") << 8 * mib << qint64(-1) << qint64(-1) << fake;
    QTest::newRow("drops-writes-beyond-8MiB") << qint64(-1) << 8 * mib << qint64(-1) << fake;
    // A read failing at the probe block at 40 MiB makes the capacity check itself fail.
    QTest::newRow("one-read-fails") << qint64(-1) << qint64(-1) << 40 * mib
                                    << "Lesefehler bei der Prüfung auf eine gefälschte Karte: " +
                                           systemErrorText(EIO);
}

// A card that reports 64 MiB: a fake one is refused before any of the image is written, with its
// estimated real size; a genuine one is written as ever.
void TestWriteImage::fakeCard()
{
    QFETCH(qint64, wrapAfter);
    QFETCH(qint64, dropAfter);
    QFETCH(qint64, failReadAt);
    QFETCH(QString, message);
    FaultyDisk::Options diskOptions;
    diskOptions.size = 64 * mib;
    diskOptions.wrapAfter = wrapAfter;
    diskOptions.dropAfter = dropAfter;
    diskOptions.failReadsAfter = failReadAt;
    // For the failing-read row, faults stop right after the 4096-byte probe block at 40 MiB; the
    // other rows set -1.
    diskOptions.faultsBefore = failReadAt >= 0 ? failReadAt + probeBytes : -1;
    FaultyDisk disk(dir.path(), diskOptions);
    if (!disk.isRunning())
        QSKIP(qPrintable(disk.error()));
    LoopDevice loop(disk.file());
    if (!loop.isAttached())
        QSKIP(qPrintable(loop.error()));
    // The first MiB is 0xAA so that a refused card can be shown unchanged between the probe
    // blocks.
    QVERIFY(writeFile(loop.path(), QByteArray(mib, '\xAA')));
    const QByteArray image = randomBytes(6 * mib, 13);
    QVERIFY(writeFile(dir.filePath("image"), image));

    bool called = false;
    QString error;
    const bool ok = writeImage(
        dir.filePath("image"), loop.path(), true, {},
        [&called](const char *, qint64, qint64) { called = true; }, &error);
    // The genuine row: written and verified as on any card.
    if (message.isEmpty()) {
        QVERIFY2(ok, qPrintable(error));
        QVERIFY(readRange(loop.path(), 0, image.size()) == image);
        return;
    }
    QVERIFY(!ok);
    QCOMPARE(error, message);
    QVERIFY(!called);
    // The first marked block is at 0, the next at 1 MiB: between them the card is as it was.
    QCOMPARE(readRange(loop.path(), probeBytes, mib - probeBytes), QByteArray(mib - probeBytes, '\xAA'));
}

// Creates a QCoreApplication without a GUI and runs every slot of TestWriteImage.
QTEST_GUILESS_MAIN(TestWriteImage)
#include "tst_writeimage.moc"
