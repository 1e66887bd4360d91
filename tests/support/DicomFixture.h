#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <memory>

namespace tavorin::test {

// Builds small DICOM Part 10 files for the case at hand: a single-frame 4 x 4 CT image with
// study "1.2.3", series "1.2.3.4" and instance "1.2.3.4.5" unless told otherwise.
class DicomFixture {
public:
    enum class Syntax { ImplicitLittle, ExplicitLittle, ExplicitBig, Deflated };

    DicomFixture();
    ~DicomFixture();
    DicomFixture(const DicomFixture &) = delete;

    // Puts the value bytes verbatim (string VRs) or parsed by DCMTK (numeric VRs).
    DicomFixture &set(quint16 group, quint16 element, const QByteArray &value);
    DicomFixture &remove(quint16 group, quint16 element);
    // Adds an item to (0054,0016) with the given string elements.
    DicomFixture &addRadiopharmaceuticalItem(const QMap<quint32, QByteArray> &elements);
    // Sets NumberOfFrames (as text, so "0" and "A1" are possible) and sizes the pixel data for `frames`.
    DicomFixture &frames(const QByteArray &numberOfFrames, int frames);
    DicomFixture &withoutPixelData();
    // 16-bit pixel data with exactly these values (in place of the generated ramp).
    DicomFixture &pixelValues(const QList<quint16> &values);

    QByteArray bytes(Syntax syntax = Syntax::ExplicitLittle) const;
    // Writes the file and gives its path (inside `dir`).
    QString write(const QString &dir, const QString &name, Syntax syntax = Syntax::ExplicitLittle) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// An axial series of single-slice 4 x 4 CT files (explicit little endian), one per position in
// `z` (mm along the patient's feet-to-head axis), in that order: instance numbers count up from 1,
// SOP Instance UIDs are `seriesUid`.<instance number>, all in the frame of reference given.
QList<QByteArray> axialSeries(const QByteArray &seriesUid, const QByteArray &frameOfReference, const QList<double> &z);
// `count` positions from `first` in steps of `step` mm.
QList<double> spaced(int count, double first, double step);
// The index of the position nearest to `at` (the first of equals).
int nearestIndex(const QList<double> &positions, double at);

} // namespace tavorin::test
