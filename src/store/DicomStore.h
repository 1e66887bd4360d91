#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The local database of imported DICOM files and their tag records.
// One instance for the whole run, reached through shared(); UI thread only.
class DicomStore : public QObject {
    Q_OBJECT

public:
    static DicomStore &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    DicomStore() = default;
};

} // namespace tavorin
