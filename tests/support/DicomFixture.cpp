/*
 * Builds DICOM files with DCMTK for tests to store or parse. The constructor fills a dataset with
 * a minimal CT image, the setters change it and return the fixture for chaining, and write adds
 * the pixel data and saves. Pixel data is made only at that point, so Rows, Columns and the frame
 * count may be set in any order before it. The free functions at the end build series and slice
 * positions from the same parts.
 */
#include "support/DicomFixture.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <optional>
#include <stdexcept>

namespace tavorin::test {

// Pixel settings are kept beside the dataset until the file is written. When values is set it
// takes the place of the ramp.
struct DicomFixture::Impl {
    DcmFileFormat file;
    int frames = 1;
    bool pixels = true;
    std::optional<QList<quint16>> values;
};

DicomFixture::DicomFixture() : d(std::make_unique<Impl>()) {
    DcmDataset *ds = d->file.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    ds->putAndInsertString(DCM_StudyInstanceUID, "1.2.3");
    ds->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3.4");
    ds->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4.5");
    ds->putAndInsertString(DCM_Modality, "CT");
    ds->putAndInsertUint16(DCM_Rows, 4);
    ds->putAndInsertUint16(DCM_Columns, 4);
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    // The high bit is the last stored bit counted from 0, so 16 stored bits give 15.
    ds->putAndInsertUint16(DCM_HighBit, 15);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
}

DicomFixture::~DicomFixture() = default;

DicomFixture &DicomFixture::set(quint16 group, quint16 element, const QByteArray &value) {
    // The length is passed along so that a zero byte inside the value does not cut it short.
    d->file.getDataset()->putAndInsertString(DcmTag(group, element), value.constData(), Uint32(value.size()));
    return *this;
}

DicomFixture &DicomFixture::remove(quint16 group, quint16 element) {
    // DCMTK's remove hands the element over to the caller, who has to delete it. For a missing tag
    // it gives null, and deleting that does nothing.
    delete d->file.getDataset()->remove(DcmTagKey(group, element));
    return *this;
}

DicomFixture &DicomFixture::addRadiopharmaceuticalItem(const QMap<quint32, QByteArray> &elements) {
    DcmItem *item = nullptr;
    // Item number -2 asks DCMTK to append a new item, so repeated calls build the sequence in call
    // order.
    d->file.getDataset()->findOrCreateSequenceItem(DCM_RadiopharmaceuticalInformationSequence, item, -2);
    // A key holds group and element together: 0x00181072 splits into 0x0018 and 0x1072.
    for (auto it = elements.cbegin(); it != elements.cend(); ++it)
        item->putAndInsertString(DcmTag(quint16(it.key() >> 16), quint16(it.key() & 0xffff)), it.value().constData(),
                                 Uint32(it.value().size()));
    return *this;
}

DicomFixture &DicomFixture::frames(const QByteArray &numberOfFrames, int frames) {
    set(0x0028, 0x0008, numberOfFrames);
    // The text and the real frame count are independent, so a file can say "A1" and still hold one
    // frame.
    d->frames = frames;
    return *this;
}

DicomFixture &DicomFixture::pixelValues(const QList<quint16> &values) {
    d->values = values;
    return *this;
}

DicomFixture &DicomFixture::withoutPixelData() {
    d->pixels = false;
    return *this;
}

// Although const, this puts pixel data into the dataset behind the pointer. Each call makes it
// anew, so one fixture can be written several times with changes in between.
QString DicomFixture::write(const QString &dir, const QString &name, Syntax syntax) const {
    DcmDataset *ds = d->file.getDataset();
    if (d->pixels) {
        Uint16 rows = 0, columns = 0;
        ds->findAndGetUint16(DCM_Rows, rows);
        ds->findAndGetUint16(DCM_Columns, columns);
        // The default 4 x 4 image with one frame gets 16 values; zero rows give an empty array.
        std::vector<Uint16> pixels(size_t(rows) * columns * size_t(d->frames));
        // The ramp starts again every 4096 pixels, so its values run from 0 to 4095.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = Uint16(i % 4096);
        // The given list also sets the length, with no check against rows, columns and frames.
        // Callers who want a consistent file must pass a matching count.
        if (d->values)
            pixels.assign(d->values->cbegin(), d->values->cend());
        ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
    } else {
        // An earlier write may have left pixel data in the dataset.
        delete ds->remove(DCM_PixelData);
    }
    E_TransferSyntax xfer = EXS_LittleEndianExplicit;
    switch (syntax) {
    case Syntax::ImplicitLittle: xfer = EXS_LittleEndianImplicit; break;
    case Syntax::ExplicitLittle: xfer = EXS_LittleEndianExplicit; break;
    case Syntax::ExplicitBig: xfer = EXS_BigEndianExplicit; break;
    case Syntax::Deflated: xfer = EXS_DeflatedLittleEndianExplicit; break;
    }
    const QString path = QDir(dir).filePath(name);
    const OFCondition status = d->file.saveFile(path.toLocal8Bit().constData(), xfer);
    if (status.bad())
        throw std::runtime_error(std::string("cannot write fixture: ") + status.text());
    return path;
}

QByteArray DicomFixture::bytes(Syntax syntax) const {
    // Declared before the file, so the file is closed before the folder is deleted.
    QTemporaryDir dir;
    QFile file(write(dir.path(), QStringLiteral("fixture.dcm"), syntax));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

QList<QByteArray> axialSeries(const QByteArray &seriesUid, const QByteArray &frameOfReference, const QList<double> &z) {
    QList<QByteArray> files;
    for (qsizetype i = 0; i < z.size(); ++i) {
        const QByteArray number = QByteArray::number(i + 1);
        DicomFixture f;
        // For the series "7.1" the second file gets the SOP Instance UID "7.1.2" and instance
        // number 2.
        f.set(0x0020, 0x000E, seriesUid).set(0x0008, 0x0018, seriesUid + "." + number).set(0x0020, 0x0013, number);
        f.set(0x0020, 0x0052, frameOfReference).set(0x0020, 0x0037, "1\\0\\0\\0\\1\\0");
        // A position of 12.5 is written as "12.500". With 60 mm spacing from -120, the four pixel
        // centres lie at -120, -60, 0 and 60.
        f.set(0x0020, 0x0032, "-120\\-120\\" + QByteArray::number(z[i], 'f', 3)).set(0x0028, 0x0030, "60\\60");
        files << f.bytes();
    }
    return files;
}

QList<double> spaced(int count, double first, double step) {
    QList<double> z;
    // Each position is worked out from the first, so rounding errors do not add up: 3 positions
    // from 10 in steps of -2.5 are 10, 7.5 and 5.
    for (int k = 0; k < count; ++k)
        z << first + k * step;
    return z;
}

int nearestIndex(const QList<double> &positions, double at) {
    int best = 0;
    for (int k = 1; k < positions.size(); ++k)
        if (std::abs(positions[k] - at) < std::abs(positions[best] - at))
            best = k;
    return best;
}

} // namespace tavorin::test
