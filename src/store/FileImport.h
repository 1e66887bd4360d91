#pragma once

#include "store/DicomStore.h"

#include <QCoroTask>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>

namespace tavorin {

// Reads a whole file off the UI thread; a file that cannot be read fails with a
// NotReadableError naming it.
QCoro::Task<QByteArray> readWholeFile(QString path);

// Reads the file and stores it; gives its SOP Instance UID, any correction of its record and
// whether it replaced other content.
QCoro::Task<StoredFile> importFile(QString path);

// Names that file pickers hand over but are never DICOM: ".ds_store", "thumbs.db",
// "desktop.ini", in any letter case.
bool isIgnoredFileName(const QString &fileName);

// The files an import of `paths` takes: a file as named, a folder as every file under it at any
// depth (hidden ones too), each folder's in name order; names that are never DICOM are left out.
// Paths that do not exist go to `missing` when given. Reads only the file system: any thread.
QStringList collectImportFiles(const QStringList &paths, QStringList *missing = nullptr);

// loaded / total x 100, rounded to the nearest integer with halves going up.
int importPercent(qint64 loaded, qint64 total);

// Runs file imports in the order queued with several in flight at once: while the store commits
// one group of files, the next ones are read and parsed, and they go in as the next group. However
// many files are queued, at most kInFlightFiles of them, and beyond the first at most
// kInFlightBytes by their size on disk, are held in memory at once. UI thread only.
class ImportQueue : public QObject {
    Q_OBJECT

public:
    static constexpr int kInFlightFiles = 32;
    static constexpr qint64 kInFlightBytes = qint64(64) << 20;

    explicit ImportQueue(QObject *parent = nullptr);

    void enqueue(const QString &path);
    bool idle() const { return m_running == 0 && m_waiting.isEmpty(); }

signals:
    // Once per file: its SOP Instance UID, or the reason it was not stored.
    void fileStored(const QString &path, const QString &sopInstanceUid);
    // Just before fileStored, for a file whose record was corrected on the way in (also logged
    // as a warning): the sentence that says what.
    void fileCorrected(const QString &path, const QString &correction);
    // Just before fileStored, for a file that took the place of a stored file of the same SOP
    // Instance UID with other content (also logged as a warning naming both).
    void fileReplaced(const QString &path, const QString &sopInstanceUid);
    void fileFailed(const QString &path, const QString &reason);

private:
    void pump();
    QCoro::Task<> runOne(QString path, qint64 size);

    int m_running = 0;
    qint64 m_runningBytes = 0;
    QQueue<QString> m_waiting;
};

} // namespace tavorin
