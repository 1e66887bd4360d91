#pragma once

#include "toolkit/loading/RequestHooks.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// An axial CT series on disk for the loading benchmarks: `slices` uncompressed (explicit little
// endian) 512 x 512 slices of 12 stored bits, rescale -1024, 0.7 mm pixels, 1 mm apart, head to
// feet, a round body of soft tissue with a fixed texture in air. Gives the files' paths in slice
// order, or none when one could not be written.
inline QStringList writeCtSeries(const QString &dir, int slices, const std::string &seriesUid = "1.2.826.0.1.3680043.9.7781.2") {
    const int n = 512;
    const std::string study = seriesUid + ".1", frame = seriesUid + ".2";
    std::vector<Uint16> pixels(std::size_t(n) * n);
    QStringList paths;
    for (int s = 0; s < slices; ++s) {
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) {
                const double radius = std::hypot(c - 255.5, r - 255.5);
                const double hu = radius < 200 ? 40 + 20 * std::sin(c * 0.11 + r * 0.07 + s * 0.05) : -1000;
                pixels[std::size_t(r) * n + c] = Uint16(std::clamp(hu + 1024, 0.0, 4095.0));
            }
        DcmFileFormat file;
        DcmDataset *ds = file.getDataset();
        const std::string sop = seriesUid + ".3." + std::to_string(s + 1);
        char position[64];
        std::snprintf(position, sizeof position, "-179.0\\-179.0\\%.1f", -100.0 - s);
        ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds->putAndInsertString(DCM_SOPInstanceUID, sop.c_str());
        ds->putAndInsertString(DCM_StudyInstanceUID, study.c_str());
        ds->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
        ds->putAndInsertString(DCM_FrameOfReferenceUID, frame.c_str());
        ds->putAndInsertString(DCM_PatientName, "BENCH^VOLUME");
        ds->putAndInsertString(DCM_PatientID, "BENCH-1");
        ds->putAndInsertString(DCM_Modality, "CT");
        ds->putAndInsertString(DCM_SeriesNumber, "2");
        ds->putAndInsertString(DCM_InstanceNumber, std::to_string(s + 1).c_str());
        ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
        ds->putAndInsertString(DCM_ImagePositionPatient, position);
        ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
        ds->putAndInsertString(DCM_PixelSpacing, "0.7\\0.7");
        ds->putAndInsertString(DCM_SliceThickness, "1");
        ds->putAndInsertString(DCM_SliceLocation, std::to_string(-100 - s).c_str());
        ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
        ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
        ds->putAndInsertUint16(DCM_Rows, Uint16(n));
        ds->putAndInsertUint16(DCM_Columns, Uint16(n));
        ds->putAndInsertUint16(DCM_BitsAllocated, 16);
        ds->putAndInsertUint16(DCM_BitsStored, 12);
        ds->putAndInsertUint16(DCM_HighBit, 11);
        ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
        ds->putAndInsertString(DCM_RescaleIntercept, "-1024");
        ds->putAndInsertString(DCM_RescaleSlope, "1");
        ds->putAndInsertString(DCM_RescaleType, "HU");
        ds->putAndInsertString(DCM_WindowCenter, "40");
        ds->putAndInsertString(DCM_WindowWidth, "400");
        ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
        char name[32];
        std::snprintf(name, sizeof name, "CT%05d.dcm", s + 1);
        const QString path = QDir(dir).filePath(QString::fromLatin1(name));
        if (file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit).bad()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return {};
        }
        paths << path;
    }
    return paths;
}

// Reads on a pool thread, as the store reads its files on its own thread.
inline QCoro::Task<tavorin::toolkit::Response> readFileAnswer(QString path) {
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([path]() -> std::optional<QByteArray> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return file.readAll();
    });
    const std::optional<QByteArray> bytes = co_await reading;
    if (!bytes)
        throw tavorin::toolkit::RequestError("cannot read " + path.toStdString());
    co_return tavorin::toolkit::Response{200, *bytes, {}, {}};
}

// Answers "benchfile:<tag>:<path>" by reading the file at path, as the store answers its own
// addresses; the tag makes new addresses for the same files, whose metadata nothing knows yet.
inline void serveFilesFromDisk() {
    tavorin::toolkit::RequestHooks::install(
        [](const tavorin::toolkit::Request &request) -> std::optional<QCoro::Task<tavorin::toolkit::Response>> {
            if (!request.url.startsWith(QLatin1String("benchfile:")))
                return std::nullopt;
            return readFileAnswer(request.url.section(QLatin1Char(':'), 2));
        });
}

// The image ids of the files under a tag.
inline QStringList benchImageIds(const QStringList &paths, const QString &tag) {
    QStringList ids;
    for (const QString &path : paths)
        ids << QStringLiteral("wadouri:benchfile:%1:%2").arg(tag, path);
    return ids;
}
