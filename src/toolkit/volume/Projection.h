#pragma once

#include "toolkit/volume/Volume.h"

namespace tavorin::toolkit {

// A maximum-intensity projection of a whole volume onto a plane, at volume resolution. The
// output is a grid of width x height bins in the plane: bin (x, y) covers the plane coordinates
// [x spacingX, (x + 1) spacingX) x [y spacingY, (y + 1) spacingY) from `corner`, measured along
// `right` and `down` (unit, perpendicular). Every voxel centre falls into the bin under it, looking along right x down;
// a bin keeps the largest value (after the volume's map) of the voxels in it, and a bin that no
// voxel reaches is NaN. Slices not yet loaded read as 0 and count.
struct ProjectionRequest {
    Vec3 corner{};          // patient mm; the bins' grid starts here
    Vec3 right{1, 0, 0};
    Vec3 down{0, 1, 0};
    double spacingX = 1;    // mm per bin along right
    double spacingY = 1;    // along down
    int width = 0;
    int height = 0;
    // Threads that share the slices: 0 picks one per core.
    int threads = 0;
};

// Fills `out` (width x height floats, rows packed). Any thread; a slice must not be written while
// the projection reads it.
void maximumProjection(const Volume &volume, const ProjectionRequest &request, float *out);

// Marks the upper halves of the calling thread's vector registers unused where the CPU has
// them. AVX code elsewhere in the process (Qt's image routines, the C library) can leave them in
// use, and plain SSE loops such as these then run several times slower until this is done: call it
// on each thread before such a loop.
void clearUpperVectorState();

// The request that covers the volume's bounds (voxel edges) seen along right x down, with bins as
// wide as the longest step a voxel axis makes across them (so that no bin between voxels stays
// empty: a finer bin would leave stripes).
ProjectionRequest projectionCovering(const Volume &volume, const Vec3 &right, const Vec3 &down);

} // namespace tavorin::toolkit
