#include "toolkit/dicom/DicomFile.h"

#include <dcmtk/dcmdata/dcbytstr.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <atomic>
#include <cstdint>
#include <mutex>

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
} // namespace

std::uint64_t DicomFile::parses() { return g_parses.load(std::memory_order_relaxed); }

DicomFile DicomFile::parse(const QByteArray &bytes) {
    g_parses.fetch_add(1, std::memory_order_relaxed);
    quietDcmtk();
    if (bytes.size() < 132)
        throw DicomParseError(bytes.isEmpty() ? "empty file" : "not a DICOM Part 10 file: shorter than its preamble");
    if (bytes.mid(128, 4) != "DICM")
        throw DicomParseError("not a DICOM Part 10 file: no \"DICM\" after the 128-byte preamble");

    DicomFile file;
    file.m_file = std::make_unique<DcmFileFormat>();
    DcmInputBufferStream stream;
    stream.setBuffer(bytes.constData(), offile_off_t(bytes.size()));
    stream.setEos();
    file.m_file->transferInit();
    const OFCondition status = file.m_file->read(stream, EXS_Unknown, EGL_noChange, DCM_MaxReadLength);
    file.m_file->transferEnd();
    if (status.bad())
        throw DicomParseError(std::string("cannot walk the data set (truncated or damaged): ") + status.text());
    if (!stream.eos() || stream.avail() != 0)
        throw DicomParseError("cannot walk the data set: bytes left over after it");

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

DataSetView DicomFile::dataSet() const { return DataSetView(m_file->getDataset(), m_bigEndian); }

std::optional<Tag> DicomFile::pixelDataTag() const {
    const DataSetView set = dataSet();
    for (Tag tag : {Tag{0x7FE0, 0x0010}, Tag{0x7FE0, 0x0008}})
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
