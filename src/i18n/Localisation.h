#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace tavorin {

// The message catalogue (en, ja, zh) and the current locale. Keys are "namespace.name". A
// lookup walks the locale's fallback chain and ends with the key itself. Views that draw
// translated text bind to localeChanged (see bindText) and so redraw at once. UI thread only.
class Localisation : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString locale READ locale WRITE setLocale NOTIFY localeChanged)

public:
    // The settings key of the chosen locale. Never change it: the user's choice would be lost.
    static inline const QString localeStorageKey = QStringLiteral("tavorin.locale");
    static inline const QString fallbackLocale = QStringLiteral("en");

    static Localisation &shared();

    // The stored value when not empty, else the system's first preferred language unchanged,
    // else "en".
    static QString chooseStartupLocale(const QString &stored, const QStringList &preferredLanguages);

    // L, then L without its last hyphen-separated part while parts remain, then "en"; no repeats.
    static QStringList fallbackChain(const QString &locale);

    // Chooses the start-up locale from the profile's settings and the system's languages. Called
    // once when the facility is created; again only by tests.
    void loadStartupLocale();

    QString locale() const { return m_locale; }
    // Makes `locale` current and stores it under localeStorageKey.
    void setLocale(const QString &locale);

    QString translate(const QString &key) const;
    // The text of `key` in exactly this catalogue, or a null string.
    QString message(const QString &catalogue, const QString &key) const;

    QStringList catalogues() const { return m_catalogues.keys(); }
    QStringList keys(const QString &catalogue) const { return m_catalogues.value(catalogue).keys(); }

signals:
    void localeChanged(const QString &locale);

private:
    Localisation();

    QString m_locale;
    QHash<QString, QHash<QString, QString>> m_catalogues;
};

// Translates `key` in the current locale.
inline QString t(const QString &key) { return Localisation::shared().translate(key); }

// Gives `apply` the translation of `key` now and again at every change of locale, for as long
// as `view` lives.
void bindText(QObject *view, const QString &key, std::function<void(const QString &)> apply);

} // namespace tavorin
