// Time to first image: from a double click on a stored series in the series panel to its first
// image drawn in the selected viewport, in the viewer as it runs (off screen). Twice: with the
// series' frames cached, and with them gone from the image cache (evicted, as on studies larger
// than the cache, so they come from the store and are decoded again). The reference, in the same
// run: loading and decoding that one frame from the store and rendering it into a viewport of
// the same size, alone.
// usage: first-image-bench PROFILE_DIR [ROUNDS]   (the profile holds the imported phantom)
#include "FirstPaint.h"
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "app/Profile.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ObservableValue.h"
#include "imaging/ViewportReadouts.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/ImageLoaders.h"
#include "toolkit/rendering/StackViewport.h"
#include "ui/App.h"
#include "ui/series/SeriesPanel.h"
#include "ui/viewing/StackView.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace tavorin;

namespace {

SeriesCell *cellOf(QWidget *window, const QString &modality) {
    for (SeriesCell *cell : window->findChildren<SeriesCell *>())
        if (cell->series()->Modality == modality)
            return cell;
    return nullptr;
}

// Milliseconds from a double click on the cell to its series' first image drawn.
double doubleClickToFirstImage(SeriesCell *cell) {
    const std::optional<double> ms = bench::doubleClickToFirstImage(cell, 30000);
    if (!ms) {
        std::fprintf(stderr, "no first image within 30 s\n");
        std::exit(1);
    }
    return *ms;
}

bool seriesCached(const SeriesPtr &series) {
    for (const QString &id : series->imageIdList)
        if (!toolkit::ImageCache::shared().contains(id))
            return false;
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: first-image-bench PROFILE_DIR [ROUNDS]\n");
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TAVORIN_PROFILE_DIR", argv[1]);
    Application application(argc, argv);
    toolkit::DecodeWorkersDrain workers;
    QLoggingCategory::setFilterRules(QStringLiteral("tavorin.*.debug=false\ntavorin.*.info=false"));
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    Localisation::shared();
    // A returning user: no tour over the window.
    for (const char *mark : {"start-tour", "tour-presets"})
        Profile::shared().setValue(QString::fromLatin1(mark), QStringLiteral("loaded"));
    assembleViewer();
    MainWindow window(servicesInStartupOrder());
    window.show();
    QTimer::singleShot(0, window.app(), [&window] { window.app()->start(); });

    SeriesCell *ct = nullptr, *other = nullptr;
    const bool ready = waitUntil(
        [&] {
            ct = cellOf(&window, QStringLiteral("CT"));
            other = cellOf(&window, QStringLiteral("PT"));
            return ct && other && ct->series()->cachedDone() && other->series()->cachedDone() &&
                   seriesCached(ct->series());
        },
        120000);
    if (!ready) {
        std::fprintf(stderr, "the viewer did not list and cache a CT and a PT series\n");
        return 1;
    }
    settle(500);
    const SeriesPtr series = ct->series();
    const QString firstId = series->imageIdList.first();

    double bestCached = 1e18, bestEvicted = 1e18, bestAlone = 1e18;
    for (int r = 0; r < rounds; ++r) {
        // Another series first, so that the double click changes what the viewport shows.
        doubleClickToFirstImage(other);
        settle(200);
        bestCached = std::min(bestCached, doubleClickToFirstImage(ct));
        settle(200);

        doubleClickToFirstImage(other);
        settle(200);
        for (const QString &id : series->imageIdList)
            toolkit::ImageCache::shared().remove(id);
        if (toolkit::ImageCache::shared().contains(firstId)) {
            std::fprintf(stderr, "the first frame is still cached\n");
            return 1;
        }
        bestEvicted = std::min(bestEvicted, doubleClickToFirstImage(ct));
        // The whole series back in the cache, so that the next round starts alike.
        ImagingEngineService::shared().cacheImages(series->imageIdList);
        waitUntil([&] { return seriesCached(series); }, 60000);
        settle(200);
    }

    // The same frame alone: loaded and decoded through the store's image loader, drawn into a
    // viewport of the canvas' size.
    const QSize size = window.findChildren<StackCanvas *>().value(0) ? window.findChildren<StackCanvas *>().first()->size()
                                                                   : QSize(512, 512);
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        toolkit::ImageCache::shared().remove(firstId);
        const toolkit::ImagePtr loaded = blockOn(toolkit::ImageLoaders::load(firstId));
        const double loadMs = clock.nsecsElapsed() / 1e6;
        toolkit::ImageCache::shared().put(loaded); // untimed: only so that the viewport finds it
        clock.restart();
        toolkit::StackViewport viewport(QStringLiteral("alone-%1").arg(r), nullptr);
        viewport.resize(size, false);
        QCoro::Task<toolkit::StackLoad> stacking = viewport.setStack({firstId}, 0); // cached: at once
        Q_UNUSED(stacking);
        volatile int width = viewport.render().width();
        Q_UNUSED(width);
        bestAlone = std::min(bestAlone, loadMs + clock.nsecsElapsed() / 1e6);
    }

    std::printf("first image of a %lld-slice %dx%d series in a %dx%d viewport, best of %d:\n",
                qlonglong(series->imageIdList.size()), int(series->instanceList.value(0).Columns.value_or(0)),
                int(series->instanceList.value(0).Rows.value_or(0)), size.width(), size.height(), rounds);
    std::printf("  frame alone (load, decode, render): %.1f ms\n", bestAlone);
    std::printf("  double click, cached: %.1f ms (%.2f x the frame alone)\n", bestCached, bestCached / bestAlone);
    std::printf("  double click, not in the cache: %.1f ms (%.2f x the frame alone)\n", bestEvicted, bestEvicted / bestAlone);
    return 0;
}
