/*
 * Keeps the toolkit's process-wide settings and creates its shared objects once.
 */
#include "toolkit/Toolkit.h"

#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageCache.h"

namespace tavorin::toolkit {

namespace {
bool g_initialized = false;
}

QString version() { return QStringLiteral("0.1.0"); }

RuntimeSettings &runtimeSettings() {
    static RuntimeSettings settings;
    return settings;
}

void initCore() {
    if (g_initialized)
        return;
    (void)Events::shared();
    (void)ImageCache::shared();
    // Set last, so that a call that threw earlier can be repeated.
    g_initialized = true;
}

bool isCoreInitialized() { return g_initialized; }

} // namespace tavorin::toolkit
