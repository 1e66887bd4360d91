/*
 * Prints the tags of one file as a single line of JSON. The file is read directly and need not be
 * in the store, which is not opened.
 */
#include "cli/Cli.h"

#include "store/TagReader.h"

#include <QFile>
#include <QJsonDocument>

namespace tavorin::cli {

namespace {

int infoCommand(const QStringList &args) {
    if (args.size() != 1)
        return usage();
    QFile file(args.first());
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("%1: cannot read: %2").arg(args.first(), file.errorString()));
        return 1;
    }
    // The reader throws on input it cannot handle, and the message is printed with the file's name
    // in front so that output from several runs can be told apart.
    try {
        const DicomTagRecord record = readTagRecord(file.readAll());
        print(QString::fromUtf8(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact)));
        return 0;
    } catch (const std::exception &e) {
        printError(QStringLiteral("%1: %2").arg(args.first(), QString::fromUtf8(e.what())));
        return 1;
    }
}

const bool registered = registerCommand({QStringLiteral("info"), 7,
                            "  info FILE               the file's tag record as JSON\n",
                            infoCommand});

} // namespace

} // namespace tavorin::cli
