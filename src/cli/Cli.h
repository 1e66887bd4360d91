#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

// What every tavorin-cli command shares. A command is one file of cli/commands/ that registers
// itself; main reads the global options once and dispatches.
namespace tavorin::cli {

struct Command {
    QString name;
    int order;         // its place in the usage text
    const char *usage; // its lines of the usage text
    std::function<int(QStringList args)> run;
};

// Registers a command during static initialisation: `const bool registered = registerCommand(...)`.
bool registerCommand(Command command);
// Every registered command, in usage order.
std::vector<Command> commands();

void print(const QString &text);
void printError(const QString &text);
// The usage text on standard error; status 2.
int usage();
// Opens the store for a command; false (and the reason printed) when it cannot be used, for
// instance a database written by a newer version.
bool openStore();
// Files under the paths, as the window's import takes them (collectImportFiles).
QStringList collectFiles(const QStringList &paths, QStringList &missing);

} // namespace tavorin::cli
