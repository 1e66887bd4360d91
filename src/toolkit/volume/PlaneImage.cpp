/*
 * Gives planes cut through a volume an identity, pixels and plane metadata. A grid is written into
 * a text id and read back from it, so the id alone is enough to place the plane in the patient.
 * Reading checks the numbers and restores the directions that rounding disturbed, and the metadata
 * provider answers from that result. Resampling takes the grid and the id separately and does not
 * compare them, so the caller must pass a matching pair.
 */
#include "toolkit/volume/PlaneImage.h"

#include "toolkit/loading/Metadata.h"
#include "toolkit/volume/Reslice.h"

#include <QStringList>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavorin::toolkit {

namespace {

const QString kScheme = QStringLiteral("volumePlane:");

// Rounds to four decimals. -0.00002 becomes -0, which equals 0 and is returned as plain 0, so the
// sign of a tiny number cannot give one plane two ids.
double rounded(double v) {
    const double r = std::round(v * 1e4) / 1e4;
    return r == 0 ? 0 : r; // no "-0"
}

QString numbers(std::initializer_list<double> values) {
    QStringList parts;
    for (const double v : values)
        parts << QString::number(rounded(v), 'f', 4);
    return parts.join(QLatin1Char(','));
}

std::optional<std::vector<double>> readNumbers(const QString &text, int count) {
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != count)
        return std::nullopt;
    std::vector<double> values;
    for (const QString &p : parts) {
        bool ok = false;
        const double v = p.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return std::nullopt;
        values.push_back(v);
    }
    return values;
}

} // namespace

Vec3 PlaneGrid::toWorld(QPointF image) const {
    // Half a pixel comes off because `origin` is the centre of the first pixel, not its corner:
    // with spacingX 2, image x 3.5 lies 6 mm along the row.
    return add(origin, add(scale(row, (image.x() - 0.5) * spacingX), scale(column, (image.y() - 0.5) * spacingY)));
}

// The dot products drop any distance from the plane, and they invert toWorld only while row and
// column are unit and perpendicular.
QPointF PlaneGrid::toImage(const Vec3 &world) const {
    const Vec3 d = sub(world, origin);
    return {dot(d, row) / spacingX + 0.5, dot(d, column) / spacingY + 0.5};
}

std::optional<PlaneGrid> gridOfPlane(const ImagePlaneModule &plane) {
    if (!plane.imagePositionPatient || !plane.imageOrientationPatient || plane.rows <= 0 || plane.columns <= 0)
        return std::nullopt;
    const auto &o = *plane.imageOrientationPatient;
    PlaneGrid g;
    g.origin = *plane.imagePositionPatient;
    g.row = {o[0], o[1], o[2]};
    g.column = {o[3], o[4], o[5]};
    // Directions too short to normalise are refused before the divisions below.
    if (length(g.row) < 1e-6 || length(g.column) < 1e-6)
        return std::nullopt;
    g.row = scale(g.row, 1 / length(g.row));
    g.column = scale(g.column, 1 / length(g.column));
    // The spacings cross over: the distance between columns is the step along a row, hence X. A
    // missing spacing counts as 1.
    g.spacingX = plane.columnPixelSpacing.value_or(1);
    g.spacingY = plane.rowPixelSpacing.value_or(1);
    g.columns = plane.columns;
    g.rows = plane.rows;
    return g;
}

QString planeImageId(const QString &volumeId, const PlaneGrid &g) {
    // The arg calls bind to the literal alone, before the joining, so a "%1" inside the volume id
    // is left as it is.
    return kScheme + volumeId + QStringLiteral("?origin=%1&row=%2&column=%3&spacing=%4&size=%5,%6")
                                    .arg(numbers({g.origin[0], g.origin[1], g.origin[2]}),
                                         numbers({g.row[0], g.row[1], g.row[2]}),
                                         numbers({g.column[0], g.column[1], g.column[2]}),
                                         numbers({g.spacingX, g.spacingY}))
                                    .arg(g.columns)
                                    .arg(g.rows);
}

bool isPlaneImageId(const QString &imageId) { return imageId.startsWith(kScheme); }

std::optional<std::pair<QString, PlaneGrid>> parsePlaneImageId(const QString &imageId) {
    if (!isPlaneImageId(imageId))
        return std::nullopt;
    // The last question mark starts the grid, since the volume id may contain one itself.
    const qsizetype query = imageId.lastIndexOf(QLatin1Char('?'));
    if (query < 0)
        return std::nullopt;
    const QString volumeId = imageId.mid(kScheme.size(), query - kScheme.size());
    const QUrlQuery q(imageId.mid(query + 1));
    const auto origin = readNumbers(q.queryItemValue(QStringLiteral("origin")), 3);
    const auto row = readNumbers(q.queryItemValue(QStringLiteral("row")), 3);
    const auto column = readNumbers(q.queryItemValue(QStringLiteral("column")), 3);
    const auto spacing = readNumbers(q.queryItemValue(QStringLiteral("spacing")), 2);
    const auto size = readNumbers(q.queryItemValue(QStringLiteral("size")), 2);
    if (volumeId.isEmpty() || !origin || !row || !column || !spacing || !size)
        return std::nullopt;
    PlaneGrid g;
    g.origin = {(*origin)[0], (*origin)[1], (*origin)[2]};
    g.row = {(*row)[0], (*row)[1], (*row)[2]};
    g.column = {(*column)[0], (*column)[1], (*column)[2]};
    g.spacingX = (*spacing)[0];
    g.spacingY = (*spacing)[1];
    // Kept as doubles until the range and whole-number tests have passed: 2.5 or 1e12 is refused
    // here instead of being cut or overflowing in the conversion to int.
    const double columns = (*size)[0], rows = (*size)[1];
    // A stored id is outside input: unit, perpendicular directions (to the id's rounding), a
    // place and pixels of patient size, and no more pixels than a view makes.
    const auto unit = [](const Vec3 &v) { return std::abs(length(v) - 1) <= 1e-3; };
    const auto sane = [](double v) { return std::abs(v) <= kMaxPlaneMillimetres; };
    // Rounding to four decimals moves a unit vector's length by less than 1e-4, so ids made by
    // planeImageId from an orthonormal grid stay well within the 1e-3 tolerance.
    if (!unit(g.row) || !unit(g.column) || std::abs(dot(g.row, g.column)) > 1e-3 || !sane(g.origin[0]) ||
        !sane(g.origin[1]) || !sane(g.origin[2]) || g.spacingX < 1e-3 || g.spacingY < 1e-3 || g.spacingX > 1e3 ||
        g.spacingY > 1e3 || columns < 1 || rows < 1 || columns > kMaxPlaneSide || rows > kMaxPlaneSide ||
        columns != std::floor(columns) || rows != std::floor(rows))
        return std::nullopt;
    g.columns = int(columns);
    g.rows = int(rows);
    // Exactly orthonormal again, so a camera built from it is the one the id was made for.
    g.row = scale(g.row, 1 / length(g.row));
    // Takes out the part of column that lies along row, which must already be unit: row (1, 0, 0)
    // and column (0.0005, 1, 0) give (0, 1, 0). The checks above keep both lengths near 1, so
    // neither division meets zero.
    g.column = sub(g.column, scale(g.row, dot(g.row, g.column)));
    g.column = scale(g.column, 1 / length(g.column));
    return std::pair{volumeId, g};
}

ImagePtr resamplePlaneImage(const Volume &volume, const PlaneGrid &grid, const QString &imageId,
                            const InstanceMetadata &like, const std::optional<ScalingModule> &scaling) {
    auto image = std::make_shared<Image>();
    image->imageId = imageId;
    image->pixels = PixelBuffer(SampleType::Float32, grid.rows, grid.columns, 1);
    // Read before resampling: if the volume fills up meanwhile, the image is still marked
    // incomplete, never complete with gaps in it.
    image->incomplete = !volume.isComplete();
    ResliceRequest r;
    r.background = std::numeric_limits<float>::quiet_NaN();
    // The request is placed by its centre, not its first pixel: for 4 columns and 2 rows that is
    // 1.5 column steps and 0.5 row steps from the origin.
    r.centre = grid.centre();
    r.rowDirection = grid.row;
    r.columnDirection = grid.column;
    r.pixelSpacingX = grid.spacingX;
    r.pixelSpacingY = grid.spacingY;
    r.width = grid.columns;
    r.height = grid.rows;
    float *out = image->pixels.as<float>();
    reslice(volume, r, out);
    // The range starts inverted, so a plane wholly outside the volume leaves low above high and
    // both limits become 0. Pixels of NaN, -5 and 40 give -5 and 40.
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (const float *p = out, *end = out + qsizetype(grid.rows) * grid.columns; p != end; ++p)
        if (!std::isnan(*p)) {
            low = std::min(low, *p);
            high = std::max(high, *p);
        }
    image->minPixelValue = low <= high ? low : 0;
    image->maxPixelValue = low <= high ? high : 0;
    image->photometric = QStringLiteral("MONOCHROME2");
    image->rows = grid.rows;
    image->columns = grid.columns;
    image->rowPixelSpacing = grid.spacingY;
    image->columnPixelSpacing = grid.spacingX;
    image->hasPixelSpacing = true;
    // A volume in SUV holds the modality values times the factor: the windows follow.
    const VoiLutModule windows = scaling ? scaledWindows(like.voi, scaling->suvbw) : like.voi;
    image->windowCenters = windows.windowCenter;
    image->windowWidths = windows.windowWidth;
    image->imagePositionPatient = grid.origin;
    image->imageOrientationPatient = {grid.row[0], grid.row[1], grid.row[2], grid.column[0], grid.column[1], grid.column[2]};
    image->frameOfReferenceUID = like.plane.frameOfReferenceUID;
    image->modality = like.series.modality;
    image->scaling = scaling;
    // Describes the volume's storage, not this buffer, which is Float32 either way.
    image->floatPixelData = volume.storage().floatPixelData;
    return image;
}

void installPlaneImageMetadata() {
    // A plain flag without a lock, so calls must stay on one thread.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    Metadata::addProvider(
        [](const QString &module, const QString &imageId) -> std::any {
            // The module is compared first, so other requests cost no parsing. An empty result
            // means no answer.
            if (module != modules::imagePlane)
                return {};
            const auto parsed = parsePlaneImageId(imageId);
            if (!parsed)
                return {};
            const PlaneGrid &g = parsed->second;
            ImagePlaneModule plane;
            plane.rows = g.rows;
            plane.columns = g.columns;
            // The position comes from the id's rounded numbers, so the volume need not be loaded.
            plane.imagePositionPatient = g.origin;
            plane.imageOrientationPatient = {g.row[0], g.row[1], g.row[2], g.column[0], g.column[1], g.column[2]};
            plane.rowPixelSpacing = g.spacingY;
            plane.columnPixelSpacing = g.spacingX;
            return plane;
        },
        0);
}

} // namespace tavorin::toolkit
