// SPDX-License-Identifier: GPL-3.0-or-later
#include "versioncombo.h"

#include "germannumber.h"

namespace {

constexpr int DetailsRole = Qt::UserRole; // where addItem puts its data

} // namespace

void VersionCombo::addVersion(const VersionEntry &entry)
{
    QString details;
    if (entry.downloadSize > 0)
        details += QStringLiteral(" · ") + germanSize(entry.downloadSize);
    if (entry.date.isValid())
        details += QStringLiteral(" · ") + entry.date.toString(QStringLiteral("dd.MM.yyyy"));
    // The details are stored as the item's data so that shownText can split them off again. A
    // title T with details D is listed as T followed by D.
    addItem(entry.title + details, details);
}

QString VersionCombo::shownText() const
{
    const QString details = currentData(DetailsRole).toString();
    const QString title = currentText().chopped(details.size());
    const int room = textWidth() - fontMetrics().horizontalAdvance(details);
    // Only the title is shortened, into the width the details leave, so size and date stay in
    // sight. If the details alone fill the box, the title shrinks to nothing.
    return fontMetrics().elidedText(title, Qt::ElideRight, qMax(0, room)) + details;
}
