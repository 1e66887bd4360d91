#pragma once

#include "toolkit/dicom/PixelBuffer.h"
#include "toolkit/dicom/PixelData.h"

#include <QList>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace tavorin::toolkit {

// Metadata modules, as value types. Providers answer them by module name (see Metadata.h).
struct ImagePlaneModule {
    QString frameOfReferenceUID;
    int rows = 0;
    int columns = 0;
    std::optional<std::array<double, 3>> imagePositionPatient;
    std::optional<std::array<double, 6>> imageOrientationPatient; // row direction, then column direction
    std::optional<double> rowPixelSpacing;    // between rows (the first value of Pixel Spacing)
    std::optional<double> columnPixelSpacing; // between columns
    std::optional<double> sliceThickness;
    std::optional<double> sliceLocation;
};

struct VoiLutModule {
    QList<double> windowCenter;
    QList<double> windowWidth;
};

// The same windows over values multiplied by `factor` (PT pixels in SUV, say): each window's
// bounds scale with the values while the half-level offsets of the linear VOI stay, so the picture
// is the one the windows give over the unscaled values. None when the factor is not positive.
inline VoiLutModule scaledWindows(const VoiLutModule &voi, double factor) {
    VoiLutModule scaled;
    if (!(factor > 0) || !std::isfinite(factor) || voi.windowCenter.size() != voi.windowWidth.size())
        return scaled;
    for (qsizetype i = 0; i < voi.windowCenter.size(); ++i) {
        scaled.windowCenter.append((voi.windowCenter[i] - 0.5) * factor + 0.5);
        scaled.windowWidth.append((voi.windowWidth[i] - 1) * factor + 1);
    }
    return scaled;
}

// The table of a Modality LUT Sequence: stored values from firstMapped on index the entries,
// values below the first map to the first entry and above the last to the last.
struct ModalityLut {
    int firstMapped = 0;
    int bits = 16; // of each entry, 1..16
    std::vector<quint16> entries; // never empty

    quint16 at(double stored) const {
        const double index = std::clamp(stored - firstMapped, 0.0, double(entries.size() - 1));
        return entries[size_t(index)];
    }
};

struct ModalityLutModule {
    double rescaleSlope = 1;
    double rescaleIntercept = 0;
    std::shared_ptr<const ModalityLut> lut; // when present, in place of the rescale
};

struct GeneralSeriesModule {
    QString modality;
    QString seriesInstanceUID;
    QString studyInstanceUID;
    std::optional<int> seriesNumber;
};

// The PET scaling factors: suvbw multiplies PT pixels when an image loads.
struct ScalingModule {
    double suvbw = 1;
    std::optional<double> suvbsa;
    std::optional<double> suvlbm;
    std::optional<double> suvlbmJanma;
};

// Whose image it is, as the file names the patient.
struct PatientModule {
    QString patientId;
    QString patientName;
};

// Everything the image loader reads from one instance: the same for all its frames.
struct InstanceMetadata {
    ImagePlaneModule plane;
    VoiLutModule voi;
    ModalityLutModule modalityLut;
    GeneralSeriesModule series;
    PatientModule patient;
    PixelModule pixel; // the imagePixelModule
    QString sopInstanceUID;
    // A multi-frame image's position of each frame (from its per-frame functional groups); empty
    // when the file gives none. The image plane module of frame k carries framePositions[k].
    std::vector<std::array<double, 3>> framePositions;
    // A multi-frame image's windows of each frame (from its per-frame functional groups; an empty
    // module where a frame gives none); empty when no frame gives one. Frame k shows
    // frameWindows[k] when it is not empty, else `voi`.
    std::vector<VoiLutModule> frameWindows;
    // A multi-frame image's rescale of each frame (from its per-frame functional groups, when the
    // shared ones have none); empty otherwise. Frame k's modality LUT module carries
    // frameRescales[k] as (slope, intercept).
    std::vector<std::pair<double, double>> frameRescales;

    // The modality LUT module of frame k (0-based).
    ModalityLutModule modalityLutOfFrame(int k) const {
        ModalityLutModule frame = modalityLut;
        if (k >= 0 && k < int(frameRescales.size()))
            std::tie(frame.rescaleSlope, frame.rescaleIntercept) = frameRescales[size_t(k)];
        return frame;
    }

    // The windows of frame k (0-based).
    VoiLutModule voiOfFrame(int k) const {
        if (k >= 0 && k < int(frameWindows.size()) && !frameWindows[size_t(k)].windowCenter.isEmpty())
            return frameWindows[size_t(k)];
        return voi;
    }

    // The image plane of frame k (0-based).
    ImagePlaneModule planeOfFrame(int k) const {
        ImagePlaneModule frame = plane;
        if (k >= 0 && k < int(framePositions.size()))
            frame.imagePositionPatient = framePositions[size_t(k)];
        return frame;
    }
};

// One decoded frame with what display and measurement need. Immutable once loaded; shared by the
// cache, viewports and tools from the UI thread (ImagePtr), readable from any thread.
struct Image {
    QString imageId;
    PixelBuffer pixels;             // stored values in their natural type; Float32 SUV for scaled PT
    QString photometric;            // after decoding: MONOCHROME1/2, RGB or PALETTE COLOR
    int rows = 0;
    int columns = 0;
    double rowPixelSpacing = 1;     // mm between rows (1 when the file gives none)
    double columnPixelSpacing = 1;  // mm between columns
    bool hasPixelSpacing = false;   // the file gives the spacing (else measurements are in pixels)
    double slope = 1;               // modality rescale still to apply to `pixels`
    double intercept = 0;
    QList<double> windowCenters;
    QList<double> windowWidths;
    double minPixelValue = 0;       // over `pixels` (all samples)
    double maxPixelValue = 0;
    std::optional<std::array<double, 3>> imagePositionPatient;
    std::optional<std::array<double, 6>> imageOrientationPatient;
    QString frameOfReferenceUID;
    QString modality;
    std::optional<ScalingModule> scaling; // applied: the pixels are body-weight SUV
    std::shared_ptr<const PixelModule> palette; // PALETTE COLOR only: the lookup tables
    // From Float or Double Float Pixel Data (or a plane of a volume of them): every window on
    // it is exact (VoiRange::exact), as its values are not whole numbers.
    bool floatPixelData = false;

    bool pixelsInVolume = false; // the pixels are a slice of a volume, which the volume cache counts
    // A plane resampled from a volume still filling: what is measured on it is not kept.
    bool incomplete = false;

    // What the image costs the cache.
    qint64 sizeInBytes() const { return (pixelsInVolume ? 0 : pixels.byteCount()) + qint64(sizeof(Image)); }
    bool isColor() const { return pixels.samplesPerPixel() == 3; }
};

using ImagePtr = std::shared_ptr<const Image>;

// The same image over other pixels of the same shape and type (a slice of a volume, say).
// Copies every other member.
ImagePtr withPixels(const Image &image, PixelBuffer pixels, bool pixelsInVolume);

} // namespace tavorin::toolkit
