#include "app/OwnerOnly.h"

#include "app/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <ftw.h>
#include <sys/stat.h>
#endif

namespace tavorin {

namespace {

#ifdef Q_OS_UNIX
constexpr mode_t kOthers = S_IRWXG | S_IRWXO;

// lstat, so that a link is seen as one and left alone.
bool restrict(const char *path) {
    struct stat status {};
    if (::lstat(path, &status) != 0)
        return errno == ENOENT;
    if (S_ISLNK(status.st_mode) || !(status.st_mode & kOthers))
        return true;
    return ::chmod(path, status.st_mode & 07777 & ~kOthers) == 0;
}

int restrictEntry(const char *path, const struct stat *status, int type, struct FTW *) {
    // Files and folders only: links are left alone, and an entry that cannot be read has no mode.
    const bool owned = type == FTW_F || type == FTW_D || type == FTW_DNR;
    if (owned && (status->st_mode & kOthers) &&
        ::chmod(path, status->st_mode & 07777 & ~kOthers) != 0)
        qCWarning(lcApp) << "cannot make" << QFile::decodeName(path) << "private to its owner";
    return 0; // on to the next entry whatever happened to this one
}
#endif

} // namespace

bool makeOwnerOnly(const QString &path) {
#ifdef Q_OS_UNIX
    return restrict(QFile::encodeName(path).constData());
#else
    Q_UNUSED(path);
    return true;
#endif
}

bool makeOwnerOnlyPath(const QString &dir) {
    // The folders that are not there yet, from the deepest up.
    QStringList made;
    for (QString at = QDir::cleanPath(QDir(dir).absolutePath()); !QFileInfo::exists(at);) {
        made << at;
        const QString up = QFileInfo(at).path();
        if (up == at)
            break;
        at = up;
    }
    if (!QDir().mkpath(dir))
        return false;
    bool ok = makeOwnerOnly(dir);
    for (const QString &folder : std::as_const(made))
        ok = makeOwnerOnly(folder) && ok;
    if (!ok)
        qCWarning(lcApp) << "cannot make the folder" << dir << "private to its owner";
    return true;
}

void makeTreeOwnerOnly(const QString &root) {
#ifdef Q_OS_UNIX
    // FTW_PHYS: links are reported as links, never followed; FTW_MOUNT: one file system.
    if (::nftw(QFile::encodeName(root).constData(), restrictEntry, 16, FTW_PHYS | FTW_MOUNT) != 0)
        qCWarning(lcApp) << "cannot make everything in" << root << "private to its owner";
#else
    Q_UNUSED(root);
#endif
}

} // namespace tavorin
