// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardrows.h"

#include "drivecombo.h"
#include "namedwidgets.h"

#include <QGridLayout>
#include <QProgressBar>
#include <algorithm>

namespace {

using Stage = Installation::CardReport::Stage;

// With 1000 steps, int(share * 1000) keeps a tenth of a percent; the "%p %" format still shows
// whole percent.
constexpr int barSteps = 1000;
constexpr int barWidthChars = 12;

} // namespace

DriveLabel::DriveLabel(const DriveInfo &shown, QWidget *parent) : QLabel(parent), drive(shown)
{
    setTextFormat(Qt::PlainText); // names come from the device
    setToolTip(plainToolTip(driveText(drive, 0)));
    // An ignored horizontal policy lets the label shrink below its full text; minimumSizeHint
    // gives the floor.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setText(driveText(drive, 0));
}

QSize DriveLabel::minimumSizeHint() const
{
    // The floor is the text fitted into 1 pixel: the name cut to six characters and "…", with size
    // and device whole.
    return QSize(fontMetrics().horizontalAdvance(driveText(drive, 0, fontMetrics(), 1)),
                 QLabel::minimumSizeHint().height());
}

void DriveLabel::resizeEvent(QResizeEvent *event)
{
    // The text is worked out again from the drive each time, so a wider label gets back what a
    // narrower one cut off.
    setText(driveText(drive, 0, fontMetrics(), width()));
    QLabel::resizeEvent(event);
}

StateLabel::StateLabel(QWidget *parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText); // a reason may quote the helper or the device
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The minimum width fits the longest usual state with a speed, so that state shows without
    // elision.
    setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("wird geschrieben · 99,9 MB/s")));
}

void StateLabel::setState(const QString &shown, const QString &whole)
{
    // The full line is kept so resizeEvent can elide it afresh instead of eliding already elided
    // text.
    line = shown;
    setToolTip(plainToolTip(whole));
    // Before the first layout width() may still be 0, so at least the minimum width is used.
    setText(fontMetrics().elidedText(line, Qt::ElideRight, qMax(width(), minimumWidth())));
}

QSize StateLabel::minimumSizeHint() const
{
    return QSize(minimumWidth(), fontMetrics().height());
}

void StateLabel::resizeEvent(QResizeEvent *event)
{
    setText(fontMetrics().elidedText(line, Qt::ElideRight, width()));
    QLabel::resizeEvent(event);
}

CardRows::CardRows(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("cardRows"));
    grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    // Spare width goes two parts to the name column and one to the state column; the bar column
    // keeps its fixed width.
    grid->setColumnStretch(0, 2);
    grid->setColumnStretch(1, 1);
    // Stays hidden until start() is given two or more cards.
    hide();
}

void CardRows::clear()
{
    for (Row &row : rows) {
        // Deleting a widget also takes it out of the grid, so the next start() fills rows from 0
        // again.
        delete row.nameLabel;
        delete row.stateLabel;
        delete row.cardBar;
    }
    rows.clear();
}

void CardRows::start(const QList<DriveInfo> &cards)
{
    clear();
    // With one card or none the widget hides and keeps no rows, so showReport ignores every index.
    setVisible(cards.size() > 1);
    if (cards.size() < 2)
        return;
    for (const DriveInfo &card : cards) {
        auto *nameLabel = named<DriveLabel>("nameLabel", card);
        auto *stateLabel = named<StateLabel>("stateLabel");
        auto *cardBar = named<QProgressBar>("cardBar");
        cardBar->setRange(0, barSteps);
        cardBar->setFormat(QStringLiteral("%p %"));
        cardBar->setAccessibleName(QStringLiteral("Fortschritt %1").arg(card.path));
        cardBar->setFixedWidth(fontMetrics().averageCharWidth() * barWidthChars);
        // A row's index is its card's position in cards, which is the index showReport expects.
        const int line = int(rows.size());
        grid->addWidget(nameLabel, line, 0);
        grid->addWidget(stateLabel, line, 1);
        grid->addWidget(cardBar, line, 2);
        // The row starts as Waiting, so the first Waiting report does not restart its meter.
        rows.push_back({nameLabel, stateLabel, cardBar, Stage::Waiting, ProgressMeter()});
        Installation::CardReport waiting;
        waiting.drive = card;
        // An empty report with only the drive set shows "wartet" and an empty bar.
        showReport(line, waiting);
    }
}

// How far the card has come of what it needs, its image written and then read back: its bar, like
// the run's, never goes back.
double CardRows::cardShare(const Installation::CardReport &report)
{
    // Write and read-back each count for half; with total 100 and done 40, writing gives 40/200 =
    // 0.2 and verifying gives 140/200 = 0.7. A total of 0 would divide by zero, which is why
    // showReport checks total first.
    const double through =
        report.stage == Stage::Verifying ? double(report.total + report.done) : double(report.done);
    return through / (2.0 * double(report.total));
}

// The speed is measured within each stage: writing and reading back run at their own pace.
void CardRows::showReport(int index, const Installation::CardReport &report)
{
    // An index without a row is ignored.
    if (index < 0 || index >= int(rows.size()))
        return;
    Row &row = rows.at(std::size_t(index));
    // The meter restarts when the stage changes, e.g. Writing to Verifying, so the read-back speed
    // is not averaged with the write speed.
    if (report.stage != row.stage)
        row.meter.start(QString());
    row.stage = report.stage;
    row.meter.update(report.done, report.total);
    const QString text = stateText(report, row.meter);
    // A failed card's row keeps to one line; its whole reason is in the tool tip and in the log.
    row.stateLabel->setState(text.section(QLatin1Char('\n'), 0, 0), text);
    // Called on every report, so a bar goes back to normal whenever the stage is not Failed.
    showFailed(row.cardBar, report.stage == Stage::Failed);
    const bool moving = report.stage == Stage::Writing || report.stage == Stage::Verifying;
    // A failed card, or a moving one with total 0, keeps the value it had.
    if (report.stage == Stage::Verified)
        row.cardBar->setValue(barSteps);
    else if (moving && report.total > 0)
        row.cardBar->setValue(int(cardShare(report) * barSteps));
    else if (report.stage == Stage::Waiting)
        row.cardBar->setValue(0);
}

// A failed card's bar stops where it was, grey, and says so.
void CardRows::showFailed(QProgressBar *bar, bool failed)
{
    bar->setEnabled(!failed);
    bar->setFormat(failed ? QStringLiteral("Fehler") : QStringLiteral("%p %"));
}

QString CardRows::stateText(const Installation::CardReport &report, const ProgressMeter &meter)
{
    // The speed is left out while the meter has none to give (0 or less).
    const QString speed = meter.bytesPerSecond() > 0
                              ? QStringLiteral(" · %1").arg(speedText(meter.bytesPerSecond()))
                              : QString();
    switch (report.stage) {
    case Stage::Waiting:
        return QStringLiteral("wartet");
    case Stage::Writing:
        return QStringLiteral("wird geschrieben") + speed;
    case Stage::Verifying:
        return QStringLiteral("wird geprüft") + speed;
    case Stage::Verified:
        return QStringLiteral("geschrieben und geprüft");
    case Stage::Failed:
        // Failed leaves the switch and falls through to the final return, which adds the reason.
        break;
    }
    return QStringLiteral("Fehler: %1").arg(report.reason);
}

QString CardRows::tally() const
{
    if (rows.empty())
        return QString();
    // Only verified rows count; waiting, moving and failed rows count toward the total alone.
    const auto verified = std::count_if(rows.cbegin(), rows.cend(),
                                        [](const Row &row) { return row.stage == Stage::Verified; });
    return QStringLiteral("%1 von %2 Karten geschrieben und geprüft").arg(verified).arg(rows.size());
}
