#pragma once

#include <QCoroTask>

namespace tavorin {

// Whether the main window may close now. Without unsaved measurements at once; else it asks:
// Save stores the report and allows the close only when that succeeds (a failure shows an error
// toast), Don't Save allows it, Cancel keeps the window. Never fails.
QCoro::Task<bool> mayCloseWithMeasurements();

} // namespace tavorin
