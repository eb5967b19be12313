// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli.h"

#include "clioptions.h"
#include "commandline.h"
#include "drives.h"
#include "germannumber.h"
#include "imagecache.h"
#include "keptversionlist.h"
#include "plaintext.h"
#include "translations.h"
#include "versionlistloader.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace cli {

Options::Options()
    : cliSwitch(QStringLiteral("cli"), QStringLiteral("Ohne Fenster arbeiten")),
      device(QStringLiteral("device"),
             QStringLiteral("Speicherkarte, die gelöscht und beschrieben wird; mehrfach angegeben "
                            "bekommt jede Karte dasselbe Image"),
             QStringLiteral("gerät")),
      rom(QStringLiteral("rom"), QStringLiteral("Kickstart-ROM-Datei (wird zu Rom/rom.bin)"),
          QStringLiteral("datei")),
      ext(QStringLiteral("ext"), QStringLiteral("Zusätzliches Erweiterungs-ROM (wird zu Rom/ext.bin)"),
          QStringLiteral("datei")),
      image(QStringLiteral("image"), QStringLiteral("Lokale Image-Datei verwenden (ohne Download)"),
            QStringLiteral("datei")),
      title(QStringLiteral("title"),
            QStringLiteral("Titel der Version aus der Versionsliste (ohne --image und --title: die erste)"),
            QStringLiteral("titel")),
      configUrl(QStringLiteral("config-url"), QStringLiteral("Adresse oder Pfad der tobra.json"),
                QStringLiteral("url"), defaultConfigUrl()),
      imageBase(QStringLiteral("image-base"), QStringLiteral("Ordner, aus dem die Images geladen werden"),
                QStringLiteral("url"), defaultImageBase()),
      count(QStringLiteral("count"),
            QStringLiteral("Nach dem Erfolg nur den Namen des Images an den Server melden (anonym "
                           "mitzählen)")),
      allBlocks(QStringLiteral("all-blocks"),
                QStringLiteral("Jedes Byte des Images schreiben, auch seinen freien Platz (der alte Inhalt "
                               "der Karte wird ganz überschrieben)")),
      yes(QStringLiteral("yes"), QStringLiteral("Die Karte ohne Rückfrage löschen")),
      force(QStringLiteral("force"),
            QStringLiteral("Eine ROM-Datei, die wohl kein Kickstart-ROM ist, ohne Rückfrage verwenden")),
      quiet(QStringLiteral("quiet"),
            QStringLiteral(
                "Nur Rückfrage, Fehler und Ergebnis ausgeben, keine Schritte und keinen Fortschritt")),
      listDrives(QStringLiteral("list-drives"),
                 QStringLiteral("Wechseldatenträger auflisten: Pfad, Größe in Bytes, Bezeichnung")),
      listVersions(QStringLiteral("list-versions"), QStringLiteral("Titel der Versionsliste auflisten")),
      clearCache(QStringLiteral("clear-cache"), QStringLiteral("Den Image-Cache leeren"))
{
    parser.setApplicationDescription(
        applicationDescription() +
        QStringLiteral(
            ", ohne Fenster:\n"
            "  tobra-installer --cli --device GERÄT [--device GERÄT …] --rom DATEI [--ext DATEI]\n"
            "                  [--image DATEI | --title TITEL] [--config-url URL]\n"
            "                  [--image-base URL] [--count] [--all-blocks] [--yes [--force]]\n"
            "                  [--quiet]\n"
            "  tobra-installer --cli --list-drives\n"
            "  tobra-installer --cli --list-versions [--config-url URL]\n"
            "  tobra-installer --cli --clear-cache\n"
            "Rückgabewert: 0 installiert und geprüft (jede Karte), 1 fehlgeschlagen, 2 falscher Aufruf, "
            "3 Rückfrage verneint, 130 mit Strg+C abgebrochen."));
    parser.addHelpOption();
    parser.addVersionOption();
    // The --cli switch is registered so that the parser accepts it. It is hidden from help because
    // the user has already given it to reach this mode.
    cliSwitch.setFlags(QCommandLineOption::HiddenFromHelp);
    // Qt's help text lists options in the order they were added, so this list sets the order of
    // the --help output.
    parser.addOptions({cliSwitch, device, rom, ext, image, title, configUrl, imageBase, count, allBlocks, yes,
                       force, quiet, listDrives, listVersions, clearCache});
}

// Every option except cliSwitch, configUrl and imageBase; the window's own Options also knows
// config-url and image-base. withoutCliError relies on this list to turn away window-less options
// when --cli is missing.
QList<QCommandLineOption> Options::withoutWindow() const
{
    return {device, rom,   ext,   image,      title,        count,     allBlocks,
            yes,    force, quiet, listDrives, listVersions, clearCache};
}

// Lines may carry outside text (titles, a server's answers, file names): no control sequence of
// theirs reaches the terminal, only lines and columns.
QString terminalText(const QString &text)
{
    return withoutControls(text, QStringLiteral("\n\t"));
}

void printLine(const QString &text)
{
    // Flushed at once so that results show up promptly and in order, even when stdout is a pipe
    // and would otherwise be fully buffered.
    std::fputs(qPrintable(terminalText(text) + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void printError(const QString &text)
{
    // No flush is needed here: by the C standard, stderr is not fully buffered.
    std::fputs(qPrintable(terminalText(text) + QLatin1Char('\n')), stderr);
}

// Blocks in a local event loop until the loader emits one of its three signals. The exit value 1
// means a list was obtained, either fresh or kept; 0 means it failed.
bool fetchVersionList(const Options &options, VersionList *list, QString *error)
{
    // The network manager, loader and loop live only for this call. Each connection uses &loop as
    // its context, so all of them end with it.
    QNetworkAccessManager network;
    VersionListLoader loader(network);
    QEventLoop loop;
    QObject::connect(&loader, &VersionListLoader::loaded, &loop, [&loop, list](const VersionList &loaded) {
        *list = loaded;
        loop.exit(1);
    });
    // A kept list counts as success. Its message and its age are printed on stderr, so stdout, for
    // example from --list-versions, still carries only titles.
    QObject::connect(
        &loader, &VersionListLoader::keptListOffered, &loop,
        [&loop, list](const VersionList &kept, const QDateTime &loadedAt, const QString &message) {
            printError(message);
            printError(QStringLiteral("Es gilt die %1.").arg(keptListText(loadedAt)));
            *list = kept;
            loop.exit(1);
        });
    QObject::connect(&loader, &VersionListLoader::failed, &loop,
                     [&loop, error](VersionListLoader::Failure, const QString &message) {
                         // error may be null; the header gives it a nullptr default.
                         if (error)
                             *error = message;
                         loop.exit(0);
                     });
    loader.load(urlFromUserInput(options.parser.value(options.configUrl)));
    // exec returns the value passed to exit: 1 from loaded or keptListOffered, 0 from failed.
    return loop.exec() == 1;
}

} // namespace cli

namespace {

using namespace cli;

// Printed after every usage error, below the error itself.
const QString helpHint = QStringLiteral("„tobra-installer --cli --help“ zeigt die Optionen.");

int printDrives()
{
    QString error;
    const QList<DriveInfo> drives = ::listDrives(&error);
    // A non-empty error decides the outcome, even if some drives were listed.
    if (!error.isEmpty()) {
        printError(error);
        return failed;
    }
    // The path stands in the first column; the name says the rest.
    for (const DriveInfo &drive : drives)
        printLine(
            QStringLiteral("%1\t%2\t%3 (%4)")
                .arg(drive.path, QString::number(drive.sizeBytes), drive.name, germanSize(drive.sizeBytes)));
    // An empty listing still succeeds; it simply prints nothing.
    return succeeded;
}

int emptyCache()
{
    QStringList report;
    QString error;
    // The report lines are printed only when clearing succeeded.
    if (!clearImageCache(&report, &error)) {
        printError(error);
        return failed;
    }
    for (const QString &line : report)
        printLine(line);
    return succeeded;
}

int printVersions(const Options &options)
{
    VersionList list;
    QString error;
    if (!fetchVersionList(options, &list, &error)) {
        printError(error);
        return failed;
    }
    // Titles are printed in list order. Without --image or --title, install takes the first of
    // them.
    for (const VersionEntry &entry : list.versions)
        printLine(entry.title);
    return succeeded;
}

// What the command line gets wrong by itself, before anything is looked at; empty when nothing.
QString usageError(const Options &options)
{
    const QCommandLineParser &parser = options.parser;
    if (!parser.positionalArguments().isEmpty())
        return QStringLiteral("Unerwartetes Argument: %1").arg(parser.positionalArguments().first());
    QStringList actions;
    // The actions are collected in this fixed order, not in command-line order. Given
    // --clear-cache --list-versions --list-drives, the message names "--list-drives und
    // --list-versions"; a third action goes unnamed.
    for (const QCommandLineOption &action : {options.listDrives, options.listVersions, options.clearCache})
        if (parser.isSet(action))
            actions << QStringLiteral("--") + action.names().constFirst();
    if (actions.size() > 1)
        return QStringLiteral("%1 und %2 bitte einzeln aufrufen.").arg(actions.at(0), actions.at(1));
    // A single action ends the checks, so --device and --rom are not required for it. runCli runs
    // that action and ignores any install options.
    if (!actions.isEmpty())
        return QString();
    if (!parser.isSet(options.device))
        return QStringLiteral("Bitte mit --device die Speicherkarte angeben (--list-drives zeigt sie).");
    if (!parser.isSet(options.rom))
        return QStringLiteral("Bitte mit --rom die Kickstart-ROM-Datei angeben.");
    if (parser.isSet(options.image) && parser.isSet(options.title))
        return QStringLiteral("Bitte entweder --image oder --title angeben, nicht beides.");
    // Nobody could be asked, and erasing a card unasked needs an explicit word.
    if (!parser.isSet(options.yes) && !::isatty(STDIN_FILENO))
        return QStringLiteral("Ohne Terminal kann nicht nachgefragt werden: Mit --yes wird die Karte "
                              "ohne Rückfrage gelöscht.");
    return QString();
}

} // namespace

// Scans argv as plain C strings, before any Qt object exists. Only an argument exactly equal to
// "--cli" counts, so "--cli=1" does not.
bool asksForCli(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--cli") == 0)
            return true;
    return false;
}

int runCli(int argc, char **argv)
{
    // The application object must exist before QCoreApplication::arguments() can be read in the
    // parse below.
    QCoreApplication application(argc, argv);
    installQtGermanTranslations(application);
    Options options;
    QCommandLineParser &parser = options.parser;
    // parse rather than process, so an unknown option returns wrongUsage (2) instead of letting Qt
    // end the process with its own code.
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        printError(helpHint);
        return wrongUsage;
    }
    // Help and version are checked before usageError, so "--cli --help" works without --device or
    // --rom.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return succeeded;
    }
    // showVersion prints the version and ends the process itself.
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    const QString error = usageError(options);
    if (!error.isEmpty()) {
        printError(error);
        printError(helpHint);
        return wrongUsage;
    }
    // usageError has already ensured that at most one of these actions is set. Without any of
    // them, the install options have been checked.
    if (parser.isSet(options.listDrives))
        return printDrives();
    if (parser.isSet(options.listVersions))
        return printVersions(options);
    if (parser.isSet(options.clearCache))
        return emptyCache();
    return install(options);
}

// Used by the window mode. It returns a German error for the first window-less option that was
// given without --cli, or an empty string when there is none.
QString withoutCliError(const QStringList &arguments)
{
    // An Options is built here only for its option names; its parser never parses anything.
    const Options options;
    // mid(1) skips the program name, and "--" ends the option part. Single-dash and positional
    // arguments are passed over.
    for (const QString &argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1String("--")))
            continue;
        // "--device=/dev/sdb" gives "device" and "--yes" gives "yes", so both the spelled-out and
        // the "=value" forms are matched.
        const QString name = argument.mid(2).section(QLatin1Char('='), 0, 0);
        for (const QCommandLineOption &option : options.withoutWindow())
            if (option.names().contains(name))
                return QStringLiteral("Die Option --%1 gibt es nur ohne Fenster: Bitte --cli hinzufügen.\n%2")
                    .arg(name, helpHint);
    }
    return QString();
}
