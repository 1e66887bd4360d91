/*
 * Manages named PACS servers and talks to them: it saves, lists and removes their settings, tests
 * a connection, searches, and retrieves images into the store. The command function picks a
 * handler by the first word and turns an Error thrown in one into a printed message and status 1,
 * so handlers throw instead of returning error codes for such failures. Handlers that contact a
 * server first look its settings up by name, then block until the asynchronous operation ends.
 * Retrieval also shares one atomic flag with the Ctrl-C handler, which a timer polls to cancel the
 * transfer.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "store/DicomStore.h"
#include "store/FileImport.h"
#include "store/pacs/PacsQuery.h"
#include "store/pacs/PacsRetrieval.h"
#include "store/pacs/PacsServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace tavorin::cli {

namespace {

// Options as "--name value" pairs and "--flag"s; false when one is unknown or lacks its value.
struct Options {
    // Repeated options add to the list instead of replacing each other, which is how several
    // --study or --series values reach get.
    QHash<QString, QStringList> values;
    QSet<QString> flags;
    QStringList positional;

    // A value option takes the next argument whatever it looks like, even one that starts with
    // "--". Only an argument not consumed that way is tested as a flag, an unknown option or a
    // positional. On false the members may be partly filled, so callers must not use them.
    bool parse(const QStringList &args, const QSet<QString> &withValue, const QSet<QString> &flagNames) {
        for (qsizetype i = 0; i < args.size(); ++i) {
            const QString &a = args[i];
            if (withValue.contains(a)) {
                if (i + 1 >= args.size())
                    return false;
                values[a] << args[++i];
            } else if (flagNames.contains(a)) {
                flags << a;
            } else if (a.startsWith(QLatin1String("--"))) {
                return false;
            } else {
                positional << a;
            }
        }
        return true;
    }
    // Gives the first value when an option was repeated, and an empty string when it was not
    // given.
    QString value(const QString &name) const { return values.value(name).value(0); }
};

// A secret from the environment variable named, or from the first line of standard input:
// never from the command line, where other users could read it.
QString secret(const Options &o, const QString &envOption, const QString &stdinFlag) {
    // The environment variable wins when both sources are named. One that is not set is an error,
    // while one set to an empty string gives an empty secret, the same result as naming no source.
    if (o.values.contains(envOption)) {
        const QString var = o.value(envOption);
        if (!qEnvironmentVariableIsSet(var.toLocal8Bit().constData()))
            throw PacsError(QStringLiteral("the environment variable %1 is not set").arg(var));
        return qEnvironmentVariable(var.toLocal8Bit().constData());
    }
    if (o.flags.contains(stdinFlag)) {
        QTextStream in(stdin);
        return in.readLine();
    }
    return {};
}

// Throws for an unknown name, so callers go on with a real entry. They get a copy, which get
// changes without touching the saved settings.
PacsServer serverNamed(const QString &name) {
    std::optional<PacsServer> server = PacsServers::find(name);
    if (!server)
        throw PacsError(QStringLiteral("no PACS named \"%1\" is set up (see pacs list)").arg(name));
    return *server;
}

// Needs exactly one name and exactly one of --url and --dimse: the equality test is true both when
// neither and when both are given. Which one is present decides the kind of server, and options
// belonging to the other kind are not read.
int add(const QStringList &args) {
    Options o;
    if (!o.parse(args, {"--url", "--user", "--password-env", "--token-env", "--dimse", "--local-aet", "--local-port"},
                 {"--password-stdin", "--token-stdin", "--move"}) ||
        o.positional.size() != 1 || o.values.contains("--url") == o.values.contains("--dimse"))
        return usage();
    PacsServer s;
    s.name = o.positional.first();
    if (o.values.contains("--url")) {
        s.kind = PacsServer::Kind::DicomWeb;
        // Strict mode rejects a malformed address, where the default mode would try to correct it.
        s.baseUrl = QUrl(o.value("--url"), QUrl::StrictMode);
        s.user = o.value("--user");
        s.password = secret(o, "--password-env", "--password-stdin");
        s.token = secret(o, "--token-env", "--token-stdin");
    } else {
        // The host part is greedy, so the last colon separates the port. "ARCHIVE@::1:104" gives
        // the title "ARCHIVE", the host "::1" and the port 104.
        static const QRegularExpression peer(QStringLiteral("^([^@]+)@(.+):([0-9]+)$"));
        const QRegularExpressionMatch m = peer.match(o.value("--dimse"));
        if (!m.hasMatch())
            throw PacsError(QStringLiteral("--dimse wants AET@HOST:PORT"));
        s.kind = PacsServer::Kind::Dimse;
        s.peerAeTitle = m.captured(1);
        s.host = m.captured(2);
        s.port = m.captured(3).toInt();
        // Assigned only when given, so the default title of PacsServer stays otherwise. The local
        // port has no such test: without the option it becomes 0.
        if (o.values.contains("--local-aet"))
            s.localAeTitle = o.value("--local-aet");
        s.localPort = o.value("--local-port").toInt();
        s.useMove = o.flags.contains("--move");
    }
    PacsServers::save(s);
    print(QStringLiteral("saved %1").arg(s.describe()));
    return 0;
}

// Prints one compact JSON array, empty when no server is set up. The keys of an entry depend on
// its kind.
int list() {
    QJsonArray all;
    for (const PacsServer &s : PacsServers::all()) {
        QJsonObject o{{"name", s.name}};
        if (s.kind == PacsServer::Kind::DicomWeb) {
            // A token may ride in the query, a password in the user-info: neither is printed.
            o.insert("url", s.baseUrl.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
            // A token takes precedence: an entry with both a token and a user is listed as
            // "bearer".
            o.insert("auth", !s.token.isEmpty() ? "bearer" : !s.user.isEmpty() ? "basic" : "none");
        } else {
            o.insert("aeTitle", s.peerAeTitle);
            o.insert("host", s.host);
            o.insert("port", s.port);
            o.insert("localAeTitle", s.localAeTitle);
            o.insert("localPort", s.localPort);
            o.insert("retrieve", s.useMove ? "move" : "get");
        }
        all.append(o);
    }
    print(QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)));
    return 0;
}

// The confirmation is reached only when the wait on echoPacs ends without an exception; a thrown
// Error becomes status 1 in pacsCommand.
int echo(const QStringList &args) {
    if (args.size() != 1)
        return usage();
    const PacsServer s = serverNamed(args.first());
    blockOn(echoPacs(s));
    print(QStringLiteral("%1 answers").arg(s.describe()));
    return 0;
}

// Builds a query from the options and prints the matches as a compact JSON array, which is empty
// when nothing matched. Criteria that were not given stay empty strings in the query.
int find(const QStringList &args) {
    Options o;
    if (!o.parse(args, {"--level", "--study", "--patient-name", "--patient-id", "--date", "--modality", "--accession"}, {}) ||
        o.positional.size() != 1)
        return usage();
    const PacsServer s = serverNamed(o.positional.first());
    PacsQuery q;
    // No level means study; other words than the two known ones are refused after the server
    // lookup.
    const QString level = o.value("--level");
    if (!level.isEmpty() && level != QLatin1String("study") && level != QLatin1String("series"))
        return usage();
    q.level = level == QLatin1String("series") ? PacsQuery::Level::Series : PacsQuery::Level::Study;
    q.studyInstanceUid = o.value("--study");
    q.patientName = o.value("--patient-name");
    q.patientId = o.value("--patient-id");
    q.modality = o.value("--modality");
    q.accessionNumber = o.value("--accession");
    // --date D, D1-D2, D1- or -D2
    const QString date = o.value("--date");
    // "20240101-20240131" gives those two ends, "20240101-" leaves the end empty and "-20240131"
    // the start. A date without a hyphen fills both ends, so it means that single day; no date
    // leaves both empty.
    q.studyDateFrom = date.section(QLatin1Char('-'), 0, 0);
    q.studyDateTo = date.contains(QLatin1Char('-')) ? date.section(QLatin1Char('-'), 1, 1) : q.studyDateFrom;
    const QList<PacsMatch> matches = blockOn(findOnPacs(s, q));
    QJsonArray out;
    for (const PacsMatch &m : matches)
        out.append(m.toJson());
    print(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
    return 0;
}

// Set by the signal handler and read by the timer in get. A handler may do very little, and
// setting a lock-free atomic is within that, while calling cancel from it is not.
std::atomic<bool> interrupted{false};

// Retrieves the chosen studies or series into the store and reports progress as it goes. The
// command line and the server are checked before the store is opened. The result is 0 only when
// the retrieval as a whole counts as ok.
int get(const QStringList &args) {
    Options o;
    if (!o.parse(args, {"--study", "--series", "--stop-after"}, {"--move", "--get"}) || o.positional.size() != 1)
        return usage();
    // Whole studies, or series of one study.
    if (o.values.value("--study").isEmpty() || (o.values.value("--study").size() > 1 && o.values.contains("--series")))
        return usage();
    PacsServer s = serverNamed(o.positional.first());
    // C-MOVE is a DIMSE service: a DICOMweb server cannot be asked to send by it.
    if (s.kind == PacsServer::Kind::DicomWeb && o.flags.contains("--move")) {
        printError(QStringLiteral("--move is for a DIMSE peer; %1 is a DICOMweb service, which sends over WADO-RS")
                       .arg(s.describe()));
        return 2;
    }
    // The flags override the saved choice for this run only, since s is a copy. With both given,
    // --get is applied last and wins.
    if (o.flags.contains("--move"))
        s.useMove = true;
    if (o.flags.contains("--get"))
        s.useMove = false;
    // One study with series A and B gives the targets {study, A} and {study, B}. Without --series
    // each study becomes one target with an empty series, which stands for the whole study. The
    // check above allows several studies only when no series is named, so pairing with the first
    // study is unambiguous.
    QList<RetrieveTarget> targets;
    for (const QString &series : o.values.value("--series"))
        targets.append({o.value("--study"), series});
    if (targets.isEmpty())
        for (const QString &study : o.values.value("--study"))
            targets.append({study, {}});
    // Without the option this is 0, which means no limit.
    const int stopAfter = o.value("--stop-after").toInt();
    if (!openStore())
        return 1;

    PacsRetrieval retrieval;
    int arrived = 0;
    // The expected total can be 0, as when it is not known; then only the running count is printed
    // and no percentage is computed.
    QObject::connect(&retrieval, &PacsRetrieval::progress, [](qint64 handled, qint64 expected) {
        if (expected > 0)
            print(QStringLiteral("progress %1/%2 (%3%)").arg(handled).arg(expected).arg(importPercent(handled, expected)));
        else if (handled > 0)
            print(QStringLiteral("progress %1").arg(handled));
    });
    QObject::connect(&retrieval, &PacsRetrieval::fileFailed,
                     [](const QString &name, const QString &reason) { print(QStringLiteral("failed %1: %2").arg(name, reason)); });
    // Ctrl-C cancels at the next file boundary; --stop-after N does the same once N files arrived.
    std::signal(SIGINT, [](int) { interrupted = true; });
    // Declared after retrieval, so it is destroyed first and cannot call cancel on an object that
    // is gone.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (interrupted)
            retrieval.cancel();
    });
    watch.start(100);
    // Counted as files arrive, before they are stored.
    auto cancelOnArrival = [&] {
        // The count advances only when a limit is set. Arrivals after the limit is reached call
        // cancel again.
        if (stopAfter > 0 && ++arrived >= stopAfter)
            retrieval.cancel();
    };
    QObject::connect(&retrieval, &PacsRetrieval::fileArriving, cancelOnArrival);

    const RetrieveResult r = blockOn(retrieveFromPacs(s, targets, &retrieval));
    // Done before the outcome is examined, so files stored before a reported error or a cancel are
    // flushed too.
    DicomStore::shared().flush();
    // From here on Ctrl-C ends the process again, as no timer acts on the flag any more once get
    // returns.
    std::signal(SIGINT, SIG_DFL);
    // An error does not hide the totals: the summary still follows, because part of the files may
    // have been stored.
    if (!r.error.isEmpty())
        printError(r.error);
    print(QStringLiteral("received %1, stored %2, failed %3%4 from %5")
              .arg(r.received)
              .arg(r.stored)
              .arg(r.failed)
              .arg(r.cancelled ? QStringLiteral(", cancelled") : QString())
              .arg(s.describe()));
    for (const QString &f : r.failures)
        print(QStringLiteral("failed %1").arg(f));
    // The list of failures need not name each one; this count covers those it leaves out.
    if (r.failuresNotListed > 0)
        print(QStringLiteral("and %1 more failed").arg(r.failuresNotListed));
    return r.ok() ? 0 : 1;
}

int pacsCommand(const QStringList &args) {
    if (args.isEmpty())
        return usage();
    const QString verb = args.first();
    const QStringList rest = args.mid(1);
    try {
        if (verb == QLatin1String("add"))
            return add(rest);
        if (verb == QLatin1String("list") && rest.isEmpty())
            return list();
        // An unknown name is thrown as an error, so it takes the same way out through the catch
        // below as failures in the other verbs.
        if (verb == QLatin1String("remove") && rest.size() == 1) {
            if (!PacsServers::remove(rest.first()))
                throw PacsError(QStringLiteral("no PACS named \"%1\" is set up").arg(rest.first()));
            return 0;
        }
        if (verb == QLatin1String("echo"))
            return echo(rest);
        if (verb == QLatin1String("find"))
            return find(rest);
        if (verb == QLatin1String("get"))
            return get(rest);
    } catch (const Error &e) {
        printError(e.message());
        return 1;
    }
    // Reached for an unknown verb, and for list or remove with the wrong number of arguments.
    return usage();
}

// Initialising this constant makes the command known; pacsCommand then receives the arguments.
const bool registered = registerCommand(
    {QStringLiteral("pacs"), 7,
     "  pacs add NAME --url URL [--user U] [--password-env VAR | --password-stdin] [--token-env VAR | --token-stdin]\n"
     "  pacs add NAME --dimse AET@HOST:PORT [--local-aet AET] [--local-port P] [--move]\n"
     "                          set up a DICOMweb service or a DIMSE peer (secrets never on the command line)\n"
     "  pacs list | pacs remove NAME\n"
     "  pacs echo NAME          check that the server answers and takes our credentials\n"
     "  pacs find NAME [--level study|series] [--study UID] [--patient-name P] [--patient-id I]\n"
     "                 [--date D|D1-D2] [--modality M] [--accession A]   matches as JSON\n"
     "  pacs get NAME --study UID... | --study UID --series UID... [--move|--get] [--stop-after N]\n"
     "                          retrieve into the store (Ctrl-C or N files arrived: stop at a file boundary)\n",
     pacsCommand});

} // namespace

} // namespace tavorin::cli
