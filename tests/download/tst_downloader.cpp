// SPDX-License-Identifier: GPL-3.0-or-later
#include "downloader.h"
#include "httpserver.h"
#include "testfiles.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <unistd.h>

namespace {
// The downloader's messages, compared word for word against the second argument of finished.
const QString notFoundText = QStringLiteral("Das Image wurde auf dem Server nicht gefunden (HTTP 404)");
const QString writeFailedText =
    QStringLiteral("Schreiben der heruntergeladenen Datei fehlgeschlagen (Platz im Arbeitsordner?)");
const QString cancelledText = QStringLiteral("Abgebrochen");
const QString unknownEndText = QStringLiteral(
    "Das Image kann nicht geprüft werden: Der Server nennt keine Länge und es gibt keine Prüfsumme, ein "
    "unvollständiger Download bliebe unbemerkt.");
// The upper limit for every wait on a finished signal; the throttled rows have to end well within
// it.
constexpr int finishTimeoutMs = 20000;

// The reply's own error text for url, fetched without the downloader, to compare against.
QString plainReplyError(const QUrl &url)
{
    // A separate manager with no downloader involved, so the text is what QNetworkReply itself
    // reports for this URL; rows with an empty message expect the downloader to pass that text on
    // unchanged.
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    QSignalSpy done(reply, &QNetworkReply::finished);
    done.wait(finishTimeoutMs);
    const QString text = reply->errorString();
    delete reply;
    return text;
}

// data through gzip: packed ("-c", "-1"), the way a server stores an image.img.gz, or unpacked ("-dc").
QByteArray throughGzip(const QStringList &arguments, const QByteArray &data)
{
    // gzip reads the data on stdin and writes the result to stdout; closing the write channel
    // signals the end of the input so gzip can finish.
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), arguments);
    gzip.write(data);
    gzip.closeWriteChannel();
    gzip.waitForFinished();
    return gzip.readAllStandardOutput();
}

QByteArray gzipped(const QByteArray &data)
{
    // "-c" writes to stdout and "-1" picks the fastest level; the result is then served as
    // image.img.gz.
    return throughGzip({QStringLiteral("-c"), QStringLiteral("-1")}, data);
}

// One downloader with its own network manager and the signals it emits.
struct Session
{
    // The order of the members matters: network is built before the downloader that takes its
    // address and is destroyed after it, and the spies are connected once the downloader exists.
    QNetworkAccessManager network;
    Downloader downloader{&network};
    // Each emission carries (ok, message); the tests expect {true, empty} on success and {false,
    // text} on failure.
    QSignalSpy finished{&downloader, &Downloader::finished};
    // Each emission carries (received, total) as qint64; the tests mostly look at the last one.
    QSignalSpy progress{&downloader, &Downloader::progress};
};

// A small tmpfs (1 MiB unless told), unmounted again when it goes out of scope.
class SmallTmpfs
{
public:
    // Mounting is tried only when the effective user is root; otherwise mounted stays false and
    // the tests that need a full disk skip. The "size=" option sets the capacity of the file
    // system mounted over the temporary directory.
    explicit SmallTmpfs(const QString &size = QStringLiteral("1m"))
    {
        if (geteuid() == 0)
            mounted =
                QProcess::execute(QStringLiteral("mount"),
                                  {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                   QStringLiteral("size=") + size, QStringLiteral("tmpfs"), dir.path()}) == 0;
    }
    // umount runs in the destructor body, before the members are destroyed, so the directory is
    // unmounted before QTemporaryDir removes it.
    ~SmallTmpfs()
    {
        if (mounted)
            QProcess::execute(QStringLiteral("umount"), {dir.path()});
    }
    // A copy would unmount the same path a second time.
    Q_DISABLE_COPY(SmallTmpfs)

    bool isMounted() const { return mounted; }
    QString path() const { return dir.path(); }

private:
    // As the first member, dir exists before the constructor body mounts on its path.
    QTemporaryDir dir;
    bool mounted = false;
};
} // namespace

// The tests download from a local HttpServer that serves files in served and write into target;
// the query parameters in the rows steer the server's answer: its status, redirects, cuts, rate,
// chunking, length, ranges and encoding.
class TestDownloader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void deliversExactBytes_data();
    void deliversExactBytes();
    void failureGivesMessageAndKeepsOnlyTheFilesBytes_data();
    void failureGivesMessageAndKeepsOnlyTheFilesBytes();
    void truncatedTransferIsAFailure();
    void uncreatableDestinationFinishesInsideStart();
    void fullDiskAbortsTransferAndRemovesFile_data();
    void fullDiskAbortsTransferAndRemovesFile();
    void cancelDuringThrottledTransferKeepsWhatArrived();
    void cancelWhileLocalFileStreams();
    void cancelOnceEveryByteArrivedChangesNothing_data();
    void cancelOnceEveryByteArrivedChangesNothing();
    void nextStartContinuesAfterAFailure();
    void destructionWhileRunningKeepsWhatArrived_data();
    void destructionWhileRunningKeepsWhatArrived();
    void resumeContinuesWhatIsKept_data();
    void resumeContinuesWhatIsKept();
    void continuationNamesTheVersion_data();
    void continuationNamesTheVersion();
    void resumeKeepsWhatArrived();
    void unknownEndIsRefusedWhenAsked_data();
    void unknownEndIsRefusedWhenAsked();
    void redirectsAcrossServersTakeTheFinalAnswer_data();
    void redirectsAcrossServersTakeTheFinalAnswer();
    void bytesAreTakenAsStored_data();
    void bytesAreTakenAsStored();
    void bodyWithoutLengthStopsBeforeTheDiskIsFull();

private:
    // Waits for the one finished signal of a download and makes sure no second one follows.
    void waitForOneFinished(QSignalSpy &finished);
    // The common download target; init removes it, so only the tests that write kept bytes start
    // with a file there.
    QString destination() const { return target.filePath(QStringLiteral("download.img")); }

    // Both directories live as long as the test object, so files in served carry over from one
    // test to the next.
    QTemporaryDir served;
    QTemporaryDir target;
    QByteArray image;
};

// QTest calls init before each test function; the random image of 3 MiB plus 17 bytes and the
// empty file are written on the first call only.
void TestDownloader::init()
{
    if (image.isEmpty()) {
        image = randomBytes(3 * 1024 * 1024 + 17);
        QVERIFY(writeFile(served.filePath(QStringLiteral("image.img")), image));
        QVERIFY(writeFile(served.filePath(QStringLiteral("empty.img")), QByteArray()));
    }
    // Removes the previous test's download, so a test does not resume bytes it did not write
    // itself.
    QFile::remove(destination());
}

// After the first signal it waits another 50 ms and checks the count is still 1, so a second
// emission that follows shortly is caught.
void TestDownloader::waitForOneFinished(QSignalSpy &finished)
{
    QTRY_VERIFY_WITH_TIMEOUT(!finished.isEmpty(), finishTimeoutMs);
    QTest::qWait(50);
    QCOMPARE(finished.size(), 1);
}

void TestDownloader::deliversExactBytes_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("fromFileUrl");
    // The number of requests the server must record: 2 for the redirect (the redirect and its
    // target), 0 for a file URL.
    QTest::addColumn<int>("requests");
    QTest::newRow("http") << QStringLiteral("/image.img") << false << 1;
    QTest::newRow("redirected") << QStringLiteral("/x?redirect=/image.img") << false << 2;
    QTest::newRow("empty body") << QStringLiteral("/empty.img") << false << 1;
    // A 206 answer that starts at byte 0 and covers the whole file must be taken as the complete
    // image.
    QTest::newRow("206 covering the whole file") << QStringLiteral("/image.img?status=206") << false << 1;
    QTest::newRow("file URL") << QStringLiteral("/image.img") << true << 0;
}

void TestDownloader::deliversExactBytes()
{
    QFETCH(QString, source);
    QFETCH(bool, fromFileUrl);
    QFETCH(int, requests);
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;

    const QUrl url = fromFileUrl ? QUrl::fromLocalFile(served.path() + source) : server.url(source);
    session.downloader.start(url, destination());
    waitForOneFinished(session.finished);

    QFile file(destination());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray received = file.readAll();
    // Only the row for empty.img expects an empty file; every other row expects the whole image.
    const QByteArray expected = source.contains(QLatin1String("empty")) ? QByteArray() : image;
    QCOMPARE(session.finished.first(), QVariantList({true, QString()}));
    QVERIFY(received == expected);
    // The last progress must be (size, size); for the empty body no progress signal is required.
    if (!expected.isEmpty())
        QCOMPARE(session.progress.last(), QVariantList({qint64(expected.size()), qint64(expected.size())}));
    const QList<HttpServer::Request> seen = server.requests();
    QCOMPARE(seen.size(), requests);
    // Every request, the redirect included, must carry this User-Agent.
    for (const HttpServer::Request &request : seen)
        QCOMPARE(request.userAgent, QStringLiteral("TobraInstaller/0.1"));
}

void TestDownloader::failureGivesMessageAndKeepsOnlyTheFilesBytes_data()
{
    // An empty message stands for the reply's own error text.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::newRow("404") << QStringLiteral("/image.img?status=404") << notFoundText;
    QTest::newRow("missing on server") << QStringLiteral("/missing.img") << notFoundText;
    // The status of the final answer decides the message, not that of the redirect before it.
    QTest::newRow("redirected to 404") << QStringLiteral("/x?redirect=/missing.img") << notFoundText;
    QTest::newRow("500") << QStringLiteral("/image.img?status=500")
                         << QStringLiteral("Server antwortet mit HTTP 500");
    // The message column is empty, so the expected text is the reply's own, fetched by
    // plainReplyError.
    QTest::newRow("connection refused") << QStringLiteral("refused") << QString();
    // Ends at once, not when the transfer's time limit runs out.
    QTest::newRow("chunked body cut before its last chunk")
        << QStringLiteral("/image.img?chunked=1&truncate=100000")
        << QStringLiteral("Die Verbindung zum Server ist abgebrochen (Connection closed).");
    QTest::newRow("missing file URL") << QStringLiteral("file") << QString();
    // A redirect from http to a file URL is refused, and the message quotes the target.
    QTest::newRow("redirected to a file URL")
        << QStringLiteral("/x?redirect=file:///etc/hostname")
        << QStringLiteral("Weiterleitung nach „file:///etc/hostname“ abgelehnt: Sie ist unsicherer als die "
                          "Adresse davor");
}

// What stays for the next attempt is the file's own bytes, never an error page.
void TestDownloader::failureGivesMessageAndKeepsOnlyTheFilesBytes()
{
    QFETCH(QString, source);
    QFETCH(QString, message);
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    QUrl url = server.url(source);
    if (source == QLatin1String("refused"))
        url = QUrl(QStringLiteral("http://127.0.0.1:1/image.img"));
    else if (source == QLatin1String("file"))
        url = QUrl::fromLocalFile(served.filePath(QStringLiteral("missing.img")));
    if (message.isEmpty())
        message = plainReplyError(url);
    QVERIFY(!message.isEmpty());
    Session session;

    session.downloader.start(url, destination());
    waitForOneFinished(session.finished);

    QCOMPARE(session.finished.first(), QVariantList({false, message}));
    // The check also holds for an empty file, so it demands only that nothing but a prefix of the
    // image is left, for example no error page.
    QVERIFY(image.startsWith(readFile(destination())));
}

// The network layer sees a connection closed before the announced length only at times, so this
// repeats until both ways have most likely been taken: the file must never count as complete.
void TestDownloader::truncatedTransferIsAFailure()
{
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    const QString incomplete =
        QStringLiteral("Download unvollständig: 100000 von %1 Bytes empfangen").arg(image.size());
    Session session;
    // One Session serves all 20 rounds; the spy is cleared and the file removed each round, so
    // every round starts with no bytes kept.
    for (int round = 0; round < 20; ++round) {
        session.finished.clear();
        QFile::remove(destination());
        session.downloader.start(server.url(QStringLiteral("/image.img?truncate=100000")), destination());
        waitForOneFinished(session.finished);

        QCOMPARE(session.finished.first().first().toBool(), false);
        const QString error = session.finished.first().at(1).toString();
        QVERIFY(!error.isEmpty());
        // Other errors from the network layer are accepted as long as the result is a failure;
        // only the downloader's own text is compared exactly.
        if (error.startsWith(QLatin1String("Download")))
            QCOMPARE(error, incomplete);
        QVERIFY(image.startsWith(readFile(destination())));
    }
}

void TestDownloader::uncreatableDestinationFinishesInsideStart()
{
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    const QString path = target.filePath(QStringLiteral("no/such/folder/download.img"));
    // probe shows the path cannot be opened and supplies the system's error text that the message
    // must contain.
    QFile probe(path);
    QVERIFY(!probe.open(QIODevice::WriteOnly));
    Session session;

    session.downloader.start(server.url(QStringLiteral("/image.img")), path);

    // Checked without waiting: finished must already have been emitted by the time start returns.
    QCOMPARE(session.finished.size(), 1);
    QCOMPARE(session.finished.first(),
             QVariantList(
                 {false, QStringLiteral("Datei kann nicht angelegt werden: %1").arg(probe.errorString())}));
    // 200 ms later there must still be a single signal and no request to the server.
    QTest::qWait(200);
    QCOMPARE(session.finished.size(), 1);
    QVERIFY(server.requests().isEmpty());
}

void TestDownloader::fullDiskAbortsTransferAndRemovesFile_data()
{
    QTest::addColumn<qint64>("filler");
    QTest::addColumn<qint64>("size");
    // query throttles the server: 16 MiB at rate=4000000 onto the 1 MiB disk, and 12 KiB at
    // rate=40000 into the 8192 bytes left after the filler of 1 MiB minus 8192.
    QTest::addColumn<QString>("query");
    // The first short write must end the transfer: the rest is not fetched in vain.
    QTest::newRow("much larger than the disk")
        << qint64(0) << qint64(16 * 1024 * 1024) << QStringLiteral("?rate=4000000");
    // One byte more than the 1 MiB the tmpfs is given, sent unthrottled.
    QTest::newRow("one byte too large") << qint64(0) << qint64(1024 * 1024 + 1) << QString();
    // Small pieces into the last free bytes: a write that is merely buffered would hide the failure.
    QTest::newRow("small pieces") << qint64(1024 * 1024 - 8192) << qint64(12 * 1024)
                                  << QStringLiteral("?rate=40000");
}

void TestDownloader::fullDiskAbortsTransferAndRemovesFile()
{
    QFETCH(qint64, filler);
    QFETCH(qint64, size);
    QFETCH(QString, query);
    SmallTmpfs disk;
    if (!disk.isMounted())
        QSKIP("needs root and tmpfs to mount a small file system");
    QVERIFY(writeFile(disk.path() + QStringLiteral("/filler"), QByteArray(filler, 'f')));
    QTemporaryDir servedLarge;
    QVERIFY(writeFile(servedLarge.filePath(QStringLiteral("large.img")), randomBytes(size)));
    HttpServer server(servedLarge.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;
    const QString path = disk.path() + QStringLiteral("/download.img");

    session.downloader.start(server.url(QStringLiteral("/large.img") + query), path);
    waitForOneFinished(session.finished);

    QCOMPARE(session.finished.first(), QVariantList({false, writeFailedText}));
    // Unlike the other failures, which keep what arrived, a failed write leaves no file at all.
    QVERIFY(!QFile::exists(path));
    QVERIFY(!session.progress.isEmpty());
    const qint64 received = session.progress.last().first().toLongLong();
    // Only the 16 MiB row passes this check; it must end below 8 MiB received, so the transfer
    // stopped early.
    if (size > 4 * 1024 * 1024)
        QVERIFY2(received < size / 2, qPrintable(QStringLiteral("received %1 bytes").arg(received)));
}

void TestDownloader::cancelDuringThrottledTransferKeepsWhatArrived()
{
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;

    // At 200000 bytes per second the 3 MiB image takes long enough for the cancel to land
    // mid-transfer.
    session.downloader.start(server.url(QStringLiteral("/image.img?rate=200000")), destination());
    QTRY_VERIFY_WITH_TIMEOUT(!session.progress.isEmpty() && session.progress.last().first().toLongLong() > 0,
                             finishTimeoutMs);
    QVERIFY(QFile::exists(destination()));
    session.downloader.cancel();
    waitForOneFinished(session.finished);

    QCOMPARE(session.finished.first(), QVariantList({false, cancelledText}));
    const QByteArray kept = readFile(destination());
    // The kept bytes must be a non-empty proper prefix: what arrived before the cancel stays.
    QVERIFY(!kept.isEmpty() && kept.size() < image.size());
    QVERIFY(image.startsWith(kept));
    // A second cancel after finished must not emit it again.
    session.downloader.cancel();
    QTest::qWait(50);
    QCOMPARE(session.finished.size(), 1);
}

// A local file is ready to read at once; it must still stream in pieces that leave room for cancel.
void TestDownloader::cancelWhileLocalFileStreams()
{
    const qint64 size = 64 * 1024 * 1024;
    QVERIFY(writeFile(served.filePath(QStringLiteral("large.img")), randomBytes(size)));
    Session session;
    // Cancels on the first progress with received below total. A file read in one go would bring
    // no such signal before the end and the download would succeed, so this test fails.
    connect(&session.downloader, &Downloader::progress, this, [&](qint64 received, qint64 total) {
        if (received < total)
            session.downloader.cancel();
    });

    session.downloader.start(QUrl::fromLocalFile(served.filePath(QStringLiteral("large.img"))),
                             destination());
    waitForOneFinished(session.finished);

    QCOMPARE(session.finished.first(), QVariantList({false, cancelledText}));
    QVERIFY(session.progress.last().first().toLongLong() < size);
}

void TestDownloader::cancelOnceEveryByteArrivedChangesNothing_data()
{
    QTest::addColumn<bool>("fromFileUrl");
    QTest::newRow("http") << false;
    QTest::newRow("file URL") << true;
}

// A cancel after the last byte has been received (or read) has nothing left to stop: the download
// is complete and must count, even though it is yet to be stored and reported.
void TestDownloader::cancelOnceEveryByteArrivedChangesNothing()
{
    QFETCH(bool, fromFileUrl);
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;
    // Cancels only once received equals total; by then everything has arrived and the download
    // must still count as a success.
    connect(&session.downloader, &Downloader::progress, this, [&](qint64 received, qint64 total) {
        if (received == total)
            session.downloader.cancel();
    });

    const QUrl url = fromFileUrl ? QUrl::fromLocalFile(served.filePath(QStringLiteral("image.img")))
                                 : server.url(QStringLiteral("/image.img?rate=4000000"));
    session.downloader.start(url, destination());
    waitForOneFinished(session.finished);

    QCOMPARE(session.finished.first(), QVariantList({true, QString()}));
    QVERIFY(readFile(destination()) == image);
}

// The flags of one download must not leak into the next on the same object, which continues the
// bytes that arrived.
void TestDownloader::nextStartContinuesAfterAFailure()
{
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;

    // A cancel before any start must not mark the next download as cancelled; the first run must
    // fail for its cut at 5000 bytes, not with cancelledText.
    session.downloader.cancel();
    session.downloader.start(server.url(QStringLiteral("/image.img?truncate=5000")), destination());
    waitForOneFinished(session.finished);
    QCOMPARE(session.finished.first().first().toBool(), false);
    QVERIFY(session.finished.first().at(1).toString() != cancelledText);

    session.finished.clear();
    // The second start on the same object resumes the bytes kept from the cut run and must end
    // with the whole image.
    session.downloader.start(server.url(QStringLiteral("/image.img")), destination());
    waitForOneFinished(session.finished);
    QCOMPARE(session.finished.first(), QVariantList({true, QString()}));
    QVERIFY(readFile(destination()) == image);
}

void TestDownloader::destructionWhileRunningKeepsWhatArrived_data()
{
    QTest::addColumn<bool>("managerGoesFirst");
    QTest::newRow("downloader alone") << false;
    QTest::newRow("network manager first") << true;
}

// An owner that goes away mid-download leaves the bytes that arrived, and no dangling reply.
void TestDownloader::destructionWhileRunningKeepsWhatArrived()
{
    QFETCH(bool, managerGoesFirst);
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    auto network = std::make_unique<QNetworkAccessManager>();
    auto downloader = std::make_unique<Downloader>(network.get());
    QSignalSpy progress(downloader.get(), &Downloader::progress);
    downloader->start(server.url(QStringLiteral("/image.img?rate=200000")), destination());
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty(), finishTimeoutMs);

    // With managerGoesFirst the manager is deleted first and takes its replies with it, so the
    // downloader is destroyed while its reply is already gone.
    if (managerGoesFirst)
        network.reset();
    downloader.reset();
    // Lets pending events run after both deletions; the file must then still hold only a prefix of
    // the image.
    QTest::qWait(100);

    QVERIFY(image.startsWith(readFile(destination())));
}

void TestDownloader::resumeContinuesWhatIsKept_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("kept");         // bytes of the image already in the file; -1: all but 1000
    QTest::addColumn<bool>("keptAltered"); // the kept bytes are not the image's
    QTest::addColumn<QString>("range");    // the Range header the server saw
    QTest::addColumn<bool>("fromFileUrl");
    // With 1234567 bytes kept, the request must ask for "bytes=1234567-".
    QTest::newRow("the rest asked for") << QString() << 1234567 << false << "bytes=1234567-" << false;
    // With norange the server ignores the Range and sends the whole file, yet the result must
    // still be the image and not the kept bytes with the whole file appended.
    QTest::newRow("server ignores the range")
        << QStringLiteral("?norange=1") << 1234567 << false << "bytes=1234567-" << false;
    // With nothing kept, no Range header is sent.
    QTest::newRow("nothing kept") << QString() << 0 << false << QString() << false;
    // All 3145745 bytes are kept, so the range starts past the last byte; per the row name the
    // server answers 416, and the file must count as complete.
    QTest::newRow("all kept (416)") << QString() << int(3 * 1024 * 1024 + 17) << false << "bytes=3145745-"
                                    << false;
    // The damaged kept byte is not fetched again; the final file holds it, and the digest compared
    // below includes it.
    QTest::newRow("kept bytes damaged") << QString() << 1234567 << true << "bytes=1234567-" << false;
    // A file URL sends no request; the local file is read whole, yet the result must equal the
    // kept bytes followed by the rest.
    QTest::newRow("file URL read whole") << QString() << 1234567 << false << QString() << true;
}

// The file ends as the image, whichever way the server answers; damaged kept bytes stay as they
// are, for the pass's digest to find out.
void TestDownloader::resumeContinuesWhatIsKept()
{
    QFETCH(QString, query);
    QFETCH(int, kept);
    QFETCH(bool, keptAltered);
    QFETCH(QString, range);
    QFETCH(bool, fromFileUrl);
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    QByteArray keptBytes = image.left(kept);
    // Flips the lowest bit of byte 1000, which lies inside the 1234567 bytes kept.
    if (keptAltered)
        keptBytes[1000] = char(keptBytes.at(1000) ^ 1);
    QVERIFY(writeFile(destination(), keptBytes));
    const QUrl url = fromFileUrl ? QUrl::fromLocalFile(served.filePath(QStringLiteral("image.img")))
                                 : server.url(QStringLiteral("/image.img") + query);
    Session session;

    session.downloader.start(url, destination());
    waitForOneFinished(session.finished);

    const QVariantList end = session.finished.first();
    QVERIFY2(end.at(0).toBool(), qPrintable(end.at(1).toString()));
    // Compared by digest, which QCOMPARE can print briefly when it fails, instead of 3 MiB arrays.
    QCOMPARE(sha256Hex(readFile(destination())), sha256Hex(keptBytes + image.mid(kept)));
    QCOMPARE(server.requests().size(), fromFileUrl ? 0 : 1);
    if (!fromFileUrl)
        QCOMPARE(server.requests().first().range, range);
    // Progress ends at the full image size even when only the rest was transferred.
    QCOMPARE(session.progress.last(), (QVariantList{qint64(image.size()), qint64(image.size())}));
}

void TestDownloader::continuationNamesTheVersion_data()
{
    QTest::addColumn<bool>("changed");
    QTest::newRow("same file") << false;
    QTest::newRow("file changed on the server") << true;
}

// The rest is asked for only of the version the kept bytes came from (If-Range with its ETag): a
// file changed on the server since then comes again whole and replaces them.
void TestDownloader::continuationNamesTheVersion()
{
    QFETCH(bool, changed);
    const QString file = served.filePath(QStringLiteral("version.img"));
    QVERIFY(writeFile(file, image));
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    {
        // The first download, cut at 1000000 bytes, runs in its own block, so its Session is gone
        // before the second one starts.
        Session first;
        first.downloader.start(server.url(QStringLiteral("/version.img?truncate=1000000")), destination());
        waitForOneFinished(first.finished);
    }
    const qint64 kept = QFileInfo(destination()).size();
    QVERIFY(kept > 0);
    QByteArray now = image;
    if (changed) {
        now[10] = char(now.at(10) ^ 1);
        // The 20 ms wait gives the rewritten file a later modification time than the first
        // download saw.
        QTest::qWait(20); // a later modification time, as a new upload has
        QVERIFY(writeFile(file, now));
    }
    Session second;
    second.downloader.start(server.url(QStringLiteral("/version.img")), destination());
    waitForOneFinished(second.finished);

    QVERIFY2(second.finished.first().at(0).toBool(), qPrintable(second.finished.first().at(1).toString()));
    // Unchanged, the rest is appended; changed, the whole file comes again and replaces the kept
    // bytes, so the result is always the current content.
    QVERIFY(readFile(destination()) == now);
    const HttpServer::Request continued = server.requests().constLast();
    QCOMPARE(continued.range, QStringLiteral("bytes=%1-").arg(kept));
    // The continuation must send If-Range with a quoted value, together with a Range that starts
    // at the kept size.
    QVERIFY2(continued.ifRange.startsWith('"'), qPrintable(continued.ifRange));
    // After success no file named after the destination plus ".validator" may remain.
    QVERIFY(!QFileInfo::exists(destination() + QStringLiteral(".validator")));
}

// A transfer cut off or cancelled leaves the bytes that arrived, the image's own, for the next
// call to continue.
void TestDownloader::resumeKeepsWhatArrived()
{
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;

    // The run cut at 1000000 bytes must fail and leave at most that many bytes, all of them a
    // prefix of the image.
    session.downloader.start(server.url(QStringLiteral("/image.img?truncate=1000000")), destination());
    waitForOneFinished(session.finished);
    QCOMPARE(session.finished.first().first().toBool(), false);
    const QByteArray first = readFile(destination());
    QVERIFY(first.size() <= 1000000);
    QVERIFY(image.startsWith(first));

    session.finished.clear();
    // At 1000000 bytes per second the cancel comes once the file has grown 100000 bytes past the
    // first part.
    session.downloader.start(server.url(QStringLiteral("/image.img?rate=1000000")), destination());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(destination()).size() > first.size() + 100000, finishTimeoutMs);
    session.downloader.cancel();
    waitForOneFinished(session.finished);
    QCOMPARE(session.finished.first().at(1).toString(), cancelledText);
    const QByteArray second = readFile(destination());
    QVERIFY(second.size() > first.size());
    QVERIFY(image.startsWith(second));
    // The second run asked for the rest, starting at the size the first run left.
    QCOMPARE(server.requests().last().range, QStringLiteral("bytes=%1-").arg(first.size()));
}

void TestDownloader::unknownEndIsRefusedWhenAsked_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("refused");
    // The refused column switches setUnknownEndRefused; an empty message means the stored file
    // must arrive unchanged.
    QTest::addColumn<QString>("message"); // empty: the download succeeds
    QTest::newRow("length") << QStringLiteral("/image.img") << true << QString();
    QTest::newRow("chunked") << QStringLiteral("/image.img?chunked=1") << true << QString();
    // A gzip file with a known length passes; the same file without a length is refused two rows
    // below.
    QTest::newRow("gzip, length") << QStringLiteral("/image.img.gz") << true << QString();
    // A ZIP archive without a length is accepted, since its end can be recognised without one.
    QTest::newRow("zip, no length") << QStringLiteral("/image.zip?nolength=1") << true << QString();
    QTest::newRow("gzip, no length") << QStringLiteral("/image.img.gz?nolength=1") << true << unknownEndText;
    QTest::newRow("file URL") << QStringLiteral("file") << true << QString();
    QTest::newRow("no length") << QStringLiteral("/image.img?nolength=1") << true << unknownEndText;
    QTest::newRow("no length, cut off")
        << QStringLiteral("/image.img?nolength=1&truncate=1000000") << true << unknownEndText;
    // Even three bytes without a length are refused: size plays no part.
    QTest::newRow("no length, tiny") << QStringLiteral("/tiny.img?nolength=1") << true << unknownEndText;
    // With refusal switched off, a body without a length is accepted.
    QTest::newRow("no length, not refused") << QStringLiteral("/image.img?nolength=1") << false << QString();
}

// A body cut off without a length would otherwise count as the whole image: raw, or packed in a
// format that may end after any of its streams. Only a ZIP archive ends on its own.
void TestDownloader::unknownEndIsRefusedWhenAsked()
{
    QFETCH(QString, source);
    QFETCH(bool, refused);
    QFETCH(QString, message);
    if (QStandardPaths::findExecutable(QStringLiteral("zip")).isEmpty())
        QSKIP("needs zip (package zip)");
    QVERIFY(writeFile(served.filePath(QStringLiteral("tiny.img")), "abc"));
    QVERIFY(writeFile(served.filePath(QStringLiteral("image.img.gz")), gzipped(image)));
    // The served path reaches the script as $0 instead of being spliced into it; rm -f first, so
    // zip builds a new archive instead of updating one left by an earlier run.
    QVERIFY(QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                     QStringLiteral("cd \"$0\" && rm -f image.zip && "
                                                                    "zip -q image.zip image.img"),
                                                     served.path()}) == 0);
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;
    session.downloader.setUnknownEndRefused(refused);

    const QUrl url = source == QLatin1String("file")
                         ? QUrl::fromLocalFile(served.filePath(QStringLiteral("image.img")))
                         : server.url(source);
    session.downloader.start(url, destination());
    waitForOneFinished(session.finished);

    const QVariantList end = session.finished.first();
    if (message.isEmpty()) {
        QVERIFY2(end.at(0).toBool(), qPrintable(end.at(1).toString()));
        // The served name is the source up to '?', so "/image.img.gz?nolength=1" is compared with
        // the file image.img.gz.
        const QString name =
            source == QLatin1String("file") ? QStringLiteral("image.img") : source.section('?', 0, 0);
        QVERIFY(readFile(destination()) == readFile(served.path() + QLatin1Char('/') + name));
    } else {
        QCOMPARE(end, QVariantList({false, message}));
        // A refused download leaves an empty file or none.
        QVERIFY(readFile(destination()).isEmpty());
    }
}

void TestDownloader::redirectsAcrossServersTakeTheFinalAnswer_data()
{
    QTest::addColumn<int>("kept");
    QTest::addColumn<QString>("query");
    QTest::newRow("whole") << 0 << QString();
    QTest::newRow("resumed") << 1234567 << QString();
    QTest::newRow("chunked") << 0 << QStringLiteral("?chunked=1");
}

// Each answer on the way has a length of its own (its page); only the last one's counts, and so
// does its range.
void TestDownloader::redirectsAcrossServersTakeTheFinalAnswer()
{
    QFETCH(int, kept);
    QFETCH(QString, query);
    HttpServer first(served.path());
    HttpServer second(served.path());
    QVERIFY2(first.isRunning() && second.isRunning(), qPrintable(first.errorString() + second.errorString()));
    QUrl url = second.url(QStringLiteral("/image.img") + query);
    // Built from the inside out: seven hops alternating between the servers, each wrapping the
    // previous URL percent-encoded in its redirect query; hop 6 on first is the outermost, and the
    // chain ends at /image.img on second.
    for (int hop = 0; hop < 7; ++hop) {
        const HttpServer &server = hop % 2 == 0 ? first : second;
        url = server.url(QStringLiteral("/hop%1?redirect=").arg(hop) +
                         QString::fromLatin1(QUrl::toPercentEncoding(url.toString())));
    }
    Session session;
    // Five rounds on one Session, with the kept bytes rewritten each time; every round must end
    // with the whole image and a progress of its full size.
    for (int round = 0; round < 5; ++round) {
        session.finished.clear();
        QVERIFY(writeFile(destination(), image.left(kept)));
        session.downloader.start(url, destination());
        waitForOneFinished(session.finished);

        const QVariantList end = session.finished.first();
        QVERIFY2(end.at(0).toBool(), qPrintable(end.at(1).toString()));
        QVERIFY(readFile(destination()) == image);
        QCOMPARE(session.progress.last(), (QVariantList{qint64(image.size()), qint64(image.size())}));
        QCOMPARE(second.requests().last().path, QStringLiteral("/image.img"));
        // The Range must reach the final server, and only when bytes are kept.
        QCOMPARE(second.requests().last().range,
                 kept > 0 ? QStringLiteral("bytes=%1-").arg(kept) : QString());
    }
}

void TestDownloader::bytesAreTakenAsStored_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("stored");
    // The server calls the .gz file gzip-encoded; the downloader must keep the gzip bytes as
    // stored instead of decoding them.
    QTest::newRow("gz said to be gzip-encoded")
        << QStringLiteral("/image.img.gz?encoding=gzip") << QStringLiteral("image.img.gz");
    QTest::newRow("gz encoded, without length")
        << QStringLiteral("/image.img.gz?encoding=gzip&nolength=1") << QStringLiteral("image.img.gz");
    // The server gzips the body although identity was asked for; the kept bytes are that gzip
    // stream, so the test unpacks them with gzip -dc before comparing with the image.
    QTest::newRow("gzipped on the way though not asked for")
        << QStringLiteral("/image.img?compress=1") << QString();
}

// The checksum names the file as stored, so the bytes kept are the server's, undecoded.
void TestDownloader::bytesAreTakenAsStored()
{
    QFETCH(QString, source);
    QFETCH(QString, stored);
    QVERIFY(writeFile(served.filePath(QStringLiteral("image.img.gz")), gzipped(image)));
    HttpServer server(served.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;

    session.downloader.start(server.url(source), destination());
    waitForOneFinished(session.finished);

    const QVariantList end = session.finished.first();
    QVERIFY2(end.at(0).toBool(), qPrintable(end.at(1).toString()));
    const QByteArray kept = readFile(destination());
    QVERIFY(stored.isEmpty() ? throughGzip({QStringLiteral("-dc")}, kept) == image
                             : kept == readFile(served.filePath(stored)));
    // Each download must ask for the identity encoding.
    QCOMPARE(server.requests().first().acceptEncoding, QStringLiteral("identity"));
}

// A body without a length is not measured beforehand: it must stop with room to spare, and the
// part, which could never be completed there, goes.
void TestDownloader::bodyWithoutLengthStopsBeforeTheDiskIsFull()
{
    // 16 MiB of disk for 24 MiB sent without a length, so the body cannot fit.
    SmallTmpfs disk(QStringLiteral("16m"));
    if (!disk.isMounted())
        QSKIP("needs root and tmpfs to mount a small file system");
    QTemporaryDir servedLarge;
    QVERIFY(writeFile(servedLarge.filePath(QStringLiteral("large.img")), randomBytes(24 * 1024 * 1024)));
    HttpServer server(servedLarge.path());
    QVERIFY2(server.isRunning(), qPrintable(server.errorString()));
    Session session;
    const QString path = disk.path() + QStringLiteral("/download.part");

    session.downloader.start(server.url(QStringLiteral("/large.img?nolength=1")), path);
    waitForOneFinished(session.finished);

    const QString error = session.finished.first().at(1).toString();
    // The message must name the disk's path and end with the fixed wording; the amount in between
    // is not checked.
    QVERIFY2(
        error.startsWith(QStringLiteral("Auf dem Datenträger von %1 ist kaum noch Platz frei; der Download "
                                        "wurde nach ")
                             .arg(disk.path())),
        qPrintable(error));
    QVERIFY(error.endsWith(QStringLiteral(" gestoppt, bevor er voll ist.")));
    // The partial file is removed, since it could never be completed on that disk.
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
