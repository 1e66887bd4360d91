/*
 * Formats Qt messages into lines and writes them to stderr and a size-limited file. One static
 * state, guarded by its mutex, holds the options, the open file and the handler to put back.
 * Installing sets up the file before the handler is switched, and uninstalling switches the
 * handler back before the file is closed.
 */
#include "app/DiagnosticLog.h"

#include "app/OwnerOnly.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace tavorin {

namespace {

struct LogState {
    QMutex mutex;
    DiagnosticLogOptions options;
    QFile file;
    QtMessageHandler previous = nullptr;
    bool installed = false;
};

LogState &state() {
    static LogState s;
    return s;
}

const char *levelLetter(QtMsgType type) {
    switch (type) {
    case QtDebugMsg: return "D";
    case QtInfoMsg: return "I";
    case QtWarningMsg: return "W";
    case QtCriticalMsg: return "E";
    case QtFatalMsg: return "F";
    }
    return "?";
}

QString rotatedName(const QString &path, int n) { return path + QLatin1Char('.') + QString::number(n); }

// Requires the mutex.
void rotate(LogState &s) {
    const QString path = s.file.fileName();
    s.file.close();
    QFile::remove(rotatedName(path, s.options.keep));
    // Runs from the highest number down because QFile::rename does not overwrite. With keep 3, .3
    // is removed, .2 becomes .3, .1 becomes .2, and the current file then becomes .1.
    for (int n = s.options.keep - 1; n >= 1; --n)
        QFile::rename(rotatedName(path, n), rotatedName(path, n + 1));
    if (s.options.keep > 0)
        QFile::rename(path, rotatedName(path, 1));
    else
        QFile::remove(path);
    if (s.file.open(QIODevice::WriteOnly | QIODevice::Append))
        makeOwnerOnly(path);
}

void handler(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    // Built before the lock is taken, and in UTF-8 so that its size counts bytes, as maxBytes
    // does.
    const QByteArray line = QStringLiteral("%1 %2 %3: %4\n")
                                .arg(QDateTime::currentDateTime().toString(Qt::ISODateWithMs),
                                     QLatin1String(levelLetter(type)),
                                     QLatin1String(context.category ? context.category : "default"), message)
                                .toUtf8();
    LogState &s = state();
    {
        QMutexLocker lock(&s.mutex);
        if (s.options.toStderr) {
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
            std::fflush(stderr);
        }
        if (s.file.isOpen()) {
            // An empty file is never rotated, so a line longer than maxBytes is still written
            // whole.
            if (s.file.size() > 0 && s.file.size() + line.size() > s.options.maxBytes)
                rotate(s);
            s.file.write(line);
            s.file.flush();
        }
    }
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void installDiagnosticLog(const DiagnosticLogOptions &options) {
    LogState &s = state();
    {
        QMutexLocker lock(&s.mutex);
        s.options = options;
        if (s.file.isOpen())
            s.file.close();
        if (!options.directory.isEmpty() && makeOwnerOnlyPath(options.directory)) {
            s.file.setFileName(QDir(options.directory).filePath(QStringLiteral("tavorin.log")));
            if (!s.file.open(QIODevice::WriteOnly | QIODevice::Append))
                std::fprintf(stderr, "cannot open the diagnostic log %s\n", qPrintable(s.file.fileName()));
            else
                makeOwnerOnly(s.file.fileName());
        }
    }
    QtMessageHandler previous = qInstallMessageHandler(handler);
    // On a repeated install the handler returned is this file's own; storing it would make
    // uninstalling restore it.
    if (!s.installed) {
        s.previous = previous;
        s.installed = true;
    }
}

void uninstallDiagnosticLog() {
    LogState &s = state();
    if (!s.installed)
        return;
    // A message already in the handler may get the mutex after the close; it then finds the file
    // closed and skips it.
    qInstallMessageHandler(s.previous);
    QMutexLocker lock(&s.mutex);
    s.file.close();
    s.installed = false;
}

QString diagnosticLogPath() {
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    return s.file.isOpen() ? s.file.fileName() : QString();
}

} // namespace tavorin
