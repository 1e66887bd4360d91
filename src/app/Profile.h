#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QSettings;

namespace tavorin {

// The profile folder holds everything that survives a restart: the settings file, the
// database and the diagnostic log. It is TAVORIN_PROFILE_DIR when set, otherwise the system's
// application-data folder. The folder and everything in it are its owner's only (OwnerOnly.h):
// the first use makes them so, whatever an earlier version left. UI thread only, except dir(),
// which is read-only after the first call.
class Profile {
public:
    static Profile &shared();

    // The folder, created on first use.
    QString dir() const { return m_dir; }

    // The local key-value storage: a settings file in the profile. A value written is on disk
    // when setValue returns, so a crash right after does not lose it. The file is readable by
    // its owner only: it may hold access keys and tokens.
    QString value(const QString &key) const;
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QString &value);
    void remove(const QString &key);
    QString settingsPath() const;
    // The keys directly under `group` ("a/b" for "a/b/c"). remove() takes a key with everything
    // under it, written through like setValue.
    QStringList childGroups(const QString &group) const;
    // Makes the settings file readable and writable by its owner only now, whatever its mode (it
    // is about to hold a secret).
    void restrictToOwner();

    // A setting an administrator or a test may override: the environment variable when it is
    // set and not empty, otherwise the value under `key`.
    QString setting(const char *environmentVariable, const QString &key) const;

private:
    Profile();
    void written();
    // Takes group and other users' access away from the settings file.
    void makePrivate() const;
    ~Profile();

    QString m_dir;
    std::unique_ptr<QSettings> m_settings;
};

} // namespace tavorin
