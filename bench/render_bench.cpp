// Rendering a 512 x 512 16-bit frame through a stack viewport (map and draw into a canvas of the
// widget's size) against a plain copy of a QImage of the same size; then scrolling a cached
// 300-frame series: frames shown per second and the time from a scroll step to the new frame;
// then the same with 3340 x 2670 frames, drawn at a fifth of their pixels.
// usage: render-bench [ROUNDS]
#include "BestTime.h"
#include "CtImage.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/rendering/StackViewport.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdio>
#include <random>

using namespace tavorin::toolkit;

int main(int argc, char *argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    ImageCache &cache = ImageCache::shared();
    cache.setMaximumSizeBytes(qint64(2) << 30);
    QStringList ids;
    for (int k = 0; k < 300; ++k) {
        ids << QStringLiteral("bench:%1").arg(k);
        cache.put(benchCtImage(ids.last(), k));
    }
    StackViewport viewport("default-1-1", nullptr);
    viewport.resize(QSize(640, 640), false);
    QCoro::Task<StackLoad> stacking = viewport.setStack(ids, 0); // cached: shown at once
    Q_UNUSED(stacking);

    QImage reference(640, 640, QImage::Format_RGB32);
    reference.fill(Qt::gray);
    volatile int sink = 0;
    const double copyMs = bestMs(rounds, 50, [&] { sink += reference.copy().width(); });
    // A new window each time, so that every round maps the pixels as well as drawing them.
    int step = 0;
    const double renderMs = bestMs(rounds, 50, [&] {
        StackProperties p = viewport.properties();
        p.voiRange = VoiRange{40.0 + (++step % 2), 400};
        viewport.setProperties(p);
        sink += viewport.render().width();
    });
    std::printf("render (map and draw) 512x512 16-bit into 640x640: %.3f ms; QImage copy of 640x640: %.3f ms; ratio %.1f\n",
                renderMs, copyMs, renderMs / copyMs);

    // Scrolling: one wheel step, then the frame drawn.
    double worst = 0, total = 0;
    int frames = 0;
    QElapsedTimer all;
    all.start();
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 299; ++k) {
            QElapsedTimer step;
            step.start();
            viewport.scroll(r == 0 ? 1 : -1);
            sink += viewport.render().width();
            const double ms = step.nsecsElapsed() / 1e6;
            worst = std::max(worst, ms);
            total += ms;
            ++frames;
        }
    }
    const double seconds = all.nsecsElapsed() / 1e9;
    std::printf("scrolling a cached 300-frame series: %.1f frames/s (goal >= 60), step to frame %.2f ms mean, "
                "%.2f ms worst, at image %d\n",
                frames / seconds, total / frames, worst, viewport.currentImageIdIndex() + 1);

    // Frames far larger than the canvas (a mammogram or CR plate drawn at a fifth of its pixels),
    // which are filtered down: scrolling them against the 512 x 512 frames drawn larger.
    cache.purge();
    QStringList large;
    for (int k = 0; k < 30; ++k) {
        large << QStringLiteral("bench-large:%1").arg(k);
        cache.put(benchLargeImage(large.last(), k));
    }
    QCoro::Task<StackLoad> stackingLarge = viewport.setStack(large, 0);
    Q_UNUSED(stackingLarge);
    double worstLarge = 0;
    int framesLarge = 0;
    QElapsedTimer allLarge;
    allLarge.start();
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 29; ++k) {
            QElapsedTimer step;
            step.start();
            viewport.scroll(r % 2 == 0 ? 1 : -1);
            sink += viewport.render().width();
            worstLarge = std::max(worstLarge, step.nsecsElapsed() / 1e6);
            ++framesLarge;
        }
    }
    const double largeRate = framesLarge / (allLarge.nsecsElapsed() / 1e9);
    std::printf("scrolling a cached 30-frame series of 3340x2670 frames into 640x640: %.1f frames/s (goal >= 60), "
                "%.2f ms worst; ratio to the 512x512 series %.2f\n",
                largeRate, worstLarge, largeRate / (frames / seconds));
    return sink == -1;
}
