// The measurement list written as a structured report: 1,000 and 4,000 Lengths on one image, in
// the same run, and their time ratio (about 4 when the export is linear), with the CSV of the
// 4,000 as the reference the report is compared to.
// usage: sr-export-bench [ROUNDS]
#include "BestTime.h"
#include "store/StoreImageAccess.h"
#include "toolservices/MeasurementExport.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>

using namespace tavorin;

namespace {

// A 16 x 16 CT image as a Part 10 file.
QByteArray ctImage(const char *sop) {
    DcmFileFormat file;
    // The dataset belongs to file, so this reference is valid only while file lives.
    DcmDataset &ds = *file.getDataset();
    ds.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    ds.putAndInsertString(DCM_SOPInstanceUID, sop);
    ds.putAndInsertString(DCM_StudyInstanceUID, "2.25.1");
    ds.putAndInsertString(DCM_SeriesInstanceUID, "2.25.1.1");
    ds.putAndInsertString(DCM_PatientID, "BENCH");
    ds.putAndInsertString(DCM_PatientName, "Bench^SR");
    ds.putAndInsertString(DCM_Modality, "CT");
    ds.putAndInsertString(DCM_PixelSpacing, "0.5\\0.5");
    ds.putAndInsertUint16(DCM_Rows, 16);
    ds.putAndInsertUint16(DCM_Columns, 16);
    ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds.putAndInsertUint16(DCM_BitsAllocated, 16);
    ds.putAndInsertUint16(DCM_BitsStored, 16);
    ds.putAndInsertUint16(DCM_HighBit, 15);
    ds.putAndInsertUint16(DCM_PixelRepresentation, 1);
    // 256 zeros are 16 x 16 pixels; the count has to follow Rows and Columns above.
    const Uint16 pixels[256] = {};
    ds.putAndInsertUint16Array(DCM_PixelData, pixels, 256);
    // The directory and the file in it are deleted when the function returns, so the bytes are
    // read into memory before that.
    QTemporaryDir dir;
    const QString path = dir.filePath("ct.dcm");
    if (file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).bad())
        return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Builds n measurements that all refer to the one image, so that only their number differs between
// the two timed lists.
QList<MeasurementPtr> lengths(int n, const QString &imageId) {
    QList<MeasurementPtr> out;
    for (int i = 0; i < n; ++i) {
        auto m = std::make_shared<Measurement>();
        // The index is padded to 12 digits, which keeps each uid distinct and of equal length: 42
        // ends in 000000000042.
        m->uid = QStringLiteral("0b0f5c1e-63a4-4e8b-9c1a-%1").arg(i, 12, 10, QLatin1Char('0'));
        m->annotationData.toolName = QStringLiteral("Length");
        m->annotationData.referencedImageId = imageId;
        // Both ends stay inside the 16 x 16 image and repeat every ten: i = 13 gives (4, 2) and
        // (12, 6).
        m->annotationData.imagePoints = {QPointF(1 + i % 10, 2), QPointF(12, 3 + i % 10)};
        // The length is set by formula, not measured from the points: i = 13 gives 5 + 6 = 11 mm.
        m->annotationData.cachedStat = QVariantMap{{"length", 5.0 + i % 7}, {"unit", "mm"}};
        m->visible = true;
        out << m;
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Without an argument there are 3 rounds; zero, a negative number or text that atoi reads as 0
    // becomes 1.
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const char *sop = "2.25.1.1.1";
    const QHash<QString, QByteArray> files{{QString::fromLatin1(sop), ctImage(sop)}};
    // These UIDs repeat the ones ctImage writes, and sop is also the key in files; change them
    // together.
    const QString imageId = storeImageId("2.25.1", "2.25.1.1", sop, 0);
    // Both lists are built before the timed calls, so their construction is not counted.
    const QList<MeasurementPtr> small = lengths(1000, imageId), large = lengths(4000, imageId);
    const double csv = bestMs(rounds, 1, [&] { measurementsCsv(large); });
    const double sr1 = bestMs(rounds, 1, [&] { measurementsSr(small, files); });
    const double sr4 = bestMs(rounds, 1, [&] { measurementsSr(large, files); });
    std::printf("CSV 4,000 Lengths: %.0f ms\n", csv);
    std::printf("SR  1,000 Lengths: %.0f ms\n", sr1);
    std::printf("SR  4,000 Lengths: %.0f ms (%.1f x the CSV)\n", sr4, sr4 / csv);
    // Quadratic growth would push this towards 16, while a fixed cost per report pulls it below 4.
    std::printf("ratio 4,000 / 1,000: %.2f (linear: about 4)\n", sr4 / sr1);
    return 0;
}
