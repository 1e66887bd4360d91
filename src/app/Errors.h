#pragma once

#include <QString>
#include <QStringList>

#include <exception>
#include <optional>
#include <string>

namespace tavorin {

// Base of the errors this program throws. `name` plays the role of an error's generic name:
// the unhandled-failure handler exempts "NotReadableError", analytics reports it.
class Error : public std::exception {
public:
    explicit Error(QString message, QString name = QStringLiteral("Error"));

    const QString &name() const { return m_name; }
    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_name;
    QString m_message;
    std::string m_what;
};

// A file the user picked can no longer be read; its failure is not reported to analytics.
class NotReadableError : public Error {
public:
    explicit NotReadableError(QString message) : Error(std::move(message), QStringLiteral("NotReadableError")) {}
};

// The one error that carries a user-facing message. `type` is the key under "error." in the
// catalogue; `message` is its translation in the locale current at construction and does not
// follow later language changes. `action` is "toast", "none" or absent. A `detail`, when given,
// follows the translated text on a line of its own (the files an import could not store, say).
// `args` fill the translated text's %1, %2, ... in order.
class AppError : public Error {
public:
    explicit AppError(QString type, std::optional<QString> action = std::nullopt, const QString &detail = {});
    AppError(QString type, std::optional<QString> action, const QString &detail, const QStringList &args);

    const QString &type() const { return m_type; }
    const std::optional<QString> &action() const { return m_action; }

    // The actions the application raises with.
    static inline const QString Toast = QStringLiteral("toast");
    static inline const QString None = QStringLiteral("none");

private:
    QString m_type;
    std::optional<QString> m_action;
};

// What analytics and the log learn of any failure: its name, its message and, in place of a
// stack, the C++ type it was thrown as.
struct ErrorReport {
    QString name;
    QString message;
    QString stack;
};

// Describes any caught failure; a non-std exception becomes "Error" with a fixed message.
ErrorReport describeError(std::exception_ptr error);

// Finds the text of an AppError's catalogue key ("error.<type>") in the current locale. The
// program installs the message catalogue's lookup at start-up, before any AppError is made (the
// catalogue sits above this layer); without one a key stands for its own text. The lookup runs
// on the thread that makes the AppError.
using MessageLookup = QString (*)(const QString &key);
void setMessageLookup(MessageLookup lookup);

} // namespace tavorin
