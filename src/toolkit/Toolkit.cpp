#include "toolkit/Toolkit.h"

namespace tavorin::toolkit {

QString version() { return QStringLiteral("0.1.0"); }

} // namespace tavorin::toolkit
