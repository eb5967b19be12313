// SPDX-License-Identifier: GPL-3.0-or-later
#include "httpserver.h"
#include "mainwindow.h"
#include "versioncombo.h"
#include "windowfixture.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>

namespace {

// The first entry has a kickstart value, the second none, the third a different one; readyList
// checks the label for each.
const QByteArray threeVersions = R"json({"schema": 1, "versions": [
  {"title": "Tobra 1.2", "image": "tobra-1.2.img", "kickstart": "3.1 (A1200)", "sha256": ""},
  {"title": "Tobra 1.1", "image": "tobra-1.1.img"},
  {"title": "Tobra 1.0 AROS", "image": "tobra-1.0.img", "kickstart": "AROS"}]})json";

// Blanks after the document make it exactly as long as the loader accepts, or one byte longer.
QByteArray padded(const QByteArray &list, qint64 size)
{
    // Trailing blanks keep the JSON valid while setting the exact byte size; size is expected to
    // be at least the list's own length.
    return list + QByteArray(size - list.size(), ' ');
}

// The titles in list order, as the version selector must show them.
const QStringList threeTitles = {"Tobra 1.2", "Tobra 1.1", "Tobra 1.0 AROS"};
const QString ready = QStringLiteral("Bereit (3 Versionen gefunden)");
const QString unavailable = QStringLiteral("Versionsliste nicht verfügbar");
const QString faulty = QStringLiteral("Versionsliste fehlerhaft");
const QString tooLarge = QStringLiteral("Die Versionsliste ist größer als 1 MiB und wird nicht gelesen.");
const QString useLocalImage = QStringLiteral("Sie können trotzdem eine lokale Image-Datei verwenden.");

} // namespace

class TestVersionLoading : public QObject
{
    Q_OBJECT

private:
    // Writes into the folder the server serves; if the file cannot be written completely, qFatal
    // ends the whole run.
    QString writeFile(const QString &name, const QByteArray &content)
    {
        QFile file(files.filePath(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
        return file.fileName();
    }

    std::unique_ptr<MainWindow> makeWindow(const QUrl &configUrl)
    {
        // Each window gets the list address under test and the same image base address; the
        // unique_ptr destroys it when the test function returns.
        return std::make_unique<MainWindow>(configUrl,
                                            QUrl(QStringLiteral("https://images.example.org/tobra/")));
    }

    std::unique_ptr<FakeLsblk> lsblk;
    QTemporaryDir files;
    // Set as XDG_CACHE_HOME in initTestCase, so lists cached by one test are found by later
    // windows in the same run; keepsTheListLastLoaded relies on this.
    QTemporaryDir cache; // the user's cache folder, which keeps the lists last loaded
    // Serves the files folder over HTTP; created only once the test files are written.
    std::unique_ptr<HttpServer> server;

private Q_SLOTS:
    void initTestCase()
    {
        // Set before any window is created, so settings and standard paths use these names.
        QCoreApplication::setOrganizationName(QStringLiteral("Drellwerk"));
        QCoreApplication::setApplicationName(QStringLiteral("TobraInstaller"));
        // Points the cache into the temporary folder, so the run never touches the user's real
        // cache and starts with it empty.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        lsblk = std::make_unique<FakeLsblk>();
        writeFile("tobra.json", threeVersions);
        writeFile("page.html", "<html><body>Wartungsarbeiten</body></html>");
        // Exactly maxListBytes must still load; the next file, one byte larger, must be refused.
        writeFile("largest.json", padded(threeVersions, VersionListLoader::maxListBytes));
        writeFile("too-large.json", padded(threeVersions, VersionListLoader::maxListBytes + 1));
        server = std::make_unique<HttpServer>(files.path());
        // Without a running server every HTTP row would fail; the message gives the server's own
        // error.
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void readyList_data()
    {
        QTest::addColumn<bool>("overHttp");
        QTest::addColumn<QString>("file");
        // The same files are loaded over both transports, at a normal size and at exactly the
        // bound.
        QTest::newRow("http") << true << "tobra.json";
        QTest::newRow("local file path") << false << "tobra.json";
        QTest::newRow("http, 1 MiB") << true << "largest.json";
        QTest::newRow("local file path, 1 MiB") << false << "largest.json";
    }

    void readyList()
    {
        QFETCH(bool, overHttp);
        QFETCH(QString, file);
        // For an absolute path, fromUserInput yields a local file URL.
        const QUrl url =
            overHttp ? server->url("/" + file) : QUrl::fromUserInput(files.filePath(file), QString());
        const auto window = makeWindow(url);
        auto *status = member<QLabel>(*window, "statusLabel");
        // Checked straight after construction, before the event loop runs, so this text must be
        // shown at once while loading continues.
        QCOMPARE(status->text(), QStringLiteral("Lade Versionsliste …"));
        // QTRY runs the event loop until the reply has been handled.
        QTRY_COMPARE(status->text(), ready);

        auto *versions = member<QComboBox>(*window, "versionCombo");
        auto *kickstart = member<QLabel>(*window, "kickstartLabel");
        QCOMPARE(itemTexts(versions), threeTitles);
        // The first entry is preselected, so the kickstart label already shows its value.
        QCOMPARE(versions->currentIndex(), 0);
        QCOMPARE(kickstart->text(), QStringLiteral("3.1 (A1200)"));
        QVERIFY(logLines(*window).contains(ready));
        versions->setCurrentIndex(1);
        // An entry without a kickstart value shows a fixed text instead of an empty label.
        QCOMPARE(kickstart->text(), QStringLiteral("keine Angabe"));
        versions->setCurrentIndex(2);
        QCOMPARE(kickstart->text(), QStringLiteral("AROS"));
        // With no entry selected, the label is emptied.
        versions->clear();
        QCOMPARE(kickstart->text(), QString());

        if (overHttp) {
            // The last GET request is the latest one, made by this row's window.
            const QList<HttpServer::Request> requests = server->requests("GET");
            QVERIFY(!requests.isEmpty());
            QCOMPARE(requests.last().userAgent, QStringLiteral("TobraInstaller/0.1"));
        }
    }

    // What a user chooses by: the download's size and the day in the box, the description below
    // it, each only where the list gives it.
    void versionDetails()
    {
        // The second entry has only a date and the third neither, so details must appear only
        // where given.
        const QString list = writeFile("described.json", R"json({"schema": 1, "versions": [
  {"title": "Tobra 2.1", "image": "t21.img", "size": 1234567890, "date": "2025-03-14",
   "description": "Für den Raspberry Pi 4 und 400, mit WLAN."},
  {"title": "Tobra 2.0", "image": "t20.img", "date": "2024-11-02"},
  {"title": "Tobra 1.9", "image": "t19.img"}]})json");
        const auto window = makeWindow(QUrl::fromLocalFile(list));
        auto *versions = member<QComboBox>(*window, "versionCombo");
        QTRY_COMPARE(versions->count(), 3);
        // Shown so that isVisible means something; a widget in an unshown window is never visible.
        window->show();
        QCOMPARE(itemTexts(versions),
                 (QStringList{"Tobra 2.1 · 1,2 GB · 14.03.2025", "Tobra 2.0 · 02.11.2024", "Tobra 1.9"}));
        auto *description = member<QLabel>(*window, "descriptionLabel");
        QCOMPARE(description->text(), "Für den Raspberry Pi 4 und 400, mit WLAN.");
        QVERIFY(description->isVisible());
        // However narrow the box, the size and the day stay; the title gives way.
        auto *box = member<VersionCombo>(*window, "versionCombo");
        // The width fits a shortened title and the details plus 40 pixels, far less than the full
        // entry text needs.
        box->setFixedWidth(box->fontMetrics().horizontalAdvance("Tobra · 1,2 GB · 14.03.2025") + 40);
        // The elided text must keep the size and the date whole, with "…" standing in the title's
        // place.
        QTRY_VERIFY2(box->shownText().endsWith("… · 1,2 GB · 14.03.2025"), qPrintable(box->shownText()));
        versions->setCurrentIndex(1);
        // An entry without a description hides the label rather than showing it empty.
        QVERIFY(description->isHidden());
    }

    void failedList_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("log");

        // The log passes on the network error with the address replaced by "[Adresse]", then
        // points to using a local image file.
        QTest::newRow("http 404")
            << server->url("/missing.json") << unavailable
            << QStringList{unavailable,
                           "Fehler beim Laden der Versionsliste: Error transferring [Adresse] - "
                           "server replied: Not Found",
                           useLocalImage};
        // The server answers 200 with HTML: the download succeeds but parsing fails, so the status
        // says faulty, not unavailable.
        QTest::newRow("html page with 200")
            << server->url("/page.html") << faulty
            << QStringList{faulty, "tobra.json ist kein gültiges JSON: illegal value"};
        // Refused because of its size, reported as faulty with the size message rather than a
        // parse error.
        QTest::newRow("http, one byte over 1 MiB")
            << server->url("/too-large.json") << faulty << QStringList{faulty, tooLarge};
        QTest::newRow("local file, one byte over 1 MiB")
            << QUrl::fromLocalFile(files.filePath("too-large.json")) << faulty
            << QStringList{faulty, tooLarge};
        // Without a bound this would fill the memory.
        QTest::newRow("endless chunked body")
            << server->url("/tobra.json?endless=1") << faulty << QStringList{faulty, tooLarge};
        const QString missing = files.filePath("missing.json");
        // A missing local file yields the file error with its full path, not a replaced address.
        QTest::newRow("missing local file")
            << QUrl::fromLocalFile(missing) << unavailable
            << QStringList{unavailable,
                           "Fehler beim Laden der Versionsliste: Error opening " + missing +
                               ": No such file or directory",
                           useLocalImage};
    }

    // The selector stays empty; the log explains, with the address replaced.
    void failedList()
    {
        QFETCH(QUrl, url);
        QFETCH(QString, status);
        QFETCH(QStringList, log);
        const auto window = makeWindow(url);
        // Waits until the asynchronous load has failed and the status has been set.
        QTRY_COMPARE(member<QLabel>(*window, "statusLabel")->text(), status);
        QCOMPARE(member<QComboBox>(*window, "versionCombo")->count(), 0);
        QCOMPARE(member<QLabel>(*window, "kickstartLabel")->text(), QString());
        // Only the last log.size() lines are compared, so earlier messages such as the loading
        // notice do not matter.
        QCOMPARE(logLines(*window).mid(logLines(*window).size() - log.size()), log);
    }

    // A failed reload, and a start without the server, offer the list last loaded, and say so.
    void keepsTheListLastLoaded()
    {
        // A file of its own, so deleting it leaves tobra.json for the other tests.
        writeFile("kept.json", threeVersions);
        const auto window = makeWindow(server->url("/kept.json"));
        auto *status = member<QLabel>(*window, "statusLabel");
        // After this success the list is kept in the cache folder.
        QTRY_COMPARE(status->text(), ready);
        // Removing the file makes the next request end with Not Found.
        QVERIFY(QFile::remove(files.filePath("kept.json")));
        // Date and time vary, so the status is matched by pattern; only the count of 3 is fixed.
        static const QRegularExpression keptStatus("^Versionsliste vom \\d\\d\\.\\d\\d\\.\\d{4}, "
                                                   "\\d\\d:\\d\\d \\(zuletzt geladen\\): 3 Versionen$");
        const QString notFound = QStringLiteral(
            "Fehler beim Laden der Versionsliste: Error transferring [Adresse] - server replied: Not Found");

        // The reload fails, and the window falls back on the cached list instead of staying empty.
        member<QPushButton>(*window, "reloadButton")->click();
        QTRY_VERIFY2(keptStatus.match(status->text()).hasMatch(), qPrintable(status->text()));
        QCOMPARE(itemTexts(member<QComboBox>(*window, "versionCombo")), threeTitles);
        QCOMPARE(member<QLabel>(*window, "kickstartLabel")->text(), QStringLiteral("3.1 (A1200)"));
        QVERIFY(logLines(*window).contains(notFound));

        // A new window finds nothing on the server but reads the list from the shared cache
        // folder.
        const auto offline = makeWindow(server->url("/kept.json"));
        auto *offlineStatus = member<QLabel>(*offline, "statusLabel");
        QTRY_VERIFY2(keptStatus.match(offlineStatus->text()).hasMatch(), qPrintable(offlineStatus->text()));
        QCOMPARE(itemTexts(member<QComboBox>(*offline, "versionCombo")), threeTitles);
    }

    // Markup in the list is shown as typed, never rendered: a label would draw "<i>3.1</i>" as
    // an italic "3.1", about half as wide.
    void textsFromTheListArePlain()
    {
        const QString markup = QStringLiteral("<i>3.1</i> &amp; <a href=\"x\">mehr</a>");
        // Double quotes in the markup are escaped with backslashes so the JSON string stays valid.
        writeFile("markup.json", QStringLiteral(R"({"schema": 1, "versions": [
            {"title": "<b>Tobra</b>", "image": "t.img", "kickstart": "%1"}]})")
                                     .arg(QString(markup).replace('"', "\\\""))
                                     .toUtf8());
        const auto window = makeWindow(server->url("/markup.json"));
        auto *versions = member<QComboBox>(*window, "versionCombo");
        QTRY_COMPARE(versions->count(), 1);
        // The title is kept as typed, tags included.
        QCOMPARE(versions->itemText(0), QStringLiteral("<b>Tobra</b>"));
        auto *kickstart = member<QLabel>(*window, "kickstartLabel");
        QCOMPARE(kickstart->text(), markup);
        // A label rendering rich text would measure only the italic "3.1" and the link text; as
        // plain text it needs at least the advance of the whole string.
        QVERIFY(kickstart->sizeHint().width() >= kickstart->fontMetrics().horizontalAdvance(markup));
    }

    // Reloading clears the list first; a request still running must not add its titles too.
    void reloadWhileLoading()
    {
        // The rate query is meant to keep the first request running when reload is clicked 200 ms
        // later.
        const auto window = makeWindow(server->url("/tobra.json?rate=400"));
        auto *versions = member<QComboBox>(*window, "versionCombo");
        QTest::qWait(200);
        member<QPushButton>(*window, "reloadButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(member<QLabel>(*window, "statusLabel")->text(), ready, 10000);
        // The extra wait gives a late reply of the abandoned request time to add its titles;
        // exactly three must remain.
        QTest::qWait(300);
        QCOMPARE(itemTexts(versions), threeTitles);
        // Abandoning the first request must not be reported as a failed load.
        QVERIFY(!logLines(*window).contains(unavailable));

        member<QPushButton>(*window, "reloadButton")->click();
        // Checked without waiting: the click clears the selector and the label at once.
        QCOMPARE(versions->count(), 0);
        QCOMPARE(member<QLabel>(*window, "kickstartLabel")->text(), QString());
        // A second reload right away, while the previous reload's request is still running.
        member<QPushButton>(*window, "reloadButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(member<QLabel>(*window, "statusLabel")->text(), ready, 10000);
        QTest::qWait(300);
        QCOMPARE(itemTexts(versions), threeTitles);
    }

    void imageUrl_data()
    {
        QTest::addColumn<QUrl>("base");
        QTest::addColumn<QUrl>("expected");
        // The base is treated as a folder: a missing slash is added, query and fragment are
        // dropped, percent-encoding is kept and a local path gives a file URL.
        QTest::newRow("folder without slash")
            << QUrl("https://h.example.org/tobra") << QUrl("https://h.example.org/tobra/x.img");
        QTest::newRow("folder with slash")
            << QUrl("https://h.example.org/tobra/") << QUrl("https://h.example.org/tobra/x.img");
        QTest::newRow("empty path") << QUrl("http://h.example.org:8080")
                                    << QUrl("http://h.example.org:8080/x.img");
        QTest::newRow("query and fragment dropped")
            << QUrl("https://h.example.org/a/b?k=v#f") << QUrl("https://h.example.org/a/b/x.img");
        QTest::newRow("encoded folder") << QUrl("https://h.example.org/mein%20Ordner")
                                        << QUrl("https://h.example.org/mein%20Ordner/x.img");
        QTest::newRow("local folder")
            << QUrl::fromUserInput("/srv/images", QString()) << QUrl::fromLocalFile("/srv/images/x.img");
    }

    void imageUrl()
    {
        QFETCH(QUrl, base);
        QFETCH(QUrl, expected);
        // Qualified with :: because the slot imageUrl hides the free function of the same name
        // inside the class.
        QCOMPARE(::imageUrl(base, VersionEntry{"X", "x.img", "", ""}), expected);
    }
};

QTEST_MAIN(TestVersionLoading)
#include "tst_versionloading.moc"
