#pragma once

#include "displaysets/DisplaySet.h"
#include "toolkit/rendering/VolumeViewport.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace tavorin {

namespace toolkit {
class Viewport;
class StackViewport;
} // namespace toolkit

enum class ViewportMode { Default, Mpr, Fusion, ThreeD };

// "default", "mpr", "fusion", "threeD".
QString viewportModeValue(ViewportMode mode);
std::optional<ViewportMode> viewportModeFromValue(const QString &value);

enum class FusionDisplaySetType { Ct = 0, Pt = 1, Both = 2 };
enum class Orientation { Axial, Coronal, Sagittal };
enum class ViewportType { Stack, Orthographic, Volume3D };
enum class BlendMode { Composite, MaximumIntensity };

// Colour functions for viewport backgrounds: "#RRGGBB" as three numbers 0..1; white when inverted.
std::array<double, 3> hexToUnitRgb(const QString &hex);
std::array<double, 3> viewportBackground(bool invert = false);

// The record handed to the rendering engine to enable a viewport.
struct PublicViewportInput {
    QString viewportId;
    ViewportType type;
    QObject *element = nullptr;
    std::array<double, 3> background{0, 0, 0};
    std::optional<Orientation> orientation;
};

struct VoiRangeBounds {
    double lower = 0;
    double upper = 0;
    bool operator==(const VoiRangeBounds &) const = default;
};

// A fixed descriptor of one place on screen where images appear. Created once by the grid
// service and alive for the run; views set `element` when they mount. UI thread only.
class ViewportItem {
public:
    ViewportItem(int row, int col, ViewportMode mode, QString toolGroupId);
    virtual ~ViewportItem() = default;
    ViewportItem(const ViewportItem &) = delete;

    const QString toolGroupId;
    const ViewportMode mode;
    const int row;
    const int col;
    QPointer<QObject> element; // the host widget; kept after the view unmounts

    // mode-row-col, as default-2-3.
    QString id() const;
    PublicViewportInput defaultPublicViewportInput() const;
    // Whether the item's display set holds the image id (false while it shows none).
    bool includeImageId(const QString &imageId) const;
    // Whether the rendering engine holds a viewport with this id.
    bool hasEngineViewport() const;
    toolkit::Viewport *getEngineViewport() const;

    virtual const DisplaySet *displaySet() const = 0;
    virtual ViewportType viewportType() const = 0;
    virtual std::array<double, 3> defaultBackground() const { return viewportBackground(false); }
    virtual std::optional<Orientation> defaultOrientation() const { return std::nullopt; }
};

using ViewportItemPtr = std::shared_ptr<ViewportItem>;

class StackViewportItem : public ViewportItem {
public:
    StackViewportItem(int row, int col) : ViewportItem(row, col, ViewportMode::Default, QStringLiteral("normal")) {}

    SeriesPtr series; // the series shown; set by the stack service
    const DisplaySet *displaySet() const override { return series.get(); }
    ViewportType viewportType() const override { return ViewportType::Stack; }
    toolkit::StackViewport *stackViewport() const;
    std::optional<QString> currentImageId() const;
    std::optional<QString> modality() const;
    bool defaultInvert() const { return false; }

    static QList<QList<std::shared_ptr<ViewportItem>>> allViewports();
};

// Base of the volume modes: the series whose volumes the viewport shows.
class VolumeViewportItem : public ViewportItem {
public:
    using ViewportItem::ViewportItem;
    std::optional<QList<SeriesPtr>> displaySetList;

    toolkit::VolumeViewport *volumeViewport() const;
    // The volumes of the display sets found in the volume cache, in list order.
    virtual std::vector<toolkit::VolumeInput> volumeInputArray() const;
    // The display each volume starts with (and reset restores), by volume id.
    virtual QList<std::pair<QString, toolkit::VolumeProperties>> volumePropertiesMap() const { return {}; }
};

class MPRViewportItem : public VolumeViewportItem {
public:
    explicit MPRViewportItem(Orientation axis);
    const Orientation orientationAxis;

    const DisplaySet *displaySet() const override;
    ViewportType viewportType() const override { return ViewportType::Orthographic; }
    std::optional<QString> volumeId() const;
    // PT: inverted with SUV 0 to 4; otherwise the window of the series' first image.
    bool invert() const;
    std::optional<VoiRangeBounds> voiRange() const;
    std::array<double, 3> defaultBackground() const override { return viewportBackground(invert()); }
    std::optional<Orientation> defaultOrientation() const override { return orientationAxis; }
    // The volume with voiRange() and invert().
    QList<std::pair<QString, toolkit::VolumeProperties>> volumePropertiesMap() const override;

    static QList<QList<std::shared_ptr<ViewportItem>>> allViewports();
};

class FusionViewportItem : public VolumeViewportItem {
public:
    FusionViewportItem(int row, int col, FusionDisplaySetType type, bool isMip, Orientation orientation);
    const FusionDisplaySetType displaySetType;
    const bool isMip;
    const Orientation orientation;

    // ct, pt: the first series of the list; both: the PT series.
    const DisplaySet *displaySet() const override;
    ViewportType viewportType() const override { return ViewportType::Orthographic; }
    BlendMode blendMode() const { return isMip ? BlendMode::MaximumIntensity : BlendMode::Composite; }
    std::array<double, 3> defaultBackground() const override {
        return viewportBackground(displaySetType == FusionDisplaySetType::Pt);
    }
    std::optional<Orientation> defaultOrientation() const override { return orientation; }
    // Composite with a 0.05 mm slab; the MIP a maximum through the whole volume from any angle
    // (a slab of the bounds' diagonal).
    std::vector<toolkit::VolumeInput> volumeInputArray() const override;
    // CT: the window of its first image, not inverted. PT alone: inverted, SUV 0 to 4. PT over CT:
    // SUV 0 to 4 in "hot_iron", transparent at 0 and opaque from 0.1; the CT as a new volume shows.
    QList<std::pair<QString, toolkit::VolumeProperties>> volumePropertiesMap() const override;

    static QList<QList<std::shared_ptr<ViewportItem>>> allViewports();
};

class ThreeDViewportItem : public VolumeViewportItem {
public:
    ThreeDViewportItem() : VolumeViewportItem(1, 1, ViewportMode::ThreeD, QStringLiteral("3d")) {}
    QString preset = QStringLiteral("CT-AAA");
    void setPreset(const QString &name) { preset = name; }

    const DisplaySet *displaySet() const override;
    ViewportType viewportType() const override { return ViewportType::Volume3D; }
    std::optional<Orientation> defaultOrientation() const override { return Orientation::Coronal; }
    // The one volume with the item's preset; nothing without a display set.
    QList<std::pair<QString, toolkit::VolumeProperties>> volumePropertiesMap() const override;

    static QList<QList<std::shared_ptr<ViewportItem>>> allViewports();
};

// The VOI range of a window, by the linear function of PS3.3: centre - 0.5 -/+ (width - 1) / 2.
VoiRangeBounds voiRangeOfWindow(double center, double width);
// Its inverse: the window whose VOI range is (lower, upper).
toolkit::VoiRange windowOfVoiRange(const VoiRangeBounds &range);
// The toolkit's plane directions of an orientation.
const toolkit::PlaneDirections &planeDirections(Orientation orientation);
// The window of a series' first image as a VOI range (its first window when it has several);
// none when the image carries no window.
std::optional<VoiRangeBounds> windowRangeOfFirstImage(const DisplaySet &set);

} // namespace tavorin
