#include "app/LockFiles.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace tavorin {

namespace {

bool torn(const QString &path) {
    const QFileInfo info(path);
    return info.exists() && info.size() == 0 && info.lastModified().msecsTo(QDateTime::currentDateTime()) >= 1000;
}

} // namespace

bool tryLockFile(QLockFile &lock, std::chrono::milliseconds timeout) {
    const QString path = lock.fileName();
    if (lock.tryLock(timeout))
        return true;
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
    return lock.tryLock(std::chrono::milliseconds(0));
}

} // namespace tavorin
