/*
 * Shows the locale, after changing it when one is given.
 */
#include "cli/Cli.h"

#include "i18n/Localisation.h"

namespace tavorin::cli {

namespace {

int localeCommand(const QStringList &args) {
    if (args.size() > 1)
        return usage();
    if (args.size() == 1)
        Localisation::shared().setLocale(args.first());
    // Read back from the service, so the output is the locale it now holds rather than an echo of
    // the argument.
    print(Localisation::shared().locale());
    return 0;
}

const bool registered = registerCommand({QStringLiteral("locale"), 2,
                            "  locale [LOCALE]         the start-up locale, or store LOCALE as the chosen one\n",
                            localeCommand});

} // namespace

} // namespace tavorin::cli
