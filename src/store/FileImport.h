#pragma once

#include <QCoroTask>
#include <QObject>
#include <QQueue>
#include <QString>

namespace tavorin {

// Reads a whole file off the UI thread; a file that cannot be read fails with a
// NotReadableError naming it.
QCoro::Task<QByteArray> readWholeFile(QString path);

// Reads the file and stores it; gives its SOP Instance UID.
QCoro::Task<QString> importFile(QString path);

// Names that file pickers hand over but are never DICOM: ".ds_store", "thumbs.db",
// "desktop.ini", in any letter case.
bool isIgnoredFileName(const QString &fileName);

// loaded / total x 100, rounded to the nearest integer with halves going up.
int importPercent(int loaded, int total);

// Runs file imports in the order queued with a few in flight at once, so that a batch of
// thousands of files never holds more than a few of them in memory. UI thread only.
class ImportQueue : public QObject {
    Q_OBJECT

public:
    explicit ImportQueue(int inFlight = 4, QObject *parent = nullptr);

    void enqueue(const QString &path);
    bool idle() const { return m_running == 0 && m_waiting.isEmpty(); }

signals:
    // Once per file: its SOP Instance UID, or the reason it was not stored.
    void fileStored(const QString &path, const QString &sopInstanceUid);
    void fileFailed(const QString &path, const QString &reason);

private:
    void pump();
    QCoro::Task<> runOne(QString path);

    int m_inFlight;
    int m_running = 0;
    QQueue<QString> m_waiting;
};

} // namespace tavorin
