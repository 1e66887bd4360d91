#include "app/Profile.h"

#include "app/Log.h"
#include "app/OwnerOnly.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace tavorin {

namespace {

QString locateProfile() {
    const QString fromEnv = qEnvironmentVariable("TAVORIN_PROFILE_DIR");
    QString dir = fromEnv.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : fromEnv;
    if (dir.isEmpty())
        dir = QDir::home().filePath(QStringLiteral(".tavorin"));
    if (!makeOwnerOnlyPath(dir))
        qCCritical(lcHost) << "cannot create the profile folder" << dir;
    return QDir(dir).absolutePath();
}

// The names of what the program keeps in a profile (the settings and their lock, the
// database and SQLite's files beside it, the log, the decode journal, the analytics outbox, the
// demo cache, the folders of PACS retrieves).
QStringList ownEntries() {
    return {QStringLiteral("settings.ini*"), QStringLiteral("DicomDB*"),   QStringLiteral("logs"),
            QStringLiteral("decode-journal*"), QStringLiteral("analytics"), QStringLiteral("cache"),
            QStringLiteral("pacs-*")};
}

} // namespace

Profile &Profile::shared() {
    // Lives for the whole run; never destroyed, so late log lines and settings reads stay valid.
    static Profile *profile = new Profile;
    return *profile;
}

Profile::Profile()
    : m_dir(locateProfile()),
      m_settings(std::make_unique<QSettings>(QDir(m_dir).filePath(QStringLiteral("settings.ini")),
                                             QSettings::IniFormat)) {
    // A profile of an earlier version or a copied one may still be readable by others. Only
    // the folder and the entries the program makes are touched: the folder may be one the
    // user named, with files of their own in it.
    makeOwnerOnly(m_dir);
    const QFileInfoList own = QDir(m_dir).entryInfoList(ownEntries(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : own)
        makeTreeOwnerOnly(entry.filePath());
    makePrivate();
}

// Defined here because unique_ptr needs the complete QSettings type to delete it.
Profile::~Profile() = default;

QString Profile::value(const QString &key) const { return m_settings->value(key).toString(); }

bool Profile::contains(const QString &key) const { return m_settings->contains(key); }

void Profile::setValue(const QString &key, const QString &value) {
    m_settings->setValue(key, value);
    written();
}

void Profile::remove(const QString &key) {
    m_settings->remove(key);
    written();
}

void Profile::written() {
    m_settings->sync();
    if (m_settings->status() != QSettings::NoError)
        qCWarning(lcHost) << "cannot write the settings file" << m_settings->fileName();
    // A file made by this write gets the system's default mode; later rewrites keep the mode.
    makePrivate();
}

void Profile::makePrivate() const {
    constexpr QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
    if (QFile::exists(settingsPath()) && (QFile::permissions(settingsPath()) & others))
        QFile::setPermissions(settingsPath(), QFile::ReadOwner | QFile::WriteOwner);
}

QString Profile::setting(const char *environmentVariable, const QString &key) const {
    const QString fromEnv = qEnvironmentVariable(environmentVariable);
    return fromEnv.isEmpty() ? value(key) : fromEnv;
}

QString Profile::settingsPath() const { return m_settings->fileName(); }

QStringList Profile::childGroups(const QString &group) const {
    m_settings->beginGroup(group);
    QStringList groups = m_settings->childGroups();
    m_settings->endGroup();
    return groups;
}

void Profile::restrictToOwner() {
    m_settings->sync();
    if (!QFile::setPermissions(m_settings->fileName(), QFile::ReadOwner | QFile::WriteOwner))
        qCWarning(lcHost) << "cannot restrict the settings file to its owner" << m_settings->fileName();
}

} // namespace tavorin
