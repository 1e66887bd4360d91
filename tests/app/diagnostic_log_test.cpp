/*
 * Runs the diagnostic log end to end: messages go in through Qt's categorized logging, and the
 * files left in a temporary folder are read back. Each test brackets its logging with
 * installDiagnosticLog and uninstallDiagnosticLog and opens the files only after uninstalling.
 */
#include "app/DiagnosticLog.h"
#include "app/Log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace tavorin;

namespace {

// The log names patients' images: the folder and every file, rotated ones too, are the owner's
// only whatever the umask.
TEST(DiagnosticLogTest, writes_categories_to_the_profile_file_and_rotates_at_the_limit) {
    QTemporaryDir profile;
    const QDir dir(QDir(profile.path()).filePath("logs/new"));
    // With 022, files made by default would be readable by group and others, so a strict umask
    // inherited from the shell can't make the permission checks pass. The umask belongs to the
    // whole process, hence the restore below.
    const mode_t umaskBefore = ::umask(022);
    installDiagnosticLog({dir.path(), 2000, 2, false});
    for (int i = 0; i < 200; ++i)
        qCWarning(lcApp) << "line" << i;
    const QString path = diagnosticLogPath();
    uninstallDiagnosticLog();
    ::umask(umaskBefore);

    EXPECT_EQ(path, dir.filePath("tavorin.log"));
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, (QStringList{"tavorin.log", "tavorin.log.1", "tavorin.log.2"}));
    for (const QString &name : files)
        EXPECT_LE(QFileInfo(dir.filePath(name)).size(), 2000) << name.toStdString();
    constexpr QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
    QStringList entries{QFileInfo(dir.path()).path(), dir.path()}; // both folders it made
    for (const QString &name : files)
        entries << dir.filePath(name);
    for (const QString &entry : entries)
        EXPECT_FALSE(QFile::permissions(entry) & others) << entry.toStdString();

    // The file without a suffix is the newest, so the last message, i = 199, must be in it.
    QFile current(path);
    ASSERT_TRUE(current.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(current.readAll());
    EXPECT_TRUE(text.contains("W tavorin.app: line 199")) << text.toStdString();
}

TEST(DiagnosticLogTest, appends_to_the_file_of_an_earlier_run) {
    QTemporaryDir dir;
    // A limit of 1 MiB keeps rotation out of this test, so both runs must end up in the same file.
    installDiagnosticLog({dir.path(), 1 << 20, 3, false});
    qCInfo(lcApp) << "first run";
    uninstallDiagnosticLog();
    installDiagnosticLog({dir.path(), 1 << 20, 3, false});
    qCInfo(lcApp) << "second run";
    uninstallDiagnosticLog();

    QFile file(QDir(dir.path()).filePath("tavorin.log"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains("first run"));
    EXPECT_TRUE(text.contains("second run"));
}

} // namespace
