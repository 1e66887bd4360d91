/*
 * Loads the message catalogues from the resources once and answers lookups in the current locale.
 * A catalogue is a flat hash from a joined key to its text, and a lookup tries one catalogue after
 * another along the fallback chain. Changing the locale emits a signal, through which bound views
 * fetch their texts again.
 */
#include "i18n/Localisation.h"

#include "app/Log.h"
#include "app/Profile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

namespace tavorin {

namespace {

// Reads one catalogue: {"namespace": {"name": "text"}} into "namespace.name" -> text.
QHash<QString, QString> readCatalogue(const QString &path) {
    QFile file(path);
    QHash<QString, QString> messages;
    // A failed read gives an empty catalogue, not an error to the caller: lookups then pass on to
    // the next locale in the chain.
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcI18n) << "missing catalogue" << path;
        return messages;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        qCCritical(lcI18n) << "broken catalogue" << path << error.errorString();
        return messages;
    }
    const QJsonObject root = doc.object();
    for (auto ns = root.begin(); ns != root.end(); ++ns) {
        // A namespace whose value is not an object becomes an empty one here and adds no messages.
        const QJsonObject names = ns.value().toObject();
        for (auto it = names.begin(); it != names.end(); ++it)
            messages.insert(ns.key() + QLatin1Char('.') + it.key(), it.value().toString());
    }
    return messages;
}

} // namespace

Localisation &Localisation::shared() {
    // Never deleted, so the reference stays valid even for code that runs while static objects are
    // destroyed at exit.
    static Localisation *instance = new Localisation;
    return *instance;
}

Localisation::Localisation() {
    for (const char *name : {"en", "ja", "zh"}) {
        const QString locale = QLatin1String(name);
        m_catalogues.insert(locale, readCatalogue(QStringLiteral(":/i18n/%1.json").arg(locale)));
    }
    loadStartupLocale();
}

QString Localisation::chooseStartupLocale(const QString &stored, const QStringList &preferredLanguages) {
    // Neither source is checked against the loaded catalogues; an unknown locale such as "fr" is
    // kept, and its lookups end in "en".
    if (!stored.isEmpty())
        return stored;
    if (!preferredLanguages.isEmpty() && !preferredLanguages.first().isEmpty())
        return preferredLanguages.first();
    return fallbackLocale;
}

QStringList Localisation::fallbackChain(const QString &locale) {
    QStringList chain;
    QString current = locale;
    while (!current.isEmpty()) {
        if (!chain.contains(current))
            chain << current;
        // "zh-Hans-CN" gives "zh-Hans-CN", "zh-Hans", "zh", "en"; "en-US" gives "en-US", "en",
        // with no second "en".
        const qsizetype hyphen = current.lastIndexOf(QLatin1Char('-'));
        current = hyphen < 0 ? QString() : current.left(hyphen);
    }
    if (!chain.contains(fallbackLocale))
        chain << fallbackLocale;
    return chain;
}

void Localisation::loadStartupLocale() {
    m_locale = chooseStartupLocale(Profile::shared().value(localeStorageKey), QLocale::system().uiLanguages());
    qCInfo(lcI18n) << "locale" << m_locale;
}

void Localisation::setLocale(const QString &locale) {
    // Stored even when the locale stays the same, so choosing the language the system already
    // supplied makes it the user's own choice at the next start.
    Profile::shared().setValue(localeStorageKey, locale);
    if (locale == m_locale)
        return;
    // Set before the signal, because the bound views translate inside their slots and read this
    // member.
    m_locale = locale;
    emit localeChanged(m_locale);
}

QString Localisation::translate(const QString &key) const {
    for (const QString &locale : fallbackChain(m_locale)) {
        const auto catalogue = m_catalogues.constFind(locale);
        if (catalogue == m_catalogues.cend())
            continue;
        const auto text = catalogue->constFind(key);
        if (text != catalogue->cend())
            return *text;
    }
    return key;
}

QString Localisation::message(const QString &catalogue, const QString &key) const {
    return m_catalogues.value(catalogue).value(key);
}

void bindText(QObject *view, const QString &key, std::function<void(const QString &)> apply) {
    apply(t(key));
    // With the view as context, the connection ends when the view is destroyed, so apply may use
    // the view.
    QObject::connect(&Localisation::shared(), &Localisation::localeChanged, view,
                     [key, apply = std::move(apply)] { apply(t(key)); });
}

} // namespace tavorin
