// Scrolling a cached 300-frame series in a stack viewport holding 50 annotations (lengths,
// ellipses, rectangles, circles, angles, freehand outlines, probes, arrows, with their text
// boxes), against the same scroll with no annotations, in the same run: frames per second and
// their ratio. Twice: the 50 spread over the series (one every sixth image, as a reading leaves
// them), and the worst case of 50 on every image. The first pass over annotated images also
// computes their statistics; later passes find them cached, as when scrolling back. Then the
// frames while a large freehand outline is traced, whose statistics every new point drops.
// usage: annotation-bench [PASSES]
#include "toolkit/annotations/Annotation.h"
#include "CtImage.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/ToolGroup.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <cmath>
#include <cstdio>
#include <random>

using namespace tavorin::toolkit;

namespace {

const char *const kTools[] = {"Length", "EllipticalROI", "RectangleROI", "CircleROI", "Angle", "PlanarFreehandROI", "Probe",
                              "Bidirectional", "CobbAngle", "ArrowAnnotate"};

// The k-th of fifty annotations, placed on a grid over the image.
void annotate(const QString &imageId, int k) {
    const QPointF at(60 + (k % 10) * 42, 60 + (k / 10) * 80);
    Annotation a;
    a.toolName = kTools[k % 10];
    a.referencedImageId = imageId;
    a.frameOfReferenceUID = "1.2.3";
    a.complete = true;
    const QString t = a.toolName;
    if (t == "Probe")
        a.points = {at};
    else if (t == "Angle")
        a.points = {at, at + QPointF(20, 20), at + QPointF(30, 0)};
    else if (t == "Bidirectional")
        a.points = {at, at + QPointF(30, 30), at + QPointF(22, 8), at + QPointF(8, 22)};
    else if (t == "CobbAngle")
        a.points = {at, at + QPointF(30, 5), at + QPointF(0, 30), at + QPointF(30, 20)};
    else if (t == "PlanarFreehandROI")
        for (int i = 0; i < 60; ++i) // a traced outline: many points, as from the mouse
            a.points << at + QPointF(15 + 15 * std::cos(i * 0.105), 15 + 12 * std::sin(i * 0.105));
    else
        a.points = {at, at + QPointF(30, 30)};
    if (t == "ArrowAnnotate")
        a.text = "lesion";
    AnnotationState::shared().add(std::move(a));
}

double scrollFps(StackViewport &viewport, int passes, volatile int &sink) {
    QElapsedTimer all;
    all.start();
    int frames = 0;
    for (int r = 0; r < passes; ++r)
        for (int k = 0; k < 299; ++k) {
            viewport.scroll(r % 2 == 0 ? 1 : -1);
            sink += viewport.render().width();
            ++frames;
        }
    return frames / (all.nsecsElapsed() / 1e9);
}

} // namespace

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int passes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 2;
    ImageCache &cache = ImageCache::shared();
    cache.setMaximumSizeBytes(qint64(2) << 30);
    QStringList ids;
    for (int k = 0; k < 300; ++k) {
        ids << QStringLiteral("bench:%1").arg(k);
        cache.put(benchCtImage(ids.last(), k));
    }
    RenderingEngine *engine = RenderingEngine::create("bench");
    auto *viewport = static_cast<StackViewport *>(engine->enableElement(std::make_unique<StackViewport>("default-1-1", nullptr)));
    viewport->resize(QSize(640, 640), false);
    QCoro::Task<StackLoad> stacking = viewport->setStack(ids, 0);
    Q_UNUSED(stacking);
    setDefaultToolStyle({{"lineWidth", "2"}, {"textBoxFontSize", "14px"}});
    ToolGroup *group = ToolGroup::create("normal");
    for (const char *name : kTools) {
        ToolRegistry::registerTool(name, builtInToolFactory(name));
        group->addTool(name);
    }
    group->addViewport("default-1-1", "bench");

    volatile int sink = 0;
    scrollFps(*viewport, 1, sink); // warm up
    const double bare = scrollFps(*viewport, passes, sink);
    for (int k = 0; k < 50; ++k)
        annotate(ids[k * 6], k);
    const double spreadFirst = scrollFps(*viewport, 1, sink);
    const double spread = scrollFps(*viewport, passes, sink);
    AnnotationState::shared().removeAll();
    for (const QString &id : ids)
        for (int k = 0; k < 50; ++k)
            annotate(id, k);
    const double everyFirst = scrollFps(*viewport, 1, sink);
    const double every = scrollFps(*viewport, passes, sink);
    AnnotationState::shared().removeAll();

    // Tracing a freehand outline around the body, a point every 2 canvas pixels: every step
    // drops the outline's statistics and the frame computes them anew. The frames of a hundred
    // steps from 900 points on, against the same steps with the statistics kept (as if no point
    // had changed them).
    const QTransform toImage = viewport->imageToCanvas().inverted();
    const double radius = 0.9 * QLineF(viewport->imageToCanvas().map(QPointF(256, 256)),
                                       viewport->imageToCanvas().map(QPointF(456, 256))).length();
    const auto traced = [&](int i) {
        const double turn = 2 * M_PI * i / 1000 * 0.98; // not yet back at the start
        return toImage.map(QPointF(320 + radius * std::cos(turn), 320 + radius * std::sin(turn)));
    };
    const auto traceFps = [&](bool dropStatistics) {
        Annotation outline;
        outline.toolName = "PlanarFreehandROI";
        outline.referencedImageId = viewport->currentImageId();
        for (int i = 0; i < 900; ++i)
            outline.points << traced(i);
        const AnnotationPtr drawing = AnnotationState::shared().add(std::move(outline));
        sink += viewport->render().width();
        QElapsedTimer timer;
        timer.start();
        for (int i = 900; i < 1000; ++i) {
            drawing->points << traced(i);
            if (dropStatistics)
                AnnotationState::shared().modified(drawing->uid);
            sink += viewport->render().width();
        }
        const double fps = 100 / (timer.nsecsElapsed() / 1e9);
        AnnotationState::shared().removeAll();
        return fps;
    };
    const double kept = traceFps(false), tracing = traceFps(true);
    std::printf("scrolling a cached 300-frame series, 640x640: %.1f frames/s without annotations\n"
                "  50 annotations over the series: %.1f frames/s, ratio %.2f (first pass, statistics computed: %.1f)\n"
                "  50 annotations on every image:  %.1f frames/s, ratio %.2f (first pass, statistics computed: %.1f)\n"
                "  goal: ratio >= 0.5 and >= 60 frames/s\n"
                "tracing a freehand outline from 900 to 1000 points: %.1f frames/s, ratio %.2f to the same frames\n"
                "  with its statistics kept (%.1f frames/s); goal: >= 60 frames/s, the pointer's pace\n",
                bare, spread, spread / bare, spreadFirst, every, every / bare, everyFirst, tracing, tracing / kept, kept);
    return sink == -1;
}
