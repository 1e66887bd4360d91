// The viewer on a large store (made by scale-store), as it runs: start-up to the study list drawn
// and resident memory then; the start-up prefetch's rate over a window of seconds, with a 10 ms
// timer's gaps in the window meanwhile; a double click on the last series (not cached) to its
// first image; and importing the files of IMPORT_DIR until the tree holds SERIES_UID. The ratios
// against the CLI's prefetch and the same import into an empty store come from scale_bench.sh.
// With --empty the profile holds no studies: only the import is measured.
// usage: scale-bench PROFILE_DIR IMPORT_DIR SERIES_UID [--window S] [--open-timeout S] [--empty]
#include "FirstPaint.h"
#include "app/Async.h"
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "store/DicomStore.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageCache.h"
#include "ui/App.h"
#include "ui/DialogService.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavorin;

namespace {

// VmRSS or VmHWM of this process in MiB.
double memoryMiB(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field)) + 1).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return -1;
}

// A 10 ms timer on the UI thread; the gaps between its ticks, per phase of the run.
class TickGaps : public QObject {
public:
    TickGaps() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const double now = m_clock.nsecsElapsed() / 1e6;
            m_gaps.push_back(now - m_last);
            m_last = now;
        });
    }
    void start() {
        m_gaps.clear();
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    // Stops the timer and prints the gaps' median, 99th percentile and maximum.
    void report(const char *phase) {
        m_timer.stop();
        std::vector<double> gaps = m_gaps;
        if (gaps.empty()) {
            std::printf("10 ms timer during %s: no tick\n", phase);
            return;
        }
        std::sort(gaps.begin(), gaps.end());
        auto at = [&](double q) { return gaps[std::min(gaps.size() - 1, std::size_t(q * double(gaps.size())))]; };
        std::printf("10 ms timer during %s: %zu ticks, gaps median %.1f ms, p99 %.1f ms, max %.1f ms\n", phase,
                    gaps.size(), at(0.5), at(0.99), gaps.back());
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_last = 0;
    std::vector<double> m_gaps;
};

// Notes the first paint of a study cell: the study list is on screen.
class StudyListShown : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (!shown && event->type() == QEvent::Paint && qobject_cast<StudyCell *>(watched))
            shown = true;
        return false;
    }
    bool shown = false;
};

} // namespace

int main(int argc, char *argv[]) {
    QElapsedTimer sinceStart;
    sinceStart.start();
    if (argc < 4) {
        std::fprintf(stderr, "usage: scale-bench PROFILE_DIR IMPORT_DIR SERIES_UID [--window S] [--open-timeout S] "
                             "[--empty]\n");
        return 2;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TAVORIN_PROFILE_DIR", argv[1]);
    const QString importDir = QString::fromLocal8Bit(argv[2]);
    const QString newSeries = QString::fromLatin1(argv[3]);
    int windowS = 20, openTimeoutS = 10;
    bool empty = false;
    for (int i = 4; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--empty")
            empty = true;
        else if (a == "--window" && i + 1 < argc)
            windowS = std::max(1, std::atoi(argv[++i]));
        else if (a == "--open-timeout" && i + 1 < argc)
            openTimeoutS = std::max(1, std::atoi(argv[++i]));
    }
    Application application(argc, argv);
    toolkit::DecodeWorkersDrain workers;
    QLoggingCategory::setFilterRules(QStringLiteral("tavorin.*.debug=false\ntavorin.*.info=false"));
    Localisation::shared();
    // A returning user: no tour over the window.
    for (const char *mark : {"start-tour", "tour-presets"})
        Profile::shared().setValue(QString::fromLatin1(mark), QStringLiteral("loaded"));
    qint64 decoded = 0;
    QObject::connect(&toolkit::Events::shared(), &toolkit::Events::imageCacheImageAdded, [&decoded] { ++decoded; });

    StudyListShown listShown;
    qApp->installEventFilter(&listShown);
    assembleViewer();
    MainWindow window(servicesInStartupOrder());
    window.show();
    QTimer::singleShot(0, window.app(), [&window] { window.app()->start(); });
    DisplaySetService &sets = DisplaySetService::shared();
    TickGaps ticks;

    if (!empty) {
        if (!waitUntil([&] { return listShown.shown; }, 600000)) {
            std::fprintf(stderr, "the study list did not show within 10 minutes\n");
            return 1;
        }
        const double startupMs = sinceStart.nsecsElapsed() / 1e6;
        const double rss = memoryMiB("VmRSS:");
        const QList<SeriesPtr> all = sets.allSeriesDisplaySets();
        qint64 images = 0;
        for (const SeriesPtr &series : all)
            images += series->imageCount();
        std::printf("start-up to the study list: %.0f ms; resident %.1f MiB (%lld images decoded by then, %lld in "
                    "the tree)\n",
                    startupMs, rss, qlonglong(decoded), qlonglong(images));
        std::fflush(stdout);
        qApp->removeEventFilter(&listShown);

        // The prefetch over the window, or until it has cached every image.
        ticks.start();
        const qint64 before = decoded;
        QElapsedTimer clock;
        clock.start();
        waitUntil([&] { return decoded >= images; }, windowS * 1000);
        const double seconds = clock.nsecsElapsed() / 1e9;
        const qint64 done = decoded - before;
        std::printf("prefetch: %lld images in %.1f s: %.1f images/s (%lld of %lld cached so far)\n", qlonglong(done),
                    seconds, double(done) / seconds, qlonglong(decoded), qlonglong(images));
        ticks.report("prefetch");
        std::fflush(stdout);

        // The last series of the list, scrolled into view; its study opened out.
        SeriesPtr last;
        for (auto it = all.rbegin(); it != all.rend() && !last; ++it)
            if (!(*it)->cachedDone())
                last = *it;
        SeriesCell *cell = nullptr;
        if (last)
            for (SeriesCell *c : window.findChildren<SeriesCell *>())
                if (c->series() && c->series()->SeriesInstanceUID == last->SeriesInstanceUID)
                    cell = c;
        if (!cell) {
            std::printf("first image after a double click on an uncached series: every series is cached\n");
        } else {
            for (QWidget *w = cell->parentWidget(); w; w = w->parentWidget())
                if (auto *study = qobject_cast<StudyCell *>(w); study && study->isCollapsed())
                    study->setCollapsed(false);
            for (QWidget *w = cell->parentWidget(); w; w = w->parentWidget())
                if (auto *scroll = qobject_cast<QScrollArea *>(w))
                    scroll->ensureWidgetVisible(cell);
            settle(100);
            ticks.start();
            const std::optional<double> ms = bench::doubleClickToFirstImage(cell, openTimeoutS * 1000);
            if (ms)
                std::printf("first image after a double click on the last, uncached series: %.1f ms\n", *ms);
            else
                std::printf("first image after a double click on the last, uncached series: none within %d s "
                            "(%d%% cached)\n",
                            openTimeoutS, cell->series()->cachedProgress);
            ticks.report("the double click");
            std::fflush(stdout);
        }
    } else if (!waitUntil([&] { return sets.data() != nullptr; }, 60000)) {
        std::fprintf(stderr, "the empty store's tree was not read within 60 s\n");
        return 1;
    }

    // Ten files, as the import dialog hands them over, until the tree holds their series.
    settle(200);
    QStringList files;
    for (const QString &name : QDir(importDir).entryList({QStringLiteral("*.dcm")}, QDir::Files, QDir::Name))
        files << QDir(importDir).filePath(name);
    ticks.start();
    QElapsedTimer importing;
    importing.start();
    DialogService::shared().importFiles(files);
    if (!waitUntil([&] { return sets.getDisplaySetWidthId(newSeries) && !DialogService::shared().importOverlayShown(); },
                   600000)) {
        std::fprintf(stderr, "the imported series did not reach the tree within 10 minutes\n");
        return 1;
    }
    std::printf("import of %lld files to the tree holding them: %.1f ms\n", qlonglong(files.size()),
                importing.nsecsElapsed() / 1e6);
    ticks.report("the import");
    std::printf("resident at the end %.1f MiB, peak %.1f MiB\n", memoryMiB("VmRSS:"), memoryMiB("VmHWM:"));
    std::fflush(stdout);
    // The prefetch may still run; what the store was given is committed, the rest need not end.
    DicomStore::shared().flush();
    std::_Exit(0);
}
