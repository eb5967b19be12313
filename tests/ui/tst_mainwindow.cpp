// SPDX-License-Identifier: GPL-3.0-or-later
#include "drivecombo.h"
#include "logview.h"
#include "mainwindow.h"
#include "showntooltip.h"
#include "windowfixture.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QTreeView>
#include <QWheelEvent>

namespace {

// Object names of the window's widgets. windowShell checks that each of them exists, and
// enablingRules walks only this list to collect the disabled ones, so a widget missing here is
// never checked for its enabled state.
const QStringList widgetMembers = {
    "versionCombo",  "descriptionLabel", "kickstartLabel",  "reloadButton",     "localImageCheck",
    "countCheck",    "allBlocksCheck",   "localImageEdit",  "localImageButton", "romEdit",
    "romButton",     "useExtCheck",      "extEdit",         "extButton",        "driveCombo",
    "refreshButton", "statusLabel",      "progressBar",     "logView",          "installButton",
    "cancelButton",  "copyLogButton",    "clearCacheButton"};

// The lsblk answer with two removable USB disks. 15931539456 bytes show as "15,9 GB" and
// 2199023255552 as "2.199,0 GB": decimal gigabytes with a German decimal comma and thousands dot.
// Tests derive other answers from it by byte replacement ("sdy" to "sdz", "STORAGE DEVICE" to a
// long name).
const QByteArray twoDrives = R"({"blockdevices": [
  {"name": "sdx", "path": "/dev/sdx", "size": 15931539456, "type": "disk", "rm": true, "hotplug": true,
   "tran": "usb", "vendor": "Generic", "model": "STORAGE DEVICE", "ro": false, "mountpoints": [null]},
  {"name": "sdy", "path": "/dev/sdy", "size": 2199023255552, "type": "disk", "rm": true, "hotplug": true,
   "tran": "usb", "vendor": "Big", "model": "Disk", "ro": false, "mountpoints": [null]}]})";

// First item of the card list whenever cards exist; its path data is empty, so choosing it means
// no card.
const QString placeholder = QStringLiteral("– Bitte Speicherkarte auswählen –");
// The only item the card list holds when no card is found; neither the placeholder nor the entry
// for several cards is added then.
const QString noCard = QStringLiteral("(keine Speicherkarte gefunden)");
// Logged when a refresh finds no card. driveRefreshWithoutDrives expects it exactly once for an
// empty answer and never when lsblk itself fails.
const QString noCardHint =
    QStringLiteral("Keine Speicherkarte gefunden. Eine eingesteckte Karte wird von selbst erkannt.");

// The file dialog lists its folder in the background and selects what its name field holds once
// the folder is there; it is ready when both files are listed.
bool hasListedFolder(QFileDialog *dialog)
{
    // Returns false while the list view cannot be found, so the readiness check simply waits
    // instead of dereferencing null.
    const auto *view = dialog->findChild<QAbstractItemView *>(QStringLiteral("listView"));
    // fileChoice creates exactly two files in a fresh folder, so two rows under the root index
    // mean the folder has been listed completely.
    return view && view->model()->rowCount(view->rootIndex()) == 2;
}

// Qt's own dialog gives its name column a few letters unless told otherwise.
bool showsWholeName(QFileDialog *dialog, const QString &name)
{
    // The details view; its first column holds the file names.
    const auto *details = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
    // Strictly wider than the name's pixel advance, so a name cut by even one letter counts as not
    // shown whole.
    return details && details->header()->sectionSize(0) > details->fontMetrics().horizontalAdvance(name);
}

} // namespace

// Drives the real window through its named child widgets. Each test builds its own window after
// init has reset the settings, the image cache and the fake lsblk answer. Dialogs are answered
// through the fixture's next-dialog hook before the action that opens them.
class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // The window reads its list from a file that does not exist, so loading ends at once.
    std::unique_ptr<MainWindow> makeWindow()
    {
        // Each call builds a new window, and the unique_ptr destroys it when the test returns, so
        // no window outlives its test.
        return std::make_unique<MainWindow>(
            QUrl::fromLocalFile(scratch.filePath(QStringLiteral("none.json"))),
            QUrl(QStringLiteral("https://images.example.org/tobra/")));
    }

    // One fake lsblk for the whole run, made once in initTestCase; each test changes only its
    // answer, and it must do so before the window is built.
    std::unique_ptr<FakeLsblk> lsblk;
    // Scratch folder for the whole run: it holds the redirected cache and the files that tests
    // write, and it is removed when the test object is destroyed.
    QTemporaryDir scratch;

private Q_SLOTS:
    // Runs once before all tests: it fixes where settings and the cache live and puts the fake
    // lsblk in place.
    void initTestCase()
    {
        // QSettings() with no arguments uses these names, so the tests and the window read and
        // write one and the same store.
        QCoreApplication::setOrganizationName(QStringLiteral("Drellwerk"));
        QCoreApplication::setApplicationName(QStringLiteral("TobraInstaller"));
        // Points the XDG cache folder into scratch, so the image cache used by clearCache and
        // emptied by init lies in the test's own folder.
        qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("cache"))));
        lsblk = std::make_unique<FakeLsblk>();
    }

    void init()
    {
        // Every test starts from first-start settings; firstStartShowsDefaults and
        // settingsRoundTrip depend on this.
        QSettings().clear();
        // An empty cache keeps clearCacheButton disabled, which enablingRules and clearCache
        // expect at the start.
        QDir(Installation::imageCache()).removeRecursively();
        // Without cards by default; tests that need cards set twoDrives before makeWindow, because
        // the window lists drives while it is being built.
        lsblk->answer(R"({"blockdevices": []})");
    }

    // One row per widget: its text (a line edit's placeholder), and the title of the group box
    // around it, or "" when it sits in no box. The '&' marks the Alt key.
    void widgetsCarryTheirTexts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("text");

        QTest::newRow("reloadButton") << "reloadButton"
                                      << "1. Version"
                                      << "&Neu laden";
        QTest::newRow("localImageCheck") << "localImageCheck"
                                         << "1. Version"
                                         << "&Lokale Image-Datei verwenden (ohne Download)";
        QTest::newRow("localImageButton") << "localImageButton"
                                          << "1. Version"
                                          << "&Auswählen …";
        QTest::newRow("romEdit") << "romEdit"
                                 << "2. ROM-Dateien"
                                 << "ROM-Datei (wird als Rom/rom.bin kopiert)";
        QTest::newRow("romButton") << "romButton"
                                   << "2. ROM-Dateien"
                                   << "Aus&wählen …";
        QTest::newRow("useExtCheck") << "useExtCheck"
                                     << "2. ROM-Dateien"
                                     << "Zusätzlich eine &ext.bin verwenden (z. B. bei AROS)";
        QTest::newRow("extEdit") << "extEdit"
                                 << "2. ROM-Dateien"
                                 << "Erweiterungs-ROM (wird als Rom/ext.bin kopiert)";
        QTest::newRow("extButton") << "extButton"
                                   << "2. ROM-Dateien"
                                   << "Auswä&hlen …";
        QTest::newRow("refreshButton") << "refreshButton"
                                       << "3. Speicherkarte"
                                       << "Ak&tualisieren";
        // The remaining rows have an empty group because these widgets lie outside the three
        // numbered boxes.
        QTest::newRow("allBlocksCheck") << "allBlocksCheck"
                                        << ""
                                        << "&Jedes Byte des Images schreiben, auch freien Platz";
        QTest::newRow("countCheck") << "countCheck"
                                    << ""
                                    << "Anonym mitzählen, wie oft Tobra installiert wird";
        QTest::newRow("cancelButton") << "cancelButton"
                                      << ""
                                      << "A&bbrechen";
        QTest::newRow("installButton") << "installButton"
                                       << ""
                                       << "&Installieren";
        QTest::newRow("copyLogButton") << "copyLogButton"
                                       << ""
                                       << "&Protokoll kopieren";
        QTest::newRow("clearCacheButton") << "clearCacheButton"
                                          << ""
                                          << "&Cache leeren";
    }

    // Texts (placeholder texts for line edits) and which group box holds each widget.
    void widgetsCarryTheirTexts()
    {
        // Fetched columns of the current row; the widget is looked up by the name in the first
        // column.
        QFETCH(QString, name);
        QFETCH(QString, group);
        QFETCH(QString, text);
        const auto window = makeWindow();
        QWidget *widget = member<QWidget>(*window, qPrintable(name));
        // Fail here rather than crash below when a name no longer matches a member.
        QVERIFY(widget);

        // A line edit's text property is its content, which is empty at first, so its placeholder
        // is compared instead; every other widget is compared through the generic "text" property.
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            QCOMPARE(edit->placeholderText(), text);
        else
            QCOMPARE(widget->property("text").toString(), text);

        // Walks up the parents to the nearest QGroupBox; box ends as null when none encloses the
        // widget, and it then compares equal to the empty group.
        QWidget *box = widget->parentWidget();
        while (box && !qobject_cast<QGroupBox *>(box))
            box = box->parentWidget();
        QCOMPARE(box ? static_cast<QGroupBox *>(box)->title() : QString(), group);
    }

    // Checks the window's fixed shape, independent of any data: title, class, members, tool tips,
    // default button and the ranges of the log and the bar.
    void windowShell()
    {
        const auto window = makeWindow();
        QCOMPARE(window->windowTitle(), QStringLiteral("Tobra Installer"));
        // A MainWindow that lacks its own Q_OBJECT would report its base class's name here.
        QCOMPARE(window->metaObject()->className(), "MainWindow");
        // Every name in widgetMembers must resolve to a widget; the failure message names the
        // missing one.
        for (const QString &name : widgetMembers)
            QVERIFY2(window->findChild<QWidget *>(name), qPrintable(name));

        auto *countCheck = member<QCheckBox>(*window, "countCheck");
        // Compared word for word, because it states exactly what is sent and stored.
        QCOMPARE(countCheck->toolTip(),
                 QStringLiteral("Nach einer erfolgreichen Installation wird nur der Name des "
                                "Images an den Server gemeldet. Gespeichert wird nur ein "
                                "Zähler pro Image."));
        // Only a phrase is checked here, so the rest of the tool tip can change without breaking
        // the test.
        QVERIFY(member<QCheckBox>(*window, "allBlocksCheck")->toolTip().contains("alte Inhalt der Karte"));
        // The default button is what makes Return start an installation from fields and lists (see
        // enterStartsTheInstallation).
        QVERIFY(member<QPushButton>(*window, "installButton")->isDefault());
        QVERIFY(!member<QPushButton>(*window, "cancelButton")->isEnabled());
        // The version list never loads from none.json, so no Kickstart is named.
        QVERIFY(member<QLabel>(*window, "kickstartLabel")->text().isEmpty());
        auto *log = member<QPlainTextEdit>(*window, "logView");
        QVERIFY(log->isReadOnly());
        // The log must show at least four lines of its own font.
        QVERIFY(log->minimumHeight() >= 4 * log->fontMetrics().lineSpacing());
        auto *bar = member<QProgressBar>(*window, "progressBar");
        // The range 0 to 100 makes the value a percentage, which progressBar compares directly.
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QVERIFY(!window->menuWidget());
    }

    // local and ext are the two check boxes, busySteps the setBusy calls made in order, and
    // disabled the expected disabled widgets without clearCacheButton, which the test adds. The
    // idle rows follow the check boxes: each unticked option disables its edit and button, a local
    // image disables the version list, and Cancel stays off while idle.
    void enablingRules_data()
    {
        QTest::addColumn<bool>("local");
        QTest::addColumn<bool>("ext");
        QTest::addColumn<QList<bool>>("busySteps");
        QTest::addColumn<QStringList>("disabled");

        // Nothing is chosen yet, so Install waits as well.
        const QStringList idleOff = {"localImageEdit", "localImageButton", "extEdit",
                                     "extButton",      "cancelButton",     "installButton"};
        // While busy, everything that shapes the run is disabled; cancelButton, countCheck,
        // copyLogButton and the display widgets are absent, so they stay enabled.
        const QStringList busy = {"reloadButton",   "refreshButton",    "versionCombo",    "driveCombo",
                                  "romButton",      "romEdit",          "localImageCheck", "useExtCheck",
                                  "localImageEdit", "localImageButton", "extEdit",         "extButton",
                                  "allBlocksCheck", "installButton"};
        QTest::newRow("idle") << false << false << QList<bool>{} << idleOff;
        QTest::newRow("local image") << true << false << QList<bool>{}
                                     << QStringList{"versionCombo", "extEdit", "extButton", "cancelButton",
                                                    "installButton"};
        QTest::newRow("ext rom") << false << true << QList<bool>{}
                                 << QStringList{"localImageEdit", "localImageButton", "cancelButton",
                                                "installButton"};
        // Both options are ticked, yet the busy list applies unchanged: while busy the option
        // states no longer matter.
        QTest::newRow("busy") << true << true << QList<bool>{true} << busy;
        // After busy and idle again, the idle state must be restored exactly, with nothing left
        // disabled by the run.
        QTest::newRow("busy, then idle") << false << false << QList<bool>{true, false} << idleOff;
        // Idle again with both options on: only the version list (hidden behind the local image),
        // Cancel and the still incomplete Install remain off.
        QTest::newRow("busy, then idle with local image")
            << true << true << QList<bool>{true, false}
            << QStringList{"versionCombo", "cancelButton", "installButton"};
    }

    // countCheck and the display widgets stay enabled whatever happens.
    void enablingRules()
    {
        QFETCH(bool, local);
        QFETCH(bool, ext);
        QFETCH(QList<bool>, busySteps);
        QFETCH(QStringList, disabled);
        const auto window = makeWindow();
        member<QCheckBox>(*window, "localImageCheck")->setChecked(local);
        member<QCheckBox>(*window, "useExtCheck")->setChecked(ext);
        // The options are set before any busy step, so the busy state has to override what they
        // enabled.
        for (bool busy : busySteps)
            window->setBusy(busy);

        // init emptied the cache, so this button is off in every row.
        disabled << "clearCacheButton"; // the cache is empty
        QStringList actual;
        // Collects the disabled widgets among the known members only.
        for (const QString &name : widgetMembers)
            if (!window->findChild<QWidget *>(name)->isEnabled())
                actual << name;
        // Both lists are sorted, so order does not matter but any extra or missing name fails.
        disabled.sort();
        actual.sort();
        QCOMPARE(actual, disabled);
    }

    // Relies on init having cleared the settings, so these are the values the window chooses by
    // itself.
    void firstStartShowsDefaults()
    {
        const auto window = makeWindow();
        QVERIFY(member<QLineEdit>(*window, "romEdit")->text().isEmpty());
        QVERIFY(member<QLineEdit>(*window, "extEdit")->text().isEmpty());
        QVERIFY(!member<QCheckBox>(*window, "useExtCheck")->isChecked());
        // Counting is opt-in: no consent before the user gives it.
        QVERIFY(!member<QCheckBox>(*window, "countCheck")->isChecked());
        // Only the bytes the image uses, unless asked.
        QVERIFY(!member<QCheckBox>(*window, "allBlocksCheck")->isChecked());
    }

    // Writes four keys, lets the window load them, changes some fields, closes the window and
    // checks what was written back.
    void settingsRoundTrip()
    {
        {
            // In its own scope, so this QSettings object is destroyed and its values written
            // before the window reads them.
            QSettings settings;
            settings.setValue("romPath", "/roms/kick.rom");
            settings.setValue("extPath", "/roms/ext.rom");
            settings.setValue("useExt", true);
            settings.setValue("countInstall", false);
        }
        const auto window = makeWindow();
        QCOMPARE(member<QLineEdit>(*window, "romEdit")->text(), QStringLiteral("/roms/kick.rom"));
        QCOMPARE(member<QLineEdit>(*window, "extEdit")->text(), QStringLiteral("/roms/ext.rom"));
        QVERIFY(member<QCheckBox>(*window, "useExtCheck")->isChecked());
        // extEdit follows the stored useExt value, so loading the settings also applies the
        // enabling rules.
        QVERIFY(member<QLineEdit>(*window, "extEdit")->isEnabled());
        QVERIFY(!member<QCheckBox>(*window, "countCheck")->isChecked());

        member<QLineEdit>(*window, "romEdit")->setText("/other/rom.bin");
        member<QCheckBox>(*window, "countCheck")->setChecked(true);
        member<QCheckBox>(*window, "allBlocksCheck")->setChecked(true);
        // The local image choice is set here but must not be saved: it is missing from the
        // expected keys below.
        member<QCheckBox>(*window, "localImageCheck")->setChecked(true);
        member<QLineEdit>(*window, "localImageEdit")->setText("/images/x.img");
        window->show();
        // Closing an idle window succeeds at once, and the settings are written on the close.
        QVERIFY(window->close());

        QSettings settings;
        // Exactly these five keys: no local image key is stored, and extPath keeps the value it
        // was loaded with.
        QCOMPARE(settings.allKeys(),
                 QStringList({"allBlocks", "countInstall", "extPath", "romPath", "useExt"}));
        QCOMPARE(settings.value("romPath").toString(), QStringLiteral("/other/rom.bin"));
        QCOMPARE(settings.value("extPath").toString(), QStringLiteral("/roms/ext.rom"));
        QCOMPARE(settings.value("useExt").toBool(), true);
        QCOMPARE(settings.value("countInstall").toBool(), true);
        QCOMPARE(settings.value("allBlocks").toBool(), true);
    }

    // quit picks which button the closing question gets: Yes ends the run and the window, No keeps
    // installing.
    void closeWhileBusy_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("go on installing") << false;
        QTest::newRow("cancel and quit") << true;
    }

    // A close during a run asks; only "Abbrechen und beenden" ends the run and the window.
    void closeWhileBusy()
    {
        QFETCH(bool, quit);
        const auto window = makeWindow();
        window->show();
        // Gives the close something to save, so the settings check below shows whether the close
        // really went through.
        member<QLineEdit>(*window, "romEdit")->setText("/roms/kick.rom");
        window->setBusy(true);

        QString title, text;
        QStringList buttons;
        // The handler records the question and its buttons, then answers; the window closes only
        // when Yes is clicked.
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            title = box->windowTitle();
            text = box->text();
            for (QAbstractButton *button : box->buttons())
                buttons << button->text();
            box->button(quit ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        // close() reports whether the window accepted the close.
        QCOMPARE(window->close(), quit);
        QCOMPARE(title, QStringLiteral("Tobra Installer"));
        QCOMPARE(text,
                 QStringLiteral("Es läuft gerade eine Installation. Wird sie abgebrochen, ist die Karte "
                                "danach womöglich nicht benutzbar."));
        // Sorted, so the comparison does not depend on the order in which the style lays out the
        // buttons.
        buttons.sort();
        QCOMPARE(buttons, QStringList({"&Weiter installieren", "Abbrechen und &beenden"}));
        QCOMPARE(window->isVisible(), !quit);
        // The settings are written only on a real close, so romPath is stored only in the quit
        // row.
        QCOMPARE(QSettings().contains("romPath"), quit);
        // After quitting, the run was cancelled and Cancel is off; after continuing, it stays
        // usable.
        QCOMPARE(member<QPushButton>(*window, "cancelButton")->isEnabled(), !quit);
        // Returns the window to idle before it is destroyed.
        window->setBusy(false);
    }

    // Escape asks before it cancels a run; Ctrl+Q closes an idle window.
    void keyboardEndsRunAndWindow()
    {
        const auto window = makeWindow();
        window->show();
        window->activateWindow();
        // Key clicks reach the window only once it is the active one.
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        window->setBusy(true);
        // Going busy puts the focus on Cancel; QTRY because the focus change may arrive through
        // the event loop.
        QTRY_COMPARE(QApplication::focusWidget(), member<QWidget>(*window, "cancelButton"));

        // Kept so the test can show below that the same run object is still there after declining.
        auto *installation = window->findChild<Installation *>();
        QString question;
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            question = box->text();
            box->button(QMessageBox::No)->click();
        });
        // Escape goes to the focused widget, which is Cancel here.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(question, QStringLiteral("Die Installation abbrechen?"));
        // A No leaves the run untouched: Cancel stays enabled and the installation object is the
        // same one.
        QVERIFY(member<QPushButton>(*window, "cancelButton")->isEnabled());
        QCOMPARE(window->findChild<Installation *>(), installation);
        window->setBusy(false);

        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // Ctrl+Q on an idle window closes it without asking; QTRY because the close may be
        // delivered later.
        QTest::keyClick(window.get(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!window->isVisible());
    }

    // Every button and every labelled field has an Alt key of its own.
    void altKeysAreUnique()
    {
        // Collects every widget whose text can carry an Alt key: push buttons, check boxes and
        // labels that have a buddy.
        const auto window = makeWindow();
        QStringList keys;
        QList<QWidget *> labelled;
        for (QPushButton *button : window->findChildren<QPushButton *>())
            labelled << button;
        for (QCheckBox *box : window->findChildren<QCheckBox *>())
            labelled << box;
        for (QLabel *label : window->findChildren<QLabel *>())
            if (label->buddy())
                labelled << label;
        for (QWidget *widget : labelled) {
            const QString text = widget->property("text").toString();
            // Only the first '&' counts, and the key is the character after it, e.g. "A&bbrechen"
            // gives 'b'.
            const qsizetype amp = text.indexOf('&');
            // No '&', or '&' as the last character, gives no key. That is allowed for a check box
            // or label (countCheck has none), but never for a push button.
            if (amp < 0 || amp + 1 >= text.size()) {
                QVERIFY2(!qobject_cast<QPushButton *>(widget), qPrintable(widget->objectName() + " " + text));
                continue;
            }
            // Lower-cased, because Alt+B and Alt+b are the same key.
            keys << text.at(amp + 1).toLower();
        }
        // At least 16 keys must be found, so the uniqueness check cannot pass by missing most
        // widgets.
        QVERIFY(keys.size() >= 16);
        // A set the same size as the list means no two widgets share a key.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
    }

    // The chosen card survives a refresh that still lists it, and falls back to the placeholder
    // when it is gone.
    void driveRefreshKeepsTheChosenDrive()
    {
        lsblk->answer(twoDrives);
        const auto window = makeWindow();
        auto *drives = member<QComboBox>(*window, "driveCombo");
        // Placeholder, one item per card, then the entry for several cards; the sizes are derived
        // as for twoDrives.
        QCOMPARE(itemTexts(drives), QStringList({placeholder, "Generic STORAGE DEVICE (15,9 GB) – /dev/sdx",
                                                 "Big Disk (2.199,0 GB) – /dev/sdy", "Mehrere Karten …"}));
        QCOMPARE(drives->currentIndex(), 0);
        // Items carry the device path in UserRole; the placeholder's is empty.
        QCOMPARE(drives->itemData(0, Qt::UserRole).toString(), QString());
        QCOMPARE(drives->itemData(2, Qt::UserRole).toString(), QStringLiteral("/dev/sdy"));
        // UserRole + 1 carries the size as a qint64; a 2 TB card (2199023255552 bytes) would not
        // fit a 32-bit int, hence the type check.
        const QVariant size = drives->itemData(2, Qt::UserRole + 1);
        QCOMPARE(size.typeId(), QMetaType::LongLong);
        QCOMPARE(size.toLongLong(), Q_INT64_C(2199023255552));

        drives->setCurrentIndex(2);
        // Recorded before the refresh to show that a refresh finding the same cards does not
        // change the status line.
        const QString status = member<QLabel>(*window, "statusLabel")->text();
        member<QPushButton>(*window, "refreshButton")->click();
        QCOMPARE(drives->currentData().toString(), QStringLiteral("/dev/sdy"));
        QCOMPARE(member<QLabel>(*window, "statusLabel")->text(), status);

        // The chosen sdy is replaced by sdz: the list still has four items, but the choice drops
        // back to the placeholder.
        lsblk->answer(QByteArray(twoDrives).replace("sdy", "sdz"));
        member<QPushButton>(*window, "refreshButton")->click();
        QCOMPARE(drives->count(), 4);
        QCOMPARE(drives->currentIndex(), 0);
    }

    // Two ways to end without cards: lsblk answers an empty list, or it cannot run at all.
    void driveRefreshWithoutDrives_data()
    {
        QTest::addColumn<bool>("lsblkFails");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("no drives") << false << noCardHint;
        QTest::newRow("lsblk fails") << true << "lsblk (Paket util-linux) konnte nicht ausgeführt werden";
    }

    void driveRefreshWithoutDrives()
    {
        QFETCH(bool, lsblkFails);
        QFETCH(QString, logLine);
        lsblk->answer(twoDrives);
        const auto window = makeWindow();
        auto *drives = member<QComboBox>(*window, "driveCombo");
        // A card is chosen first, so the test also shows that the choice is cleared.
        drives->setCurrentIndex(1);

        if (lsblkFails)
            lsblk->fail();
        else
            lsblk->answer(R"({"blockdevices": []})");
        member<QPushButton>(*window, "refreshButton")->click();
        // Without cards the list holds only the no-card item, so there is nothing to choose.
        QCOMPARE(itemTexts(drives), QStringList{noCard});
        QCOMPARE(drives->currentData().toString(), QString());
        // The last log line is the hint for an empty answer, or the lsblk failure line when it
        // could not run.
        QCOMPARE(logLines(*window).last(), logLine);
        // The hint appears exactly once for an empty answer; when lsblk fails, only the failure
        // line is logged.
        QCOMPARE(logLines(*window).count(noCardHint), lsblkFails ? 0 : 1);
    }

    // The arrow keys and the wheel stop at the last card: the entry for several cards, which
    // opens a dialog, is chosen from the open list only.
    void keysStopAtTheLastCard()
    {
        lsblk->answer(twoDrives);
        const auto window = makeWindow();
        window->show();
        auto *drives = member<QComboBox>(*window, "driveCombo");
        // Index 0 is the placeholder, 1 and 2 the cards, 3 the entry for several cards.
        QCOMPARE(drives->count(), 4); // none, two cards, several
        // Starts on the last card, right next to the entry for several cards.
        drives->setCurrentIndex(2);
        drives->setFocus();
        QTest::keyClick(drives, Qt::Key_Down);
        QTest::keyClick(drives, Qt::Key_End);
        // A wheel step of -120 is one notch towards the end of the list; the event is sent
        // directly to the combo.
        QWheelEvent wheel(QPointF(5, 5), drives->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(drives, &wheel);
        QTest::qWait(50);
        // No modal dialog opened, so none of the three moves reached the entry for several cards.
        QCOMPARE(QApplication::activeModalWidget(), nullptr);
        QCOMPARE(drives->currentIndex(), 2);
        // Moving up still works, so the keys are limited only at the last card.
        QTest::keyClick(drives, Qt::Key_Up);
        QCOMPARE(drives->currentIndex(), 1);
    }

    // Worked cases for the address replacement. The address runs from its scheme to whitespace, a
    // line break, a no-break space, a closing quote, a closing parenthesis or an angle bracket. A
    // trailing period is replaced with it. Only http, https and ftp are matched, in any letter
    // case, and a scheme with nothing after it stays.
    void redactAddresses_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("http") << "Fehler bei http://host/a.json."
                              << "Fehler bei [Adresse]";
        QTest::newRow("https, ends at a blank") << "https://h:8080/x?y=1 weg"
                                                << "[Adresse] weg";
        QTest::newRow("ftp in parentheses") << "(ftp://h/f.img) fehlt"
                                            << "([Adresse]) fehlt";
        QTest::newRow("several") << "http://a/1 und https://b/2"
                                 << "[Adresse] und [Adresse]";
        QTest::newRow("quotes and angles") << R"("http://a/1" 'https://b/2' <ftp://c/3>)"
                                           << R"("[Adresse]" '[Adresse]' <[Adresse]>)";
        QTest::newRow("capital schemes") << "HTTP://host/x Https://h/y fTp://h/z"
                                         << "[Adresse] [Adresse] [Adresse]";
        QTest::newRow("other scheme stays") << "file:///tmp/x.img"
                                            << "file:///tmp/x.img";
        QTest::newRow("scheme alone") << "http:// leer"
                                      << "http:// leer";
        QTest::newRow("line break ends it") << "http://a/1\nweiter"
                                            << "[Adresse]\nweiter";
        QTest::newRow("no-break space ends it")
            << QStringLiteral("http://a/1\u00A0weiter") << QStringLiteral("[Adresse]\u00A0weiter");
        QTest::newRow("no address") << "Bereit (3 Version(en) gefunden)"
                                    << "Bereit (3 Version(en) gefunden)";
    }

    // A static function, so no window is needed to check the replacement.
    void redactAddresses()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(LogView::redactAddresses(text), expected);
    }

    // The status line shows the address, the log only its replacement, after an HH:mm:ss stamp.
    void statusAndLogLine()
    {
        const auto window = makeWindow();
        // The second argument is the bar's percentage.
        window->setStatus(QStringLiteral("Lade http://host/x.img herunter …"), 42);
        // The status line keeps the real address, since it is not copied; only the log replaces
        // it.
        QCOMPARE(member<QLabel>(*window, "statusLabel")->text(),
                 QStringLiteral("Lade http://host/x.img herunter …"));
        QCOMPARE(member<QProgressBar>(*window, "progressBar")->value(), 42);
        // Takes the text after the last newline, which is the line just logged.
        const QString last = member<QPlainTextEdit>(*window, "logView")->toPlainText().section('\n', -1);
        // Hours 00 to 23, minutes and seconds 00 to 59, one space, then the text with its address
        // replaced.
        const QRegularExpression line(
            QStringLiteral("^([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d Lade \\[Adresse\\] herunter …$"));
        QVERIFY2(line.match(last).hasMatch(), qPrintable(last));
    }

    // Version titles, archive entries and server texts reach the status line and the boxes: they
    // show as written, never as markup (a big heading, a picture, a live link).
    void outsideTextIsPlain()
    {
        // A heading, an image and a link: each would visibly change if the text were rendered as
        // markup.
        const QString text =
            QStringLiteral("<h1>FERTIG</h1> <img src=\"x.png\"> <a href=\"http://x\">x.img</a>");
        const auto window = makeWindow();
        window->show();
        window->setStatus(text, 0);
        auto *status = member<QLabel>(*window, "statusLabel");
        // Plain text format, so the tags show as characters instead of being rendered.
        QCOMPARE(status->textFormat(), Qt::PlainText);
        QCOMPARE(status->text(), text);

        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            shown = box->text();
            format = box->textFormat();
            box->accept();
        });
        // A failed finish with this text as its message makes the window show it in a message box.
        Q_EMIT window->findChild<Installation *>()->finished(false, text);
        QCOMPARE(format, Qt::PlainText);
        QCOMPARE(shown,
                 QStringLiteral("<h1>FERTIG</h1> <img src=\"x.png\"> <a href=\"[Adresse]\">x.img</a>"));
    }

    // Each row leaves out one requirement, or none. The hint column names the one hint label that
    // must be visible, and "" means every hint is hidden and Install is enabled.
    void hintsAndInstall_data()
    {
        QTest::addColumn<QString>("rom");  // "" none, else a file name below the scratch folder
        QTest::addColumn<bool>("ext");     // the ext.bin option ticked, its field empty
        QTest::addColumn<int>("drive");    // the card list's index
        QTest::addColumn<QString>("hint"); // object name of the hint that shows
        QTest::addColumn<QString>("text");
        QTest::newRow("no ROM") << "" << false << 1 << "romHint"
                                << "Bitte eine Kickstart-ROM-Datei wählen.";
        QTest::newRow("no ext.bin") << "kick.rom" << true << 1 << "extHint"
                                    << "Bitte eine Erweiterungs-ROM-Datei wählen.";
        QTest::newRow("no card") << "kick.rom" << false << 0 << "driveHint"
                                 << "Bitte eine Speicherkarte wählen.";
        QTest::newRow("all set") << "kick.rom" << false << 1 << ""
                                 << "";
    }

    // Install is usable only with image, ROM files and card set; what is missing shows beside it.
    void hintsAndInstall()
    {
        QFETCH(QString, rom);
        QFETCH(bool, ext);
        QFETCH(int, drive);
        QFETCH(QString, hint);
        QFETCH(QString, text);
        lsblk->answer(twoDrives);
        // 256 KiB of one byte value: a size that romDoubts accepts without a hint, so only the
        // tested requirement is missing.
        QFile file(scratch.filePath("kick.rom"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(QByteArray(262144, '\x11')) == 262144);
        file.close();
        const auto window = makeWindow();
        window->show();
        // The ROM file also serves as the local image: the image path is set, but its content is
        // not a card image.
        member<QCheckBox>(*window, "localImageCheck")->setChecked(true);
        member<QLineEdit>(*window, "localImageEdit")->setText(scratch.filePath("kick.rom"));
        // An empty rom column clears the field; otherwise the field gets the file in scratch.
        member<QLineEdit>(*window, "romEdit")->setText(rom.isEmpty() ? QString() : scratch.filePath(rom));
        member<QCheckBox>(*window, "useExtCheck")->setChecked(ext);
        // 0 is the placeholder (no card), 1 the first card of twoDrives.
        member<QComboBox>(*window, "driveCombo")->setCurrentIndex(drive);

        // Install is enabled exactly when no hint shows.
        QCOMPARE(member<QPushButton>(*window, "installButton")->isEnabled(), hint.isEmpty());
        for (const char *name : {"romHint", "extHint", "driveHint"}) {
            auto *label = member<QLabel>(*window, name);
            // isVisible needs the shown window; name == hint compares through QString, so ""
            // matches no name.
            QCOMPARE(label->isVisible(), name == hint);
            if (name == hint)
                QCOMPARE(label->text(), text);
        }
        // The ROM is no card image: said beside the field when chosen, refused with the focus there.
        const QString noImage =
            QStringLiteral("„kick.rom“ ist kein Speicherkarten-Image für Tobra: Es fehlt eine "
                           "Partitionstabelle mit einer FAT-Partition, die den Ordner „Rom“ "
                           "enthält.");
        // The image check runs apart from the install hints and shows its reason in every row.
        QCOMPARE(member<QLabel>(*window, "localImageHint")->text(), noImage);
        // Only the complete row goes on to press Install.
        if (!hint.isEmpty())
            return;
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QString refusal;
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            refusal = box->text();
            box->accept();
        });
        // Install is enabled, but the image check refuses the start with the same text as the
        // hint.
        member<QPushButton>(*window, "installButton")->click();
        QCOMPARE(refusal, noImage);
        // After the refusal, the focus moves to the field that needs changing.
        QCOMPARE(window->focusWidget(), member<QWidget>(*window, "localImageEdit"));
    }

    // The listed image needs 1000000000 bytes. 16777216 bytes show as 16,8 MB and 134217728 as
    // 134,2 MB, both below a gigabyte and marked too small. 15931539456 shows as 15,9 GB. The
    // labels of the card's partitions follow the "·", quoted.
    void cardSizes_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("16 MiB, too small")
            << Q_INT64_C(16777216) << "Card X (16,8 MB, zu klein) – /dev/sdx · „FOTOS“, „BOOT“";
        QTest::newRow("128 MiB, too small")
            << Q_INT64_C(134217728) << "Card X (134,2 MB, zu klein) – /dev/sdx · „FOTOS“, „BOOT“";
        QTest::newRow("16 GB") << Q_INT64_C(15931539456) << "Card X (15,9 GB) – /dev/sdx · „FOTOS“, „BOOT“";
    }

    // Sizes below a gigabyte read in MB; a card smaller than the listed image says so.
    void cardSizes()
    {
        QFETCH(qint64, size);
        QFETCH(QString, text);
        // The size is spliced into an lsblk answer for one card with two labelled partitions.
        lsblk->answer(QByteArray(R"({"blockdevices": [{"name": "sdx", "path": "/dev/sdx", "size": )") +
                      QByteArray::number(size) +
                      R"(, "type": "disk", "rm": true, "vendor": "Card", "model": "X", "ro": false,
                         "mountpoints": [null], "children": [
                           {"name": "sdx1", "type": "part", "label": "FOTOS", "mountpoints": [null]},
                           {"name": "sdx2", "type": "part", "label": "BOOT", "mountpoints": [null]}]}]})");
        // A real version list in its own folder, so loading succeeds and the image size is known.
        QTemporaryDir dir;
        QFile list(dir.filePath("tobra.json"));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write(
            R"({"schema": 1, "versions": [{"title": "Tobra", "image": "t.img", "image_size": 1000000000}]})");
        list.close();
        MainWindow window(QUrl::fromLocalFile(list.fileName()), QUrl("https://images.example.org/"));
        auto *drives = member<QComboBox>(window, "driveCombo");
        // Waits for the list to load; only then can the card text say whether the card is too
        // small.
        QTRY_COMPARE(member<QComboBox>(window, "versionCombo")->count(), 1);
        QCOMPARE(itemTexts(drives), QStringList({placeholder, text}));
        drives->setCurrentIndex(1);
        // Too small means fewer bytes than the listed image_size of 1000000000.
        const bool tooSmall = size < 1000000000;
        // The hint uses whole megabytes by integer division: 16777216 / 1000000 gives "16 MB",
        // while the card text rounds the same size to "16,8 MB".
        QCOMPARE(member<QLabel>(window, "driveHint")->text(),
                 tooSmall ? QStringLiteral("Die Karte ist zu klein: %1 MB statt mindestens 1.000 MB.")
                                .arg(size / 1000000)
                          : QString());
    }

    // The two accepted sizes give no hint. 262155 bytes fits none of the four sizes, shown as
    // "262.155". The picture row keeps the size right (8 + 262136 = 262144 bytes), so only its
    // content can trigger the hint, and the text row is 256 KiB of letters.
    void romDoubts_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("hint");
        const QString start = QStringLiteral("„kick.rom“ ist wohl kein Kickstart-ROM: ");
        QTest::newRow("256 KiB") << QByteArray(262144, '\x11') << "";
        QTest::newRow("2 MiB") << QByteArray(2097152, '\x11') << "";
        QTest::newRow("odd size") << QByteArray(262155, '\x11')
                                  << start +
                                         "Die Datei ist 262.155 Bytes groß; Kickstart-ROMs haben 256 KiB, "
                                         "512 KiB, 1 MiB oder 2 MiB.";
        QTest::newRow("picture") << QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(262136, '\0')
                                 << start + "Die Datei ist ein Bild oder Dokument.";
        QTest::newRow("text") << QByteArray(262144, 'a') << start + "Die Datei enthält nur Text.";
    }

    // A ROM that cannot be a Kickstart is named beside its field; the warning before the question
    // can be passed.
    void romDoubts()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, hint);
        QFile file(scratch.filePath("kick.rom"));
        // Truncate, because the same scratch file is rewritten by each row and by other tests.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                file.write(content) == content.size());
        file.close();
        const auto window = makeWindow();
        // Setting the text alone triggers the check; no button is needed.
        member<QLineEdit>(*window, "romEdit")->setText(file.fileName());
        QCOMPARE(member<QLabel>(*window, "romHint")->text(), hint);
    }

    // A ROM file that is missing or empty is named beside its field at once, for the Kickstart and
    // the extension ROM alike; "~/" stands for the home folder, as in a shell.
    void romFileHints_data()
    {
        // <scratch> is replaced by the scratch path before use; "~/" paths rely on HOME, which the
        // test points at its own folder.
        QTest::addColumn<QString>("typed"); // <scratch> stands for the test's folder
        QTest::addColumn<QString>("hint");
        QTest::newRow("missing") << "<scratch>/fehlt.rom"
                                 << "Die Datei wurde nicht gefunden.";
        QTest::newRow("empty") << "<scratch>/leer.rom"
                               << "Die Datei ist leer.";
        QTest::newRow("in the home folder") << "~/kick.rom"
                                            << "";
        QTest::newRow("missing in the home folder") << "~/fehlt.rom"
                                                    << "Die Datei wurde nicht gefunden.";
    }

    void romFileHints()
    {
        QFETCH(QString, typed);
        QFETCH(QString, hint);
        QTemporaryDir home;
        const QByteArray oldHome = qgetenv("HOME");
        // HOME points at an empty temporary folder, so "~/" can only reach the files made here.
        qputenv("HOME", QFile::encodeName(home.path()));
        // Restores HOME when the test returns, also when a QCOMPARE returns early.
        const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });
        // A valid-size ROM exists only in the fake home, so the "~/kick.rom" row passes only if
        // "~" is expanded to HOME.
        QFile kick(home.filePath("kick.rom"));
        QVERIFY(kick.open(QIODevice::WriteOnly) && kick.write(QByteArray(262144, '\x11')) == 262144);
        kick.close();
        // Created and closed at once, leaving a file of zero bytes.
        QFile empty(scratch.filePath("leer.rom"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        const auto window = makeWindow();
        const QString path = QString(typed).replace("<scratch>", scratch.path());
        member<QLineEdit>(*window, "romEdit")->setText(path);
        QCOMPARE(member<QLabel>(*window, "romHint")->text(), hint);
        // Ticked, so the extension field applies the same checks to the same typed path.
        member<QCheckBox>(*window, "useExtCheck")->setChecked(true);
        member<QLineEdit>(*window, "extEdit")->setText(path);
        QCOMPARE(member<QLabel>(*window, "extHint")->text(), hint);
    }

    // The chosen card keeps its size and device in view however long its name.
    void longCardNameIsElided()
    {
        // Sixty 'M's, a wide letter, make the card name far longer than the combo can show.
        lsblk->answer(QByteArray(twoDrives).replace("STORAGE DEVICE", QByteArray(60, 'M')));
        const auto window = makeWindow();
        window->resize(640, window->height());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // shownText is the text the combo actually draws after shortening.
        auto *drives = qobject_cast<DriveCombo *>(member<QComboBox>(*window, "driveCombo"));
        drives->setCurrentIndex(1);
        const QString shown = drives->shownText();
        // The device and size stay at the end, and the ellipsis (U+2026) shows that the name part
        // was cut instead.
        QVERIFY2(shown.endsWith(" (15,9 GB) – /dev/sdx") && shown.contains(QChar(0x2026)), qPrintable(shown));
        // The shortened text fits the combo's width.
        QVERIFY(drives->fontMetrics().horizontalAdvance(shown) < drives->width());
    }

    // A hint longer than its field wraps and shows whole, on as many lines as the width needs.
    void longHintWraps()
    {
        const auto window = makeWindow();
        window->resize(640, window->height());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // With no list loaded, the version hint shows why no version is available.
        auto *hint = member<QLabel>(*window, "versionHint");
        // QTRY, because loading the list ends through the event loop.
        QTRY_VERIFY(hint->isVisible());
        QCOMPARE(hint->text(),
                 QStringLiteral("Keine Version verfügbar: Bitte „Neu laden“ klicken oder eine lokale "
                                "Image-Datei verwenden."));
        const QFontMetrics metrics = hint->fontMetrics();
        // The text is wider than the label, so it can show whole only by wrapping.
        QVERIFY(metrics.horizontalAdvance(hint->text()) > hint->width());
        // Wrapped at the label's width, with a tall enough box that no line is cut, giving the
        // height the text needs.
        const QRect needed =
            metrics.boundingRect(QRect(0, 0, hint->width(), 10000), Qt::TextWordWrap, hint->text());
        // QTRY, because the layout may grow the label only after pending events.
        QTRY_VERIFY2(hint->height() >= needed.height(),
                     qPrintable(QString("%1 < %2").arg(hint->height()).arg(needed.height())));
        // At least two lines, so the test really covers wrapping.
        QVERIFY(needed.height() >= 2 * metrics.lineSpacing());
    }

    void logKeepsTheLast500Lines()
    {
        const auto window = makeWindow();
        auto *log = member<QPlainTextEdit>(*window, "logView");
        // 600 lines into a log that keeps 500.
        for (int i = 1; i <= 600; ++i)
            member<LogView>(*window, "logView")->appendLine(QStringLiteral("Zeile %1").arg(i));
        QCOMPARE(log->blockCount(), 500);
        // The oldest 100 lines are dropped: 600 - 500 + 1 = 101 is the first line kept.
        QCOMPARE(logLines(*window).first(), QStringLiteral("Zeile 101"));
        QCOMPARE(logLines(*window).last(), QStringLiteral("Zeile 600"));
    }

    // The log shows its last line as lines come and as it is made smaller (rows of cards take
    // its room), unless the user has scrolled up to read; scrolled back down it follows again.
    void logFollowsNewLines()
    {
        // A bare LogView, so the window's layout plays no part.
        LogView log;
        log.resize(400, 300);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        QScrollBar *bar = log.verticalScrollBar();
        // Forty lines are more than 300 pixels hold, so there is something to scroll.
        for (int i = 1; i <= 40; ++i)
            log.appendLine(QStringLiteral("Zeile %1").arg(i));
        QCOMPARE(bar->value(), bar->maximum());
        // Shrinking changes the maximum; QTRY because the view follows it after the resize is
        // handled.
        log.resize(400, 120);
        QTRY_COMPARE(bar->value(), bar->maximum());
        log.appendLine(QStringLiteral("Zusammenfassung"));
        QCOMPARE(bar->value(), bar->maximum());

        // A page up stands in for a user scrolling up to read.
        bar->triggerAction(QAbstractSlider::SliderPageStepSub);
        const int readAt = bar->value();

        QVERIFY(readAt < bar->maximum());
        log.appendLine(QStringLiteral("FEHLER: später"));
        // A new line and a smaller view must both leave the reading position where it is.
        log.resize(400, 100);
        QCOMPARE(bar->value(), readAt);

        // Back at the bottom, new lines are followed again.
        bar->triggerAction(QAbstractSlider::SliderToMaximum);
        log.appendLine(QStringLiteral("letzte Zeile"));
        QCOMPARE(bar->value(), bar->maximum());
    }

    // The bar takes done * 100 / total, truncated: 1 of 3 gives 33, and 31914983424 of 31914983425
    // gives 99, not 100. That row would overflow if the product were held in a 32-bit int. An
    // unknown (-1) or zero total gives 0 and the status shows only the bytes done. Large sizes
    // show whole MB ("31.915"), small ones one decimal ("7,0").
    void progressBar_data()
    {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("status");
        const QString writing = QStringLiteral("Schreibe auf die Karte … ");
        QTest::newRow("one third") << qint64(1) << qint64(3) << 33 << writing + "0,0 von 0,0 MB";
        QTest::newRow("above 2^31 bytes")
            << Q_INT64_C(31914983424) << Q_INT64_C(31914983425) << 99 << writing + "31.915 von 31.915 MB";
        QTest::newRow("complete") << qint64(500) << qint64(500) << 100 << writing + "0,0 von 0,0 MB";
        QTest::newRow("unknown total") << qint64(7000000) << qint64(-1) << 0 << writing + "7,0 MB";
        QTest::newRow("zero total") << qint64(0) << qint64(0) << 0 << writing + "0,0 MB";
    }

    // Driven through the signals of the window's installation: the status line shows the sizes,
    // the bar the percentage and which of the steps runs.
    void progressBar()
    {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, expected);
        QFETCH(QString, status);
        const auto window = makeWindow();
        // countCheck is unticked here.
        member<QCheckBox>(*window, "countCheck")->setChecked(false);
        auto *installation = window->findChild<Installation *>();
        // The writing step sets the bar's format to "Schritt 2 von 3", so writing is the second of
        // three steps.
        Q_EMIT installation->stepChanged(Installation::Step::Writing,
                                         QStringLiteral("Schreibe auf die Karte …"));
        Q_EMIT installation->progress(done, total);
        auto *bar = member<QProgressBar>(*window, "progressBar");
        QCOMPARE(bar->value(), expected);
        // %p is replaced by Qt with the bar's percentage.
        QCOMPARE(bar->format(), QStringLiteral("Schritt 2 von 3 · %p %"));
        QCOMPARE(member<QLabel>(*window, "statusLabel")->text(), status);
        // Which side sets the pace changes the text, not the figures.
        Q_EMIT installation->activityChanged(
            QStringLiteral("Schreibe auf die Karte … Die Karte bestimmt das Tempo."));
        // The activity text takes the place of the step text, and the figures after it stay as
        // they were.
        QCOMPARE(member<QLabel>(*window, "statusLabel")->text(),
                 QString(status).replace("… ", "… Die Karte bestimmt das Tempo. "));
    }

    // Each row names the button, the field it fills, the dialog's title and filters, and a long
    // file name that suits the field and would be cut at the default column width.
    void fileChoice_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("filters");
        QTest::addColumn<QString>("longName"); // a file that suits the field
        const QString longRom = "kickstart-3.1-a1200-40.068-aus-dem-nachlass-zweite-sicherung.rom";
        const QStringList romFilters = {"ROM-Dateien (*.rom *.bin)", "Alle Dateien (*)"};
        const QStringList imageFilters = {"Images (*.img *.img.xz *.img.zst *.img.gz *.img.bz2 *.zip)",
                                          "Alle Dateien (*)"};
        QTest::newRow("rom") << "romButton"
                             << "romEdit"
                             << "ROM-Datei wählen" << romFilters << longRom;
        QTest::newRow("ext") << "extButton"
                             << "extEdit"
                             << "Erweiterungs-ROM wählen" << romFilters << longRom;
        QTest::newRow("image") << "localImageButton"
                               << "localImageEdit"
                               << "Image-Datei wählen" << imageFilters
                               << "tobra-3.2.1-2026-11-01-raspberrypi4-400-zweite-auflage.img";
    }

    // The dialog starts at the field's file and shows long names whole; a chosen file replaces the
    // text, a cancel keeps it.
    void fileChoice()
    {
        QFETCH(QString, button);
        QFETCH(QString, field);
        QFETCH(QString, title);
        QFETCH(QStringList, filters);
        QFETCH(QString, longName);
        // Qt's dialog keeps its column widths from the last time: each row opens it for the first.
        QSettings(QSettings::UserScope, QStringLiteral("QtProject")).remove(QStringLiteral("FileDialog"));
        QTemporaryDir dir;
        // The folder holds exactly these two files, which hasListedFolder relies on.
        const QString first = dir.filePath("first.img"), second = dir.filePath(longName);
        // Opening for writing creates each file empty; it is closed when the QFile leaves scope.
        for (const QString &path : {first, second}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const auto window = makeWindow();
        window->show();
        // Both options are ticked so every field and button in the rows is enabled.
        member<QCheckBox>(*window, "localImageCheck")->setChecked(true);
        member<QCheckBox>(*window, "useExtCheck")->setChecked(true);
        auto *edit = member<QLineEdit>(*window, qPrintable(field));
        // The dialog must preselect this file, which selectedFiles shows below.
        edit->setText(first);

        QStringList seen;
        onNextDialog<QFileDialog>(
            [&](QFileDialog *dialog) {
                // Records what the user sees: title, filters, preselected file and whether the
                // name column shows the long name whole.
                seen << dialog->windowTitle() << dialog->nameFilters() << dialog->selectedFiles()
                     << (showsWholeName(dialog, longName) ? "whole names" : "names cut");
                // As a user would: the name typed into the focused name field.
                dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(second);
                static_cast<QDialog *>(dialog)->accept(); // QFileDialog hides it
            },
            // Only a focused name field drops the preselected file when a name is typed: before the
            // dialog is active, typing would add the name to the selection and keep the first file.
            [&](QFileDialog *dialog) {
                // The handler runs only once the folder is listed, the column is wide and the name
                // field has the focus.
                return hasListedFolder(dialog) && showsWholeName(dialog, longName) &&
                       dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->hasFocus();
            });
        member<QPushButton>(*window, qPrintable(button))->click();
        // The expected order matches what the handler recorded: title, filters, the preselected
        // first file, then the column check.
        QCOMPARE(seen, QStringList() << title << filters << first << "whole names");
        QCOMPARE(edit->text(), second);

        // A cancelled dialog must leave the field's text unchanged.
        onNextDialog<QFileDialog>([](QFileDialog *dialog) { dialog->reject(); });
        member<QPushButton>(*window, qPrintable(button))->click();
        QCOMPARE(edit->text(), second);
    }

    // With its field empty, a dialog starts in the folder a file of its kind was last taken from.
    void fileDialogRemembersItsFolder()
    {
        QTemporaryDir dir;
        const QString rom = dir.filePath("kick.rom");
        QFile file(rom);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const auto window = makeWindow();
        window->show();
        // Ticked so that the extension's button is enabled.
        member<QCheckBox>(*window, "useExtCheck")->setChecked(true);

        // The Kickstart dialog takes kick.rom from the temporary folder.
        onNextDialog<QFileDialog>([&](QFileDialog *dialog) {
            dialog->selectFile(rom);
            static_cast<QDialog *>(dialog)->accept();
        });
        member<QPushButton>(*window, "romButton")->click();
        QCOMPARE(member<QLineEdit>(*window, "romEdit")->text(), rom);

        QString startedIn;
        // The extension field is still empty, so its dialog starts in the remembered folder.
        onNextDialog<QFileDialog>([&](QFileDialog *dialog) {
            startedIn = dialog->directory().absolutePath();
            dialog->reject();
        });
        member<QPushButton>(*window, "extButton")->click();
        // The Kickstart ROM and the extension ROM share one remembered folder, stored as
        // "romFolder"; the absolute paths are compared, so separators and relative forms do not
        // matter.
        QCOMPARE(startedIn, QDir(dir.path()).absolutePath());
        QCOMPARE(QSettings().value("romFolder").toString(), QDir(dir.path()).absolutePath());
    }

    // A name ending in ':' is the text of the label that labels the control; the others are the
    // controls' own accessible names.
    void accessibleNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("spoken");
        QTest::newRow("versionCombo") << "versionCombo"
                                      << "Version:";
        QTest::newRow("localImageEdit") << "localImageEdit"
                                        << "Lokale Image-Datei";
        QTest::newRow("localImageButton") << "localImageButton"
                                          << "Lokale Image-Datei auswählen";
        QTest::newRow("romEdit") << "romEdit"
                                 << "Kickstart-ROM-Datei";
        QTest::newRow("romButton") << "romButton"
                                   << "Kickstart-ROM-Datei auswählen";
        QTest::newRow("extEdit") << "extEdit"
                                 << "Erweiterungs-ROM-Datei";
        QTest::newRow("extButton") << "extButton"
                                   << "Erweiterungs-ROM-Datei auswählen";
        QTest::newRow("driveCombo") << "driveCombo"
                                    << "Speicherkarte:";
        QTest::newRow("refreshButton") << "refreshButton"
                                       << "Speicherkarten neu suchen";
        QTest::newRow("progressBar") << "progressBar"
                                     << "Fortschritt";
        QTest::newRow("logView") << "logView"
                                 << "Protokoll";
        QTest::newRow("copyLogButton") << "copyLogButton"
                                       << "Protokoll in die Zwischenablage kopieren";
        QTest::newRow("clearCacheButton") << "clearCacheButton"
                                          << "Image-Cache leeren";
        QTest::newRow("installButton") << "installButton"
                                       << "Installieren";
        QTest::newRow("useExtCheck") << "useExtCheck"
                                     << "Zusätzlich eine ext.bin verwenden (z. B. bei AROS)";
    }

    // What a screen reader says for each control, as Qt's accessibility layer hands it on: its
    // name or, for a list (whose name on Linux is its current item), the label it is labelled by.
    void accessibleNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, spoken);
        const auto window = makeWindow();
        window->show();
        // The interface a screen reader is handed for the widget.
        QAccessibleInterface *control =
            QAccessible::queryAccessibleInterface(member<QWidget>(*window, qPrintable(name)));
        QVERIFY(control);
        // Starts with the control's own name and adds the names of every label that labels it.
        QStringList said = {control->text(QAccessible::Name)};
        for (const auto &relation : control->relations(QAccessible::Label))
            said << relation.first->text(QAccessible::Name);
        // Passes if any of the names matches; on failure all of them are printed.
        QVERIFY2(said.contains(spoken), qPrintable(said.join(" | ")));
    }

    // The key on the left focuses the widget on the right: E and L are the check boxes' own keys,
    // the rest belong to the labels of the fields.
    void mnemonics_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("focused");
        QTest::newRow("Alt+V") << int(Qt::Key_V) << "versionCombo";
        QTest::newRow("Alt+E") << int(Qt::Key_E) << "useExtCheck";
        QTest::newRow("Alt+M") << int(Qt::Key_M) << "localImageEdit";
        QTest::newRow("Alt+K") << int(Qt::Key_K) << "romEdit";
        QTest::newRow("Alt+R") << int(Qt::Key_R) << "extEdit";
        QTest::newRow("Alt+S") << int(Qt::Key_S) << "driveCombo";
        QTest::newRow("Alt+L") << int(Qt::Key_L) << "localImageCheck";
    }

    // Each label's mnemonic takes the keyboard to its field.
    void mnemonics()
    {
        QFETCH(int, key);
        QFETCH(QString, focused);
        lsblk->answer(twoDrives);
        const auto window = makeWindow();
        // Each field is enabled only with its option on; the version list only without a local image.
        member<QCheckBox>(*window, "localImageCheck")->setChecked(focused == "localImageEdit");
        member<QCheckBox>(*window, "useExtCheck")->setChecked(true);
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        // The focus starts away from every target, so a moved focus shows the key worked.
        member<QPushButton>(*window, "installButton")->setFocus();
        // Sent to the window, which dispatches the mnemonic as the application would.
        QTest::keyClick(window.get(), Qt::Key(key), Qt::AltModifier);
        // QTRY, because the focus may move only after events; a missing focus widget compares as
        // an empty name.
        QTRY_COMPARE(QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString(),
                     focused);
    }

    // Return presses the default Install button from fields, the card list, check boxes and
    // Install itself, but on another button it presses that button.
    void enterStartsTheInstallation_data()
    {
        QTest::addColumn<QString>("focused");
        QTest::addColumn<bool>("installs");
        QTest::newRow("in a field") << "romEdit" << true;
        QTest::newRow("on the card list") << "driveCombo" << true;
        QTest::newRow("on a check box") << "countCheck" << true;
        QTest::newRow("on the default button") << "installButton" << true;
        QTest::newRow("on another button clicks that one") << "copyLogButton" << false;
    }

    void enterStartsTheInstallation()
    {
        QFETCH(QString, focused);
        QFETCH(bool, installs);
        lsblk->answer(twoDrives);
        const auto window = makeWindow();
        // Everything is set, so Install is usable; the missing image file then refuses the start.
        member<QCheckBox>(*window, "localImageCheck")->setChecked(true);
        // The image does not exist, so a started installation ends in a refusal box instead of
        // writing to a card.
        member<QLineEdit>(*window, "localImageEdit")->setText(scratch.filePath("missing.img"));
        member<QLineEdit>(*window, "romEdit")->setText(scratch.filePath("kick.rom"));
        member<QComboBox>(*window, "driveCombo")->setCurrentIndex(1);
        window->show();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        QWidget *widget = member<QWidget>(*window, qPrintable(focused));
        widget->setFocus();
        // The focus is set only once the window is active; QTRY waits for it.
        QTRY_VERIFY(widget->hasFocus());
        // Counts the clicks on both buttons, so the test sees which one Return reached.
        QSignalSpy install(member<QPushButton>(*window, "installButton"), &QPushButton::clicked);
        QSignalSpy copy(member<QPushButton>(*window, "copyLogButton"), &QPushButton::clicked);
        // Answers the refusal that follows a click on Install, so the test does not block on it.
        if (installs)
            onNextDialog<QMessageBox>([](QMessageBox *box) { box->accept(); });
        QTest::keyClick(widget, Qt::Key_Return);
        // Exactly one of the two buttons is clicked.
        QCOMPARE(install.count(), installs ? 1 : 0);
        QCOMPARE(copy.count(), installs ? 0 : 1);
    }

    // onto is the widget the file is dropped on, file its name in scratch, field the line edit
    // that should receive the path and check the box that should be ticked; "" means none. Dropped
    // onto a field or its button, any file lands in that field. Dropped on the log, the name
    // decides, with case ignored ("Tobra.IMG.xz" is an image), and an unknown kind is refused.
    void drops_data()
    {
        QTest::addColumn<QString>("onto");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("check");
        QTest::newRow("rom onto its field") << "romEdit"
                                            << "kick.rom"
                                            << "romEdit"
                                            << "";
        QTest::newRow("any file onto the ext field") << "extEdit"
                                                     << "aros-ext.dat"
                                                     << "extEdit"
                                                     << "useExtCheck";
        QTest::newRow("onto the choose button beside a field") << "extButton"
                                                               << "ext.bin"
                                                               << "extEdit"
                                                               << "useExtCheck";
        QTest::newRow("image onto its field") << "localImageEdit"
                                              << "tobra.img"
                                              << "localImageEdit"
                                              << "localImageCheck";
        QTest::newRow("image onto the log") << "logView"
                                            << "Tobra.IMG.xz"
                                            << "localImageEdit"
                                            << "localImageCheck";
        QTest::newRow("rom onto the log") << "logView"
                                          << "kick31.bin"
                                          << "romEdit"
                                          << "";
        QTest::newRow("unknown kind onto the log") << "logView"
                                                   << "notes.txt"
                                                   << ""
                                                   << "";
    }

    // A file dropped onto a field lands there; dropped elsewhere, its name decides.
    void drops()
    {
        QFETCH(QString, onto);
        QFETCH(QString, file);
        QFETCH(QString, field);
        QFETCH(QString, check);
        const auto window = makeWindow();
        window->show();
        // The file need not exist; only the dropped path is checked.
        const QString path = scratch.filePath(file);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path)});
        QWidget *target = member<QWidget>(*window, qPrintable(onto));
        // The target's centre in window coordinates, because both events are sent to the window,
        // which finds the widget under that point.
        const QPointF at = target->mapTo(window.get(), target->rect().center());
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        // The drag is accepted on entering even for a file that the drop will refuse.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &drop);

        // The drop is accepted only when a field takes the file.
        QCOMPARE(drop.isAccepted(), !field.isEmpty());
        // Only the target field gets the path; every other field stays empty.
        for (const char *name : {"romEdit", "extEdit", "localImageEdit"})
            QCOMPARE(member<QLineEdit>(*window, name)->text(), name == field ? path : QString());
        // Only the expected option is ticked; a drop onto romEdit ticks none.
        for (const char *name : {"useExtCheck", "localImageCheck"})
            QCOMPARE(member<QCheckBox>(*window, name)->isChecked(), name == check);
    }

    // An image opened from the file manager is chosen as the local image, as a drop would.
    void opensImage()
    {
        const auto window = makeWindow();
        const QString image = scratch.filePath("bild.img.xz");
        // The path does not need to exist; opening only sets the field and ticks the option, as a
        // drop would.
        window->openImage(image);
        QCOMPARE(member<QLineEdit>(*window, "localImageEdit")->text(), image);
        QVERIFY(member<QCheckBox>(*window, "localImageCheck")->isChecked());
        QCOMPARE(member<QLineEdit>(*window, "romEdit")->text(), QString());
    }

    void noDropsWhileBusy()
    {
        const auto window = makeWindow();
        // While busy, a drag is refused already on entering.
        window->setBusy(true);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(scratch.filePath("kick.rom"))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        QVERIFY(!enter.isAccepted());
        // Returns the window to idle before it is destroyed.
        window->setBusy(false);
    }

    // The clipboard gets the log as shown: a pasted log keeps the addresses hidden.
    void copyLogCopiesWhatIsShown()
    {
        const auto window = makeWindow();
        // The upper-case scheme must be replaced too.
        member<LogView>(*window, "logView")->appendLine(QStringLiteral("Lade HTTPS://host/x.img herunter …"));
        member<QPushButton>(*window, "copyLogButton")->click();
        // Split on line breaks, dropping empty pieces such as the one after a trailing newline.
        const QStringList copied = QGuiApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(copied.size(), logLines(*window).size());
        QVERIFY2(copied.last().endsWith(" Lade [Adresse] herunter …"), qPrintable(copied.last()));
        // The host appears nowhere in the clipboard, not just on the last line.
        QVERIFY(!QGuiApplication::clipboard()->text().contains("host"));
        // The copy is confirmed with a tool tip.
        QCOMPARE(QToolTip::text(), QStringLiteral("Das Protokoll ist in der Zwischenablage."));
    }

    void clearCache_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }

    // The button offers the cache once a run has filled it and empties it only after a Yes.
    void clearCache()
    {
        QFETCH(bool, confirm);
        const auto window = makeWindow();
        window->show();
        auto *button = member<QPushButton>(*window, "clearCacheButton");
        // The cache is empty at the start (init removed it), so the button is off.
        QVERIFY(!button->isEnabled());

        const QString cache = Installation::imageCache();
        QVERIFY(QDir().mkpath(cache));
        // A file with a 64-letter name in the cache folder.
        QFile image(cache + "/" + QString(64, 'a'));
        // 1900000000 bytes made sparse with resize, so it takes almost no disk space yet counts as
        // 1,9 GB (1900000000 / 10^9).
        QVERIFY(image.open(QIODevice::WriteOnly) && image.resize(Q_INT64_C(1900000000))); // sparse
        image.close();
        // While busy, the button stays off even though the cache is full.
        window->setBusy(true);
        QVERIFY(!button->isEnabled());
        // Becoming idle again checks the cache and enables the button.
        window->setBusy(false);
        QVERIFY(button->isEnabled());
        // The tool tip names the cache folder in native separators and its size.
        QCOMPARE(shownToolTip(button->toolTip()),
                 QStringLiteral("Die zwischengespeicherten Images in „%1“ löschen (1,9 GB)")
                     .arg(QDir::toNativeSeparators(cache)));

        QString question;
        // Answers the question with Yes or No as the row says.
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            question = box->text();
            box->button(confirm ? QMessageBox::Yes : QMessageBox::No)->click();
        });
        button->click();
        QCOMPARE(question, QStringLiteral("Die zwischengespeicherten Images (1,9 GB) löschen? Eine spätere "
                                          "Installation lädt ihr Image dann neu herunter."));
        // Yes deletes the file and No keeps it; afterwards the button is on only while the cache
        // still holds something.
        QCOMPARE(image.exists(), !confirm);
        QCOMPARE(button->isEnabled(), !confirm);
        // Only an emptied cache is logged, with the space freed.
        QCOMPARE(logLines(*window).contains(QStringLiteral("Cache geleert: 1,9 GB freigegeben.")), confirm);
    }
};

// Builds the application object and runs each private slot in declaration order, with init before
// each test and every _data function feeding its test row by row.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
