// The measurement tools' text-box lines, from their statistics.
#include "toolservices/AnnotationTexts.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavorin;

namespace {

// An empty optional means there is nothing to show, which keeps a missing value apart from a
// measured zero. An invalid variant, a null string, NaN and text that is no number all count as
// missing. The second argument sets the decimals: 12.3456 with 1 gives 12.3.
TEST(AnnotationTextsTest, numbers_have_two_decimals_and_zero_is_shown) {
    EXPECT_EQ(formatStatValue(12.3456), QStringLiteral("12.35"));
    EXPECT_EQ(formatStatValue(12.3456, 1), QStringLiteral("12.3"));
    EXPECT_EQ(formatStatValue(0.0), QStringLiteral("0.00")); // water in HU is a measurement
    EXPECT_EQ(formatStatValue(QStringLiteral("3.5")), QStringLiteral("3.50"));
    EXPECT_EQ(formatStatValue(QVariant()), std::nullopt);
    EXPECT_EQ(formatStatValue(QString()), std::nullopt);
    EXPECT_EQ(formatStatValue(std::nan("")), std::nullopt);
    EXPECT_EQ(formatStatValue(QStringLiteral("n/a")), std::nullopt);
}

// An empty expected list means the text box stays blank, as when the length has no unit yet. A
// missing width still gives a line with "-", while a missing ellipse statistic drops its line.
// With isEmptyArea set, the stored area of 0.0 is not printed. The unit "mm User" is reworded for
// a length but kept as it is for a bidirectional.
TEST(AnnotationTextsTest, each_tool_writes_its_lines) {
    // The lines are computed while the table is being built, so the loop below only compares, and
    // "what" names the case that differs.
    const struct {
        const char *what;
        QStringList lines, expected;
    } cases[] = {
        {"length", lengthTextLines({{"length", 23.456}, {"unit", "mm"}}), {"LDi:23.46 mm"}},
        {"length after a user calibration", lengthTextLines({{"length", 12.0}, {"unit", "mm User"}}),
         {"LDi:12.00 mm 已校准"}},
        {"length of zero", lengthTextLines({{"length", 0.0}, {"unit", "mm"}}), {"LDi:0.00 mm"}},
        {"length before its statistics", lengthTextLines({{"length", 3.0}}), {}},
        {"length without a number", lengthTextLines({{"length", std::nan("")}, {"unit", "mm"}}), {}},
        {"bidirectional keeps User", bidirectionalTextLines({{"length", 10.0}, {"width", 5.0}, {"unit", "mm User"}}),
         {"LDi: 10.00 mm User", "SDi: 5.00 mm User"}},
        {"bidirectional without a width", bidirectionalTextLines({{"length", 10.0}, {"unit", "px"}}),
         {"LDi: 10.00 px", "SDi: - px"}},
        {"bidirectional before its statistics", bidirectionalTextLines({{"unit", "mm"}}), {}},
        {"ellipse on water",
         ellipseTextLines({{"area", 12.5}, {"areaUnit", "mm²"}, {"mean", 0.0}, {"max", 40.123}, {"stdDev", 3.0},
                           {"modalityUnit", "HU"}}),
         {"Area: 12.50 mm²", "Mean: 0.00 HU", "Max: 40.12 HU", "Std Dev: 3.00 HU"}},
        {"ellipse on an oblique plane",
         ellipseTextLines({{"isEmptyArea", true}, {"area", 0.0}, {"mean", 1.5}, {"modalityUnit", "HU"}}),
         {"Area: Oblique not supported", "Mean: 1.50 HU"}},
        {"ellipse in raw units reads SUV", ellipseTextLines({{"mean", 2.25}, {"modalityUnit", "raw"}}), {"Mean: 2.25 SUV"}},
        {"ellipse before its statistics", ellipseTextLines({}), {}},
        {"rectangle as the ellipse", rectangleTextLines({{"area", 295.98}, {"areaUnit", "mm²"}, {"mean", 267.66}, {"modalityUnit", "HU"}}),
         {"Area: 295.98 mm²", "Mean: 267.66 HU"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.lines, c.expected) << c.what;
}

} // namespace
