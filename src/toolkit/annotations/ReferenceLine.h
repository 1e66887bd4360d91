#pragma once

#include "toolkit/loading/Image.h"

#include <QLineF>

#include <optional>

namespace tavorin::toolkit {

// Where the plane of `source` cuts `target`, as a segment in the target's image coordinates
// (pixel centres at +0.5), limited to the part that lies within both images. None when the
// frames of reference differ, either image lacks its position or orientation, or the planes are
// parallel. Pure; any thread.
std::optional<QLineF> referenceLine(const Image &source, const Image &target);

} // namespace tavorin::toolkit
