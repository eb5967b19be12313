// SPDX-License-Identifier: GPL-3.0-or-later
#include "writehelper.h"

#include "cardfanout.h"
#include "cardoutcome.h"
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

// The stream forms: the image comes framed through standard input, for one card or several. Every
// line is written whole, from whichever card's thread; in the several-card form a card's own lines
// say "CARD <n>" (1-based) and the run's have no prefix, in the one-card form the card's end is the
// run's. A failure says its kind and the card's state before its text.
int writeFromStandardInput(const HelperArguments &arguments, QTextStream &out)
{
    const bool several = arguments.severalCards;
    std::mutex outputMutex;
    const auto emitRunLine = [&out, &outputMutex](const QString &text) {
        const std::lock_guard lock(outputMutex);
        emitLine(out, text);
    };
    const auto emitCardLine = [&emitRunLine, several](int card, const QString &text) {
        emitRunLine(several ? QStringLiteral("CARD %1 %2").arg(card + 1).arg(text) : text);
    };
    QString enumerationError;
    if (!several && !isAllowedTarget(arguments.devicePath, &enumerationError)) {
        emitLine(out,
                 CardOutcome::errorLine({CardOutcome::Kind::Target, CardOutcome::State::Untouched,
                                         notAllowedText(arguments.devicePath, enumerationError).trimmed()}));
        return TargetNotAllowed;
    }
    CardOutcome::Failure cardFailure; // the one card's, which ends the one-card form
    CardEvents events;
    events.held = [&](int card) {
        if (several)
            emitCardLine(card, QStringLiteral("READY"));
    };
    events.ready = [&] { emitRunLine(QStringLiteral("READY")); };
    events.writing = [&](int card) { emitCardLine(card, QStringLiteral("WRITING")); };
    events.progress = [&](int card, const char *phase, qint64 done, qint64 total) {
        emitCardLine(card, QStringLiteral("PROGRESS %1 %2 %3")
                               .arg(QLatin1String(phase), QString::number(done), QString::number(total)));
    };
    events.finished = [&](int card, bool ok, const CardOutcome::Failure &failure) {
        if (several)
            emitCardLine(card, ok ? QStringLiteral("DONE") : CardOutcome::errorLine(failure));
        else
            cardFailure = failure;
    };
    const QList<HelperCard> cards =
        several ? arguments.cards : QList<HelperCard>{{arguments.devicePath, arguments.identity}};
    CardOutcome::Failure runFailure;
    if (!writeStreamToCards(blockingStandardInput(), cards, arguments.verify, arguments.imageSize, events,
                            &runFailure)) {
        emitRunLine(CardOutcome::errorLine(several ? runFailure : cardFailure));
        return Failed;
    }
    emitRunLine(QStringLiteral("DONE"));
    return Done;
}

// The refusal of a command line: in the stream forms (as far as the marker at the image's place
// tells) with its kind and state.
QString wrongArgumentsLine(const QList<QByteArray> &arguments)
{
    const QString text = QStringLiteral("Falsche Argumente für den Schreib-Helfer");
    const QByteArray form = arguments.value(2);
    if (form == standardInputArgument || form == severalCardsArgument)
        return CardOutcome::errorLine({CardOutcome::Kind::Arguments, CardOutcome::State::Untouched, text});
    return QStringLiteral("ERROR ") + text;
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
        emitLine(out, wrongArgumentsLine(rawArguments));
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
    if (arguments.fromStandardInput)
        return writeFromStandardInput(arguments, out);

    // The file form, its lines as ever: PROGRESS, then ERROR with its text alone, or DONE.
    QString enumerationError;
    if (!isAllowedTarget(arguments.devicePath, &enumerationError)) {
        emitLine(out, QStringLiteral("ERROR ") + notAllowedText(arguments.devicePath, enumerationError));
        return TargetNotAllowed;
    }
    const ProgressCallback progress = [&out](const char *phase, qint64 done, qint64 total) {
        emitLine(out, QStringLiteral("PROGRESS %1 %2 %3")
                          .arg(QLatin1String(phase), QString::number(done), QString::number(total)));
    };
    QString error;
    if (!writeImage(arguments.imagePath, arguments.devicePath, arguments.verify, arguments.identity, progress,
                    &error)) {
        emitLine(out, QStringLiteral("ERROR ") + error);
        return Failed;
    }
    emitLine(out, QStringLiteral("DONE"));
    return Done;
}
