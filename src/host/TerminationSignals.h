#pragma once

namespace tavorin {

// How long a termination request leaves the run to end on its own before the process ends
// without tearing down: a busy or blocked UI thread (a long render, a shutdown that waits) never
// reaches the request, and whoever sent it expects the viewer gone within a second.
inline constexpr int kTerminationGraceMsecs = 800;

// A termination request (logout, kill, Ctrl+C, a closed terminal) ends the run as closing the
// window does, but asks nothing: no one may be there to answer, and a question left up would keep
// the viewer running. Unsaved measurement changes are dropped, the stored report kept as saved.
// Past kTerminationGraceMsecs the process ends as it stands, output flushed; a second request
// ends it at once. Call once, on the main thread, after the application object exists. Unix only
// (elsewhere it does nothing).
void quitOnTerminationSignals();

} // namespace tavorin
