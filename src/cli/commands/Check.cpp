/*
 * Prints the store's self-check as one line of compact JSON and condenses it into the exit status.
 * The work is asynchronous in the store, and blockOn waits for each step in turn.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "store/DicomStore.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tavorin::cli {

namespace {

int checkCommand() {
    try {
        // Opened here rather than through openStore() so that one handler covers both opening and
        // checking.
        blockOn(DicomStore::shared().init());
        const StoreCheck c = blockOn(DicomStore::shared().check());
        print(QString::fromUtf8(QJsonDocument(QJsonObject{{"integrity", c.integrity},
                                                          {"files", c.files},
                                                          {"tagRows", c.tagRows},
                                                          {"filesWithoutTags", c.filesWithoutTags},
                                                          {"tagsWithoutFile", c.tagsWithoutFile}})
                                    .toJson(QJsonDocument::Compact)));
        // The JSON is printed either way. An "ok" integrity with one file lacking tags still exits
        // with 1.
        return c.integrity == QLatin1String("ok") && c.filesWithoutTags == 0 && c.tagsWithoutFile == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        printError(QStringLiteral("cannot open the store: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}

// Initialising this constant performs the registration before main runs; 8 is its sort key in the
// usage text.
const bool registered = registerCommand({QStringLiteral("check"), 8,
                            "  check                   the store's integrity as JSON\n",
                            [](QStringList args) { return args.isEmpty() ? checkCommand() : usage(); }});

} // namespace

} // namespace tavorin::cli
