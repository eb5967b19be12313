// SPDX-License-Identifier: GPL-3.0-or-later
#include "drivecombo.h"

#include "requestchecks.h"
#include "germannumber.h"
#include "messages.h"

#include <QFontMetrics>
#include <QSignalBlocker>

namespace {

// However narrow the space, a name keeps six characters and "…".
constexpr int minimumNameChars = 6;

// What an entry after the placeholder stands for, besides a drive.
constexpr int EntryRole = Qt::UserRole + 2;
// Tells the entry naming the chosen cards apart from the entry that asks for several.
const QString groupEntry = QStringLiteral("group");
const QString severalEntry = QStringLiteral("several");

QString quotedLabels(const QStringList &labels)
{
    QStringList quoted;
    for (const QString &label : labels)
        quoted << QStringLiteral("„%1“").arg(label);
    return quoted.join(QStringLiteral(", "));
}

} // namespace

QString driveText(const DriveInfo &drive, qint64 imageBytes, const QFontMetrics &metrics, int width)
{
    const bool tooSmall = isTooSmallFor(drive, imageBytes);
    // A drive without a name is shown by its label.
    const QString name = drive.name.isEmpty() ? drive.label : drive.name;
    const QString sizeAndPath = QStringLiteral(" (%1%2) – %3")
                                    .arg(germanSize(drive.sizeBytes),
                                         tooSmall ? QStringLiteral(", zu klein") : QString(), drive.path);
    QString labels = drive.fileSystemLabels.isEmpty()
                         ? QString()
                         : QStringLiteral(" · ") + quotedLabels(drive.fileSystemLabels);
    const QString full = name + sizeAndPath + labels;
    // A width of 0 or less means no limit, so the full text is returned.
    if (width <= 0 || metrics.horizontalAdvance(full) <= width)
        return full;
    const int fixed = metrics.horizontalAdvance(sizeAndPath);
    const int shortestName = metrics.horizontalAdvance(name.left(minimumNameChars) + QStringLiteral("…"));
    // The name gets whatever is left after the size, device and full labels, but never less than
    // shortestName; in a very narrow space the result can be wider than width.
    const int nameWidth = qMax(shortestName, width - fixed - metrics.horizontalAdvance(labels));
    const QString shownName = metrics.elidedText(name, Qt::ElideMiddle, nameWidth);
    if (!labels.isEmpty())
        labels = metrics.elidedText(labels, Qt::ElideRight,
                                    qMax(0, width - fixed - metrics.horizontalAdvance(shownName)));
    return shownName + sizeAndPath + labels;
}

QString severalCardsText(const QList<DriveInfo> &drives, qint64 imageBytes)
{
    QStringList names;
    for (const DriveInfo &drive : drives)
        names << drive.path.section(QLatin1Char('/'), -1) +
                     (isTooSmallFor(drive, imageBytes) ? QStringLiteral(" zu klein") : QString());
    return QStringLiteral("%1 Karten (%2)").arg(drives.size()).arg(names.join(QStringLiteral(", ")));
}

DriveCombo::DriveCombo(QWidget *parent) : ShortenedCombo(parent)
{
    setObjectName(QStringLiteral("driveCombo"));
}

void DriveCombo::setDrives(const QList<DriveInfo> &listed)
{
    drives = listed;
    group.clear();
    clear();
    // The placeholder at index 0 has an empty path, so drive i sits at index i + 1.
    addItem(drives.isEmpty() ? QStringLiteral("(keine Speicherkarte gefunden)")
                             : QStringLiteral("– Bitte Speicherkarte auswählen –"),
            QString());
    for (const DriveInfo &drive : drives) {
        // The text stays empty until updateTexts fills it; the path as data lets findData find the
        // entry.
        addItem(QString(), drive.path);
        setItemData(count() - 1, QVariant::fromValue<qint64>(drive.sizeBytes), Qt::UserRole + 1);
    }
    // The entry for several cards comes last and only appears when there are two cards or more.
    if (drives.size() >= 2) {
        addItem(QStringLiteral("Mehrere Karten …"), QString());
        setItemData(count() - 1, severalEntry, EntryRole);
    }
    updateTexts();
}

// Several cards get an entry of their own after the drives, so that the list reads what is chosen.
void DriveCombo::chooseCards(const QStringList &paths)
{
    QList<DriveInfo> cards;
    for (const DriveInfo &drive : drives)
        if (paths.contains(drive.path))
            cards << drive;
    // The group entry goes right after the last drive; with 3 drives they hold 1 to 3, the group
    // 4, and "Mehrere Karten …" moves from 4 to 5.
    const int groupIndex = int(drives.size()) + 1;
    {
        // Taking the old entry out would make a neighbour current for a moment.
        const QSignalBlocker quiet(this);
        if (!group.isEmpty())
            removeItem(groupIndex);
        // One matching card makes no group; it is chosen as a single entry below.
        group = cards.size() >= 2 ? cards : QList<DriveInfo>();
        if (!group.isEmpty()) {
            insertItem(groupIndex, QString(), QString());
            setItemData(groupIndex, groupEntry, EntryRole);
            updateTexts();
        }
        // Several cards choose the group entry, none choose the placeholder, and one chooses its
        // own entry.
        setCurrentIndex(!group.isEmpty() ? groupIndex : cards.isEmpty() ? 0 : findData(cards.first().path));
    }
    // Emitted once after the blocker ends, even when the index is the same as before.
    Q_EMIT currentIndexChanged(currentIndex());
}

QList<DriveInfo> DriveCombo::chosenCards() const
{
    const int index = currentIndex();
    if (itemData(index, EntryRole).toString() == groupEntry)
        return group;
    // Only indexes 1 to drives.size() stand for a drive; the placeholder and the entry for several
    // give an empty list.
    return index >= 1 && index <= drives.size() ? QList<DriveInfo>{drives.at(index - 1)} : QList<DriveInfo>();
}

bool DriveCombo::isSeveralEntry(int index) const
{
    return itemData(index, EntryRole).toString() == severalEntry;
}

void DriveCombo::setImageSize(qint64 bytes)
{
    imageBytes = bytes;
    updateTexts();
}

// A card too small for the image carries the reason as its tool tip as well.
void DriveCombo::updateTexts()
{
    for (int i = 0; i < drives.size(); ++i) {
        const DriveInfo &drive = drives.at(i);
        setItemText(i + 1, driveText(drive, imageBytes));
        setItemData(i + 1, plainToolTip(tooSmallText(drive, imageBytes)), Qt::ToolTipRole);
    }
    if (group.isEmpty())
        return;
    QStringList lines;
    for (const DriveInfo &drive : group)
        lines << driveText(drive, imageBytes);
    // The group entry sits at drives.size() + 1, and its tool tip lists each card's full text on
    // its own line.
    setItemText(int(drives.size()) + 1, severalCardsText(group, imageBytes));
    setItemData(int(drives.size()) + 1, plainToolTip(lines.join(QLatin1Char('\n'))), Qt::ToolTipRole);
}

QString DriveCombo::shownText() const
{
    const QList<DriveInfo> cards = chosenCards();
    // The group's text is simply cut at the right, the placeholder's is shown as it stands, and a
    // single card is fitted so its size and device stay.
    if (cards.size() > 1)
        return fontMetrics().elidedText(currentText(), Qt::ElideRight, textWidth());
    if (cards.isEmpty())
        return currentText();
    return driveText(cards.first(), imageBytes, fontMetrics(), textWidth());
}
