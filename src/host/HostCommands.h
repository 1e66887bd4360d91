#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

namespace tavorin {

// The commands the host offers its content: exactly one, "greet". Pure and stateless.
class HostCommands {
public:
    enum class Status { Ok, ArgumentError, UnknownCommand };

    struct Result {
        Status status = Status::Ok;
        QJsonValue value;   // the answer when Ok
        QString error;      // what went wrong otherwise
    };

    static QStringList commands();
    static Result invoke(const QString &command, const QJsonObject &args);

    // greet: "Hello, " + name + "!" and a sentence saying the greeting comes from the host.
    static QString greet(const QString &name);
};

} // namespace tavorin
