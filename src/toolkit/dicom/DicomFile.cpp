#include "toolkit/dicom/DicomFile.h"

#include "toolkit/dicom/DeclaredLengths.h"

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <QList>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

namespace tavorin::toolkit {

namespace {

// DCMTK writes its own warnings to stderr; our errors carry what matters.
void quietDcmtk() {
    static std::once_flag once;
    std::call_once(once, [] { OFLog::configure(OFLogger::FATAL_LOG_LEVEL); });
}

DcmTagKey key(Tag tag) { return DcmTagKey(tag.group, tag.element); }

DcmElement *findElement(DcmItem *item, Tag tag) {
    DcmElement *element = nullptr;
    if (item->findAndGetElement(key(tag), element, OFFalse /* this level only */).bad())
        return nullptr;
    return element;
}

} // namespace

bool DataSetView::contains(Tag tag) const { return findElement(m_item, tag) != nullptr; }

std::optional<quint32> DataSetView::length(Tag tag) const {
    DcmElement *element = findElement(m_item, tag);
    if (!element)
        return std::nullopt;
    return element->getLengthField();
}

std::optional<QByteArray> DataSetView::value(Tag tag) const {
    DcmElement *element = findElement(m_item, tag);
    if (!element || element->ident() == EVR_SQ)
        return std::nullopt;
    if (auto *string = dynamic_cast<DcmByteString *>(element)) {
        char *text = nullptr;
        Uint32 size = 0;
        if (string->getString(text, size).bad() || !text)
            return QByteArray();
        return QByteArray(text, qsizetype(size));
    }
    // Binary values: DCMTK holds them in host order; hand them back in the file's order.
    const Uint32 size = element->getLength();
    if (size == 0)
        return QByteArray();
    Uint8 *bytes = nullptr;
    if (element->getUint8Array(bytes).good() && bytes)
        return QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(size));
    Uint16 *words = nullptr;
    if (element->getUint16Array(words).good() && words) {
        QByteArray out(qsizetype(size), Qt::Uninitialized);
        for (Uint32 i = 0; i + 1 < size; i += 2) {
            const Uint16 w = words[i / 2];
            out[i + (m_bigEndian ? 1 : 0)] = char(w & 0xff);
            out[i + (m_bigEndian ? 0 : 1)] = char(w >> 8);
        }
        return out;
    }
    OFString rendered;
    element->getOFStringArray(rendered);
    return QByteArray(rendered.c_str(), qsizetype(rendered.size()));
}

std::optional<std::vector<quint16>> DataSetView::words(Tag tag) const {
    DcmElement *element = findElement(m_item, tag);
    if (!element)
        return std::nullopt;
    const size_t count = element->getLength() / 2;
    if (count == 0)
        return std::vector<quint16>();
    Uint16 *unsignedWords = nullptr;
    Sint16 *signedWords = nullptr;
    const void *data = nullptr;
    if (element->getUint16Array(unsignedWords).good() && unsignedWords)
        data = unsignedWords;
    else if (element->getSint16Array(signedWords).good() && signedWords)
        data = signedWords;
    else
        return std::nullopt;
    std::vector<quint16> out(count);
    std::memcpy(out.data(), data, count * 2);
    return out;
}

std::optional<quint16> DataSetView::uint16(Tag tag) const {
    DcmElement *element = findElement(m_item, tag);
    if (!element || element->getLength() < 2)
        return std::nullopt;
    Uint16 v = 0;
    if (element->ident() == EVR_US || element->ident() == EVR_xs || element->ident() == EVR_SS) {
        if (element->getUint16(v).good())
            return quint16(v);
    }
    const std::optional<QByteArray> raw = value(tag);
    if (!raw || raw->size() < 2)
        return std::nullopt;
    const auto b0 = quint8((*raw)[0]), b1 = quint8((*raw)[1]);
    return m_bigEndian ? quint16((b0 << 8) | b1) : quint16((b1 << 8) | b0);
}

std::optional<DataSetView> DataSetView::item(Tag sequence, unsigned long index) const {
    DcmItem *found = nullptr;
    if (m_item->findAndGetSequenceItem(key(sequence), found, int(index), OFFalse).bad() || !found)
        return std::nullopt;
    return DataSetView(found, m_bigEndian);
}

DicomFile::DicomFile(DicomFile &&) noexcept = default;
DicomFile &DicomFile::operator=(DicomFile &&) noexcept = default;
DicomFile::~DicomFile() = default;

namespace {
std::atomic<std::uint64_t> g_parses{0};

// The largest single buffer the parser may ask for while this thread parses (0: no bound), and
// the largest request refused. The parser sizes its value buffers with nothrow new, which the
// replacements below bound.
thread_local std::size_t t_allocationBound = 0;
thread_local std::size_t t_refusedBytes = 0;

// Bounds the parser's allocations on this thread for one parse.
class AllocationBound {
public:
    explicit AllocationBound(std::size_t bound) {
        t_allocationBound = bound;
        t_refusedBytes = 0;
    }
    ~AllocationBound() { t_allocationBound = 0; }
    AllocationBound(const AllocationBound &) = delete;
    AllocationBound &operator=(const AllocationBound &) = delete;
};
} // namespace

std::uint64_t DicomFile::parses() { return g_parses.load(std::memory_order_relaxed); }

bool refusesAllocation(std::size_t bytes) noexcept {
    if (t_allocationBound == 0 || bytes <= t_allocationBound)
        return false;
    t_refusedBytes = std::max(t_refusedBytes, bytes);
    return true;
}

namespace {

// DCMTK reads its leniency from process-wide flags: a parse that turns one on holds this
// exclusively, so no other parse on another thread is read leniently by accident.
std::shared_mutex g_leniency;

const std::string kLeftOver = "bytes left over after it";

// What stopped the walk of the data set, or none when it read to the end of the bytes.
std::optional<std::string> readFile(DcmFileFormat &file, const QByteArray &bytes) {
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.constData(), offile_off_t(bytes.size()));
    stream.setEos();
    file.transferInit();
    const OFCondition status = file.read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
    file.transferEnd();
    if (status.bad())
        return std::string(status.text());
    if (!stream.eos() || stream.avail() != 0)
        return kLeftOver;
    return std::nullopt;
}

bool isVr(char a, char b) { return a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z'; }

quint32 littleEndian(const QByteArray &bytes, qsizetype at, int size) {
    quint32 v = 0;
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | quint8(bytes[at + i]);
    return v;
}

// Where a meta group of explicit VR little endian elements that starts at `at` ends; none when an
// element in it has no VR letters or runs past the bytes. `syntax`, when given, receives the
// value of its Transfer Syntax UID.
std::optional<qsizetype> metaGroupEnd(const QByteArray &bytes, qsizetype at, QByteArray *syntax = nullptr) {
    static const QList<QByteArray> longForm{"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    while (at + 8 <= bytes.size() && littleEndian(bytes, at, 2) == 0x0002) {
        if (!isVr(bytes[at + 4], bytes[at + 5]))
            return std::nullopt;
        qsizetype valueAt = at + 8;
        qint64 length = littleEndian(bytes, at + 6, 2);
        if (longForm.contains(bytes.mid(at + 4, 2))) {
            if (at + 12 > bytes.size())
                return std::nullopt;
            valueAt = at + 12;
            length = littleEndian(bytes, at + 8, 4);
        }
        if (length > bytes.size() - valueAt)
            return std::nullopt;
        if (syntax && littleEndian(bytes, at + 2, 2) == 0x0010)
            *syntax = bytes.mid(valueAt, qsizetype(length));
        at = valueAt + qsizetype(length);
    }
    return at;
}

// Whether the data set after the file meta information (explicit VR little endian, as Part 10
// has it) starts with an element in implicit VR: no VR letters where the syntax promises them,
// and a length that fits the file. Some writers store the whole data set so.
bool startsInImplicitVr(const QByteArray &bytes) {
    const std::optional<qsizetype> end = metaGroupEnd(bytes, 132);
    if (!end || *end == 132 || *end + 8 > bytes.size())
        return false;
    const qsizetype at = *end;
    const quint32 length = littleEndian(bytes, at + 4, 4);
    return !isVr(bytes[at + 4], bytes[at + 5]) && (length == 0xFFFFFFFFu || length <= quint32(bytes.size() - at - 8));
}

// What a meta group this program builds names as its writer.
constexpr char kImplementationClassUid[] = "2.25.13870464526755043064104077414488833028";
constexpr char kImplementationVersion[] = "TAVORIN";

QByteArray littleEndianBytes(quint32 v, int size) {
    QByteArray out;
    for (int i = 0; i < size; ++i)
        out.append(char((v >> (8 * i)) & 0xff));
    return out;
}

// One element of a meta group; values of odd length are padded as their VR asks.
QByteArray metaElement(quint16 element, const char *vr, QByteArray value) {
    if (value.size() % 2)
        value.append(qstrcmp(vr, "UI") == 0 || qstrcmp(vr, "OB") == 0 ? '\0' : ' ');
    QByteArray out = littleEndianBytes(0x0002, 2) + littleEndianBytes(element, 2) + vr;
    if (qstrcmp(vr, "OB") == 0)
        out += littleEndianBytes(0, 2) + littleEndianBytes(quint32(value.size()), 4);
    else
        out += littleEndianBytes(quint32(value.size()), 2);
    return out + value;
}

// Preamble, "DICM" and a meta group naming the SOP class and instance (when given) and the
// syntax, before the data set's bytes.
QByteArray part10File(const QByteArray &sopClass, const QByteArray &sopInstance, const QByteArray &syntax,
                      const QByteArray &dataSet) {
    QByteArray group = metaElement(0x0001, "OB", QByteArray("\0\1", 2));
    if (!sopClass.isEmpty())
        group += metaElement(0x0002, "UI", sopClass);
    if (!sopInstance.isEmpty())
        group += metaElement(0x0003, "UI", sopInstance);
    group += metaElement(0x0010, "UI", syntax) + metaElement(0x0012, "UI", kImplementationClassUid) +
             metaElement(0x0013, "SH", kImplementationVersion);
    return QByteArray(128, '\0') + "DICM" + littleEndianBytes(0x0002, 2) + littleEndianBytes(0x0000, 2) + "UL" +
           littleEndianBytes(4, 2) + littleEndianBytes(quint32(group.size()), 4) + group + dataSet;
}

// The syntax a data set without a meta group is in, told from its first element, a group 0008
// one; none when it does not start so.
std::optional<QByteArray> bareDataSetSyntax(const QByteArray &bytes) {
    if (bytes.size() < 8)
        return std::nullopt;
    const bool vrLetters = isVr(bytes[4], bytes[5]);
    if (littleEndian(bytes, 0, 2) == 0x0008)
        return QByteArray(vrLetters ? "1.2.840.10008.1.2.1" : "1.2.840.10008.1.2");
    if (quint8(bytes[0]) == 0x00 && quint8(bytes[1]) == 0x08 && vrLetters)
        return QByteArray("1.2.840.10008.1.2.2");
    return std::nullopt;
}

QByteArray trimmedValue(QByteArray value) {
    while (!value.isEmpty() && (value.back() == '\0' || value.back() == ' '))
        value.chop(1);
    return value.trimmed();
}

} // namespace

DicomFile DicomFile::parse(const QByteArray &bytes) {
    // DCMTK's reader can throw on a damaged file (std::out_of_range from a directory record type
    // it cuts at a length the value does not have, which the walk refuses before the read, as
    // the throw leaks what the read had built); whatever else it throws refuses the file too.
    try {
        return parseUnguarded(bytes);
    } catch (const DicomParseError &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw DicomParseError("cannot walk the data set: out of memory while reading it");
    } catch (const std::exception &e) {
        throw DicomParseError(std::string("cannot walk the data set (truncated or damaged): the reader failed: ") + e.what());
    } catch (...) {
        throw DicomParseError("cannot walk the data set (truncated or damaged): the reader failed");
    }
}

DicomFile DicomFile::parseUnguarded(const QByteArray &bytes) {
    g_parses.fetch_add(1, std::memory_order_relaxed);
    quietDcmtk();
    if (bytes.size() < 132)
        throw DicomParseError(bytes.isEmpty() ? "empty file" : "not a DICOM Part 10 file: shorter than its preamble");
    if (bytes.mid(128, 4) != "DICM")
        throw DicomParseError("not a DICOM Part 10 file: no \"DICM\" after the 128-byte preamble");

    // What keeps the parser from sizing a buffer by a length the bytes cannot hold is the bound
    // on its allocations below. The walk follows the common encodings and names the element a
    // failed read stopped at; a file it refuses that the parser reads whole is read (the walk
    // misjudged an encoding it does not follow).
    QByteArray declaredSyntax;
    qint64 valueBytes = bytes.size();
    std::optional<std::string> walkRefusal;
    try {
        valueBytes = checkDeclaredLengths(bytes, false, &declaredSyntax);
    } catch (const UnreadableRecordError &) {
        throw;
    } catch (const DicomParseError &e) {
        walkRefusal = e.what();
    }

    // No value the bytes truthfully hold is larger than they are (inflated, for a deflated data
    // set); a request beyond that and the parser's own small tables fails the read.
    const AllocationBound bound(std::size_t(valueBytes) + (std::size_t(1) << 20));
    const auto refusal = [&] {
        return "cannot walk the data set (truncated or damaged): an element declares " + std::to_string(t_refusedBytes) +
               " bytes where the file holds only " + std::to_string(bytes.size());
    };
    DicomFile file;
    file.m_file = std::make_unique<DcmFileFormat>();
    std::optional<std::string> stopped;
    {
        const std::shared_lock strict(g_leniency);
        stopped = readFile(*file.m_file, bytes);
    }
    if (stopped) {
        OFString declared(declaredSyntax.constData());
        if (DcmMetaInfo *meta = file.m_file->getMetaInfo(); meta && declared.empty())
            meta->findAndGetOFString(DCM_TransferSyntaxUID, declared);
        const DcmXfer declaredXfer(declared.c_str());
        // One known fault is read as DCMTK allows: an implicit-VR data set under an explicit-VR
        // syntax. Each element without VR letters is then read in implicit VR.
        if (declaredXfer.getXfer() == EXS_Unknown || !declaredXfer.isExplicitVR() || !startsInImplicitVr(bytes)) {
            if (walkRefusal)
                throw DicomParseError(*walkRefusal);
            if (t_refusedBytes)
                throw DicomParseError(refusal());
            throw DicomParseError(*stopped == kLeftOver ? "cannot walk the data set: " + kLeftOver
                                                        : "cannot walk the data set (truncated or damaged): " + *stopped);
        }
        file.m_file = std::make_unique<DcmFileFormat>();
        const std::unique_lock lenient(g_leniency);
        // Lenient for this one read only, also when it throws.
        struct Leniency {
            Leniency() { dcmAcceptUnexpectedImplicitEncoding.set(OFTrue); }
            ~Leniency() { dcmAcceptUnexpectedImplicitEncoding.set(OFFalse); }
        };
        // Walked as the lenient read reads, before it: it may meet records the strict walk did not.
        std::optional<std::string> lenientRefusal;
        try {
            checkDeclaredLengths(bytes, true);
        } catch (const UnreadableRecordError &) {
            throw;
        } catch (const DicomParseError &lenientWalk) {
            lenientRefusal = lenientWalk.what();
        }
        std::optional<std::string> again;
        t_refusedBytes = 0; // the strict read misread the lengths; the lenient one counts afresh
        {
            const Leniency on;
            again = readFile(*file.m_file, bytes);
        }
        if (again) {
            const std::string cause = lenientRefusal ? *lenientRefusal : t_refusedBytes ? refusal() : *again;
            throw DicomParseError("cannot walk the data set: it is written in implicit VR under the explicit-VR transfer syntax " +
                                  std::string(declared.c_str()) + " and cannot be read that way either: " + cause);
        }
    }

    DcmMetaInfo *meta = file.m_file->getMetaInfo();
    DcmDataset *dataSet = file.m_file->getDataset();
    if (!meta || meta->card() == 0)
        throw DicomParseError("not a DICOM Part 10 file: no file meta information");
    OFString syntax;
    meta->findAndGetOFString(DCM_TransferSyntaxUID, syntax);
    file.m_transferSyntaxUid = QString::fromLatin1(syntax.c_str()).trimmed();
    const DcmXfer xfer(dataSet->getOriginalXfer());
    file.m_bigEndian = xfer.getByteOrder() == EBO_BigEndian;
    // Without a syntax in the meta, the data set was read in the one DCMTK recognised.
    if (file.m_transferSyntaxUid.isEmpty() && xfer.getXfer() != EXS_Unknown)
        file.m_transferSyntaxUid = QString::fromLatin1(xfer.getXferID());
    return file;
}

QByteArray DicomFile::asPart10(const QByteArray &bytes) {
    if (bytes.size() >= 132 && bytes.mid(128, 4) == "DICM")
        return bytes;
    QByteArray syntax, dataSet;
    QByteArray form;
    if (bytes.size() >= 8 && littleEndian(bytes, 0, 2) == 0x0002 && isVr(bytes[4], bytes[5])) {
        const std::optional<qsizetype> end = metaGroupEnd(bytes, 0, &syntax);
        if (!end)
            throw DicomParseError("cannot walk the data set (truncated or damaged): it starts with a meta group "
                                  "without a preamble, and an element of that group runs past the file");
        dataSet = bytes.mid(*end);
        syntax = trimmedValue(syntax);
        form = "a meta group without a preamble";
    } else {
        dataSet = bytes;
        form = "a data set without a meta group";
    }
    if (syntax.isEmpty()) {
        const std::optional<QByteArray> told = bareDataSetSyntax(dataSet);
        if (!told) {
            if (bytes.isEmpty())
                throw DicomParseError("empty file");
            throw DicomParseError("not a DICOM file: no \"DICM\" after a 128-byte preamble, no meta group at its start, "
                                  "and no data set that starts with a group 0008 element");
        }
        syntax = *told;
    }
    // A meta element's length field holds 16 bits.
    constexpr qsizetype kLongestMetaValue = 0xFFFE;
    if (syntax.size() > kLongestMetaValue)
        throw DicomParseError("read as " + form.toStdString() + ": its Transfer Syntax UID is longer than a meta group can hold");
    // Read first under a meta group that names the syntax only, as the parse reads any file, to
    // learn the SOP class and instance the final meta group names.
    QByteArray sopClass, sopInstance;
    try {
        const DicomFile provisional = parse(part10File({}, {}, syntax, dataSet));
        sopClass = trimmedValue(provisional.dataSet().value(Tag{0x0008, 0x0016}).value_or(QByteArray()));
        sopInstance = trimmedValue(provisional.dataSet().value(Tag{0x0008, 0x0018}).value_or(QByteArray()));
    } catch (const DicomParseError &e) {
        throw DicomParseError("read as " + form.toStdString() + " in " + syntax.toStdString() + ": " + e.what());
    }
    if (sopClass.size() > kLongestMetaValue || sopInstance.size() > kLongestMetaValue)
        throw DicomParseError("read as " + form.toStdString() + ": a SOP Class or Instance UID is longer than a meta group can hold");
    return part10File(sopClass, sopInstance, syntax, dataSet);
}

DataSetView DicomFile::dataSet() const { return DataSetView(m_file->getDataset(), m_bigEndian); }

std::optional<Tag> DicomFile::pixelDataTag() const {
    const DataSetView set = dataSet();
    for (Tag tag : {Tag{0x7FE0, 0x0010}, Tag{0x7FE0, 0x0008}, Tag{0x7FE0, 0x0009}})
        if (set.contains(tag))
            return tag;
    return std::nullopt;
}

bool DicomFile::pixelDataStartsAtEnd() const {
    const std::optional<Tag> tag = pixelDataTag();
    if (!tag)
        return false;
    DcmDataset *set = m_file->getDataset();
    DcmElement *element = findElement(set, *tag);
    if (!element || element->getLengthField() != 0)
        return false;
    // Anything encoded after it keeps its value offset inside the file.
    return set->getElement(set->card() - 1) == element;
}

} // namespace tavorin::toolkit

// The parser's value buffers come from nothrow new: bounded while a parse runs on this thread
// (see AllocationBound), else as the standard ones. They forward to the throwing forms, as the
// standard's own do, so any replacement of those still sees every allocation.
void *operator new(std::size_t bytes, const std::nothrow_t &) noexcept {
    if (tavorin::toolkit::refusesAllocation(bytes))
        return nullptr;
    try {
        return ::operator new(bytes);
    } catch (...) {
        return nullptr;
    }
}

void *operator new[](std::size_t bytes, const std::nothrow_t &) noexcept {
    if (tavorin::toolkit::refusesAllocation(bytes))
        return nullptr;
    try {
        return ::operator new[](bytes);
    } catch (...) {
        return nullptr;
    }
}
