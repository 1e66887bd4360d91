// Builds a large store for the scale benchmark straight through the store's writer: one small
// DICOM file is made once in memory, and every instance is a copy of it with its UIDs, numbers and
// study fields written over the template's (all of fixed width, so the bytes keep their layout).
// Files go to the store in group commits of BATCH. Layout: studies of SERIES series of IMAGES
// 16 x 16 images each (3 x 200 by default: 60,000 instances are 100 studies).
// usage: scale-store PROFILE_DIR INSTANCES [--series K] [--images M] [--batch B]
//        scale-store --files DIR COUNT   (COUNT files of one study not in any generated store)
#include "DicomFileBytes.h"
#include "app/Async.h"
#include "store/DicomStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace tavorin;

namespace {

constexpr const char *kRoot = "1.2.826.0.1.3680043.9.7741";
// The study of the files made for importing: beyond any generated store's studies.
constexpr int kImportStudy = 9999999;

std::string digits(long long value, int width) {
    std::string s = std::to_string(value);
    return std::string(std::size_t(std::max(0, width - int(s.size()))), '0') + s;
}

// One instance's varying fields, each rendered at the template's width.
struct Instance {
    int study = 0, series = 0, image = 0;

    // A leading 1 keeps each UID component free of a leading zero.
    std::string studyUid() const { return std::string(kRoot) + ".1.1" + digits(study, 7); }
    std::string seriesUid() const { return std::string(kRoot) + ".2.1" + digits(study, 7) + ".1" + digits(series, 2); }
    std::string sopUid() const {
        return std::string(kRoot) + ".3.1" + digits(study, 7) + ".1" + digits(series, 2) + ".1" + digits(image, 6);
    }
    std::string patientName() const { return "SCALE^PATIENT^" + digits(study, 7); }
    std::string patientId() const { return "PID" + digits(study, 7); }
    std::string accession() const { return "ACC" + digits(study, 7); }
    std::string studyDescription() const { return "SCALE STUDY " + digits(study, 7); }
    std::string seriesDescription() const { return "SERIES " + digits(series, 2); }
    std::string seriesNumber() const { return digits(series + 1, 2); }
    std::string instanceNumber() const { return digits(image + 1, 6); }
    // One slice every 2.5 mm.
    std::string position() const { return "0\\0\\" + digits(image * 25 / 10, 4) + (image % 2 ? ".5" : ".0"); }
    std::string modality() const { return series % 3 == 2 ? "MR" : "CT"; }
    std::string studyDate() const {
        // A different day for each study, from 2015 on (months of 28 days keep it simple).
        const int day = study % 28, month = (study / 28) % 12, year = 2015 + (study / 336) % 10;
        return digits(year, 4) + digits(month + 1, 2) + digits(day + 1, 2);
    }

    std::vector<std::string> fields() const {
        return {sopUid(), seriesUid(), studyUid(), patientName(), patientId(), accession(), studyDescription(),
                seriesDescription(), seriesNumber(), instanceNumber(), position(), modality(), studyDate()};
    }
};

// The template file and where each field's value sits in it (the SOP Instance UID twice: the
// meta header has it too).
struct Template {
    QByteArray bytes;
    std::vector<std::vector<qsizetype>> offsets; // per field of Instance::fields()

    Template() {
        const Instance first;
        DcmFileFormat file;
        DcmDataset *ds = file.getDataset();
        ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds->putAndInsertString(DCM_SOPInstanceUID, first.sopUid().c_str());
        ds->putAndInsertString(DCM_SeriesInstanceUID, first.seriesUid().c_str());
        ds->putAndInsertString(DCM_StudyInstanceUID, first.studyUid().c_str());
        ds->putAndInsertString(DCM_PatientName, first.patientName().c_str());
        ds->putAndInsertString(DCM_PatientID, first.patientId().c_str());
        ds->putAndInsertString(DCM_AccessionNumber, first.accession().c_str());
        ds->putAndInsertString(DCM_StudyDescription, first.studyDescription().c_str());
        ds->putAndInsertString(DCM_SeriesDescription, first.seriesDescription().c_str());
        ds->putAndInsertString(DCM_SeriesNumber, first.seriesNumber().c_str());
        ds->putAndInsertString(DCM_InstanceNumber, first.instanceNumber().c_str());
        ds->putAndInsertString(DCM_ImagePositionPatient, first.position().c_str());
        ds->putAndInsertString(DCM_Modality, first.modality().c_str());
        ds->putAndInsertString(DCM_StudyDate, first.studyDate().c_str());
        ds->putAndInsertString(DCM_StudyTime, "083000");
        ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
        ds->putAndInsertString(DCM_PixelSpacing, "1\\1");
        ds->putAndInsertString(DCM_SliceThickness, "2.5");
        ds->putAndInsertUint16(DCM_Rows, 16);
        ds->putAndInsertUint16(DCM_Columns, 16);
        ds->putAndInsertUint16(DCM_BitsAllocated, 16);
        ds->putAndInsertUint16(DCM_BitsStored, 16);
        ds->putAndInsertUint16(DCM_HighBit, 15);
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
        ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        ds->putAndInsertString(DCM_WindowCenter, "128");
        ds->putAndInsertString(DCM_WindowWidth, "256");
        std::vector<Uint16> pixels(16 * 16);
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = Uint16((i % 16) * 16 + i / 16);
        ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
        bytes = bench::part10Bytes(file);
        for (const std::string &value : first.fields()) {
            std::vector<qsizetype> at;
            for (qsizetype i = bytes.indexOf(value.c_str()); i >= 0; i = bytes.indexOf(value.c_str(), i + 1))
                at.push_back(i);
            if (at.empty())
                throw std::runtime_error("template value not found: " + value);
            offsets.push_back(std::move(at));
        }
    }

    QByteArray make(const Instance &instance) const {
        QByteArray out = bytes;
        const std::vector<std::string> values = instance.fields();
        for (std::size_t f = 0; f < values.size(); ++f)
            for (qsizetype at : offsets[f])
                std::memcpy(out.data() + at, values[f].data(), values[f].size());
        return out;
    }
};

int usage() {
    std::fprintf(stderr, "usage: scale-store PROFILE_DIR INSTANCES [--series K] [--images M] [--batch B]\n"
                         "       scale-store --files DIR COUNT\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return usage();
    try {
        const Template tpl;
        if (args.first() == QLatin1String("--files")) {
            QDir().mkpath(args.at(1));
            const int count = args.value(2, QStringLiteral("10")).toInt();
            for (int i = 0; i < count; ++i) {
                QFile out(QDir(args.at(1)).filePath(QStringLiteral("import-%1.dcm").arg(i, 3, 10, QLatin1Char('0'))));
                if (!out.open(QIODevice::WriteOnly) || out.write(tpl.make({kImportStudy, 0, i})) < 0)
                    throw std::runtime_error("cannot write " + out.fileName().toStdString());
            }
            std::printf("%s\n", Instance{kImportStudy, 0, 0}.seriesUid().c_str());
            return 0;
        }
        const long long total = args.at(1).toLongLong();
        int seriesPerStudy = 3, images = 200, batch = 500;
        for (int i = 2; i + 1 < args.size(); i += 2) {
            const int value = args.at(i + 1).toInt();
            if (value < 1)
                return usage();
            if (args.at(i) == QLatin1String("--series"))
                seriesPerStudy = std::min(value, 99);
            else if (args.at(i) == QLatin1String("--images"))
                images = std::min(value, 3999); // the slice position keeps its width
            else if (args.at(i) == QLatin1String("--batch"))
                batch = value;
            else
                return usage();
        }
        if (total < 1 || total >= qint64(kImportStudy) * seriesPerStudy * images)
            return usage();
        qputenv("TAVORIN_PROFILE_DIR", args.at(0).toLocal8Bit());
        blockOn(DicomStore::shared().init());
        QElapsedTimer clock, stretch;
        clock.start();
        stretch.start();
        const long long perStudy = (long long)seriesPerStudy * images;
        for (long long i = 0; i < total; ++i) {
            const Instance instance{int(i / perStudy), int(i % perStudy / images), int(i % images)};
            QCoro::Task<QString> adding = DicomStore::shared().addDicomBinary(tpl.make(instance));
            // Awaiting one file of each batch ends that group commit; the next one starts after it.
            if (i % batch == batch - 1 || i + 1 == total)
                blockOn(std::move(adding));
            if ((i + 1) % 100000 == 0) {
                std::printf("  %lld instances, the last 100,000 in %.1f s\n", i + 1, stretch.nsecsElapsed() / 1e9);
                std::fflush(stdout);
                stretch.restart();
            }
        }
        DicomStore::shared().flush();
        const double seconds = clock.nsecsElapsed() / 1e9;
        std::printf("generated %lld instances (%lld studies x %d series x %d images) in %.1f s: %.1f s per 100,000\n",
                    total, (total + perStudy - 1) / perStudy, seriesPerStudy, images, seconds,
                    seconds * 100000.0 / double(total));
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "scale-store: %s\n", e.what());
        return 1;
    }
}
