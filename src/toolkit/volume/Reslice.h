#pragma once

#include "toolkit/volume/Volume.h"

namespace tavorin::toolkit {

// How the samples across a slab's thickness make one pixel.
enum class SlabMode { Composite, Maximum, Minimum, Average };

// The directions of a plane's rows and columns. The three standard planes are shown as the
// viewer shows them: patient right on the left, anterior (axial) or head (coronal, sagittal) up.
struct PlaneDirections {
    Vec3 row;
    Vec3 column;
};
inline constexpr PlaneDirections kAxialPlane{{1, 0, 0}, {0, 1, 0}};
inline constexpr PlaneDirections kCoronalPlane{{1, 0, 0}, {0, 0, -1}};
inline constexpr PlaneDirections kSagittalPlane{{0, 1, 0}, {0, 0, -1}};

// A plane through a volume, sampled as a width x height image. Pixel (x, y) lies at
// centre + (x - (width - 1) / 2) pixelSpacingX rowDirection + (y - (height - 1) / 2) pixelSpacingY
// columnDirection: the plane's centre is the image's centre.
struct ResliceRequest {
    Vec3 centre{};                // patient mm
    Vec3 rowDirection{1, 0, 0};    // unit, along output x
    Vec3 columnDirection{0, 1, 0}; // unit, along output y; perpendicular to rowDirection
    double pixelSpacingX = 1;     // mm
    double pixelSpacingY = 1;
    int width = 0;
    int height = 0;
    float background = 0; // for pixels outside the volume
    // A slab: samples from -thickness/2 to +thickness/2 along rowDirection x columnDirection,
    // spaced at most the smallest voxel spacing, combined by slabMode. Composite, or a thickness
    // of 0, samples the plane alone.
    double slabThickness = 0;
    SlabMode slabMode = SlabMode::Composite;
    // Threads to share the rows: 0 picks one per core, and none for a small image.
    int threads = 0;
};

// Fills `out` (width x height floats, rows packed) with the plane's values after the volume's
// map, interpolated trilinearly between voxel centres. A point counts as inside the volume between
// the centres of its first and last voxels along each axis; slab samples outside are left out,
// and a pixel with none inside is `background`. Any thread; slices not yet loaded read as 0, and a
// slice must not be written while a plane reads it.
void reslice(const Volume &volume, const ResliceRequest &request, float *out);

} // namespace tavorin::toolkit
