// Text-box labels: glyphs from a per-character cache where that draws the line right, else the
// line as Qt shapes it.
#include "toolkit/tools/ToolStyle.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace tavorin::toolkit;

namespace {

// A line that needs shaping (joined letters, right-to-left order) must look exactly as Qt draws
// it: in the box's 4-pixel padding, on the baseline one ascent down. The interface's face is one
// that holds these scripts itself (as on a system without the CJK faces), at a size no other
// test draws, so that its glyphs are looked up in that face.
TEST(ToolStyleTest, lines_in_scripts_that_need_shaping_are_drawn_as_qt_shapes_them) {
    const QFont before = QGuiApplication::font();
    QGuiApplication::setFont(QFont(QStringLiteral("DejaVu Sans")));
    constexpr int kSize = 13;
    const struct {
        const char *script;
        QString line;
    } cases[] = {
        {"Arabic", QStringLiteral("\u0645\u0631\u062D\u0628\u0627")},
        {"Hebrew", QStringLiteral("\u05E9\u05DC\u05D5\u05DD")},
        {"Latin with a Hebrew word", QStringLiteral("Note \u05E9\u05DC\u05D5\u05DD 12")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const QPointF topLeft(10, 5);
        QImage label(160, 40, QImage::Format_RGB32), shaped(160, 40, QImage::Format_RGB32);
        label.fill(Qt::white);
        shaped.fill(Qt::white);
        {
            QPainter painter(&label);
            drawLabel(painter, topLeft, {c.line}, kSize, Qt::yellow);
        }
        {
            QPainter painter(&shaped);
            QFont font;
            font.setPixelSize(kSize);
            painter.fillRect(QRectF(topLeft, labelSize({c.line}, kSize)), QColor(0, 0, 0, 160));
            painter.setFont(font);
            painter.setPen(QColor(Qt::yellow));
            painter.drawText(topLeft + QPointF(4, 4 + QFontMetricsF(font).ascent()), c.line);
        }
        EXPECT_TRUE(label == shaped);
    }
    QGuiApplication::setFont(before);
}

} // namespace
