#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class DcmFileFormat;
class DcmItem;

namespace tavorin::toolkit {

// A file that could not be parsed; the message names the problem.
class DicomParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A data element tag (group, element).
struct Tag {
    quint16 group;
    quint16 element;
};

// A non-owning view of one data set (the file's, or an item of a sequence) inside a parsed
// DicomFile. Valid while the file lives.
class DataSetView {
public:
    explicit DataSetView(DcmItem *item, bool bigEndian) : m_item(item), m_bigEndian(bigEndian) {}

    bool contains(Tag tag) const;
    // The value bytes of a non-sequence element as the file holds them (string values
    // verbatim; binary values in the transfer syntax's byte order); none when absent.
    std::optional<QByteArray> value(Tag tag) const;
    // The first two bytes of the value as an unsigned integer in the file's byte order.
    std::optional<quint16> uint16(Tag tag) const;
    // The values of a 16-bit binary element (US, SS, OW) as words, bit for bit, in host order;
    // none when absent or not 16-bit.
    std::optional<std::vector<quint16>> words(Tag tag) const;
    // The item `index` of a sequence element, when there is one.
    std::optional<DataSetView> item(Tag sequence, unsigned long index) const;
    // The element's value length as the data set holds it; none when absent.
    std::optional<quint32> length(Tag tag) const;

    DcmItem *raw() const { return m_item; }

private:
    DcmItem *m_item;
    bool m_bigEndian;
};

// A DICOM Part 10 file parsed from memory: 128-byte preamble, "DICM", the file meta
// information, then the whole data set in its transfer syntax (sequences and undefined
// lengths walked). Owns the parsed tree; the bytes are copied by the parser. Not thread-safe;
// separate instances may be used on separate threads.
class DicomFile {
public:
    // Throws DicomParseError naming the problem: not Part 10, truncated, cannot be walked; also
    // for whatever the underlying reader throws on a damaged file. Throws nothing else.
    static DicomFile parse(const QByteArray &bytes);
    // The file as a Part 10 file. Part 10 bytes come back as they are. Two forms other readers
    // open get a preamble and a meta group built from their data set, whose bytes stay as they
    // are: a file that starts with its meta group (no preamble, no "DICM"), and a bare data set
    // that starts with a group 0008 element, in implicit VR little endian, explicit VR little
    // endian or explicit VR big endian (told from its first element). The meta group names what
    // the data set holds of its SOP class and instance. Throws DicomParseError for any other
    // bytes and for a data set that cannot be walked (as parse does). Any thread.
    static QByteArray asPart10(const QByteArray &bytes);
    // How many parses this process has started, on any thread: what tests and benchmarks count.
    static std::uint64_t parses();

    DicomFile(DicomFile &&) noexcept;
    DicomFile &operator=(DicomFile &&) noexcept;
    ~DicomFile();

    DataSetView dataSet() const;
    QString transferSyntaxUid() const { return m_transferSyntaxUid; }
    bool bigEndian() const { return m_bigEndian; }

    // The pixel data element, (7FE0,0010), else (7FE0,0008) Float or (7FE0,0009) Double Float Pixel Data.
    std::optional<Tag> pixelDataTag() const;
    // Whether the pixel data's value would start at or past the end of the file: a zero-length
    // pixel data element with nothing after it.
    bool pixelDataStartsAtEnd() const;

private:
    DicomFile() = default;
    static DicomFile parseUnguarded(const QByteArray &bytes);

    std::unique_ptr<DcmFileFormat> m_file;
    QString m_transferSyntaxUid;
    bool m_bigEndian = false;
};

} // namespace tavorin::toolkit
