// SPDX-License-Identifier: GPL-3.0-or-later
#include "cardchoicedialog.h"
#include "mainwindow.h"
#include "messages.h"
#include "theme.h"
#include "windowfixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

namespace {

// A widget of a row of the drawn-look table, its inside clear of any text at the spot looked at.
std::unique_ptr<QWidget> makeWidget(const QString &kind)
{
    // Kinds are matched by prefix, so "button", "button-default" and "button-disabled" all build a
    // push button; the exact kind then sets the state, e.g. "button-default" stays enabled and
    // becomes the default button.
    if (kind.startsWith("button")) {
        auto button = std::make_unique<QPushButton>(QStringLiteral("OK"));
        button->setEnabled(kind != "button-disabled");
        button->setDefault(kind == "button-default");
        return button;
    }
    if (kind.startsWith("line-edit")) {
        auto edit = std::make_unique<QLineEdit>();
        // Only the exact kind "line-edit" stays enabled; "line-edit-disabled" shares the prefix
        // and is disabled.
        edit->setEnabled(kind == "line-edit");
        return edit;
    }
    if (kind.startsWith("progress-bar")) {
        auto bar = std::make_unique<QProgressBar>();
        // Only "progress-bar-full" sets 100; "progress-bar-empty" and any other progress-bar kind
        // stay at 0, so the sampled spot shows either the filled part or the empty groove.
        bar->setValue(kind == "progress-bar-full" ? 100 : 0);
        return bar;
    }
    if (kind == "group-box")
        return std::make_unique<QGroupBox>(QStringLiteral("Titel"));
    if (kind == "log")
        return std::make_unique<QPlainTextEdit>();
    // Any kind not matched above, such as "window", falls through to a bare main window.
    return std::make_unique<QMainWindow>();
}

// The image as the stylesheet draws it: 11 x 6, rows of 11, 9, 7, 5, 3 and 1 black pixels.
QImage expectedArrow()
{
    // ARGB32 is the format arrowImage converts the loaded resource to, so QImage's equality
    // compares them pixel by pixel.
    QImage arrow(11, 6, QImage::Format_ARGB32);
    arrow.fill(Qt::transparent);
    // Row y covers columns y to 10 - y: row 0 spans all 11 pixels and row 5 only column 5.
    for (int y = 0; y < 6; ++y)
        for (int x = y; x < 11 - y; ++x)
            arrow.setPixel(x, y, qRgba(0, 0, 0, 255));
    return arrow;
}

// How many pixels of the outer two-pixel frame differ between two pictures of one widget.
int frameDifference(const QImage &a, const QImage &b)
{
    // Both images are assumed to be the same size; b is read at a's coordinates.
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            // A pixel belongs to the frame when it lies within two pixels of any edge; a 100 x 30
            // image has 2*2*100 + 2*2*26 = 504 such pixels.
            const bool frame = x < 2 || y < 2 || x >= a.width() - 2 || y >= a.height() - 2;
            // The bool adds 0 or 1, so only frame pixels that differ are counted.
            differing += frame && a.pixel(x, y) != b.pixel(x, y);
        }
    return differing;
}

// Builds a heap widget for focusIsVisible from a class name; the caller's layout takes ownership,
// and any unmatched name, "QCheckBox" included, yields a check box.
QWidget *makeControl(const QString &kind)
{
    if (kind == "QLineEdit")
        return new QLineEdit;
    if (kind == "QComboBox")
        return new QComboBox;
    if (kind == "QPlainTextEdit")
        return new QPlainTextEdit;
    if (kind == "QPushButton")
        return new QPushButton(QStringLiteral("Installieren"));
    return new QCheckBox(QStringLiteral("Anonym mitzählen"));
}

} // namespace

// initTestCase installs the theme once for the whole application, so the later checks read the
// themed palette or grab widgets drawn with its stylesheet.
class TestTheme : public QObject
{
    Q_OBJECT

    QPalette standardPalette;

    // The buttons whose text in bold is wider than their inside.
    static QStringList buttonsCutOff(const QWidget &parent)
    {
        // Collects the drawn texts of visible buttons that would not fit once they are bold.
        QStringList cut;
        for (QPushButton *button : parent.findChildren<QPushButton *>()) {
            QFont bold = button->font();
            bold.setBold(true);
            // Assumes 14 pixels of padding and a 2-pixel border on each side: a button narrower
            // than the bold text's advance plus 32 counts as cut off.
            const int padding = 2 * 14, border = 2 * 2;
            // Ampersands mark mnemonics and are not drawn, so "Karte &löschen und installieren" is
            // measured without the ampersand.
            const QString text = button->text().remove('&');
            // Hidden buttons are skipped because they are not drawn.
            if (button->isVisible() &&
                button->width() < QFontMetrics(bold).horizontalAdvance(text) + padding + border)
                cut << text;
        }
        return cut;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The application must start without a stylesheet, so the theme applied on the next line
        // is the only one in effect for the checks that follow.
        QVERIFY(qApp->styleSheet().isEmpty());
        applyWorkbenchTheme(*qApp);
        // Taken after the theme is applied; otherRolesUntouched compares the roles the theme
        // leaves alone against this palette.
        standardPalette = QApplication::style()->standardPalette();
    }

    // A focused button becomes the default one, which is drawn in bold: no button's text may be
    // cut off then, in the window or in a dialog (a question box, the card dialog).
    void buttonsFitBoldText()
    {
        FakeLsblk lsblk;
        QTemporaryDir dir;
        // The list address points into an empty temporary folder, so the window is built with no
        // list file present.
        MainWindow window(QUrl::fromLocalFile(dir.filePath("none.json")), QUrl());
        window.show();
        // Guards against a vacuous pass: with only a few buttons found, the empty result below
        // would prove little.
        QVERIFY(window.findChildren<QPushButton *>().size() >= 9);
        QCOMPARE(buttonsCutOff(window), QStringList());

        // Starts non-empty, so if no question box ever appears the comparison after askChoice
        // fails rather than passing.
        QStringList questionCut{"not asked"};
        // The handler is set up before askChoice opens the box; it records the cut-off buttons and
        // rejects the box so it closes.
        onNextDialog<QMessageBox>([&](QMessageBox *box) {
            questionCut = buttonsCutOff(*box);
            box->reject();
        });
        askChoice(&window, QMessageBox::Critical,
                  "Installieren: Tobra\n\nAlle Daten auf der Karte gehen verloren.",
                  "Karte &löschen und installieren", "&Nicht installieren");
        QCOMPARE(questionCut, QStringList());

        CardChoiceDialog cards(&window);
        cards.show();
        // Waits until the dialog is exposed, so its buttons have their laid-out widths before they
        // are measured.
        QVERIFY(QTest::qWaitForWindowExposed(&cards));
        QCOMPARE(buttonsCutOff(cards), QStringList());
    }

    void palette_data()
    {
        QTest::addColumn<QPalette::ColorGroup>("group");
        QTest::addColumn<QPalette::ColorRole>("role");
        QTest::addColumn<QRgb>("colour");
        // Colours that hold for all three groups; three roles take other values in the Disabled
        // group only.
        const struct
        {
            const char *name;
            QPalette::ColorRole role;
            QRgb colour;
        } allGroups[] = {
            {"Window", QPalette::Window, 0x0055AA},
            {"WindowText", QPalette::WindowText, 0xFFFFFF},
            {"Base", QPalette::Base, 0xFFFFFF},
            {"AlternateBase", QPalette::AlternateBase, 0xDDDDDD},
            {"Text", QPalette::Text, 0x000000},
            {"Button", QPalette::Button, 0xAAAAAA},
            {"ButtonText", QPalette::ButtonText, 0x000000},
            {"Highlight", QPalette::Highlight, 0xFF8800},
            {"HighlightedText", QPalette::HighlightedText, 0x000000},
            {"ToolTipBase", QPalette::ToolTipBase, 0xFFFFFF},
            {"ToolTipText", QPalette::ToolTipText, 0x000000},
        };
        // Parallel arrays: disabledRoles[i] takes disabledColours[i] in the Disabled group.
        const QPalette::ColorRole disabledRoles[] = {QPalette::WindowText, QPalette::Text,
                                                     QPalette::ButtonText};
        const QRgb disabledColours[] = {0xBBCCEE, 0x555555, 0x555555};
        // 11 roles times 3 groups give 33 rows; e.g. Text in the Disabled group expects 0x555555
        // instead of 0x000000.
        for (const auto &entry : allGroups)
            for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                bool overridden = false;
                QRgb colour = entry.colour;
                for (int i = 0; i < 3; ++i)
                    if (group == QPalette::Disabled && disabledRoles[i] == entry.role) {
                        overridden = true;
                        colour = disabledColours[i];
                    }
                // The row name joins the role name, the group's enum value and a suffix for
                // overridden rows, e.g. "Text 1 disabled".
                QTest::addRow("%s %d%s", entry.name, int(group), overridden ? " disabled" : "")
                    << group << entry.role << colour;
            }
    }

    void palette()
    {
        QFETCH(QPalette::ColorGroup, group);
        QFETCH(QPalette::ColorRole, role);
        QFETCH(QRgb, colour);
        const QBrush brush = QApplication::palette().brush(group, role);
        // A gradient or texture with the right base colour would still fail here; the brush must
        // be solid.
        QCOMPARE(brush.style(), Qt::SolidPattern);
        // A QColor built from a QRgb ignores the alpha byte and is opaque, so the palette colour
        // must be fully opaque as well.
        QCOMPARE(brush.color(), QColor(colour));
    }

    // Roles the theme does not name keep the style's own colours.
    void otherRolesUntouched()
    {
        // Only the Active group is compared for these roles.
        for (QPalette::ColorRole role : {QPalette::Light, QPalette::Dark, QPalette::Mid, QPalette::Shadow,
                                         QPalette::BrightText, QPalette::Link, QPalette::PlaceholderText})
            QCOMPARE(QApplication::palette().color(QPalette::Active, role),
                     standardPalette.color(QPalette::Active, role));
    }

    void arrowImage()
    {
        // Loaded from the compiled-in resources; a null image means the resource is missing or
        // unreadable.
        const QImage arrow(QStringLiteral(":/arrow-down.png"));
        QVERIFY(!arrow.isNull());
        // The area around the triangle must be transparent, which needs an alpha channel.
        QVERIFY(arrow.hasAlphaChannel());
        // Converting first keeps the comparison independent of the format the file is stored in.
        QCOMPARE(arrow.convertToFormat(QImage::Format_ARGB32), expectedArrow());
    }

    // What the sheet makes of the widgets, as drawn: the background just inside the border and
    // the 2-pixel border, raised (light left, dark right and bottom) or sunken (the other way round).
    void drawnLook_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QRgb>("background");
        QTest::addColumn<QString>("border");
        // A window has no border, so only its background is checked.
        QTest::newRow("window") << "window" << QRgb(0x0055AA) << "none";
        QTest::newRow("group-box") << "group-box" << QRgb(0xAAAAAA) << "raised";
        QTest::newRow("button") << "button" << QRgb(0xAAAAAA) << "raised";
        // The default button fills with the same value as Highlight in the palette table.
        QTest::newRow("button-default") << "button-default" << QRgb(0xFF8800) << "raised";
        QTest::newRow("button-disabled") << "button-disabled" << QRgb(0x9A9A9A) << "raised";
        QTest::newRow("line-edit") << "line-edit" << QRgb(0xFFFFFF) << "sunken";
        QTest::newRow("line-edit-disabled") << "line-edit-disabled" << QRgb(0xCCCCCC) << "sunken";
        QTest::newRow("log") << "log" << QRgb(0x000000) << "sunken";
        QTest::newRow("progress-bar-empty") << "progress-bar-empty" << QRgb(0xFFFFFF) << "sunken";
        QTest::newRow("progress-bar-full") << "progress-bar-full" << QRgb(0xFF8800) << "sunken";
    }
    void drawnLook()
    {
        QFETCH(QString, kind);
        QFETCH(QRgb, background);
        QFETCH(QString, border);
        const std::unique_ptr<QWidget> widget = makeWidget(kind);
        // Every row gets the same 200 x 60 geometry, which the sample points below rely on.
        widget->resize(200, 60);
        const QImage image = widget->grab().toImage();
        // Masks off the alpha byte so only RGB is compared with the table.
        const auto colour = [&image](int x, int y) { return image.pixel(x, y) & 0xFFFFFF; };
        const int width = image.width(), height = image.height();
        // Four pixels in from the left and the bottom lies past the 2-pixel border and away from
        // centred text, e.g. (4, 55) in a 60-pixel-high image.
        QCOMPARE(colour(4, height - 5), background);
        if (border == "none")
            return;
        const QRgb light = 0xFFFFFF, dark = 0x000000;
        const bool raised = border == "raised";
        // The middle of the left, right and bottom edges are sampled; the top edge is not. Raised
        // means light left, dark right and bottom; sunken swaps them.
        QCOMPARE(colour(0, height / 2), raised ? light : dark);
        QCOMPARE(colour(width - 1, height / 2), raised ? dark : light);
        QCOMPARE(colour(width / 2, height - 1), raised ? dark : light);
    }

    void focusIsVisible_data()
    {
        QTest::addColumn<QString>("kind");
        // Row names are the class names that makeControl maps to widgets.
        for (const char *kind : {"QLineEdit", "QComboBox", "QPlainTextEdit", "QPushButton", "QCheckBox"})
            QTest::newRow(kind) << kind;
    }

    // The frame of a control with the keyboard focus looks different along much of its length.
    void focusIsVisible()
    {
        QFETCH(QString, kind);
        QWidget window;
        // The layout and both controls end up parented to the stack window and are deleted with
        // it.
        auto *layout = new QVBoxLayout(&window);
        QWidget *control = makeControl(kind);
        control->setFocusPolicy(Qt::StrongFocus);
        // A second button gives the focus somewhere to go, so the control can be grabbed once
        // without it.
        auto *other = new QPushButton(QStringLiteral("Abbrechen"));
        layout->addWidget(control);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        // Focus is only reported inside the active window, so the test waits until the window is
        // active.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        other->setFocus();
        // QTRY waits until the focus change has been processed before the first grab.
        QTRY_VERIFY(!control->hasFocus());
        const QImage without = control->grab().toImage();
        control->setFocus();
        QTRY_VERIFY(control->hasFocus());
        const QImage with = control->grab().toImage();
        // The perimeter approximates the frame's length; a 200 x 30 control gives 460, so at least
        // 154 frame pixels must differ.
        const int perimeter = 2 * (with.width() + with.height());
        QVERIFY2(frameDifference(without, with) > perimeter / 3,
                 qPrintable(QString::number(frameDifference(without, with))));
    }

    // A disabled check box still tells ticked from unticked.
    void disabledTickIsVisible()
    {
        QCheckBox box(QStringLiteral("Zusätzlich"));
        box.setEnabled(false);
        // The size hint is just large enough for the indicator and the label.
        box.resize(box.sizeHint());
        const QImage unticked = box.grab().toImage();
        box.setChecked(true);
        const QImage ticked = box.grab().toImage();
        // Any pixel that differs passes; where it differs is not checked.
        QVERIFY(unticked != ticked);
    }

    // A ticked box shows a black tick on its orange square, more than the frame's black.
    void tickIsDrawn()
    {
        QCheckBox box(QStringLiteral("Zusätzlich"));
        box.resize(box.sizeHint());
        // Each call grabs anew, so counts taken after setChecked see the ticked box; only the
        // leftmost 24 columns are scanned, keeping most of the black label text out of the count.
        const auto count = [&box](QRgb colour) {
            const QImage image = box.grab().toImage();
            int found = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < qMin(24, image.width()); ++x)
                    found += (image.pixel(x, y) & 0xFFFFFF) == colour;
            return found;
        };
        // In the unticked box the black pixels in that strip come from the frame and any label
        // pixels that fall into it.
        const int frame = count(0x000000);
        box.setChecked(true);
        // More than 20 pixels of 0xFF8800 show that the square is filled.
        QVERIFY(count(0xFF8800) > 20);
        // The tick must add at least 10 black pixels; on failure the message gives the actual
        // increase.
        QVERIFY2(count(0x000000) >= frame + 10, qPrintable(QString::number(count(0x000000) - frame)));
    }

    // The drop-down area: 22 pixels wide, a 2-pixel black line on its left, grey behind the
    // black triangle of the arrow image.
    void comboArrow()
    {
        QComboBox combo;
        combo.addItem(QStringLiteral("Tobra"));
        combo.resize(200, 30);
        const QImage image = combo.grab().toImage();
        const auto colour = [&image](int x, int y) { return image.pixel(x, y) & 0xFFFFFF; };
        // The border is two pixels wide, so row 2 and column width - 3 are the first inside it.
        const int top = 2, right = image.width() - 3, bottom = image.height() - 3; // inside the border
        int line = right;
        // Walks left along the top inside row until it meets the first black pixel, the right
        // column of the separator line.
        while (line > 0 && colour(line, top) != 0)
            --line;
        // In a 200-pixel-wide image right is 197, so the line must be found at column 175.
        QCOMPARE(right - line, 22);
        // The separator is two pixels wide: black at line and line - 1, white field to its left.
        QCOMPARE(colour(line - 1, top), QRgb(0));
        QCOMPARE(colour(line - 2, top), QRgb(0xFFFFFF));
        // Right of the line the area has the Button colour from the palette table.
        QCOMPARE(colour(line + 1, top), QRgb(0xAAAAAA));

        int black = 0;
        for (int y = top; y <= bottom; ++y)
            for (int x = line + 1; x <= right; ++x)
                black += colour(x, y) == 0;
        // 36 is 11 + 9 + 7 + 5 + 3 + 1, the arrow image's black pixels, so the triangle must be
        // drawn exactly once and at its natural size.
        QCOMPARE(black, 36);
    }
};

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
