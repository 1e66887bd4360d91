#include "cli/Cli.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "toolkit/rendering/ColorMaps.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/volume/VolumeCache.h"

namespace tavorin::cli {

namespace {

// A plane through the series' volume drawn by an orthographic volume viewport off screen, as the
// MPR views show it: the middle slice of the orientation unless `slice` is given.
int renderMpr(const SeriesPtr &set, const QString &orientation, std::optional<int> slice,
              const std::optional<toolkit::VoiRange> &window, QSize size, const QString &out) {
    const toolkit::PlaneDirections plane = orientation == QLatin1String("coronal")    ? toolkit::kCoronalPlane
                                           : orientation == QLatin1String("sagittal") ? toolkit::kSagittalPlane
                                                                                      : toolkit::kAxialPlane;
    const std::shared_ptr<toolkit::StreamingImageVolume> volume =
        blockOn(toolkit::VolumeCache::shared().createAndCacheVolume(set->volumeId(), set->imageIdList));
    volume->load(toolkit::RequestType::Interaction);
    if (!blockOn(volume->whenLoaded())) {
        printError(QStringLiteral("the volume of series %1 did not load: %2").arg(set->id, volume->failure()));
        return 1;
    }
    toolkit::VolumeViewport viewport(QStringLiteral("mpr"), nullptr, plane);
    viewport.resize(size, false);
    toolkit::VolumeInput input;
    input.volumeId = volume->volumeId();
    input.volume = volume->volume();
    viewport.setVolumes({input});
    if (slice) {
        if (*slice < 0 || *slice >= viewport.numberOfSlices()) {
            printError(QStringLiteral("--slice must be between 0 and %1").arg(viewport.numberOfSlices() - 1));
            return 1;
        }
        viewport.setSliceIndex(*slice);
    }
    if (window) {
        toolkit::VolumeProperties properties = viewport.properties();
        properties.voiRange = window;
        viewport.setProperties(properties);
    }
    if (!viewport.render().save(out, "PNG")) {
        printError(QStringLiteral("%1: cannot write").arg(out));
        return 1;
    }
    return 0;
}

// One image of a stored series drawn by a stack viewport off screen, as the viewer shows it, or
// with --mode mpr a plane through its volume.
int renderCommand(QStringList args) {
    QString series, out, colormap, mode = QStringLiteral("stack"), orientation = QStringLiteral("axial");
    std::optional<int> slice;
    int index = 0;
    bool invert = false;
    std::optional<toolkit::VoiRange> window;
    QSize size;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        const QString value = arg == QLatin1String("--invert") || args.isEmpty() ? QString() : args.takeFirst();
        bool ok = true;
        if (arg == QLatin1String("--series")) {
            series = value;
        } else if (arg == QLatin1String("--image")) {
            index = value.toInt(&ok);
        } else if (arg == QLatin1String("--mode")) {
            mode = value;
            ok = mode == QLatin1String("stack") || mode == QLatin1String("mpr");
        } else if (arg == QLatin1String("--orientation")) {
            orientation = value;
            ok = orientation == QLatin1String("axial") || orientation == QLatin1String("coronal") ||
                 orientation == QLatin1String("sagittal");
        } else if (arg == QLatin1String("--slice")) {
            slice = value.toInt(&ok);
        } else if (arg == QLatin1String("--window")) {
            const QStringList cw = value.split(QLatin1Char(','));
            bool okC = false, okW = false;
            if (cw.size() == 2)
                window = toolkit::VoiRange{cw[0].toDouble(&okC), cw[1].toDouble(&okW)};
            ok = okC && okW;
        } else if (arg == QLatin1String("--colormap")) {
            colormap = value;
        } else if (arg == QLatin1String("--invert")) {
            invert = true;
        } else if (arg == QLatin1String("--size")) {
            const QStringList wh = value.split(QLatin1Char('x'));
            size = wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
            ok = size.isValid() && !size.isEmpty();
        } else if (arg == QLatin1String("--out")) {
            out = value;
        } else {
            return usage();
        }
        if (!ok || (value.isEmpty() && arg != QLatin1String("--invert"))) {
            printError(QStringLiteral("%1 needs a valid value").arg(arg));
            return 2;
        }
    }
    if (series.isEmpty() || out.isEmpty() || size.isEmpty())
        return usage();
    try {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        const SeriesPtr set = DisplaySetService::shared().getDisplaySetWidthId(series);
        if (!set) {
            printError(QStringLiteral("no series %1 in the store").arg(series));
            return 1;
        }
        if (mode == QLatin1String("mpr"))
            return renderMpr(set, orientation, slice, window, size, out);
        if (index < 0 || index >= set->imageCount()) {
            printError(QStringLiteral("--image must be between 0 and %1").arg(set->imageCount() - 1));
            return 1;
        }
        if (!colormap.isEmpty() && !toolkit::ColorMaps::find(colormap)) {
            printError(QStringLiteral("no colour map %1").arg(colormap));
            return 1;
        }
        toolkit::StackViewport viewport(QStringLiteral("default-1-1"), nullptr);
        viewport.resize(size, false);
        if (blockOn(viewport.setStack(set->imageIdList, index)) != toolkit::StackLoad::Shown) {
            printError(QStringLiteral("image %1 of series %2 was not shown").arg(index).arg(series));
            return 1;
        }
        toolkit::StackProperties properties = viewport.properties();
        if (window)
            properties.voiRange = window;
        if (!colormap.isEmpty())
            properties.colormap = colormap;
        if (invert)
            properties.invert = !properties.invert;
        viewport.setProperties(properties);
        if (!viewport.render().save(out, "PNG")) {
            printError(QStringLiteral("%1: cannot write").arg(out));
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

const bool registered = registerCommand({QStringLiteral("render"), 10,
                            "  render --series UID [--image N] [--window C,W] [--colormap NAME] [--invert] --size WxH --out PATH.png\n"
                            "                          image N (0-based, default 0) of a stored series through a stack viewport\n"
                            "  render --series UID --mode mpr --orientation axial|coronal|sagittal [--slice K] [--window C,W]\n"
                            "         --size WxH --out PATH.png\n"
                            "                          slice K (default the middle one) of the series' volume in that plane\n",
                            renderCommand});

} // namespace

} // namespace tavorin::cli
