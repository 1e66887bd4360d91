/*
 * Prints the current locale, after storing a new one when an argument names it. A locale is
 * checked against the message catalogues first, and an unknown one leaves the setting as it was.
 */
#include "cli/Cli.h"

#include "i18n/Localisation.h"

namespace tavorin::cli {

namespace {

int localeCommand(const QStringList &args) {
    if (args.size() > 1)
        return usage();
    if (args.size() == 1) {
        // Only a locale that one of the catalogues speaks is stored ("zh-CN" falls back to "zh").
        Localisation &l10n = Localisation::shared();
        QStringList known = l10n.catalogues();
        known.sort();
        // Just the part before the first "-" is checked, but the whole argument is stored, so
        // "zh-CN" keeps its region.
        if (!known.contains(args.first().section(QLatin1Char('-'), 0, 0))) {
            printError(QStringLiteral("no messages in \"%1\": the locales are %2 (or a regional form such as zh-CN)")
                           .arg(args.first(), known.join(QStringLiteral(", "))));
            return 2;
        }
        l10n.setLocale(args.first());
    }
    // Read back from the service, so both forms of the command print the locale in force.
    print(Localisation::shared().locale());
    return 0;
}

const bool registered = registerCommand({QStringLiteral("locale"), 2,
                            "  locale [LOCALE]         the start-up locale, or store LOCALE as the chosen one\n",
                            localeCommand});

} // namespace

} // namespace tavorin::cli
