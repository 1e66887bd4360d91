#include "app/LockFiles.h"

#include "app/OwnerOnly.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace tavorin {

namespace {

// Qt holds a native lock on its lock file from just after creating it until it unlocks, so an
// empty file whose owner lives (stopped, swapping) is still locked; one whose owner died is not.
bool noOwnerHolds(const QString &path) {
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // and with it our lock
    return free;
#else
    Q_UNUSED(path);
    return true;
#endif
}

bool torn(const QString &path) {
    const QFileInfo info(path);
    // A second's age keeps away from the instant between the owner's creation and its lock.
    return info.exists() && info.size() == 0 && info.lastModified().msecsTo(QDateTime::currentDateTime()) >= 1000 &&
           noOwnerHolds(path);
}

// QLockFile makes its file with the default mode; it names the process and the host.
bool locked(QLockFile &lock) {
    makeOwnerOnly(lock.fileName());
    return true;
}

} // namespace

bool tryLockFile(QLockFile &lock, std::chrono::milliseconds timeout) {
    const QString path = lock.fileName();
    if (lock.tryLock(timeout))
        return locked(lock);
    if (lock.error() != QLockFile::LockFailedError || !torn(path))
        return false;
    // As Qt does for stale locks: one process at a time looks again and removes, so none removes
    // the fresh lock of another that has just taken over.
    QLockFile removal(path + QStringLiteral(".rmlock"));
    if (!removal.tryLock(std::chrono::milliseconds(0)))
        return false;
    if (torn(path))
        QFile::remove(path);
    removal.unlock();
    return lock.tryLock(std::chrono::milliseconds(0)) && locked(lock);
}

} // namespace tavorin
