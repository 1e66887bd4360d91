// The annotation tools on the viewer's stack viewports, driven by mouse and key events sent
// through the main window as the window system sends them: drawing, editing, hover, selection
// and Delete, the tool modes, scrolling and layouts, reference lines, the arrow's text and the
// tools that show only while the button is held.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolservices/MeasurementService.h"
#include "toolservices/ToolGroupService.h"
#include "toolservices/ToolbarService.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/viewing/StackView.h"
#include "ui/viewing/VolumeView.h"
#include "imaging/FusionViewportService.h"
#include "toolkit/annotations/RoiStatistics.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace tavorin;
using namespace tavorin::test;
using toolkit::AnnotationPtr;
using toolkit::AnnotationState;

namespace {

// The annotation colour rgba(255, 112, 112) and the highlight and selection colour
// rgb(26, 57, 255); a grey image never passes either.
bool annotationColoured(QRgb c) { return qRed(c) - qGreen(c) > 70 && qRed(c) - qBlue(c) > 70; }
bool highlightColoured(QRgb c) { return qBlue(c) - qRed(c) > 100 && qBlue(c) - qGreen(c) > 80; }

// The share of 41 points evenly spread over the part of `path` (canvas pixels) from `from` to
// `to` of its length with a pixel of the colour within one pixel: a drawn line of width 2 covers
// at least one of them fully.
double drawnShare(const QImage &image, const QPainterPath &path, bool (*colour)(QRgb), double from = 0, double to = 1) {
    constexpr int kSamples = 40;
    int found = 0;
    for (int i = 0; i <= kSamples; ++i) {
        const QPointF p = path.pointAtPercent(from + (to - from) * i / kSamples);
        bool hit = false;
        for (int dy = -1; dy <= 1 && !hit; ++dy)
            for (int dx = -1; dx <= 1 && !hit; ++dx) {
                const QPoint q(qRound(p.x()) + dx, qRound(p.y()) + dy);
                hit = image.rect().contains(q) && colour(image.pixel(q));
            }
        found += hit;
    }
    return found / double(kSamples + 1);
}

int pixelsOf(const QImage &image, bool (*colour)(QRgb)) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += colour(image.pixel(x, y));
    return n;
}

bool near(QPointF a, QPointF b, double tolerance = 1e-3) { return (a - b).manhattanLength() < tolerance; }

toolkit::AnnotationTool *annotationTool(const QString &name) {
    return dynamic_cast<toolkit::AnnotationTool *>(ToolGroupService::shared().getToolGroup("normal")->tool(name));
}

// The viewer as the program starts it, with files imported through the import path, and the
// pointer and keyboard of a user.
class ViewerTest : public ::testing::Test {
protected:
    void start(const QStringList &files) {
        // These tests are about the drawings: every remark is confirmed at once, with nothing typed.
        MeasurementService::shared().setRemarkPrompt([](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
            co_return std::nullopt;
        });
        window = std::make_unique<MainWindow>(servicesInStartupOrder());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->activateWindow();
        QTest::qWaitForWindowActive(window.get());
        window->app()->start();
        ASSERT_TRUE(waitUntil([] { return DisplaySetService::shared().data() != nullptr; }, 30000));
        DialogService::shared().importFiles(files);
        ASSERT_TRUE(waitUntil([] { return !DialogService::shared().importOverlayShown(); }, 60000));
        ASSERT_TRUE(waitUntil([&] { return viewport() && viewport()->currentImage() && canvas(); }, 10000));
    }
    void TearDown() override {
        AnnotationState::shared().removeAll();
        window.reset();
    }

    StackCanvas *canvas(const QString &id = QStringLiteral("default-1-1")) const {
        auto *view = window->findChild<StackView *>(id);
        return view ? view->canvas() : nullptr;
    }
    static toolkit::StackViewport *viewport(const QString &id = QStringLiteral("default-1-1")) {
        auto item = std::dynamic_pointer_cast<StackViewportItem>(ViewportGridService::shared().getViewport(id));
        return item ? item->stackViewport() : nullptr;
    }
    // The canvas as it paints itself now.
    QImage shot(const QString &id = QStringLiteral("default-1-1")) const { return canvas(id)->grab().toImage(); }
    // The canvas as the screen shows it: what was painted there last, so a change that asked for
    // no repaint does not show.
    QImage onScreen(const QString &id = QStringLiteral("default-1-1")) const {
        const QPoint at = canvas(id)->mapTo(window.get(), QPoint(0, 0));
        return window->screen()->grabWindow(window->winId(), at.x(), at.y(), canvas(id)->width(), canvas(id)->height()).toImage();
    }
    // Waits until the screen shows `path` (canvas pixels; the part from `from` to `to` of its
    // length) in `colour`, or with `drawn` false until it shows none of it.
    bool showsOnScreen(const QPainterPath &path, bool (*colour)(QRgb), bool drawn = true,
                       const QString &id = QStringLiteral("default-1-1"), double from = 0, double to = 1) const {
        return waitUntil([&] {
            const double share = drawnShare(onScreen(id), path, colour, from, to);
            return drawn ? share > 0.9 : share < 0.1;
        });
    }
    bool showsOnScreen(QPointF a, QPointF b, bool (*colour)(QRgb), bool drawn = true,
                       const QString &id = QStringLiteral("default-1-1")) const {
        QPainterPath line(a);
        line.lineTo(b);
        return showsOnScreen(line, colour, drawn, id);
    }

    // Canvas points of the first viewport, as offsets from its centre.
    QPoint point(QPoint offset) const { return canvas()->rect().center() + offset; }
    static QPointF toImage(QPointF canvasPoint) { return viewport()->imageToCanvas().inverted().map(canvasPoint); }
    static QPointF toCanvas(QPointF imagePoint) { return viewport()->imageToCanvas().map(imagePoint); }

    QPoint inWindow(QWidget *widget, QPoint p) const { return widget->mapTo(window.get(), p); }
    void moveTo(QWidget *widget, QPoint p) const { QTest::mouseMove(window->windowHandle(), inWindow(widget, p)); }
    // Moves to the path's first point, presses, moves through the others in steps of a few
    // pixels with the button held and releases at the last.
    void stroke(const QList<QPoint> &path, QWidget *on = nullptr) const {
        QWidget *widget = on ? on : canvas();
        moveTo(widget, path.first());
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, inWindow(widget, path.first()));
        for (qsizetype i = 1; i < path.size(); ++i)
            glide(widget, path[i - 1], path[i]);
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(widget, path.last()));
    }
    void glide(QWidget *widget, QPoint from, QPoint to) const {
        const int steps = std::max(1, int(std::ceil(QLineF(from, to).length() / 4)));
        for (int s = 1; s <= steps; ++s)
            moveTo(widget, from + (to - from) * s / steps);
    }
    void click(QPoint p, QWidget *on = nullptr) const { stroke({p}, on); }
    void key(Qt::Key k) const { QTest::keyClick(window->windowHandle(), k); }
    void wheel(int steps, const QString &id = QStringLiteral("default-1-1")) const {
        const QPointF at = canvas(id)->rect().center();
        QWheelEvent event(at, canvas(id)->mapToGlobal(at), {}, {0, -120 * steps}, Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas(id), &event);
    }
    static void usePrimary(const QString &tool) { ToolGroupService::shared().setPrimaryToolActiveForCurrentMode(tool); }

    std::unique_ptr<MainWindow> window;
};

// The viewer with a small phantom CT (three 128 x 128 slices of 3.9 mm pixels) in a 1 x 1 grid.
class AnnotationToolsTest : public ViewerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(files.isValid());
        QProcess phantom;
        phantom.start(QStringLiteral(TAVORIN_PHANTOM), {"--out", files.path(), "--ct-size", "128", "--ct-slices", "3",
                                                       "--pt-slices", "0"});
        ASSERT_TRUE(phantom.waitForFinished(60000));
        ASSERT_EQ(phantom.exitCode(), 0);
        QStringList paths;
        for (const QString &name : QDir(files.path()).entryList({"*.dcm"}, QDir::Files, QDir::Name))
            paths << files.filePath(name);
        ASSERT_EQ(paths.size(), 3);
        start(paths);
    }

    // Draws a Length from a to b (offsets) with Length as the primary tool, then gives the
    // primary button back to WindowLevel unless told otherwise.
    AnnotationPtr drawLength(QPoint a, QPoint b, bool keepLength = false) {
        usePrimary("Length");
        stroke({point(a), point(b)});
        if (!keepLength)
            usePrimary("WindowLevel");
        const QList<AnnotationPtr> all = AnnotationState::shared().all();
        return all.isEmpty() ? nullptr : all.last();
    }

    QTemporaryDir files;
};

TEST_F(AnnotationToolsTest, each_tool_draws_one_complete_annotation_and_a_stray_click_draws_nothing) {
    // Offsets from the canvas centre; each stroke is pressed at its first point, dragged through
    // the others and released at its last.
    QList<QPoint> circle, arc;
    for (int degrees = 0; degrees <= 360; degrees += 15)
        circle << QPoint(qRound(80 * std::cos(degrees * std::numbers::pi / 180)), qRound(80 * std::sin(degrees * std::numbers::pi / 180)));
    arc = circle.mid(0, 19); // three quarters: closed on release
    const struct {
        const char *tool;
        QList<QList<QPoint>> strokes;
        QList<QPoint> points; // the points kept; empty: not compared one by one
        const char *statistic;
        double value; // of the statistic; NaN: not compared
    } cases[] = {
        {"Length", {{{-100, -50}, {100, 50}}}, {{-100, -50}, {100, 50}}, "length", NAN},
        // The short axis crosses the middle at half the length (square pixels: on screen too).
        {"Bidirectional", {{{-120, 0}, {120, 0}}}, {{-120, 0}, {120, 0}, {0, -60}, {0, 60}}, "width", NAN},
        {"ArrowAnnotate", {{{60, -60}, {160, -140}}}, {{60, -60}, {160, -140}}, nullptr, NAN},
        {"CircleROI", {{{0, 0}, {60, 0}}}, {{0, 0}, {60, 0}}, "mean", NAN},
        {"EllipticalROI", {{{-80, -50}, {80, 50}}}, {{-80, -50}, {80, 50}}, "mean", NAN},
        {"RectangleROI", {{{-80, -50}, {80, 50}}}, {{-80, -50}, {80, 50}}, "mean", NAN},
        {"PlanarFreehandROI", {circle}, {}, "area", NAN},
        {"PlanarFreehandROI", {arc}, {}, "area", NAN},
        // The first arm is dragged to the vertex; the third point is a click.
        {"Angle", {{{0, -120}, {0, 0}}, {{120, 0}}}, {{0, -120}, {0, 0}, {120, 0}}, "angle", 90},
        {"CobbAngle", {{{-100, -100}, {100, -100}}, {{-100, 0}, {100, 200}}}, {{-100, -100}, {100, -100}, {-100, 0}, {100, 200}}, "angle", 45},
        {"Probe", {{{0, 0}}}, {{0, 0}}, "value", NAN},
    };
    AnnotationState &state = AnnotationState::shared();
    QSignalSpy completed(&state, &AnnotationState::annotationCompleted);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        state.removeAll();
        usePrimary(c.tool);
        completed.clear();
        for (const QList<QPoint> &s : c.strokes) {
            QList<QPoint> path;
            for (const QPoint &offset : s)
                path << point(offset);
            stroke(path);
        }
        const QString imageId = viewport()->currentImageId();
        ASSERT_EQ(state.all().size(), 1);
        const AnnotationPtr a = state.all().first();
        EXPECT_EQ(a->toolName, c.tool);
        EXPECT_EQ(a->referencedImageId, imageId);
        EXPECT_TRUE(a->complete);
        EXPECT_EQ(completed.size(), 1);
        if (!c.points.isEmpty()) {
            ASSERT_EQ(a->points.size(), c.points.size());
            for (qsizetype i = 0; i < c.points.size(); ++i)
                EXPECT_TRUE(near(a->points[i], toImage(point(c.points[i]))))
                    << i << ": " << a->points[i].x() << ", " << a->points[i].y();
        }
        // On screen in the annotation colour; the statistics are those of the image shown.
        const QPainterPath outline = annotationTool(c.tool)->canvasPath(*a, viewport()->imageToCanvas());
        EXPECT_TRUE(showsOnScreen(outline, annotationColoured, true, "default-1-1", 0.1, 0.3));
        if (c.statistic) {
            // Computed for the image shown when the viewer draws the text box.
            EXPECT_TRUE(waitUntil([&] { return a->statistics.contains(imageId); }));
            const QVariantMap stats = a->statistics.value(imageId);
            EXPECT_TRUE(stats.contains(c.statistic)) << QStringList(stats.keys()).join(", ").toStdString();
            if (!std::isnan(c.value))
                EXPECT_NEAR(stats.value(c.statistic).toDouble(), c.value, 0.01);
        }
    }

    // A traced circle of 80 canvas pixels holds its area in square millimetres.
    state.removeAll();
    usePrimary("PlanarFreehandROI");
    QList<QPoint> traced;
    for (const QPoint &offset : circle)
        traced << point(offset);
    stroke(traced);
    ASSERT_EQ(state.all().size(), 1);
    const toolkit::ImagePtr image = viewport()->currentImage();
    const double canvasPerMm = QLineF(toCanvas({0, 0}), toCanvas({1, 0})).length() / image->columnPixelSpacing;
    const double radiusMm = 80 / canvasPerMm;
    const QVariantMap stats = annotationTool("PlanarFreehandROI")->statisticsFor(*state.all().first(), *image);
    EXPECT_NEAR(stats.value("area").toDouble(), std::numbers::pi * radiusMm * radiusMm, 0.03 * std::numbers::pi * radiusMm * radiusMm);
    EXPECT_EQ(stats.value("areaUnit").toString(), QString("mm²"));

    // A click is no drawing for the tools that drag or trace.
    for (const char *tool : {"Length", "Bidirectional", "ArrowAnnotate", "CircleROI", "EllipticalROI", "RectangleROI",
                             "PlanarFreehandROI", "Angle", "CobbAngle"}) {
        SCOPED_TRACE(tool);
        state.removeAll();
        usePrimary(tool);
        completed.clear();
        click(point({30, 30}));
        click(point({90, 60})); // nor is a second click the next step of a drawing
        EXPECT_TRUE(state.all().isEmpty());
        EXPECT_EQ(completed.size(), 0);
    }
}

TEST_F(AnnotationToolsTest, every_statistics_tool_shows_its_lines_beside_its_shape) {
    QList<QPoint> circle;
    for (int degrees = 0; degrees <= 360; degrees += 15)
        circle << QPoint(qRound(60 * std::cos(degrees * std::numbers::pi / 180)), qRound(60 * std::sin(degrees * std::numbers::pi / 180)));
    const struct {
        const char *tool;
        QList<QPoint> stroke;
        const char *firstLine; // how the box's first line begins
    } cases[] = {
        {"CircleROI", {{0, 0}, {60, 0}}, "Area: "},
        {"EllipticalROI", {{-80, -50}, {80, 50}}, "Area: "},
        {"RectangleROI", {{-80, -50}, {80, 50}}, "Area: "},
        {"PlanarFreehandROI", circle, "Area: "},
    };
    AnnotationState &state = AnnotationState::shared();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool);
        state.removeAll();
        usePrimary(c.tool);
        QList<QPoint> path;
        for (const QPoint &offset : c.stroke)
            path << point(offset);
        stroke(path);
        ASSERT_EQ(state.all().size(), 1);
        const AnnotationPtr a = state.all().first();
        toolkit::AnnotationTool *tool = annotationTool(c.tool);
        const toolkit::ImagePtr image = viewport()->currentImage();
        const QStringList lines = tool->textLinesFor(*a, tool->statisticsFor(*a, *image));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.first().startsWith(c.firstLine)) << lines.first().toStdString();
        EXPECT_TRUE(std::any_of(lines.cbegin(), lines.cend(), [](const QString &l) { return l.startsWith("Mean: "); }));
        // The box lies beside the shape, inside the canvas, and its text shows there on screen.
        const QRectF box = tool->textBoxRect(*viewport(), *a);
        const QRectF shape = tool->canvasPath(*a, viewport()->imageToCanvas()).boundingRect();
        ASSERT_FALSE(box.isEmpty());
        EXPECT_FALSE(box.intersects(shape));
        EXPECT_TRUE(QRectF(canvas()->rect()).contains(box));
        EXPECT_TRUE(waitUntil([&] {
            const QImage now = onScreen();
            int text = 0;
            for (int y = int(box.top()); y < int(box.bottom()); ++y)
                for (int x = int(box.left()); x < int(box.right()); ++x)
                    text += annotationColoured(now.pixel(x, y));
            return text > 40;
        }));
        if (const QByteArray dir = qgetenv("TAVORIN_SHOTS"); !dir.isEmpty())
            shot().save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("text-box-%1.png").arg(c.tool)));
    }
}

TEST_F(AnnotationToolsTest, text_boxes_keep_clear_of_each_other_and_of_the_read_outs) {
    AnnotationState &state = AnnotationState::shared();
    const auto last = [&] { return state.all().last(); };
    // An ellipse, then a circle whose box would lie on the ellipse's, then an angle whose label
    // would lie on the top-left read-outs.
    usePrimary("EllipticalROI");
    stroke({point({-60, -40}), point({60, 40})});
    const AnnotationPtr ellipse = last();
    usePrimary("CircleROI");
    stroke({point({0, 5}), point({60, 5})});
    const AnnotationPtr circle = last();
    usePrimary("Angle");
    stroke({QPoint(40, 60), QPoint(40, 150)});
    click(QPoint(100, 150));
    const AnnotationPtr angle = last();
    usePrimary("WindowLevel");
    ASSERT_EQ(state.all().size(), 3);
    ASSERT_EQ(angle->toolName, "Angle");
    ASSERT_TRUE(angle->complete);

    const auto box = [&](const AnnotationPtr &a) { return annotationTool(a->toolName)->textBoxRect(*viewport(), *a); };
    const QList<QRectF> readOuts = canvas()->reservedAreas(canvas()->overlayLayout());
    ASSERT_GE(readOuts.size(), 2); // the two blocks at least
    const QRectF room(canvas()->rect());
    for (const AnnotationPtr &a : {ellipse, circle, angle}) {
        SCOPED_TRACE(a->toolName.toStdString());
        ASSERT_FALSE(box(a).isEmpty());
        EXPECT_TRUE(room.contains(box(a)));
        for (const QRectF &r : readOuts)
            EXPECT_FALSE(box(a).intersects(r));
        for (const AnnotationPtr &other : {ellipse, circle, angle})
            if (other != a)
                EXPECT_FALSE(box(a).intersects(box(other))) << other->toolName.toStdString();
    }
    // The ellipse keeps its box right of it, level with its top, as before.
    EXPECT_TRUE(near(box(ellipse).topLeft(), QPointF(point({60, -40})) + QPointF(12, 0), 1));

    // A box the user drags onto another stays where it was put; the other gives way.
    const QRectF was = box(circle), onto = box(ellipse);
    const QPoint grab = was.center().toPoint();
    stroke({grab, grab + (onto.topLeft() - was.topLeft()).toPoint()});
    ASSERT_TRUE(circle->textBox.has_value());
    EXPECT_TRUE(near(box(circle).topLeft(), onto.topLeft(), 1.5));
    EXPECT_FALSE(box(ellipse).intersects(box(circle)));
    if (const QByteArray dir = qgetenv("TAVORIN_SHOTS"); !dir.isEmpty())
        shot().save(QDir(QString::fromLocal8Bit(dir)).filePath("text-boxes-clear.png"));
}

TEST_F(AnnotationToolsTest, a_drawing_in_progress_takes_its_next_press_and_ignores_a_stray_click) {
    AnnotationState &state = AnnotationState::shared();
    const AnnotationPtr length = drawLength({-150, 100}, {150, 100});
    ASSERT_TRUE(length);
    const QList<QPointF> lengthPoints = length->points;

    // The Angle's third point lands on the Length's end: it is the Angle's point, not an edit.
    usePrimary("Angle");
    stroke({point({0, -150}), point({0, 0})});
    moveTo(canvas(), point({150, 100}));
    EXPECT_FALSE(length->highlighted); // the pointer places the drawing's point; nothing else lights up
    click(point({150, 100}));
    ASSERT_EQ(state.all().size(), 2);
    const AnnotationPtr angle = state.all().last();
    EXPECT_EQ(angle->toolName, "Angle");
    EXPECT_TRUE(angle->complete);
    ASSERT_EQ(angle->points.size(), 3);
    EXPECT_TRUE(near(angle->points[2], toImage(point({150, 100}))));
    EXPECT_EQ(length->points, lengthPoints);
    EXPECT_FALSE(length->selected);

    // A CobbAngle's second line starts on the Length's end; a click in between is no line.
    state.remove(angle->uid);
    usePrimary("CobbAngle");
    QSignalSpy completed(&state, &AnnotationState::annotationCompleted);
    stroke({point({-150, -150}), point({150, -150})});
    click(point({0, -60}));
    ASSERT_EQ(state.all().size(), 2);
    const AnnotationPtr cobb = state.all().last();
    EXPECT_FALSE(cobb->complete);
    EXPECT_EQ(completed.size(), 0);
    stroke({point({150, 100}), point({-150, -200})});
    EXPECT_TRUE(cobb->complete);
    EXPECT_EQ(completed.size(), 1);
    ASSERT_EQ(cobb->points.size(), 4);
    EXPECT_TRUE(near(cobb->points[2], toImage(point({150, 100}))));
    EXPECT_TRUE(near(cobb->points[3], toImage(point({-150, -200}))));
    EXPECT_EQ(length->points, lengthPoints);
}

TEST_F(AnnotationToolsTest, handles_outlines_and_text_boxes_move_with_their_signals) {
    AnnotationState &state = AnnotationState::shared();
    const AnnotationPtr a = drawLength({-100, 0}, {100, 0}, true); // Length stays the primary tool
    ASSERT_TRUE(a);
    toolkit::AnnotationTool *tool = annotationTool("Length");
    QSignalSpy modified(&state, &AnnotationState::annotationModified);
    QSignalSpy completed(&state, &AnnotationState::annotationCompleted);
    const auto reset = [&] {
        modified.clear();
        completed.clear();
    };

    // An end: only that end moves, and the edit ends once.
    const QPointF start = a->points[0];
    stroke({point({100, 0}), point({140, -30})});
    ASSERT_EQ(state.all().size(), 1); // an edit, not a new drawing
    EXPECT_TRUE(near(a->points[1], toImage(point({140, -30}))));
    EXPECT_EQ(a->points[0], start);
    EXPECT_GE(modified.size(), 5);
    EXPECT_EQ(completed.size(), 1);
    EXPECT_TRUE(a->selected);

    // The outline: the whole line moves by the drag.
    reset();
    const QList<QPointF> before = a->points;
    const QPoint onLine = ((point({-100, 0}) + point({140, -30})) / 2);
    stroke({onLine, onLine + QPoint(-20, 50)});
    const QPointF shift = toImage(onLine + QPoint(-20, 50)) - toImage(onLine);
    ASSERT_EQ(a->points.size(), 2);
    EXPECT_TRUE(near(a->points[0], before[0] + shift));
    EXPECT_TRUE(near(a->points[1], before[1] + shift));
    EXPECT_EQ(completed.size(), 1);

    // The text box: it moves, the line stays.
    reset();
    const QList<QPointF> line = a->points;
    const QRectF box = tool->textBoxRect(*viewport(), *a);
    ASSERT_FALSE(box.isEmpty());
    stroke({box.center().toPoint(), box.center().toPoint() + QPoint(40, 60)});
    EXPECT_EQ(a->points, line);
    EXPECT_TRUE(near(tool->textBoxRect(*viewport(), *a).topLeft(), box.topLeft() + QPointF(40, 60), 0.01));
    EXPECT_EQ(completed.size(), 1);
    // Where it was put, it shows.
    const QRectF moved = tool->textBoxRect(*viewport(), *a);
    EXPECT_TRUE(waitUntil([&] { return pixelsOf(onScreen().copy(moved.toRect()), highlightColoured) > 10; })); // selected by the drag

    // Moving the line takes the box along.
    const QPoint middle = toCanvas((line[0] + line[1]) / 2).toPoint();
    stroke({middle, middle + QPoint(30, 30)});
    EXPECT_TRUE(near(tool->textBoxRect(*viewport(), *a).topLeft(), moved.topLeft() + QPointF(30, 30), 0.01));

    // A click on it selects it and changes nothing.
    reset();
    state.deselectAll();
    const QList<QPointF> still = a->points;
    click(toCanvas((still[0] + still[1]) / 2).toPoint());
    EXPECT_TRUE(a->selected);
    EXPECT_EQ(a->points, still);
    EXPECT_EQ(modified.size(), 0);
    EXPECT_EQ(completed.size(), 0);
}

TEST_F(AnnotationToolsTest, a_box_handle_dragged_past_the_opposite_side_keeps_that_side) {
    // Boxes drawn from (-80, -50) to (80, 50); a handle is dragged across to the far side.
    const struct {
        const char *tool;
        QPoint handle, to;
        QPoint topLeft, bottomRight; // of the box after the drag
    } cases[] = {
        {"RectangleROI", {80, 50}, {-140, -110}, {-140, -110}, {-80, -50}},
        {"RectangleROI", {80, 50}, {-140, 90}, {-140, -50}, {-80, 90}},
        {"RectangleROI", {-80, 50}, {120, -90}, {80, -90}, {120, -50}},
        {"EllipticalROI", {0, 50}, {0, -120}, {-80, -120}, {80, -50}},
        {"EllipticalROI", {-80, 0}, {130, 0}, {80, -50}, {130, 50}},
    };
    AnnotationState &state = AnnotationState::shared();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " handle at " + std::to_string(c.handle.x()) + ", " + std::to_string(c.handle.y()));
        state.removeAll();
        usePrimary(c.tool);
        stroke({point({-80, -50}), point({80, 50})});
        ASSERT_EQ(state.all().size(), 1);
        const AnnotationPtr a = state.all().first();
        usePrimary("WindowLevel");
        stroke({point(c.handle), point(c.to)});
        const QRectF box = QRectF(a->points[0], a->points[1]).normalized();
        EXPECT_TRUE(near(box.topLeft(), toImage(point(c.topLeft)))) << box.left() << ", " << box.top();
        EXPECT_TRUE(near(box.bottomRight(), toImage(point(c.bottomRight)))) << box.right() << ", " << box.bottom();
    }
}

TEST_F(AnnotationToolsTest, a_bidirectional_long_axis_end_turns_the_short_axis_with_it_in_millimetres) {
    // A series of 64 x 64 pixels, 0.5 mm between rows and 1 mm between columns.
    DicomFixture f;
    f.set(0x0020, 0x000D, "14884").set(0x0020, 0x000E, "14884.7").set(0x0008, 0x0018, "14884.7.1");
    f.set(0x0020, 0x0011, "7").set(0x0028, 0x0010, "64").set(0x0028, 0x0011, "64").set(0x0028, 0x0030, "0.5\\1");
    const QString path = f.write(files.path(), "nonsquare.dcm");
    DialogService::shared().importFiles({path});
    ASSERT_TRUE(waitUntil([] { return !DialogService::shared().importOverlayShown(); }, 30000));
    SeriesPtr series;
    ASSERT_TRUE(waitUntil([&] {
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            if (s->SeriesInstanceUID == "14884.7")
                series = s;
        return series != nullptr;
    }));
    blockOn(StackViewportService::shared().loadViewport(ViewportGridService::shared().getViewport("default-1-1"), series));
    ASSERT_TRUE(waitUntil([&] { return viewport()->currentImage() && viewport()->currentImage()->rowPixelSpacing == 0.5; }));

    usePrimary("Bidirectional");
    stroke({point({-120, -40}), point({120, 40})});
    ASSERT_EQ(AnnotationState::shared().all().size(), 1);
    const AnnotationPtr a = AnnotationState::shared().all().first();
    ASSERT_EQ(a->points.size(), 4);
    const QPointF mm(1, 0.5); // millimetres per column and per row
    const auto inMm = [&](int i) { return QPointF(a->points[i].x() * mm.x(), a->points[i].y() * mm.y()); };
    const auto dot = [](QPointF u, QPointF v) { return u.x() * v.x() + u.y() * v.y(); };
    const auto length = [](QPointF u) { return std::hypot(u.x(), u.y()); };
    const double width = length(inMm(3) - inMm(2));
    const double fraction = dot((inMm(2) + inMm(3)) / 2 - inMm(0), inMm(1) - inMm(0)) / dot(inMm(1) - inMm(0), inMm(1) - inMm(0));

    // The long axis turns from its far end; the short axis stays square to it, as wide, crossing
    // it at the same share of its length.
    usePrimary("WindowLevel");
    stroke({toCanvas(a->points[1]).toPoint(), point({40, 160})});
    EXPECT_TRUE(near(a->points[1], toImage(point({40, 160}))));
    const QPointF axis = inMm(1) - inMm(0), cross = inMm(3) - inMm(2);
    EXPECT_NEAR(dot(axis, cross) / (length(axis) * length(cross)), 0, 1e-9);
    EXPECT_NEAR(length(cross), width, 1e-6);
    EXPECT_NEAR(dot((inMm(2) + inMm(3)) / 2 - inMm(0), axis) / dot(axis, axis), fraction, 1e-9);
    // The canvas shows millimetres undistorted: square on screen as well.
    const QLineF longOnScreen(toCanvas(a->points[0]), toCanvas(a->points[1]));
    const QLineF shortOnScreen(toCanvas(a->points[2]), toCanvas(a->points[3]));
    EXPECT_NEAR(std::fmod(std::abs(longOnScreen.angleTo(shortOnScreen)), 180.0), 90, 0.01);
}

TEST_F(AnnotationToolsTest, hover_highlights_a_click_selects_and_delete_removes) {
    AnnotationState &state = AnnotationState::shared();
    const AnnotationPtr a = drawLength({-100, 0}, {100, 0});
    ASSERT_TRUE(a);
    const QPoint onLine = point({0, 0}), off = point({0, 120});

    // The pointer over the line lights it up; away it goes back.
    moveTo(canvas(), off);
    moveTo(canvas(), onLine);
    EXPECT_TRUE(a->highlighted);
    EXPECT_TRUE(showsOnScreen(point({-60, 0}), point({60, 0}), highlightColoured));
    moveTo(canvas(), off);
    EXPECT_FALSE(a->highlighted);
    EXPECT_TRUE(showsOnScreen(point({-60, 0}), point({60, 0}), annotationColoured));

    // A window drag across the line lights nothing and moves nothing.
    const QList<QPointF> points = a->points;
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), off));
    glide(canvas(), off, onLine);
    EXPECT_FALSE(a->highlighted);
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), onLine));
    EXPECT_EQ(a->points, points);

    // Leaving the image for the series panel puts the highlight out.
    moveTo(canvas(), off);
    moveTo(canvas(), onLine);
    ASSERT_TRUE(a->highlighted);
    QWidget *panel = window->findChild<QWidget *>("tour-left-panel");
    ASSERT_TRUE(panel);
    moveTo(panel, panel->rect().center());
    EXPECT_FALSE(a->highlighted);
    EXPECT_TRUE(showsOnScreen(point({-60, 0}), point({60, 0}), annotationColoured));

    // A click selects; the keyboard is the image's and Delete removes the selection.
    click(onLine);
    EXPECT_EQ(state.selectedUids(), QStringList{a->uid});
    EXPECT_EQ(window->focusWidget(), canvas());
    moveTo(canvas(), off);
    EXPECT_TRUE(showsOnScreen(point({-60, 0}), point({60, 0}), highlightColoured)); // the selection colour
    // With the keyboard elsewhere, Delete is not the image's.
    canvas()->clearFocus();
    ASSERT_NE(window->focusWidget(), canvas());
    key(Qt::Key_Delete);
    EXPECT_TRUE(state.get(a->uid));
    click(onLine);
    key(Qt::Key_Delete);
    EXPECT_FALSE(state.get(a->uid));
    EXPECT_TRUE(state.all().isEmpty());
    EXPECT_TRUE(showsOnScreen(point({-100, 0}), point({100, 0}), annotationColoured, false));
    EXPECT_TRUE(showsOnScreen(point({-100, 0}), point({100, 0}), highlightColoured, false));

    // A click on empty image clears the selection.
    const AnnotationPtr b = drawLength({-100, 50}, {100, 50});
    click(point({0, 50}));
    ASSERT_TRUE(b->selected);
    click(point({0, -100}));
    EXPECT_FALSE(b->selected);
    key(Qt::Key_Delete);
    EXPECT_TRUE(state.get(b->uid));
}

TEST_F(AnnotationToolsTest, the_tool_mode_decides_what_draws_and_what_a_press_edits) {
    AnnotationState &state = AnnotationState::shared();
    const AnnotationPtr a = drawLength({-100, 0}, {100, 0}); // WindowLevel is the primary tool again
    ASSERT_TRUE(a);
    ToolGroupService &tools = ToolGroupService::shared();
    const struct {
        const char *mode;
        bool (ToolGroupService::*set)(const QString &, const QString &);
        bool shows, edits;
    } cases[] = {
        {"passive", &ToolGroupService::setToolPassive, true, true},
        {"enabled", &ToolGroupService::setToolEnabled, true, false},
        {"disabled", &ToolGroupService::setToolDisabled, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        (tools.*c.set)("normal", "Length");
        const QPointF end = toCanvas(a->points[1]);
        EXPECT_TRUE(showsOnScreen(toCanvas(a->points[0]), end, annotationColoured, c.shows));
        // A drag from the line's end: an edit, or else the window of the primary tool.
        const auto voiNow = [] {
            const std::optional<toolkit::VoiRange> voi = viewport()->voiRange();
            return voi ? QPointF(voi->center, voi->width) : QPointF();
        };
        const QPointF before = voiNow();
        stroke({end.toPoint(), end.toPoint() + QPoint(30, 40)});
        EXPECT_EQ(near(a->points[1], toImage(end.toPoint() + QPoint(30, 40))), c.edits);
        EXPECT_EQ(voiNow() != before, !c.edits);
        // A drag on empty image never draws.
        stroke({point({-50, 150}), point({50, 170})});
        EXPECT_EQ(state.all().size(), 1);
    }
    // Back to passive, it shows and edits again.
    tools.setToolPassive("normal", "Length");
    EXPECT_TRUE(showsOnScreen(toCanvas(a->points[0]), toCanvas(a->points[1]), annotationColoured));
}

TEST_F(AnnotationToolsTest, annotations_stay_with_their_image_across_scrolling_and_layouts) {
    const AnnotationPtr a = drawLength({-120, -40}, {120, 40});
    ASSERT_TRUE(a);
    const QList<QPointF> points = a->points;
    const int index = viewport()->currentImageIdIndex();
    const auto shows = [&](bool drawn) {
        const QTransform toCanvas = viewport()->imageToCanvas();
        return showsOnScreen(toCanvas.map(points[0]), toCanvas.map(points[1]), annotationColoured, drawn);
    };
    EXPECT_TRUE(shows(true));

    const int away = index == 0 ? 1 : -1;
    wheel(away);
    ASSERT_TRUE(waitUntil([&] { return viewport()->currentImageIdIndex() == index + away && viewport()->currentImage() &&
                                       viewport()->currentImage()->imageId == viewport()->currentImageId(); }));
    EXPECT_TRUE(shows(false));
    wheel(-away);
    ASSERT_TRUE(waitUntil([&] { return viewport()->currentImageIdIndex() == index &&
                                       viewport()->currentImage()->imageId == a->referencedImageId; }));
    EXPECT_TRUE(shows(true));

    // Into a 2 x 2 grid: the viewport shrinks and the line follows its image there.
    const QSize before = canvas()->size();
    ToolbarService::shared().clickLayoutButtonItem(2, 2); // as the layout picker does
    ASSERT_TRUE(waitUntil([&] { return canvas() && canvas()->width() < before.width() * 0.7 && canvas("default-2-2"); }));
    ASSERT_TRUE(waitUntil([&] { return viewport()->size() == canvas()->size(); }));
    EXPECT_EQ(viewport()->currentImageId(), a->referencedImageId);
    EXPECT_EQ(AnnotationState::shared().all().size(), 1);
    EXPECT_EQ(a->points, points);
    EXPECT_TRUE(shows(true));
}

TEST_F(AnnotationToolsTest, an_arrow_gets_its_text_at_once_and_a_double_click_on_it_keeps_it) {
    // In a 2 x 2 grid, where a double click on a viewport toggles single-viewer mode.
    ToolbarService::shared().clickLayoutButtonItem(2, 2); // as the layout picker does
    ASSERT_TRUE(waitUntil([&] {
        return canvas("default-2-2") && viewport()->size() == canvas()->size() && viewport()->currentImage();
    }));
    settle(100);
    AnnotationState &state = AnnotationState::shared();
    usePrimary("ArrowAnnotate");
    stroke({point({0, 0}), point({120, -80})});
    ASSERT_EQ(state.all().size(), 1);
    const AnnotationPtr arrow = state.all().first();
    // The tool's " " kept the arrow; the remark, confirmed with nothing typed, is its label now.
    EXPECT_EQ(arrow->text, "");
    EXPECT_TRUE(arrow->complete);

    ViewportGridService &grid = ViewportGridService::shared();
    QSignalSpy completed(&state, &AnnotationState::annotationCompleted);
    const QPoint onShaft = point({60, -40});
    moveTo(canvas(), onShaft);
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), onShaft));
    EXPECT_FALSE(grid.isSingleViewerMode());
    ASSERT_EQ(state.all().size(), 1);
    EXPECT_EQ(arrow->text, " ");
    EXPECT_EQ(completed.size(), 1);

    // Elsewhere a double click is the view's: single-viewer mode; no arrow comes of it.
    const QPoint empty = point({-100, 100});
    moveTo(canvas(), empty);
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), empty));
    EXPECT_TRUE(grid.isSingleViewerMode());
    EXPECT_EQ(state.all().size(), 1);
}

TEST_F(AnnotationToolsTest, a_finished_drawing_asks_for_its_remark_in_the_dialog) {
    assembleViewer(); // the remark prompt of the running viewer: the dialog
    RemarkDialog *dialog = DialogService::shared().remarkDialog();
    ASSERT_TRUE(dialog);
    MeasurementService &measurements = MeasurementService::shared();

    // Confirmed with a text: listed with it, the drawing stays.
    const AnnotationPtr kept = drawLength({-80, 0}, {80, 0});
    ASSERT_TRUE(kept);
    ASSERT_TRUE(waitUntil([&] { return dialog->isOpen(); }));
    EXPECT_TRUE(measurements.data().isEmpty());
    dialog->field()->insertPlainText(QStringLiteral("腎 "));
    QTest::keyClicks(dialog->field(), QStringLiteral("cyst, 12 mm"));
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !measurements.data().isEmpty(); }));
    const MeasurementPtr listed = measurements.data().first().measurements.first();
    EXPECT_EQ(listed->uid, kept->uid);
    EXPECT_EQ(listed->remark, QStringLiteral("腎 cyst, 12 mm"));
    EXPECT_EQ(measurements.selectedMeasurement(), listed);

    // Cancelled: the drawing goes, the list stays as it was.
    const AnnotationPtr withdrawn = drawLength({-80, 60}, {80, 60});
    ASSERT_TRUE(withdrawn && withdrawn != kept);
    ASSERT_TRUE(waitUntil([&] { return dialog->isOpen(); }));
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !AnnotationState::shared().get(withdrawn->uid); }));
    EXPECT_EQ(AnnotationState::shared().all().size(), 1);
    EXPECT_EQ(measurements.measurements().size(), 1);
    // The Delete key on the selected drawing takes its row with it.
    AnnotationState::shared().select(kept->uid);
    canvas()->setFocus();
    QTest::keyClick(window->windowHandle(), Qt::Key_Delete);
    ASSERT_TRUE(waitUntil([&] { return measurements.data().isEmpty(); }));
    EXPECT_TRUE(AnnotationState::shared().all().isEmpty());
}

TEST_F(AnnotationToolsTest, drag_probe_and_magnify_show_only_while_held) {
    click(point({-200, 200})); // selects the viewport: its frame shows from now on
    ASSERT_TRUE(waitUntil([&] { return onScreen().pixelColor(0, 0) == QColor(90, 204, 230); }));
    for (const char *tool : {"DragProbe", "Magnify"}) {
        SCOPED_TRACE(tool);
        usePrimary(tool);
        const QImage before = onScreen();
        const QPoint from = point({-40, 0}), to = point({20, 10});
        const auto changedNearPointer = [&] {
            const QImage now = onScreen();
            int changed = 0;
            for (int y = to.y() - 40; y <= to.y() + 40; ++y)
                for (int x = to.x() - 40; x <= to.x() + 60; ++x)
                    changed += now.pixel(x, y) != before.pixel(x, y);
            return changed;
        };
        moveTo(canvas(), from);
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), from));
        glide(canvas(), from, to);
        EXPECT_TRUE(waitUntil([&] { return changedNearPointer() > 20; }));
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), to));
        EXPECT_TRUE(AnnotationState::shared().all().isEmpty());
        EXPECT_TRUE(waitUntil([&] { return onScreen() == before; }));
    }
}

// The phantom's CT (64 x 64, 6 slices) and PT (32 x 32, 6 slices) in a window of 1600 x 1000,
// with the tools chosen by clicking the tab bar's buttons.
class ProbeTest : public ViewerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(files.isValid());
        QProcess phantom;
        phantom.start(QStringLiteral(TAVORIN_PHANTOM), {"--out", files.path(), "--study-uid", kStudy, "--ct-size", "64",
                                                       "--ct-slices", "6", "--pt-size", "32", "--pt-slices", "6"});
        ASSERT_TRUE(phantom.waitForFinished(60000));
        ASSERT_EQ(phantom.exitCode(), 0);
        QStringList paths;
        QDirIterator it(files.path(), {"*.dcm"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            paths << it.next();
        ASSERT_EQ(paths.size(), 12);
        start(paths);
        window->resize(1600, 1000);
        ASSERT_TRUE(waitUntil([&] { return window->size() == QSize(1600, 1000); }));
    }
    // A click on the tab bar's button of `key`.
    void clickTab(const QString &key) const {
        auto *button = window->findChild<QWidget *>("tab-" + key);
        ASSERT_TRUE(button && button->isVisible()) << key.toStdString();
        const QPoint at = inWindow(button, button->rect().center());
        QTest::mouseMove(window->windowHandle(), at);
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    }
    // Presses at `from` on `widget`, moves a pixel at a time to `to` with the events handled
    // between the steps, as a slow hand does, and leaves the button held.
    void holdAndCreep(QWidget *widget, QPoint from, QPoint to) const {
        moveTo(widget, from);
        QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, inWindow(widget, from));
        QApplication::processEvents();
        const int steps = std::max(std::abs(to.x() - from.x()), std::abs(to.y() - from.y()));
        for (int s = 1; s <= steps; ++s) {
            moveTo(widget, from + (to - from) * s / steps);
            QApplication::processEvents();
        }
    }
    // Highlight-coloured pixels (the probe's label) on screen in the box right of and below `at`.
    int labelPixels(QWidget *widget, QPoint at) const {
        const QPoint origin = widget->mapTo(window.get(), QPoint(0, 0));
        const QImage now = window->screen()
                               ->grabWindow(window->winId(), origin.x(), origin.y(), widget->width(), widget->height())
                               .toImage();
        int n = 0;
        for (int y = at.y(); y < std::min(now.height(), at.y() + 50); ++y)
            for (int x = at.x() + 4; x < std::min(now.width(), at.x() + 140); ++x)
                n += highlightColoured(now.pixel(x, y));
        return n;
    }

    static constexpr const char *kStudy = "2.25.4040";
    QTemporaryDir files;
};

TEST_F(ProbeTest, the_probe_shows_the_value_under_the_pointer_while_held_on_a_stack_in_fusion_and_in_mpr) {
    DisplaySetService &sets = DisplaySetService::shared();
    SeriesPtr ct, pt;
    ASSERT_TRUE(waitUntil([&] {
        for (const SeriesPtr &s : sets.allSeriesDisplaySets())
            if (s->StudyInstanceUID == kStudy && s->instanceList.size() == 6)
                (s->Modality == "CT" ? ct : pt) = s;
        return ct && pt;
    }, 20000));

    // The CT stack: a click on "Probe (D)", then a slow drag over the image.
    sets.selectDisplaySet(*ct);
    ASSERT_TRUE(waitUntil([&] { return viewport()->currentImage() && viewport()->currentImage()->modality == "CT"; }, 10000));
    clickTab("DragProbe");
    ASSERT_EQ(ToolbarService::shared().selectedAnnotationButton(), ToolbarService::shared().dragProbeButton);
    const QPoint from = point({-30, -10}), to = point({-20, -4});
    holdAndCreep(canvas(), from, to);
    EXPECT_TRUE(waitUntil([&] { return labelPixels(canvas(), to) > 30; })) << "no value on the CT stack";
    if (const QByteArray dir = qgetenv("TAVORIN_SHOTS"); !dir.isEmpty())
        canvas()->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath("probe-stack.png"));
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), to));
    EXPECT_TRUE(waitUntil([&] { return labelPixels(canvas(), to) == 0; }));

    // Fusion: the PT view gives SUV, the CT view HU, while the button is held.
    sets.setSelected(ct, true);
    sets.setSelected(pt, true);
    clickTab("fusion");
    ASSERT_TRUE(waitUntil([] { return ViewportGridService::shared().currentViewportMode() == ViewportMode::Fusion; }, 10000));
    const auto volumeCanvas = [&](const char *id) -> QWidget * {
        auto *view = window->findChild<VolumeView *>(id);
        return view ? view->canvas() : nullptr;
    };
    const auto volumeViewport = [](const char *id) {
        auto item = std::dynamic_pointer_cast<VolumeViewportItem>(ViewportGridService::shared().getViewport(id));
        return item ? item->volumeViewport() : nullptr;
    };
    for (const char *id : {"fusion-1-1", "fusion-1-2"})
        ASSERT_TRUE(waitUntil([&] { return volumeCanvas(id) && volumeViewport(id) && volumeViewport(id)->viewportStatus() == "rendered"; }, 20000)) << id;
    clickTab("DragProbe");
    ASSERT_EQ(ToolbarService::shared().selectedAnnotationButton(), ToolbarService::shared().dragProbeButton);
    const struct {
        const char *id, *unit;
    } views[] = {{"fusion-1-1", "HU"}, {"fusion-1-2", "SUV"}};
    for (const auto &v : views) {
        SCOPED_TRACE(v.id);
        QWidget *on = volumeCanvas(v.id);
        const toolkit::ImagePtr plane = volumeViewport(v.id)->planeImage();
        ASSERT_TRUE(plane);
        EXPECT_EQ(toolkit::modalityUnit(*plane), v.unit);
        const QPoint a = on->rect().center() - QPoint(10, 6), b = on->rect().center();
        holdAndCreep(on, a, b);
        EXPECT_TRUE(waitUntil([&] { return labelPixels(on, b) > 30; })) << "no value in fusion";
        if (const QByteArray dir = qgetenv("TAVORIN_SHOTS"); !dir.isEmpty())
            on->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("probe-%1.png").arg(v.id)));
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(on, b));
        EXPECT_TRUE(waitUntil([&] { return labelPixels(on, b) == 0; }));
    }

    // MPR, entered from the default mode with the CT chosen: a reconstructed plane gives HU.
    clickTab("fusion");
    ASSERT_TRUE(waitUntil([] { return ViewportGridService::shared().currentViewportMode() == ViewportMode::Default; }, 10000));
    sets.setSelected(pt, false);
    sets.selectDisplaySet(*ct);
    clickTab("mpr");
    ASSERT_TRUE(waitUntil([] { return ViewportGridService::shared().currentViewportMode() == ViewportMode::Mpr; }, 10000));
    ASSERT_TRUE(waitUntil([&] { return volumeCanvas("mpr-1-2") && volumeViewport("mpr-1-2") && volumeViewport("mpr-1-2")->viewportStatus() == "rendered"; }, 20000));
    clickTab("DragProbe");
    QWidget *coronal = volumeCanvas("mpr-1-2");
    ASSERT_TRUE(volumeViewport("mpr-1-2")->planeImage());
    EXPECT_EQ(toolkit::modalityUnit(*volumeViewport("mpr-1-2")->planeImage()), "HU");
    const QPoint c = coronal->rect().center();
    holdAndCreep(coronal, c - QPoint(8, 4), c);
    EXPECT_TRUE(waitUntil([&] { return labelPixels(coronal, c) > 30; })) << "no value in MPR";
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(coronal, c));
    EXPECT_TRUE(waitUntil([&] { return labelPixels(coronal, c) == 0; }));
}

// Near a corner of the view the value moves to the side where it fits: none of it is cut off
// by the view's edges.
TEST_F(ProbeTest, the_probes_value_stays_inside_the_view_near_its_edges) {
    SeriesPtr ct;
    ASSERT_TRUE(waitUntil([&] {
        for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
            if (s->StudyInstanceUID == kStudy && s->Modality == "CT" && s->instanceList.size() == 6)
                ct = s;
        return ct != nullptr;
    }, 20000));
    DisplaySetService::shared().selectDisplaySet(*ct);
    ASSERT_TRUE(waitUntil([&] { return viewport()->currentImage() && viewport()->currentImage()->modality == "CT"; }, 10000));
    clickTab("DragProbe");
    // The fitted image spans the view's height, so the bottom corners lie over the image.
    const QImage before = onScreen();
    const QSize size = canvas()->size();
    const int middle = size.width() / 2;
    const QPoint corners[] = {{middle + size.height() / 2 - 4, size.height() - 4}, {middle - size.height() / 2 + 4, size.height() - 4}};
    for (const QPoint &at : corners) {
        SCOPED_TRACE(::testing::Message() << at.x() << ", " << at.y());
        holdAndCreep(canvas(), at - QPoint(3, 3), at);
        // What the hold drew: the ring and the value's text, which is at least 60 x 14 pixels.
        const auto drawn = [&] {
            const QImage now = onScreen();
            QRect changed;
            for (int y = 0; y < now.height(); ++y)
                for (int x = 0; x < now.width(); ++x)
                    if (now.pixel(x, y) != before.pixel(x, y) && highlightColoured(now.pixel(x, y)))
                        changed |= QRect(x, y, 1, 1);
            return changed;
        };
        EXPECT_TRUE(waitUntil([&] { return drawn().width() >= 60 && drawn().height() >= 14; }))
            << drawn().width() << " x " << drawn().height();
        const QRect text = drawn();
        EXPECT_GT(text.top(), 0);
        EXPECT_GT(text.left(), 0);
        EXPECT_LT(text.bottom(), size.height() - 1);
        EXPECT_LT(text.right(), size.width() - 1);
        if (const QByteArray dir = qgetenv("TAVORIN_SHOTS"); !dir.isEmpty())
            canvas()->grab().save(QDir(QString::fromLocal8Bit(dir)).filePath(QStringLiteral("probe-corner-%1.png").arg(at.x())));
        QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(canvas(), at));
        EXPECT_TRUE(waitUntil([&] { return drawn().isEmpty(); }));
    }
}

// Four series of 64 x 64 pixels of 2 mm: axial through z = 0 and z = 20 and coronal through
// y = 0 in one frame of reference, an axial parallel to the first, and a coronal in another frame.
class ReferenceLinesTest : public ViewerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const struct {
            const char *name, *position, *orientation, *frame;
        } series[] = {
            {"AXIAL", "-64\\-64\\0", "1\\0\\0\\0\\1\\0", "1.2.9.0"},
            {"CORONAL", "-64\\0\\64", "1\\0\\0\\0\\0\\-1", "1.2.9.0"},
            {"PARALLEL", "-64\\-64\\10", "1\\0\\0\\0\\1\\0", "1.2.9.0"},
            {"OTHER FRAME", "-64\\0\\64", "1\\0\\0\\0\\0\\-1", "1.2.9.1"},
        };
        QStringList paths;
        int n = 0;
        for (const auto &s : series) {
            ++n;
            const QByteArray uid = "1.2.9." + QByteArray::number(n);
            DicomFixture f;
            f.set(0x0020, 0x000D, "1.2.9").set(0x0020, 0x000E, uid).set(0x0008, 0x0018, uid + ".1");
            f.set(0x0020, 0x0011, QByteArray::number(n)).set(0x0020, 0x0013, "1").set(0x0008, 0x103E, s.name);
            f.set(0x0028, 0x0010, "64").set(0x0028, 0x0011, "64").set(0x0028, 0x0030, "2\\2");
            f.set(0x0020, 0x0032, s.position).set(0x0020, 0x0037, s.orientation).set(0x0020, 0x0052, s.frame);
            paths << f.write(dir.path(), QString::number(n) + ".dcm");
            if (n == 1) { // the axial series' second slice
                f.set(0x0008, 0x0018, uid + ".2").set(0x0020, 0x0013, "2").set(0x0020, 0x0032, "-64\\-64\\20");
                paths << f.write(dir.path(), "1b.dcm");
            }
        }
        start(paths);
        ToolbarService::shared().clickLayoutButtonItem(2, 2);
        ASSERT_TRUE(waitUntil([&] {
            for (const QString &id : ids)
                if (!viewport(id) || !viewport(id)->currentImage() || !canvas(id))
                    return false;
            return true;
        }, 10000));
    }
    static QString shownSeries(const QString &id) {
        const DisplaySet *set = ViewportGridService::shared().getViewport(id)->displaySet();
        return set ? set->description.value_or(QString()) : QString();
    }
    static QString viewportShowing(const QString &description) {
        for (const QString &id : ids)
            if (shownSeries(id) == description)
                return id;
        return {};
    }
    // Waits until the screen shows the row at `y` (image coordinates) of the viewport's image
    // drawn across in the annotation colour, or with `drawn` false until it shows none of it.
    bool showsRow(const QString &id, double y, bool drawn = true) const {
        const QTransform toCanvas = viewport(id)->imageToCanvas();
        return showsOnScreen(toCanvas.map(QPointF(6, y)), toCanvas.map(QPointF(58, y)), annotationColoured, drawn, id);
    }
    // The row where an axial image at height z cuts the coronal one (rows of 2 mm from z = 64).
    static double coronalRow(double z) { return (64 - z) / 2 + 0.5; }

    static inline const QStringList ids{"default-1-1", "default-1-2", "default-2-1", "default-2-2"};
    QTemporaryDir dir;
};

TEST_F(ReferenceLinesTest, the_source_plane_is_drawn_where_it_cuts_the_other_viewports_images) {
    const QString axial = viewportShowing("AXIAL"), coronal = viewportShowing("CORONAL");
    ASSERT_FALSE(axial.isEmpty());
    ASSERT_FALSE(coronal.isEmpty());
    // Disabled at start: nothing anywhere.
    for (const QString &id : ids)
        EXPECT_EQ(pixelsOf(shot(id), annotationColoured), 0) << id.toStdString();

    ToolGroupService &tools = ToolGroupService::shared();
    ASSERT_TRUE(tools.setToolEnabled("normal", "ReferenceLines"));
    tools.setSourceViewportForReferenceLinesTool(*ViewportGridService::shared().getViewport(axial));
    // The axial plane cuts the coronal image along its row at the axial's height.
    const auto height = [&] { return (*viewport(axial)->currentImage()->imagePositionPatient)[2]; };
    const double z = height();
    EXPECT_TRUE(showsRow(coronal, coronalRow(z)));
    // Nothing on the source itself, on the parallel plane or in the other frame of reference.
    for (const char *series : {"AXIAL", "PARALLEL", "OTHER FRAME"})
        EXPECT_EQ(pixelsOf(shot(viewportShowing(series)), annotationColoured), 0) << series;

    // Scrolling the source moves the line on screen.
    ASSERT_EQ(viewport(axial)->imageIds().size(), 2);
    wheel(viewport(axial)->currentImageIdIndex() == 0 ? 1 : -1, axial);
    ASSERT_TRUE(waitUntil([&] { return height() != z; }));
    EXPECT_TRUE(showsRow(coronal, coronalRow(height())));
    EXPECT_TRUE(showsRow(coronal, coronalRow(z), false));

    // The other way round: the coronal plane y = 0 cuts the axial image along its row at y = 0.
    tools.setSourceViewportForReferenceLinesTool(*ViewportGridService::shared().getViewport(coronal));
    EXPECT_TRUE(showsRow(axial, 32.5));
    EXPECT_TRUE(showsRow(coronal, coronalRow(height()), false));
    EXPECT_EQ(pixelsOf(shot(coronal), annotationColoured), 0);
    EXPECT_EQ(pixelsOf(shot(viewportShowing("OTHER FRAME")), annotationColoured), 0);
}

} // namespace
