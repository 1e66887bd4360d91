/*
 * Keeps providers in a list sorted by descending priority and asks them in turn until one gives a
 * value.
 */
#include "toolkit/loading/Metadata.h"

#include <algorithm>
#include <vector>

namespace tavorin::toolkit {

namespace {

struct Entry {
    MetadataProvider provider;
    int priority;
};

std::vector<Entry> &providers() {
    static std::vector<Entry> list;
    return list;
}

} // namespace

void Metadata::addProvider(MetadataProvider provider, int priority) {
    auto &list = providers();
    // Higher priority first; equal priorities keep the order they were added in.
    const auto at = std::find_if(list.begin(), list.end(), [&](const Entry &e) { return e.priority < priority; });
    // With priorities 10, 5 and 1 in the list, a new 5 goes in just before the 1.
    list.insert(at, Entry{std::move(provider), priority});
}

void Metadata::removeAllProviders() { providers().clear(); }

std::any Metadata::get(const QString &module, const QString &imageId) {
    // Providers run inside this loop, so one must not add or remove providers while it answers.
    for (const Entry &entry : providers()) {
        std::any value = entry.provider(module, imageId);
        if (value.has_value())
            return value;
    }
    return {};
}

} // namespace tavorin::toolkit
