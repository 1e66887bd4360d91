// The fusion views, timed:
//
// turn: one step of the MIP view (fusion-2-2) of a 200 x 200 x 300 Float32 PT volume in SUV: the
// whole render of a 512 x 512 volume viewport after one 10-degree turn about the long axis
// (projection, sampling, colours), against the plainest pass over the same voxels in the same run,
// the maximum along k of the unturned volume on one thread (the memory-bound limit). Goal: at most
// 3x that.
//
// scroll: the fused view (fusion-2-1) while scrolling: a 512 x 512 volume viewport with a CT
// (512 x 512 x 300 Int16) under a PT (200 x 200 x 300 Float32) in the fusion view's colour map and
// opacity ramp, one slice on per render. Goal: at least 30 renders a second.
//
// usage: mip-bench [turn|scroll|all] [ROUNDS]
#include "BenchVolume.h"
#include "BestTime.h"
#include "displaysets/DisplaySet.h"
#include "imaging/ColorMapTable.h"
#include "imaging/ViewportItem.h"
#include "toolkit/rendering/VolumeViewport.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace tavorin;
using namespace tavorin::toolkit;

namespace {

constexpr int kCanvas = 512;

// A body of SUV about 1 with hotter organs and small hot spots, in the CT's field of view (500 mm
// across, 1 mm slices) at 2.5 mm.
std::shared_ptr<Volume> ptVolume() {
    const int n = 200, slices = 300;
    const double step = 2.5;
    auto volume = std::make_shared<Volume>(
        VolumeGeometry(n, n, slices, {0, 0, 0}, {step, 0, 0}, {0, step, 0}, {0, 0, 1}), VolumeStorage{SampleType::Float32, 1, 0});
    auto *voxels = reinterpret_cast<float *>(volume->voxels());
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double x = (i - n / 2.0) / (n * 0.4), y = (j - n / 2.0) / (n * 0.3), z = (k - slices / 2.0) / (slices * 0.5);
                const double r = x * x + y * y + z * z;
                float suv = r < 1 ? float(1 + 0.3 * std::sin(i * 0.21 + j * 0.13 + k * 0.07)) : 0.0f;
                if ((i / 17 + j / 13 + k / 11) % 29 == 0 && r < 1)
                    suv = 9;
                voxels[(qsizetype(k) * n + j) * n + i] = suv;
            }
    return volume;
}

std::shared_ptr<SeriesDisplaySet> series(const QString &id, const QString &modality) {
    auto set = std::make_shared<SeriesDisplaySet>();
    set->id = id;
    set->Modality = modality;
    return set;
}

// The properties the fusion view item gives its volumes (by volume id).
QList<std::pair<QString, VolumeProperties>> fusionProperties(FusionDisplaySetType type, bool isMip, const QList<SeriesPtr> &sets) {
    FusionViewportItem item(2, type == FusionDisplaySetType::Both ? 1 : 2, type, isMip,
                            isMip ? Orientation::Sagittal : Orientation::Axial);
    item.displaySetList = sets;
    return item.volumePropertiesMap();
}

void applyProperties(VolumeViewport &viewport, const QList<std::pair<QString, VolumeProperties>> &map) {
    for (const auto &[volumeId, properties] : map) {
        viewport.setDefaultProperties(properties, volumeId);
        viewport.setProperties(properties, volumeId);
    }
}

// The camera turned by `degrees` about the patient's long axis, as the wheel turns the MIP.
VolumeCamera turned(VolumeCamera c, double degrees) {
    const double a = degrees * M_PI / 180;
    const auto turn = [a](const Vec3 &v) {
        return Vec3{v[0] * std::cos(a) - v[1] * std::sin(a), v[0] * std::sin(a) + v[1] * std::cos(a), v[2]};
    };
    c.viewPlaneNormal = turn(c.viewPlaneNormal);
    c.viewUp = turn(c.viewUp);
    return c;
}

int turnBench(int rounds) {
    const std::shared_ptr<Volume> pt = ptVolume();
    const int columns = pt->columns(), rows = pt->rows(), slices = pt->slices();
    volatile float sink = 0;

    std::vector<float> top(std::size_t(columns) * rows);
    const double referenceMs = bestMs(rounds, 10, [&] {
        const auto *voxels = reinterpret_cast<const float *>(pt->voxels());
        std::fill(top.begin(), top.end(), -1.0f);
        for (int k = 0; k < slices; ++k) {
            const float *slice = voxels + qsizetype(k) * columns * rows;
            for (std::size_t p = 0; p < top.size(); ++p)
                top[p] = std::max(top[p], slice[p]);
        }
        sink = sink + top[top.size() / 2];
    });
    std::printf("reference: maximum along k of %d x %d x %d Float32 on one thread %.3f ms\n", columns, rows, slices,
                referenceMs);

    const QList<SeriesPtr> sets{series(QStringLiteral("pt"), QStringLiteral("PT"))};
    const std::array<double, 3> white = viewportBackground(true);
    VolumeViewport viewport(QStringLiteral("fusion-2-2"), nullptr, kSagittalPlane,
                            QColor::fromRgbF(float(white[0]), float(white[1]), float(white[2])));
    viewport.resize({kCanvas, kCanvas}, false);
    // As the MIP item's input: a maximum through a slab of the bounds' diagonal.
    const VolumeGeometry &g = pt->geometry();
    const double x = g.columns() * length(g.iAxis()), y = g.rows() * length(g.jAxis()), z = g.slices() * length(g.kAxis());
    viewport.setVolumes({{sets[0]->volumeId(), pt, SlabMode::Maximum, std::sqrt(x * x + y * y + z * z), std::nullopt}});
    applyProperties(viewport, fusionProperties(FusionDisplaySetType::Pt, true, sets));
    const VolumeCamera start = viewport.camera();
    int step = 0;
    const double ms = bestMs(rounds, 10, [&] {
        // 36 steps make the whole turn: every render a direction not seen just before.
        viewport.setCamera(turned(start, 10.0 * (++step % 36)));
        sink = sink + float(viewport.render().pixel(kCanvas / 2, kCanvas / 2) & 1);
    });
    std::printf("MIP view %dx%d, one 10-degree turn: %.3f ms (%.0f/s), ratio %.2f  (goal: ratio <= 3.00)\n", kCanvas,
                kCanvas, ms, 1000 / ms, ms / referenceMs);
    return sink == -1;
}

int scrollBench(int rounds) {
    const std::shared_ptr<Volume> ct = benchVolume(512, 300, 500.0 / 512);
    const std::shared_ptr<Volume> pt = ptVolume();
    volatile float sink = 0;
    const QList<SeriesPtr> sets{series(QStringLiteral("ct"), QStringLiteral("CT")),
                                series(QStringLiteral("pt"), QStringLiteral("PT"))};
    VolumeViewport viewport(QStringLiteral("fusion-2-1"), nullptr, kAxialPlane);
    viewport.resize({kCanvas, kCanvas}, false);
    // As the fused item's inputs: composite planes of a 0.05 mm slab.
    viewport.setVolumes({{sets[0]->volumeId(), ct, SlabMode::Composite, 0.05, std::nullopt},
                         {sets[1]->volumeId(), pt, SlabMode::Composite, 0.05, std::nullopt}});
    applyProperties(viewport, fusionProperties(FusionDisplaySetType::Both, false, sets));
    int delta = 1;
    const double ms = bestMs(rounds, 20, [&] {
        if (viewport.currentSliceIndex() + delta < 0 || viewport.currentSliceIndex() + delta >= viewport.numberOfSlices())
            delta = -delta;
        viewport.scroll(delta);
        sink = sink + float(viewport.render().pixel(kCanvas / 2, kCanvas / 2) & 1);
    });
    std::printf("fused view %dx%d (CT 512x512x300 Int16, PT 200x200x300 Float32), one slice on: %.3f ms, %.0f renders/s  "
                "(goal: >= 30/s)\n",
                kCanvas, kCanvas, ms, 1000 / ms);
    return sink == -1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    registerColorMaps();
    const char *mode = argc > 1 && std::atoi(argv[1]) == 0 ? argv[1] : "all";
    const int rounds = std::max(1, std::atoi(argc > 2 ? argv[2] : argc > 1 && std::atoi(argv[1]) > 0 ? argv[1] : "5"));
    const bool all = std::strcmp(mode, "all") == 0;
    if (!all && std::strcmp(mode, "turn") != 0 && std::strcmp(mode, "scroll") != 0) {
        std::fprintf(stderr, "usage: mip-bench [turn|scroll|all] [ROUNDS]\n");
        return 2;
    }
    int status = 0;
    if (all || std::strcmp(mode, "turn") == 0)
        status |= turnBench(rounds);
    if (all || std::strcmp(mode, "scroll") == 0)
        status |= scrollBench(rounds);
    return status;
}
