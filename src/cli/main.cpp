// tavorin-cli: the viewer's services without a window, for scripts and tests.
#include "host/AppInfo.h"
#include "host/Application.h"
#include "host/HostCommands.h"
#include "host/Profile.h"
#include "i18n/Localisation.h"
#include "toolkit/Toolkit.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

void print(const QString &text) { std::fprintf(stdout, "%s\n", text.toUtf8().constData()); }
void printError(const QString &text) { std::fprintf(stderr, "tavorin-cli: %s\n", text.toUtf8().constData()); }

int usage() {
    printError(QStringLiteral(
        "usage:\n"
        "  tavorin-cli version                 product and toolkit versions\n"
        "  tavorin-cli profile                 the profile folder in use\n"
        "  tavorin-cli locale [LOCALE]         the start-up locale, or store LOCALE as the chosen one\n"
        "  tavorin-cli translate KEY...        messages in the start-up locale\n"
        "  tavorin-cli command NAME [JSON]     invoke a host command with a JSON object of arguments"));
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    using namespace tavorin;
    QCoreApplication app(argc, argv);
    Application::setIdentity();
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString verb = args.first();

    if (verb == QLatin1String("version")) {
        print(QStringLiteral("%1 %2 (toolkit %3)").arg(appinfo::productName, appinfo::version, toolkit::version()));
        return 0;
    }
    if (verb == QLatin1String("profile")) {
        print(Profile::shared().dir());
        return 0;
    }
    if (verb == QLatin1String("locale")) {
        if (args.size() > 2)
            return usage();
        if (args.size() == 2)
            Localisation::shared().setLocale(args.at(1));
        print(Localisation::shared().locale());
        return 0;
    }
    if (verb == QLatin1String("translate")) {
        for (const QString &key : args.mid(1))
            print(Localisation::shared().translate(key));
        return 0;
    }
    if (verb == QLatin1String("command")) {
        if (args.size() < 2 || args.size() > 3)
            return usage();
        QJsonObject arguments;
        if (args.size() == 3) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(args.at(2).toUtf8(), &error);
            if (error.error != QJsonParseError::NoError || !doc.isObject()) {
                printError(QStringLiteral("the arguments must be a JSON object"));
                return 2;
            }
            arguments = doc.object();
        }
        const HostCommands::Result result = HostCommands::invoke(args.at(1), arguments);
        if (result.status != HostCommands::Status::Ok) {
            printError(result.error);
            return 1;
        }
        print(result.value.toString());
        return 0;
    }
    return usage();
}
