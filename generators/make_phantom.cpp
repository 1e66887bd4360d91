// Writes a synthetic whole-body PET/CT study as DICOM Part 10 files: a CT series with plausible
// Hounsfield values and a PT series with F-18 FDG uptake, one frame of reference, and every tag
// that SUV needs. Deterministic: the same options give the same bytes.
//
//   tavorin-phantom --out DIR [--study-uid 14884] [--description "WHOLE BODY"]
//                   [--patient-id PHANTOM-<study uid>] [--patient-name "PHANTOM^WHOLE BODY"]
//                   [--ct-size 512] [--ct-slices 120] [--pt-size 192] [--pt-slices 120]
//                   [--ct-syntax explicit] [--pt-syntax explicit] [--bucket-layout]
// Syntaxes: implicit, explicit, big-endian, deflated, jpeg-ls, rle (the last two lossless).
// A slice count of 0 leaves the series out. --bucket-layout writes the files as a demo bucket:
// output_files/<SOP Instance UID>.dcm, with SOP Instance UIDs made of digits only, since the
// demo import takes an object's key to end at its first dot.
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/oflog/oflog.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Settings of one run. The defaults hold unless main overwrites them from the command line, and
// main fills patientId before any slice is built, so common can dereference it without a test.
struct Options {
    std::string out;
    std::string studyUid = "14884";
    std::string description = "WHOLE BODY";
    std::optional<std::string> patientId; // when not given, "PHANTOM-" and the study UID; "" leaves it empty
    std::string patientName = "PHANTOM^WHOLE BODY";
    int ctSize = 512, ctSlices = 120, ptSize = 192, ptSlices = 120;
    std::string ctSyntax = "explicit", ptSyntax = "explicit";
    bool bucketLayout = false;
};

// Used both as the step between slice positions and as the Slice Thickness tag, so neighbouring
// slices touch without gap or overlap.
constexpr double kSliceSpacing = 5.0; // mm, both series
// The head ellipsoid ends at z = 0. At -20 its cross-section still has half-axes of 45 and 54 mm,
// and the brain, which starts at -15, is already cut.
constexpr double kTopZ = -20.0; // through the skull, so the first slice (a thumbnail) is not empty; towards the feet

// An ellipsoid in patient millimetres (x left, y posterior, z head-up).
struct Ellipsoid {
    // Centre and radii in millimetres. The radii must not be zero, since contains divides by them;
    // a point exactly on the surface counts as inside.
    double cx, cy, cz, rx, ry, rz;
    bool contains(double x, double y, double z) const {
        const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
        return dx * dx + dy * dy + dz * dz <= 1.0;
    }
};

// The body: returns Hounsfield units and SUV at a point.
struct Body {
    // The shapes overlap on purpose of their geometry, not as a partition: hu and suv settle which
    // one a shared point belongs to by the order of their tests. Moving or resizing a shape can
    // therefore change which test wins.
    Ellipsoid head{0, 0, -100, 75, 90, 100};
    Ellipsoid brain{0, 0, -95, 62, 78, 80};
    Ellipsoid neck{0, 10, -230, 55, 55, 50};
    Ellipsoid torso{0, 0, -440, 170, 115, 190};
    Ellipsoid pelvis{0, 0, -640, 165, 110, 80};
    Ellipsoid lungL{-75, 5, -380, 60, 70, 110}, lungR{75, 5, -380, 65, 70, 110};
    Ellipsoid heart{-25, -20, -440, 55, 50, 55};
    Ellipsoid liver{70, 0, -520, 80, 70, 60};
    Ellipsoid bladder{0, -30, -660, 35, 30, 30};
    Ellipsoid aorta{-15, 25, -470, 12, 12, 150};
    Ellipsoid spine{0, 75, -460, 18, 18, 280};
    // Hot spots for the PT alone: hu does not look at them, so they leave no mark on the CT. The
    // first lies in lungL, the second in the liver, the third in plain tissue.
    Ellipsoid lesions[3]{{-70, 10, -360, 12, 12, 12}, {90, -10, -510, 15, 15, 15}, {0, 40, -600, 10, 10, 10}};

    // The outline of the body is the union of four ellipsoids; organs do not extend it.
    bool inside(double x, double y, double z) const {
        return head.contains(x, y, z) || neck.contains(x, y, z) || torso.contains(x, y, z) ||
               pelvis.contains(x, y, z);
    }

    // Goes from the first matching shape to the last, so the order is the priority where shapes
    // overlap. The result is in Hounsfield units, before writeCt adds texture and the storage
    // offset.
    double hu(double x, double y, double z) const {
        // Tested first so that organs are clipped at the skin. The spine ellipsoid reaches down to
        // z = -740 while the pelvis ends at -720, and the part below must stay air.
        if (!inside(x, y, z))
            return -1000;
        if (spine.contains(x, y, z))
            return 700;
        // Must come before the heart, which the aorta runs through: at (-15, 25, -440) both
        // contain the point, and the contrast value has to win.
        if (aorta.contains(x, y, z))
            return 250; // contrast
        // Must come before the lungs. The point (-50, -20, -440) lies in both the heart and lungL,
        // and would turn into lung at -820 if the tests were swapped.
        if (heart.contains(x, y, z))
            return 45;
        if (lungL.contains(x, y, z) || lungR.contains(x, y, z))
            return -820;
        if (liver.contains(x, y, z))
            return 60;
        if (bladder.contains(x, y, z))
            return 10;
        // The brain lies wholly within the head, so what remains of the head around it is a shell,
        // about 13 mm thick at the sides.
        if (head.contains(x, y, z) && !brain.contains(x, y, z))
            return 900; // skull
        if (brain.contains(x, y, z))
            return 35;
        return 40; // soft tissue
    }

    // Uptake as a multiple of the body average, again by first match. The spine and aorta have no
    // value of their own and fall through to the background of 1.0; outside the body the result is
    // 0.
    double suv(double x, double y, double z) const {
        // Lesions come first because two of them sit inside organs: tested later, the one in lungL
        // would read 0.4 and the one in the liver 2.5 instead of 9.
        for (const Ellipsoid &l : lesions)
            if (l.contains(x, y, z))
                return 9.0;
        if (bladder.contains(x, y, z))
            return 20.0;
        if (brain.contains(x, y, z))
            return 7.0;
        if (heart.contains(x, y, z))
            return 5.0;
        if (liver.contains(x, y, z))
            return 2.5;
        if (lungL.contains(x, y, z) || lungR.contains(x, y, z))
            return 0.4;
        return inside(x, y, z) ? 1.0 : 0.0;
    }
};

// SUV bw = concentration (Bq/ml) x weight (g) / decayed dose (Bq).
constexpr double kWeightKg = 75.0;
// Activity at injection. It goes undecayed into Radionuclide Total Dose, while writePt uses its
// decayed value to scale the pixels.
constexpr double kDoseBq = 370e6;
// Used for the decay in writePt and written to the half-life tag, so that a reader computes the
// same decayed dose.
constexpr double kHalfLife = 6586.2;    // F-18, seconds
// Must equal the gap between the start time literals in writePt and the PT series time in common.
// The pixels are scaled with this constant, but a reader works the interval out from those tags.
constexpr double kUptakeSeconds = 3600; // injection 09:00, scan 10:00

// Maps an option's word to the DCMTK syntax. An unknown word ends the process with status 2, so
// callers need no error path.
E_TransferSyntax syntaxOf(const std::string &name) {
    static const std::map<std::string, E_TransferSyntax> syntaxes{{"implicit", EXS_LittleEndianImplicit},
                                                                  {"explicit", EXS_LittleEndianExplicit},
                                                                  {"big-endian", EXS_BigEndianExplicit},
                                                                  {"deflated", EXS_DeflatedLittleEndianExplicit},
                                                                  {"jpeg-ls", EXS_JPEGLSLossless},
                                                                  {"rle", EXS_RLELossless}};
    const auto it = syntaxes.find(name);
    if (it == syntaxes.end()) {
        std::fprintf(stderr, "unknown transfer syntax %s (implicit, explicit, big-endian, deflated, jpeg-ls, rle)\n",
                     name.c_str());
        std::exit(2);
    }
    return it->second;
}

// Six significant digits keep the text within the 16 characters of a DICOM decimal string: 370e6
// becomes 3.7e+08, and 5.0 becomes 5.
std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Fills in the attributes that do not depend on the image size. Series is 1 for CT and 2 for PT,
// and instance counts from 1; startSlice calls this first and then refines the result.
void common(DcmDataset *ds, const Options &o, const std::string &modality, int series, int instance, double z) {
    const std::string seriesUid = o.studyUid + "." + std::to_string(series);
    ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    ds->putAndInsertString(DCM_StudyInstanceUID, o.studyUid.c_str());
    ds->putAndInsertString(DCM_SeriesInstanceUID, seriesUid.c_str());
    char flat[16];
    // The series number leads and the instance is padded to four digits, so the two series cannot
    // share a name. With study 14884, the first CT slice becomes 1488410001 and the first PT slice
    // 1488420001; without the bucket layout they are 14884.1.1 and 14884.2.1.
    std::snprintf(flat, sizeof flat, "%d%04d", series, instance);
    const std::string sopUid = o.bucketLayout ? o.studyUid + flat : seriesUid + "." + std::to_string(instance);
    ds->putAndInsertString(DCM_SOPInstanceUID, sopUid.c_str());
    // Built from the study UID alone, so both series get the same value and can be overlaid. The 0
    // stands where a series number would, and no series here uses 0.
    ds->putAndInsertString(DCM_FrameOfReferenceUID, (o.studyUid + ".0.1").c_str());
    ds->putAndInsertString(DCM_StudyDescription, o.description.c_str());
    ds->putAndInsertString(DCM_SeriesDescription, modality == "CT" ? "CT WB 5.0 B30f" : "PET WB AC");
    ds->putAndInsertString(DCM_Modality, modality.c_str());
    ds->putAndInsertString(DCM_PatientName, o.patientName.c_str());
    ds->putAndInsertString(DCM_PatientID, o.patientId->c_str());
    ds->putAndInsertString(DCM_PatientSex, "M");
    ds->putAndInsertString(DCM_PatientBirthDate, "19640101");
    // Study, series and equipment attributes that other programs expect to find, even empty.
    ds->putAndInsertString(DCM_StudyID, "1");
    ds->putAndInsertString(DCM_AccessionNumber, "");
    ds->putAndInsertString(DCM_ReferringPhysicianName, "");
    ds->putAndInsertString(DCM_BodyPartExamined, "WHOLEBODY");
    ds->putAndInsertString(DCM_PositionReferenceIndicator, "");
    ds->putAndInsertString(DCM_Manufacturer, "Tavorin");
    ds->putAndInsertString(DCM_AcquisitionNumber, "1");
    // The same weight as in the SUV scale of writePt; a different value here would shift the SUVs
    // a reader computes.
    ds->putAndInsertString(DCM_PatientWeight, fmt(kWeightKg).c_str());
    ds->putAndInsertString(DCM_PatientSize, "1.75");
    ds->putAndInsertString(DCM_StudyDate, "20240101");
    ds->putAndInsertString(DCM_StudyTime, "094500");
    ds->putAndInsertString(DCM_SeriesDate, "20240101");
    // The PT time is the end of the decay interval that starts at the 09:00 injection, so it has
    // to move together with kUptakeSeconds.
    ds->putAndInsertString(DCM_SeriesTime, modality == "CT" ? "095500" : "100000");
    ds->putAndInsertString(DCM_AcquisitionDate, "20240101");
    ds->putAndInsertString(DCM_AcquisitionTime, "100000");
    ds->putAndInsertString(DCM_SeriesNumber, std::to_string(series).c_str());
    ds->putAndInsertString(DCM_InstanceNumber, std::to_string(instance).c_str());
    // Provisional x and y: startSlice replaces this value once it knows the pixel spacing, so it
    // must run after this.
    ds->putAndInsertString(DCM_ImagePositionPatient, ("0\\0\\" + fmt(z)).c_str());
    // Rows run along +x and columns along +y, which matches how writeCt and writePt turn the
    // column index into x and the row index into y.
    ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
    ds->putAndInsertString(DCM_SliceLocation, fmt(z).c_str());
    ds->putAndInsertString(DCM_SliceThickness, fmt(kSliceSpacing).c_str());
    ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
    ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
    ds->putAndInsertUint16(DCM_BitsAllocated, 16);
    ds->putAndInsertUint16(DCM_BitsStored, 16);
    ds->putAndInsertUint16(DCM_HighBit, 15);
}

// One coded concept as the only item of `sequence` in `parent`; gives the item.
DcmItem *putCode(DcmItem *parent, const DcmTagKey &sequence, const char *value, const char *scheme, const char *meaning) {
    // The item belongs to the parent dataset, so nobody frees it. It is returned so that a further
    // code can be nested in it, as the patient orientation modifier is.
    DcmItem *item = nullptr;
    parent->findOrCreateSequenceItem(sequence, item, 0);
    item->putAndInsertString(DCM_CodeValue, value);
    item->putAndInsertString(DCM_CodingSchemeDesignator, scheme);
    item->putAndInsertString(DCM_CodeMeaning, meaning);
    return item;
}

// Saves one finished slice in the given transfer syntax. Failures are printed here with the path,
// so callers just pass the false on.
bool writeFile(DcmFileFormat &file, const std::filesystem::path &path, E_TransferSyntax xfer) {
    // Compressed pixel data must exist before saving, so JPEG-LS and RLE are encoded here, which
    // needs the encoders main registers. The other syntaxes, deflated among them, need no such
    // step and are dealt with by saveFile.
    if (DcmXfer(xfer).isEncapsulated()) {
        const OFCondition encoded = file.getDataset()->chooseRepresentation(xfer, nullptr);
        if (encoded.bad()) {
            std::fprintf(stderr, "cannot encode %s: %s\n", path.string().c_str(), encoded.text());
            return false;
        }
    }
    // A fixed implementation identity keeps the bytes the same from run to run.
    const OFCondition status = file.saveFile(path.string().c_str(), xfer, EET_ExplicitLength, EGL_recalcGL,
                                             EPD_noChange, 0, 0, EWM_updateMeta);
    if (status.bad())
        std::fprintf(stderr, "cannot write %s: %s\n", path.string().c_str(), status.text());
    return status.good();
}

// The tags every slice of a series shares, sized `size` pixels over `fov` millimetres.
DcmDataset *startSlice(DcmFileFormat &file, const Options &o, const char *sopClass, const std::string &modality,
                       int series, int slice, double z, int size, double fov) {
    // The dataset is owned by `file`; the returned pointer is good for as long as that object
    // lives.
    DcmDataset *ds = file.getDataset();
    ds->putAndInsertString(DCM_SOPClassUID, sopClass);
    common(ds, o, modality, series, slice + 1, z);
    ds->putAndInsertUint16(DCM_Rows, Uint16(size));
    ds->putAndInsertUint16(DCM_Columns, Uint16(size));
    // Pixels are square, so row and column spacing are equal: 600 mm over 192 pixels gives 3.125
    // mm.
    ds->putAndInsertString(DCM_PixelSpacing, (fmt(fov / size) + "\\" + fmt(fov / size)).c_str());
    // Stored values are unsigned, which is why writeCt shifts Hounsfield units up by 1024 before
    // storing them.
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    // The body's axis is the patient origin in every series, whatever its field of view, so that
    // the CT and the PT lie on each other in patient coordinates.
    const double first = 0.5 * fov / size - fov / 2;
    // Replaces the position common wrote. DICOM wants the centre of the first pixel, half a pixel
    // in from the edge: for the PT defaults 1.5625 - 300 = -298.4375 mm. This is the same formula
    // as coord at index 0, and the two must agree or the tags would no longer describe the pixels.
    ds->putAndInsertString(DCM_ImagePositionPatient, (fmt(first) + "\\" + fmt(first) + "\\" + fmt(z)).c_str());
    return ds;
}

// Adds the pixels to a dataset prepared by startSlice and picks the file name. The vector must
// hold rows x columns values as given to startSlice.
bool finishSlice(const Options &o, DcmFileFormat &file, const std::vector<Uint16> &pixels,
                 const std::filesystem::path &dir, const std::string &modality, int slice, E_TransferSyntax xfer) {
    DcmDataset *ds = file.getDataset();
    ds->putAndInsertUint16Array(DCM_PixelData, pixels.data(), unsigned(pixels.size()));
    // The name is read back from the dataset rather than built again, so file name and SOP
    // Instance UID cannot drift apart.
    if (o.bucketLayout) {
        OFString sop;
        ds->findAndGetOFString(DCM_SOPInstanceUID, sop);
        return writeFile(file, dir / "output_files" / (std::string(sop.c_str()) + ".dcm"), xfer);
    }
    // Both series go to the same directory, and the modality prefix keeps them apart: CT0001.dcm,
    // PT0001.dcm.
    char name[32];
    std::snprintf(name, sizeof name, "%s%04d.dcm", modality.c_str(), slice + 1);
    return writeFile(file, dir / name, xfer);
}

// Patient x, y of pixel (col, row) for an image of `size` pixels over `fov` millimetres.
double coord(int index, int size, double fov) { return (index + 0.5) * fov / size - fov / 2; }

// Samples the body at each pixel centre and writes one file per slice, stopping at the first
// failure. With no slices it succeeds without writing anything.
bool writeCt(const Options &o, const Body &body, const std::filesystem::path &dir) {
    const double fov = 500.0;
    const E_TransferSyntax xfer = syntaxOf(o.ctSyntax);
    // One buffer serves all slices; the loops below overwrite each of its elements before it is
    // used again.
    std::vector<Uint16> pixels(size_t(o.ctSize) * o.ctSize);
    for (int s = 0; s < o.ctSlices; ++s) {
        // Slices go from head to feet: the first is at z = -20, the 120th at -20 - 119 x 5 = -615.
        const double z = kTopZ - s * kSliceSpacing;
        for (int r = 0; r < o.ctSize; ++r)
            for (int c = 0; c < o.ctSize; ++c) {
                const double hu = body.hu(coord(c, o.ctSize, fov), coord(r, o.ctSize, fov), z);
                // A little fixed texture so the images are not flat.
                const double texture = hu > -900 ? 6.0 * std::sin(c * 0.37 + r * 0.23 + s) : 0.0;
                // The offset of 1024 makes the values non-negative and the clamp keeps them within
                // 12 bits. Air becomes 24, and liver 60 becomes 1084 plus or minus 6 of texture.
                pixels[size_t(r) * o.ctSize + c] = Uint16(std::lround(std::clamp(hu + texture + 1024, 0.0, 4095.0)));
            }
        DcmFileFormat file;
        DcmDataset *ds = startSlice(file, o, UID_CTImageStorage, "CT", 1, s, z, o.ctSize, fov);
        ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
        // Undoes the 1024 added to the pixels, so 1084 reads as 60 HU again. The two numbers must
        // change together.
        ds->putAndInsertString(DCM_RescaleIntercept, "-1024");
        ds->putAndInsertString(DCM_RescaleSlope, "1");
        ds->putAndInsertString(DCM_RescaleType, "HU");
        // Centres, widths and explanations are parallel lists matched by position: soft tissue
        // 40/400, lung -600/1500, bone 400/1800.
        ds->putAndInsertString(DCM_WindowCenter, "40\\-600\\400");
        ds->putAndInsertString(DCM_WindowWidth, "400\\1500\\1800");
        ds->putAndInsertString(DCM_WindowCenterWidthExplanation, "SOFT TISSUE\\LUNG\\BONE");
        ds->putAndInsertString(DCM_KVP, "120");
        ds->putAndInsertString(DCM_PatientPosition, "HFS");
        if (!finishSlice(o, file, pixels, dir, "CT", s, xfer))
            return false;
    }
    return true;
}

// Works like writeCt but on its own grid, a 600 mm field against the CT's 500. The two still line
// up because both grids are centred on the patient origin and start at the same z.
bool writePt(const Options &o, const Body &body, const std::filesystem::path &dir) {
    const double fov = 600.0;
    const E_TransferSyntax xfer = syntaxOf(o.ptSyntax);
    // Activity left at scan time: 2 to the power -3600/6586.2 is about 0.685, which leaves about
    // 253 MBq of the 370.
    const double decayedDose = kDoseBq * std::exp(-std::log(2.0) * kUptakeSeconds / kHalfLife);
    // The SUV formula solved for concentration, with the weight in grams: about 253.3e6 / 75000,
    // or 3378 Bq/ml for an SUV of 1.
    const double bqmlPerSuv = decayedDose / (kWeightKg * 1000.0);
    const double slope = 2.0; // stored value x slope = Bq/ml; SUV 20 stays below 65535
    std::vector<Uint16> pixels(size_t(o.ptSize) * o.ptSize);
    for (int s = 0; s < o.ptSlices; ++s) {
        const double z = kTopZ - s * kSliceSpacing;
        for (int r = 0; r < o.ptSize; ++r)
            for (int c = 0; c < o.ptSize; ++c) {
                const double suv = body.suv(coord(c, o.ptSize, fov), coord(r, o.ptSize, fov), z);
                // With these constants an SUV of 1 is stored as about 1689 and the bladder's 20 as
                // about 33775. The limit guards the 16-bit conversion if the dose, weight or slope
                // is changed.
                pixels[size_t(r) * o.ptSize + c] = Uint16(std::lround(std::min(suv * bqmlPerSuv / slope, 65535.0)));
            }
        DcmFileFormat file;
        DcmDataset *ds = startSlice(file, o, UID_PositronEmissionTomographyImageStorage, "PT", 2, s, z, o.ptSize, fov);
        ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY");
        ds->putAndInsertString(DCM_RescaleIntercept, "0");
        // Written from the same variable that divided the pixels, so stored value times slope
        // gives back Bq/ml.
        ds->putAndInsertString(DCM_RescaleSlope, fmt(slope).c_str());
        ds->putAndInsertString(DCM_Units, "BQML");
        ds->putAndInsertString(DCM_CorrectedImage, "ATTN\\DECY");
        ds->putAndInsertString(DCM_DecayCorrection, "START");
        ds->putAndInsertString(DCM_FrameReferenceTime, "0");
        ds->putAndInsertString(DCM_ActualFrameDuration, "120000");
        ds->putAndInsertString(DCM_SeriesType, "WHOLE BODY\\IMAGE");
        DcmItem *item = nullptr;
        ds->findOrCreateSequenceItem(DCM_RadiopharmaceuticalInformationSequence, item, 0);
        item->putAndInsertString(DCM_Radiopharmaceutical, "Fluorodeoxyglucose");
        // The injection time a reader decays the dose from; the date and time below repeat it and
        // must stay equal to it.
        item->putAndInsertString(DCM_RadiopharmaceuticalStartTime, "090000.00");
        item->putAndInsertString(DCM_RadiopharmaceuticalStartDateTime, "20240101090000.00");
        item->putAndInsertString(DCM_RadionuclideTotalDose, fmt(kDoseBq).c_str());
        item->putAndInsertString(DCM_RadionuclideHalfLife, fmt(kHalfLife).c_str());
        item->putAndInsertString(DCM_RadionuclidePositronFraction, "0.97");
        putCode(item, DCM_RadionuclideCodeSequence, "77004003", "SCT", "^18^Fluorine");
        putCode(item, DCM_RadiopharmaceuticalCodeSequence, "35321007", "SCT", "Fluorodeoxyglucose F^18^");
        ds->putAndInsertString(DCM_CountsSource, "EMISSION");
        ds->putAndInsertString(DCM_NumberOfSlices, std::to_string(o.ptSlices).c_str());
        ds->putAndInsertString(DCM_CollimatorType, "NONE");
        ds->putAndInsertString(DCM_AttenuationCorrectionMethod, "CT");
        ds->putAndInsertString(DCM_ReconstructionMethod, "OSEM");
        // Counts from 1 up to the Number of Slices written above.
        ds->putAndInsertUint16(DCM_ImageIndex, Uint16(s + 1));
        // Decay is corrected to the series start, which is also this frame's reference time.
        ds->putAndInsertString(DCM_DecayFactor, "1");
        // The modifier belongs inside the orientation item, not in the dataset, hence the kept
        // pointer.
        DcmItem *orientation = putCode(ds, DCM_PatientOrientationCodeSequence, "102538003", "SCT", "recumbent");
        putCode(orientation, DCM_PatientOrientationModifierCodeSequence, "40199007", "SCT", "supine");
        putCode(ds, DCM_PatientGantryRelationshipCodeSequence, "102540008", "SCT", "headfirst");
        if (!finishSlice(o, file, pixels, dir, "PT", s, xfer))
            return false;
    }
    return true;
}

// Returns 2 for main to pass on, the same status syntaxOf exits with, so bad arguments differ from
// a failed write, which gives 1.
int usage() {
    std::fprintf(stderr, "usage: tavorin-phantom --out DIR [--study-uid UID] [--description TEXT] [--patient-id ID] "
                         "[--patient-name NAME] [--ct-size N] "
                         "[--ct-slices N] [--pt-size N] [--pt-slices N] [--ct-syntax S] [--pt-syntax S] [--bucket-layout]\n"
                         "syntaxes: implicit, explicit, big-endian, deflated, jpeg-ls, rle\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    OFLog::configure(OFLogger::ERROR_LOG_LEVEL);
    // Both encoders must be registered before the first slice is written, or chooseRepresentation
    // in writeFile has nothing to encode JPEG-LS or RLE with.
    DJLSEncoderRegistration::registerCodecs();
    DcmRLEEncoderRegistration::registerCodecs();
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        // The one option without a value, so it is handled before the test that a value follows.
        if (key == "--bucket-layout") {
            o.bucketLayout = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage();
        // Takes the next argument as the value whatever it looks like, and the advance of i keeps
        // it from being read as an option. A repeated option keeps its last value.
        const std::string value = argv[++i];
        if (key == "--out") o.out = value;
        else if (key == "--study-uid") o.studyUid = value;
        else if (key == "--description") o.description = value;
        else if (key == "--patient-id") o.patientId = value;
        else if (key == "--patient-name") o.patientName = value;
        else if (key == "--ct-size") o.ctSize = std::atoi(value.c_str());
        else if (key == "--ct-slices") o.ctSlices = std::atoi(value.c_str());
        else if (key == "--pt-size") o.ptSize = std::atoi(value.c_str());
        else if (key == "--pt-slices") o.ptSlices = std::atoi(value.c_str());
        else if (key == "--ct-syntax") o.ctSyntax = value;
        else if (key == "--pt-syntax") o.ptSyntax = value;
        else return usage();
    }
    // atoi gives 0 for text that is no number, which the size tests refuse. The upper limit also
    // keeps sizes within the 16-bit Rows and Columns tags.
    if (o.out.empty() || o.ctSize < 1 || o.ptSize < 1 || o.ctSize > 4096 || o.ptSize > 4096 || o.ctSlices < 0 ||
        o.ptSlices < 0)
        return usage();
    if (!o.patientId) // a Patient ID holds at most 64 characters
        o.patientId = ("PHANTOM-" + o.studyUid).substr(0, 64);
    // Called for their check alone: a misspelt syntax ends the run before a directory is made or a
    // slice computed, even for a series with no slices.
    syntaxOf(o.ctSyntax);
    syntaxOf(o.ptSyntax);
    const std::filesystem::path dir(o.out);
    std::error_code ec;
    // A directory that already exists is not an error, so a run can write into the same place
    // again.
    std::filesystem::create_directories(o.bucketLayout ? dir / "output_files" : dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", o.out.c_str(), ec.message().c_str());
        return 1;
    }
    const Body body;
    // The PT is not started if the CT fails; slices already written stay on disk.
    return writeCt(o, body, dir) && writePt(o, body, dir) ? 0 : 1;
}
