#include "displaysets/PetScalingProvider.h"

namespace tavorin {

// The factors come from the display-set tree, which does not exist yet: no answer for now.
std::any PetScalingProvider::get(const QString &, const QString &) { return {}; }

} // namespace tavorin
