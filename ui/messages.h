// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMessageBox>
#include <QString>

// The window's message boxes. Their texts often carry outside text (version titles, file names
// inside archives, server messages), so they are always shown as plain text, never as markup.

// A style sheet may draw the default button's text in bold while sizing the button for the
// regular font, which would cut the text off; a focused button becomes the default one. Widens
// every button of the widget to its text in bold.
void fitBoldText(QWidget *dialog);

// Shows text with the window's name as title and an OK button; returns when it is closed.
void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text);

// Asks a question whose two buttons say what they do; the second is the default and the answer to
// Escape. Only the first gives true.
bool askChoice(QWidget *parent, QMessageBox::Icon icon, const QString &text, const QString &accept,
               const QString &reject);

// A Yes/No question with No as default; only Yes gives true.
bool askYesNo(QWidget *parent, QMessageBox::Icon icon, const QString &text);

// A tool tip that shows text as it is: Qt takes a tool tip that looks like markup for markup, and
// a device's model or a file's name may look like that.
QString plainToolTip(const QString &text);

// Tells briefly, beside the widget, what a click on it did.
void showFeedback(QWidget *anchor, const QString &text);
