// tavorin-cli: the viewer's services without a window, for scripts, tests and benchmarks. The
// program is assembled here: the services joined as in the viewer, errors kept quiet (each
// command reports in its own output), the global options read once. Each command is a file of
// cli/commands/.
#include "app/ErrorRouting.h"
#include "cli/Cli.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "toolkit/loading/DecodeWorkers.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace {

using namespace tavorin;

// The routing's sinks are windows and analytics; a command-line run reports in its own output.
class QuietSink : public ErrorSink {
public:
    void showErrorToast(const QString &) override {}
    void sendAppError(const ErrorReport &) override {}
};

// Takes the global options out of the arguments, wherever they stand: before the command or
// among its arguments (`import X --profile P` imports into P). False when one lacks its value.
bool takeGlobalOptions(QStringList &args) {
    for (qsizetype i = 0; i < args.size();) {
        const QString arg = args.at(i);
        QString profile;
        if (arg == QLatin1String("--profile")) {
            if (i + 1 >= args.size())
                return false;
            profile = args.at(i + 1);
            args.remove(i, 2);
        } else if (arg.startsWith(QLatin1String("--profile="))) {
            profile = arg.mid(int(qstrlen("--profile=")));
            args.remove(i);
        } else {
            ++i;
            continue;
        }
        if (profile.isEmpty())
            return false;
        qputenv("TAVORIN_PROFILE_DIR", profile.toLocal8Bit());
    }
    return true;
}

int dispatch(const QString &verb, const QStringList &args) {
    for (const cli::Command &command : cli::commands())
        if (command.name == verb)
            return command.run(args);
    return cli::usage();
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    Application::setIdentity();
    QStringList args = app.arguments().mid(1);
    if (!takeGlobalOptions(args) || args.isEmpty())
        return cli::usage();
    if (!qEnvironmentVariableIsSet("TAVORIN_VERBOSE"))
        QLoggingCategory::setFilterRules(QStringLiteral("tavorin.*.debug=false\ntavorin.*.info=false\n"
                                                        "tavorin.app.warning=false"));
    connectServices();
    QuietSink sink;
    setErrorSink(&sink);
    // Goes before the sink and the application: a command may end with decodes still running.
    toolkit::DecodeWorkersDrain workers;
    const QString verb = args.takeFirst();
    int status = 1;
    try {
        status = dispatch(verb, args);
    } catch (const std::exception &e) { // the last guard: a message and a failure, never an abort
        cli::printError(QString::fromUtf8(e.what()));
    }
    workers.drain();
    setErrorSink(nullptr);
    return workers.exit(status);
}
