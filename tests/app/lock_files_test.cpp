#include "app/LockFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

void makeEmpty(const QString &path, qint64 ageSeconds) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
}

// A process killed between creating its lock file and writing its owner leaves an empty file;
// one that never goes stale by age must still be taken over, but not while it may be fresh, nor
// while a living owner holds it.
TEST(LockFilesTest, a_torn_lock_file_is_taken_over_and_a_held_or_fresh_one_is_not) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("x.lock");

    makeEmpty(path, 5);
    QLockFile torn(path);
    torn.setStaleLockTime(0);
    EXPECT_FALSE(torn.tryLock(0ms)) << "Qt alone does not take it";
    EXPECT_TRUE(tryLockFile(torn, 0ms));
    QLockFile other(path);
    other.setStaleLockTime(0);
    EXPECT_FALSE(tryLockFile(other, 0ms)) << "held by a living owner";
    torn.unlock();

    makeEmpty(path, 0);
    QLockFile fresh(path);
    fresh.setStaleLockTime(0);
    EXPECT_FALSE(tryLockFile(fresh, 0ms)) << "an owner may be writing itself in";
    QFile::remove(path);

    // An owner stopped between creating its file and writing itself in still holds Qt's native
    // lock on it, however old the file.
    makeEmpty(path, 5);
    const int owner = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    ASSERT_EQ(::flock(owner, LOCK_EX | LOCK_NB), 0);
    QLockFile stalled(path);
    stalled.setStaleLockTime(0);
    EXPECT_FALSE(tryLockFile(stalled, 0ms));
    ::close(owner);
    EXPECT_TRUE(tryLockFile(stalled, 0ms)) << "its owner gone";
}

} // namespace
