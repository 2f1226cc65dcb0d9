/*
 * Checks how icons are painted: stroke width, tint, size, theme lookup and mirroring. The helpers
 * render a widget, a drawing or a glyph onto a transparent image and return it as ARGB32, and the
 * tests then compare whole images or inspect their pixels. Expected images come from a second,
 * more direct route, such as ZQSvgIcon::render() or plain QPainter text. Themes may be installed
 * on the application object, which all tests share, so cleanup() resets them after each run.
 */
#include "icons/zq_icon.h"
#include "icons/zq_icon_data.h"
#include "icons/zq_icon_fonts.h"
#include "icons/zq_icon_theme.h"
#include "icons/zq_lucide_icons_svg.h"
#include "icons/zq_svg_icon.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QWidget>

using zq::ZQIcon;
using zq::ZQIcons;
using zq::ZQSvgIcon;

namespace {

// Both sides of an image comparison need the same format, because QImage's equality takes it into
// account. ARGB32 also stores colours not multiplied by alpha, so a half-covered red pixel still
// reads as full red.
QImage argb(const QImage& image) {
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Pixels that carry any ink.
int inkedPixels(const QImage& image) {
    // Counts any alpha above zero, so faint edge pixels are included. This makes the result
    // sensitive to line width.
    const QImage img = argb(image);
    int count = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            count += qAlpha(img.pixel(x, y)) > 0;
    return count;
}

// Every inked pixel has the hue of `color` (up to the rounding of partly
// covered pixels). Returns the count of well-covered pixels (alpha over 128),
// or -1 when some pixel strays.
int checkTint(const QImage& image, const QColor& color) {
    const QImage img = argb(image);
    int covered = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            const int a = qAlpha(p);
            // Painting happens in a premultiplied format, where 8-bit rounding distorts the colour
            // of faint pixels. Half a step of error at alpha 33 grows to about 4 when divided
            // back, so fainter pixels are ignored, those up to 128 may be off by 8, and stronger
            // ones by 2.
            if (a <= 32)
                continue;
            const int tolerance = a > 128 ? 2 : 8;
            if (qAbs(qRed(p) - color.red()) > tolerance ||
                qAbs(qGreen(p) - color.green()) > tolerance ||
                qAbs(qBlue(p) - color.blue()) > tolerance)
                return -1;
            covered += a > 128;
        }
    // Zero means nothing was solidly covered. Callers test for more than 0, which rejects a blank
    // image as well as the -1 for a stray colour.
    return covered;
}

// The largest difference in coverage between two images of one size.
int maxAlphaDifference(const QImage& a, const QImage& b) {
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            most = qMax(most, qAbs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))));
    return most;
}

// The widget drawn on a transparent background.
QImage grabbed(QWidget& widget) {
    // The widget takes its preferred size first, so the image size shows the icon size in effect.
    widget.resize(widget.sizeHint());
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out DrawWindowBackground, so the window colour does not
    // fill the image and count as ink.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return argb(image);
}

// The context widget is where the SVG icon theme is looked up; null stands for painting without a
// widget.
QImage paintedSvg(const zq::ZQLucideIconsSvg& row, const QColor& color, const QWidget* context,
                  int side = 24) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ZQSvgIcon::paint(painter, QRectF(0, 0, side, side), row, color, context);
    painter.end();
    return argb(image);
}

// Calls the glyph painter directly, so the glyph appears even for values that a ZQIcon widget
// would show as a drawing.
QImage paintedGlyph(ZQIcons icon, Qt::LayoutDirection direction, int side = 48) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    ZQIcon::paintGlyph(painter, QRectF(0, 0, side, side), icon, Qt::black, direction);
    painter.end();
    return argb(image);
}

} // namespace

class TstZQIcon : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function and data row, also after a failure.
    // svgColourRules() leaves a blue theme on qApp, which would otherwise tint icons in later
    // tests that expect black.
    void cleanup() {
        zq::ZQIconThemeData::install(qApp, {});
        zq::setThemeIconColor(qApp, QColor());
        zq::ZQSvgIconTheme::install(qApp, std::nullopt);
    }

    void strokeWidthRewrite_data() {
        QTest::addColumn<QByteArray>("svg");
        QTest::addColumn<double>("width");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("default width") << QByteArray("<svg stroke-width=\"2\">") << 1.6
                                       << QByteArray("<svg stroke-width=\"1.6\">");
        QTest::newRow("first occurrence only")
            << QByteArray("a stroke-width=\"2\" b stroke-width=\"2\"") << 1.6
            << QByteArray("a stroke-width=\"1.6\" b stroke-width=\"2\"");
        QTest::newRow("whole number in shortest form")
            << QByteArray("stroke-width=\"2\"") << 1.0 << QByteArray("stroke-width=\"1\"");
        QTest::newRow("written width leaves the text")
            << QByteArray("stroke-width=\"2\" x") << 2.0 << QByteArray("stroke-width=\"2\" x");
        // The search text includes the closing quote, so "20" is not taken for a "2" followed by
        // something else.
        QTest::newRow("other widths untouched")
            << QByteArray("stroke-width=\"20\" stroke-width=\"2\"") << 1.5
            << QByteArray("stroke-width=\"20\" stroke-width=\"1.5\"");
    }
    void strokeWidthRewrite() {
        QFETCH(QByteArray, svg);
        QFETCH(double, width);
        QFETCH(QByteArray, expected);
        QCOMPARE(ZQSvgIcon::withStrokeWidth(svg.toStdString(), width), expected);
    }

    void everyDrawingIsRewrittenOnce() {
        for (const auto& row : zq::lucideIconRows()) {
            const QByteArray svg = ZQSvgIcon::withStrokeWidth(row.svg, 1.6);
            QCOMPARE(svg.count("stroke-width=\"1.6\""), 1);
            QCOMPARE(svg.count("stroke-width=\"2\""), 0);
            // Replacing "2" with "1.6" adds exactly two characters, so a matching length shows
            // that nothing else was added or lost.
            QCOMPARE(svg.size(), qsizetype(qstrlen(row.svg)) + 2);
        }
    }

    // Without an SVG icon theme the drawing is drawn at 1.6, not at 2.
    void drawsWithStrokeWidthOnePointSix() {
        const auto& row = *zq::lucideIconRow("square");
        const QImage drawn = paintedSvg(row, Qt::black, nullptr, 48);
        const QByteArray thin = ZQSvgIcon::withStrokeWidth(row.svg, 1.6);
        const QImage expected =
            argb(ZQSvgIcon::render(thin.toStdString(), Qt::black, QSize(48, 48)));
        const QImage wide = argb(ZQSvgIcon::render(row.svg, Qt::black, QSize(48, 48)));
        QCOMPARE(drawn, expected);
        // Makes sure the width has a visible effect. At 48 pixels the 24-unit drawing is scaled by
        // 2, so the lines are 3.2 pixels wide instead of 4.
        QVERIFY(inkedPixels(drawn) < inkedPixels(wide));
    }

    void svgIconThemeSetsTheStrokeWidth() {
        const auto& row = *zq::lucideIconRow("square");
        QWidget host;
        // Width 2 is what the drawing text already says, so the expected image can be rendered
        // from the unchanged row. A result at the default 1.6 would differ.
        zq::ZQSvgIconTheme::install(&host, zq::ZQSvgIconThemeData{2.0});
        const QImage drawn = paintedSvg(row, Qt::black, &host, 48);
        QCOMPARE(drawn, argb(ZQSvgIcon::render(row.svg, Qt::black, QSize(48, 48))));
    }

    void tintKeepsCoverageAndTakesTheColour_data() {
        QTest::addColumn<QString>("lucide");
        QTest::addColumn<QColor>("color");
        QTest::newRow("red square-plus") << "square-plus" << QColor(255, 0, 0);
        QTest::newRow("teal wrench") << "wrench" << QColor(0, 128, 128);
        QTest::newRow("white x") << "x" << QColor(Qt::white);
    }
    void tintKeepsCoverageAndTakesTheColour() {
        QFETCH(QString, lucide);
        QFETCH(QColor, color);
        const auto& row = *zq::lucideIconRow(lucide.toStdString());
        const QImage tinted = argb(ZQSvgIcon::render(row.svg, color, QSize(48, 48)));
        const QImage plain = argb(ZQSvgIcon::render(row.svg, Qt::black, QSize(48, 48)));
        QVERIFY(checkTint(tinted, color) > 0);
        // Coverage is the drawing's own: same alpha everywhere.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                QCOMPARE(qAlpha(tinted.pixel(x, y)), qAlpha(plain.pixel(x, y)));
        // The inside of the drawing stays transparent.
        QCOMPARE(qAlpha(tinted.pixel(0, 0)), 0);
    }

    // Walks up the order of precedence on one widget: black by default, then the application's
    // icon theme, then the icon's own colour. Each grab repaints the same object, so a theme
    // installed after construction must still take effect.
    void svgColourRules() {
        const auto* row = zq::lucideIconRow("square");
        ZQSvgIcon icon(row);
        QCOMPARE(icon.sizeHint(), QSize(24, 24));
        QVERIFY(checkTint(grabbed(icon), Qt::black) > 0);

        zq::ZQIconThemeData::install(qApp, {std::nullopt, QColor(0, 0, 255)});
        QVERIFY(checkTint(grabbed(icon), QColor(0, 0, 255)) > 0);

        icon.setColor(QColor(0, 160, 0));
        QVERIFY(checkTint(grabbed(icon), QColor(0, 160, 0)) > 0);

        icon.setIconSize(40);
        QCOMPARE(grabbed(icon).size(), QSize(40, 40));
    }

    void svgIconThemeIsNothingByDefault() {
        QWidget w;
        QVERIFY(!zq::ZQSvgIconTheme::of(&w));
        QVERIFY(!zq::ZQSvgIconTheme::of(nullptr));
    }

    // A value with a drawing is drawn as that drawing, not as its glyph.
    void iconWithDrawingUsesIt_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("lucide");
        QTest::newRow("add") << int(ZQIcons::add) << "square-plus";
        QTest::newRow("settings") << int(ZQIcons::settings) << "wrench";
        QTest::newRow("tool") << int(ZQIcons::tool) << "wrench";
        QTest::newRow("userSettings") << int(ZQIcons::userSettings) << "wrench";
    }
    void iconWithDrawingUsesIt() {
        QFETCH(int, value);
        QFETCH(QString, lucide);
        ZQIcon icon{ZQIcons(value)};
        // The reference is an SVG widget given the row directly. Identical images show that the
        // icon widget adds nothing of its own.
        ZQSvgIcon svg(zq::lucideIconRow(lucide.toStdString()));
        const QImage drawn = grabbed(icon);
        QCOMPARE(drawn.size(), QSize(24, 24));
        QCOMPARE(drawn, grabbed(svg));
        QVERIFY(checkTint(drawn, Qt::black) > 0);
    }

    void iconTakesTheThemeIconColour() {
        QWidget parent;
        // The parent owns the icon and deletes it at the end of the test. Being a child is also
        // what lets the icon find the theme installed on the parent.
        auto* icon = new ZQIcon(ZQIcons::add, &parent);
        zq::setThemeIconColor(&parent, QColor(200, 0, 200));
        // Both colours are set to find out which wins: the one from setThemeIconColor() beats the
        // icon theme's blue, and the icon's own colour beats both.
        zq::ZQIconThemeData::install(&parent, {std::nullopt, QColor(0, 0, 255)});
        QVERIFY(checkTint(grabbed(*icon), QColor(200, 0, 200)) > 0);
        icon->setColor(QColor(10, 20, 30));
        QVERIFY(checkTint(grabbed(*icon), QColor(10, 20, 30)) > 0);
    }

    void dropDownIsTheMaterialGlyph() {
        QWidget parent;
        auto* icon = new ZQIcon(ZQIcons::dropDown, &parent);
        zq::setThemeIconColor(&parent, QColor(255, 0, 0));
        QCOMPARE(icon->sizeHint(), QSize(24, 24));
        const QImage drawn = grabbed(*icon);
        QVERIFY(inkedPixels(drawn) > 10);
        QVERIFY(checkTint(drawn, QColor(255, 0, 0)) > 0);

        // The same glyph, drawn straight from the bundled Material Icons font.
        QCOMPARE(QString(zq::iconGlyph(ZQIcons::dropDown).font), QString("MaterialIcons"));
        QImage expected(24, 24, QImage::Format_ARGB32_Premultiplied);
        expected.fill(Qt::transparent);
        {
            // The inner scope ends the painter before the image is read and compared.
            QPainter painter(&expected);
            painter.setFont(zq::iconFont("MaterialIcons", 24));
            painter.setPen(QColor(255, 0, 0));
            painter.drawText(QRectF(0, 0, 24, 24), Qt::AlignCenter,
                             QString(QChar(zq::iconGlyph(ZQIcons::dropDown).codePoint)));
        }
        QCOMPARE(drawn, argb(expected));
        // The arrow points down: more ink in the upper half of its box.
        int upper = 0, lower = 0;
        // Sums alpha instead of counting pixels, so edge pixels weigh by their coverage. Rows 0 to
        // 11 go to the upper half and 12 to 23 to the lower.
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                (y < 12 ? upper : lower) += qAlpha(drawn.pixel(x, y));
        QVERIFY(upper > lower);
    }

    // Follows the size from the default of 24 to the theme's 36 and the icon's own 18. Clearing
    // the own size must bring back 36, not 24.
    void sizeRules() {
        QWidget parent;
        auto* icon = new ZQIcon(ZQIcons::dropDown, &parent);
        QCOMPARE(ZQIcon::resolvedSize(icon), 24.0);
        zq::ZQIconThemeData::install(&parent, {36.0, QColor()});
        QCOMPARE(icon->sizeHint(), QSize(36, 36));
        icon->setIconSize(18.0);
        QCOMPARE(icon->sizeHint(), QSize(18, 18));
        icon->setIconSize(std::nullopt);
        QCOMPARE(grabbed(*icon).size(), QSize(36, 36));
    }

    // The expected flags repeat the table: arrowLeft and undo are marked as mirrored, firstPage
    // and login are not, although their shapes have a direction too.
    void glyphMirroring_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("mirrored");
        QTest::newRow("arrowLeft") << int(ZQIcons::arrowLeft) << true;
        QTest::newRow("undo") << int(ZQIcons::undo) << true;
        QTest::newRow("firstPage") << int(ZQIcons::firstPage) << false;
        QTest::newRow("login") << int(ZQIcons::login) << false;
    }
    void glyphMirroring() {
        QFETCH(int, value);
        QFETCH(bool, mirrored);
        const ZQIcons icon = ZQIcons(value);
        const QImage ltr = paintedGlyph(icon, Qt::LeftToRight);
        const QImage rtl = paintedGlyph(icon, Qt::RightToLeft);
        QVERIFY(inkedPixels(ltr) > 10);
        QVERIFY(ltr != ltr.mirrored(true, false)); // not symmetric, so the check tells
        // Mirroring about the centre sends pixel column 0 to column 47. The glyph is rasterised
        // again in its mirrored place, so edge coverage may differ slightly, hence the allowance
        // of 8. An unmirrored glyph must match exactly.
        if (mirrored) // the same glyph, mirrored about the square's centre (up to rounding)
            QVERIFY(maxAlphaDifference(rtl, ltr.mirrored(true, false)) <= 8);
        else
            QCOMPARE(rtl, ltr);
    }

    void glyphMirroredInRightToLeftWidget() {
        // Every mirrored value has a drawing; a glyph-only painter call in a
        // right-to-left widget still honours the row.
        QWidget parent;
        // The direction is read back from the widget below, so this covers the value a real
        // right-to-left widget reports and not just the enum constant.
        parent.setLayoutDirection(Qt::RightToLeft);
        QImage viaContext(48, 48, QImage::Format_ARGB32_Premultiplied);
        viaContext.fill(Qt::transparent);
        {
            QPainter painter(&viaContext);
            ZQIcon::paintGlyph(painter, QRectF(0, 0, 48, 48), ZQIcons::arrowLeft, Qt::black,
                               parent.layoutDirection());
        }
        QCOMPARE(argb(viaContext), paintedGlyph(ZQIcons::arrowLeft, Qt::RightToLeft));
    }
};

// The tests build widgets and use qApp, so they need the QApplication that this macro creates
// before running them.
QTEST_MAIN(TstZQIcon)
#include "tst_zq_icon.moc"
