/*
 * Holds the table of tavorin-cli's commands and the helpers they share for printing, opening the
 * store and gathering files. Commands enter the table during static initialisation; later
 * commands() hands out sorted copies, from which usage() builds its text.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "store/DicomStore.h"
#include "store/FileImport.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>

namespace tavorin::cli {

namespace {

std::vector<Command> &registry() {
    // Built on the first call, so a command's static initialiser in another file can register
    // before this file's own statics are set up.
    static std::vector<Command> all;
    return all;
}

} // namespace

bool registerCommand(Command command) {
    registry().push_back(std::move(command));
    return true;
}

std::vector<Command> commands() {
    std::vector<Command> all = registry();
    std::sort(all.begin(), all.end(), [](const Command &a, const Command &b) { return a.order < b.order; });
    return all;
}

void print(const QString &text) {
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    // Flushed line by line, so a reader at the other end of a pipe sees progress as it happens.
    std::fflush(stdout);
}

void printError(const QString &text) { std::fprintf(stderr, "tavorin-cli: %s\n", text.toUtf8().constData()); }

int usage() {
    QString text = QStringLiteral("usage: tavorin-cli [--profile DIR] COMMAND [ARGS]   (--profile may also follow the command)\n");
    for (const Command &c : commands())
        text += QString::fromUtf8(c.usage);
    text += QStringLiteral("The profile is --profile DIR, else TAVORIN_PROFILE_DIR, else the system's application-data folder.");
    printError(text);
    return 2;
}

bool openStore() {
    try {
        // blockOn runs the asynchronous init to its end here; a failure arrives as an exception
        // and becomes the printed reason.
        blockOn(DicomStore::shared().init());
        return true;
    } catch (const std::exception &e) {
        printError(QStringLiteral("cannot open the store: %1").arg(QString::fromUtf8(e.what())));
        return false;
    }
}

QStringList collectFiles(const QStringList &paths, QStringList &missing) { return collectImportFiles(paths, &missing); }

} // namespace tavorin::cli
