#pragma once

#include <QLockFile>

#include <chrono>

namespace tavorin {

// QLockFile::tryLock that also takes over a torn lock file. QLockFile creates the file, then
// writes its owner into it: a process killed in between leaves an empty file that Qt can only
// take for stale by its age, which for a lock that is never stale by age means never. An empty
// lock file that no living owner holds (Qt's native lock) is such a one.
// Any thread, one lock object each.
bool tryLockFile(QLockFile &lock, std::chrono::milliseconds timeout);

} // namespace tavorin
