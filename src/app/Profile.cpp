/*
 * Finds the profile folder and keeps a small string store in an INI file inside it. The first call
 * of shared() does both, so the environment variable is read once and later changes to it have no
 * effect.
 */
#include "app/Profile.h"

#include "app/Log.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>

namespace tavorin {

namespace {

QString locateProfile() {
    const QString fromEnv = qEnvironmentVariable("TAVORIN_PROFILE_DIR");
    QString dir = fromEnv.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : fromEnv;
    if (dir.isEmpty())
        dir = QDir::home().filePath(QStringLiteral(".tavorin"));
    if (!QDir().mkpath(dir))
        qCCritical(lcHost) << "cannot create the profile folder" << dir;
    // Made absolute so that a relative folder stays the same if the working directory changes
    // later.
    return QDir(dir).absolutePath();
}

} // namespace

Profile &Profile::shared() {
    // Lives for the whole run; never destroyed, so late log lines and settings reads stay valid.
    static Profile *profile = new Profile;
    return *profile;
}

// The settings path is built from m_dir, so m_dir must stay declared before m_settings.
Profile::Profile()
    : m_dir(locateProfile()),
      m_settings(std::make_unique<QSettings>(QDir(m_dir).filePath(QStringLiteral("settings.ini")),
                                             QSettings::IniFormat)) {}

// Defined here because unique_ptr needs the complete QSettings type to delete it.
Profile::~Profile() = default;

QString Profile::value(const QString &key) const { return m_settings->value(key).toString(); }

void Profile::setValue(const QString &key, const QString &value) {
    m_settings->setValue(key, value);
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcHost) << "cannot write the settings file" << m_settings->fileName();
}

QString Profile::settingsPath() const { return m_settings->fileName(); }

} // namespace tavorin
