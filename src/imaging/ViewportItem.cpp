/*
 * Describes the places on screen where images appear and works out how each should first be shown.
 * An item finds its engine viewport by its id on each call and keeps no pointer to it, so the
 * answer follows the engine's state. The volume items turn their display set list into two things
 * for loading: the cached volumes to show, and the starting properties by volume id. The window
 * helpers at the end convert between centre and width and the lower and upper bounds used for
 * those properties.
 */
#include "imaging/ViewportItem.h"

#include "imaging/ImagingEngineService.h"
#include "toolkit/loading/Image.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/volume/VolumeCache.h"

namespace tavorin {

QString viewportModeValue(ViewportMode mode) {
    switch (mode) {
    case ViewportMode::Default: return QStringLiteral("default");
    case ViewportMode::Mpr: return QStringLiteral("mpr");
    case ViewportMode::Fusion: return QStringLiteral("fusion");
    case ViewportMode::ThreeD: break;
    }
    return QStringLiteral("threeD");
}

// Tries each mode against viewportModeValue, so the two directions cannot drift apart; a new mode
// must be added to this list as well. The match is case-sensitive.
std::optional<ViewportMode> viewportModeFromValue(const QString &value) {
    for (ViewportMode mode : {ViewportMode::Default, ViewportMode::Mpr, ViewportMode::Fusion, ViewportMode::ThreeD})
        if (viewportModeValue(mode) == value)
            return mode;
    return std::nullopt;
}

// "#FF8000" gives 1.0, 128 / 255 = about 0.502, and 0. Digits that are missing or not hexadecimal
// count as 0.
std::array<double, 3> hexToUnitRgb(const QString &hex) {
    const QString digits = QString(hex).remove(QLatin1Char('#'));
    std::array<double, 3> rgb{};
    for (int i = 0; i < 3; ++i)
        rgb[size_t(i)] = digits.mid(2 * i, 2).toInt(nullptr, 16) / 255.0;
    return rgb;
}

std::array<double, 3> viewportBackground(bool invert) {
    return hexToUnitRgb(invert ? QStringLiteral("#FFFFFF") : QStringLiteral("#000000"));
}

ViewportItem::ViewportItem(int row, int col, ViewportMode mode, QString toolGroupId)
    : toolGroupId(std::move(toolGroupId)), mode(mode), row(row), col(col) {}

// ViewportGridService::getViewport splits this text at the dashes, so the format and the 1-based
// numbers must stay in step with it.
QString ViewportItem::id() const {
    return viewportModeValue(mode) + QLatin1Char('-') + QString::number(row) + QLatin1Char('-') + QString::number(col);
}

// The element is null here when no view has mounted yet or when the widget has been destroyed.
PublicViewportInput ViewportItem::defaultPublicViewportInput() const {
    return {id(), viewportType(), element.data(), defaultBackground(), defaultOrientation()};
}

bool ViewportItem::includeImageId(const QString &imageId) const {
    const DisplaySet *set = displaySet();
    return set && set->imageIdList.contains(imageId);
}

// A destroyed engine counts as having no viewports. The result may be null at any time before
// loading or after the view has gone.
toolkit::Viewport *ViewportItem::getEngineViewport() const {
    toolkit::RenderingEngine *engine = toolkit::RenderingEngine::get(ImagingEngineService::engineId);
    return engine && !engine->hasBeenDestroyed() ? engine->getViewport(id()) : nullptr;
}

bool ViewportItem::hasEngineViewport() const { return getEngineViewport() != nullptr; }

toolkit::StackViewport *StackViewportItem::stackViewport() const {
    return dynamic_cast<toolkit::StackViewport *>(getEngineViewport());
}

std::optional<QString> StackViewportItem::currentImageId() const {
    const toolkit::StackViewport *viewport = stackViewport();
    // An empty id from the viewport means no image yet and is reported as none, so callers have
    // one case to test.
    if (!viewport || viewport->currentImageId().isEmpty())
        return std::nullopt;
    return viewport->currentImageId();
}

std::optional<QString> StackViewportItem::modality() const {
    return series ? std::optional<QString>(series->Modality) : std::nullopt;
}

// Rows and columns are numbered from 1, while the item sits one lower in the lists: default-2-3 is
// at [1][2]. Lookup by id depends on this.
QList<QList<std::shared_ptr<ViewportItem>>> StackViewportItem::allViewports() {
    QList<QList<std::shared_ptr<ViewportItem>>> rows;
    for (int r = 1; r <= 3; ++r) {
        QList<std::shared_ptr<ViewportItem>> row;
        for (int c = 1; c <= 3; ++c)
            row << std::make_shared<StackViewportItem>(r, c);
        rows << row;
    }
    return rows;
}

toolkit::VolumeViewport *VolumeViewportItem::volumeViewport() const {
    return dynamic_cast<toolkit::VolumeViewport *>(getEngineViewport());
}

// Series whose volume is not in the cache are skipped, so the result can be shorter than
// displaySetList, and empty before anything is loaded.
std::vector<toolkit::VolumeInput> VolumeViewportItem::volumeInputArray() const {
    std::vector<toolkit::VolumeInput> inputs;
    for (const SeriesPtr &set : displaySetList.value_or(QList<SeriesPtr>{}))
        if (const auto volume = toolkit::VolumeCache::shared().getVolume(set->volumeId()))
            inputs.push_back({volume->volumeId(), volume->volume()});
    return inputs;
}

namespace {

// The columns must follow the order in MPRViewportItem::allViewports. If they differ, looking up
// "mpr-1-2" returns an item that carries another id.
int mprColumn(Orientation axis) {
    switch (axis) {
    case Orientation::Axial: return 1;
    case Orientation::Coronal: return 2;
    case Orientation::Sagittal: break;
    }
    return 3;
}

} // namespace

MPRViewportItem::MPRViewportItem(Orientation axis)
    : VolumeViewportItem(1, mprColumn(axis), ViewportMode::Mpr, QStringLiteral("mpr")), orientationAxis(axis) {}

const DisplaySet *MPRViewportItem::displaySet() const {
    return displaySetList && !displaySetList->isEmpty() ? displaySetList->first().get() : nullptr;
}

std::optional<QString> MPRViewportItem::volumeId() const {
    const DisplaySet *set = displaySet();
    return set ? std::optional<QString>(set->volumeId()) : std::nullopt;
}

bool MPRViewportItem::invert() const {
    const DisplaySet *set = displaySet();
    return set && set->Modality == QLatin1String("PT");
}

// PT gets a fixed range; for other modalities the result is also empty when the first image
// carries no window.
std::optional<VoiRangeBounds> MPRViewportItem::voiRange() const {
    const DisplaySet *set = displaySet();
    if (!set)
        return std::nullopt;
    if (set->Modality == QLatin1String("PT"))
        return VoiRangeBounds{0, 4};
    return windowRangeOfFirstImage(*set);
}

QList<std::pair<QString, toolkit::VolumeProperties>> MPRViewportItem::volumePropertiesMap() const {
    const std::optional<QString> id = volumeId();
    if (!id)
        return {};
    toolkit::VolumeProperties properties;
    // Without a range the window is left unset, but the volume still gets its entry with the
    // invert flag. For PT, 0 to 4 becomes centre 2.5 and width 5.
    if (const std::optional<VoiRangeBounds> range = voiRange())
        properties.voiRange = windowOfVoiRange(*range);
    properties.invert = invert();
    return {{*id, properties}};
}

QList<QList<std::shared_ptr<ViewportItem>>> MPRViewportItem::allViewports() {
    return {{std::make_shared<MPRViewportItem>(Orientation::Axial), std::make_shared<MPRViewportItem>(Orientation::Coronal),
             std::make_shared<MPRViewportItem>(Orientation::Sagittal)}};
}

FusionViewportItem::FusionViewportItem(int row, int col, FusionDisplaySetType type, bool isMip, Orientation orientation)
    : VolumeViewportItem(row, col, ViewportMode::Fusion, isMip ? QStringLiteral("mip") : QStringLiteral("fusion")),
      displaySetType(type), isMip(isMip), orientation(orientation) {}

// In a combined view the PT is searched for, so the order of the list does not matter, and without
// a PT the result is null. The single views take the first series without looking at its modality.
const DisplaySet *FusionViewportItem::displaySet() const {
    if (!displaySetList || displaySetList->isEmpty())
        return nullptr;
    if (displaySetType != FusionDisplaySetType::Both)
        return displaySetList->first().get();
    for (const SeriesPtr &s : *displaySetList)
        if (s->Modality == QLatin1String("PT"))
            return s.get();
    return nullptr;
}

std::vector<toolkit::VolumeInput> FusionViewportItem::volumeInputArray() const {
    std::vector<toolkit::VolumeInput> inputs = VolumeViewportItem::volumeInputArray();
    for (toolkit::VolumeInput &input : inputs) {
        if (isMip) {
            const toolkit::VolumeGeometry &g = input.volume->geometry();
            // The edge lengths of the volume: the number of voxels along an axis times the length
            // of one step.
            const double x = g.columns() * toolkit::length(g.iAxis()), y = g.rows() * toolkit::length(g.jAxis()),
                         z = g.slices() * toolkit::length(g.kAxis());
            input.blendMode = toolkit::SlabMode::Maximum;
            // No line through the box is longer than its diagonal, so the slab covers the volume
            // from any angle. Edges of 300, 400 and 1200 give 1300.
            input.slabThickness = std::sqrt(x * x + y * y + z * z);
        } else {
            input.blendMode = toolkit::SlabMode::Composite;
            input.slabThickness = 0.05;
        }
    }
    return inputs;
}

// Builds one entry for each series that needs its own display. In a combined view only the PT has
// one, so callers must not expect an entry for each volume.
QList<std::pair<QString, toolkit::VolumeProperties>> FusionViewportItem::volumePropertiesMap() const {
    QList<std::pair<QString, toolkit::VolumeProperties>> map;
    for (const SeriesPtr &set : displaySetList.value_or(QList<SeriesPtr>{})) {
        toolkit::VolumeProperties properties;
        if (set->Modality == QLatin1String("PT")) {
            properties.voiRange = windowOfVoiRange({0, 4});
            if (displaySetType == FusionDisplaySetType::Both) {
                properties.colormap = QStringLiteral("hot_iron");
                properties.opacity = {{0, 0}, {0.1, 1}, {1, 1}};
            } else {
                // Dark uptake on white, in line with the white background of the PT items.
                properties.invert = true;
            }
        } else if (displaySetType == FusionDisplaySetType::Ct) {
            // A CT without a window still gets an entry, with the properties at their defaults.
            if (const std::optional<VoiRangeBounds> range = windowRangeOfFirstImage(*set))
                properties.voiRange = windowOfVoiRange(*range);
        } else {
            continue; // the CT under the PT: as the toolkit shows a new volume
        }
        map.append({set->volumeId(), properties});
    }
    return map;
}

// Top row: CT and PT, both axial. Bottom row: the two combined, and the sagittal PT projection.
// The row and column given to each item must equal its place in the lists, since lookup by id goes
// by position.
QList<QList<std::shared_ptr<ViewportItem>>> FusionViewportItem::allViewports() {
    using T = FusionDisplaySetType;
    return {{std::make_shared<FusionViewportItem>(1, 1, T::Ct, false, Orientation::Axial),
             std::make_shared<FusionViewportItem>(1, 2, T::Pt, false, Orientation::Axial)},
            {std::make_shared<FusionViewportItem>(2, 1, T::Both, false, Orientation::Axial),
             std::make_shared<FusionViewportItem>(2, 2, T::Pt, true, Orientation::Sagittal)}};
}

const DisplaySet *ThreeDViewportItem::displaySet() const {
    return displaySetList && !displaySetList->isEmpty() ? displaySetList->first().get() : nullptr;
}

QList<std::pair<QString, toolkit::VolumeProperties>> ThreeDViewportItem::volumePropertiesMap() const {
    const DisplaySet *set = displaySet();
    if (!set)
        return {};
    // Only the preset is set; this is how a preset chosen earlier comes back when the series is
    // loaded again.
    toolkit::VolumeProperties properties;
    properties.preset = preset;
    return {{set->volumeId(), properties}};
}

QList<QList<std::shared_ptr<ViewportItem>>> ThreeDViewportItem::allViewports() {
    return {{std::make_shared<ThreeDViewportItem>()}};
}

// Centre 40 and width 400 give 39.5 - 199.5 = -160 and 39.5 + 199.5 = 239. With width 1 both
// bounds are equal.
VoiRangeBounds voiRangeOfWindow(double center, double width) {
    return {center - 0.5 - (width - 1) / 2, center - 0.5 + (width - 1) / 2};
}

// Adding 1 makes up for the half and the width - 1 of the function above: -160 and 239 give back
// centre 40 and width 400.
toolkit::VoiRange windowOfVoiRange(const VoiRangeBounds &range) {
    return {(range.lower + range.upper + 1) / 2, range.upper - range.lower + 1};
}

const toolkit::PlaneDirections &planeDirections(Orientation orientation) {
    switch (orientation) {
    case Orientation::Axial: return toolkit::kAxialPlane;
    case Orientation::Coronal: return toolkit::kCoronalPlane;
    case Orientation::Sagittal: break;
    }
    return toolkit::kSagittalPlane;
}

// Gives none for a series without images and for a first image that lacks either value. Later
// images are not looked at, so one window stands for the whole series.
std::optional<VoiRangeBounds> windowRangeOfFirstImage(const DisplaySet &set) {
    if (set.imageIdList.isEmpty())
        return std::nullopt;
    const auto voi = toolkit::Metadata::get<toolkit::VoiLutModule>(toolkit::modules::voiLut, set.imageIdList.first());
    if (!voi || voi->windowCenter.isEmpty() || voi->windowWidth.isEmpty())
        return std::nullopt;
    return voiRangeOfWindow(voi->windowCenter.first(), voi->windowWidth.first());
}

} // namespace tavorin
