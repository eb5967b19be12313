// SPDX-License-Identifier: GPL-3.0-or-later
#include "httpserver.h"

#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One finished installer run: its exit code, the UTF-8 text of stdout and stderr, and the
// wall-clock time from start to end.
struct Run
{
    // Stays -1 when the process did not exit normally, so a crash never matches an expected 0, 1
    // or 2.
    int exitCode = -1;
    QString out;
    QString err;
    qint64 elapsedMs = 0;
};

// Runs the installer to its end (at most 60 s) under the offscreen platform.
Run runInstaller(const QStringList &arguments,
                 const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer clock;
    clock.start();
    // initTestCase skips the class when TOBRA_INSTALLER is empty, so a test only gets here with a
    // program named.
    process.start(qEnvironmentVariable("TOBRA_INSTALLER"), arguments);
    // On timeout the process is killed and waited for, so its output can still be read; the killed
    // run reports CrashExit and so becomes -1 below.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    // Both channels are read only after the process has ended, so each holds its whole output;
    // elapsed also covers start-up.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError()), clock.elapsed()};
}

} // namespace

// Starts the built installer as a child process for each data row and checks its exit code, its
// printed text, its error messages and a saved window image.
class TestCommandLine : public QObject
{
    Q_OBJECT

private:
    // Over SSH or in a script there is no display and the desktop's platform (xcb) is asked for:
    // what needs no window must work there too.
    static QProcessEnvironment headless()
    {
        // Starts from the caller's environment so that PATH and the rest carry over, and only
        // takes away what points the child to a display or a platform.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(name);
        return environment;
    }

    // Makes a test that needs no window run twice: once with the unchanged environment and once
    // with headless().
    static void withAndWithoutDisplay()
    {
        QTest::addColumn<QProcessEnvironment>("environment");
        QTest::newRow("offscreen") << QProcessEnvironment::systemEnvironment();
        QTest::newRow("no display") << headless();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A QSKIP in initTestCase skips every test of the class.
        if (qEnvironmentVariableIsEmpty("TOBRA_INSTALLER"))
            QSKIP("TOBRA_INSTALLER does not name the built installer");
    }

    void help_data() { withAndWithoutDisplay(); }

    void help()
    {
        QFETCH(QProcessEnvironment, environment);
        const Run run = runInstaller({"--help"}, environment);
        QCOMPARE(run.exitCode, 0);
        // simplified() folds the help's column padding into single spaces, so each option and its
        // text match as one string whatever the alignment width.
        const QString help = run.out.simplified();
        for (const char *line :
             {"Installiert Tobra auf eine SD-Karte für den Raspberry Pi",
              "--config-url <url> Adresse oder Pfad der tobra.json (zum Testen)",
              "--image-base <url> Ordner, aus dem die Images geladen werden (zum Testen)",
              "--plain Normale Systemoberfläche statt Workbench-Stil",
              "--cli Ohne Fenster installieren („--cli --help“ zeigt, wie)", "-h, --help", "-v, --version"})
            QVERIFY2(help.contains(QString::fromUtf8(line)), line);
        // The check is case sensitive, so only these exact lower-case words are kept out of the
        // help.
        QVERIFY(!help.contains("screenshot"));
        QVERIFY(!help.contains("datei"));
    }

    void version_data() { withAndWithoutDisplay(); }

    void version()
    {
        QFETCH(QProcessEnvironment, environment);
        const Run run = runInstaller({"--version"}, environment);
        QCOMPARE(run.exitCode, 0);
        // The whole stdout is compared, so an extra line or a missing newline fails.
        QCOMPARE(run.out, QStringLiteral("TobraInstaller 0.1.0\n"));
    }

    void rejected_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("exitCode"); // 1 for the parser's own refusals, 2 for the program's
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unbekannte Option 'bogus'." << 1;
        // Anywhere but first, --write-helper is an unknown option to the parser.
        QTest::newRow("--write-helper not first")
            << QStringList{"--plain", "--write-helper", "a.img", "/dev/sdx"}
            << "Unbekannte Option 'write-helper'." << 1;
        QTest::newRow("--screenshot without value")
            << QStringList{"--screenshot"} << "Nach '--screenshot' fehlt der Wert." << 1;
        // Two file names get past the parser, and the program itself refuses them, hence 2.
        QTest::newRow("two images") << QStringList{"a.img", "b.img"}
                                    << "Bitte höchstens eine Image-Datei angeben." << 2;
    }

    // The parser's message, in German, a failure code, and no window (so no display needed).
    void rejected()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        QFETCH(int, exitCode);
        // Always headless: the refusal must come before any window, or the run would fail for want
        // of a display instead of giving the message.
        const Run run = runInstaller(arguments, headless());
        QCOMPARE(run.exitCode, exitCode);
        // On a mismatch the actual stderr is printed.
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    }

    void qtOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("out"); // empty: the window is shown and saved
        const QString version = QStringLiteral("TobraInstaller 0.1.0\n");
        // With --version the only output is the version line; an option the parser did not know
        // would end with exit 1, as in rejected.
        QTest::newRow("-platform before --version")
            << QStringList{"-platform", "offscreen", "--version"} << version;
        // Qt's option is accepted with two dashes as well.
        QTest::newRow("--platform, two dashes")
            << QStringList{"--platform", "offscreen", "--version"} << version;
        QTest::newRow("-style=Fusion") << QStringList{"-style=Fusion", "--version"} << version;
        // Rows with empty out get --screenshot added below, so the window opens on the platform
        // named here and is saved.
        QTest::newRow("-platform for the window") << QStringList{"-platform", "offscreen"} << "";
        QTest::newRow("-style Fusion")
            << QStringList{"-platform", "offscreen", "-style", "Fusion", "--plain"} << "";
        // -reverse takes no value, and the -platform after it must still be read as Qt's.
        QTest::newRow("-reverse") << QStringList{"-reverse", "-platform", "offscreen"} << "";
    }

    // Qt's own options reach Qt: -platform lets the window open where no display is.
    void qtOptions()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, out);
        QTemporaryDir dir;
        QProcessEnvironment environment = headless();
        // Keeps the settings the program writes on exit in the temporary folder instead of the
        // user's configuration.
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        const QString shot = dir.filePath("shot.png");
        // none.json does not exist, so the window has to open and be saved even though no list can
        // be loaded.
        if (out.isEmpty())
            arguments << "--config-url" << dir.filePath("none.json") << "--screenshot" << shot;
        const Run run = runInstaller(arguments, environment);
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        QCOMPARE(run.out, out);
        // The image exists for the window rows only; --version rows end before any window.
        QCOMPARE(QFileInfo::exists(shot), out.isEmpty());
    }

    void optionOnlyWithoutWindow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("option");
        // Even a combination of two windowless options is refused, and the message names the
        // first, --device.
        QTest::newRow("--device") << QStringList{"--device", "/dev/sdx", "--rom", "kick.rom"} << "--device";
        // The --rom=FILE form is recognised too and reported under the bare option name.
        QTest::newRow("--rom=FILE") << QStringList{"--plain", "--rom=kick.rom"} << "--rom";
        QTest::newRow("--list-drives") << QStringList{"--list-drives"} << "--list-drives";
        QTest::newRow("--clear-cache") << QStringList{"--clear-cache"} << "--clear-cache";
    }

    // Wrong usage (2) with the hint to add --cli, and no window.
    void optionOnlyWithoutWindow()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, option);
        const Run run = runInstaller(arguments, headless());
        QCOMPARE(run.exitCode, 2);
        // All of stderr is compared: two lines, the second pointing to "--cli --help".
        QCOMPARE(run.err, "Die Option " + option +
                              " gibt es nur ohne Fenster: Bitte --cli hinzufügen.\n„tobra-installer --cli "
                              "--help“ zeigt die Optionen.\n");
    }

    // As the first argument it selects the write helper, which wants more arguments.
    void writeHelperFirst()
    {
        const Run run = runInstaller({"--write-helper", "a.img"});
        QCOMPARE(run.exitCode, 2);
        // The helper reports on stdout with a leading "ERROR ", not on stderr the way the parser
        // does.
        QVERIFY2(run.out.startsWith("ERROR "), qPrintable(run.out));
    }

    void screenshot_data()
    {
        QTest::addColumn<bool>("plain");
        QTest::newRow("workbench") << false;
        QTest::newRow("plain") << true;
    }

    // The window fetches the list from --config-url, is saved after about 1.5 s, and the
    // program ends normally, writing its settings under Drellwerk/TobraInstaller.
    void screenshot()
    {
        QFETCH(bool, plain);
        QTemporaryDir dir;
        QFile list(dir.filePath("tobra.json"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        // One version in schema 1, served from the temporary folder by the server below.
        list.write(R"({"schema": 1, "versions": [{"title": "Tobra 1.2", "image": "tobra-1.2.img"}]})");
        list.close();
        HttpServer server(dir.path());
        QVERIFY2(server.isRunning(), qPrintable(server.errorString()));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The settings file checked at the end is looked for under this folder.
        environment.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        const QString shot = dir.filePath("shot.png");
        QStringList arguments = {"--config-url", server.url("/tobra.json").toString(), "--screenshot", shot};
        if (plain)
            arguments << "--plain";
        const Run run = runInstaller(arguments, environment);

        QCOMPARE(run.exitCode, 0);
        // At least 1.5 s must pass, which shows the window was saved after a wait and not at once.
        QVERIFY2(run.elapsedMs >= 1500, qPrintable(QString::number(run.elapsedMs)));
        const QImage image(shot, "PNG");
        QVERIFY(!image.isNull());
        // The width is fixed at 640, while the height may grow past 640.
        QCOMPARE(image.width(), 640);
        QVERIFY(image.height() >= 640);
        // The alpha byte is masked off; only the default style may paint this colour at pixel
        // (2,2), and --plain must not.
        const bool workbenchBlue = (image.pixel(2, 2) & 0xFFFFFF) == 0x0055AA;
        QCOMPARE(workbenchBlue, !plain);

        // Exactly one GET, for the list, so showing the window fetches nothing else.
        QCOMPARE(server.requests("GET").size(), 1);
        QCOMPARE(server.requests("GET").first().path, QStringLiteral("/tobra.json"));
        // The path is relative to XDG_CONFIG_HOME, so it exists only if the program wrote its
        // settings before ending.
        QVERIFY(QFile::exists(dir.filePath("config/Drellwerk/TobraInstaller.conf")));
    }
};

// The test runs without a GUI application; only the child processes open windows.
QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
