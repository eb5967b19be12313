// SPDX-License-Identifier: GPL-3.0-or-later
#include "drives.h"
#include "faultydisk.h"
#include "imagestream.h"
#include "loopdevice.h"
#include "mounts.h"
#include "removablelsblk.h"
#include "testfiles.h"

#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// The installer started with --write-helper, as the window starts it: arguments, the lines on
// standard output, the exit code, silence on standard error, and what ends up on the device.
class TestWriteHelper : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void wrongArguments_data();
    void wrongArguments();
    void severalCardsNotOffered();
    void refusesTargetNotOffered_data();
    void refusesTargetNotOffered();
    void writesVerifiesAndUnmounts_data();
    void writesVerifiesAndUnmounts();
    void verifyOnlyWhenAskedExactly_data();
    void verifyOnlyWhenAskedExactly();
    void busyMountFailsWithUmountsMessage();
    void deviceTooSmall();
    void ioErrorIsOneLine();
    void stopsWhenNobodyReads();
    void cancelLeavesNoVolume();
    void writesOnlyTheConfirmedDisk_data();
    void writesOnlyTheConfirmedDisk();
    void readsImageAsTheUser_data();
    void readsImageAsTheUser();
    void streamThroughPkexec();
    void severalCardsThroughPkexec();
    void passwordPromptLeavesTheInputAlone();

private:
    // The result of one helper run as the tests compare it: the exit code, the lines of standard
    // output, and what came on standard error.
    struct Run
    {
        // Stays -1 when the run timed out and was killed, when the process crashed, or, through
        // pkexec, when setup failed or the final "exit" line could not be parsed.
        int exitCode = -1;
        // Filled by outputLines: the trailing newline is dropped, and if it is missing a marker
        // line is added, so a comparison with the expected lines fails.
        QStringList lines;
        // Most tests require this to be empty. Through pkexec the error channel is forwarded to
        // the test's own, so it is never filled there.
        QByteArray standardError;
    };
    Run runHelper(const QStringList &arguments, const QProcessEnvironment &environment);
    // An empty removable list makes the lsblk wrapper show only the shared card as removable. The
    // several-card test passes both of its loop devices here.
    Run runThroughPkexec(const passwd &user, const QStringList &arguments, qint64 *milliseconds,
                         const QByteArray &input = QByteArray(),
                         const QStringList &removable = QStringList());
    // Sets *nobody only once every tool in its list is executable. Callers must not use the
    // pointer unless the returned string is empty.
    QString pkexecMissing(const passwd **nobody);
    void fillCard();
    static void severalCardArgumentRows();

    // Holds card.img, the images, links, the fifo, the device node and the lsblk copies for all
    // tests. It is removed when the test object is destroyed.
    QTemporaryDir dir;
    std::unique_ptr<LoopDevice> card; // 64 MiB, two ext2 partitions, shown removable
};

namespace {

// 1 << 20 = 1048576 bytes. The helper's progress steps and the stream's data frames are counted in
// this unit.
constexpr qint64 mib = 1 << 20;
// 64 MiB = 67108864 bytes. The "verify-and-identity" row passes exactly this value as --size, so
// it matches the shared card.
constexpr qint64 cardSize = 64 * mib;
// The helper's hardware hint begins with a newline. ioErrorIsOneLine expects that newline as a
// blank inside the single ERROR line.
constexpr char hintText[] =
    "\nDas Gerät meldet einen Hardwarefehler. Bitte prüfen: Schreibschutzschalter am SD-Adapter, einen "
    "anderen USB-Anschluss (direkt am Rechner, ohne Hub), einen anderen Kartenleser oder eine andere Karte. "
    "Eine defekte oder gefälschte Karte kann diesen Fehler ebenfalls auslösen.";

// Returns the C library's text for an errno value, decoded from the local encoding. The expected
// refusal messages are built from it, so they follow the test machine's locale.
QString errorText(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

// Builds the output expected from a successful run. Each phase reports a PROGRESS line every 4
// MiB, capped at the size, then one DONE line follows. For 10 MiB with verify this gives "write"
// at 4194304, 8388608 and 10485760, the same three for "verify", then DONE: seven lines.
QStringList expectedLines(qint64 size, bool verify)
{
    QStringList lines;
    for (const char *phase : {"write", "verify"}) {
        // With verify false the loop stops before the verify phase, so only the write lines and
        // DONE remain.
        if (QByteArray(phase) == "verify" && !verify)
            break;
        for (qint64 done = 0; done < size;) {
            // For 6 MiB the steps are 4 MiB and then qMin(6 MiB, 8 MiB) = 6 MiB. The last step is
            // always the exact size, even when that is not a multiple of 4 MiB.
            done = qMin(size, done + 4 * mib);
            lines << QString("PROGRESS %1 %2 %3").arg(phase).arg(done).arg(size);
        }
    }
    return lines << "DONE";
}

// Splits standard output into lines. Empty output splits into one empty string, which is removed,
// so the result is an empty list and not [""].
QStringList outputLines(const QString &output)
{
    QStringList lines = output.split('\n');
    if (lines.last().isEmpty())
        lines.removeLast();
    else
        lines << "(output does not end with a newline)";
    return lines;
}

// The image as the stream form takes it: data frames of 1 MiB (its size a multiple of that), then
// the go-ahead.
QByteArray framedInMibs(const QByteArray &image)
{
    QByteArray input;
    // A 6 MiB image gives six frames, each a header announcing 1048576 bytes followed by that
    // slice of the image.
    for (qint64 offset = 0; offset < image.size(); offset += mib)
        input += ImageStream::dataHeader(mib) + image.mid(offset, mib);
    // The go-ahead frame carries the image's total size, 6291456 for 6 MiB. The framing helpers
    // themselves live in ImageStream.
    return input + ImageStream::goAheadFrame(image.size());
}

QStringList progressLines(const QStringList &lines)
{
    // Keeps only the progress lines, so a test can check that every line except the last one is a
    // PROGRESS line.
    return lines.filter(QRegularExpression("^PROGRESS "));
}

} // namespace

void TestWriteHelper::initTestCase()
{
    // Every test starts the program named by TOBRA_INSTALLER, so a missing program fails the whole
    // test case here.
    QVERIFY2(QFileInfo::exists(qEnvironmentVariable("TOBRA_INSTALLER")), "TOBRA_INSTALLER names no program");
    // A 64 MiB card file with two partitions, the first from 1 MiB to 16 MiB and the second
    // filling the rest. Tests mount partition 2 or use partition 1 as a target that is not
    // offered.
    QVERIFY(makeCardFile(dir.filePath("card.img"), cardSize, {"1MiB,16MiB", ","}));
    LoopDevice::Options options;
    // Creates partition nodes for the loop device, which card->partition(1) and card->partition(2)
    // rely on.
    options.addPartitions = true;
    card = std::make_unique<LoopDevice>(dir.filePath("card.img"), options);
    // Without a loop device, for example when the test does not run as root, every test is skipped
    // instead of failing.
    if (!card->isAttached())
        QSKIP(qPrintable(card->error()));
}

void TestWriteHelper::cleanupTestCase()
{
    // Detaches the loop device at the end of the test case, while card.img still exists in dir.
    card.reset();
}

TestWriteHelper::Run TestWriteHelper::runHelper(const QStringList &arguments,
                                                const QProcessEnvironment &environment)
{
    QProcess process;
    // Tests pass an environment that lists the removable devices. The wrongArguments rows use the
    // unchanged system environment.
    process.setProcessEnvironment(environment);
    // Standard input stays an open pipe: a helper that read from it would hang here.
    process.start(qEnvironmentVariable("TOBRA_INSTALLER"), QStringList{"--write-helper"} + arguments);
    Run run;
    // After 120 s the helper is killed, and the returned Run keeps exitCode -1 and no lines, so
    // the test's comparisons fail.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // A crash or a kill by a signal counts as -1, so it never matches an expected exit code such
    // as 0, 1, 2 or 3.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.lines = outputLines(QString::fromUtf8(process.readAllStandardOutput()));
    run.standardError = process.readAllStandardError();
    return run;
}

// Runs the helper through the real pkexec as the user, who is allowed it by a polkit rule of a
// private system bus and polkitd. pkexec hands the helper a clean PATH, so inside the same
// private mount namespace the lsblk stand-in that shows the card as removable is put over the
// system's lsblk. *milliseconds receives how long pkexec ran; exit code 77 means polkit could not
// be set up, and the lines say why.
TestWriteHelper::Run TestWriteHelper::runThroughPkexec(const passwd &user, const QStringList &arguments,
                                                       qint64 *milliseconds, const QByteArray &input,
                                                       const QStringList &removable)
{
    Run run;
    // The system's lsblk is copied once into dir and reused by later calls. The wrapper runs it
    // while the bind mount covers /usr/bin/lsblk.
    const QString realLsblk = dir.filePath("real-lsblk");
    const QString standIn = dir.filePath("lsblk-stand-in");
    // If the copy fails, the Run returned has exitCode -1, and the caller's exit-code check fails.
    if (!QFileInfo::exists(realLsblk) && !QFile::copy(systemTool("lsblk"), realLsblk))
        return run;
    // The wrapper exports the path of the real lsblk and the colon-separated list of removable
    // devices, then runs the Python lsblk from removableLsblkFolder(). It is made readable and
    // executable for its owner only.
    if (!writeFile(standIn, QString("#!/bin/sh\nexport TOBRA_REAL_LSBLK='%1' TOBRA_REMOVABLE_DEVICES='%2'\n"
                                    "exec /usr/bin/python3 '%3/lsblk' \"$@\"\n")
                                .arg(realLsblk, removable.isEmpty() ? card->path() : removable.join(':'),
                                     removableLsblkFolder())
                                .toUtf8()) ||
        !QFile::setPermissions(standIn, QFileDevice::ReadOwner | QFileDevice::ExeOwner))
        return run;
    // A shell line that times pkexec in nanoseconds and prints "exit <code> <ms>" as the last
    // output line, for example 2500000000 ns as "exit 1 2500".
    const QString timed = "start=$(date +%s%N); pkexec \"$@\"; code=$?; "
                          "echo \"exit $code $(( ($(date +%s%N) - start) / 1000000 ))\"";
    QProcess process;
    // The helper's standard error goes to the test's own error output. Only standard output is
    // parsed into lines.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The chain: unshare gives a private mount namespace, and its sh bind-mounts the wrapper ($0)
    // over /usr/bin/lsblk. It then execs as-user-with-polkit.sh with the user's uid and gid. That
    // runs the timing shell, whose "$@" is the installer, --write-helper and the arguments.
    process.start("/usr/bin/unshare",
                  QStringList{"-m", "sh", "-c", "mount --bind \"$0\" /usr/bin/lsblk && exec \"$@\"", standIn,
                              qEnvironmentVariable("TOBRA_TEST_SUPPORT") + "/as-user-with-polkit.sh",
                              QString::number(user.pw_uid), QString::number(user.pw_gid), "sh", "-c", timed,
                              "sh", qEnvironmentVariable("TOBRA_INSTALLER"), "--write-helper"} +
                      arguments);
    // A stream's input stays open after its go-ahead, whose end would take it back.
    process.write(input);
    // Without input, the write channel is closed at once, so the helper sees end of file rather
    // than an open pipe.
    if (input.isEmpty())
        process.closeWriteChannel();
    // A run that hangs is killed after 60 s and returned with exitCode -1.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.lines = outputLines(QString::fromUtf8(process.readAllStandardOutput()));
    // The whole chain exits with 77 when polkit could not be set up. The lines then hold the
    // reason, and callers skip on this code.
    if (process.exitCode() == 77) {
        run.exitCode = 77;
        return run;
    }
    // The last line is always taken off, so run.lines holds only the helper's output. If that line
    // is not "exit <code> <ms>", exitCode stays -1 and *milliseconds is left unchanged.
    const QStringList last = run.lines.isEmpty() ? QStringList() : run.lines.takeLast().split(' ');
    if (last.size() == 3 && last.at(0) == "exit") {
        run.exitCode = last.at(1).toInt();
        *milliseconds = last.at(2).toLongLong();
    }
    return run;
}

// What the machine lacks to run the helper through the real pkexec as the user nobody, or empty.
QString TestWriteHelper::pkexecMissing(const passwd **nobody)
{
    // The first tool that is missing or not executable is named, together with the packages that
    // provide it.
    for (const char *needed :
         {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon", "/usr/bin/unshare",
          "/usr/bin/setpriv", "/usr/bin/pkaction", "/usr/bin/script"})
        if (!QFileInfo(QString(needed)).isExecutable())
            return QString("needs ") + needed + " (packages pkexec, polkitd, dbus, util-linux, bsdutils)";
    *nobody = ::getpwnam("nobody");
    if (!*nobody)
        return "needs the user nobody";
    // Creating a mount namespace needs root. runThroughPkexec relies on one for the bind mount
    // over lsblk.
    if (QProcess::execute("/usr/bin/unshare", {"-m", "true"}) != 0)
        return "needs a private mount namespace (unshare -m, as root)";
    // Runs "test -x" on the installer with nobody's uid and gid and no supplementary groups. This
    // fails when any folder on the way to it cannot be searched by that user.
    if (QProcess::execute("/usr/bin/setpriv", {QString("--reuid=%1").arg((*nobody)->pw_uid),
                                               QString("--regid=%1").arg((*nobody)->pw_gid), "--clear-groups",
                                               "test", "-x", qEnvironmentVariable("TOBRA_INSTALLER")}) != 0)
        return "needs a build folder that the user nobody can enter and run";
    return QString();
}

// Puts a known pattern on the shared card, so that a test sees whether anything was written.
void TestWriteHelper::fillCard()
{
    // Only the first MiB is overwritten with 0xAA. The rest of the card keeps what earlier tests
    // wrote, so checks after fillCard compare this first MiB or a snapshot taken after it.
    QFile device(card->path());
    QVERIFY(device.open(QIODevice::WriteOnly));
    QVERIFY(device.write(QByteArray(mib, '\xAA')) == mib);
}

void TestWriteHelper::wrongArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList();
    // Image and device without --verify or --no-verify: the verify choice is required.
    QTest::newRow("no-verify-flag") << QStringList{"/tmp/a.img", "/dev/sdb"};
    const QStringList start{"/tmp/a.img", "/dev/sdb", "--verify"};
    // Each of these identity values must be refused: empty, non-digits, a sign, zero, a leading
    // zero, blanks, an exponent, hex, 2^63 (one past the largest signed 64-bit value) and a
    // 20-digit number.
    for (const char *identity : {"--diskseq=", "--diskseq=abc", "--diskseq=-1", "--diskseq=+1", "--diskseq=0",
                                 "--diskseq=07", "--diskseq= 7", "--diskseq=7 ", "--size=1e9", "--size=0x10",
                                 "--size=9223372036854775808", "--size=99999999999999999999"})
        QTest::newRow(identity) << start + QStringList{identity};
    QTest::newRow("diskseq-twice") << start + QStringList{"--diskseq=7", "--diskseq=7"};
    QTest::newRow("size-twice") << start + QStringList{"--size=512", "--size=1024"};
    // The password prompt shows the command line: whatever it shows must be all that counts.
    QTest::newRow("unknown-after-verify-flag") << start + QStringList{"--no-verify"};
    QTest::newRow("unknown-after-identity") << start + QStringList{"--size=512", "x"};
    QTest::newRow("verify-flag-upper-case") << QStringList{"/tmp/a.img", "/dev/sdb", "--VERIFY"};
    QTest::newRow("verify-flag-without-dashes") << QStringList{"/tmp/a.img", "/dev/sdb", "verify"};
    // --image-size belongs only to the stream forms. After a file path it is an unknown argument.
    QTest::newRow("image-size-in-file-form") << start + QStringList{"--image-size=512"};
    QTest::newRow("image-size-twice")
        << QStringList{"--stdin", "/dev/sdb", "--verify", "--image-size=512", "--image-size=512"};
    QTest::newRow("image-size-zero") << QStringList{"--stdin", "/dev/sdb", "--verify", "--image-size=0"};
    // Control and bidirectional formatting characters. Each one is put into an image path, a
    // device path and a card path, which gives three rows per character.
    const QList<std::pair<const char *, char32_t>> hidden{{"newline", U'\n'},
                                                          {"carriage-return", U'\r'},
                                                          {"escape", 0x1B},
                                                          {"delete", 0x7F},
                                                          {"c1-control", 0x85},
                                                          {"left-to-right-mark", 0x200E},
                                                          {"right-to-left-mark", 0x200F},
                                                          {"left-to-right-embedding", 0x202A},
                                                          {"right-to-left-override", 0x202E},
                                                          {"first-strong-isolate", 0x2068},
                                                          {"pop-directional-isolate", 0x2069}};
    for (const auto &[name, code] : hidden) {
        // Builds a one-code-point string. Code points above 0xFF, such as 0x202E, cannot be
        // written as a char in a path literal.
        const QString character = QString::fromUcs4(&code, 1);
        QTest::newRow(qPrintable(QString("image-path-%1").arg(name)))
            << QStringList{"/tmp/a" + character + ".img", "/dev/sdb", "--verify"};
        QTest::newRow(qPrintable(QString("device-path-%1").arg(name)))
            << QStringList{"--stdin", "/dev/sd" + character + "b", "--verify"};
        QTest::newRow(qPrintable(QString("card-path-%1").arg(name))) << QStringList{
            "--stdin-cards", "--verify", "--card", "/dev/sdb", "--card", "/dev/sd" + character + "c"};
    }
    severalCardArgumentRows();
}

// The several-card form: each card once, at most sixteen, the run's options before the cards.
void TestWriteHelper::severalCardArgumentRows()
{
    const QStringList start{"--stdin-cards", "--verify"};
    const QStringList sdb{"--card", "/dev/sdb"};
    // Seventeen distinct cards, /dev/sdb through /dev/sdr ('b' + 16), one more than the sixteen
    // allowed.
    QStringList seventeen = start;
    for (int index = 0; index < 17; ++index)
        seventeen << "--card" << QString("/dev/sd%1").arg(QChar('b' + index));
    QTest::newRow("cards-none") << start;
    QTest::newRow("cards-seventeen") << seventeen;
    // The same path twice is refused even with a card option between the two entries.
    QTest::newRow("cards-same-path-twice") << start + sdb + QStringList{"--size=512"} + sdb;
    QTest::newRow("cards-without-verify-flag") << QStringList{"--stdin-cards"} + sdb;
    QTest::newRow("cards-verify-flag-after-card")
        << QStringList{"--stdin-cards"} + sdb + QStringList{"--verify"};
    QTest::newRow("card-without-path") << start + QStringList{"--card"};
    QTest::newRow("card-empty-path") << start + QStringList{"--card", ""};
    QTest::newRow("card-relative-path") << start + QStringList{"--card", "sdb"};
    // A card's path is "/dev/" and a short plain name: nothing in it can push another card out of
    // the prompt's sight or pass for something it is not.
    QTest::newRow("card-path-with-blanks")
        << start + QStringList{"--card", "/dev/sdb" + QString(40, ' ') + "x"} + sdb;
    // U+2800, the Braille pattern blank, shows as empty space but is not a blank character.
    QTest::newRow("card-path-braille-blank")
        << start + QStringList{"--card", "/dev/sdc" + QString(QChar(0x2800))};
    QTest::newRow("card-path-line-break-at-end") << start + QStringList{"--card", "/dev/sdc\n"};
    QTest::newRow("card-size-line-break-at-end") << start + sdb + QStringList{"--size=512\n"};
    QTest::newRow("card-path-outside-dev") << start + QStringList{"--card", "/tmp/sdb"};
    QTest::newRow("card-path-dot-dot") << start + QStringList{"--card", "/dev/../tmp/sdb"};
    // "/dev/" followed by 60 letters: 65 characters in all.
    QTest::newRow("card-path-too-long") << start + QStringList{"--card", "/dev/" + QString(60, 'a')};
    // The path slot takes "--size=512", so the card has no path and the later card does not make
    // up for it.
    QTest::newRow("card-path-missing-before-option") << start + QStringList{"--card", "--size=512"} + sdb;
    QTest::newRow("card-option-before-any-card") << start + QStringList{"--size=512"} + sdb;
    QTest::newRow("card-size-twice") << start + sdb + QStringList{"--size=512", "--size=512"};
    QTest::newRow("card-diskseq-malformed") << start + sdb + QStringList{"--diskseq=07"};
    // After the first card, --verify is not a card option and counts as unknown.
    QTest::newRow("card-unknown-option") << start + sdb + QStringList{"--verify"};
    QTest::newRow("card-path-without-card") << start + sdb + QStringList{"/dev/sdc"};
    QTest::newRow("cards-image-size-after-a-card") << start + sdb + QStringList{"--image-size=512"};
    QTest::newRow("cards-image-size-twice")
        << start + QStringList{"--image-size=512", "--image-size=512"} + sdb;
    QTest::newRow("cards-image-size-zero") << start + QStringList{"--image-size=0"} + sdb;
    QTest::newRow("cards-with-stdin") << QStringList{"--stdin-cards", "--stdin", "/dev/sdb", "--verify"};
}

void TestWriteHelper::wrongArguments()
{
    QFETCH(QStringList, arguments);
    const Run run = runHelper(arguments, QProcessEnvironment::systemEnvironment());
    // The stream forms say the kind and the card's state before the text, the file form the text alone.
    const bool streamForm = arguments.value(0) == "--stdin" || arguments.value(0) == "--stdin-cards";
    QCOMPARE(run.lines, QStringList{QString("ERROR ") + (streamForm ? "arguments untouched " : "") +
                                    "Falsche Argumente für den Schreib-Helfer"});
    // Exit code 2 is what every malformed command line must give, unlike 1 for failed runs and 3
    // for refused targets in the tests below.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.standardError, QByteArray());
}

// Sixteen cards are read; none of them is offered, so each is refused on its own line before the
// run's refusal, in their order.
void TestWriteHelper::severalCardsNotOffered()
{
    // Sixteen cards, the most allowed. Each gets diskseq index+1 and size 512, and none is
    // offered, because the environment lists only the shared card.
    QStringList arguments{"--stdin-cards", "--no-verify", "--image-size=512"};
    QStringList expected;
    for (int index = 0; index < 16; ++index) {
        const QString path = QString("/dev/not-offered-%1").arg(index);
        arguments << "--card" << path << QString("--diskseq=%1").arg(index + 1) << "--size=512";
        // Card numbers in the CARD lines start at 1 and follow the order of the arguments.
        expected
            << QString(
                   "CARD %1 ERROR target untouched %2 ist kein erlaubtes Ziel (nur Wechseldatenträger bis 2 "
                   "TB).")
                   .arg(index + 1)
                   .arg(path);
    }
    const Run run = runHelper(arguments, environmentWithRemovable({card->path()}));
    QCOMPARE(run.lines,
             expected + QStringList{"ERROR refused untouched Keine der Karten kann beschrieben werden."});
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.standardError, QByteArray());
}

void TestWriteHelper::refusesTargetNotOffered_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("partition") << "partition";
    QTest::newRow("trailing-slash") << "trailing-slash";
    QTest::newRow("symbolic-link") << "symbolic-link";
    QTest::newRow("not-removable") << "not-removable";
    QTest::newRow("emmc") << "emmc";
    QTest::newRow("read-only") << "read-only";
    QTest::newRow("percent-signs") << "percent-signs";
    QTest::newRow("lsblk-missing") << "lsblk-missing";
}

// fillCard first, so the final comparison proves that the helper wrote nothing to the card.
void TestWriteHelper::refusesTargetNotOffered()
{
    QFETCH(QString, kind);
    fillCard();
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(mib)));
    QProcessEnvironment environment = environmentWithRemovable({card->path()});
    QString target = card->path();
    QString enumerationError;
    std::unique_ptr<LoopDevice> readOnly;
    if (kind == "partition") {
        // Partition 1 of the offered card is not the whole disk, so it must be refused even though
        // its disk is offered.
        target = card->partition(1);
    } else if (kind == "trailing-slash") {
        target += '/';
    } else if (kind == "symbolic-link") {
        target = dir.filePath("link");
        // A link in dir that points to the offered card. The expected message names the link path
        // as passed, not the card.
        QVERIFY(QFile::link(card->path(), target));
    } else if (kind == "not-removable") {
        environment.remove("TOBRA_REMOVABLE_DEVICES");
    } else if (kind == "emmc") {
        environment.remove("TOBRA_REMOVABLE_DEVICES");
        // With no removable list, TOBRA_LSBLK_EMMC makes the wrapper report the card as eMMC,
        // which the expected message refuses.
        environment.insert("TOBRA_LSBLK_EMMC", target);
    } else if (kind == "read-only") {
        LoopDevice::Options options;
        options.readOnly = true;
        // A second, read-only loop device on the same card.img, which is offered as removable. It
        // must still be refused, and the card's first MiB stays 0xAA.
        readOnly = std::make_unique<LoopDevice>(dir.filePath("card.img"), options);
        if (!readOnly->isAttached())
            QSKIP(qPrintable(readOnly->error()));
        target = readOnly->path();
        environment = environmentWithRemovable({target});
    } else if (kind == "percent-signs") {
        // The expected line contains this path literally, so the percent sequences must reach the
        // message unchanged.
        target = "/dev/%1%2%";
    } else if (kind == "lsblk-missing") {
        // PATH names only a folder under dir that holds no lsblk, so listing the drives fails and
        // the refusal carries lsblk's error text.
        environment.insert("PATH", dir.filePath("empty-folder"));
        enumerationError = "lsblk (Paket util-linux) konnte nicht ausgeführt werden";
    }
    const Run run = runHelper({dir.filePath("image"), target, "--verify"}, environment);
    // The message always ends in a blank before enumerationError. That text is empty in every row
    // but lsblk-missing, so the other rows expect a trailing blank.
    QCOMPARE(run.lines,
             QStringList{"ERROR " + target + " ist kein erlaubtes Ziel (nur Wechseldatenträger bis 2 TB). " +
                         enumerationError});
    // Exit code 3 marks a refused target. All eight rows must end this way.
    QCOMPARE(run.exitCode, 3);
    QCOMPARE(run.standardError, QByteArray());
    QCOMPARE(readRange(card->path(), 0, mib), QByteArray(mib, '\xAA'));
}

void TestWriteHelper::writesVerifiesAndUnmounts_data()
{
    QTest::addColumn<bool>("oldLsblk");
    QTest::newRow("lsblk-with-mountpoints") << false;
    QTest::newRow("lsblk-without-mountpoints") << true;
}

// The whole path: the card's partition is mounted, the helper takes it down, writes, verifies.
void TestWriteHelper::writesVerifiesAndUnmounts()
{
    QFETCH(bool, oldLsblk);
    // A fresh ext2 on partition 2, mounted under dir, gives the helper a mounted volume it must
    // unmount before it writes.
    QVERIFY(makeExt2(card->partition(2)));
    const QString mountpoint = dir.filePath("media/TOBRA");
    Mount mount(card->partition(2), mountpoint);
    QVERIFY2(mount.isOk(), qPrintable(mount.error()));
    const QByteArray image = randomBytes(10 * mib, 3);
    QVERIFY(writeFile(dir.filePath("image"), image));
    QProcessEnvironment environment = environmentWithRemovable({card->path()});
    if (oldLsblk)
        environment.insert("TOBRA_LSBLK_OLD", "1");

    const Run run = runHelper({dir.filePath("image"), card->path(), "--verify"}, environment);
    // A 10 MiB image gives seven lines: three write steps, three verify steps and DONE.
    QCOMPARE(run.lines, expectedLines(10 * mib, true));
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.standardError, QByteArray());
    QVERIFY(!isMounted(mountpoint));
    QVERIFY(readRange(card->path(), 0, 10 * mib) == image);
}

void TestWriteHelper::verifyOnlyWhenAskedExactly_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("verified");
    QTest::newRow("no-verify") << QStringList{"--no-verify"} << false;
    QTest::newRow("verify") << QStringList{"--verify"} << true;
    // 67108864 is the card's exact size (cardSize), so this identity matches and the write goes
    // ahead with verification.
    QTest::newRow("verify-and-identity") << QStringList{"--verify", "--size=67108864"} << true;
}

void TestWriteHelper::verifyOnlyWhenAskedExactly()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, verified);
    const QByteArray image = randomBytes(6 * mib, 5);
    QVERIFY(writeFile(dir.filePath("image"), image));
    const Run run = runHelper(QStringList{dir.filePath("image"), card->path()} + flags,
                              environmentWithRemovable({card->path()}));
    // Without verify only the write steps appear: 4 MiB, then 6 MiB, then DONE.
    QCOMPARE(run.lines, expectedLines(6 * mib, verified));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(readRange(card->path(), 0, 6 * mib) == image);
}

void TestWriteHelper::busyMountFailsWithUmountsMessage()
{
    fillCard();
    QVERIFY(makeExt2(card->partition(2)));
    const QString mountpoint = dir.filePath("busy");
    Mount mount(card->partition(2), mountpoint);
    QVERIFY2(mount.isOk(), qPrintable(mount.error()));
    // A file open for writing on the mounted partition keeps umount failing. Locals are destroyed
    // in reverse order, so heldOpen closes before mount is destroyed.
    QFile heldOpen(mountpoint + "/file");
    QVERIFY(heldOpen.open(QIODevice::WriteOnly));
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(mib)));

    const Run run = runHelper({dir.filePath("image"), card->path(), "--verify"},
                              environmentWithRemovable({card->path()}));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.lines.size(), 1);
    // The helper passes on umount's own message after its prefix. Only the prefix and the
    // mountpoint with a colon are checked, since the rest of that text is not fixed.
    const QString prefix = "ERROR " + mountpoint + " konnte nicht ausgehängt werden: umount: ";
    QVERIFY2(run.lines[0].startsWith(prefix) && run.lines[0].contains(mountpoint + ":"),
             qPrintable(run.lines[0]));
    // A failed unmount leaves the volume mounted and the card's first MiB still 0xAA, so nothing
    // was written.
    QVERIFY(isMounted(mountpoint));
    QCOMPARE(readRange(card->path(), 0, mib), QByteArray(mib, '\xAA'));
}

void TestWriteHelper::deviceTooSmall()
{
    QVERIFY(writeFile(dir.filePath("small.img"), QByteArray(8 * mib, '\xAA')));
    LoopDevice::Options options;
    // The loop device shows only the first 4 MiB of the 8 MiB file, so the card is smaller than
    // the 10 MiB image.
    options.sizeLimit = 4 * mib;
    LoopDevice small(dir.filePath("small.img"), options);
    if (!small.isAttached())
        QSKIP(qPrintable(small.error()));
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(10 * mib)));
    const Run run = runHelper({dir.filePath("image"), small.path(), "--verify"},
                              environmentWithRemovable({small.path()}));
    QCOMPARE(run.lines, QStringList{"ERROR Die Karte ist zu klein: 4 MB statt mindestens 11 MB."});
    QCOMPARE(run.exitCode, 1);
    // The check reads only the 4 MiB that the loop device exposes, all still 0xAA.
    QCOMPARE(readRange(small.path(), 0, 4 * mib), QByteArray(4 * mib, '\xAA'));
}

// The hardware hint's newline must not split the ERROR line, and the card is left without a volume.
void TestWriteHelper::ioErrorIsOneLine()
{
    FaultyDisk::Options diskOptions;
    diskOptions.size = 32 * mib;
    diskOptions.failAfter = 2 * mib + 4096; // a bad patch behind the capacity check's mark at 2 MiB
    // Creates a 32 MiB disk with faults placed by these options. The test is skipped if the disk
    // cannot be set up.
    diskOptions.faultsBefore = 3 * mib;
    FaultyDisk disk(dir.path(), diskOptions);
    if (!disk.isRunning())
        QSKIP(qPrintable(disk.error()));
    LoopDevice faulty(disk.file());
    if (!faulty.isAttached())
        QSKIP(qPrintable(faulty.error()));
    // The first MiB is set to 0xAA, so the final check shows that the helper cleared it.
    QVERIFY(writeFile(faulty.path(), QByteArray(mib, '\xAA')));
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(8 * mib)));

    const Run run = runHelper({dir.filePath("image"), faulty.path(), "--verify"},
                              environmentWithRemovable({faulty.path()}));
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(run.standardError, QByteArray());
    QVERIFY(!run.lines.isEmpty());
    // Every line before the failure is a PROGRESS line, and exactly one ERROR line ends the
    // output.
    QCOMPARE(progressLines(run.lines).size(), run.lines.size() - 1);
    // The error text is strerror(EIO) followed directly by the hint, whose leading newline turns
    // into a blank.
    const QString errorText =
        QString::fromLocal8Bit(std::strerror(EIO)) + QString::fromUtf8(hintText).replace('\n', ' ');
    // The fault may surface while writing or when writing back, so either of the two messages is
    // accepted as the last line.
    const QStringList expected{"ERROR Schreibfehler auf " + faulty.path() + ": " + errorText,
                               "ERROR Zurückschreiben auf " + faulty.path() +
                                   " fehlgeschlagen: " + errorText};
    QVERIFY2(expected.contains(run.lines.last()), qPrintable(run.lines.last()));
    // The head goes on last, so the card shows no partition table.
    QCOMPARE(readRange(faulty.path(), 0, mib), QByteArray(mib, '\0'));
}

// The installer cancels a helper that runs as root by closing its end of the output pipe; the
// helper must stop at its next line, even when it inherited an ignored SIGPIPE.
void TestWriteHelper::stopsWhenNobodyReads()
{
    fillCard();
    QVERIFY(writeFile(dir.filePath("image"), randomBytes(48 * mib, 5)));
    QProcess shell;
    shell.setProcessEnvironment(environmentWithRemovable({card->path()}));
    // trap '' PIPE makes SIGPIPE ignored, which the installer inherits. head exits after one line,
    // closing the pipe, and PIPESTATUS[0] is the installer's own status.
    shell.start("bash", {"-c", "trap '' PIPE; \"$0\" \"$@\" | head -n 1; echo \"exit ${PIPESTATUS[0]}\"",
                         qEnvironmentVariable("TOBRA_INSTALLER"), "--write-helper", dir.filePath("image"),
                         card->path(), "--verify"});
    QVERIFY(shell.waitForFinished(120000));
    // Only the first progress line, 4 MiB of 48 MiB, gets through. The status 128+SIGPIPE is how
    // bash reports a process ended by that signal.
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
             QString("PROGRESS write %1 %2\nexit %3\n").arg(4 * mib).arg(48 * mib).arg(128 + SIGPIPE));
    // The 0xAA from fillCard is gone and the first MiB holds zeros, not image data.
    QCOMPARE(readRange(card->path(), 0, mib), QByteArray(mib, '\0'));
}

// Cancelling kills the helper: the partition tables are not on the card yet, so nothing on it
// looks like a finished installation.
void TestWriteHelper::cancelLeavesNoVolume()
{
    fillCard();
    const QByteArray image = randomBytes(48 * mib, 6);
    QVERIFY(writeFile(dir.filePath("image"), image));
    QProcess helper;
    helper.setProcessEnvironment(environmentWithRemovable({card->path()}));
    helper.start(qEnvironmentVariable("TOBRA_INSTALLER"),
                 {"--write-helper", dir.filePath("image"), card->path(), "--verify"});
    // The first output line means the first 4 MiB step is reported. The helper is then killed with
    // SIGKILL, with no chance to clean up.
    QVERIFY(helper.waitForReadyRead(60000));
    helper.kill();
    QVERIFY(helper.waitForFinished());
    // The first MiB is zero, not the image's head, so no partition table is visible on the card.
    QCOMPARE(readRange(card->path(), 0, mib), QByteArray(mib, '\0'));
    // Bytes from 1 MiB up to 4 MiB already hold the image, as the first progress line reported;
    // only the first MiB was held back.
    QVERIFY(readRange(card->path(), mib, 3 * mib) == image.mid(mib, 3 * mib));
}

void TestWriteHelper::writesOnlyTheConfirmedDisk_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("same-disk") << "";
    QTest::newRow("other-file-behind-the-same-name") << "reattach";
    QTest::newRow("other-size") << "size";
    QTest::newRow("only-the-size-known") << "size-only";
}

// The window passes the identity of the disk the user confirmed; a disk that has taken over its
// name since (here a loop device re-attached to another file) is refused before a byte is written.
void TestWriteHelper::writesOnlyTheConfirmedDisk()
{
    QFETCH(QString, change);
    QVERIFY(writeFile(dir.filePath("first.img"), QByteArray(16 * mib, '\xAA')));
    QVERIFY(writeFile(dir.filePath("second.img"), QByteArray(16 * mib, '\x55')));
    LoopDevice loop(dir.filePath("first.img"));
    if (!loop.isAttached())
        QSKIP(qPrintable(loop.error()));
    // The disk sequence number of the loop device as it was confirmed. A value of 0 means the
    // kernel provides none, and the test is skipped.
    const quint64 diskseq = readDiskSequence(loop.path());
    if (diskseq == 0)
        QSKIP("needs a kernel with disk sequence numbers (5.15 or newer)");
    // The identity as the window passes it: the sequence number and the exact size, 16777216
    // bytes.
    QStringList identity{QString("--diskseq=%1").arg(diskseq), QString("--size=%1").arg(16 * mib)};
    QString written = dir.filePath("first.img");
    if (change == "reattach") {
        // Rebinding the loop device to second.img keeps the path but gives it a new sequence
        // number, which the next line checks.
        if (!loop.reattach(dir.filePath("second.img")))
            QSKIP("another process took the loop device while it was swapped");
        QVERIFY(readDiskSequence(loop.path()) != diskseq);
        written.clear();
    } else if (change == "size") {
        // A size 512 bytes larger than the real one must be refused, even though the sequence
        // number matches.
        identity[1] = QString("--size=%1").arg(16 * mib + 512);
        written.clear();
    } else if (change == "size-only") {
        // With only the size given, and that size right, the unchanged disk must be written.
        identity.removeFirst();
    }
    const QByteArray image = randomBytes(6 * mib, 11);
    QVERIFY(writeFile(dir.filePath("image"), image));

    const Run run = runHelper(QStringList{dir.filePath("image"), loop.path(), "--verify"} + identity,
                              environmentWithRemovable({loop.path()}));
    QCOMPARE(run.standardError, QByteArray());
    // An empty "written" means a refusal is expected. Otherwise a normal verified write is
    // expected.
    if (!written.isEmpty()) {
        QCOMPARE(run.lines, expectedLines(image.size(), true));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(readRange(loop.path(), 0, image.size()) == image);
        return;
    }
    QCOMPARE(run.lines, QStringList{"ERROR Die Karte unter " + loop.path() +
                                    " wurde gewechselt oder verändert, seit sie ausgewählt wurde. Es wurde "
                                    "nichts geschrieben. Bitte die Auswahl prüfen."});
    QCOMPARE(run.exitCode, 1);
    // Both backing files keep their own fill, so neither the old disk nor the new one was touched.
    QVERIFY(readRange(dir.filePath("first.img"), 0, 16 * mib) == QByteArray(16 * mib, '\xAA'));
    QVERIFY(readRange(dir.filePath("second.img"), 0, 16 * mib) == QByteArray(16 * mib, '\x55'));
}

void TestWriteHelper::readsImageAsTheUser_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("message");
    const QString unreadable = "ERROR Image kann nicht gelesen werden: ";
    const QString path = dir.path();
    QTest::newRow("own-image") << path + "/own.img" << QString();
    // A file only its owner may read and write. The helper, opening it as nobody, gets EACCES.
    QTest::newRow("root-only-file") << path + "/secret" << unreadable + errorText(EACCES);
    // The link points to that same file, so it is refused with the same EACCES.
    QTest::newRow("symbolic-link-to-it") << path + "/link" << unreadable + errorText(EACCES);
    QTest::newRow("fifo") << path + "/fifo"
                          << unreadable + path +
                                 "/fifo ist keine gewöhnliche Datei, sondern eine Pipe (FIFO)";
    // A block device node for the card itself, created in dir by readsImageAsTheUser.
    QTest::newRow("block-device") << path + "/card-node"
                                  << unreadable + path +
                                         "/card-node ist keine gewöhnliche Datei, sondern ein Gerät";
    QTest::newRow("proc-environ") << "/proc/self/environ" << unreadable + errorText(EACCES);
}

// Through pkexec the image is opened as the user who asked: what they may not read, or what is no
// file, is refused at once and the card keeps every byte; their own image is written.
void TestWriteHelper::readsImageAsTheUser()
{
    QFETCH(QString, image);
    QFETCH(QString, message);
    const passwd *nobody = nullptr;
    const QString missing = pkexecMissing(&nobody);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));

    // QFileDevice flags 0x7755: the owner may read, write and enter, and everyone else may read
    // and enter. This lets nobody reach the files in dir.
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)));
    const QByteArray own = randomBytes(6 * mib, 9);
    QVERIFY(writeFile(dir.filePath("own.img"), own));
    // The image is owned by nobody, so only the "own-image" row can be read by that user.
    QVERIFY(::chown(QFile::encodeName(dir.filePath("own.img")).constData(), nobody->pw_uid, nobody->pw_gid) ==
            0);
    QVERIFY(writeFile(dir.filePath("secret"), randomBytes(mib)));
    QVERIFY(QFile::setPermissions(dir.filePath("secret"), QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Each data row runs this setup again in the same dir. Removing first avoids the failure of
    // link, mkfifo and mknod on a path that already exists.
    QFile::remove(dir.filePath("link"));
    QVERIFY(QFile::link(dir.filePath("secret"), dir.filePath("link")));
    QFile::remove(dir.filePath("fifo"));
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0666) == 0);
    struct stat cardStatus;
    QVERIFY(::stat(QFile::encodeName(card->path()).constData(), &cardStatus) == 0);
    QFile::remove(dir.filePath("card-node"));
    // A block node with the card's device number gives a second path to the same device, which the
    // helper must reject because it is not a regular file.
    QVERIFY(::mknod(QFile::encodeName(dir.filePath("card-node")).constData(), S_IFBLK | 0644,
                    cardStatus.st_rdev) == 0);
    fillCard();
    // A snapshot of the whole card after fillCard, so the refusals can be checked against every
    // byte.
    const QByteArray before = readRange(card->path(), 0, cardSize);

    qint64 milliseconds = -1;
    const Run run = runThroughPkexec(*nobody, {image, card->path(), "--verify"}, &milliseconds);
    if (run.exitCode == 77)
        QSKIP(qPrintable("polkit could not be set up: " + run.lines.join(' ')));
    if (message.isEmpty()) {
        // The user's own image is written and verified like the same image written directly as
        // root.
        QCOMPARE(run.lines, expectedLines(own.size(), true));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(readRange(card->path(), 0, own.size()) == own);
        return;
    }
    QCOMPARE(run.lines, QStringList{message});
    QCOMPARE(run.exitCode, 1);
    qDebug("refused after %lld ms", milliseconds);
    // No hang: pkexec, the drive listing and the refusal together, on a busy machine.
    QVERIFY2(milliseconds >= 0 && milliseconds < 5000, qPrintable(QString::number(milliseconds)));
    QVERIFY(readRange(card->path(), 0, cardSize) == before);
}

// The stream form through the real pkexec: pkexec hands its standard input on to the helper.
void TestWriteHelper::streamThroughPkexec()
{
    const passwd *nobody = nullptr;
    const QString missing = pkexecMissing(&nobody);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    fillCard();
    const QByteArray image = randomBytes(6 * mib, 14);
    // Six 1 MiB frames and a go-ahead for 6291456 bytes, matching the --image-size passed below.
    const QByteArray input = framedInMibs(image);
    qint64 milliseconds = -1;
    const Run run = runThroughPkexec(
        *nobody, {"--stdin", card->path(), "--verify", QString("--image-size=%1").arg(image.size())},
        &milliseconds, input);
    if (run.exitCode == 77)
        QSKIP(qPrintable("polkit could not be set up: " + run.lines.join(' ')));
    // The stream form reports READY and then WRITING before the same progress lines and DONE as
    // the file form.
    QCOMPARE(run.lines, (QStringList{"READY", "WRITING"} + expectedLines(image.size(), true)));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(readRange(card->path(), 0, image.size()) == image);
}

// Two cards through one pkexec, so one prompt: each card's lines under its number, both written.
void TestWriteHelper::severalCardsThroughPkexec()
{
    const passwd *nobody = nullptr;
    const QString missing = pkexecMissing(&nobody);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    fillCard();
    // A second 16 MiB card, filled with 0xAA and attached as its own loop device.
    QVERIFY(writeFile(dir.filePath("second.img"), QByteArray(16 * mib, '\xAA')));
    const LoopDevice second(dir.filePath("second.img"));
    if (!second.isAttached())
        QSKIP(qPrintable(second.error()));
    const QByteArray image = randomBytes(6 * mib, 15);
    const QByteArray input = framedInMibs(image);
    qint64 milliseconds = -1;
    const Run run = runThroughPkexec(
        *nobody, {"--stdin-cards", "--verify", "--card", card->path(), "--card", second.path()},
        &milliseconds, input, {card->path(), second.path()});
    if (run.exitCode == 77)
        QSKIP(qPrintable("polkit could not be set up: " + run.lines.join(' ')));
    // The cards are checked at once, so their lines come in any order.
    QStringList checked = run.lines.mid(0, 2);
    checked.sort();
    QCOMPARE(checked, (QStringList{"CARD 1 READY", "CARD 2 READY"}));
    // Once every card is ready, one READY line for the whole run follows the two card lines.
    QCOMPARE(run.lines.value(2), QString("READY"));
    // Each card's own lines, with the "CARD n " prefix removed. Its write progress ends in 0 where
    // the file form ends in the size, and its verify progress and DONE match the file form.
    for (const QString &prefix : {QString("CARD 1 "), QString("CARD 2 ")}) {
        QStringList cardLines;
        for (const QString &line : run.lines.filter(QRegularExpression("^" + prefix)))
            cardLines << line.mid(prefix.size());
        QCOMPARE(cardLines,
                 (QStringList{"READY", "WRITING", QString("PROGRESS write %1 0").arg(4 * mib),
                              QString("PROGRESS write %1 0").arg(6 * mib)} +
                  expectedLines(image.size(), true).filter("PROGRESS verify") + QStringList{"DONE"}));
    }
    // The run ends with a DONE line of its own, after the cards' lines.
    QCOMPARE(run.lines.constLast(), QString("DONE"));
    QCOMPARE(run.exitCode, 0);
    QVERIFY(readRange(card->path(), 0, image.size()) == image);
    QVERIFY(readRange(second.path(), 0, image.size()) == image);
}

// pkexec's own password prompt on a terminal (no graphical agent) asks through the terminal and
// reads the password from it, never from its standard input, which is the helper's image.
void TestWriteHelper::passwordPromptLeavesTheInputAlone()
{
    const passwd *nobody = nullptr;
    const QString missing = pkexecMissing(&nobody);
    if (!missing.isEmpty())
        QSKIP(qPrintable(missing));
    QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7755)));
    // The stream input is one 4-byte data frame followed by a go-ahead for 4 bytes.
    QVERIFY(
        writeFile(dir.filePath("input"), ImageStream::dataHeader(4) + "Tobr" + ImageStream::goAheadFrame(4)));
    // As the user, on a terminal of its own (script): the image on descriptor 3 becomes pkexec's
    // standard input; afterwards the shared read position tells whether anyone read from it.
    const QString probe =
        QString("exec 3< '%1'; pkexec '%2' --write-helper --stdin '%3' --verify <&3 >/dev/null; "
                "echo \"exit $?\"; grep '^pos' /proc/self/fdinfo/3")
            .arg(dir.filePath("input"), qEnvironmentVariable("TOBRA_INSTALLER"), card->path());
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Asks the polkit setup to answer AUTH_SELF, so pkexec prompts for the user's own password.
    environment.insert("TOBRA_POLKIT_RESULT", "AUTH_SELF");
    process.setProcessEnvironment(environment);
    // Merged channels put the prompt, the exit line and the fdinfo line into one transcript.
    process.setProcessChannelMode(QProcess::MergedChannels);
    // script -qec runs the probe on a new terminal, quietly, passing on its exit status, with the
    // typescript sent to /dev/null. The escaped quotes and dollar signs keep the probe intact for
    // the inner sh.
    process.start("/usr/bin/unshare",
                  {"-m", qEnvironmentVariable("TOBRA_TEST_SUPPORT") + "/as-user-with-polkit.sh",
                   QString::number(nobody->pw_uid), QString::number(nobody->pw_gid), "/usr/bin/script",
                   "-qec", "sh -c \"" + QString(probe).replace('"', "\\\"").replace("$", "\\$") + "\"",
                   "/dev/null"});
    QVERIFY(process.waitForStarted());
    // What is typed at the prompt: a password the user nobody does not have.
    QTest::qWait(3000);
    process.write("not-the-password\n");
    QVERIFY(process.waitForFinished(60000));
    const QString transcript = QString::fromUtf8(process.readAll());
    if (process.exitCode() == 77)
        QSKIP(qPrintable("polkit could not be set up: " + transcript));
    // pkexec exits with 127 when authorization could not be obtained. Together with the prompt,
    // this shows the terminal was used for the password.
    QVERIFY2(transcript.contains("Password:") && transcript.contains("exit 127"), qPrintable(transcript));
    // Position 0 on descriptor 3 means nothing read the image, so the password did not come from
    // the helper's standard input.
    QVERIFY2(transcript.contains(QRegularExpression("pos:\\s+0\\s")), qPrintable(transcript));
}

// A test main without a GUI application, so the tests can run on a machine without a display.
QTEST_GUILESS_MAIN(TestWriteHelper)
#include "tst_writehelper.moc"
