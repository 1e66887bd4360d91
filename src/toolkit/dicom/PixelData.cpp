/*
 * Turns the dataset of a parsed DICOM file into a checked pixel module plus the location of each
 * frame's bytes. PixelData::from looks up the transfer syntax, finds the pixel element, reads and
 * repairs the module, then either takes the native value as one byte span or collects the
 * fragments and assigns them to frames. framesHeld goes through the same helpers but only counts,
 * so that both arrive at the same number. The spans point into memory that DCMTK holds for the
 * dataset, so they last only as long as the file does. Problems are raised as DecodeError through
 * fail(); framesHeld turns them into a count of 1.
 */
#include "toolkit/dicom/PixelData.h"

#include "toolkit/dicom/DicomValues.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tavorin::toolkit {

namespace {

// Being noreturn, it lets callers go on after a failed check without a return of their own.
[[noreturn]] void fail(const std::string &message) { throw DecodeError(message); }

// Returns int rather than the 16-bit type, so that later sums such as bitsStored - 1 can go
// negative without wrapping. `name` appears only in the error message.
int requiredUint16(DcmItem *set, const DcmTagKey &key, const char *name) {
    Uint16 value = 0;
    if (set->findAndGetUint16(key, value).bad())
        fail(std::string("the image has no ") + name);
    return value;
}

// A value that is absent or cannot be read as this type gives `fallback` and is not an error;
// readModule checks the result afterwards.
int optionalUint16(DcmItem *set, const DcmTagKey &key, int fallback) {
    Uint16 value = 0;
    return set->findAndGetUint16(key, value).good() ? int(value) : fallback;
}

// The data of a palette as 16-bit words (an empty span when absent).
std::span<const quint16> paletteWords(DcmItem *set, const DcmTagKey &key) {
    // The words stay in the element's own memory, so the returned span must not outlive the
    // dataset.
    const Uint16 *words = nullptr;
    unsigned long count = 0;
    if (set->findAndGetUint16Array(key, words, &count).bad() || !words)
        return {};
    return {words, size_t(count)};
}

// Reads one colour's palette: the descriptor first, because its entry count and bit width decide
// how the data is unpacked, then the plain table or, failing that, the segmented one. Whichever
// path is taken, lut.data ends up with exactly lut.entries values. `colour` only serves the
// messages.
PaletteLut readPalette(DcmItem *set, const DcmTagKey &descriptor, const DcmTagKey &data, const DcmTagKey &segmented,
                       const char *colour) {
    PaletteLut lut;
    Uint16 entries = 0, bits = 0;
    Sint16 first = 0;
    Uint16 firstUnsigned = 0;
    if (set->findAndGetUint16(descriptor, entries, 0).bad() || set->findAndGetUint16(descriptor, bits, 2).bad())
        fail(std::string("PALETTE COLOR without a ") + colour + " palette descriptor");
    // The first mapped value follows the pixel representation; read it both ways.
    if (set->findAndGetUint16(descriptor, firstUnsigned, 1).bad() && set->findAndGetSint16(descriptor, first, 1).bad())
        fail(std::string("PALETTE COLOR with a damaged ") + colour + " palette descriptor");
    // The count is a 16-bit value and cannot hold 65536, so the descriptor writes a full table as
    // 0.
    lut.entries = entries == 0 ? 65536 : entries;
    lut.firstMapped = firstUnsigned;
    lut.bits = bits;
    const std::span<const quint16> words = paletteWords(set, data);
    // Segmented data is looked at only when the plain table is absent or empty; if both are
    // present, the plain one wins.
    if (words.empty()) {
        const std::span<const quint16> segments = paletteWords(set, segmented);
        if (segments.empty())
            fail(std::string("PALETTE COLOR without ") + colour + " palette data");
        std::vector<quint16> units;
        // With entries of up to 8 bits the segments are made of bytes, so each word is split low
        // byte first: 0x0201 becomes 0x01, 0x02. An odd number of bytes leaves a padding zero at
        // the end, which the expansion accepts.
        if (bits <= 8) {
            units.reserve(segments.size() * 2);
            for (const quint16 w : segments)
                units.push_back(w & 0xFF), units.push_back(w >> 8);
        }
        // The expansion does not know which colour it works on, so its error is caught and thrown
        // again with the colour in front.
        try {
            lut.data = expandSegmentedPalette(bits <= 8 ? std::span<const quint16>(units) : segments, lut.entries, bits);
        } catch (const DecodeError &e) {
            fail(std::string("PALETTE COLOR with a damaged ") + colour + " segmented palette: " + e.what());
        }
        return lut;
    }
    const size_t count = words.size();
    // The number of words tells the two 8-bit layouts apart. With 256 entries, 128 words must hold
    // two entries each and are read as bytes, while 256 words hold one entry each and go to the
    // other branch.
    if (bits == 8 && count * 2 >= unsigned(lut.entries) && count < unsigned(lut.entries)) {
        // 8-bit entries packed two per word.
        const auto *bytes = reinterpret_cast<const Uint8 *>(words.data());
        lut.data.assign(bytes, bytes + lut.entries);
    } else {
        // A table longer than its descriptor says is accepted and its surplus words dropped; a
        // shorter one would make the copy below read past the end.
        if (count < unsigned(lut.entries))
            fail(std::string("the ") + colour + " palette is shorter than its descriptor");
        lut.data.assign(words.begin(), words.begin() + lut.entries);
    }
    return lut;
}

// Works in three stages: read the header with fallbacks, refuse what cannot be decoded, then
// repair Bits Stored and High Bit where they contradict Bits Allocated. The palettes come last, so
// a refused image never gets as far as expanding them.
PixelModule readModule(DcmItem *set, bool floatData, bool doubleData) {
    PixelModule m;
    m.rows = requiredUint16(set, DCM_Rows, "Rows");
    m.columns = requiredUint16(set, DCM_Columns, "Columns");
    m.samplesPerPixel = optionalUint16(set, DCM_SamplesPerPixel, 1);
    m.bitsAllocated = requiredUint16(set, DCM_BitsAllocated, "Bits Allocated");
    m.bitsStored = optionalUint16(set, DCM_BitsStored, m.bitsAllocated);
    m.highBit = optionalUint16(set, DCM_HighBit, m.bitsStored - 1);
    m.pixelRepresentation = optionalUint16(set, DCM_PixelRepresentation, 0);
    m.planarConfiguration = optionalUint16(set, DCM_PlanarConfiguration, 0);
    OFString photometric;
    set->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    // DICOM pads strings to even length with a space, so the value is trimmed before it is
    // compared with names such as "PALETTE COLOR".
    m.photometric = QString::fromLatin1(photometric.c_str()).trimmed().toUpper();
    if (m.photometric.isEmpty())
        m.photometric = m.samplesPerPixel == 3 ? QStringLiteral("RGB") : QStringLiteral("MONOCHROME2");
    // By the rule of the tag records, so that the tree lists the frames the decoder finds.
    OFString frames;
    if (set->findAndGetOFStringArray(DCM_NumberOfFrames, frames).good())
        m.frames = frameCountOf(readIntegerString(QByteArray(frames.c_str(), qsizetype(frames.size()))));
    m.floatData = doubleData ? PixelModule::Float::Double : floatData ? PixelModule::Float::Single : PixelModule::Float::None;

    // Later code divides by the frame size, which these checks keep above zero.
    if (m.rows <= 0 || m.columns <= 0)
        fail("the image has no rows or no columns");
    if (m.samplesPerPixel != 1 && m.samplesPerPixel != 3)
        fail("Samples per Pixel " + std::to_string(m.samplesPerPixel) + " is not supported");
    const int allowed[] = {1, 8, 16, 32, 64};
    if (std::find(std::begin(allowed), std::end(allowed), m.bitsAllocated) == std::end(allowed))
        fail("Bits Allocated " + std::to_string(m.bitsAllocated) + " is not supported");
    // A decoded frame lives in memory whole; beyond 1 GiB a header is more likely damaged than real.
    if (qint64(m.rows) * m.columns * m.samplesPerPixel * std::max(m.bitsAllocated / 8, 1) > (qint64(1) << 30))
        fail("a frame of " + std::to_string(m.columns) + " x " + std::to_string(m.rows) + " is larger than 1 GiB");
    // Bits Stored is repaired before High Bit, because the next check measures High Bit against
    // it. With 16 bits allocated and 12 stored, a High Bit of 11 to 15 is kept and anything else
    // becomes 11. A Bits Stored of 0 becomes 16, and High Bit then becomes 15.
    if (m.bitsStored < 1 || m.bitsStored > m.bitsAllocated)
        m.bitsStored = m.bitsAllocated;
    if (m.highBit < m.bitsStored - 1 || m.highBit >= m.bitsAllocated)
        m.highBit = m.bitsStored - 1;
    // Palettes are required only here; an image of another photometric interpretation is not
    // refused for lacking them.
    if (m.photometric == QLatin1String("PALETTE COLOR")) {
        m.red = readPalette(set, DCM_RedPaletteColorLookupTableDescriptor, DCM_RedPaletteColorLookupTableData,
                            DCM_SegmentedRedPaletteColorLookupTableData, "red");
        m.green = readPalette(set, DCM_GreenPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableData,
                              DCM_SegmentedGreenPaletteColorLookupTableData, "green");
        m.blue = readPalette(set, DCM_BluePaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableData,
                             DCM_SegmentedBluePaletteColorLookupTableData, "blue");
    }
    return m;
}

// Reads a table of 64-bit offsets; an absent or empty element gives an empty vector, which
// readFragments takes as the sign to use the basic offset table. Trailing bytes that do not fill 8
// are ignored.
std::vector<quint64> readOffsets(DcmItem *set, const DcmTagKey &key) {
    DcmElement *element = nullptr;
    if (set->findAndGetElement(key, element).bad() || !element || element->getLength() == 0)
        return {};
    Uint64 *values = nullptr;
    if (element->getUint64Array(values).good() && values)
        return std::vector<quint64>(values, values + element->getLength() / 8);
    // An element that does not offer its value as 64-bit integers is read as bytes instead. They
    // are copied with memcpy because a byte buffer need not be aligned for 64-bit access.
    Uint8 *bytes = nullptr;
    if (element->getUint8Array(bytes).bad() || !bytes)
        return {};
    std::vector<quint64> out(element->getLength() / 8);
    std::memcpy(out.data(), bytes, out.size() * 8);
    return out;
}

// Must list the same codecs as startsCodeStream. A codec named only there would be counted as if
// its streams had no marker, and one named only here would never be seen to start a stream.
bool hasStartMarker(PixelCodec codec) {
    switch (codec) {
    case PixelCodec::JpegProcess1:
    case PixelCodec::JpegProcess2_4:
    case PixelCodec::JpegLossless:
    case PixelCodec::JpegLs:
    case PixelCodec::Jpeg2000:
    case PixelCodec::Htj2k: return true;
    default: return false;
    }
}

bool startsCodeStream(PixelCodec codec, std::span<const std::uint8_t> fragment) {
    auto begins = [&](std::initializer_list<std::uint8_t> marker) {
        // A fragment shorter than the marker, including an empty one, does not match and is never
        // read past its end.
        return fragment.size() >= marker.size() && std::equal(marker.begin(), marker.end(), fragment.begin());
    };
    switch (codec) {
    case PixelCodec::JpegProcess1:
    case PixelCodec::JpegProcess2_4:
    case PixelCodec::JpegLossless:
    case PixelCodec::JpegLs: return begins({0xFF, 0xD8});
    case PixelCodec::Jpeg2000:
    case PixelCodec::Htj2k:
        // Accepts a bare code stream as well as one wrapped in a JP2 file, which opens with a
        // signature box instead.
        return begins({0xFF, 0x4F, 0xFF, 0x51}) || begins({0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20});
    default: return false;
    }
}

} // namespace

constexpr size_t kMaxPaletteSegments = 65536;

std::vector<quint16> expandSegmentedPalette(std::span<const quint16> units, int entries, int bits) {
    // First every segment's place, so that an indirect segment can be checked to copy only
    // segments before it; then the expansion, with a work list instead of recursion.
    struct Segment {
        int opcode = 0;
        size_t at = 0;      // its first unit
        size_t length = 0;  // entries, or segments to copy
        size_t copied = 0;  // indirect: the index of the first segment copied
    };
    // The offset of an indirect segment takes 32 bits: four units when a unit is a byte, two when
    // it is a word.
    const size_t offsetUnits = bits <= 8 ? 4 : 2;
    std::vector<Segment> segments;
    size_t at = 0;
    while (at < units.size()) {
        if (units.size() - at == 1 && units[at] == 0)
            break; // the pad of an odd count of bytes
        // Every segment needs at least an opcode and a length, so a lone unit other than the zero
        // pad is an error. This also makes reading units[at + 1] below valid.
        if (units.size() - at < 2)
            fail("a segment runs past the end of the data");
        Segment segment{units[at], at, units[at + 1], 0};
        size_t size = 0;
        switch (segment.opcode) {
        // A discrete segment carries one unit per entry, a linear one only its end value however
        // long it is, and an indirect one its offset. With a length of 5 they take 7, 3 and, for
        // word data, 4 units.
        case 0: size = 2 + segment.length; break;
        case 1: size = 3; break;
        case 2: size = 2 + offsetUnits; break;
        default: fail("unknown segment type " + std::to_string(segment.opcode));
        }
        // Written as a subtraction from the size, which cannot wrap because `at` is below it here.
        if (size > units.size() - at)
            fail("a segment runs past the end of the data");
        if (segment.opcode == 2) {
            // A 32-bit offset in two 16-bit words, low word first (from bytes, low byte first).
            const auto word = [&](size_t i) {
                return bits <= 8 ? quint32(units[at + 2 + 2 * i]) | quint32(units[at + 3 + 2 * i]) << 8
                                 : quint32(units[at + 2 + i]);
            };
            // The offset counts units from the start of the data, as Segment::at does, so the two
            // compare directly. Byte data 04 01 00 00 gives 0x0104, which is unit 260.
            const size_t offset = word(0) | word(1) << 16;
            // The segments lie in increasing order of place.
            const auto target = std::lower_bound(segments.begin(), segments.end(), offset,
                                                 [](const Segment &s, size_t place) { return s.at < place; });
            // The current segment is not in the list yet, so a run that fits the list lies wholly
            // before it and expansion cannot loop. With three segments listed, a target of index 1
            // may copy two (1 + 2 = 3) but not three.
            if (target == segments.end() || target->at != offset ||
                size_t(target - segments.begin()) + segment.length > segments.size())
                fail("an indirect segment points forward, at itself or between segments");
            segment.copied = size_t(target - segments.begin());
        }
        // A palette has at most 65536 entries; a table of more segments is damage, and would
        // only cost memory and time.
        if (segments.size() == kMaxPaletteSegments)
            fail("it has more than " + std::to_string(kMaxPaletteSegments) + " segments");
        segments.push_back(segment);
        at += size;
    }

    std::vector<quint16> out;
    out.reserve(size_t(entries));
    // Copies of copies could repeat empty segments without end in sight: a bound on the work.
    size_t budget = size_t(1) << 20;
    std::vector<std::pair<size_t, size_t>> work; // runs of segments still to expand: [next, end)
    for (size_t top = 0; top < segments.size(); ++top) {
        // Each top-level segment starts as a run of one. An indirect segment puts the run it
        // copies on top, and the outer run carries on once that one is used up, which keeps the
        // order of entries.
        work.assign(1, {top, top + 1});
        while (!work.empty()) {
            if (work.back().first == work.back().second) {
                work.pop_back();
                continue;
            }
            // The run is moved on before anything is pushed, so it resumes behind this segment.
            // `s` refers into `segments`, which no longer grows, and so stays valid when `work`
            // reallocates.
            const Segment &s = segments[work.back().first++];
            if (--budget == 0)
                fail("indirect segments nest too deeply");
            if (s.opcode == 2) {
                work.push_back({s.copied, s.copied + s.length});
                continue;
            }
            // Checked before anything is written, so the output never grows beyond the
            // descriptor's count, whatever lengths the segments claim.
            if (out.size() + s.length > size_t(entries))
                fail("it expands to more than the descriptor's " + std::to_string(entries) + " entries");
            if (s.opcode == 0) {
                for (size_t i = 0; i < s.length; ++i)
                    out.push_back(units[s.at + 2 + i]);
                continue;
            }
            // A linear segment starts from the last entry written, wherever that came from, so one
            // that is copied can give different values than it did in its first place.
            if (out.empty())
                fail("it begins with a linear segment");
            // From the previous entry to the segment's value, rounded to the nearest entry.
            const qint64 y0 = out.back(), y1 = units[s.at + 2];
            const qint64 n = qint64(s.length);
            // From 10 to 20 in 4 steps this gives 13, 15, 18, 20: for i = 1 it is (2 * (40 + 10) +
            // 4) / 8 = 13. The start value is not repeated and the last step lands on y1. A length
            // of 0 skips the loop and with it the division by zero.
            for (qint64 i = 1; i <= n; ++i)
                out.push_back(quint16((2 * (y0 * n + (y1 - y0) * i) + n) / (2 * n)));
        }
    }
    if (out.size() != size_t(entries))
        fail("it expands to " + std::to_string(out.size()) + " entries, the descriptor says " + std::to_string(entries));
    return out;
}

namespace {

// The pixel data element, (7FE0,0010) or else Float or Double Float Pixel Data; null when none.
DcmElement *findPixelElement(DcmItem *set, bool &floatData, bool &doubleData) {
    DcmElement *element = nullptr;
    floatData = doubleData = false;
    // OFFalse keeps the search on the top level of the dataset, so pixel data nested in a
    // sequence, such as an icon image, is not mistaken for the image itself.
    if (set->findAndGetElement(DCM_PixelData, element, OFFalse).good() && element)
        return element;
    if (set->findAndGetElement(DCM_FloatPixelData, element, OFFalse).good() && element)
        floatData = true;
    else if (set->findAndGetElement(DCM_DoubleFloatPixelData, element, OFFalse).good() && element)
        doubleData = true;
    else
        return nullptr;
    return element;
}

PixelModule readModuleOf(DcmItem *set, bool floatData, bool doubleData) {
    PixelModule m = readModule(set, floatData, doubleData);
    // The element that was found decides the sample width, whatever Bits Allocated says, so
    // nativeFrameBytes counts 4 bytes per float sample and 8 per double.
    if (floatData)
        m.bitsAllocated = 32;
    if (doubleData)
        m.bitsAllocated = 64;
    return m;
}

DcmPixelSequence *encapsulatedSequence(DcmElement *element) {
    auto *pixels = dynamic_cast<DcmPixelData *>(element);
    DcmPixelSequence *sequence = nullptr;
    // Encapsulated pixel data is written with undefined length. For a native value, or an element
    // that is not a DcmPixelData, the result is null, and callers read that as "not encapsulated".
    if (pixels && element->getLengthField() == DCM_UndefinedLength) {
        E_TransferSyntax original = EXS_Unknown;
        const DcmRepresentationParameter *parameter = nullptr;
        pixels->getOriginalRepresentationKey(original, parameter);
        if (pixels->getEncapsulatedRepresentation(original, parameter, sequence).bad())
            sequence = nullptr;
    }
    return sequence;
}

// Whole native frames in `length` bytes. Single bits pack across frame boundaries.
qint64 nativeFramesIn(const PixelModule &m, qint64 length) {
    // Counted in bits, not through nativeFrameBytes, which rounds up to whole bytes. Frames of 10
    // x 10 single bits in 25 bytes give 200 / 100 = 2 frames, where 13 bytes per frame would give
    // only 1.
    if (m.bitsAllocated == 1)
        return m.samplesPerFrame() > 0 ? length * 8 / m.samplesPerFrame() : 0;
    const qint64 perFrame = m.nativeFrameBytes();
    return perFrame > 0 ? length / perFrame : 0;
}

// The fragments of encapsulated pixel data, with each one's offset from the first fragment's
// item tag, and the frame offsets of the extended offset table, else of the basic one.
struct EncapsulatedFragments {
    // Views into the items' own memory, in file order; `offsets` runs parallel to it, one entry
    // per fragment.
    std::vector<std::span<const std::uint8_t>> fragments;
    std::vector<quint64> offsets;
    // Empty when the file carries neither table.
    std::vector<quint64> frameOffsets;
};

EncapsulatedFragments readFragments(DcmItem *set, DcmPixelSequence *sequence) {
    const unsigned long items = sequence->card();
    // Item 0 of the sequence is the basic offset table, even when empty, so the first fragment is
    // item 1.
    if (items < 2)
        fail("the pixel data holds no fragments");
    EncapsulatedFragments out;
    DcmPixelItem *item = nullptr;
    std::vector<quint64> basic;
    if (sequence->getItem(item, 0).good() && item && item->getLength() > 0) {
        Uint8 *table = nullptr;
        if (item->getUint8Array(table).good() && table) {
            basic.resize(item->getLength() / 4);
            // Put together byte by byte, low byte first, so the result does not depend on the
            // host's byte order.
            for (size_t i = 0; i < basic.size(); ++i)
                basic[i] = quint64(table[4 * i]) | quint64(table[4 * i + 1]) << 8 | quint64(table[4 * i + 2]) << 16 |
                           quint64(table[4 * i + 3]) << 24;
        }
    }
    quint64 position = 0;
    for (unsigned long i = 1; i < items; ++i) {
        if (sequence->getItem(item, i).bad() || !item)
            fail("a fragment cannot be read");
        Uint8 *bytes = nullptr;
        const Uint32 length = item->getLength();
        // An empty fragment is kept as an empty span, so it still has its place in both lists.
        if (length > 0 && (item->getUint8Array(bytes).bad() || !bytes))
            fail("a fragment cannot be read");
        out.fragments.push_back({bytes, size_t(length)});
        out.offsets.push_back(position);
        // Each item has 8 bytes of tag and length before its data, and frame offsets count them.
        // Fragments of 100 and 50 bytes lie at 0 and 108, and a third would lie at 166. The sum is
        // 64-bit, so it does not wrap at 4 GiB.
        position += 8 + quint64(length);
    }
    out.frameOffsets = readOffsets(set, DCM_ExtendedOffsetTable);
    if (out.frameOffsets.empty())
        out.frameOffsets = std::move(basic);
    return out;
}

// Whether a fragment begins a code stream, for codecs whose streams open with a marker; empty
// for those without (RLE), whose frames are one fragment each.
std::function<bool(int)> codeStreamStarts(const std::optional<TransferSyntax> &syntax,
                                          const EncapsulatedFragments &data) {
    if (!syntax || !hasStartMarker(syntax->codec))
        return {};
    // Holds `data` by reference, so the function must not be used after the fragments are gone.
    return [codec = syntax->codec, &data](int i) { return startsCodeStream(codec, data.fragments[size_t(i)]); };
}

} // namespace

int framesHeld(const DicomFile &file, int declared) {
    // Raised to at least 1 first, because clamp below needs its upper bound to be no smaller than
    // its lower one.
    declared = std::max(declared, 1);
    try {
        DcmItem *set = file.dataSet().raw();
        bool floatData = false, doubleData = false;
        DcmElement *element = findPixelElement(set, floatData, doubleData);
        if (!element)
            return 1;
        if (DcmPixelSequence *sequence = encapsulatedSequence(element)) {
            const EncapsulatedFragments data = readFragments(set, sequence);
            // An unknown transfer syntax is no error here: codeStreamStarts returns an empty
            // function for it, and the count rests on the offsets alone.
            return framesHeldByFragments(data.offsets, data.frameOffsets, declared,
                                         codeStreamStarts(findTransferSyntax(file.transferSyntaxUid()), data));
        }
        const PixelModule m = readModuleOf(set, floatData, doubleData);
        return int(std::clamp<qint64>(nativeFramesIn(m, element->getLength()), 1, declared));
    } catch (const std::exception &) {
        // A pixel module the decoder refuses: it shows as one image that fails.
        return 1;
    }
}

std::shared_ptr<const PixelData> PixelData::from(std::shared_ptr<const DicomFile> file) {
    auto data = std::shared_ptr<PixelData>(new PixelData);
    DcmItem *set = file->dataSet().raw();

    // Checked before the pixel data is touched, so an undecodable file is reported by its transfer
    // syntax and not by a fault found later.
    const std::optional<TransferSyntax> syntax = findTransferSyntax(file->transferSyntaxUid());
    if (!syntax)
        fail("transfer syntax " + file->transferSyntaxUid().toStdString() + " is not supported");
    data->m_syntax = *syntax;

    bool floatData = false, doubleData = false;
    DcmElement *element = findPixelElement(set, floatData, doubleData);
    if (!element)
        fail("the file has no pixel data");
    data->m_module = readModuleOf(set, floatData, doubleData);
    PixelModule &m = data->m_module;
    DcmPixelSequence *sequence = encapsulatedSequence(element);

    if (!syntax->encapsulated) {
        if (sequence)
            fail("native transfer syntax with encapsulated pixel data");
        // The accessor that works depends on the element's type, so they are tried in turn until
        // one yields a pointer. Whatever the type, the value is kept as plain bytes and the module
        // tells how to read them.
        Uint8 *bytes = nullptr;
        if (element->getUint8Array(bytes).bad() || !bytes) {
            Uint16 *words = nullptr;
            if (element->getUint16Array(words).good() && words) {
                bytes = reinterpret_cast<Uint8 *>(words);
            } else {
                Float32 *floats = nullptr;
                Float64 *doubles = nullptr;
                Uint32 *longs = nullptr;
                if (element->getFloat32Array(floats).good() && floats)
                    bytes = reinterpret_cast<Uint8 *>(floats);
                else if (element->getFloat64Array(doubles).good() && doubles)
                    bytes = reinterpret_cast<Uint8 *>(doubles);
                else if (element->getUint32Array(longs).good() && longs)
                    bytes = reinterpret_cast<Uint8 *>(longs);
            }
        }
        // Only OW values are flagged.
        data->m_swappedAsWords = file->bigEndian() && element->getTag().getEVR() == EVR_OW;
        const qint64 length = element->getLength();
        if (!bytes || length == 0)
            fail("the pixel data is empty");
        // Some writers give Number of Frames larger than the data; keep the whole frames there are.
        const qint64 whole = nativeFramesIn(m, length);
        if (whole < 1)
            fail("the pixel data holds " + std::to_string(length) + " bytes, a frame needs " +
                 std::to_string(m.nativeFrameBytes()));
        // Lowered, never raised: data for 12 frames under a Number of Frames of 10 stays at 10.
        // encodedFrame is not for this branch, which leaves m_frames empty.
        m.frames = int(std::min<qint64>(m.frames, whole));
        data->m_native = {bytes, size_t(length)};
    } else {
        if (!sequence)
            fail(std::string(syntax->name) + " without encapsulated pixel data");
        EncapsulatedFragments fragments = readFragments(set, sequence);
        // Moved into the object before `starts` is first called, since that lambda reads
        // m_fragments. The two offset vectors stay behind in `fragments` and remain valid for the
        // references below.
        data->m_fragments = std::move(fragments.fragments);
        const std::vector<quint64> &offsets = fragments.offsets;
        const std::vector<quint64> &frameOffsets = fragments.frameOffsets;
        const PixelCodec codec = syntax->codec;
        const auto starts = [&](int i) { return startsCodeStream(codec, data->m_fragments[size_t(i)]); };
        // A count the fragments cannot hold is lowered as the store lowered it.
        m.frames = framesHeldByFragments(offsets, frameOffsets, m.frames,
                                         hasStartMarker(codec) ? std::function<bool(int)>(starts) : nullptr);
        try {
            data->m_frames = assignFragmentsToFrames(offsets, frameOffsets, m.frames, starts);
        } catch (const DecodeError &) {
            // A wrong offset table is common; fall back on the fragments themselves.
            if (frameOffsets.empty())
                throw;
            data->m_frames = assignFragmentsToFrames(offsets, {}, m.frames, starts);
        }
    }
    // Keeps the file, and with it the memory behind m_native and m_fragments, alive as long as
    // this object.
    data->m_file = std::move(file);
    return data;
}

// at() throws for a frame out of range, and for every frame of native data, which has no fragment
// ranges. When fragments are joined, the result points into `scratch` and is valid only until that
// is changed; parallel callers each need their own.
std::span<const std::uint8_t> PixelData::encodedFrame(int frame, std::vector<std::uint8_t> &scratch) const {
    const FragmentRange range = m_frames.at(size_t(frame));
    if (range.last - range.first == 1)
        return m_fragments[size_t(range.first)];
    // clear() keeps the capacity, so a caller that passes the same vector for frame after frame
    // seldom allocates.
    scratch.clear();
    for (int i = range.first; i < range.last; ++i)
        scratch.insert(scratch.end(), m_fragments[size_t(i)].begin(), m_fragments[size_t(i)].end());
    return scratch;
}

} // namespace tavorin::toolkit
