// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardchoicedialog.h"

#include "drivecombo.h"
#include "requestchecks.h"
#include "mainwindow.h"
#include "messages.h"
#include "namedwidgets.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A card counts as the same only when both its path and its identity() match, so a tick is not
// carried over to a different card that now sits at the same path.
bool sameDisk(const DriveInfo &a, const DriveInfo &b)
{
    return a.path == b.path && a.identity() == b.identity();
}

} // namespace

CardChoiceDialog::CardChoiceDialog(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("cardChoiceDialog"));
    setWindowTitle(QStringLiteral("Mehrere Karten – %1").arg(windowName));
    auto *rows = new QVBoxLayout(this);
    introLabel = named<QLabel>("introLabel", QStringLiteral("&Dieselbe Version auf diese Karten schreiben:"));
    cardList = named<QListWidget>("cardList");
    cardList->setAccessibleName(QStringLiteral("Speicherkarten"));
    // Sixty average characters leave room for a card's name, size, device and labels as driveText
    // writes them.
    cardList->setMinimumWidth(cardList->fontMetrics().averageCharWidth() * 60);
    introLabel->setBuddy(cardList);
    buttonBox = named<QDialogButtonBox>("buttonBox", QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    buttonBox->button(QDialogButtonBox::Ok)->setText(QStringLiteral("&Übernehmen"));
    buttonBox->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Abbre&chen"));
    rows->addWidget(introLabel);
    rows->addWidget(cardList);
    rows->addWidget(buttonBox);
    connect(buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    fitBoldText(this);
}

void CardChoiceDialog::setDrives(const QList<DriveInfo> &drives, qint64 imageBytes)
{
    // The ticks are read before listed is replaced, because the list's rows still match the old
    // listing here; a ticked card that is no longer listed is dropped.
    QStringList ticked;
    for (const DriveInfo &drive : drives)
        for (int row = 0; row < listed.size(); ++row)
            if (sameDisk(drive, listed.at(row)) && cardList->item(row)->checkState() == Qt::Checked)
                ticked << drive.path;
    // Row i of the list stands for listed.at(i) from here on; the loops below and in tickedPaths
    // rely on that.
    listed = drives;
    cardList->clear();
    for (const DriveInfo &drive : drives) {
        auto *item = new QListWidgetItem(driveText(drive, imageBytes), cardList);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        item->setCheckState(Qt::Unchecked);
        item->setToolTip(plainToolTip(tooSmallText(drive, imageBytes)));
    }
    // This row comes after all listed rows and has no check box; every loop stops at
    // listed.size(), so it is never read as a card.
    if (drives.isEmpty())
        new QListWidgetItem(QStringLiteral("(keine Speicherkarte gefunden)"), cardList);
    // Ticks are restored by path, so a card still present keeps its tick even if its row moved.
    setTicked(ticked);
}

void CardChoiceDialog::setTicked(const QStringList &paths)
{
    // Any listed card whose path is not given is unticked, so this replaces the ticks rather than
    // adding to them.
    for (int row = 0; row < listed.size(); ++row)
        cardList->item(row)->setCheckState(paths.contains(listed.at(row).path) ? Qt::Checked : Qt::Unchecked);
}

QStringList CardChoiceDialog::tickedPaths() const
{
    QStringList paths;
    // Paths come out in the order listed, not in the order they were ticked.
    for (int row = 0; row < listed.size(); ++row)
        if (cardList->item(row)->checkState() == Qt::Checked)
            paths << listed.at(row).path;
    return paths;
}
