#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/volume/Volume.h"

#include <QPointF>
#include <QString>

#include <optional>

namespace tavorin::toolkit {

// The pixel grid of an image of a plane through a volume. The centre of pixel (x, y), in image
// coordinates (x + 0.5, y + 0.5), lies at origin + x spacingX row + y spacingY column, as for an
// acquired image whose Image Position is `origin`.
struct PlaneGrid {
    Vec3 origin{};
    Vec3 row{1, 0, 0};    // unit
    Vec3 column{0, 1, 0}; // unit, perpendicular to row
    double spacingX = 1;  // mm
    double spacingY = 1;
    int columns = 0;
    int rows = 0;
    bool operator==(const PlaneGrid &) const = default;

    // Image coordinates to patient mm, and a patient point's projection back.
    Vec3 toWorld(QPointF image) const;
    QPointF toImage(const Vec3 &world) const;
    Vec3 centre() const { return toWorld({columns / 2.0, rows / 2.0}); }
    Vec3 normal() const { return cross(row, column); }
};

// The grid of an acquired image's plane; none without position, orientation or size.
std::optional<PlaneGrid> gridOfPlane(const ImagePlaneModule &plane);

// The largest plane image a view makes, per side, and how far from the patient origin a plane may
// lie (mm): an id beyond them is refused.
inline constexpr int kMaxPlaneSide = 4096;
inline constexpr double kMaxPlaneMillimetres = 1e5;

// The ids of planes cut from a volume that are not acquired images; they carry their grid, so a
// measurement drawn on one can be placed again after a restart:
// "volumePlane:<volume id>?origin=x,y,z&row=x,y,z&column=x,y,z&spacing=sx,sy&size=columns,rows".
// Numbers are rounded to 1e-4, so the grid a view computes for the same plane gives the same id;
// gridOfPlaneImageId(planeImageId(v, g)) is that rounded grid.
QString planeImageId(const QString &volumeId, const PlaneGrid &grid);
bool isPlaneImageId(const QString &imageId);
// The volume id and grid of a plane image id (directions made orthonormal again); none for other
// ids, a malformed one, or one beyond the limits above.
std::optional<std::pair<QString, PlaneGrid>> parsePlaneImageId(const QString &imageId);

// The plane's image: the volume resampled on the grid (modality values as Float32; NaN outside
// the volume; incomplete while the volume fills), with the image's plane and the series' modality, frame of reference and PET scaling
// taken from `like` (an acquired image's metadata). Any thread.
ImagePtr resamplePlaneImage(const Volume &volume, const PlaneGrid &grid, const QString &imageId,
                            const InstanceMetadata &like, const std::optional<ScalingModule> &scaling);

// Answers the image plane module for plane image ids from the id alone. Idempotent; UI thread.
void installPlaneImageMetadata();

} // namespace tavorin::toolkit
