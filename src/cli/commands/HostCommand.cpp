/*
 * Runs one host command from the command line and prints its result as text. Malformed arguments
 * exit with 2 before anything is invoked; a command that reports failure exits with 1.
 */
#include "cli/Cli.h"

#include "host/HostCommands.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tavorin::cli {

namespace {

int commandCommand(const QStringList &args) {
    if (args.isEmpty() || args.size() > 2)
        return usage();
    // Stays an empty object when no JSON is given.
    QJsonObject arguments;
    if (args.size() == 2) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(args.at(1).toUtf8(), &error);
        // An array is valid JSON too, so parsing without error is not enough.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            printError(QStringLiteral("the arguments must be a JSON object"));
            return 2;
        }
        arguments = doc.object();
    }
    const HostCommands::Result result = HostCommands::invoke(args.at(0), arguments);
    if (result.status != HostCommands::Status::Ok) {
        printError(result.error);
        return 1;
    }
    print(result.value.toString());
    return 0;
}

const bool registered = registerCommand({QStringLiteral("command"), 4,
                            "  command NAME [JSON]     invoke a host command with a JSON object of arguments\n",
                            commandCommand});

} // namespace

} // namespace tavorin::cli
