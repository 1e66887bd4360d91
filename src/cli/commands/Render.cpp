/*
 * Draws stored series off screen and saves the picture as PNG, in one of four ways: a single
 * image, a plane through the volume, a CT and PT fusion view, or a 3D rendering. The command
 * function parses the options, starts the services, finds the series and hands over to the
 * function for the mode; the single image is drawn in place. The volume modes share a sequence:
 * load the volume completely, let a viewport item supply the display settings, give the volume to
 * a viewport, then apply the user's changes. That order matters, because settings applied later
 * replace earlier ones.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ColorMapTable.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "imaging/ViewportItem.h"
#include "store/DicomStore.h"
#include "toolkit/rendering/RenderingPresets.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/ThreeDViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/volume/VolumeCache.h"

#include <cmath>

namespace tavorin::cli {

namespace {

// The series' volume, loaded whole; none with a message when a slice does not load.
std::shared_ptr<toolkit::StreamingImageVolume> loadedVolume(const SeriesPtr &set) {
    // Blocks twice: once until the cache has created the volume, and again after load until its
    // slices have arrived. Callers only need to test for null, as the message has been printed by
    // then.
    const std::shared_ptr<toolkit::StreamingImageVolume> volume =
        blockOn(toolkit::VolumeCache::shared().createAndCacheVolume(set->volumeId(), set->imageIdList));
    volume->load(toolkit::RequestType::Interaction);
    if (!blockOn(volume->whenLoaded())) {
        printError(QStringLiteral("the volume of series %1 did not load: %2").arg(set->id, volume->failure()));
        return nullptr;
    }
    return volume;
}

// The format is always PNG, whatever the extension of the path. A failed save is reported here, so
// callers only turn the result into a status.
bool savePicture(toolkit::VolumeViewport &viewport, const QString &out) {
    if (viewport.render().save(out, "PNG"))
        return true;
    printError(QStringLiteral("%1: cannot write").arg(out));
    return false;
}

// A plane through the series' volume drawn by an orthographic volume viewport off screen, as the
// MPR views show it: the middle slice of the orientation unless `slice` is given.
int renderMpr(const SeriesPtr &set, const QString &orientation, std::optional<int> slice,
              const std::optional<toolkit::VoiRange> &window, QSize size, const QString &out) {
    // Any other word falls back to axial; renderCommand has already limited the option to the
    // three names.
    const Orientation axis = orientation == QLatin1String("coronal")    ? Orientation::Coronal
                             : orientation == QLatin1String("sagittal") ? Orientation::Sagittal
                                                                        : Orientation::Axial;
    const std::shared_ptr<toolkit::StreamingImageVolume> volume = loadedVolume(set);
    if (!volume)
        return 1;
    // The item is not part of a grid here. It serves to supply the background and the display
    // properties that belong to this orientation and series.
    MPRViewportItem item(axis);
    item.displaySetList = QList<SeriesPtr>{set};
    const std::array<double, 3> background = item.defaultBackground();
    toolkit::VolumeViewport viewport(QStringLiteral("mpr"), nullptr, planeDirections(axis),
                                     QColor::fromRgbF(float(background[0]), float(background[1]), float(background[2])));
    viewport.resize(size, false);
    toolkit::VolumeInput input;
    input.volumeId = volume->volumeId();
    input.volume = volume->volume();
    viewport.setVolumes({input});
    // The view's own display: the window of the series' first image (PT: SUV 0 to 4, inverted).
    for (const auto &[volumeId, properties] : item.volumePropertiesMap()) {
        viewport.setDefaultProperties(properties, volumeId);
        viewport.setProperties(properties, volumeId);
    }
    if (slice) {
        // The number of slices depends on the volume and the orientation, so the range can be
        // checked only once the viewport holds its volume. With 120 slices, 0 to 119 are accepted.
        if (*slice < 0 || *slice >= viewport.numberOfSlices()) {
            printError(QStringLiteral("--slice must be between 0 and %1").arg(viewport.numberOfSlices() - 1));
            return 1;
        }
        viewport.setSliceIndex(*slice);
    }
    if (window) {
        // Starts from the properties now in force and replaces only the range, so an inversion set
        // by the item survives. It has to follow the loop above, which would otherwise overwrite
        // the user's window.
        toolkit::VolumeProperties properties = viewport.properties();
        properties.voiRange = window;
        viewport.setProperties(properties);
    }
    return savePicture(viewport, out) ? 0 : 1;
}

// One of the four fusion viewports drawn off screen as the fusion views show it, turned by
// `angle` degrees about the patient's long axis as the wheel turns the projection.
int renderFusion(const SeriesPtr &ct, const SeriesPtr &pt, const QString &viewportId, double angle, QSize size,
                 const QString &out) {
    // Searches the whole set of fusion viewports for the id. An item of another type also ends up
    // null through the cast and gets the same message as an unknown id.
    std::shared_ptr<FusionViewportItem> item;
    for (const auto &row : FusionViewportItem::allViewports())
        for (const ViewportItemPtr &candidate : row)
            if (candidate->id() == viewportId)
                item = std::dynamic_pointer_cast<FusionViewportItem>(candidate);
    if (!item) {
        printError(QStringLiteral("no fusion viewport %1").arg(viewportId));
        return 2;
    }
    // The view's type decides which series it shows, so a view of CT alone does not load the PT
    // volume.
    switch (item->displaySetType) {
    case FusionDisplaySetType::Ct: item->displaySetList = QList<SeriesPtr>{ct}; break;
    case FusionDisplaySetType::Pt: item->displaySetList = QList<SeriesPtr>{pt}; break;
    case FusionDisplaySetType::Both: item->displaySetList = QList<SeriesPtr>{ct, pt}; break;
    }
    // Relies on the switch having filled the list. The returned pointers are only tested; the
    // volumes reach the viewport through volumeInputArray further down, so they must be loaded
    // before that call.
    for (const SeriesPtr &set : *item->displaySetList)
        if (!loadedVolume(set))
            return 1;
    const std::array<double, 3> background = item->defaultBackground();
    // An item without an orientation of its own is drawn as axial.
    toolkit::VolumeViewport viewport(viewportId, nullptr, planeDirections(item->defaultOrientation().value_or(Orientation::Axial)),
                                     QColor::fromRgbF(float(background[0]), float(background[1]), float(background[2])));
    viewport.resize(size, false);
    viewport.setVolumes(item->volumeInputArray());
    for (const auto &[volumeId, properties] : item->volumePropertiesMap()) {
        viewport.setDefaultProperties(properties, volumeId);
        viewport.setProperties(properties, volumeId);
    }
    // A zero angle leaves the camera exactly as setVolumes and the properties left it.
    if (angle != 0) {
        const double a = angle * M_PI / 180;
        // Rotation in the x-y plane that leaves z alone. At 90 degrees the direction (0, -1, 0)
        // becomes (1, 0, 0), and an up direction of (0, 0, 1) does not change.
        const auto turn = [a](const toolkit::Vec3 &v) {
            return toolkit::Vec3{v[0] * std::cos(a) - v[1] * std::sin(a), v[0] * std::sin(a) + v[1] * std::cos(a), v[2]};
        };
        // Both directions are turned by the same angle, so they stay perpendicular to each other;
        // the camera's other values are kept as they were.
        toolkit::VolumeCamera camera = viewport.camera();
        camera.viewPlaneNormal = turn(camera.viewPlaneNormal);
        camera.viewUp = turn(camera.viewUp);
        viewport.setCamera(camera);
    }
    return savePicture(viewport, out) ? 0 : 1;
}

// Longest side in pixels accepted for 3D: 8192 passes and 8193 is refused. The other modes do not
// apply this limit.
constexpr int kMaxRenderSide = 8192;

// The series rendered in 3D off screen as the 3D view shows it (from the front, on black) under
// `preset`, turned by `azimuth` degrees about the screen's vertical and `elevation` about its
// horizontal.
int render3d(const SeriesPtr &set, const QString &preset, double azimuth, double elevation, QSize size, const QString &out) {
    QString why;
    // The checks that need no pixel data come first, so an unsuitable machine, series, size or
    // preset is reported without loading the volume.
    if (!toolkit::ThreeDViewport::canRender(&why)) {
        printError(why);
        return 1;
    }
    // Judged from the image count alone, so a series that is too short is refused before its
    // slices are read.
    if (set->imageCount() < toolkit::ThreeDViewport::kMinimumVoxels) {
        printError(QStringLiteral("series %1 has too few images for a volume rendering (at least %2)")
                       .arg(set->id)
                       .arg(toolkit::ThreeDViewport::kMinimumVoxels));
        return 1;
    }
    // The renderer's off-screen buffer has a bound; past it the picture would come back empty.
    if (size.width() > kMaxRenderSide || size.height() > kMaxRenderSide) {
        printError(QStringLiteral("--size may be at most %1 pixels a side for 3D").arg(kMaxRenderSide));
        return 2;
    }
    ThreeDViewportItem item;
    // Without a preset the item keeps its own default. A given name is looked up first, so an
    // unknown one is reported and never reaches the item.
    if (!preset.isEmpty()) {
        if (!toolkit::findRenderingPreset(preset)) {
            printError(QStringLiteral("no rendering preset %1").arg(preset));
            return 2;
        }
        item.setPreset(preset);
    }
    item.displaySetList = QList<SeriesPtr>{set};
    const std::shared_ptr<toolkit::StreamingImageVolume> volume = loadedVolume(set);
    if (!volume)
        return 1;
    // A second check besides canRender above: that one asks whether 3D rendering works at all,
    // this one whether this particular volume can be drawn, which needs the loaded volume. The
    // inner text hides the outer variable of the same name.
    if (QString why; !toolkit::ThreeDViewport::canRenderVolume(*volume->volume(), &why)) {
        printError(QStringLiteral("series %1: %2").arg(set->id, why));
        return 1;
    }
    // The coronal directions give the view from the front, which the angles below start from.
    toolkit::ThreeDViewport viewport(QStringLiteral("threeD-1-1"), nullptr, planeDirections(Orientation::Coronal));
    viewport.resize(size, false);
    viewport.setVolumes(item.volumeInputArray());
    for (const auto &[volumeId, properties] : item.volumePropertiesMap()) {
        viewport.setDefaultProperties(properties, volumeId);
        viewport.setProperties(properties, volumeId);
    }
    // Follows the setup of volume and properties, so the turn starts from the finished front view.
    // Both angles are 0 when not given.
    viewport.rotateBy(azimuth, elevation);
    return savePicture(viewport, out) ? 0 : 1;
}

// One image of a stored series drawn by a stack viewport off screen, as the viewer shows it, or
// with --mode mpr a plane through its volume.
int renderCommand(QStringList args) {
    // Parses all options before any service starts, then draws in the chosen mode. An option given
    // twice keeps its last value, except that --invert is simply on.
    QString series, out, colormap, mode = QStringLiteral("stack"), orientation = QStringLiteral("axial");
    QString ctSeries, ptSeries, fusionViewport, preset;
    double angle = 0, azimuth = 0, elevation = 0;
    std::optional<int> slice;
    int index = 0;
    bool invert = false;
    std::optional<toolkit::VoiRange> window;
    QSize size;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        // Every option except --invert consumes the next argument. When there is none the value
        // stays empty, and the check at the end of the loop body reports it, so the branches need
        // no test of their own.
        const QString value = arg == QLatin1String("--invert") || args.isEmpty() ? QString() : args.takeFirst();
        bool ok = true;
        if (arg == QLatin1String("--series")) {
            series = value;
        } else if (arg == QLatin1String("--image")) {
            index = value.toInt(&ok);
        } else if (arg == QLatin1String("--mode")) {
            mode = value;
            ok = mode == QLatin1String("stack") || mode == QLatin1String("mpr") || mode == QLatin1String("fusion") ||
                 mode == QLatin1String("3d");
        } else if (arg == QLatin1String("--preset")) {
            preset = value;
        } else if (arg == QLatin1String("--azimuth") || arg == QLatin1String("--elevation")) {
            // The reference lets one branch fill either angle.
            double &degrees = arg == QLatin1String("--azimuth") ? azimuth : elevation;
            degrees = value.toDouble(&ok);
            // The conversion accepts "inf" and "nan" as numbers, and neither can be used as an
            // angle.
            ok = ok && std::isfinite(degrees);
        } else if (arg == QLatin1String("--ct")) {
            ctSeries = value;
        } else if (arg == QLatin1String("--pt")) {
            ptSeries = value;
        } else if (arg == QLatin1String("--viewport")) {
            fusionViewport = value;
        } else if (arg == QLatin1String("--angle")) {
            angle = value.toDouble(&ok);
            ok = ok && std::isfinite(angle);
        } else if (arg == QLatin1String("--orientation")) {
            orientation = value;
            ok = orientation == QLatin1String("axial") || orientation == QLatin1String("coronal") ||
                 orientation == QLatin1String("sagittal");
        } else if (arg == QLatin1String("--slice")) {
            slice = value.toInt(&ok);
        } else if (arg == QLatin1String("--window")) {
            // The value is centre, then width: "40,400" is a window 400 wide around 40. Both flags
            // start as false, so a value without exactly two parts is refused as well.
            const QStringList cw = value.split(QLatin1Char(','));
            bool okC = false, okW = false;
            if (cw.size() == 2)
                window = toolkit::VoiRange{cw[0].toDouble(&okC), cw[1].toDouble(&okW)};
            ok = okC && okW;
        } else if (arg == QLatin1String("--colormap")) {
            // An unknown name gets a message listing the valid ones. An empty value passes both
            // branches and is left to the general check below.
            if (const auto key = colorMapKey(value)) {
                colormap = *key;
            } else if (!value.isEmpty()) {
                QStringList names;
                for (const ColorMapEntry &e : colorMapTable())
                    names << e.description;
                printError(QStringLiteral("no colour map %1 (one of: %2)").arg(value, names.join(QStringLiteral(", "))));
                return 2;
            }
        } else if (arg == QLatin1String("--invert")) {
            invert = true;
        } else if (arg == QLatin1String("--size")) {
            const QStringList wh = value.split(QLatin1Char('x'));
            // A part that is not a number converts to 0, so "512xabc" becomes 512 by 0 and is
            // refused as empty. A wrong number of parts gives an invalid size, which is refused
            // too.
            size = wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize();
            ok = size.isValid() && !size.isEmpty();
        } else if (arg == QLatin1String("--out")) {
            out = value;
        } else {
            return usage();
        }
        // One place reports both a value that failed to convert and one that is missing. --invert
        // is exempt because its value is always empty.
        if (!ok || (value.isEmpty() && arg != QLatin1String("--invert"))) {
            printError(QStringLiteral("%1 needs a valid value").arg(arg));
            return 2;
        }
    }
    const bool fusion = mode == QLatin1String("fusion");
    // Fusion needs two series and a viewport id, the other modes a single series; the output path
    // and the size are required in each mode. A missing one leads to the usage text.
    if ((fusion ? ctSeries.isEmpty() || ptSeries.isEmpty() || fusionViewport.isEmpty() : series.isEmpty()) ||
        out.isEmpty() || size.isEmpty())
        return usage();
    try {
        // The services must be ready before the lookups below. The refresh of the display sets
        // comes last and is waited for, so that the series are there to be found.
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        if (fusion) {
            const SeriesPtr ct = DisplaySetService::shared().getDisplaySetWidthId(ctSeries);
            const SeriesPtr pt = DisplaySetService::shared().getDisplaySetWidthId(ptSeries);
            if (!ct || !pt) {
                // Names the series that is missing; when both are, the CT is the one reported.
                printError(QStringLiteral("no series %1 in the store").arg(ct ? ptSeries : ctSeries));
                return 1;
            }
            // Catches swapped ids: the fusion items take the CT and the PT by role, and
            // renderFusion does not check the modality again.
            if (ct->Modality != QLatin1String("CT") || pt->Modality != QLatin1String("PT")) {
                printError(QStringLiteral("--ct must name a CT series and --pt a PT series"));
                return 1;
            }
            return renderFusion(ct, pt, fusionViewport, angle, size, out);
        }
        const SeriesPtr set = DisplaySetService::shared().getDisplaySetWidthId(series);
        if (!set) {
            printError(QStringLiteral("no series %1 in the store").arg(series));
            return 1;
        }
        // Applies to the three modes that take a single series, before any of them asks for its
        // images.
        if (!set->hasImages()) {
            printError(noImagesText(*set));
            return 1;
        }
        if (mode == QLatin1String("mpr"))
            return renderMpr(set, orientation, slice, window, size, out);
        if (mode == QLatin1String("3d"))
            return render3d(set, preset, azimuth, elevation, size, out);
        // Only the stack mode uses the image number, so it is checked after the other modes have
        // returned. A series of 30 images accepts 0 to 29.
        if (index < 0 || index >= set->imageCount()) {
            printError(QStringLiteral("--image must be between 0 and %1").arg(set->imageCount() - 1));
            return 1;
        }
        toolkit::StackViewport viewport(QStringLiteral("default-1-1"), nullptr);
        viewport.resize(size, false);
        // Any result other than Shown stops here; otherwise the code would go on to save a picture
        // without the requested image.
        if (blockOn(viewport.setStack(set->imageIdList, index)) != toolkit::StackLoad::Shown) {
            printError(QStringLiteral("image %1 of series %2 was not shown").arg(index).arg(series));
            return 1;
        }
        // Read after the image is shown and changed one by one, so whatever the user did not ask
        // for keeps the value the viewport has for this image.
        toolkit::StackProperties properties = viewport.properties();
        if (window)
            properties.voiRange = window;
        if (!colormap.isEmpty())
            properties.colormap = colormap;
        // Toggles instead of setting: an image that is already shown inverted goes back to normal.
        if (invert)
            properties.invert = !properties.invert;
        viewport.setProperties(properties);
        // Saved in place, since savePicture takes a volume viewport and this is a stack viewport.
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

// Initialising this constant makes the command known; the help text below also states the defaults
// a user can rely on.
const bool registered = registerCommand({QStringLiteral("render"), 10,
                            "  render --series UID [--image N] [--window C,W] [--colormap NAME] [--invert] --size WxH --out PATH.png\n"
                            "                          image N (0-based, default 0) of a stored series through a stack viewport\n"
                            "  render --series UID --mode mpr --orientation axial|coronal|sagittal [--slice K] [--window C,W]\n"
                            "         --size WxH --out PATH.png\n"
                            "                          slice K (default the middle one) of the series' volume in that plane\n"
                            "  render --mode fusion --ct UID --pt UID --viewport fusion-1-1|fusion-1-2|fusion-2-1|fusion-2-2\n"
                            "         [--angle DEG] --size WxH --out PATH.png\n"
                            "                          one fusion view of the CT and PT, turned by DEG about the long axis\n"
                            "  render --mode 3d --series UID [--preset NAME] [--azimuth DEG] [--elevation DEG] --size WxH\n"
                            "         --out PATH.png\n"
                            "                          the series' volume rendering (default preset CT-AAA), seen from the front\n"
                            "                          and turned by the degrees given\n",
                            renderCommand});

} // namespace

} // namespace tavorin::cli
