#pragma once

#include <QCoroTask>

#include <exception>

namespace tavorin {

// Whether the main window may close now. Without unsaved measurements at once; else it asks:
// Save stores the report and allows the close only when that succeeds (a failure shows an error
// toast), Don't Save allows it, Cancel keeps the window. Never fails.
// A change made while that save ran keeps the window open, to be asked about again.
QCoro::Task<bool> mayCloseWithMeasurements();

// Shows a failed save of the measurements as the toast "measurementSaveFailed" (the reason below
// it, and in the log); an AppError is routed as it is.
void reportSaveFailure(std::exception_ptr failure);

} // namespace tavorin
