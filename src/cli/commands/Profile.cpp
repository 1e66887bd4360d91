/*
 * Prints the folder of the shared profile, which main's `--profile` option can set beforehand
 * through the environment, and accepts no arguments of its own.
 */
#include "cli/Cli.h"

#include "app/Profile.h"

namespace tavorin::cli {

namespace {

int profileCommand(const QStringList &args) {
    if (!args.isEmpty())
        return usage();
    print(Profile::shared().dir());
    return 0;
}

const bool registered = registerCommand({QStringLiteral("profile"), 1,
                            "  profile                 the profile folder in use\n",
                            profileCommand});

} // namespace

} // namespace tavorin::cli
