// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QComboBox>

// A list box that draws its chosen entry shortened to its width, as shownText() says, so that what
// matters most of the entry stays in sight.
class ShortenedCombo : public QComboBox
{
    Q_OBJECT

public:
    explicit ShortenedCombo(QWidget *parent = nullptr);
    // The chosen entry's text as it is drawn at the box's present width.
    virtual QString shownText() const = 0;

protected:
    void paintEvent(QPaintEvent *event) override;
    // The width the chosen entry's text has in the box.
    int textWidth() const;
};
