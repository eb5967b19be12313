// SPDX-License-Identifier: GPL-3.0-or-later
#include "faultydisk.h"
#include "imagestream.h"
#include "loopdevice.h"
#include "pkexecstandin.h"
#include "removablelsblk.h"
#include "testfiles.h"
#include "writejob.h"

#include <QDir>
#include <QElapsedTimer>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// The installer started with "--write-helper --stdin", the image coming in frames through its
// standard input: what it prints, when, and what ends up on a real loop device.
class TestWriteStream : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void writesAsTheFileFormDoes_data();
    void writesAsTheFileFormDoes();
    void leavesNoVolumeWithoutGoAhead_data();
    void leavesNoVolumeWithoutGoAhead();
    void refusesBeforeReady_data();
    void refusesBeforeReady();
    void readBackCatchesAChangedByte();
    void readBacksOfSeveralCardsOverlap();
    void jobWritesTheCard();
    void jobCancelledWhileTheCardIsSlow();
    void severalCardsFromOneStream();
    void oneOfThreeFailsOnItsOwn();
    void fakeCardAmongThreeStopsTheRun();
    void severalCardsStopWithoutGoAhead_data();
    void severalCardsStopWithoutGoAhead();
    void jobWritesSeveralCards();
    void cardPulledWhileNoInputComes_data();
    void cardPulledWhileNoInputComes();
    void checkOutlastsCtrlC_data();
    void checkOutlastsCtrlC();
    void firstMiBInTwoSteps_data();
    void firstMiBInTwoSteps();
    void cancelAsAnOrdinaryUser_data();
    void cancelAsAnOrdinaryUser();

private:
    QTemporaryDir dir;
};

namespace {

constexpr qint64 mib = 1 << 20;
constexpr qint64 cardSize = 32 * mib;
const QString aborted = "Das Schreiben wurde abgebrochen, das Image wird nicht verwendet.";
const QString endedEarly = "Die Übertragung des Images endete vor ihrem Abschluss.";

// The image in data frames of an odd size, so frames and the helper's chunks never line up.
QByteArray framed(const QByteArray &image, qint64 frameSize = 300007)
{
    QByteArray frames;
    for (qint64 offset = 0; offset < image.size(); offset += frameSize) {
        const QByteArray payload = image.mid(offset, frameSize);
        frames += ImageStream::dataHeader(payload.size()) + payload;
    }
    return frames;
}

// The type of the last whole frame of the input, or 0.
char lastFrameType(const QByteArray &input)
{
    char type = 0;
    for (qint64 offset = 0; offset + ImageStream::frameHeaderSize <= input.size();) {
        type = input.at(offset);
        qint64 length = 0;
        for (int i = 1; i < ImageStream::frameHeaderSize; ++i)
            length = length << 8 | quint8(input.at(offset + i));
        offset += ImageStream::frameHeaderSize + length;
    }
    return type;
}

QStringList lines(const QByteArray &output)
{
    QStringList result = QString::fromUtf8(output).split('\n');
    if (result.constLast().isEmpty())
        result.removeLast();
    else
        result << "(output does not end with a newline)";
    return result;
}

QStringList progressLines(const char *phase, qint64 size, qint64 total)
{
    QStringList result;
    for (qint64 done = 0; done < size;) {
        done = qMin(size, done + 4 * mib);
        result << QString("PROGRESS %1 %2 %3").arg(phase).arg(done).arg(total);
    }
    return result;
}

// What of a card the kernel's cache holds, seen through a mapping of the device, which stays open
// as long as this object (the cache of a device nobody has open is dropped anyway).
class CachedPages
{
public:
    CachedPages(const QString &device, qint64 deviceSize)
        : fd(::open(QFile::encodeName(device).constData(), O_RDONLY | O_CLOEXEC)), size(deviceSize),
          mapping(fd < 0 ? MAP_FAILED : ::mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0))
    {}
    ~CachedPages()
    {
        if (mapping != MAP_FAILED)
            ::munmap(mapping, size_t(size));
        if (fd >= 0)
            ::close(fd);
    }
    Q_DISABLE_COPY(CachedPages)

    bool isMapped() const { return mapping != MAP_FAILED; }
    // Bytes of the range, in whole pages, that are in the cache; -1 if that cannot be told.
    qint64 cachedBytes(qint64 offset, qint64 length) const
    {
        const qint64 page = ::sysconf(_SC_PAGESIZE);
        const qint64 first = offset / page;
        const qint64 pages = (offset + length + page - 1) / page - first;
        if (pages <= 0)
            return 0;
        std::vector<unsigned char> resident(static_cast<size_t>(pages));
        if (::mincore(static_cast<char *>(mapping) + first * page, size_t(pages * page), resident.data()) !=
            0)
            return -1;
        return std::count_if(resident.cbegin(), resident.cend(), [](unsigned char p) { return p & 1; }) *
               page;
    }

private:
    int fd;
    qint64 size;
    void *mapping;
};

// A loop device over the FUSE disk of the tests, a card that fails as told.
struct FaultyCard
{
    FaultyCard(const QString &folder, const FaultyDisk::Options &options)
        : disk(folder, options), loop(disk.file())
    {}
    bool isReady() const { return disk.isRunning() && loop.isAttached(); }
    QString error() const { return disk.isRunning() ? loop.error() : disk.error(); }

    FaultyDisk disk;
    LoopDevice loop;
};

// Shows the card to the helper that a WriteJob of this process starts as an offered drive.
void offerToJobs(const QString &device)
{
    qputenv("PATH", pathWithRemovableLsblk(qEnvironmentVariable("PATH")).toUtf8());
    qputenv("TOBRA_REMOVABLE_DEVICES", device.toUtf8());
}

// One run of the helper in the stream form, its standard input open to us, or, given a file, to a
// sender of its own that sends the file and then stays until it is killed.
class StreamRun
{
public:
    StreamRun(const QString &device, const QStringList &options, const QString &senderFile = QString())
        : StreamRun(QStringList{device}, QStringList{"--stdin", device, "--verify"} + options, senderFile)
    {}
    // Any form, with the devices offered and these arguments after "--write-helper".
    StreamRun(const QStringList &devices, const QStringList &arguments, const QString &senderFile)
    {
        if (!senderFile.isEmpty()) {
            sender.setStandardOutputProcess(&helper);
            sender.start("/bin/sh", {"-c", "cat \"$0\" && exec sleep 600", senderFile});
        }
        helper.setProcessEnvironment(environmentWithRemovable(devices));
        helper.start(qEnvironmentVariable("TOBRA_INSTALLER"), QStringList{"--write-helper"} + arguments);
    }
    ~StreamRun()
    {
        for (QProcess *process : {&sender, &helper}) {
            process->kill();
            process->waitForFinished();
        }
    }

    // The next line of output (first READY, or a refusal); it comes without a byte of input sent.
    QString firstLine()
    {
        while (!helper.canReadLine() && helper.state() != QProcess::NotRunning)
            helper.waitForReadyRead(1000);
        const QByteArray line = helper.readLine();
        output += line;
        return QString::fromUtf8(line).trimmed();
    }
    // Sends the input and waits for the end; then lines and exitCode hold the outcome. The input is
    // closed unless it ends with the go-ahead: after that its end would take the go-ahead back.
    void finish(const QByteArray &input)
    {
        helper.write(input);
        if (lastFrameType(input) != 'G')
            helper.closeWriteChannel();
        wait();
    }
    void wait()
    {
        if (!helper.waitForFinished(120000))
            helper.kill();
        helper.waitForFinished();
        output += helper.readAllStandardOutput();
        exitCode = helper.exitStatus() == QProcess::NormalExit ? helper.exitCode() : -1;
    }
    QStringList lines() const { return ::lines(output); }
    // The lines about card n (1-based), without their "CARD <n> ".
    QStringList cardLines(int n) const
    {
        const QString prefix = QString("CARD %1 ").arg(n);
        QStringList result;
        for (const QString &line : lines())
            if (line.startsWith(prefix))
                result << line.mid(prefix.size());
        return result;
    }
    // The lines of the run itself.
    QStringList runLines() const { return lines().filter(QRegularExpression("^(?!CARD )")); }

    QProcess sender;
    QProcess helper;
    QByteArray output;
    int exitCode = -1;
};

// The several-card form for these devices, each "--card PATH".
QStringList severalCards(const QStringList &devices, const QStringList &options = QStringList())
{
    QStringList arguments = QStringList{"--stdin-cards", "--verify"} + options;
    for (const QString &device : devices)
        arguments << "--card" << device;
    return arguments;
}

// Three cards for the several-card form: plain loop devices over 32 MiB files of 0xAA, or, where
// options are given, a FUSE card that fails as told.
class ThreeCards
{
public:
    ThreeCards(const QString &folder, const QMap<int, FaultyDisk::Options> &faulty = {})
    {
        for (int index = 0; index < 3; ++index) {
            if (faulty.contains(index)) {
                const QString cardFolder = folder + QString("/faulty%1").arg(index);
                QDir().mkpath(cardFolder);
                faultyCards.push_back(std::make_unique<FaultyCard>(cardFolder, faulty.value(index)));
                loops << &faultyCards.back()->loop;
                failure += faultyCards.back()->isReady() ? QString() : faultyCards.back()->error();
                continue;
            }
            files << folder + QString("/card%1.img").arg(index);
            writeFile(files.constLast(), QByteArray(cardSize, '\xAA'));
            plainCards.push_back(std::make_unique<LoopDevice>(files.constLast()));
            loops << plainCards.back().get();
            failure += plainCards.back()->isAttached() ? QString() : plainCards.back()->error();
        }
    }
    bool isReady() const { return failure.isEmpty(); }
    QString error() const { return failure; }
    QStringList paths() const
    {
        QStringList result;
        for (const LoopDevice *loop : loops)
            result << loop->path();
        return result;
    }
    QString path(int index) const { return loops.at(index)->path(); }
    // Pulls the FUSE card out of its reader.
    void pullFaulty() { faultyCards.front()->disk.pull(); }

private:
    std::vector<std::unique_ptr<FaultyCard>> faultyCards;
    std::vector<std::unique_ptr<LoopDevice>> plainCards;
    QList<const LoopDevice *> loops;
    QStringList files;
    QString failure;
};

// What a card that was written and read back says in the several-card form.
QStringList verifiedCardLines(qint64 size, qint64 total)
{
    return QStringList{"READY", "WRITING"} + progressLines("write", size, total) +
           progressLines("verify", size, size) + QStringList{"DONE"};
}

} // namespace

void TestWriteStream::initTestCase()
{
    QVERIFY2(QFileInfo::exists(qEnvironmentVariable("TOBRA_INSTALLER")), "TOBRA_INSTALLER names no program");
}

void TestWriteStream::init()
{
    for (const char *name : {"file-form.img", "stream-form.img"})
        QVERIFY(writeFile(dir.filePath(name), QByteArray(cardSize, '\xAA')));
}

void TestWriteStream::writesAsTheFileFormDoes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("announced");
    QTest::newRow("10MiB-and-a-byte") << 10 * mib + 1 << true;
    QTest::newRow("size-not-announced") << 10 * mib + 1 << false;
    QTest::newRow("smaller-than-the-first-MiB") << qint64(300000) << true;
    QTest::newRow("exactly-one-MiB") << mib << false;
    QTest::newRow("as-large-as-the-card") << cardSize << true;
}

// The same image through the file form and through the stream form onto two equal cards: the
// cards end up equal, byte for byte (the capacity check's blocks included). The helper says
// READY before a byte of input has been sent, with the card still as it was.
void TestWriteStream::writesAsTheFileFormDoes()
{
    QFETCH(qint64, size);
    QFETCH(bool, announced);
    const QByteArray image = randomBytes(size, 21);
    QVERIFY(writeFile(dir.filePath("image"), image));
    {
        LoopDevice fileForm(dir.filePath("file-form.img"));
        LoopDevice streamForm(dir.filePath("stream-form.img"));
        if (!fileForm.isAttached() || !streamForm.isAttached())
            QSKIP(qPrintable(fileForm.error() + streamForm.error()));
        const CachedPages fileFormCache(fileForm.path(), cardSize);
        const CachedPages streamFormCache(streamForm.path(), cardSize);
        QVERIFY(fileFormCache.isMapped() && streamFormCache.isMapped());
        QProcess file;
        file.setProcessEnvironment(environmentWithRemovable({fileForm.path()}));
        file.start(qEnvironmentVariable("TOBRA_INSTALLER"),
                   {"--write-helper", dir.filePath("image"), fileForm.path(), "--verify"});
        QVERIFY(file.waitForFinished(120000));
        QCOMPARE(lines(file.readAllStandardOutput()).constLast(), QString("DONE"));

        StreamRun run(streamForm.path(),
                      announced ? QStringList{QString("--image-size=%1").arg(size)} : QStringList());
        QCOMPARE(run.firstLine(), QString("READY"));
        QVERIFY(readFile(dir.filePath("stream-form.img")) == QByteArray(cardSize, '\xAA'));
        run.finish(framed(image) + ImageStream::goAheadFrame(size));
        QCOMPARE(run.lines(),
                 (QStringList{"READY", "WRITING"} + progressLines("write", size, announced ? size : 0) +
                  progressLines("verify", size, size) + QStringList{"DONE"}));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.helper.readAllStandardError(), QByteArray());
        // Both forms read the card back directly: nothing they read stays in the cache. Left out
        // are the card's first and last MiB, where the kernel looks for a partition table.
        for (const CachedPages *cache : {&fileFormCache, &streamFormCache})
            QCOMPARE(cache->cachedBytes(mib, qMin(size, cardSize - mib) - mib), qint64(0));
    }
    QVERIFY(readRange(dir.filePath("stream-form.img"), 0, size) == image);
    QVERIFY(readFile(dir.filePath("stream-form.img")) == readFile(dir.filePath("file-form.img")));
}

void TestWriteStream::leavesNoVolumeWithoutGoAhead_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("message");
    // The message: the kind, what the card holds, and the text.
    QTest::newRow("abort") << "abort"
                           << "withdrawn unfinished " + aborted;
    QTest::newRow("input-ends-between-frames") << "close"
                                               << "image unfinished " + endedEarly;
    QTest::newRow("input-ends-inside-a-frame") << "close-inside"
                                               << "image unfinished " + endedEarly;
    QTest::newRow("sender-killed") << "kill-sender"
                                   << "image unfinished " + endedEarly;
    QTest::newRow("unknown-frame") << "unknown"
                                   << "image unfinished Die Übertragung des Images ist fehlerhaft.";
    QTest::newRow("go-ahead-with-a-wrong-count")
        << "wrong-count"
        << "image unfinished Die Übertragung des Images ist fehlerhaft.";
    QTest::newRow("fewer-bytes-than-announced")
        << "go-ahead-early"
        << "image unfinished Das Image ist kleiner als angegeben (6.291.456 statt 8.388.608 Bytes).";
    QTest::newRow("more-bytes-than-announced")
        << "more"
        << "image unfinished Das Image ist größer als angegeben (8.388.608 Bytes).";
    // The frames end 300007 bytes apart, the last one beyond the card's end at 33.600.784.
    QTest::newRow("past-the-cards-end")
        << "past-the-end"
        << "small unfinished Die Karte ist zu klein: 33 MB statt mindestens 34 MB.";
    QTest::newRow("abort-before-any-byte") << "abort-at-once"
                                           << "withdrawn untouched " + aborted;
    QTest::newRow("input-ends-before-any-byte") << "close-at-once"
                                                << "image untouched " + endedEarly;
    QTest::newRow("go-ahead-for-nothing") << "empty"
                                          << "image untouched Das Image ist leer.";
}

// Without a go-ahead nothing on the card looks like a volume: its first MiB stays zero while the
// rest was written as it came. Before the first image byte the card stays as it was.
void TestWriteStream::leavesNoVolumeWithoutGoAhead()
{
    QFETCH(QString, end);
    QFETCH(QString, message);
    const QByteArray image = randomBytes(6 * mib, 22);
    LoopDevice card(dir.filePath("stream-form.img"));
    if (!card.isAttached())
        QSKIP(qPrintable(card.error()));
    const QStringList announce{QString("--image-size=%1").arg(8 * mib)};
    const bool announced = end == "go-ahead-early" || end == "more";
    const bool atOnce = end.endsWith("-at-once") || end == "empty";
    // What comes before the end: the image's first bytes, of which the card takes its first chunk
    // before the end comes, since an end without the go-ahead drops what is still queued.
    QByteArray sent = atOnce ? QByteArray() : framed(image);
    QByteArray ending;
    if (end == "abort" || end == "abort-at-once") {
        ending = ImageStream::abortFrame();
    } else if (end == "close-inside") {
        sent.chop(1000);
    } else if (end == "unknown") {
        ending = QByteArray("X\0\0\0\0", 5);
    } else if (end == "wrong-count") {
        ending = ImageStream::goAheadFrame(image.size() - 1);
    } else if (end == "go-ahead-early") {
        ending = ImageStream::goAheadFrame(image.size());
    } else if (end == "more" || end == "past-the-end") {
        const qint64 size = end == "more" ? 10 * mib : cardSize + 1;
        const QByteArray larger = randomBytes(size, 22);
        sent = framed(larger.left(6 * mib));
        ending = framed(larger.mid(6 * mib)) + ImageStream::goAheadFrame(size);
    } else if (end == "empty") {
        ending = ImageStream::goAheadFrame(0);
    }
    QVERIFY(writeFile(dir.filePath("input"), sent));
    StreamRun run(card.path(), announced ? announce : QStringList(),
                  end == "kill-sender" ? dir.filePath("input") : QString());
    QCOMPARE(run.firstLine(), QString("READY"));
    if (end != "kill-sender")
        run.helper.write(sent);
    while (!atOnce && !run.output.contains("PROGRESS write") && run.helper.waitForReadyRead(60000))
        run.output += run.helper.readAll();
    if (end == "kill-sender") {
        run.sender.kill();
        run.wait();
    } else {
        run.finish(ending);
    }
    QCOMPARE(run.lines().constLast(), "ERROR " + message);
    QCOMPARE(run.exitCode, 1);
    if (message.section(' ', 1, 1) == "untouched") {
        QCOMPARE(run.lines(), (QStringList{"READY", "ERROR " + message}));
        QVERIFY(readFile(card.path()) == QByteArray(cardSize, '\xAA'));
        return;
    }
    QCOMPARE(run.lines().mid(0, 3),
             (QStringList{"READY", "WRITING",
                          QString("PROGRESS write %1 %2").arg(4 * mib).arg(announced ? 8 * mib : 0)}));
    QCOMPARE(readRange(card.path(), 0, mib), QByteArray(mib, '\0'));
    QVERIFY(readRange(card.path(), mib, 3 * mib) == image.mid(mib, 3 * mib));
}

void TestWriteStream::refusesBeforeReady_data()
{
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QString>("message");
    const QString changed =
        "Die Karte unter %1 wurde gewechselt oder verändert, seit sie ausgewählt wurde. Es "
        "wurde nichts geschrieben. Bitte die Auswahl prüfen.";
    QTest::newRow("other-size") << "size"
                                << "changed untouched " + changed;
    QTest::newRow("image-larger-than-the-card")
        << "image-size"
        << "small untouched Die Karte ist zu klein: 67 MB statt mindestens 68 MB.";
    QTest::newRow("fake-card")
        << "fake"
        << "fake untouched Die Karte meldet 67 MB, speichert aber nur etwa 8 MB. Sie ist "
           "gefälscht oder defekt und sollte nicht verwendet werden. Das Image wurde "
           "nicht geschrieben.";
    QTest::newRow("not-offered")
        << "not-offered"
        << "target untouched %1 ist kein erlaubtes Ziel (nur Wechseldatenträger bis 2 TB).";
}

// Every refusal comes before READY, with input waiting unread, and leaves the card as it was.
void TestWriteStream::refusesBeforeReady()
{
    QFETCH(QString, refusal);
    QFETCH(QString, message);
    FaultyDisk::Options diskOptions;
    diskOptions.size = 64 * mib;
    diskOptions.wrapAfter = refusal == "fake" ? 8 * mib : -1;
    const FaultyCard faulty(dir.path(), diskOptions);
    if (!faulty.isReady())
        QSKIP(qPrintable(faulty.error()));
    const LoopDevice &card = faulty.loop;
    QVERIFY(writeFile(card.path(), QByteArray(8 * mib, '\xAA')));
    QStringList options;
    if (refusal == "size")
        options << QString("--size=%1").arg(64 * mib + 512);
    else if (refusal == "image-size")
        options << QString("--image-size=%1").arg(64 * mib + 1);
    const QString target = refusal == "not-offered" ? "/dev/null" : card.path();
    StreamRun run(target, options);
    run.helper.write(framed(randomBytes(2 * mib, 23)) + ImageStream::goAheadFrame(2 * mib));
    run.wait();
    QCOMPARE(run.lines(), QStringList{"ERROR " + QString(message).replace("%1", target)});
    QCOMPARE(run.exitCode, refusal == "not-offered" ? 3 : 1);
    // What the card really holds (a fake one holds 8 MiB) is as it was, the probed blocks included.
    QVERIFY(readRange(card.path(), 0, 8 * mib) == QByteArray(8 * mib, '\xAA'));
}

// A card that gives back other bytes than it took: the read-back finds the first chunk that
// differs although the helper never held the whole image.
void TestWriteStream::readBackCatchesAChangedByte()
{
    FaultyDisk::Options diskOptions;
    diskOptions.size = cardSize;
    diskOptions.corruptAfter = 9 * mib + 4096; // behind the capacity check's block at 9 MiB
    diskOptions.faultsBefore = 9 * mib + 4097;
    const FaultyCard faulty(dir.path(), diskOptions);
    if (!faulty.isReady())
        QSKIP(qPrintable(faulty.error()));
    const LoopDevice &card = faulty.loop;
    const QByteArray image = randomBytes(14 * mib, 24);
    StreamRun run(card.path(), {});
    QCOMPARE(run.firstLine(), QString("READY"));
    run.finish(framed(image) + ImageStream::goAheadFrame(image.size()));
    QCOMPARE(
        run.lines(),
        (QStringList{"READY", "WRITING"} + progressLines("write", image.size(), 0) +
         progressLines("verify", 8 * mib, image.size()) +
         QStringList{
             "ERROR mismatch unverified Prüfung fehlgeschlagen: Die Daten auf der Karte stimmen ab 8,4 MB "
             "nicht mit dem Image überein (Karte defekt?)"}));
    QCOMPARE(run.exitCode, 1);
}

// The first card is slow to read back: the other two read back and end while it still reads, each
// on its own as soon as its writes are on the card.
void TestWriteStream::readBacksOfSeveralCardsOverlap()
{
    FaultyDisk::Options slowReader;
    slowReader.size = cardSize;
    slowReader.readRate = 3000000;
    const ThreeCards cards(dir.path(), {{0, slowReader}});
    if (!cards.isReady())
        QSKIP(qPrintable(cards.error()));
    const QByteArray image = randomBytes(10 * mib, 33);
    StreamRun run(cards.paths(), severalCards(cards.paths()), QString());
    run.finish(framed(image) + ImageStream::goAheadFrame(image.size()));
    QCOMPARE(run.runLines(), (QStringList{"READY", "DONE"}));
    for (int n = 1; n <= 3; ++n)
        QCOMPARE(run.cardLines(n), verifiedCardLines(image.size(), 0));
    const QStringList lines = run.lines();
    const qsizetype slowVerifies =
        lines.indexOf(QString("CARD 1 PROGRESS verify %1 %2").arg(8 * mib).arg(image.size()));
    for (int n : {2, 3})
        QVERIFY2(lines.indexOf(QString("CARD %1 DONE").arg(n)) < slowVerifies, qPrintable(lines.join('\n')));
}

// WriteJob starts its helper as "<this program> --write-helper ...": here that is the installer.
void TestWriteStream::jobWritesTheCard()
{
    LoopDevice card(dir.filePath("stream-form.img"));
    if (!card.isAttached())
        QSKIP(qPrintable(card.error()));
    offerToJobs(card.path());
    const QByteArray image = randomBytes(20 * mib + 7, 25);
    WriteJob job;
    QStringList events;
    qint64 sent = 0;
    const auto produce = [&] {
        while (sent < image.size() && job.queuedBytes() <= WriteJob::streamHighWater) {
            QVERIFY(job.send(image.mid(sent, 700001)));
            sent = qMin(sent + 700001, qint64(image.size()));
        }
        if (sent == image.size())
            job.goAhead();
    };
    connect(&job, &WriteJob::ready, &job, [&] {
        events << QString("ready touched=%1").arg(job.cardTouched());
        produce();
    });
    connect(&job, &WriteJob::drained, &job, produce);
    connect(&job, &WriteJob::progress, &job, [&](qint64 done, qint64 total) {
        if (done == total)
            events << QString("all %1").arg(total);
    });
    connect(&job, &WriteJob::finished, &job, [&](bool ok, const QString &error) {
        events << QString("finished %1 %2").arg(ok).arg(error).trimmed();
    });
    job.startStream(card.path(), true, {readDiskSequence(card.path()), cardSize}, image.size());
    QVERIFY(QTest::qWaitFor([&] { return events.filter("finished").size() > 0; }, 120000));
    QCOMPARE(events, (QStringList{"ready touched=0", QString("all %1").arg(image.size()),
                                  QString("all %1").arg(image.size()), "finished 1"}));
    QVERIFY(job.cardTouched());
    QVERIFY(readRange(card.path(), 0, image.size()) == image);
}

// Cancelled while the card is slow and our writes to the helper wait: the run ends within
// seconds, and the card has no volume.
void TestWriteStream::jobCancelledWhileTheCardIsSlow()
{
    FaultyDisk::Options diskOptions;
    diskOptions.size = cardSize;
    diskOptions.writeRate = 4000000;
    const FaultyCard faulty(dir.path(), diskOptions);
    if (!faulty.isReady())
        QSKIP(qPrintable(faulty.error()));
    const LoopDevice &card = faulty.loop;
    offerToJobs(card.path());
    WriteJob job;
    QStringList events;
    QElapsedTimer sinceCancel;
    connect(&job, &WriteJob::ready, &job, [&] { job.send(randomBytes(cardSize, 26)); });
    connect(&job, &WriteJob::progress, &job, [&](qint64 done, qint64) {
        if (!sinceCancel.isValid() && done >= 4 * mib) {
            QVERIFY(job.queuedBytes() > 0);
            sinceCancel.start();
            job.cancel();
        }
    });
    connect(&job, &WriteJob::finished, &job,
            [&](bool ok, const QString &error) { events << QString("finished %1 %2").arg(ok).arg(error); });
    job.startStream(card.path(), true);
    QVERIFY(QTest::qWaitFor([&] { return !events.isEmpty(); }, 120000));
    QCOMPARE(events, QStringList{"finished 0 Abgebrochen."});
    QCOMPARE(job.cardFailure(0).state, CardOutcome::State::Unfinished);
    QVERIFY2(sinceCancel.elapsed() < 5000, qPrintable(QString::number(sinceCancel.elapsed())));
    QVERIFY(!job.send("more"));
    QCOMPARE(readRange(card.path(), 0, mib), QByteArray(mib, '\0'));
}

// One image on standard input for three cards: every card held and checked before the run's
// READY, each written and read back, and each byte for byte what the one-card form writes.
void TestWriteStream::severalCardsFromOneStream()
{
    const qint64 size = 10 * mib + 1;
    const QByteArray image = randomBytes(size, 27);
    {
        const ThreeCards cards(dir.path());
        LoopDevice oneCard(dir.filePath("stream-form.img"));
        if (!cards.isReady() || !oneCard.isAttached())
            QSKIP(qPrintable(cards.error() + oneCard.error()));
        StreamRun single(oneCard.path(), {});
        single.finish(framed(image) + ImageStream::goAheadFrame(size));
        QCOMPARE(single.exitCode, 0);

        StreamRun run(cards.paths(), severalCards(cards.paths(), {QString("--image-size=%1").arg(size)}),
                      QString());
        // The cards are checked at once, so their lines come in any order.
        QStringList cardLines{run.firstLine(), run.firstLine(), run.firstLine()};
        cardLines.sort();
        QCOMPARE(cardLines, (QStringList{"CARD 1 READY", "CARD 2 READY", "CARD 3 READY"}));
        QCOMPARE(run.firstLine(), QString("READY"));
        run.finish(framed(image) + ImageStream::goAheadFrame(size));
        QCOMPARE(run.runLines(), (QStringList{"READY", "DONE"}));
        for (int n = 1; n <= 3; ++n)
            QCOMPARE(run.cardLines(n), verifiedCardLines(size, size));
        QCOMPARE(run.lines().constLast(), QString("DONE"));
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.helper.readAllStandardError(), QByteArray());
    }
    const QByteArray written = readFile(dir.filePath("stream-form.img"));
    QVERIFY(written.left(size) == image);
    for (int index = 0; index < 3; ++index)
        QVERIFY(readFile(dir.filePath(QString("card%1.img").arg(index))) == written);
}

// The middle card fails with EIO in the middle of the image: it stops with a zero first MiB and
// says so, and the other two are still written and verified; the run fails.
void TestWriteStream::oneOfThreeFailsOnItsOwn()
{
    FaultyDisk::Options failing;
    failing.size = cardSize;
    failing.failAfter = 9 * mib + 4096; // a bad patch behind the capacity check's block at 9 MiB
    failing.faultsBefore = 10 * mib;
    const ThreeCards cards(dir.path(), {{1, failing}});
    if (!cards.isReady())
        QSKIP(qPrintable(cards.error()));
    const QByteArray image = randomBytes(14 * mib, 28);
    StreamRun run(cards.paths(), severalCards(cards.paths()), QString());
    run.finish(framed(image) + ImageStream::goAheadFrame(image.size()));
    QCOMPARE(
        run.runLines(),
        (QStringList{"READY", "ERROR cards unfinished 1 von 3 Karten sind nicht geschrieben und geprüft."}));
    QCOMPARE(run.exitCode, 1);
    for (int n : {1, 3}) {
        QCOMPARE(run.cardLines(n), verifiedCardLines(image.size(), 0));
        QVERIFY(readRange(cards.path(n - 1), 0, image.size()) == image);
    }
    const QStringList failed = run.cardLines(2);
    QCOMPARE(failed.mid(0, 3),
             (QStringList{"READY", "WRITING", QString("PROGRESS write %1 0").arg(4 * mib)}));
    QVERIFY2(
        failed.constLast().startsWith("ERROR write unfinished Schreibfehler auf " + cards.path(1) + ": "),
        qPrintable(failed.constLast()));
    QCOMPARE(readRange(cards.path(1), 0, mib), QByteArray(mib, '\0'));
}

// A fake card among three is refused before its first byte, with its own line, and the run ends
// before READY: the prompt named three cards, and no card is written without the others.
void TestWriteStream::fakeCardAmongThreeStopsTheRun()
{
    FaultyDisk::Options fake;
    fake.size = 64 * mib;
    fake.wrapAfter = 8 * mib;
    const ThreeCards cards(dir.path(), {{1, fake}});
    if (!cards.isReady())
        QSKIP(qPrintable(cards.error()));
    QVERIFY(writeFile(cards.path(1), QByteArray(8 * mib, '\xAA')));
    const QByteArray image = randomBytes(6 * mib, 29);
    StreamRun run(cards.paths(), severalCards(cards.paths()), QString());
    run.finish(framed(image) + ImageStream::goAheadFrame(image.size()));
    QCOMPARE(run.cardLines(2),
             QStringList{"ERROR fake untouched Die Karte meldet 67 MB, speichert aber nur etwa 8 MB. Sie "
                         "ist gefälscht oder defekt und sollte nicht verwendet werden. Das Image wurde nicht "
                         "geschrieben."});
    for (int n : {1, 3})
        QCOMPARE(run.cardLines(n),
                 (QStringList{"READY", "ERROR refused untouched Eine andere Karte wurde abgelehnt."}));
    QCOMPARE(run.runLines(), QStringList{"ERROR refused untouched 1 von 3 Karten können nicht beschrieben "
                                         "werden; keine wird beschrieben."});
    QCOMPARE(run.exitCode, 1);
    for (int index : {0, 2})
        QVERIFY(readRange(cards.path(index), 0, cardSize) == QByteArray(cardSize, '\xAA'));
    QVERIFY(readRange(cards.path(1), 0, 8 * mib) == QByteArray(8 * mib, '\xAA'));
}

void TestWriteStream::severalCardsStopWithoutGoAhead_data()
{
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("reason"); // the kind and the text
    QTest::newRow("abort") << "abort"
                           << "withdrawn " + aborted;
    QTest::newRow("input-ends") << "close"
                                << "image " + endedEarly;
    QTest::newRow("sender-killed") << "kill-sender"
                                   << "image " + endedEarly;
}

// An abort, the input's end or a killed sender stop every card: none gets the image's first MiB.
// That is all an end without the go-ahead promises: what was still queued for a card is dropped,
// so a card may have got anything from none of the image to all but its first MiB, and its line
// says which.
void TestWriteStream::severalCardsStopWithoutGoAhead()
{
    QFETCH(QString, end);
    QFETCH(QString, reason);
    const ThreeCards cards(dir.path());
    if (!cards.isReady())
        QSKIP(qPrintable(cards.error()));
    const QByteArray image = randomBytes(6 * mib, 30);
    QVERIFY(writeFile(dir.filePath("input"), framed(image)));
    StreamRun run(cards.paths(), severalCards(cards.paths()),
                  end == "kill-sender" ? dir.filePath("input") : "");
    if (end != "kill-sender")
        run.helper.write(framed(image));
    // Some of the image on its way to the cards first; how much of it reached which card is theirs.
    while (!run.output.contains("WRITING") && run.helper.waitForReadyRead(60000))
        run.output += run.helper.readAll();
    if (end == "kill-sender") {
        run.sender.kill();
        run.wait();
    } else {
        run.finish(end == "abort" ? ImageStream::abortFrame() : QByteArray());
    }
    QCOMPARE(run.exitCode, 1);
    const QString kind = reason.section(' ', 0, 0);
    const QString text = reason.section(' ', 1);
    QString highest = "untouched";
    for (int n = 1; n <= 3; ++n) {
        const QString last = run.cardLines(n).constLast();
        const QString state = last.section(' ', 2, 2);
        QCOMPARE(last, QString("ERROR %1 %2 %3").arg(kind, state, text));
        if (state == "untouched") {
            QVERIFY(readFile(cards.path(n - 1)) == QByteArray(cardSize, '\xAA'));
            continue;
        }
        QCOMPARE(state, QString("unfinished"));
        QCOMPARE(readRange(cards.path(n - 1), 0, mib), QByteArray(mib, '\0'));
        highest = state;
    }
    // The run's line carries the highest state of its cards.
    QCOMPARE(run.runLines(), (QStringList{"READY", QString("ERROR %1 %2 %3").arg(kind, highest, text)}));
}

// WriteJob with three cards, the middle one failing with EIO: one prompt's helper, each card's
// signals under its index, the failed card's end before the run's, the run failing.
void TestWriteStream::jobWritesSeveralCards()
{
    FaultyDisk::Options failing;
    failing.size = cardSize;
    failing.failAfter = 9 * mib + 4096;
    failing.faultsBefore = 10 * mib;
    const ThreeCards cards(dir.path(), {{1, failing}});
    if (!cards.isReady())
        QSKIP(qPrintable(cards.error()));
    qputenv("PATH", pathWithRemovableLsblk(qEnvironmentVariable("PATH")).toUtf8());
    qputenv("TOBRA_REMOVABLE_DEVICES", cards.paths().join(':').toUtf8());
    const QByteArray image = randomBytes(14 * mib, 31);
    WriteJob job;
    QStringList events;
    QList<qint64> lastDone(3, 0);
    connect(&job, &WriteJob::ready, &job, [&] {
        events << "ready";
        job.send(image);
        job.goAhead();
    });
    connect(&job, &WriteJob::cardWriting, &job, [&](int card) { events << QString("writing %1").arg(card); });
    connect(&job, &WriteJob::cardProgress, &job,
            [&](int card, const QString &phase, qint64 done, qint64 total) {
                QCOMPARE(total, image.size());
                if (phase == "verify")
                    lastDone[card] = done;
            });
    connect(&job, &WriteJob::cardFinished, &job, [&](int card, bool ok, const QString &error) {
        events << QString("card %1 %2 %3").arg(card).arg(ok).arg(error.section(':', 0, 0)).trimmed();
    });
    connect(&job, &WriteJob::finished, &job,
            [&](bool ok, const QString &error) { events << QString("finished %1 %2").arg(ok).arg(error); });
    job.startStream({{cards.path(0), {}}, {cards.path(1), {}}, {cards.path(2), {}}}, true, image.size());
    QCOMPARE(job.cardCount(), 3);
    QVERIFY(QTest::qWaitFor([&] { return !events.filter("finished").isEmpty(); }, 120000));
    QCOMPARE(events.first(), QString("ready"));
    QCOMPARE(events.filter("writing").size(), 3);
    QCOMPARE(events.filter("card ").size(), 3);
    for (const QString &end :
         QStringList{"card 0 1", "card 2 1", "card 1 0 Schreibfehler auf " + cards.path(1)})
        QVERIFY2(events.contains(end), qPrintable(events.join('|')));
    QCOMPARE(events.constLast(), QString("finished 0 1 von 3 Karten sind nicht geschrieben und geprüft."));
    QCOMPARE(lastDone, (QList<qint64>{image.size(), 0, image.size()}));
    for (int card = 0; card < 3; ++card)
        QVERIFY(job.cardTouched(card));
}

void TestWriteStream::cardPulledWhileNoInputComes_data()
{
    QTest::addColumn<int>("cards");
    QTest::newRow("one-card") << 1;
    QTest::newRow("the-second-of-three") << 3;
}

// The image is slower than the card: the card pulled while the helper waits for input is noticed
// while the input stays open, not only at its next write. Of several cards only that one stops,
// with a zero first MiB; the others go on to the end.
void TestWriteStream::cardPulledWhileNoInputComes()
{
    QFETCH(int, cards);
    FaultyDisk::Options options;
    options.size = cardSize;
    ThreeCards three(dir.path(), {{1, options}});
    if (!three.isReady())
        QSKIP(qPrintable(three.error()));
    const QByteArray image = randomBytes(9 * mib, 32);
    StreamRun run(cards == 1 ? QStringList{three.path(1)} : three.paths(),
                  cards == 1 ? QStringList{"--stdin", three.path(1), "--verify"}
                             : severalCards(three.paths()),
                  QString());
    run.helper.write(framed(image.left(4 * mib))); // one whole chunk: nothing waits to be written
    const QString written = cards == 1 ? "PROGRESS write" : "CARD 2 PROGRESS write";
    while (!run.output.contains(written.toUtf8()) && run.helper.waitForReadyRead(60000))
        run.output += run.helper.readAll();
    three.pullFaulty();
    const QString failed = cards == 1 ? "ERROR " : "CARD 2 ERROR ";
    while (!run.output.contains(failed.toUtf8()) && run.helper.waitForReadyRead(10000))
        run.output += run.helper.readAll();
    QVERIFY2(run.output.contains(failed.toUtf8()), run.output.constData());
    run.finish(framed(image.mid(4 * mib)) + ImageStream::goAheadFrame(image.size()));
    const QStringList lines = cards == 1 ? run.lines() : run.cardLines(2);
    const QString expected = "ERROR gone unfinished Die Karte unter " + three.path(1) +
                             " antwortet nicht mehr (entfernt oder defekt): ";
    QVERIFY2(lines.constLast().startsWith(expected), qPrintable(lines.constLast()));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(readRange(dir.filePath("faulty1/faultydisk.data"), 0, mib), QByteArray(mib, '\0'));
    if (cards == 1)
        return;
    QCOMPARE(run.runLines().constLast(),
             QString("ERROR cards unfinished 1 von 3 Karten sind nicht geschrieben und geprüft."));
    for (int index : {0, 2})
        QVERIFY(readRange(three.path(index), 0, image.size()) == image);
}

namespace {

// Keeps the loop device's requests to the FUSE disk's own write size: a longer one is split there,
// and a refused part after a taken one would pass as a short write the loop device does not report.
bool oneWritePerRequest(const LoopDevice &card)
{
    QFile limit("/sys/block/" + QFileInfo(card.path()).fileName() + "/queue/max_sectors_kb");
    return limit.open(QIODevice::WriteOnly) && limit.write("128") == 3;
}

// Waits until the card's block at offset no longer holds what it held.
bool waitForChange(const QString &file, qint64 offset, const QByteArray &held)
{
    return QTest::qWaitFor([&] { return readRange(file, offset, held.size()) != held; }, 60000);
}

constexpr qint64 scenarioImageSize = 24 * mib;

// Run as an ordinary user, through the pkexec stand-in: "--scenario STEP CARD..." starts a job for
// the cards, cancels it at the step ("check": after a second, while the helper checks the cards; "pass":
// at the first written chunk, the image's first third sent; "read-back": at the first chunk read
// back; "after-read-back": once every card has read back its last chunk) and prints how each card
// and the run ended, and the time from the cancel to the end.
int runCancelScenario(const QByteArray &step, const QStringList &paths)
{
    const QByteArray image = randomBytes(scenarioImageSize, 34);
    QList<StreamCard> cards;
    for (const QString &path : paths)
        cards.append({path, {}});
    WriteJob job;
    QElapsedTimer sinceCancel;
    const auto cancel = [&] {
        if (!sinceCancel.isValid()) {
            sinceCancel.start();
            job.cancel();
        }
    };
    int cardsReadBack = 0;
    QObject::connect(&job, &WriteJob::ready, &job, [&] {
        job.send(step == "pass" ? image.left(image.size() / 3) : image);
        if (step != "pass")
            job.goAhead();
    });
    QObject::connect(
        &job, &WriteJob::cardProgress, &job, [&](int, const QString &phase, qint64 done, qint64 total) {
            if ((phase == "write" && step == "pass") || (phase == "verify" && step == "read-back"))
                cancel();
            cardsReadBack += phase == "verify" && done == total ? 1 : 0;
            if (step == "after-read-back" && cardsReadBack == cards.size())
                cancel();
        });
    QObject::connect(&job, &WriteJob::cardFinished, &job, [&](int card, bool ok, const QString &error) {
        const CardOutcome::Failure failure = job.cardFailure(card);
        const QString words =
            ok ? QString() : CardOutcome::word(failure.kind) + ' ' + CardOutcome::word(failure.state) + ' ';
        ::printf("card %d end %d touched %d %s%s\n", card, ok, job.cardTouched(card), qPrintable(words),
                 qPrintable(error));
    });
    QObject::connect(&job, &WriteJob::finished, &job, [&](bool ok, const QString &error) {
        ::printf("finished %d %s\nended %lld ms after the cancel\n", ok, qPrintable(error),
                 sinceCancel.isValid() ? sinceCancel.elapsed() : -1);
        ::fflush(stdout);
        QCoreApplication::quit();
    });
    job.startStream(cards, true, image.size());
    if (step == "check")
        QTimer::singleShot(1000, &job, cancel);
    return QCoreApplication::exec();
}

} // namespace

void TestWriteStream::checkOutlastsCtrlC_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("interrupt and hang-up during the check") << "signals";
    QTest::newRow("a block that cannot be put back") << "restore-fails";
}

// Ctrl+C in the installer's terminal reaches the helper too, halfway through the fake-card check
// of a slow card: the check still puts back every block it marked, and the helper ends through its
// input. A block the check cannot put back is said: the card is probed, not unchanged.
void TestWriteStream::checkOutlastsCtrlC()
{
    QFETCH(QString, fault);
    FaultyDisk::Options slow;
    slow.size = cardSize;
    slow.writeRate = 40000;
    slow.failWritesWhile = dir.filePath("armed-" + fault);
    slow.failWritesFrom = cardSize - 4096; // the block marked first
    slow.failWritesTo = cardSize;
    FaultyDisk disk(dir.filePath("slow"), slow);
    if (!disk.isRunning())
        QSKIP(qPrintable(disk.error()));
    const QByteArray before = randomBytes(cardSize, 43);
    QVERIFY(writeFile(disk.backing(), before));
    const LoopDevice card(disk.file());
    if (!card.isAttached())
        QSKIP(qPrintable(card.error()));
    QVERIFY(oneWritePerRequest(card));
    const bool interrupted = fault == "signals";
    StreamRun run(QStringList{card.path()},
                  interrupted ? QStringList{"--stdin", card.path(), "--verify"} : severalCards({card.path()}),
                  QString());
    QVERIFY(waitForChange(disk.file(), cardSize - 4096, before.right(4096)));
    if (interrupted) {
        for (const int number : {SIGINT, SIGHUP})
            QCOMPARE(::kill(pid_t(run.helper.processId()), number), 0);
        QCOMPARE(run.firstLine(), QString("READY"));
        run.finish(QByteArray());
        QCOMPARE(run.lines(), (QStringList{"READY", "ERROR image untouched " + endedEarly}));
        QVERIFY(readFile(disk.file()) == before);
        return;
    }
    QVERIFY(writeFile(slow.failWritesWhile, ""));
    run.finish(QByteArray());
    const QStringList cardLines = run.cardLines(1);
    QCOMPARE(cardLines.size(), 1);
    QVERIFY2(cardLines.first().startsWith("ERROR fake probed Schreibfehler auf " + card.path()),
             qPrintable(cardLines.first()));
    QVERIFY(readRange(disk.file(), 0, cardSize - 4096) == before.left(cardSize - 4096));
}

void TestWriteStream::firstMiBInTwoSteps_data()
{
    QTest::addColumn<qint64>("faultFrom"); // the armed fault's first byte; it covers one block
    QTest::addColumn<QString>("cardState");
    QTest::newRow("the last write of the first MiB fails") << mib - 4096 << "unfinished";
    // The first block's zeros did not arrive either: the card may still show the image's table.
    QTest::newRow("the first block fails, and zeros there too") << qint64(0) << "misleading";
}

// The first MiB goes on after the go-ahead in two steps, its first block (the partition table)
// last: a write that fails before leaves no table on the card, and where not even zeros arrive
// there the text says what the card may show.
void TestWriteStream::firstMiBInTwoSteps()
{
    QFETCH(qint64, faultFrom);
    QFETCH(QString, cardState);
    FaultyDisk::Options options;
    options.size = cardSize;
    options.failWritesWhile = dir.filePath(QString("armed-%1").arg(faultFrom));
    options.failWritesFrom = faultFrom;
    options.failWritesTo = faultFrom + 4096;
    const FaultyCard faulty(dir.path(), options);
    if (!faulty.isReady())
        QSKIP(qPrintable(faulty.error()));
    QVERIFY(oneWritePerRequest(faulty.loop));
    const QByteArray image = randomBytes(6 * mib, 47);
    StreamRun run(faulty.loop.path(), QStringList());
    QCOMPARE(run.firstLine(), QString("READY"));
    run.helper.write(framed(image));
    QCOMPARE(run.firstLine(), QString("WRITING"));
    QCOMPARE(run.firstLine(), QString("PROGRESS write %1 0").arg(4 * mib)); // the zeros are on the card
    QVERIFY(writeFile(options.failWritesWhile, ""));
    run.finish(ImageStream::goAheadFrame(image.size()));
    const QString last = run.lines().constLast();
    QVERIFY2(last.startsWith("ERROR write " + cardState + " Schreibfehler auf " + faulty.loop.path()),
             qPrintable(last));
    QCOMPARE(run.exitCode, 1);
    QVERIFY(QFile::remove(options.failWritesWhile));
    if (faultFrom > 0)
        QCOMPARE(readRange(faulty.disk.file(), 0, 4096), QByteArray(4096, '\0'));
}

void TestWriteStream::cancelAsAnOrdinaryUser_data()
{
    const QString cancelled = "Abgebrochen.";
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("cards");
    QTest::addColumn<QString>("cardEnd"); // every card's end, a pattern with %1 for its number
    QTest::addColumn<QString>("runEnd");
    QTest::newRow("card-check") << "check" << 1 << "card %1 end 0 touched 0 withdrawn untouched " + cancelled
                                << "finished 0 " + cancelled;
    QTest::newRow("pass-three-cards")
        << "pass" << 3 << "card %1 end 0 touched 1 withdrawn unfinished " + cancelled
        << "finished 0 " + cancelled;
    // The first MiB is in place before the read-back: the card holds the whole image, unconfirmed.
    QTest::newRow("read-back-one-card")
        << "read-back" << 1 << "card %1 end 0 touched 1 withdrawn unverified " + cancelled
        << "finished 0 " + cancelled;
    // A card whose own read-back had not begun when the cancel came the first may not have its
    // first MiB yet.
    QTest::newRow("read-back-three-cards")
        << "read-back" << 3 << "card %1 end 0 touched 1 withdrawn (unverified|unfinished) " + cancelled
        << "finished 0 " + cancelled;
    // The cancel came too late: the helper had nothing left to stop and said DONE.
    QTest::newRow("after-the-read-back-one-card") << "after-read-back" << 1 << "card %1 end 1 touched 1 "
                                                  << "finished 1 ";
    QTest::newRow("after-the-read-back-three-cards") << "after-read-back" << 3 << "card %1 end 1 touched 1 "
                                                     << "finished 1 ";
}

// A user's cancel reaches a helper that runs as root, which the user may not kill, in every step:
// the run ends within about a second (2 s allowed on a busy machine), with each card's state.
// The cards read back at 4 MB/s, so the whole read-back would take 6 s a card.
void TestWriteStream::cancelAsAnOrdinaryUser()
{
    QFETCH(QString, step);
    QFETCH(int, cards);
    QFETCH(QString, cardEnd);
    QFETCH(QString, runEnd);
    QTemporaryDir open;
    QVERIFY(QFile::setPermissions(open.path(), QFileDevice::Permissions(0x7755)));
    PkexecStandIn pkexec(open.path());
    QString missing;
    QStringList asNobody = pkexec.nobodyArguments(&missing);
    if (asNobody.isEmpty())
        QSKIP(qPrintable(missing));
    if (!pkexec.makeRootLauncher())
        QSKIP("needs a temporary folder that allows set-user-ID programs (not mounted nosuid)");
    FaultyDisk::Options options;
    options.size = cardSize;
    options.readRate = 4000000;
    // The fake-card check writes some 360 KiB: at 100 kB/s it takes seconds.
    options.writeRate = step == "check" ? 100000 : step == "pass" ? 8000000 : 0;
    std::vector<std::unique_ptr<FaultyCard>> faulty;
    QStringList paths;
    for (int index = 0; index < cards; ++index) {
        const QString folder = dir.filePath(QString("card%1").arg(index));
        QVERIFY(QDir().mkpath(folder));
        faulty.push_back(std::make_unique<FaultyCard>(folder, options));
        if (!faulty.back()->isReady())
            QSKIP(qPrintable(faulty.back()->error()));
        // Filled behind the FUSE card's back, at once whatever its pace.
        QVERIFY(writeFile(folder + "/faultydisk.data", QByteArray(cardSize, '\xAA')));
        paths << faulty.back()->loop.path();
    }
    QProcessEnvironment environment = environmentWithRemovable(paths);
    environment.insert("PATH", pkexec.folder() + ":" + environment.value("PATH"));
    environment.insert("TOBRA_TEST_PKEXEC", "root");
    environment.insert("TOBRA_TEST_ROOT_LAUNCHER", pkexec.rootLauncher());
    QProcess scenario;
    scenario.setProcessEnvironment(environment);
    const QString program = asNobody.takeFirst();
    scenario.start(
        program, asNobody + QStringList{QCoreApplication::applicationFilePath(), "--scenario", step} + paths);
    QVERIFY(scenario.waitForFinished(120000));
    QStringList ends;
    for (const QString &line : lines(scenario.readAllStandardOutput()))
        ends << line.trimmed();
    QVERIFY2(!ends.isEmpty(), scenario.readAllStandardError().constData());
    qInfo("%s", qPrintable(ends.constLast()));
    const QStringList time = ends.takeLast().split(' ');
    QVERIFY2(time.value(1).toLongLong() >= 0 && time.value(1).toLongLong() < 2000,
             qPrintable(time.join(' ')));
    ends.sort();
    QCOMPARE(ends.size(), cards + 1);
    for (int index = 0; index < cards; ++index)
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(cardEnd.arg(index).trimmed()))
                     .match(ends.at(index))
                     .hasMatch(),
                 qPrintable(ends.at(index)));
    QCOMPARE(ends.constLast(), runEnd.trimmed());
    const QByteArray image = randomBytes(scenarioImageSize, 34);
    for (const QString &path : paths) {
        // A helper that was still checking follows on its own, and lets go of the card.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_EXCL | O_CLOEXEC);
                return fd >= 0 && ::close(fd) == 0;
            },
            30000));
        const QByteArray head = readRange(path, 0, mib);
        if (step == "check")
            QVERIFY(readFile(dir.filePath("card0/faultydisk.data")) == QByteArray(cardSize, '\xAA'));
        else if (step == "pass" || (step == "read-back" && cards == 1))
            QCOMPARE(head, step == "pass" ? QByteArray(mib, '\0') : image.left(mib));
        else if (step == "after-read-back")
            QVERIFY(readRange(path, 0, image.size()) == image);
    }
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], "--write-helper") == 0) {
        const QByteArray installer = qgetenv("TOBRA_INSTALLER");
        argv[0] = const_cast<char *>(installer.constData());
        ::execv(installer.constData(), argv);
        return 127;
    }
    QCoreApplication app(argc, argv);
    if (argc > 2 && qstrcmp(argv[1], "--scenario") == 0)
        return runCancelScenario(argv[2], app.arguments().mid(3));
    TestWriteStream test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_writestream.moc"
