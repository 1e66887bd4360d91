#pragma once

#include <QString>

namespace tavorin::toolkit {

// The toolkit's own version, reported by the command-line tool.
QString version();

// Settings that change how the toolkit behaves at run time. UI thread only.
struct RuntimeSettings {
    bool useCursors = false; // tools show their own mouse cursors over viewports
};
RuntimeSettings &runtimeSettings();

// Initialises the toolkit core: the event source and the image cache exist afterwards, and
// rendering is in software (QPainter) everywhere. Idempotent. UI thread only.
void initCore();
bool isCoreInitialized();

} // namespace tavorin::toolkit
