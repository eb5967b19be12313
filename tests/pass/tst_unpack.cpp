// SPDX-License-Identifier: GPL-3.0-or-later
// The unpacking stage of a pass on packed images made by the standard tools, downloaded and taken
// as local files, into a card's feed with the card's size as its limit.
#include "cardfeed.h"
#include "downloadsource.h"
#include "filesource.h"
#include "httpserver.h"
#include "sourcetap.h"
#include "testfiles.h"
#include "unpackjob.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {
// Shared by the waits for an unpacking to end.
constexpr int finishTimeoutMs = 60000;

// Runs a tool in dir; false with its output in error when it fails.
bool run(const QString &dir, const QString &program, const QStringList &arguments, QString *error)
{
    // Commands run in dir, so relative names in them refer to files there. It succeeds only on a
    // normal exit with code 0 within 60 s; otherwise error gets the program name and its merged
    // output.
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit &&
        process.exitCode() == 0)
        return true;
    *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll());
    return false;
}

// What a finished unpacking reported.
struct Outcome
{
    // finished stays false when the source could not be opened or the job never reported, and the
    // tests check it first.
    bool finished = false;
    bool ok = false;
    QString error;     // the text the pass shows
    QString sha256Hex; // of the bytes as sent
    QByteArray image;  // what reached the card
};
} // namespace

class TestUnpack : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void unpacksEachFormat_data();
    void unpacksEachFormat();
    void refusesBrokenOrWrongArchives_data();
    void refusesBrokenOrWrongArchives();
    void imageBeyondLimitEndsThePassEarly();
    void stopEndsUnpacking_data();
    void stopEndsUnpacking();

private:
    // Unpacks name, downloaded from the test server or read as a local file, onto a card of
    // cardBytes (-1: any size).
    Outcome unpack(const QString &how, const QString &name, qint64 cardBytes);
    QString served(const QString &name) const { return servedDir.filePath(name); }
    QString part() const { return targetDir.filePath(QStringLiteral("download.part")); }
    // Makes name in the served folder with the shell command, or fails the test.
    void make(const QString &name, const QString &command);

    // servedDir holds the image, its packed, broken and unsupported variants, and is what the
    // server serves; targetDir holds only the download's part file.
    QTemporaryDir servedDir;
    QTemporaryDir targetDir;
    // The unpacked image every format must reproduce; initTestCase checks that it is exactly 8
    // MiB.
    QByteArray image;
    QNetworkAccessManager network;
    std::unique_ptr<HttpServer> server;
};

void TestUnpack::make(const QString &name, const QString &command)
{
    QString error;
    QVERIFY2(run(servedDir.path(), QStringLiteral("sh"), {QStringLiteral("-c"), command}, &error),
             qPrintable(name + QStringLiteral(": ") + error));
}

// An 8 MiB FAT image holding 2 MiB of random bytes, so that it is neither empty nor all noise.
void TestUnpack::initTestCase()
{
    // When any of the tools is missing, the whole test is skipped, naming it.
    for (const char *tool : {"mkfs.fat", "mcopy", "xz", "zstd", "pzstd", "gzip", "bzip2", "zip", "7z", "tar"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QSKIP(qPrintable(
                QStringLiteral("needs %1 (scripts/install-deps.sh test)").arg(QLatin1String(tool))));
    QVERIFY(writeFile(served(QStringLiteral("random.bin")), randomBytes(2 * 1024 * 1024, 15)));
    // mkfs.fat -C with a fixed volume id creates 8192 one-KiB blocks (8 MiB), and the 2 MiB
    // random.bin is copied in.
    make(QStringLiteral("image.img"), QStringLiteral("mkfs.fat -C -i 1234abcd image.img 8192 >/dev/null && "
                                                     "mcopy -i image.img random.bin ::random.bin"));
    image = readFile(served(QStringLiteral("image.img")));
    QCOMPARE(image.size(), 8 * 1024 * 1024);
    // -k keeps image.img, so every packing is made from the same file and kept beside it.
    make(QStringLiteral("packed"),
         QStringLiteral("xz -k image.img && zstd -q -k image.img && gzip -k image.img && "
                        "bzip2 -k image.img && zip -q image.zip image.img && "
                        "pzstd -q -p 2 image.img -o image.img.pzstd"));
    // Broken and unfit ones.
    make(QStringLiteral("broken"),
         QStringLiteral("for f in xz zst gz bz2 zip; do head -c $(($(stat -c %s image.img.$f 2>/dev/null "
                        "|| stat -c %s image.$f) / 2)) image.*$f > cut.$f; done && "
                        "zip -q two.zip image.img random.bin && "
                        "zip -q empty.zip random.bin && zip -q -d empty.zip random.bin && "
                        "head -c 64M /dev/zero | xz -0 > zeros.xz && "
                        "head -c 4G /dev/zero | zstd -q -1 > zeros.zst"));
    // Packed by other tools in ways that are not supported.
    make(QStringLiteral("unsupported"),
         QStringLiteral(
             "zstd -q --long=31 < image.img > long.zst && zip -q -P secret encrypted.zip image.img && "
             "7z a -tzip -mm=Deflate64 deflate64.zip image.img >/dev/null && "
             "7z a -t7z image.7z image.img >/dev/null && tar -cJf image.tar.xz image.img"));
    // The server starts only after all the files exist.
    server = std::make_unique<HttpServer>(servedDir.path());
    QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
}

Outcome TestUnpack::unpack(const QString &how, const QString &name, qint64 cardBytes)
{
    Outcome outcome;
    // The part file is removed first, so a download never resumes from an earlier row.
    QFile::remove(part());
    DownloadSource download(&network);
    FileSource file([](qint64, qint64) {});
    const bool downloaded = how == QLatin1String("download");
    // When the download cannot start or the file cannot open, the outcome is returned with
    // finished false.
    if (!(downloaded ? download.start(server->url(QLatin1Char('/') + name), part())
                     : file.open(served(name))))
        return outcome;
    // Both sources pass through the tap, whose digest of the bytes as taken is read in the result
    // callback.
    SourceTap tap(downloaded ? download.bytes() : static_cast<ByteSource &>(file));
    // The feed's write callback collects every piece in outcome.image; cardBytes is the feed's
    // limit, -1 for any size.
    CardFeed card(
        [&outcome](const CardPiece &piece) {
            outcome.image += piece.bytes;
            return true;
        },
        [] { return true; }, cardBytes);
    QObject context;
    UnpackJob job(tap, card, &context, [&outcome, &tap, cardBytes](const UnpackResult &result) {
        outcome.finished = true;
        outcome.ok = result.ok();
        outcome.error = unpackFailureText(result, cardBytes);
        outcome.sha256Hex = tap.sha256Hex();
    });
    // A timeout only warns; the test's own check of finished then fails.
    if (!QTest::qWaitFor([&outcome] { return outcome.finished; }, finishTimeoutMs))
        qWarning("the unpacking did not end");
    // Stopping the card ends a job that is still running before the locals it uses are destroyed.
    card.stop();
    return outcome;
}

void TestUnpack::unpacksEachFormat_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("name");
    // Every format is taken both by download and as a local file: 14 rows.
    for (const char *how : {"download", "local file"})
        for (const char *name : {"image.img", "image.img.xz", "image.img.zst", "image.img.pzstd",
                                 "image.img.gz", "image.img.bz2", "image.zip"})
            QTest::addRow("%s %s", how, name) << QString::fromLatin1(how) << QString::fromLatin1(name);
}

// The image byte for byte, also onto a card of exactly its size; the digest is of the file as
// sent, which is what the version list names.
void TestUnpack::unpacksEachFormat()
{
    QFETCH(QString, how);
    QFETCH(QString, name);

    // A limit of exactly the image's size has to pass, while the rows one byte short are refused.
    const Outcome outcome = unpack(how, name, image.size());

    QVERIFY(outcome.finished);
    QVERIFY2(outcome.ok, qPrintable(outcome.error));
    QVERIFY(outcome.image == image);
    // The digest is that of the packed file as served, not of the unpacked image.
    QCOMPARE(outcome.sha256Hex, QString::fromLatin1(sha256Hex(readFile(served(name)))));
}

void TestUnpack::refusesBrokenOrWrongArchives_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("message");
    // The format's name fills %1; note the ZIP row spells it in capitals.
    const QString cut = QStringLiteral("Die %1-Datei ist beschädigt oder unvollständig.");
    QTest::newRow("truncated xz") << QStringLiteral("cut.xz") << qint64(-1) << cut.arg(QLatin1String("xz"));
    QTest::newRow("truncated zstd") << QStringLiteral("cut.zst") << qint64(-1)
                                    << cut.arg(QLatin1String("zstd"));
    QTest::newRow("truncated gzip") << QStringLiteral("cut.gz") << qint64(-1)
                                    << cut.arg(QLatin1String("gzip"));
    QTest::newRow("truncated bzip2") << QStringLiteral("cut.bz2") << qint64(-1)
                                     << cut.arg(QLatin1String("bzip2"));
    QTest::newRow("truncated zip") << QStringLiteral("cut.zip") << qint64(-1)
                                   << cut.arg(QLatin1String("ZIP"));
    QTest::newRow("zip with two files")
        << QStringLiteral("two.zip") << qint64(-1)
        << QStringLiteral(
               "Das ZIP-Archiv enthält 2 Dateien statt genau eines Images: „image.img“, „random.bin“");
    QTest::newRow("empty zip") << QStringLiteral("empty.zip") << qint64(-1)
                               << QStringLiteral(
                                      "Das ZIP-Archiv enthält keine Datei; erwartet wird genau ein Image.");
    const QString unsupported = QStringLiteral("Das Packformat der Datei wird nicht unterstützt: %1.");
    QTest::newRow("encrypted zip") << QStringLiteral("encrypted.zip") << qint64(-1)
                                   << QStringLiteral(
                                          "Das ZIP-Archiv ist verschlüsselt; verschlüsselte Images "
                                          "werden nicht unterstützt.");
    QTest::newRow("Deflate64 zip") << QStringLiteral("deflate64.zip") << qint64(-1)
                                   << unsupported.arg(
                                          QStringLiteral("die Kompressionsmethode deflation-64-bit im "
                                                         "ZIP-Archiv"));
    QTest::newRow("zstd window above the limit")
        << QStringLiteral("long.zst") << qint64(-1)
        << unsupported.arg(QStringLiteral("ein zstd-Fenster über 128 MiB (mit „--long“ gepackt)"));
    QTest::newRow("7z") << QStringLiteral("image.7z") << qint64(-1)
                        << unsupported.arg(QStringLiteral("ein 7-Zip-Archiv"));
    QTest::newRow("tar.xz") << QStringLiteral("image.tar.xz") << qint64(-1)
                            << unsupported.arg(
                                   QStringLiteral("ein tar-Archiv; erwartet wird ein einzelnes Image"));
    // A limit one byte below the 8 MiB image is refused, packed and raw alike.
    QTest::newRow("one byte beyond the limit")
        << QStringLiteral("image.img.xz") << qint64(8 * 1024 * 1024 - 1)
        << QStringLiteral("Die Karte ist zu klein: 8 MB statt mindestens 9 MB.");
    QTest::newRow("raw one byte beyond the limit")
        << QStringLiteral("image.img") << qint64(8 * 1024 * 1024 - 1)
        << QStringLiteral("Die Karte ist zu klein: 8 MB statt mindestens 9 MB.");
    // 64 MiB of zeros against a 1 MiB limit.
    QTest::newRow("64 MiB of zeros") << QStringLiteral("zeros.xz") << qint64(1024 * 1024)
                                     << QStringLiteral("Die Karte ist zu klein: 1 MB statt mindestens 2 MB.");
}

// Each refusal names its cause, by download and from a local file alike.
void TestUnpack::refusesBrokenOrWrongArchives()
{
    QFETCH(QString, name);
    QFETCH(qint64, limit);
    QFETCH(QString, message);
    // Each row runs both ways, and the same message is required from each.
    for (const char *how : {"download", "local file"}) {
        const Outcome outcome = unpack(QString::fromLatin1(how), name, limit);

        QVERIFY2(outcome.finished, how);
        QCOMPARE(outcome.ok, false);
        QCOMPARE(outcome.error, message);
    }
}

// A decompression bomb ends the pass at the card's size, long before the rest of the file has
// come.
void TestUnpack::imageBeyondLimitEndsThePassEarly()
{
    // The job reads the download directly, without a tap.
    DownloadSource download(&network);
    const qint64 size = readFile(served(QStringLiteral("image.img.gz"))).size();
    QFile::remove(part());
    QVERIFY(download.start(server->url(QStringLiteral("/image.img.gz?rate=2000000")), part()));
    // A 256 KiB limit against the 8 MiB image inside the gzip file.
    CardFeed card([](const CardPiece &) { return true; }, [] { return true; }, 256 * 1024);
    QObject context;
    std::optional<UnpackResult> result;
    UnpackJob job(download.bytes(), card, &context, [&result](const UnpackResult &end) { result = end; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), finishTimeoutMs);

    QCOMPARE(unpackFailureText(*result, 256 * 1024),
             QStringLiteral("Die Karte ist zu klein: 0 MB statt mindestens 1 MB."));
    // The part file's size shows how much of the file arrived before the pass ended; it must be
    // less than half.
    const qint64 received = QFileInfo(part()).size();
    QVERIFY2(received < size / 2,
             qPrintable(QStringLiteral("received %1 of %2 bytes").arg(received).arg(size)));
}

void TestUnpack::stopEndsUnpacking_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("download") << QStringLiteral("download");
    QTest::newRow("local file") << QStringLiteral("local file");
}

// 4 GiB of zeros come in a small file; once all of it has been received or read, the unpacking
// still runs for a while, and a stop ends it there.
void TestUnpack::stopEndsUnpacking()
{
    QFETCH(QString, how);
    // The size of zeros.zst on disk; once the tap has taken that many bytes, all input is in while
    // the 4 GiB are still being unpacked.
    const qint64 size = readFile(served(QStringLiteral("zeros.zst"))).size();
    QFile::remove(part());
    DownloadSource download(&network);
    FileSource file([](qint64, qint64) {});
    const bool downloaded = how == QLatin1String("download");
    QVERIFY(downloaded ? download.start(server->url(QStringLiteral("/zeros.zst")), part())
                       : file.open(served(QStringLiteral("zeros.zst"))));
    SourceTap tap(downloaded ? download.bytes() : static_cast<ByteSource &>(file));
    CardFeed card([](const CardPiece &) { return true; }, [] { return true; }, -1);
    QObject context;
    std::optional<UnpackResult> result;
    // Held in a unique_ptr, so that the job can be destroyed at a chosen moment right after the
    // stop.
    auto job = std::make_unique<UnpackJob>(tap, card, &context,
                                           [&result](const UnpackResult &end) { result = end; });
    // Waits until the whole compressed file has been taken; no result yet shows that unpacking is
    // still running.
    QTRY_VERIFY_WITH_TIMEOUT(tap.bytesTaken() == size, finishTimeoutMs);
    QVERIFY(!result.has_value());

    QElapsedTimer clock;
    clock.start();
    // The card is stopped, then the job destroyed; a result that is not ok must still arrive,
    // within 2 s of the stop.
    card.stop();
    job.reset();
    QTRY_VERIFY(result.has_value());

    QVERIFY(!result->ok());
    QVERIFY(clock.elapsed() < 2000);
}

QTEST_GUILESS_MAIN(TestUnpack)
#include "tst_unpack.moc"
