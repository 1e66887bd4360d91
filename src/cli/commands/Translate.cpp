/*
 * Prints the translation of each key on its own, in the order given; without keys it prints
 * nothing and still returns 0.
 */
#include "cli/Cli.h"

#include "i18n/Localisation.h"

namespace tavorin::cli {

namespace {

int translateCommand(const QStringList &args) {
    for (const QString &key : args)
        print(Localisation::shared().translate(key));
    return 0;
}

const bool registered = registerCommand({QStringLiteral("translate"), 3,
                            "  translate KEY...        messages in the start-up locale\n",
                            translateCommand});

} // namespace

} // namespace tavorin::cli
