// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "cardrows.h"
#include "drivepicker.h"
#include "filefield.h"
#include "hintlabel.h"
#include "logview.h"
#include "messages.h"
#include "namedwidgets.h"
#include "privatefolder.h"
#include "stopsignals.h"
#include "versioncombo.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// The pattern list is what suits() matches a dropped file's name against, so a file named like
// "os.img.xz" or "set.zip" goes to the image field when it is dropped outside any field.
const FileKind imageKind = {QStringLiteral("Lokale Image-Datei"),
                            QString(),
                            QStringLiteral("Image-Datei wählen"),
                            QStringLiteral("Images"),
                            {QStringLiteral("*.img"), QStringLiteral("*.img.xz"), QStringLiteral("*.img.zst"),
                             QStringLiteral("*.img.gz"), QStringLiteral("*.img.bz2"),
                             QStringLiteral("*.zip")},
                            QStringLiteral("imageFolder"),
                            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)};
// Its patterns are matched by dropTarget(), so a file ending in .rom or .bin that is dropped
// outside a field lands in the ROM field.
const FileKind romKind = {QStringLiteral("Kickstart-ROM-Datei"),
                          QStringLiteral("ROM-Datei (wird als Rom/rom.bin kopiert)"),
                          QStringLiteral("ROM-Datei wählen"),
                          QStringLiteral("ROM-Dateien"),
                          {QStringLiteral("*.rom"), QStringLiteral("*.bin")},
                          QStringLiteral("romFolder"),
                          QDir::homePath()};
// Uses the same patterns and the same "romFolder" key as romKind. Because the patterns are the
// same, dropTarget() never picks this field by name: a ROM file reaches it only when dropped on
// it.
const FileKind extKind = {QStringLiteral("Erweiterungs-ROM-Datei"),
                          QStringLiteral("Erweiterungs-ROM (wird als Rom/ext.bin kopiert)"),
                          QStringLiteral("Erweiterungs-ROM wählen"),
                          QStringLiteral("ROM-Dateien"),
                          {QStringLiteral("*.rom"), QStringLiteral("*.bin")},
                          QStringLiteral("romFolder"),
                          QDir::homePath()};

// Gives the label columns of the grids one width, so that the fields line up; a file field's grid
// has its label in column 0 as well.
void alignLabelColumns(const QList<QWidget *> &groups)
{
    // Holds each group's own grid and the inner grid of every file field in it. A file field spans
    // column 0 of its group, so its label sits in its own grid and has to be aligned there.
    QList<QGridLayout *> grids;
    for (QWidget *group : groups) {
        grids << qobject_cast<QGridLayout *>(group->layout());
        for (FileField *field : group->findChildren<FileField *>())
            grids << qobject_cast<QGridLayout *>(field->layout());
    }
    // Takes the widest label's size hint. Example: labels of 90 and 120 pixels give every grid a
    // column 0 at least 120 wide.
    int width = 0;
    for (const QGridLayout *grid : grids)
        for (int row = 0; row < grid->rowCount(); ++row) {
            // Spanning items, such as a file field or a checkbox over three columns, are returned
            // here too. They are not labels and are skipped, as are empty cells, which give null.
            const QLayoutItem *item = grid->itemAtPosition(row, 0);
            if (const auto *label = qobject_cast<const QLabel *>(item ? item->widget() : nullptr))
                width = qMax(width, label->sizeHint().width());
        }
    for (QGridLayout *grid : grids)
        grid->setColumnMinimumWidth(0, width);
}

// A scroll area that asks for all of its content's height, so that the window opens without a
// scroll bar where the screen has room (a plain one asks for at most 24 lines).
class ContentScroll : public QScrollArea
{
public:
    // Adds the frame on both sides and the width of a vertical bar. When the screen is too short
    // and the bar appears, it then takes that reserved room instead of squeezing the content. No
    // horizontal bar is ever shown, so no height is added for one.
    QSize sizeHint() const override
    {
        const int frame = 2 * frameWidth();
        return widget()->sizeHint() + QSize(frame + verticalScrollBar()->sizeHint().width(), frame);
    }
};

} // namespace

// The order matters. The widgets must exist before settings fill them and before
// makeInstallation() ties the count checkbox to the installation. Signals are connected before the
// drive list is refreshed and before the version list is loaded, so their first results are
// handled.
MainWindow::MainWindow(const QUrl &listUrl, const QUrl &imageBaseUrl, QWidget *parent)
    : QMainWindow(parent), configUrl(listUrl), imageBase(imageBaseUrl)
{
    setWindowTitle(windowName);
    buildWidgets();
    readSettings();
    makeInstallation();
    connectSignals();
    updateEnabled();
    updateCacheButton();
    drivePicker->refresh();
    drivePicker->startWatching();
    loadConfig();
}

MainWindow::~MainWindow() = default;

// Only the log grows and shrinks with the window. Below its smallest height the content scrolls,
// while the consent and the buttons below it stay in view on small and scaled screens.
void MainWindow::buildWidgets()
{
    // The scroll area takes all spare height. The checkboxes and buttons added after it sit
    // outside it, so scrolling never moves them out of view.
    auto *central = new QWidget;
    auto *rows = new QVBoxLayout(central);
    rows->addWidget(buildScrolledContent(), 1);

    allBlocksCheck = named<QCheckBox>("allBlocksCheck",
                                      QStringLiteral("&Jedes Byte des Images schreiben, auch freien Platz"));
    allBlocksCheck->setToolTip(
        QStringLiteral("Der alte Inhalt der Karte wird dann überall überschrieben. Das dauert länger: "
                       "Sonst werden nur die Teile des Images geschrieben und geprüft, die Daten tragen."));
    rows->addWidget(allBlocksCheck);
    countCheck =
        named<QCheckBox>("countCheck", QStringLiteral("Anonym mitzählen, wie oft Tobra installiert wird"));
    countCheck->setToolTip(
        QStringLiteral("Nach einer erfolgreichen Installation wird nur der Name des Images an "
                       "den Server gemeldet. Gespeichert wird nur ein Zähler pro Image."));
    rows->addWidget(countCheck);
    rows->addLayout(buildButtonRow());
    setCentralWidget(central);
    // The line edits refuse drops, so every drop reaches dropEvent() here, which picks the field.
    setAcceptDrops(true);
    fitBoldText(this);
}

QWidget *MainWindow::buildScrolledContent()
{
    auto *content = new QWidget;
    auto *rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    drivePicker = new DrivePicker;
    // Label alignment runs only after every group is built, because it looks for the FileField
    // children inside them.
    const QList<QWidget *> groups = {buildVersionGroup(), buildRomGroup(), drivePicker};
    for (QWidget *group : groups)
        rows->addWidget(group);
    alignLabelColumns(groups);

    // May carry a version title or a server's text, and wraps rather than widen the window.
    statusLabel = named<HintLabel>("statusLabel");
    // This is only the first text. The status a refused start puts back is idleStatus, which
    // setStatus() keeps.
    statusLabel->setText(QStringLiteral("Bereit"));
    rows->addWidget(statusLabel);
    progressBar = named<QProgressBar>("progressBar");
    progressBar->setRange(0, 100);
    progressBar->setFormat(QStringLiteral("%p %"));
    progressBar->setAccessibleName(QStringLiteral("Fortschritt"));
    rows->addWidget(progressBar);
    cardRows = new CardRows;
    rows->addWidget(cardRows);
    logView = new LogView;
    // The log is the only stretching row inside the content, so extra window height goes to it
    // alone.
    rows->addWidget(logView, 1);

    scrollArea = named<ContentScroll>("scrollArea");
    scrollArea->setFrameShape(QFrame::NoFrame);
    scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A resizable widget follows the viewport's width. With the horizontal bar off, long texts
    // must wrap instead of scrolling sideways.
    scrollArea->setWidgetResizable(true);
    scrollArea->setWidget(content);
    return scrollArea;
}

QWidget *MainWindow::buildVersionGroup()
{
    auto *group = new QGroupBox(QStringLiteral("1. Version"));
    auto *grid = new QGridLayout(group);
    grid->setColumnStretch(1, 1);

    versionCombo = named<VersionCombo>("versionCombo");
    reloadButton =
        namedButton("reloadButton", QStringLiteral("&Neu laden"), QStringLiteral("Versionsliste neu laden"));
    grid->addWidget(buddyLabel(QStringLiteral("&Version:"), versionCombo), 0, 0);
    grid->addWidget(versionCombo, 0, 1);
    grid->addWidget(reloadButton, 0, 2);

    // The list's description of the version, from the server: below the box, hidden without one.
    descriptionLabel = namedHint("descriptionLabel");
    grid->addWidget(descriptionLabel, 1, 1, 1, 2);
    kickstartLabel = named<QLabel>("kickstartLabel");
    kickstartLabel->setTextFormat(Qt::PlainText); // the text comes from the server
    grid->addWidget(new QLabel(QStringLiteral("Benötigtes Kickstart:")), 2, 0);
    grid->addWidget(kickstartLabel, 2, 1, 1, 2);
    versionHint = namedHint("versionHint");
    grid->addWidget(versionHint, 3, 1, 1, 2);

    localImageCheck =
        named<QCheckBox>("localImageCheck", QStringLiteral("&Lokale Image-Datei verwenden (ohne Download)"));
    grid->addWidget(localImageCheck, 4, 0, 1, 3);

    localImageField = new FileField(QStringLiteral("I&mage-Datei:"), "localImageEdit", "localImageButton",
                                    "localImageHint", imageKind, QStringLiteral("&Auswählen …"));
    // The image field is enabled only while the checkbox is ticked. Dropping a file on it ticks
    // the box.
    localImageField->setOption(localImageCheck);
    grid->addWidget(localImageField, 5, 0, 1, 3);
    return group;
}

QWidget *MainWindow::buildRomGroup()
{
    auto *group = new QGroupBox(QStringLiteral("2. ROM-Dateien"));
    auto *grid = new QGridLayout(group);
    grid->setColumnStretch(1, 1);

    romField = new FileField(QStringLiteral("&Kickstart-ROM:"), "romEdit", "romButton", "romHint", romKind,
                             QStringLiteral("Aus&wählen …"));
    grid->addWidget(romField, 0, 0, 1, 2);

    useExtCheck = named<QCheckBox>("useExtCheck",
                                   QStringLiteral("Zusätzlich eine &ext.bin verwenden (z. B. bei AROS)"));
    grid->addWidget(useExtCheck, 1, 0, 1, 2);

    extField = new FileField(QStringLiteral("E&rweiterungs-ROM:"), "extEdit", "extButton", "extHint", extKind,
                             QStringLiteral("Auswä&hlen …"));
    extField->setOption(useExtCheck);
    // When the extension field is empty, its dialog opens in the folder of the Kickstart ROM file.
    extField->setStartBeside(romField);
    grid->addWidget(extField, 2, 0, 1, 2);
    return group;
}

QLayout *MainWindow::buildButtonRow()
{
    auto *row = new QHBoxLayout;
    copyLogButton = namedButton("copyLogButton", QStringLiteral("&Protokoll kopieren"),
                                QStringLiteral("Protokoll in die Zwischenablage kopieren"));
    row->addWidget(copyLogButton);
    clearCacheButton = namedButton("clearCacheButton", QStringLiteral("&Cache leeren"),
                                   QStringLiteral("Image-Cache leeren"));
    row->addWidget(clearCacheButton);
    row->addStretch();
    cancelButton = namedButton("cancelButton", QStringLiteral("A&bbrechen"));
    cancelButton->setEnabled(false);
    row->addWidget(cancelButton);
    installButton = namedButton("installButton", QStringLiteral("&Installieren"));
    installButton->setDefault(true);
    row->addWidget(installButton);
    return row;
}

void MainWindow::readSettings()
{
    useOwnSettings();
    const QSettings settings;
    // Stored paths are put back as typed, without checks. Field signals are not connected yet, so
    // readiness is first worked out by updateEnabled() in the constructor.
    romField->setPath(settings.value(QStringLiteral("romPath")).toString());
    extField->setPath(settings.value(QStringLiteral("extPath")).toString());
    useExtCheck->setChecked(settings.value(QStringLiteral("useExt"), false).toBool());
    // Consent is asked, never presumed: unticked until the user ticks it.
    countCheck->setChecked(settings.value(QStringLiteral("countInstall"), false).toBool());
    allBlocksCheck->setChecked(settings.value(QStringLiteral("allBlocks"), false).toBool());
}

void MainWindow::writeSettings() const
{
    QSettings settings;
    // Saves the raw text, not path(). A "~/…" entry stays as written and is expanded again when
    // read.
    settings.setValue(QStringLiteral("romPath"), romField->edit()->text());
    settings.setValue(QStringLiteral("extPath"), extField->edit()->text());
    settings.setValue(QStringLiteral("useExt"), useExtCheck->isChecked());
    settings.setValue(QStringLiteral("countInstall"), countCheck->isChecked());
    settings.setValue(QStringLiteral("allBlocks"), allBlocksCheck->isChecked());
}

void MainWindow::connectSignals()
{
    connect(reloadButton, &QPushButton::clicked, this, &MainWindow::loadConfig);
    connect(&listLoader, &VersionListLoader::loaded, this, &MainWindow::onListLoaded);
    connect(&listLoader, &VersionListLoader::keptListOffered, this, &MainWindow::onKeptListOffered);
    connect(&listLoader, &VersionListLoader::failed, this, &MainWindow::onListFailed);
    // Choosing another version updates what the window shows for it.
    connect(versionCombo, &QComboBox::currentIndexChanged, this, &MainWindow::onVersionChanged);
    connect(localImageCheck, &QCheckBox::toggled, this, &MainWindow::updateEnabled);
    connect(useExtCheck, &QCheckBox::toggled, this, &MainWindow::updateReadiness);
    // For each file field, a drop is logged and any change of path rechecks whether installing can
    // start.
    for (FileField *field : {localImageField, romField, extField}) {
        connect(field, &FileField::fileDropped, this,
                [this](const QString &file) { appendLog(QStringLiteral("Datei übernommen: %1").arg(file)); });
        connect(field, &FileField::pathChanged, this, &MainWindow::updateReadiness);
    }
    connect(drivePicker, &DrivePicker::logLine, this, &MainWindow::appendLog);
    connect(drivePicker, &DrivePicker::chosenChanged, this, &MainWindow::updateReadiness);
    connect(installButton, &QPushButton::clicked, this, &MainWindow::install);
    connect(cancelButton, &QPushButton::clicked, this, &MainWindow::cancel);
    connect(copyLogButton, &QPushButton::clicked, this, &MainWindow::copyLog);
    // Goes through close(), so during a run closeEvent() still asks before ending it.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &MainWindow::close);
    connect(clearCacheButton, &QPushButton::clicked, this, &MainWindow::clearCache);
    // A stop signal ends a run and closes the window, without the question a user's close gets.
    connect(StopSignals::instance(), &StopSignals::received, this, &MainWindow::stopOnSignal);
    // The rows of the cards and a status that wraps lengthen the content during a run: it stays
    // scrolled to its end, where they are.
    connect(scrollArea->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
        // Only during a run is the content kept at its end. When idle, a growing range leaves the
        // user's scroll position alone.
        if (busy)
            scrollArea->verticalScrollBar()->setValue(maximum);
    });
    // While nothing comes, progress is not reported: the status is looked at once a second.
    connect(&stallCheck, &QTimer::timeout, this, [this] {
        // Runs once a second between setBusy(true) and setBusy(false). The text is replaced only
        // once the meter counts the wait as a stall.
        meter.setWaiting(installation->waitingFor());
        if (meter.isStalled())
            statusLabel->setText(meter.text());
    });
}

void MainWindow::updateEnabled()
{
    // The version is not chosen while a local image is used, nor while a run is busy.
    versionCombo->setEnabled(!localImageCheck->isChecked() && !busy);
    updateReadiness();
}

// While busy only cancelling, the counter consent and the display stay usable.
void MainWindow::setBusy(bool b)
{
    // Set first: updateCacheButton() and updateEnabled() below read it.
    busy = b;
    if (!b) {
        // Takes back the percentage that showPercent() put in the title, and the step text that
        // onStepChanged() put into the bar's format.
        setWindowTitle(windowName);
        progressBar->setFormat(QStringLiteral("%p %"));
    }
    cancelButton->setEnabled(b);
    if (b) {
        cancelButton->setFocus();
        // Where the content scrolls, the run's status, progress, card rows and log come into view.
        scrollArea->verticalScrollBar()->setValue(scrollArea->verticalScrollBar()->maximum());
        // Starts the once-a-second stall check connected in connectSignals().
        stallCheck.start(1000);
    } else {
        stallCheck.stop();
    }
    updateCacheButton(); // a run that ends may have filled the cache
    // The list mixes QPushButton and QCheckBox pointers, so its element type must be named: a bare
    // braced list could not be deduced.
    for (QWidget *widget :
         std::initializer_list<QWidget *>{reloadButton, localImageCheck, useExtCheck, allBlocksCheck})
        widget->setEnabled(!b);
    // Locking a field overrides its option checkbox, and unlocking gives the checkbox back its
    // say.
    for (FileField *field : {localImageField, romField, extField})
        field->setLocked(b);
    drivePicker->setBusy(b);
    // Runs last, so the version box and readiness see the new busy state.
    updateEnabled();
}

void MainWindow::setStatus(const QString &text, int percent)
{
    // While idle, the latest status is remembered. A refused start puts it back, so an earlier
    // run's end does not stay on screen.
    if (!busy)
        idleStatus = text;
    statusLabel->setText(text);
    showPercent(percent);
    appendLog(text);
}

// While a run is busy, the title carries the percentage too: it shows in the task bar.
void MainWindow::showPercent(int percent)
{
    progressBar->setValue(percent);
    // Example: at 42 the title reads "42 % – " followed by the window name.
    if (busy)
        setWindowTitle(QStringLiteral("%1 % – %2").arg(percent).arg(windowName));
}

void MainWindow::appendLog(const QString &text)
{
    logView->appendLine(text);
}

void MainWindow::copyLog()
{
    logView->copyToClipboard();
    showFeedback(copyLogButton, QStringLiteral("Das Protokoll ist in der Zwischenablage."));
}

void MainWindow::showProgress(qint64 done, qint64 total)
{
    // A false result means nothing new to show. A negative percent means an unknown total, and the
    // bar keeps its last value.
    if (!meter.update(done, total))
        return;
    statusLabel->setText(meter.text());
    if (meter.percent() >= 0)
        showPercent(meter.percent());
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Any plain Return or Enter that a focused child leaves unhandled starts the installation,
    // provided the button allows it. With Shift or Ctrl held, the key passes on.
    if (enter && event->modifiers() == Qt::NoModifier && installButton->isEnabled()) {
        installButton->click();
        return;
    }
    // Escape during a run cancels only after asking. When idle, it goes to the base class.
    if (event->key() == Qt::Key_Escape && busy) {
        if (askChoice(this, QMessageBox::Question, QStringLiteral("Die Installation abbrechen?"),
                      QStringLiteral("Installation &abbrechen"), QStringLiteral("&Weiter installieren")))
            cancel();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // Only the first URL counts, and it must be a local file. Nothing is accepted during a run.
    if (!busy && !urls.isEmpty() && urls.first().isLocalFile())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    // Checked again, since a run may have started while the drag was held.
    if (busy || urls.isEmpty() || !urls.first().isLocalFile())
        return;
    const QString file = urls.first().toLocalFile();
    FileField *field = dropTarget(event->position().toPoint(), file);
    if (!field)
        return;
    // Setting the path also ticks the field's option box, so dropping an image turns on the
    // local-image mode.
    field->takeDroppedFile(file);
    event->acceptProposedAction();
}

void MainWindow::openImage(const QString &path)
{
    // Acts like a drop on the image field: the path is set, the local-image box is ticked and
    // fileDropped is emitted.
    localImageField->takeDroppedFile(path);
}

// The field under the drop, else the one the file's name suits; none for another kind of file.
FileField *MainWindow::dropTarget(const QPoint &position, const QString &file) const
{
    const QList<FileField *> fields = {localImageField, romField, extField};
    const QWidget *under = childAt(position);
    // A hit on the field itself or on any child of it wins, whatever the file's name. Example: a
    // "kick.rom" dropped on the extension edit goes there, not to the ROM field.
    for (FileField *field : fields)
        if (under && (under == field || field->isAncestorOf(under)))
            return field;
    // The extension field is left out because its patterns equal the ROM field's. The image field
    // is tried first: "a.img" dropped on the log goes there, "kick.bin" goes to the ROM field.
    for (FileField *field : {localImageField, romField})
        if (field->suits(file))
            return field;
    return nullptr;
}

// A close during a run asks first: it ends the run, and the card may be left half-written.
void MainWindow::closeEvent(QCloseEvent *event)
{
    if (busy &&
        !askChoice(this, QMessageBox::Warning,
                   QStringLiteral("Es läuft gerade eine Installation. Wird sie abgebrochen, ist die "
                                  "Karte danach womöglich nicht benutzbar."),
                   QStringLiteral("Abbrechen und &beenden"), QStringLiteral("&Weiter installieren"))) {
        // Declining the question keeps the window open and the run going.
        event->ignore();
        return;
    }
    if (busy)
        stopRun();
    // Settings are written on every close that goes through, including one after a stop signal.
    writeSettings();
    event->accept();
}
