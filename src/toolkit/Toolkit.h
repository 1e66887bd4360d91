#pragma once

#include <QString>

namespace tavorin::toolkit {

// The toolkit's own version, reported by the command-line tool.
QString version();

} // namespace tavorin::toolkit
