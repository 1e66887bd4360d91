/*
 * Answers commands given by name with JSON arguments, checking the command first and then its
 * argument, and reports failures as a status with text instead of throwing.
 */
#include "host/HostCommands.h"

namespace tavorin {

QStringList HostCommands::commands() { return {QStringLiteral("greet")}; }

QString HostCommands::greet(const QString &name) {
    return QStringLiteral("Hello, %1! You've been greeted from the host.").arg(name);
}

HostCommands::Result HostCommands::invoke(const QString &command, const QJsonObject &args) {
    if (command != QLatin1String("greet"))
        return {Status::UnknownCommand, {}, QStringLiteral("command %1 not found").arg(command)};
    // A missing key gives Undefined, which differs from JSON null: null passes this check and
    // fails the string check below. An empty string is accepted.
    const QJsonValue name = args.value(QStringLiteral("name"));
    if (name.isUndefined())
        return {Status::ArgumentError, {},
                QStringLiteral("invalid args `name` for command `greet`: command greet missing required key name")};
    if (!name.isString())
        return {Status::ArgumentError, {},
                QStringLiteral("invalid args `name` for command `greet`: invalid type: expected a string")};
    return {Status::Ok, greet(name.toString()), {}};
}

} // namespace tavorin
