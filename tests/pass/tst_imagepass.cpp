// SPDX-License-Identifier: GPL-3.0-or-later
// The pass from a source to a sink in one process: the image that arrives at the sink must be
// byte for byte what the FAT writer makes of the whole image file, for every packing, layout,
// source and piece size; faults end the pass with the right text.

#include "cardfeed.h"
#include "downloadsource.h"
#include "fatimage.h"
#include "filesource.h"
#include "httpserver.h"
#include "imagepass.h"
#include "layoutimages.h"
#include "loopdevice.h"
#include "testfiles.h"
#include "usedbytesfilter.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// In the sfdisk scripts below, partitions start at sector 2048; with 512-byte sectors that is
// exactly one mib, which is why mtools is pointed at offset mib for those layouts.
constexpr qint64 mib = 1024 * 1024;
// One fixed time, given both to the reference FAT writer and to every pass, so that the timestamps
// written into directory entries are the same on both sides and the images can compare byte for
// byte.
const QDateTime stamp(QDate(2026, 12, 11), QTime(4, 5, 6));

// Collects the image in memory, as the card would receive it.
class MemorySink : public ImageSink
{
public:
    // Only a write that continues exactly where the collected image ends is accepted. A gap, an
    // overlap or a reordered piece therefore fails the pass instead of quietly yielding a
    // different image.
    bool write(qint64 offset, const char *data, qint64 size) override
    {
        if (offset != image.size())
            return false;
        image.append(data, size);
        return true;
    }
    // Records that the pass reached its end; runPass turns a sink that was never finished into
    // "not finished", so a pass that reports success without finishing still fails the comparison.
    bool finish() override
    {
        finished = true;
        return true;
    }
    // write only refuses out-of-order offsets, so the one failure this sink can name is a failed
    // write.
    Failure failure() const override { return Failure::WriteFailed; }

    QByteArray image;
    bool finished = false;
};

// A card with old contents: the writes land at their offsets, skipped bytes keep what was there.
class OldCard : public ImageSink
{
public:
    // Starts as a copy of the old card bytes and never grows: the card is exactly as large as the
    // reference image.
    explicit OldCard(const QByteArray &oldContents) : image(oldContents) {}
    bool write(qint64 offset, const char *data, qint64 size) override
    {
        // Writes and skips must both start at end, so together they cover the image in order from
        // offset 0. A write reaching past the old contents is refused.
        if (offset != end || offset + size > image.size())
            return false;
        image.replace(offset, size, QByteArray(data, size));
        // Only written ranges are recorded, so the test can check that the bytes between them
        // still hold the old contents.
        written << ByteRange{offset, size};
        end += size;
        return true;
    }
    // A skip only advances end and leaves image untouched, which is how skipped bytes keep what
    // was there. For example, end 4096 and skip(4096, 8192) give end 12288. A size of zero or less
    // is refused.
    bool skip(qint64 offset, qint64 size) override
    {
        if (offset != end || size <= 0)
            return false;
        end += size;
        return true;
    }
    bool finish() override { return true; }
    Failure failure() const override { return Failure::WriteFailed; }

    QByteArray image;
    QList<ByteRange> written;
    qint64 end = 0;
};

// The bytes of a file in pieces of a chosen size, to move every boundary.
class PieceSource : public ByteSource
{
public:
    PieceSource(const QByteArray &content, qint64 size) : bytes(content), pieceSize(size) {}
    // Each call hands out the next slice of at most pieceSize bytes, then moves done past it; once
    // everything is out, the slices are empty. For 10 bytes in pieces of 4, the calls give 4, 4,
    // 2, then 0 bytes. It returns false only after stop, and even then the piece has been filled.
    bool next(QByteArrayView *piece) override
    {
        *piece = QByteArrayView(bytes).sliced(done, qMin(pieceSize, bytes.size() - done));
        done += piece->size();
        return !stopped;
    }
    void stop() override { stopped = true; }
    bool stopRequested() const override { return stopped; }

private:
    const QByteArray bytes;
    const qint64 pieceSize;
    qint64 done = 0;
    std::atomic<bool> stopped{false};
};

// The program is taken from systemTool when that finds it, otherwise by its bare name. Input is
// written to stdin and the channel closed, so a tool reading a script, such as sfdisk, sees its
// end. It succeeds only on a normal exit with code 0 within 120 s; otherwise the merged output is
// logged.
bool tool(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(systemTool(program).isEmpty() ? program : systemTool(program), arguments);
    process.write(input);
    process.closeWriteChannel();
    const bool ok = process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (!ok)
        qWarning("%s: %s", qPrintable(program), process.readAll().constData());
    return ok;
}

// "-i image@@offset" makes mtools use the filesystem starting at that byte offset inside the image
// file: mib for a partition at sector 2048, 0 for a bare volume.
bool mtools(const QString &program, const QString &image, qint64 offset, const QStringList &arguments)
{
    return tool(program, QStringList{"-i", image + "@@" + QString::number(offset)} + arguments);
}

// ReadWrite keeps the file's length and contents, so only the given bytes at offset are replaced.
bool writeAt(const QString &path, qint64 offset, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.seek(offset) && file.write(bytes) == bytes.size();
}

// The layouts: the demo's (one FAT32 partition at 1 MiB holding Rom/ and a file); a small FAT16
// partition first and a large Linux one after it; a bare FAT16 volume with an old Rom/ROM.BIN to
// replace; a FAT32 partition whose Rom folder lies 40 MiB in, behind a file, so that the held
// bytes outgrow memory; and the layouts of real images, whose partition is found only once a
// GPT's entries or a logical partition's chain has arrived.
bool makeImage(const QString &layout, const QString &path)
{
    // The real layouts are matched by name first. When making one fails, the tool output is
    // logged, and the result is whether the file exists.
    for (const LayoutImage &real : layoutImages()) {
        QByteArray output;
        if (real.name == layout && !makeLayoutImage(real, path, &output))
            qWarning("%s", output.constData());
        if (real.name == layout)
            return QFile::exists(path);
    }
    // A scratch file next to the image holds the random bytes that mcopy puts into the filesystem.
    const QString scratch = path + ".data";
    // A 40 MiB file with one bootable FAT32 partition (type c) from sector 2048, i.e. 1 MiB, to
    // the end. mkfs.fat is given the same offset, then Rom/ is made and 300000 random bytes are
    // copied in as README.TXT.
    if (layout == "demo")
        return tool("truncate", {"-s", "40M", path}) &&
               tool("sfdisk", {"-q", path}, "label: dos\nstart=2048, type=c, bootable\n") &&
               tool("mkfs.fat", {"-F", "32", "-n", "TOBRA", "--offset", "2048", path}) &&
               mtools("mmd", path, mib, {"::Rom"}) && writeFile(scratch, randomBytes(300000, 1)) &&
               mtools("mcopy", path, mib, {scratch, "::README.TXT"});
    // 16384 sectors give an 8 MiB FAT16 partition at 1 MiB, and mkfs.fat is told 8192 one-KiB
    // blocks to match. The Linux partition starts at 2048 + 16384 = 18432 sectors, i.e. 9 MiB, and
    // is filled with 8 MiB of random bytes.
    if (layout == "smallFatFirst")
        return tool("truncate", {"-s", "64M", path}) &&
               tool("sfdisk", {"-q", path},
                    "label: dos\nstart=2048, size=16384, type=6\nstart=18432, type=83\n") &&
               tool("mkfs.fat", {"-F", "16", "-s", "1", "--offset", "2048", path, "8192"}) &&
               mtools("mmd", path, mib, {"::Rom"}) && writeAt(path, 18432 * 512, randomBytes(8 * mib, 4));
    // There is no partition table: mkfs.fat -C creates a 20480 KiB volume at offset 0, so mtools
    // uses offset 0. An old 70000-byte Rom/ROM.BIN is put there for the pass to replace.
    if (layout == "bare")
        return tool("mkfs.fat", {"-F", "16", "-C", path, "20480"}) && mtools("mmd", path, 0, {"::Rom"}) &&
               writeFile(scratch, randomBytes(70000, 2)) &&
               mtools("mcopy", path, 0, {scratch, "::Rom/ROM.BIN"});
    // Any other name gets the heldBeyondMemory layout: 96 MiB with FAT32 at 1 MiB. The 40 MiB
    // BIG.DAT is copied in before Rom is made, so Rom's directory lands behind it.
    return tool("truncate", {"-s", "96M", path}) &&
           tool("sfdisk", {"-q", path}, "label: dos\nstart=2048, type=c\n") &&
           tool("mkfs.fat", {"-F", "32", "--offset", "2048", path}) &&
           writeFile(scratch, randomBytes(40 * mib, 3)) &&
           mtools("mcopy", path, mib, {scratch, "::BIG.DAT"}) && mtools("mmd", path, mib, {"::Rom"});
}

// The image packed as format; raw is the image itself.
QString packed(const QString &image, const QString &format)
{
    const QString path = image + "." + format;
    // raw returns the image itself; a packed file made for an earlier row is reused.
    if (format == "raw" || QFile::exists(path))
        return format == "raw" ? image : path;
    // xz -k writes image + ".xz" beside the image and keeps it, which matches path. zstd is given
    // path explicitly, and zip -j stores the image without its folder.
    if (format == "xz")
        tool("xz", {"-k", "-0", "-T1", image});
    else if (format == "zstd")
        tool("zstd", {"-q", "-1", image, "-o", path});
    else
        tool("zip", {"-j", "-q", path, image});
    return path;
}

} // namespace

class TestImagePass : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void matchesFileInstall_data();
    void matchesFileInstall();
    void imageFaults_data();
    void imageFaults();
    void stopWakesBlockedFeed();
    void onlyUsedBytesReachTheCard_data();
    void onlyUsedBytesReachTheCard();

private:
    QString image(const QString &layout);
    QByteArray reference(const QString &layout);
    // runPass returns an error text in place of the image when the pass fails, so the final
    // comparison shows the cause.
    QByteArray runPass(ByteSource &source, qint64 imageBytes = -1, QString *sha256Hex = nullptr);
    bool passRuns(ImagePass &pass, QString *error = nullptr, QString *sha256Hex = nullptr);

    // Holds the made images, packed copies and references, and is passed to each ImagePass as its
    // working folder; imageFaults checks that no "held-*" files are left there.
    QTemporaryDir dir;
    // Filled in initTestCase: a 512 KiB rom.bin and a 3000-byte ext.bin, with different seeds. The
    // reference and every pass write the same files.
    QList<RomFile> roms;
    QNetworkAccessManager network;
};

void TestImagePass::initTestCase()
{
    // When any of the needed tools is missing, the whole test is skipped.
    for (const char *program : {"mkfs.fat", "fsck.fat", "sfdisk", "mmd", "mcopy", "xz", "zstd", "zip"}) {
        if (systemTool(program).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(program)));
    }
    roms = {RomFile{"rom.bin", randomBytes(512 * 1024, 10)}, RomFile{"ext.bin", randomBytes(3000, 11)}};
}

QString TestImagePass::image(const QString &layout)
{
    // Each layout is built once and reused by later rows; an empty path means building it failed.
    const QString path = dir.filePath(layout + ".img");
    if (!QFile::exists(path) && !makeImage(layout, path))
        return QString();
    return path;
}

// What the FAT writer makes of the whole image file.
QByteArray TestImagePass::reference(const QString &layout)
{
    // Cached per layout. The FAT writer opens a copy of the whole image file and writes each ROM
    // into Rom with the same stamp as the passes. A writer error is only logged, and the
    // comparison then shows the difference.
    const QString copy = dir.filePath(layout + ".reference");
    if (!QFile::exists(copy)) {
        QFile::copy(image(layout), copy);
        FatImage fat;
        fat.setStampTime(stamp);
        QString error;
        bool written = fat.open(copy, &error);
        for (const RomFile &rom : roms)
            written = written && fat.writeFile("Rom", rom.name, rom.data, &error);
        if (!written)
            qWarning("reference: %s", qPrintable(error));
    }
    return readFile(copy);
}

bool TestImagePass::passRuns(ImagePass &pass, QString *error, QString *sha256Hex)
{
    // The spy exists before start, so a finished signal sent during start is still caught.
    QSignalSpy finished(&pass, &ImagePass::finished);
    pass.start();
    if (!finished.wait(120000))
        return false;
    // finished carries the success flag, the error text and the SHA-256 hex, in that order.
    if (error)
        *error = finished.first().at(1).toString();
    if (sha256Hex)
        *sha256Hex = finished.first().at(2).toString();
    return finished.first().at(0).toBool();
}

QByteArray TestImagePass::runPass(ByteSource &source, qint64 imageBytes, QString *sha256Hex)
{
    MemorySink sink;
    // The -1 for the card limit sets none; imageBytes is -1 unless the caller knows the size.
    ImagePass pass(source, sink, roms, dir.path(), stamp, imageBytes, -1);
    QString error;
    if (!passRuns(pass, &error, sha256Hex))
        return "pass failed: " + error.toUtf8();
    // A successful pass whose sink was never finished yields "not finished" and fails the
    // comparison.
    return sink.finished ? sink.image : QByteArray("not finished");
}

void TestImagePass::matchesFileInstall_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("source");
    // Each hand-made layout is run from a file in all four packings and raw in small pieces. The
    // real layouts are run raw only, and the downloads only for demo, raw and xz.
    for (const QString layout : {"demo", "smallFatFirst", "bare", "heldBeyondMemory"}) {
        for (const QString format : {"raw", "xz", "zstd", "zip"})
            QTest::addRow("%s %s file", qPrintable(layout), qPrintable(format)) << layout << format << "file";
        QTest::addRow("%s raw small pieces", qPrintable(layout)) << layout << "raw"
                                                                 << "pieces";
    }
    for (const LayoutImage &real : layoutImages()) {
        QTest::addRow("%s raw file", qPrintable(real.name)) << real.name << "raw"
                                                            << "file";
        QTest::addRow("%s raw small pieces", qPrintable(real.name)) << real.name << "raw"
                                                                    << "pieces";
    }
    for (const QString format : {"raw", "xz"}) {
        QTest::addRow("demo %s downloaded", qPrintable(format)) << "demo" << format << "download";
        QTest::addRow("demo %s resumed", qPrintable(format)) << "demo" << format << "resumed";
    }
}

void TestImagePass::matchesFileInstall()
{
    QFETCH(QString, layout);
    QFETCH(QString, format);
    QFETCH(QString, source);
    QVERIFY2(!image(layout).isEmpty(), "the image could not be made");
    const QString file = packed(image(layout), format);
    const QByteArray expected = reference(layout);
    QVERIFY(expected.size() > 0);
    QByteArray arrived;
    if (source == "file") {
        // The progress callback is ignored here.
        FileSource input([](qint64, qint64) {});
        QVERIFY(input.open(file));
        arrived = runPass(input);
    } else if (source == "pieces") {
        // 4093 is not a multiple of the sector size, so piece boundaries fall at odd places. The
        // file size is passed as imageBytes.
        PieceSource input(readFile(file), 4093);
        arrived = runPass(input, QFileInfo(file).size());
    } else {
        HttpServer server(QFileInfo(file).path());
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
        const QString part = dir.filePath("download.part");
        QFile::remove(part);
        // The part file is preloaded with the first two fifths of the file (16 MiB of a 40 MiB raw
        // demo). The last GET must then carry a Range, and the finished part must equal the whole
        // file.
        if (source == "resumed")
            QVERIFY(writeFile(part, readFile(file).left(QFileInfo(file).size() * 2 / 5)));
        DownloadSource input(&network);
        QSignalSpy downloaded(&input, &DownloadSource::finished);
        QVERIFY(input.start(server.url("/" + QFileInfo(file).fileName() + "?rate=20000000"), part));
        QString digest;
        arrived = runPass(input.bytes(), -1, &digest);
        // Hashed once, as it passes: a resumed download's kept part included.
        QCOMPARE(digest, QString::fromLatin1(sha256Hex(readFile(file))));
        // The download may have finished before or after the pass, so an already recorded signal
        // counts too.
        QVERIFY(downloaded.count() == 1 || downloaded.wait());
        QCOMPARE(readFile(part), readFile(file));
        if (source == "resumed")
            QVERIFY(!server.requests("GET").constLast().range.isEmpty());
    }
    // Sizes first, so that a failed pass's short text shows as a size mismatch before the byte
    // comparison.
    QCOMPARE(arrived.size(), expected.size());
    QVERIFY2(arrived == expected, "the pass differs from the file install");
}

void TestImagePass::imageFaults_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("cardBytes");
    QTest::addColumn<QString>("text");
    const QByteArray demo = readFile(image("demo"));
    const QByteArray xz = readFile(packed(image("demo"), "xz"));
    // The first half of the xz file with 1000 'x' bytes after it.
    QTest::newRow("damaged xz") << xz.left(xz.size() / 2) + QByteArray(1000, 'x') << qint64(-1)
                                << "Die xz-Datei ist beschädigt oder unvollständig.";
    const QString two = dir.filePath("two.zip");
    // A zip holding two images, demo.img and bare.img, which are named in that order in the text.
    tool("zip", {"-j", "-q", two, image("demo"), image("bare")});
    QTest::newRow("zip with two files") << readFile(two) << qint64(-1)
                                        << "Das ZIP-Archiv enthält 2 Dateien statt genau eines Images: "
                                           "„demo.img“, „bare.img“";
    // Four MiB of zeros with the MBR boot signature 0x55 0xAA at 510 and 511, so it reads as an
    // MBR whose partition table is empty.
    QByteArray noFat(4 * mib, '\0');
    noFat[510] = char(0x55);
    noFat[511] = char(0xAA);
    QTest::newRow("no FAT partition") << noFat << qint64(-1)
                                      << "Im Image wurde keine FAT-Partition (FAT16/FAT32) gefunden; seine "
                                         "Partitionstabelle (MBR) ist leer.";
    // The demo's partition runs to its 40 MiB end, so the first 20 MiB break off inside it.
    QTest::newRow("cut inside the partition")
        << demo.left(20 * mib) << qint64(-1) << "Das Image ist kürzer als die Partition (beschädigt?)";
    // A 30 MiB card limit against the 40 MiB demo image; the limit goes to both the feed and the
    // pass.
    QTest::newRow("larger than the card")
        << demo << 30 * mib << "Die Karte ist zu klein: 31 MB statt mindestens 32 MB.";
}

// The card's feed stands in for the card here, so that its limit counts.
void TestImagePass::imageFaults()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, cardBytes);
    QFETCH(QString, text);
    // Pieces of 256 KiB.
    PieceSource source(input, 256 * 1024);
    MemorySink card;
    // The feed's write callback appends each piece to the memory card at its current end; its
    // second callback always answers true, and cardBytes is its limit.
    CardFeed feed(
        [&card](const CardPiece &piece) {
            return card.write(card.image.size(), piece.bytes.data(), piece.bytes.size());
        },
        [] { return true; }, cardBytes);
    ImagePass pass(source, feed, roms, dir.path(), stamp, -1, cardBytes);
    QString error;
    QVERIFY(!passRuns(pass, &error));
    QCOMPARE(error, text);
    // A failed pass must leave no "held-*" files behind in the working folder.
    QCOMPARE(QDir(dir.path()).entryList({"held-*"}), QStringList());
}

// A card that takes nothing leaves the pass waiting in its feed; a stop ends it at once, without
// a text: the card's side says what happened.
void TestImagePass::stopWakesBlockedFeed()
{
    // The pieces are 1 MiB; with the feed's second callback answering false the pass ends up
    // blocked in the feed, and the 300 ms wait lets it get there before the stop.
    PieceSource source(readFile(image("demo")), mib);
    CardFeed feed([](const CardPiece &) { return true; }, [] { return false; }, -1);
    ImagePass pass(source, feed, roms, dir.path(), stamp, -1, -1);
    QSignalSpy finished(&pass, &ImagePass::finished);
    pass.start();
    QTest::qWait(300);
    // Only the time from the stop to finished is measured; it must stay under 2 s, although the
    // wait allows 5.
    QElapsedTimer clock;
    clock.start();
    feed.stop();
    QVERIFY(finished.wait(5000));
    QVERIFY(clock.elapsed() < 2000);
    // The pass ends with false and an empty text.
    QCOMPARE(finished.first().at(0).toBool(), false);
    QCOMPARE(finished.first().at(1).toString(), QString());
}

void TestImagePass::onlyUsedBytesReachTheCard_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<qint64>("fatOffset");
    QTest::addColumn<qint64>("fatSize");
    QTest::addColumn<bool>("everyByte");
    // fatOffset and fatSize cut the FAT partition out of the card for fsck and mcopy: demo from 1
    // MiB to its 40 MiB end (39 MiB), FAT16 first 8 MiB, held beyond memory 96 − 1 = 95 MiB.
    QTest::newRow("demo") << "demo" << mib << 39 * mib << false;
    QTest::newRow("FAT16 first") << "smallFatFirst" << mib << 8 * mib << false;
    QTest::newRow("held beyond memory") << "heldBeyondMemory" << mib << 95 * mib << false;
    // With everyByte the filter passes every byte, so the card must end up equal to the reference
    // and the summary empty.
    QTest::newRow("demo, every byte") << "demo" << mib << 39 * mib << true;
}

// The filter between the ROM files and a card full of old bytes: the card ends up with a FAT
// that checks clean and holds the ROM files, written only where the image uses bytes, and the
// rest of the card keeps its old bytes.
void TestImagePass::onlyUsedBytesReachTheCard()
{
    QFETCH(QString, layout);
    QFETCH(qint64, fatOffset);
    QFETCH(qint64, fatSize);
    QFETCH(bool, everyByte);
    const QByteArray expected = reference(layout);
    QVERIFY(expected.size() > 0);
    // Old card bytes of the reference's size, with a seed of their own, so untouched and written
    // ranges can be told apart.
    const QByteArray old = randomBytes(expected.size(), 12);
    OldCard card(old);
    UsedBytesFilter filter(card, everyByte);
    // Pieces of 65537 bytes, one more than 64 KiB, so no boundary lines up with a sector.
    PieceSource source(readFile(image(layout)), 65537);
    ImagePass pass(source, filter, roms, dir.path(), stamp, -1, -1);
    QString error;
    QVERIFY2(passRuns(pass, &error), qPrintable(error));
    // Writes and skips together have to reach the end of the image.
    QCOMPARE(card.end, expected.size());
    QCOMPARE(filter.imageBytes(), expected.size());
    // The card was written exactly the bytes the filter counted as used.
    QCOMPARE(totalLength(card.written), filter.usedBytes());
    qint64 end = 0;
    // The written ranges are walked in order: each gap before a range must hold the old bytes, and
    // each range the reference's bytes.
    for (const ByteRange &range : std::as_const(card.written)) {
        QVERIFY(card.image.mid(end, range.offset - end) == old.mid(end, range.offset - end));
        QVERIFY(card.image.mid(range.offset, range.length) == expected.mid(range.offset, range.length));
        end = range.end();
    }
    // After the last written range the card still holds its old bytes.
    QVERIFY(card.image.mid(end) == old.mid(end));
    if (everyByte) {
        QVERIFY(card.image == expected);
        QCOMPARE(filter.summary(), QString());
        return;
    }
    // Some bytes must have been skipped; on failure the filter's summary is shown.
    QVERIFY2(filter.usedBytes() < expected.size(), qPrintable(filter.summary()));
    QVERIFY(!filter.summary().isEmpty());
    const QString fat = dir.filePath("card-fat.img");
    // fsck.fat -n only checks the cut-out partition; then each ROM file is copied out of its Rom
    // folder and compared with what was written.
    QVERIFY(writeFile(fat, card.image.mid(fatOffset, fatSize)));
    QVERIFY(tool("fsck.fat", {"-n", fat}));
    for (const RomFile &rom : std::as_const(roms)) {
        const QString copy = dir.filePath("copied-" + rom.name);
        QFile::remove(copy);
        QVERIFY(mtools("mcopy", fat, 0, {"::Rom/" + rom.name, copy}));
        QVERIFY(readFile(copy) == rom.data);
    }
}

QTEST_GUILESS_MAIN(TestImagePass)
#include "tst_imagepass.moc"
