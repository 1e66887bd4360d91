/*
 * Brings files from disk into the store. readWholeFile() loads the bytes on a pool thread,
 * importFile() passes them to DicomStore, and ImportQueue limits how many such imports overlap. In
 * the queue, pump() starts files while the limits allow; runOne() awaits one import, gives its
 * share of the limits back, emits the outcome and calls pump() again, so the queue drives itself
 * until nothing waits.
 */
#include "store/FileImport.h"

#include "app/Async.h"
#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "app/Log.h"
#include "store/DicomStore.h"

#include <QCoroFuture>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent>

#include <algorithm>
#include <variant>

namespace tavorin {

QCoro::Task<QByteArray> readWholeFile(QString path) {
    // Failure comes back as the QString alternative and is thrown as an exception only after the
    // await, in the coroutine.
    auto read = [path]() -> std::variant<QByteArray, QString> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return file.errorString();
        QByteArray bytes = file.readAll();
        // readAll() returns what it got before an error, so without this check a partly read file
        // would pass as whole.
        if (file.error() != QFileDevice::NoError)
            return file.errorString();
        return bytes;
    };
    QFuture<std::variant<QByteArray, QString>> reading = QtConcurrent::run(read);
    auto outcome = co_await reading;
    if (auto *error = std::get_if<QString>(&outcome))
        throw NotReadableError(QStringLiteral("cannot read %1: %2").arg(path, *error));
    co_return std::get<QByteArray>(std::move(outcome));
}

QCoro::Task<StoredFile> importFile(QString path) {
    // Named tasks only: GCC 12 destroys temporaries of a co_await expression twice.
    QCoro::Task<QByteArray> reading = readWholeFile(path);
    QByteArray bytes = co_await reading;
    QCoro::Task<StoredFile> storing = DicomStore::shared().storeDicomBinary(std::move(bytes));
    StoredFile stored = co_await storing;
    co_return stored;
}

bool isIgnoredFileName(const QString &fileName) {
    const QString name = fileName.toLower();
    return name == QLatin1String(".ds_store") || name == QLatin1String("thumbs.db") ||
           name == QLatin1String("desktop.ini");
}

QStringList collectImportFiles(const QStringList &paths, QStringList *missing) {
    QStringList files;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            QStringList found;
            QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext())
                found << it.next();
            // The iterator promises no order. Sorting per folder, not over the whole list, keeps
            // the order in which the paths were given.
            found.sort();
            files << found;
        } else if (info.exists()) {
            files << path;
        } else if (missing) {
            *missing << path;
        }
    }
    // Applies to files named directly as well as to those found in folders.
    files.removeIf([](const QString &f) { return isIgnoredFileName(QFileInfo(f).fileName()); });
    return files;
}

int importPercent(qint64 loaded, qint64 total) {
    if (total <= 0)
        return 0;
    // A peer may send more than it counted: the bar stops at full.
    return int(std::min<qint64>(100, (200LL * loaded + total) / (2LL * total)));
}

ImportQueue::ImportQueue(QObject *parent) : QObject(parent) {}

void ImportQueue::enqueue(const QString &path) {
    m_waiting.enqueue(path);
    pump();
}

void ImportQueue::pump() {
    while (m_running < kInFlightFiles && !m_waiting.isEmpty()) {
        // A file that is gone or unreadable counts as empty; its read fails with the reason.
        const qint64 size = qMax<qint64>(0, QFileInfo(m_waiting.head()).size());
        // With nothing running, a file of any size is let in, or one above the limit would wait
        // forever. The head is never skipped for a smaller file behind it, which keeps the queued
        // order.
        if (m_running > 0 && m_runningBytes + size > kInFlightBytes)
            return;
        // Counted before the start, because runOne() runs at once up to its first suspension and
        // takes the same `size` off again at its end.
        ++m_running;
        m_runningBytes += size;
        detach(runOne(m_waiting.dequeue(), size));
    }
}

QCoro::Task<> ImportQueue::runOne(QString path, qint64 size) {
    // The queue may be destroyed while the import is awaited; after that no member may be touched.
    QPointer<ImportQueue> self(this);
    StoredFile stored;
    QString failure;
    try {
        QCoro::Task<StoredFile> importing = importFile(path);
        stored = co_await importing;
    } catch (...) {
        failure = describeError(std::current_exception()).message;
        // An empty `failure` means success below, so an error without a message needs some text.
        if (failure.isEmpty())
            failure = QStringLiteral("failed");
        // The file still finishes; its failure is reported as one that nobody awaited.
        handleUnhandledFailure(std::current_exception());
    }
    if (!self)
        co_return;
    // Released before the signals, so a slot that asks idle() during the last file's signal gets
    // true.
    --m_running;
    m_runningBytes -= size;
    if (failure.isEmpty()) {
        if (!stored.correction.isEmpty()) {
            qCWarning(lcStore).noquote() << QStringLiteral("%1: %2").arg(path, stored.correction);
            emit fileCorrected(path, stored.correction);
        }
        if (stored.replaced) {
            qCWarning(lcStore).noquote()
                << QStringLiteral("%1 replaced the stored file of SOP Instance UID %2, whose content differed")
                       .arg(path, stored.sopInstanceUid);
            emit fileReplaced(path, stored.sopInstanceUid);
        }
        emit fileStored(path, stored.sopInstanceUid);
    } else {
        emit fileFailed(path, failure);
    }
    pump();
}

} // namespace tavorin
