// refreshData over N generated tag rows (default 20,000: 20 studies x 10 series x 100 instances),
// next to the store read that feeds it. Prints the read, the tree build and the whole refresh in
// milliseconds, best of ROUNDS.
// usage: refresh-bench [ROWS] [ROUNDS]
#include "DicomFileBytes.h"
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "store/DicomStore.h"
#include "toolkit/loading/DecodeWorkers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>

using namespace tavorin;

namespace {

// Builds a 2 x 2 image in memory and returns it as file bytes, with nothing written to disk here.
// The series UID extends the study UID and the instance UID extends the series UID, so equal
// arguments give equal UIDs and a different triple gives a different instance.
QByteArray tinyFile(int study, int series, int instance) {
    DcmFileFormat file;
    DcmDataset *ds = file.getDataset();
    const std::string studyUid = "1.2.826.0.1.3680043.9." + std::to_string(study);
    const std::string seriesUid = studyUid + "." + std::to_string(series);
    const std::string sopUid = seriesUid + "." + std::to_string(instance);
    ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    ds->putAndInsertString(DCM_StudyInstanceUID, studyUid.c_str());
    ds->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
    ds->putAndInsertString(DCM_SOPInstanceUID, sopUid.c_str());
    // Odd series numbers become CT and even ones PT, so a study with ten series holds five of
    // each.
    ds->putAndInsertString(DCM_Modality, series % 2 ? "CT" : "PT");
    // Runs against the slice location: instance 0 gets number 100 at 0 mm, instance 99 gets number
    // 1 at 247.5 mm.
    ds->putAndInsertString(DCM_InstanceNumber, std::to_string(100 - instance).c_str());
    ds->putAndInsertString(DCM_SliceLocation, std::to_string(instance * 2.5).c_str());
    ds->putAndInsertString(DCM_StudyDate, "20230115");
    ds->putAndInsertString(DCM_StudyTime, "083000");
    ds->putAndInsertUint16(DCM_Rows, 2);
    ds->putAndInsertUint16(DCM_Columns, 2);
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    // Four samples, to match the 2 rows x 2 columns x 1 sample of 16 bits declared above.
    const Uint16 pixels[4] = {1, 2, 3, 4};
    ds->putAndInsertUint16Array(DCM_PixelData, pixels, 4);
    return bench::part10Bytes(file);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    toolkit::DecodeWorkersDrain workers; // the refresh may start a prefetch
    const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    QTemporaryDir profile;
    // Set before the first use of the store below. The directory is deleted when `profile` goes
    // out of scope at the end of main.
    qputenv("TAVORIN_PROFILE_DIR", profile.path().toLocal8Bit());
    try {
        blockOn(DicomStore::shared().init());
        for (int i = 0; i < rows; ++i) {
            // 20 studies x 10 series x 100 instances when rows is 20,000.
            QCoro::Task<QString> adding = DicomStore::shared().addDicomBinary(tinyFile(i / 1000, (i / 100) % 10, i % 100));
            // Waits only on every 500th add and on the last: with 1,200 rows, at i = 499, 999 and
            // 1199. The handles of the other adds are dropped without waiting.
            if (i % 500 == 499 || i + 1 == rows)
                blockOn(std::move(adding));
        }
        // Each minimum is kept on its own, so the three printed times can come from different
        // rounds.
        double bestRead = 1e9, bestBuild = 1e9, bestRefresh = 1e9;
        qsizetype count = 0;
        for (int r = 0; r < rounds; ++r) {
            QElapsedTimer timer;
            timer.start();
            const QList<DicomTagRecord> records = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
            bestRead = std::min(bestRead, timer.nsecsElapsed() / 1e6);
            timer.restart();
            const StudyList tree = buildStudyTree(records);
            bestBuild = std::min(bestBuild, timer.nsecsElapsed() / 1e6);
            // The number of records read back, not the number asked for, is what gets printed.
            count = records.size();
            timer.restart();
            blockOn(DisplaySetService::shared().refreshDataAndWait());
            bestRefresh = std::min(bestRefresh, timer.nsecsElapsed() / 1e6);
        }
        std::printf("refreshData over %lld tag rows: store read %.1f ms, tree build %.1f ms (%.2f of the read), "
                    "whole refresh %.1f ms\n",
                    static_cast<long long>(count), bestRead, bestBuild, bestBuild / bestRead, bestRefresh);
        // Flushed while the temporary profile directory still exists, since returning destroys it.
        DicomStore::shared().flush();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "refresh-bench: %s\n", e.what());
        return 1;
    }
}
