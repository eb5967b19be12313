// SPDX-License-Identifier: GPL-3.0-or-later
#include "writehelper.h"

#include "cardfanout.h"
#include "drives.h"
#include "helperarguments.h"

#include <QCoreApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

enum ExitCode
{
    Done = 0,
    Failed = 1,
    WrongArguments = 2,
    TargetNotAllowed = 3
};

// Qt's own warnings would land on stderr, which the helper keeps silent.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &)
{}

// Standard input as the image's channel: blocking, whatever the sender set on its end.
int blockingStandardInput()
{
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        ::fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK);
    return STDIN_FILENO;
}

// The several-card form: every card's lines say "CARD <n>" (1-based), written whole from any card's
// thread; the run's own lines have no prefix.
int writeSeveralCards(const HelperArguments &arguments, QTextStream &out)
{
    std::mutex outputMutex;
    const auto emitRunLine = [&out, &outputMutex](const QString &text) {
        const std::lock_guard lock(outputMutex);
        emitLine(out, text);
    };
    const auto emitCardLine = [&emitRunLine](int card, const QString &text) {
        emitRunLine(QStringLiteral("CARD %1 %2").arg(card + 1).arg(text));
    };
    CardEvents events;
    events.held = [&](int card) { emitCardLine(card, QStringLiteral("READY")); };
    events.ready = [&] { emitRunLine(QStringLiteral("READY")); };
    events.writing = [&](int card) { emitCardLine(card, QStringLiteral("WRITING")); };
    events.progress = [&](int card, const char *phase, qint64 done, qint64 total) {
        emitCardLine(card, QStringLiteral("PROGRESS %1 %2 %3")
                               .arg(QLatin1String(phase), QString::number(done), QString::number(total)));
    };
    events.finished = [&](int card, bool ok, const QString &error) {
        emitCardLine(card, ok ? QStringLiteral("DONE") : QStringLiteral("ERROR ") + error);
    };
    QString error;
    if (!writeStreamToCards(blockingStandardInput(), arguments.cards, arguments.verify, arguments.imageSize,
                            events, &error)) {
        emitLine(out, QStringLiteral("ERROR ") + error);
        return Failed;
    }
    emitLine(out, QStringLiteral("DONE"));
    return Done;
}

} // namespace

void emitLine(QTextStream &out, const QString &text)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    out << line << '\n';
    out.flush();
}

bool isAllowedTarget(const QString &devicePath, QString *enumerationError)
{
    const QList<DriveInfo> drives = listDrives(enumerationError);
    return std::any_of(drives.cbegin(), drives.cend(),
                       [&devicePath](const DriveInfo &drive) { return drive.path == devicePath; });
}

QString notAllowedText(const QString &devicePath, const QString &enumerationError)
{
    return QStringLiteral("%1 ist kein erlaubtes Ziel (nur Wechseldatenträger bis 2 TB). %2")
        .arg(devicePath, enumerationError);
}

int runWriteHelper(int argc, char **argv)
{
    qInstallMessageHandler(discardMessage);
    QList<QByteArray> rawArguments;
    for (int i = 0; i < argc; ++i)
        rawArguments << QByteArray(argv[i]);
    QCoreApplication application(argc, argv);
    QTextStream out(stdout);
    HelperArguments arguments;
    if (!parseHelperArguments(rawArguments, &arguments)) {
        emitLine(out, QStringLiteral("ERROR Falsche Argumente für den Schreib-Helfer"));
        return WrongArguments;
    }
    // The installer stops a helper it may not kill (pkexec made it root) through a pipe: the stream
    // forms at the end of their input, which they watch until their end, so a line nobody reads
    // must not end them in the middle of a card check that has yet to put back its blocks; the
    // file form at its next line, which SIGPIPE ends (an ignored SIGPIPE is inherited through
    // pkexec).
    std::signal(SIGPIPE, arguments.fromStandardInput || arguments.severalCards ? SIG_IGN : SIG_DFL);
    // Ctrl+C in the installer's terminal, or the terminal closing, reaches the helper too. Dying
    // then could leave the marks of the fake-card check or half a first MiB on a card; the helper
    // ends as the installer tells it, through the same pipes.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    if (arguments.severalCards)
        return writeSeveralCards(arguments, out);
    const QString &targetPath = arguments.devicePath;

    QString enumerationError;
    if (!isAllowedTarget(targetPath, &enumerationError)) {
        emitLine(out, QStringLiteral("ERROR ") + notAllowedText(targetPath, enumerationError));
        return TargetNotAllowed;
    }
    const ProgressCallback progress = [&out](const char *phase, qint64 done, qint64 total) {
        emitLine(out, QStringLiteral("PROGRESS %1 %2 %3")
                          .arg(QLatin1String(phase), QString::number(done), QString::number(total)));
    };
    QString error;
    const bool written = arguments.fromStandardInput
                             ? writeStream(blockingStandardInput(), targetPath, arguments.verify,
                                           arguments.identity, arguments.imageSize,
                                           {[&out] { emitLine(out, QStringLiteral("READY")); },
                                            [&out] { emitLine(out, QStringLiteral("WRITING")); },
                                            progress,
                                            {}},
                                           &error)
                             : writeImage(arguments.imagePath, targetPath, arguments.verify,
                                          arguments.identity, progress, &error);
    if (!written) {
        emitLine(out, QStringLiteral("ERROR ") + error);
        return Failed;
    }
    emitLine(out, QStringLiteral("DONE"));
    return Done;
}
