// SPDX-License-Identifier: GPL-3.0-or-later
#include "messages.h"

#include "mainwindow.h"

#include <QPushButton>
#include <QToolTip>

// Polishing first lets the style sheet set the font and size hint that the widths below are read
// from.
void fitBoldText(QWidget *dialog)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        button->ensurePolished();
        QFont bold = button->font();
        bold.setBold(true);
        // The mnemonic marker is not drawn, so "&Ja" is measured as "Ja".
        const QString text = QString(button->text()).remove(QLatin1Char('&'));
        // The gap between the bold width and the present width is added to the size hint. If the
        // bold text takes 40 pixels and the present font 36, the button grows by 4; a negative gap
        // adds nothing.
        const int extra =
            QFontMetrics(bold).horizontalAdvance(text) - button->fontMetrics().horizontalAdvance(text);
        button->setMinimumWidth(button->sizeHint().width() + qMax(0, extra));
    }
}

void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    QMessageBox box(icon, windowName, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    fitBoldText(&box);
    box.exec();
}

bool askChoice(QWidget *parent, QMessageBox::Icon icon, const QString &text, const QString &accept,
               const QString &reject)
{
    QMessageBox box(icon, windowName, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(accept);
    box.button(QMessageBox::No)->setText(reject);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    fitBoldText(&box);
    return box.exec() == QMessageBox::Yes;
}

bool askYesNo(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    return askChoice(parent, icon, text, QStringLiteral("&Ja"), QStringLiteral("&Nein"));
}

QString plainToolTip(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Escaping shows any markup characters as text, and white-space:pre keeps the text's line
    // breaks and runs of spaces.
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

void showFeedback(QWidget *anchor, const QString &text)
{
    const int shownMs = 3000;
    // Placed at the widget's lower left corner and hidden again after three seconds.
    QToolTip::showText(anchor->mapToGlobal(QPoint(0, anchor->height())), text, anchor, QRect(), shownMs);
}
