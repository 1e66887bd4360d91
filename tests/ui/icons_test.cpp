/*
 * Renders icons to images and counts the pixels near a given colour, to check the icon sprite and
 * the widget that draws from it. The name list is shared: it is compared with the sprite's own
 * names, then walked to render every icon in it. SvgIcon::render() gives an image without a
 * window, so only the last test shows a widget and waits for its exposure. Coverage is checked
 * with lower bounds, the absence of a colour with zero.
 */
#include "ui/kit/IconSprite.h"
#include "ui/kit/SvgIcon.h"

#include <QTest>

#include <gtest/gtest.h>

using namespace tavorin;

namespace {

// Not in sorted order: tool-3d-rotate stands before tool-3d. A new icon needs its name here and a
// higher count in the test below.
const QStringList kIconNames{
    "delete", "ds_selected", "ds_un_selected", "eye-hidden", "eye-visible", "icon-add", "icon-fold-right",
    "icon-fold-right_a", "icon-i18n", "image_count", "import", "lock_off", "lock_on", "row-edit", "test",
    "tool-3d-rotate", "tool-3d", "tool-3d_a", "tool-angle", "tool-arrow", "tool-bidirectional", "tool-circle",
    "tool-cobb-angle", "tool-crosshairs", "tool-ellipse", "tool-flip-horizontal", "tool-flip-vertical",
    "tool-freehand-roi", "tool-fusion", "tool-help", "tool-import-demo", "tool-invert", "tool-layout",
    "tool-length", "tool-link", "tool-magnify", "tool-pan", "tool-probe", "tool-rectangle",
    "tool-reference-lines", "tool-reset", "tool-rotate", "tool-seg-brush", "tool-seg-eraser",
    "tool-seg-threshold", "tool-stack-scroll", "tool-trackball-rotate", "tool-window-level", "tool-zoom",
    "tool_calibration", "tool_capture", "tool_create_threshold", "tool_fusion_color", "tool_import", "tool_mpr"};

// Counts pixels close to `colour` with some coverage.
int pixelsOf(const QImage &image, QColor colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The alpha limit drops the faint pixels of smoothed edges. Each channel may be off by
            // at most 39, so for pure red (216, 39, 39) counts and (215, 0, 0) does not.
            if (c.alpha() > 200 && std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
                std::abs(c.blue() - colour.blue()) < 40)
                ++n;
        }
    return n;
}

TEST(IconSpriteTest, holds_the_fifty_five_icons) {
    QStringList expected = kIconNames;
    // The lists are compared element by element, so names() has to come sorted as well.
    expected.sort();
    EXPECT_EQ(expected.size(), 55);
    EXPECT_EQ(IconSprite::shared().names(), expected);
}

TEST(IconSpriteTest, every_icon_draws_in_the_colour_of_its_view) {
    for (const QString &name : kIconNames) {
        const QImage red = SvgIcon::render({.name = name, .color = "#ff0000", .width = 48});
        ASSERT_EQ(red.size(), QSize(48, 48)) << name.toStdString();
        EXPECT_GT(pixelsOf(red, Qt::red), 20) << name.toStdString() << " does not take the colour";
        EXPECT_EQ(pixelsOf(red, Qt::blue), 0) << name.toStdString();
    }
}

TEST(IconSpriteTest, fixed_colour_parts_keep_their_colour) {
    // The tick of a selected series stays white whatever the view's colour.
    const QImage icon = SvgIcon::render({.name = "ds_selected", .color = "#5acce6", .width = 48});
    // The two counts cannot share a pixel: #5acce6 has red 90 and white 255, 165 apart where less
    // than 40 is needed.
    EXPECT_GT(pixelsOf(icon, Qt::white), 10);
    EXPECT_GT(pixelsOf(icon, QColor("#5acce6")), 100);
}

TEST(SvgIconTest, draws_the_prefixed_symbol_at_width_by_height) {
    const SvgIcon icon({.name = "delete", .color = "#ffffff", .width = 20});
    EXPECT_EQ(icon.symbolId(), "icon-delete");
    EXPECT_EQ(icon.sizeHint(), QSize(20, 20));
    EXPECT_EQ(icon.focusPolicy(), Qt::NoFocus);
    // The prefix is joined on even when the name already starts with it.
    EXPECT_EQ(SvgIcon({.name = "icon-i18n", .width = 16}).symbolId(), "icon-icon-i18n");
    // Without a height the width serves for both, as the 20 by 20 hint above shows.
    EXPECT_EQ(SvgIcon({.name = "tool-zoom", .width = 16, .height = 24}).sizeHint(), QSize(16, 24));
    EXPECT_TRUE(SvgIcon::render({.prefix = "other", .name = "delete", .width = 16}).isNull());
    EXPECT_TRUE(SvgIcon::render({.name = "no-such-icon", .width = 16}).isNull());
}

TEST(SvgIconTest, fill_reaches_the_parts_without_a_fill_of_their_own) {
    const QImage plain = SvgIcon::render({.name = "ds_un_selected", .color = "#ff0000", .width = 48});
    const QImage filled = SvgIcon::render({.name = "ds_un_selected", .color = "#ff0000", .fill = "#00ff00", .width = 48});
    EXPECT_EQ(pixelsOf(plain, Qt::green), 0);
    // The image has 48 x 48 = 2304 pixels, so more than about a sixth must be green.
    EXPECT_GT(pixelsOf(filled, Qt::green), 400);
    EXPECT_GT(pixelsOf(filled, Qt::red), 20);
}

TEST(SvgIconTest, widget_paints_its_icon) {
    SvgIcon icon({.name = "tool-layout", .color = "#ff0000", .width = 32});
    icon.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&icon));
    EXPECT_GT(pixelsOf(icon.grab().toImage(), Qt::red), 20);
}

} // namespace
