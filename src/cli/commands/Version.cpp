/*
 * Prints the product name, its version and the toolkit version on one line, without opening the
 * store; with arguments it shows the usage text instead.
 */
#include "cli/Cli.h"

#include "host/AppInfo.h"
#include "toolkit/Toolkit.h"

namespace tavorin::cli {

namespace {

int versionCommand(const QStringList &args) {
    if (!args.isEmpty())
        return usage();
    print(QStringLiteral("%1 %2 (toolkit %3)").arg(appinfo::productName, appinfo::version, toolkit::version()));
    return 0;
}

const bool registered = registerCommand({QStringLiteral("version"), 0,
                            "  version                 product and toolkit versions\n",
                            versionCommand});

} // namespace

} // namespace tavorin::cli
