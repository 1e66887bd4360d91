/*
 * Builds the text an error carries and describes caught failures for the log and analytics. An
 * AppError's message goes from its key through lookUp and filled, gains the detail line if there
 * is one, and is then fixed in the Error base. The installed lookup pointer is the state they
 * share.
 */
#include "app/Errors.h"

#include <atomic>
#include <typeinfo>

namespace tavorin {

namespace {

// Atomic because an AppError may be made on a different thread from the one that installs the
// lookup.
std::atomic<MessageLookup> g_lookup{nullptr};

QString lookUp(const QString &key) {
    const MessageLookup lookup = g_lookup.load();
    return lookup ? lookup(key) : key;
}

// In one pass, so that an argument's own "%2" stays as it is.
QString filled(const QString &text, const QStringList &args) {
    // A placeholder is a single digit, so "%10" reads as %1 followed by "0". "%0", a number beyond
    // the arguments and a final "%" are copied unchanged.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const qsizetype n = i + 1 < text.size() ? text[i + 1].digitValue() : -1;
        if (text[i] == QLatin1Char('%') && n >= 1 && n <= args.size()) {
            out += args[n - 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

void setMessageLookup(MessageLookup lookup) { g_lookup.store(lookup); }

Error::Error(QString message, QString name)
    : m_name(std::move(name)), m_message(std::move(message)), m_what(m_message.toStdString()) {}

AppError::AppError(QString type, std::optional<QString> action, const QString &detail)
    : AppError(std::move(type), std::move(action), detail, {}) {}

AppError::AppError(QString type, std::optional<QString> action, const QString &detail, const QStringList &args)
    : Error(filled(lookUp(QStringLiteral("error.") + type), args) +
            (detail.isEmpty() ? QString() : QLatin1Char('\n') + detail)),
      m_type(std::move(type)), m_action(std::move(action)) {}

ErrorReport describeError(std::exception_ptr error) {
    try {
        // `error` must not be null: rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(error);
    } catch (const Error &e) {
        // Error has to be caught before std::exception, its base, or its own name would be lost.
        return {e.name(), e.message(), QString::fromLatin1(typeid(e).name())};
    } catch (const std::exception &e) {
        return {QStringLiteral("Error"), QString::fromLocal8Bit(e.what()), QString::fromLatin1(typeid(e).name())};
    } catch (...) {
        return {QStringLiteral("Error"), QStringLiteral("unknown failure"), QString()};
    }
}

} // namespace tavorin
