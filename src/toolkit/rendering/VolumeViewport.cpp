/*
 * Shows volumes on a canvas as a slice or slab seen by a parallel camera, and keeps the finished
 * picture until something changes. setVolumes() makes a Layer for each input that has a volume;
 * the first is the base, which decides slices, camera fit and status. A change of camera,
 * properties or loaded slices ends in invalidate(), which marks the picture stale and asks the
 * host element to update. The next paintImage() then runs renderPicture() and drawVolumes(), which
 * reslice or project the layers and blend them in order. Slice index, canvas mapping and
 * annotation plane are worked out from m_camera, so nothing has to be kept in step with it.
 */
#include "toolkit/rendering/VolumeViewport.h"

#include "toolkit/rendering/ColorMaps.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/volume/Projection.h"
#include "toolkit/volume/RowWorkers.h"
#include "toolkit/volume/VolumeCache.h"

#include <QPainter>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace tavorin::toolkit {

namespace {

// The least time between two takings of newly loaded slices by notifySlicesLoaded(), so that a
// fast load does not rescan and redraw for each slice.
constexpr int kLoadRenderIntervalMs = 100;

// The camera with a unit normal and a unit viewUp perpendicular to it; none when degenerate.
std::optional<VolumeCamera> normalised(VolumeCamera c) {
    const double n = length(c.viewPlaneNormal);
    const auto finite = [](const Vec3 &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); };
    // Written as negated comparisons so that NaN fails them too: NaN > 0 is false.
    if (!(n > 1e-9) || !std::isfinite(n) || !(c.parallelScale > 0) || !std::isfinite(c.parallelScale) ||
        !finite(c.focalPoint) || !finite(c.viewUp))
        return std::nullopt;
    c.viewPlaneNormal = scale(c.viewPlaneNormal, 1 / n);
    // Takes out the part of viewUp that lies along the normal. With the normal (0, 0, 1) and
    // viewUp (0, 1, 1) this leaves (0, 1, 0).
    c.viewUp = sub(c.viewUp, scale(c.viewPlaneNormal, dot(c.viewUp, c.viewPlaneNormal)));
    const double u = length(c.viewUp);
    // A viewUp parallel to the normal leaves next to nothing here and gives no direction for the
    // top of the screen.
    if (!(u > 1e-6))
        return std::nullopt;
    c.viewUp = scale(c.viewUp, 1 / u);
    return c;
}

// Of unit length only because normalised() leaves viewUp and the normal unit and perpendicular.
// With viewUp (0, 0, 1) and the normal (0, -1, 0) the result is (1, 0, 0): seen from the front,
// the patient's left is on the screen's right.
Vec3 screenRight(const VolumeCamera &c) { return cross(c.viewUp, c.viewPlaneNormal); }
Vec3 screenDown(const VolumeCamera &c) { return scale(c.viewUp, -1); }

// The width of the volume's voxel-edge box along the unit direction u.
double extentAlong(const VolumeGeometry &g, const Vec3 &u) {
    // The three edges of the box add the lengths of their shadows on u. For 100 x 100 x 50 voxels
    // of 1 mm lying along x, y and z, the direction (0.6, 0.8, 0) gives 60 + 80 + 0 = 140 mm.
    return g.columns() * std::abs(dot(g.iAxis(), u)) + g.rows() * std::abs(dot(g.jAxis(), u)) +
           g.slices() * std::abs(dot(g.kAxis(), u));
}

double opacityAt(const QList<OpacityPoint> &points, double v) {
    if (points.isEmpty())
        return 1;
    if (v <= points.front().value)
        return points.front().opacity;
    if (v >= points.back().value)
        return points.back().opacity;
    // The two checks above leave a point on either side of v. upper_bound finds the first one
    // strictly above it, so b.value - a.value is not zero even when two points share a value.
    const auto above = std::upper_bound(points.begin(), points.end(), v,
                                        [](double x, const OpacityPoint &p) { return x < p.value; });
    const OpacityPoint &a = *(above - 1), &b = *above;
    return a.opacity + (v - a.value) / (b.value - a.value) * (b.opacity - a.opacity);
}

// What a modality value looks like in one volume: its colour, and its opacity as alpha.
class Shading {
public:
    Shading(const VoiRange &voi, const VolumeProperties &p) : m_voi(voi), m_opacity(p.opacity) {
        std::optional<std::array<QRgb, 256>> table;
        // With no colour map set, or a name that is not found, `table` stays empty and the palette
        // is made with a null table.
        if (p.colormap)
            if (const std::optional<ColorMap> map = ColorMaps::find(*p.colormap))
                table = colorTable(*map);
        m_palette = displayPalette(DisplayMapping{voi, p.invert, table ? &*table : nullptr});
        // Sorted for opacityAt(). The stable sort keeps points of equal value in the order given,
        // so two at one value make a step from the first one's opacity to the second's.
        std::stable_sort(m_opacity.begin(), m_opacity.end(),
                         [](const OpacityPoint &a, const OpacityPoint &b) { return a.value < b.value; });
    }

    QRgb operator()(double v) const {
        const QRgb c = m_palette[voiLookupLevel(v, m_voi)];
        // Opacities come from the properties unchecked; without the clamp one above 1 would
        // overflow the alpha byte below.
        const double alpha = std::clamp(opacityAt(m_opacity, v), 0.0, 1.0);
        // The palette's own alpha is dropped and the opacity takes the top byte: 0.5 becomes
        // 127.5, rounded to 128.
        return (c & 0xffffffu) | (QRgb(std::lround(alpha * 255)) << 24);
    }

private:
    VoiRange m_voi;
    QList<OpacityPoint> m_opacity;
    std::array<QRgb, 256> m_palette;
};

// Draws a plane of modality values over the canvas: NaN (outside the volume) leaves the pixel,
// an opaque colour replaces it, anything else blends over it.
template <typename ColourOf>
void compositeInto(QImage &canvas, const float *plane, ColourOf &&colourOf) {
    const int width = canvas.width();
    for (int y = 0; y < canvas.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(canvas.scanLine(y));
        // The plane must hold canvas width x height values, row after row from the top, without
        // padding.
        const float *in = plane + qsizetype(y) * width;
        for (int x = 0; x < width; ++x) {
            const float v = in[x];
            if (std::isnan(v))
                continue;
            const QRgb c = colourOf(v);
            const uint a = qAlpha(c);
            if (a == 255) {
                line[x] = c;
            } else if (a != 0) {
                const QRgb d = line[x];
                // The 127 makes the division round to nearest instead of down: 201 over 100 at
                // alpha 128 is 150.7, and (25728 + 12700 + 127) / 255 gives 151.
                const auto mix = [a](uint over, uint under) { return (over * a + under * (255 - a) + 127) / 255; };
                line[x] = qRgb(int(mix(qRed(c), qRed(d))), int(mix(qGreen(c), qGreen(d))), int(mix(qBlue(c), qBlue(d))));
            }
        }
    }
}

} // namespace

// One shown volume together with what is derived from it: its image ids, value range, reslice
// output, colour table and projection. The derived parts are filled when needed and kept for the
// next picture.
struct VolumeViewport::Layer {
    VolumeInput input;
    // From the volume cache when the input was set, so that the ids outlive its eviction: the image
    // of each slice (empty for a resampled volume) and the series' first image.
    QStringList sliceImageIds;
    QString firstImageId;
    VolumeProperties properties;
    // What resetProperties() goes back to; drawing does not read it.
    VolumeProperties defaults;
    // The value range of the loaded voxels (modality units), grown by the slices not yet scanned.
    std::vector<char> scanned;
    // Low above high means that no slice has been scanned yet; voi() and valueRange() test for
    // this.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    // The reslice output, kept between renders.
    std::vector<float> plane;
    // Integer volumes: the shaded colour of every stored value, and what it was made for.
    struct TableKey {
        // The window is kept beside the properties because it can change without them, when the
        // value range grows during a load.
        VoiRange voi;
        VolumeProperties properties;
        bool operator==(const TableKey &) const = default;
    };
    std::optional<TableKey> tableKey;
    std::vector<QRgb> table;

    // The pointer is set for every layer, since setVolumes() drops inputs without a volume.
    const Volume &volume() const { return *input.volume; }

    // The window in force: the one in the properties, else the input's own, else the value range
    // of the slices loaded so far. The last one widens during a load, and is missing until a first
    // slice has been scanned.
    std::optional<VoiRange> voi() const {
        if (properties.voiRange)
            return properties.voiRange;
        if (input.voiRange)
            return input.voiRange;
        if (low <= high)
            return voiOfRange(low, high);
        return std::nullopt;
    }

    // Scans the slices loaded since the last call; whether the range grew.
    bool scanLoaded() {
        const Volume &v = volume();
        // Slots added here start at 0, and the marks of slices already scanned stay, so a later
        // call reads just the new slices.
        scanned.resize(std::size_t(v.slices()));
        bool grew = false;
        for (int k = 0; k < v.slices(); ++k) {
            if (scanned[std::size_t(k)] || !v.isSliceLoaded(k))
                continue;
            scanned[std::size_t(k)] = 1;
            visitVolumeType(v.type(), [&](auto t) {
                using T = decltype(t);
                const T *s = reinterpret_cast<const T *>(v.sliceData(k));
                const auto [lo, hi] = std::minmax_element(s, s + v.sliceSampleCount());
                // Rescaled ends, not yet in order: a negative slope makes the highest stored value
                // the lowest modality value, hence the min and max of both below.
                const double a = double(*lo) * v.storage().slope + v.storage().intercept;
                const double b = double(*hi) * v.storage().slope + v.storage().intercept;
                if (std::min(a, b) < low || std::max(a, b) > high)
                    grew = true;
                low = std::min({low, a, b});
                high = std::max({high, a, b});
            });
        }
        return grew;
    }

    // A maximum slab through the whole volume is a projection, made once per direction at the
    // volume's resolution (what the loaded slices give) and then only sampled for the canvas.
    std::vector<float> projection;
    ProjectionRequest projected;
    // The count of loaded slices the projection was made from. -1 matches no count, so the first
    // use makes one.
    int projectedSlices = -1;

    // Such a slab holds the whole depth of the volume, so its picture does not depend on the slice
    // position. A thinner slab does depend on it and goes through reslice().
    bool projects(const Vec3 &normal) const {
        return input.blendMode == SlabMode::Maximum && input.slabThickness >= extentAlong(volume().geometry(), normal);
    }

    // The canvas plane (reslice request `r`) from the projection along right x down: bilinear
    // between bin centres, the nearest bin where a neighbour is empty.
    void sampleProjection(const ResliceRequest &r) {
        const Volume &v = volume();
        // Made again when a direction or the number of loaded slices differs. Position and pixel
        // size are not compared, since they enter only the sampling below.
        if (projectedSlices != v.loadedSlices() || projected.right != r.rowDirection || projected.down != r.columnDirection) {
            projected = projectionCovering(v, r.rowDirection, r.columnDirection);
            projection.resize(std::size_t(projected.width) * std::size_t(projected.height));
            maximumProjection(v, projected, projection.data());
            projectedSlices = v.loadedSlices();
        }
        plane.resize(std::size_t(r.width) * std::size_t(r.height));
        // The advance per canvas pixel, counted in bins: pixels of 0.5 mm over bins of 1 mm move
        // half a bin each.
        const double stepX = r.pixelSpacingX / projected.spacingX, stepY = r.pixelSpacingY / projected.spacingY;
        // Bin coordinates (bin centres at +0.5) of the canvas's first pixel centre.
        const Vec3 first = add(r.centre, add(scale(r.rowDirection, -(r.width - 1) / 2.0 * r.pixelSpacingX),
                                             scale(r.columnDirection, -(r.height - 1) / 2.0 * r.pixelSpacingY)));
        const Vec3 fromCorner = sub(first, projected.corner);
        // Half a bin is taken off so that whole numbers fall on bin centres: a point 2.5 bins from
        // the corner becomes 2, the middle of bin 2.
        const double x0 = dot(fromCorner, projected.right) / projected.spacingX - 0.5;
        const double y0 = dot(fromCorner, projected.down) / projected.spacingY - 0.5;
        const int w = projected.width, h = projected.height;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const auto bin = [&](int x, int y) { return projection[std::size_t(y) * std::size_t(w) + std::size_t(x)]; };
        // floor without the library call plain x86-64 makes of it, for coordinates well inside int.
        const auto floorOf = [](double v) {
            // The cast cuts toward zero, which is one too high for negative fractions: -0.3
            // becomes 0 and is set back to -1.
            const int t = int(v);
            return t > v ? t - 1 : t;
        };
        // Run by several threads at once. Each row's position comes from its own index and not
        // from the row before, and a call writes only its own rows of `plane`, so the chunks need
        // no order or lock.
        const auto sampleRows = [&](int firstRow, int lastRow) {
            clearUpperVectorState();
            for (int py = firstRow; py < lastRow; ++py) {
                const double y = y0 + py * stepY;
                float *out = plane.data() + std::size_t(py) * std::size_t(r.width);
                const int yi = floorOf(y);
                const double fy = y - yi;
                for (int px = 0; px < r.width; ++px) {
                    const double x = x0 + px * stepX;
                    const int xi = floorOf(x);
                    const double fx = x - xi;
                    // The nearest bin first: outside the grid there is nothing.
                    const int nx = fx < 0.5 ? xi : xi + 1, ny = fy < 0.5 ? yi : yi + 1;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
                        out[px] = nan;
                        continue;
                    }
                    // The outer half bin along the rim has no second neighbour to mix with and
                    // takes its nearest bin unmixed.
                    if (xi < 0 || yi < 0 || xi + 1 >= w || yi + 1 >= h) {
                        out[px] = bin(nx, ny);
                        continue;
                    }
                    const float a = bin(xi, yi), b = bin(xi + 1, yi), c = bin(xi, yi + 1), d = bin(xi + 1, yi + 1);
                    // One NaN would turn the whole mix into NaN and eat into the outline. The
                    // nearest bin decides instead, and if it is empty itself the pixel stays NaN,
                    // which compositeInto() skips.
                    if (std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d)) {
                        out[px] = bin(nx, ny);
                        continue;
                    }
                    // Mixed along x in both rows, then along y: a = 100 and b = 200 at fx = 0.25,
                    // fy = 0 give 125.
                    out[px] = float((a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy);
                }
            }
        };
        // The canvas's rows shared among the cores, in chunks so that a busy core leaves its share.
        const int threads = usableCores();
        // With 8 cores and 1024 rows a chunk is 1024 / 32 = 32 rows; small canvases use chunks of
        // 8.
        RowWorkers::shared().run(r.height, std::max(8, r.height / (threads * 4)), threads, sampleRows);
    }

    // The plane, shaded, over the canvas.
    void composite(QImage &canvas) {
        const Volume &v = volume();
        // Without a set window or a scanned slice there is none yet, and the default of centre 0
        // and width 1 serves.
        VoiRange window = voi().value_or(VoiRange{});
        // Float pixel data is shown with the exact function even when the window was made without
        // that mark, as voiOfRange() makes it.
        window.exact = window.exact || v.storage().floatPixelData;
        const Shading shading(window, properties);
        // Float voxels have no small set of stored values to make a table for, so they are shaded
        // pixel by pixel.
        if (v.type() == SampleType::Float32) {
            compositeInto(canvas, plane.data(), shading);
            return;
        }
        // Integer voxels: every stored value shaded once (the tables follow the window), and a
        // plane's value, after the volume's map, rounded back to its stored step.
        const double first = v.type() == SampleType::Int16 ? -32768.0 : 0.0;
        const TableKey key{window, properties};
        // Panning, zooming and stepping through slices leave the key as it is, so the 65536
        // shadings are done again only after a change of window or properties.
        if (tableKey != key) {
            table.resize(65536);
            for (std::size_t i = 0; i < table.size(); ++i)
                table[i] = shading((first + double(i)) * v.storage().slope + v.storage().intercept);
            tableKey = key;
        }
        // Undoes the rescale and shifts to table entries. With Int16 voxels, slope 2 and intercept
        // -1000, the value -800 gives -800 x 0.5 + 500 + 32768 = 32868, the entry of stored value
        // 100.
        const float toStep = float(1 / v.storage().slope);
        const float offset = float(-v.storage().intercept / v.storage().slope - first);
        const QRgb *colours = table.data();
        compositeInto(canvas, plane.data(), [&](float value) {
            // Interpolated values fall between two stored steps and take the nearer one; the clamp
            // keeps the index inside the table.
            return colours[std::clamp(std::lrintf(value * toStep + offset), 0L, 65535L)];
        });
    }
};

// The given orientation is both the starting camera and the one resetCamera() returns to, until
// setOrientation() replaces it.
VolumeViewport::VolumeViewport(const QString &id, QObject *element, const PlaneDirections &orientation, QColor background)
    : PlanarViewport(id), m_element(element), m_background(background), m_orientation(cameraFacing(orientation)),
      m_camera(m_orientation) {
    m_loadThrottle.setSingleShot(true);
    connect(&m_loadThrottle, &QTimer::timeout, this, [this] {
        // When no slices came during the interval the timer is left stopped, and the next
        // notifySlicesLoaded() takes its slices at once.
        if (!std::exchange(m_loadPending, false))
            return;
        takeLoadedSlices();
        m_loadThrottle.start(kLoadRenderIntervalMs);
    });
    if (m_element) {
        // Read as a property by name, so the host can be any QObject that has a "size". A missing
        // or empty one leaves m_size at its initial value.
        const QSize hostSize = m_element->property("size").toSize();
        if (hostSize.isValid() && !hostSize.isEmpty())
            m_size = hostSize;
    }
}

// Defined here, where Layer is a complete type, because the layers are held by unique_ptr.
VolumeViewport::~VolumeViewport() = default;

// Replaces all layers, their properties and defaults included, and puts the camera back to its
// fitted start. The first input that has a volume becomes the base.
void VolumeViewport::setVolumes(std::vector<VolumeInput> inputs) {
    m_layers.clear();
    for (VolumeInput &input : inputs) {
        if (!input.volume)
            continue;
        auto layer = std::make_unique<Layer>();
        layer->input = std::move(input);
        // The ids are taken only if the cache holds this very volume under the name; another
        // volume of the same id would give ids of the wrong slices.
        if (const auto streaming = VolumeCache::shared().getVolume(layer->input.volumeId);
            streaming && streaming->volume() == layer->input.volume) {
            if (!streaming->imageIds().isEmpty())
                layer->firstImageId = streaming->imageIds().front();
            // An empty id for slice 0 is taken to mean that no slice has one.
            if (!streaming->imageIdOfSlice(0).isEmpty())
                for (int k = 0; k < layer->input.volume->slices(); ++k)
                    layer->sliceImageIds << streaming->imageIdOfSlice(k);
        }
        // Scanned before the signals below, so that a window from the value range is already known
        // when voiModified goes out.
        layer->scanLoaded();
        m_layers.push_back(std::move(layer));
    }
    // A load still pending and the cached planes belong to the volumes just replaced.
    m_loadPending = false;
    m_plane = {};
    m_planeCache = {};
    // Noted now so that takeLoadedSlices() measures annotations again only for a base volume that
    // becomes complete later.
    m_wasComplete = !m_layers.empty() && m_layers.front()->volume().isComplete();
    for (const auto &layer : m_layers)
        if (const std::optional<VoiRange> voi = layer->voi())
            emit voiModified(layer->input.volumeId, *voi);
    // No real index or count is -1, so the new volumes are announced even if their slice numbers
    // equal the old ones.
    m_announcedIndex = m_announcedCount = -1;
    resetCamera();
    announceSlice(false); // unless the camera change announced it
    emit propertiesModified();
    invalidate();
}

std::vector<VolumeInput> VolumeViewport::volumes() const {
    std::vector<VolumeInput> inputs;
    for (const auto &layer : m_layers)
        inputs.push_back(layer->input);
    return inputs;
}

VolumeViewport::Layer *VolumeViewport::layer(const QString &volumeId) {
    // The const overload does the search. The cast only takes off the const added on this line.
    return const_cast<Layer *>(std::as_const(*this).layer(volumeId));
}

// An empty id means the base layer. An unknown id, or no layers at all, gives null, which the
// setters take as nothing to do and the getters answer with an empty result.
const VolumeViewport::Layer *VolumeViewport::layer(const QString &volumeId) const {
    if (m_layers.empty())
        return nullptr;
    if (volumeId.isEmpty())
        return m_layers.front().get();
    for (const auto &l : m_layers)
        if (l->input.volumeId == volumeId)
            return l.get();
    return nullptr;
}

void VolumeViewport::setBlend(const QString &volumeId, SlabMode mode, double slabThickness) {
    Layer *l = layer(volumeId);
    if (!l)
        return;
    l->input.blendMode = mode;
    // A negative thickness counts as 0.
    l->input.slabThickness = std::max(slabThickness, 0.0);
    invalidate();
}

VolumeProperties VolumeViewport::properties(const QString &volumeId) const {
    const Layer *l = layer(volumeId);
    return l ? l->properties : VolumeProperties{};
}

void VolumeViewport::setProperties(const VolumeProperties &properties, const QString &volumeId) {
    Layer *l = layer(volumeId);
    if (!l)
        return;
    // The window in force is compared and not the property: clearing voiRange brings back the
    // input's window or the value range, and that change is announced too.
    const std::optional<VoiRange> before = l->voi();
    l->properties = properties;
    if (const std::optional<VoiRange> after = l->voi(); after && after != before)
        emit voiModified(l->input.volumeId, *after);
    emit propertiesModified();
    invalidate();
}

// Only stored; the picture changes at the next resetProperties().
void VolumeViewport::setDefaultProperties(const VolumeProperties &properties, const QString &volumeId) {
    if (Layer *l = layer(volumeId))
        l->defaults = properties;
}

VolumeProperties VolumeViewport::defaultProperties(const QString &volumeId) const {
    const Layer *l = layer(volumeId);
    return l ? l->defaults : VolumeProperties{};
}

void VolumeViewport::resetProperties(const QString &volumeId) {
    const Layer *l = layer(volumeId);
    if (!l)
        return;
    VolumeProperties p = l->defaults;
    // Defaults that name no colour map leave the current one in place instead of clearing it.
    if (!p.colormap)
        p.colormap = l->properties.colormap;
    setProperties(p, volumeId);
}

std::optional<std::pair<double, double>> VolumeViewport::valueRange(const QString &volumeId) const {
    const Layer *l = layer(volumeId);
    // Also true before the first scan, when low is +infinity and high is -infinity.
    if (!l || !(l->low <= l->high))
        return std::nullopt;
    return std::pair{l->low, l->high};
}

std::optional<VoiRange> VolumeViewport::voiRange(const QString &volumeId) const {
    const Layer *l = layer(volumeId);
    return l ? l->voi() : std::nullopt;
}

// Accepts any camera: it is normalised first, and a degenerate one is ignored, leaving the present
// camera in force.
void VolumeViewport::setCamera(const VolumeCamera &camera) {
    if (const std::optional<VolumeCamera> c = normalised(camera))
        applyCamera(*c);
}

// Expects a normalised camera. The new one is stored before the signals go out, so that listeners
// read it, and an equal camera ends here, so that a listener setting the same one again does not
// go round in a loop.
void VolumeViewport::applyCamera(const VolumeCamera &camera) {
    if (camera == m_camera)
        return;
    m_camera = camera;
    emit cameraModified(m_camera);
    announceSlice(false);
    invalidate();
}

void VolumeViewport::resetCamera() {
    VolumeCamera c = m_orientation;
    if (m_layers.empty()) {
        applyCamera(c);
        return;
    }
    const VolumeGeometry &g = m_layers.front()->volume().geometry();
    c.focalPoint = g.centre();
    c.parallelScale = fittedParallelScale(c);
    // The centre of the bounds may lie between two slices: the middle slice shows whole.
    const SliceLayout layout = sliceLayout(c);
    // The depth of the middle slice's centre, measured from the volume's centre. Four slices of 2
    // mm give -4 + 2.5 x 2 = 1, the centre of slice 2, where depth 0 would be the border of slices
    // 1 and 2. Five slices give 0.
    const double middle = -layout.extent / 2 + (layout.count / 2 + 0.5) * layout.extent / layout.count;
    // Depth runs against the normal, so going from the old depth to the new one moves the point by
    // old minus new along the normal.
    c.focalPoint = add(c.focalPoint, scale(c.viewPlaneNormal, layout.focalDepth - middle));
    applyCamera(c);
}

void VolumeViewport::setOrientation(const Vec3 &viewPlaneNormal, const Vec3 &viewUp) {
    // Focal point and scale stay as they are; only the direction is replaced.
    const std::optional<VolumeCamera> c = normalised({m_camera.focalPoint, viewPlaneNormal, viewUp, m_camera.parallelScale});
    if (!c)
        return;
    // Kept as well as applied, so that a later resetCamera() returns to this direction. It
    // replaces the focal point and scale itself when there is a volume.
    m_orientation = *c;
    applyCamera(*c);
}

double VolumeViewport::fittedParallelScale(const VolumeCamera &camera) const {
    if (m_layers.empty())
        return 1;
    const VolumeGeometry &g = m_layers.front()->volume().geometry();
    const double width = extentAlong(g, screenRight(camera)), height = extentAlong(g, screenDown(camera));
    // Half the height in mm at which the whole box fits, with the width turned into the height it
    // needs. A box 300 mm wide and 200 mm high on a canvas of 800 x 400 needs max(200, 150) / 2 =
    // 100.
    const double scale = std::max(height, width * m_size.height() / m_size.width()) / 2;
    return scale > 0 ? scale : 1;
}

// 1 when the volume just fits the canvas and 2 when half that height fills it. It is derived from
// the camera, so a resize that keeps the camera can change it.
double VolumeViewport::zoom() const { return fittedParallelScale(m_camera) / m_camera.parallelScale; }

double VolumeViewport::pixelRatio() const {
    if (m_layers.empty())
        return 1;
    const VolumeGeometry &g = m_layers.front()->volume().geometry();
    // The smaller side of a voxel within a stored slice. With 0.5 mm sides and 0.25 mm per canvas
    // pixel the ratio is 2.
    const double pixel = std::min(length(g.iAxis()), length(g.jAxis()));
    return pixel > 0 ? pixel / spacing() : 1;
}

// Millimetres per canvas pixel, the same both ways. parallelScale is half the canvas height, so
// 100 over 400 pixels gives 0.5.
double VolumeViewport::spacing() const { return 2 * m_camera.parallelScale / m_size.height(); }

void VolumeViewport::zoomBy(double factor, std::optional<QPointF> around) {
    // Also turns away NaN, which would spoil the scale.
    if (!(factor > 0))
        return;
    VolumeCamera c = m_camera;
    c.parallelScale /= factor;
    if (around) {
        // focal + d s = focal' + d s' keeps the patient point under `around`.
        const QPointF d = *around - QPointF(m_size.width() / 2.0, m_size.height() / 2.0);
        // spacing() still reads the old camera here, as only the copy has changed. At 1 mm per
        // pixel, factor 2 and a point 100 pixels right of the centre, the focal point moves 50 mm;
        // the point then lies 50 + 100 x 0.5 = 100 mm from the old focal point, as before.
        const double change = spacing() - spacing() / factor;
        c.focalPoint = add(c.focalPoint, add(scale(screenRight(c), d.x() * change), scale(screenDown(c), d.y() * change)));
    }
    setCamera(c);
}

void VolumeViewport::panBy(QPointF canvasDelta) {
    VolumeCamera c = m_camera;
    const double s = spacing();
    // The camera moves against the drag, so that the picture follows the pointer.
    c.focalPoint = sub(c.focalPoint, add(scale(screenRight(c), canvasDelta.x() * s), scale(screenDown(c), canvasDelta.y() * s)));
    setCamera(c);
}

// Cuts the volume's depth along the view into equal slices, for oblique views as well. Slice 0 is
// nearest the viewer. Without layers the count is 0, which callers check before dividing by it.
VolumeViewport::SliceLayout VolumeViewport::sliceLayout(const VolumeCamera &camera) const {
    if (m_layers.empty())
        return {};
    const VolumeGeometry &g = m_layers.front()->volume().geometry();
    const Vec3 &n = camera.viewPlaneNormal;
    const Vec3 axes[3] = {g.iAxis(), g.jAxis(), g.kAxis()};
    double step = 0, closest = -1;
    for (const Vec3 &axis : axes) {
        const double along = std::abs(dot(axis, n));
        // The voxel axis closest to the normal sets the step. The margin of 1e-9 gives a tie to
        // the earlier axis, so that rounding does not make the slice count jump between two axes.
        if (along / length(axis) > closest + 1e-9) {
            closest = along / length(axis);
            // The step is the part of the axis along the normal, not its full length.
            step = along;
        }
    }
    SliceLayout layout;
    layout.extent = extentAlong(g, n);
    // With 100 x 100 x 50 voxels of 1 x 1 x 2 mm and the normal (0.6, 0, 0.8), the k axis wins
    // with a step of 1.6. The extent is 60 + 80 = 140 mm, and 87.5 rounds to 88 slices, which then
    // share the extent evenly.
    layout.count = std::max(1, int(std::lround(layout.extent / step)));
    // Depth grows away from the viewer, against the normal.
    layout.focalDepth = -dot(sub(camera.focalPoint, g.centre()), n);
    return layout;
}

int VolumeViewport::numberOfSlices() const { return sliceLayout(m_camera).count; }

int VolumeViewport::currentSliceIndex() const { return sliceIndexAt(m_camera.focalPoint); }

int VolumeViewport::sliceIndexAt(const Vec3 &world) const {
    // A copy of the camera moved to the point, so that sliceLayout() gives the depth of that
    // point.
    VolumeCamera at = m_camera;
    at.focalPoint = world;
    const SliceLayout layout = sliceLayout(at);
    if (layout.count == 0)
        return 0;
    const double cell = layout.extent / layout.count;
    // Points in front of or behind the volume give the first or last slice. With 50 slices over
    // 100 mm, depth -49 gives floor(1 / 2) = 0.
    return std::clamp(int(std::floor((layout.focalDepth + layout.extent / 2) / cell)), 0, layout.count - 1);
}

void VolumeViewport::setSliceIndex(int index) {
    const SliceLayout layout = sliceLayout(m_camera);
    if (layout.count == 0)
        return;
    index = std::clamp(index, 0, layout.count - 1);
    // The centre of the slice, so that sliceIndexAt() finds the same index again with half a slice
    // to spare for rounding.
    const double depth = -layout.extent / 2 + (index + 0.5) * layout.extent / layout.count;
    VolumeCamera c = m_camera;
    // Moves along the normal only, so pan and zoom are kept.
    c.focalPoint = add(c.focalPoint, scale(c.viewPlaneNormal, layout.focalDepth - depth));
    applyCamera(c);
}

std::optional<int> VolumeViewport::currentImageIdIndex() const {
    if (m_layers.empty())
        return std::nullopt;
    const VolumeGeometry &g = m_layers.front()->volume().geometry();
    // An acquired image is shown only when the view looks straight through the stored slices, from
    // either side. The tolerance allows a tilt of about 0.08 degrees.
    if (g.isResampled() || std::abs(dot(g.normal(), m_camera.viewPlaneNormal)) < 1 - 1e-6)
        return std::nullopt;
    // This is the volume's own k, which can run opposite to currentSliceIndex(), as that one
    // counts from the viewer.
    const long k = std::lround(g.worldToIndex(m_camera.focalPoint)[2]);
    if (k < 0 || k >= g.slices())
        return std::nullopt;
    return int(k);
}

QString VolumeViewport::currentImageId() const {
    const std::optional<int> k = currentImageIdIndex();
    // value() gives an empty string when the layer has no slice ids.
    return k ? m_layers.front()->sliceImageIds.value(*k) : QString();
}

Vec3 VolumeViewport::planeCentre() const {
    const SliceLayout layout = sliceLayout(m_camera);
    if (layout.count == 0)
        return m_camera.focalPoint;
    // The focal point may lie anywhere within its slice; the picture is taken at the slice's
    // centre, so small moves in depth do not change it.
    const double depth = -layout.extent / 2 + (currentSliceIndex() + 0.5) * layout.extent / layout.count;
    return add(m_camera.focalPoint, scale(m_camera.viewPlaneNormal, layout.focalDepth - depth));
}

// The plane annotations are drawn on. It tries the acquired slice's own image first, then a known
// annotation plane in the same place, and last a new grid. The result is kept until the base
// volume, the camera or the annotations' generation changes; the reference returned shows the new
// plane after that.
const VolumeViewport::PlaneKey &VolumeViewport::plane() const {
    const Volume *base = m_layers.empty() ? nullptr : &m_layers.front()->volume();
    const quint64 generation = AnnotationState::shared().generation();
    if (m_plane.base == base && m_plane.camera == m_camera && m_plane.generation == generation && m_plane.computed)
        return m_plane;
    m_plane = {};
    m_plane.base = base;
    m_plane.camera = m_camera;
    // Part of the key because the search below runs over the annotated planes, and its answer can
    // change with them.
    m_plane.generation = generation;
    m_plane.computed = true;
    if (!base)
        return m_plane;
    // Used only if the image's metadata gives a valid grid; otherwise the plane is computed like
    // an oblique one.
    if (const QString acquired = currentImageId(); !acquired.isEmpty())
        if (const auto module = Metadata::get<ImagePlaneModule>(modules::imagePlane, acquired))
            if (const std::optional<PlaneGrid> grid = gridOfPlane(*module)) {
                m_plane.grid = grid;
                m_plane.id = acquired;
                return m_plane;
            }
    const VolumeGeometry &g = base->geometry();
    const Vec3 row = screenRight(m_camera), column = screenDown(m_camera), n = m_camera.viewPlaneNormal;
    const Vec3 onPlane = planeCentre();
    const auto [minRow, maxRow] = g.boundsAlong(row);
    const auto [minColumn, maxColumn] = g.boundsAlong(column);
    // The smallest voxel spacing, coarser only where the plane would pass the largest image.
    const double step = std::max({std::min({length(g.iAxis()), length(g.jAxis()), length(g.kAxis())}),
                                  (maxRow - minRow) / kMaxPlaneSide, (maxColumn - minColumn) / kMaxPlaneSide});
    PlaneGrid grid;
    grid.row = row;
    grid.column = column;
    grid.spacingX = grid.spacingY = step;
    // The 1e-6 absorbs rounding: 100 mm at 0.5 mm may come out as 200.0000001, which would
    // otherwise become 201 columns.
    grid.columns = std::clamp(int(std::ceil((maxRow - minRow) / step - 1e-6)), 1, kMaxPlaneSide);
    grid.rows = std::clamp(int(std::ceil((maxColumn - minColumn) / step - 1e-6)), 1, kMaxPlaneSide);
    // Puts the centre of the first pixel together from its coordinates along the normal, the row
    // and the column. This works because the three are unit vectors at right angles.
    grid.origin = add(scale(n, dot(onPlane, n)), add(scale(row, minRow + step / 2), scale(column, minColumn + step / 2)));
    const QString &volumeId = m_layers.front()->input.volumeId;
    // A plane that already holds annotations and lies where this one does (within a quarter of a
    // slab and half a pixel, facing the same way) is this plane: the rounding of an id, or a
    // camera rebuilt from one, must not lose what is drawn on it.
    const SliceLayout layout = sliceLayout(m_camera);
    // With slices 2 mm apart a known plane may lie up to 0.5 mm away in depth, too little to be
    // confused with the neighbouring slice.
    const double depthTolerance = layout.count > 0 ? layout.extent / layout.count / 4 : 1e-3;
    for (const QString &id : AnnotationState::shared().imageIds()) {
        const auto known = parsePlaneImageId(id);
        if (!known || known->first != volumeId)
            continue;
        const PlaneGrid &k = known->second;
        const Vec3 offset = sub(k.origin, grid.origin);
        if (dot(k.row, grid.row) > 1 - 1e-6 && dot(k.column, grid.column) > 1 - 1e-6 &&
            std::abs(dot(offset, n)) <= depthTolerance && std::abs(dot(offset, row)) <= step / 2 &&
            std::abs(dot(offset, column)) <= step / 2 && k.columns == grid.columns && k.rows == grid.rows &&
            std::abs(k.spacingX - step) <= 1e-3 && std::abs(k.spacingY - step) <= 1e-3) {
            // The known grid is taken over and not the one just computed, so that grid and id stay
            // a pair.
            m_plane.grid = k;
            m_plane.id = id;
            return m_plane;
        }
    }
    m_plane.id = toolkit::planeImageId(volumeId, grid);
    // The id's numbers are the grid, so a plane drawn on is found again from its id.
    if (const auto parsed = parsePlaneImageId(m_plane.id))
        m_plane.grid = parsed->second;
    else
        m_plane.id.clear(); // an empty volume id: no plane to draw on
    return m_plane;
}

std::optional<PlaneGrid> VolumeViewport::planeGrid() const { return plane().grid; }

QString VolumeViewport::planeImageId() const { return plane().id; }

QTransform VolumeViewport::planeToCanvas() const {
    const std::optional<PlaneGrid> &grid = plane().grid;
    // Without a grid the transform is the identity.
    if (!grid)
        return {};
    // Under a parallel camera the mapping is affine, so the images of three grid points fix it:
    // the origin, one column on and one row down.
    const QPointF origin = worldToCanvas(grid->toWorld({0, 0}));
    const QPointF x = worldToCanvas(grid->toWorld({1, 0})) - origin;
    const QPointF y = worldToCanvas(grid->toWorld({0, 1})) - origin;
    return QTransform(x.x(), x.y(), y.x(), y.y(), origin.x(), origin.y());
}

ImagePtr VolumeViewport::planeImage() const {
    const PlaneKey &key = plane();
    if (!key.grid || key.id.isEmpty())
        return nullptr;
    // There is a base layer here, since plane() sets a grid only when it has a base volume.
    const Layer &base = *m_layers.front();
    const Volume &volume = base.volume();
    // The count of loaded slices is compared as well, so an image made during a load is replaced
    // once more slices are in.
    if (m_planeCache.image && m_planeCache.imageId == key.id && m_planeCache.loadedSlices == volume.loadedSlices())
        return m_planeCache.image;
    // The series' modality, frame of reference, window and PET scaling, from its first image.
    InstanceMetadata like;
    std::optional<ScalingModule> scaling;
    if (const QString &first = base.firstImageId; !first.isEmpty()) {
        like.plane = Metadata::get<ImagePlaneModule>(modules::imagePlane, first).value_or(ImagePlaneModule{});
        like.series = Metadata::get<GeneralSeriesModule>(modules::generalSeries, first).value_or(GeneralSeriesModule{});
        like.voi = Metadata::get<VoiLutModule>(modules::voiLut, first).value_or(VoiLutModule{});
        // Asked for only with PET series whose voxels are stored as floats; in other cases
        // `scaling` stays empty.
        if (like.series.modality == QLatin1String("PT") && volume.storage().type == SampleType::Float32)
            scaling = Metadata::get<ScalingModule>(modules::scaling, first);
    }
    m_planeCache = {key.id, volume.loadedSlices(), resamplePlaneImage(volume, *key.grid, key.id, like, scaling)};
    return m_planeCache.image;
}

// Tells listeners the slice index and count, but only when one of them has changed unless `always`
// is set. A pan or zoom within a slice thus passes unannounced.
void VolumeViewport::announceSlice(bool always) {
    const int count = numberOfSlices(), index = currentSliceIndex();
    if (m_layers.empty() || (!always && count == m_announcedCount && index == m_announcedIndex))
        return;
    m_announcedCount = count;
    m_announcedIndex = index;
    emit volumeNewImage(index, count);
}

// Gives the point at the focal point's depth, which may be off the slice's centre shown by
// drawVolumes(). worldToCanvas() is the way back and drops the depth.
Vec3 VolumeViewport::canvasToWorld(QPointF canvas) const {
    const double s = spacing();
    const QPointF d = canvas - QPointF(m_size.width() / 2.0, m_size.height() / 2.0);
    return add(m_camera.focalPoint, add(scale(screenRight(m_camera), d.x() * s), scale(screenDown(m_camera), d.y() * s)));
}

QPointF VolumeViewport::worldToCanvas(const Vec3 &world) const {
    const double s = spacing();
    const Vec3 d = sub(world, m_camera.focalPoint);
    return {m_size.width() / 2.0 + dot(d, screenRight(m_camera)) / s, m_size.height() / 2.0 + dot(d, screenDown(m_camera)) / s};
}

void VolumeViewport::setBackground(const QColor &color) {
    m_background = color;
    invalidate();
}

void VolumeViewport::resize(QSize size, bool keepCamera) {
    // An empty size becomes one pixel, because spacing() and the camera fit divide by the height
    // and width.
    m_size = size.isValid() && !size.isEmpty() ? size : QSize(1, 1);
    if (!keepCamera)
        resetCamera();
    invalidate();
    // Only the status invalidate() sets for a complete volume is replaced; "noData" and "loading"
    // stay.
    if (m_status == QLatin1String("preRender"))
        setStatus(QStringLiteral("resize"));
}

void VolumeViewport::resizeToElement(bool keepCamera) {
    // Without an element the present size is used again.
    const QSize hostSize = m_element ? m_element->property("size").toSize() : m_size;
    resize(hostSize, keepCamera);
}

void VolumeViewport::setStatus(const QString &status) {
    if (status == m_status)
        return;
    m_status = status;
    emit viewportStatusChanged(m_status);
}

// Draws nothing itself: it marks the kept picture stale, sets the status and asks for an update.
// Several calls before the next paint therefore cost one rendering.
void VolumeViewport::invalidate() {
    m_dirty = true;
    if (m_layers.empty())
        setStatus(QStringLiteral("noData"));
    else if (!m_layers.front()->volume().isComplete())
        setStatus(QStringLiteral("loading"));
    else
        setStatus(QStringLiteral("preRender"));
    requestRender();
}

void VolumeViewport::notifySlicesLoaded() {
    // The first slices are taken at once. Those arriving while the timer runs are only noted, and
    // the timer's handler takes them together.
    if (m_loadThrottle.isActive()) {
        m_loadPending = true;
        return;
    }
    takeLoadedSlices();
    m_loadThrottle.start(kLoadRenderIntervalMs);
}

void VolumeViewport::takeLoadedSlices() {
    // A grown range is announced only while it serves as the window, that is with none set in the
    // properties or the input. voi() has a value here, since the scan has just set the range.
    for (const auto &l : m_layers)
        if (l->scanLoaded() && !l->properties.voiRange && !l->input.voiRange)
            emit voiModified(l->input.volumeId, *l->voi());
    invalidate();
    // Measured while the volume filled, the annotations on the plane shown kept no statistics:
    // now that it is whole, they are measured again and their measurements copy the result.
    if (!m_layers.empty() && m_layers.front()->volume().isComplete() && !m_wasComplete) {
        AnnotationState &state = AnnotationState::shared();
        const QString id = planeImageId();
        for (const AnnotationPtr &a : state.forImage(id))
            if (!a->statistics.contains(id))
                state.modified(a->uid);
    }
    // Updated last, because the check above needs the earlier state to see the moment of
    // completion.
    m_wasComplete = !m_layers.empty() && m_layers.front()->volume().isComplete();
}

void VolumeViewport::requestRender() {
    // Queued, so the element updates from its event loop and not inside the setter that got here.
    // The call goes by name, so the element needs an invokable "update".
    if (m_element)
        QMetaObject::invokeMethod(m_element, "update", Qt::QueuedConnection);
}

void VolumeViewport::renderPicture() {
    if (m_picture.size() != m_size)
        m_picture = QImage(m_size, QImage::Format_RGB32);
    // The background comes first, since drawVolumes() leaves pixels outside the volumes alone and
    // may draw nothing at all.
    m_picture.fill(m_background);
    drawVolumes(m_picture);
    m_dirty = false;
    if (!m_layers.empty())
        setStatus(m_layers.front()->volume().isComplete() ? QStringLiteral("rendered") : QStringLiteral("loading"));
}

const Volume *VolumeViewport::baseVolume() const { return m_layers.empty() ? nullptr : &m_layers.front()->volume(); }

void VolumeViewport::drawVolumes(QImage &picture) {
    // One plane pixel per canvas pixel, centred on the focal point: no second scaling.
    ResliceRequest r;
    r.centre = planeCentre();
    r.rowDirection = screenRight(m_camera);
    r.columnDirection = screenDown(m_camera);
    r.pixelSpacingX = r.pixelSpacingY = spacing();
    r.width = m_size.width();
    r.height = m_size.height();
    // NaN marks what lies outside the volume, so compositeInto() lets the background or the layers
    // beneath show there.
    r.background = std::numeric_limits<float>::quiet_NaN();
    for (const auto &l : m_layers) {
        r.slabMode = l->input.blendMode;
        r.slabThickness = l->input.slabThickness;
        // Both ways leave their result in the layer's `plane`, which composite() reads next.
        if (l->projects(m_camera.viewPlaneNormal)) {
            l->sampleProjection(r);
        } else {
            l->plane.resize(std::size_t(r.width) * std::size_t(r.height));
            reslice(l->volume(), r, l->plane.data());
        }
        l->composite(picture);
    }
}

// Makes a separate image with the tools drawn in, for use without the host element. The kept
// picture is used, and refreshed if it is stale.
QImage VolumeViewport::render() {
    QImage canvas(m_size, QImage::Format_RGB32);
    canvas.fill(m_background);
    QPainter painter(&canvas);
    paint(painter);
    return canvas;
}

void VolumeViewport::paint(QPainter &painter) {
    paintImage(painter);
    // Tools are painted after the picture and onto the painter only, so the kept picture stays
    // free of them.
    if (!m_layers.empty())
        ToolGroup::paintTools(*this, painter);
}

void VolumeViewport::paintImage(QPainter &painter) {
    if (m_layers.empty())
        return;
    // Overlays repaint far more often than the planes change: the picture is kept until then.
    if (m_dirty || m_picture.size() != m_size)
        renderPicture();
    painter.drawImage(QPointF(0, 0), m_picture);
}

} // namespace tavorin::toolkit
