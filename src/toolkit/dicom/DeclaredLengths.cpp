#include "toolkit/dicom/DeclaredLengths.h"

#include "toolkit/dicom/DicomFile.h"

#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace tavorin::toolkit {

namespace {

constexpr quint32 kUndefined = 0xFFFFFFFFu;
constexpr int kMaxDepth = 128;
// The longest value of a code string (CS).
constexpr qsizetype kMaxCodeString = 16;

bool isVrLetter(char c) { return c >= 'A' && c <= 'Z'; }

// Beyond any data set a deflated file plausibly holds; more is refused, not inflated.
constexpr qint64 kMaxInflated = qint64(2) << 30;

// Deflated data sets up to this size are kept and walked; larger ones are only measured (the walk
// names elements; the parse's allocation bound is what protects, and needs only the size).
constexpr qint64 kMaxWalkedInflated = qint64(64) << 20;

// The deflated data set inflated as the parser inflates it (raw deflate, or a zlib stream):
// its size in `inflatedSize`, and its bytes when they are at most kMaxWalkedInflated. Empty with
// size 0 when it is not a stream the parser could read either.
QByteArray inflateDataSet(const QByteArray &deflated, qint64 &inflatedSize) {
    for (const int windowBits : {-MAX_WBITS, MAX_WBITS}) {
        z_stream z{};
        if (inflateInit2(&z, windowBits) != Z_OK)
            return {};
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.constData()));
        z.avail_in = uInt(deflated.size());
        QByteArray out;
        qint64 size = 0;
        int status = Z_OK;
        char chunk[64 * 1024];
        while (status == Z_OK) {
            z.next_out = reinterpret_cast<Bytef *>(chunk);
            z.avail_out = sizeof chunk;
            status = inflate(&z, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END)
                break;
            const qsizetype produced = qsizetype(sizeof chunk - z.avail_out);
            size += produced;
            if (size <= kMaxWalkedInflated)
                out.append(chunk, produced);
            else
                out.clear();
            if (size > kMaxInflated) {
                inflateEnd(&z);
                throw DicomParseError("cannot walk the data set: its deflated stream inflates to more than " +
                                      std::to_string(kMaxInflated) + " bytes");
            }
            if (status == Z_OK && z.avail_in == 0 && z.avail_out != 0)
                break; // the input ended before the stream did: what came out is walked
        }
        inflateEnd(&z);
        if (status == Z_STREAM_END || (status == Z_OK && size > 0)) {
            inflatedSize = size;
            return out;
        }
    }
    inflatedSize = 0;
    return {};
}

// Walks the encoded elements as DCMTK will read them, checking each declared length against the
// bytes that are left. It only refuses what is over-long; anything else it cannot follow ends the
// walk and is left to the parser's own checks.
class Walk {
public:
    Walk(const QByteArray &bytes, bool lenient) : m_bytes(bytes), m_size(bytes.size()), m_lenient(lenient) {}

    // Returns the size of the bytes the data set's values are read from (inflated, for a deflated one).
    qint64 run(QByteArray *transferSyntax) {
        qsizetype at = 132;
        QByteArray syntax;
        // The file meta information: explicit VR little endian, read while the group is 0002 and,
        // when the group length is given, until that many bytes are read, whatever the groups.
        qsizetype metaEnd = 0;
        while (at + 8 <= m_size && (u16(at, false) == 0x0002 || at < metaEnd)) {
            const Element e = header(at, true, false);
            if (!e.valid)
                return m_size;
            requireFits(e);
            if (e.group == 0x0002 && e.element == 0x0000 && e.length == 4)
                metaEnd = e.valueAt + 4 + qsizetype(u32(e.valueAt, false));
            if (e.group == 0x0002 && e.element == 0x0010 && e.length != kUndefined)
                syntax = m_bytes.mid(e.valueAt, qsizetype(e.length)).trimmed();
            at = next(e, true, false, 0);
            if (at < 0)
                return m_size;
        }
        while (syntax.endsWith('\0'))
            syntax.chop(1);
        if (transferSyntax)
            *transferSyntax = syntax;
        const DcmXfer xfer(syntax.constData());
        if (xfer.getXfer() != EXS_Unknown && xfer.getStreamCompression() == ESC_zlib) {
            // The lengths are inside the stream: walk what the parser will inflate.
            qint64 inflatedSize = 0;
            const QByteArray inflated = inflateDataSet(m_bytes.mid(at), inflatedSize);
            if (!inflated.isEmpty())
                Walk(inflated, m_lenient).dataSet(0, inflated.size(), true, false, 0, false);
            return std::max(qint64(m_size), inflatedSize);
        }
        bool explicitVr = xfer.isExplicitVR();
        bool bigEndian = xfer.getByteOrder() == EBO_BigEndian;
        // Without a syntax it knows the parser guesses from the first element; so does the walk.
        if (xfer.getXfer() == EXS_Unknown && at + 6 <= m_size) {
            explicitVr = isVrLetter(m_bytes[at + 4]) && isVrLetter(m_bytes[at + 5]);
            bigEndian = m_bytes[at] == '\0' && m_bytes[at + 1] != '\0';
        }
        dataSet(at, m_size, explicitVr, bigEndian, 0, false);
        return m_size;
    }

private:
    struct Element {
        bool valid = false;
        quint16 group = 0, element = 0;
        char vr[2] = {0, 0};
        bool explicitVr = false;
        quint32 length = 0;
        qsizetype valueAt = 0;
    };

    quint16 u16(qsizetype at, bool big) const {
        const auto b0 = quint8(m_bytes[at]), b1 = quint8(m_bytes[at + 1]);
        return big ? quint16((b0 << 8) | b1) : quint16((b1 << 8) | b0);
    }
    quint32 u32(qsizetype at, bool big) const {
        const quint32 lo = u16(at, big), hi = u16(at + 2, big);
        return big ? (lo << 16) | hi : (hi << 16) | lo;
    }

    // The element header at `at`, read as the parser reads it: a VR that is not a standard one
    // has the long form (reserved bytes, 4-byte length) when both its characters are capital
    // letters (a VR of a later edition), else the short form; or, in the lenient pass, it marks
    // an element written in implicit VR.
    Element header(qsizetype at, bool explicitVr, bool big) const {
        Element e;
        if (at + 8 > m_size)
            return e;
        e.group = u16(at, big);
        e.element = u16(at + 2, big);
        const char a = m_bytes[at + 4], b = m_bytes[at + 5];
        const bool delimiter = e.group == 0xFFFE;
        const char name[3] = {a, b, '\0'};
        const DcmVR vr(name);
        const bool standard = isVrLetter(a) && isVrLetter(b) && vr.isStandard();
        if (explicitVr && !delimiter && (standard || !m_lenient)) {
            e.explicitVr = true;
            e.vr[0] = standard ? a : 'U';
            e.vr[1] = standard ? b : 'N';
            if (standard ? vr.usesExtendedLengthEncoding() : isVrLetter(a) && isVrLetter(b)) {
                if (at + 12 > m_size)
                    return e;
                e.length = u32(at + 8, big);
                e.valueAt = at + 12;
            } else {
                e.length = u16(at + 6, big);
                e.valueAt = at + 8;
            }
        } else {
            e.length = u32(at + 4, big);
            e.valueAt = at + 8;
        }
        e.valid = true;
        return e;
    }

    void requireFits(const Element &e) const {
        if (e.length == kUndefined)
            return;
        const qsizetype left = m_size - e.valueAt;
        if (qsizetype(e.length) > left) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "(%04X,%04X)", e.group, e.element);
            throw DicomParseError("cannot walk the data set (truncated or damaged): element " + std::string(tag) +
                                  " declares " + std::to_string(e.length) + " bytes where only " + std::to_string(left) +
                                  " remain");
        }
    }

    bool isSequence(const Element &e) const {
        if (e.explicitVr)
            return e.vr[0] == 'S' && e.vr[1] == 'Q';
        return DcmTag(DcmTagKey(e.group, e.element)).getEVR() == EVR_SQ;
    }

    // DCMTK reads each item of a Directory Record Sequence as a directory record and cuts each
    // value of its Directory Record Type (a code string) to 16 characters; for the last value it
    // miscounts, and well past 16 the cut throws out of the read, leaking what the read had
    // built. Any record whose last value is longer than a code string allows is refused before
    // the parser meets it (the length taken before padding is removed, so nothing it would cut
    // passes).
    static void requireReadableRecordType(const Element &e, const QByteArray &bytes) {
        if (e.group != 0x0004 || e.element != 0x1430 || e.length == kUndefined)
            return;
        if (e.explicitVr && (e.vr[0] != 'C' || e.vr[1] != 'S'))
            return; // read as another kind of element, which is never cut
        const QByteArray value = bytes.mid(e.valueAt, qsizetype(e.length));
        const qsizetype last = value.size() - (value.lastIndexOf('\\') + 1);
        if (last > kMaxCodeString)
            throw UnreadableRecordError("cannot read the directory record: its Directory Record Type (0004,1430) holds a value of " +
                                        std::to_string(last) + " bytes, more than the " + std::to_string(kMaxCodeString) +
                                        " of a code string");
    }

    // The elements from `at` up to `end`, or up to an item delimitation when `untilDelimiter`;
    // `record` when they are a directory record. Gives where the walk stopped; -1 when it cannot
    // follow the encoding further.
    qsizetype dataSet(qsizetype at, qsizetype end, bool explicitVr, bool big, int depth, bool untilDelimiter,
                      bool record = false) const {
        if (depth > kMaxDepth)
            throw DicomParseError("cannot walk the data set: sequences nested deeper than " + std::to_string(kMaxDepth));
        while (at + 8 <= end) {
            const Element e = header(at, explicitVr, big);
            if (!e.valid)
                return -1;
            if (e.group == 0xFFFE && e.element == 0xE00D)
                return untilDelimiter ? e.valueAt : -1;
            if (!isSequence(e)) // a sequence's length sizes no buffer: the parser reads what is there
                requireFits(e);
            if (record)
                requireReadableRecordType(e, m_bytes);
            at = next(e, explicitVr, big, depth);
            if (at < 0)
                return -1;
        }
        return at;
    }

    // Where the element after `e` starts, its items walked; -1 when the walk cannot follow.
    // Precondition: requireFits(e) passed.
    qsizetype next(const Element &e, bool explicitVr, bool big, int depth) const {
        if (e.length == kUndefined) {
            const bool fragments = (e.group == 0x7FE0 && e.element == 0x0010) ||
                                   (e.explicitVr && e.vr[0] == 'O' && (e.vr[1] == 'B' || e.vr[1] == 'W'));
            // An undefined-length UN holds implicit VR little endian items.
            const bool un = e.explicitVr && e.vr[0] == 'U' && e.vr[1] == 'N';
            return fragments ? items(e.valueAt, big, -1, depth, true, false)
                             : items(e.valueAt, un ? false : big, -1, depth, false, un ? false : explicitVr, records(e));
        }
        const qsizetype stop = std::min(e.valueAt + qsizetype(e.length), m_size);
        if (!isSequence(e) || e.length == 0)
            return stop;
        // The parser reads a last item that runs past the sequence's length whole, and goes on after it.
        const qsizetype reached = items(e.valueAt, big, stop, depth, false, explicitVr, records(e));
        return reached < 0 ? -1 : std::max(stop, reached);
    }

    // Whether the parser reads the items of this sequence as directory records.
    static bool records(const Element &e) { return e.group == 0x0004 && e.element == 0x1220; }

    // The items of a sequence (or the fragments of encapsulated pixel data) from `at`: up to
    // `end` when the sequence has a length, else up to the sequence delimitation; `records` when
    // they are directory records.
    qsizetype items(qsizetype at, bool big, qsizetype end, int depth, bool fragments, bool explicitVr,
                    bool records = false) const {
        const qsizetype limit = end < 0 ? m_size : end;
        while (at + 8 <= limit) {
            const Element e = header(at, false, big);
            if (!e.valid || e.group != 0xFFFE)
                return -1;
            if (e.element == 0xE0DD)
                return end < 0 ? e.valueAt : -1;
            if (e.element != 0xE000)
                return -1;
            if (fragments) // an item's length sizes no buffer; a fragment's does
                requireFits(e);
            if (fragments) {
                if (e.length == kUndefined)
                    return -1;
                at = e.valueAt + qsizetype(e.length);
            } else if (e.length == kUndefined) {
                at = dataSet(e.valueAt, limit, explicitVr, big, depth + 1, true, records);
            } else {
                const qsizetype stop = std::min(e.valueAt + qsizetype(e.length), limit);
                // As above: a last element that runs past the item's length is read whole.
                const qsizetype reached = dataSet(e.valueAt, stop, explicitVr, big, depth + 1, false, records);
                if (reached < 0)
                    return -1;
                at = std::max(stop, reached);
            }
            if (at < 0)
                return -1;
        }
        return end < 0 ? -1 : at;
    }

    const QByteArray &m_bytes;
    const qsizetype m_size;
    const bool m_lenient;
};

} // namespace

qint64 checkDeclaredLengths(const QByteArray &bytes, bool lenient, QByteArray *transferSyntax) {
    if (bytes.size() < 132)
        return bytes.size();
    return Walk(bytes, lenient).run(transferSyntax);
}

} // namespace tavorin::toolkit
