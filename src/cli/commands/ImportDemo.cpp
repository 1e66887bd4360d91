/*
 * Copies the demo data set from the configured storage into the local store and prints the
 * progress and totals. The store is opened before the client is created, so an unusable store ends
 * the command before any listing or download.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "store/DemoImport.h"
#include "store/DicomStore.h"

namespace tavorin::cli {

namespace {

int importDemoCommand(const QStringList &args) {
    if (!args.isEmpty())
        return usage();
    if (!openStore())
        return 1;
    try {
        const std::unique_ptr<DemoStorageClient> client = DemoStorageClient::fromSettings();
        print(QStringLiteral("importing the demo data set from %1").arg(client->store().identity()));
        // Blocks until the import ends; the callback prints the percentages meanwhile.
        const DemoImportResult result =
            blockOn(importDemoObjects(*client, [](int percent) { print(QStringLiteral("progress %1%").arg(percent)); }));
        DicomStore::shared().flush();
        print(QStringLiteral("listed %1, downloaded %2, already stored %3")
                  .arg(result.listed)
                  .arg(result.downloaded)
                  .arg(result.skipped));
        return 0;
    } catch (const Error &e) {
        // Flushed after a failure as well, for the sake of objects stored before it.
        DicomStore::shared().flush();
        printError(e.message());
        return 1;
    }
}

const bool registered = registerCommand({QStringLiteral("import-demo"), 6,
                            "  import-demo             import the demo data set from the configured bucket (the shipped one by default)\n",
                            importDemoCommand});

} // namespace

} // namespace tavorin::cli
