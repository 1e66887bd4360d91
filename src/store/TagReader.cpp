/*
 * Fills a DicomTagRecord by walking the tagFields table, where an entry gives the tag, the reading
 * rule and the record member to set. The frame count is settled last, against the pixel data. The
 * overload for raw bytes only parses and then takes the same path.
 */
#include "store/TagReader.h"

#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/PixelData.h"

namespace tavorin {

DicomTagRecord readTagRecord(const toolkit::DicomFile &file, QString *correction) {
    using toolkit::Tag;
    DicomTagRecord record;
    const toolkit::DataSetView dataSet = file.dataSet();
    const std::optional<toolkit::DataSetView> radiopharmaceutical = dataSet.item(Tag{0x0054, 0x0016}, 0);
    for (const TagField &field : tagFields()) {
        const toolkit::DataSetView *source = &dataSet;
        if (field.inRadiopharmaceuticalItem) {
            if (!radiopharmaceutical)
                continue;
            source = &*radiopharmaceutical;
        }
        const Tag tag{field.group, field.element};
        // This value is binary, not text, so it is read before the byte-value path; the
        // UnsignedShort case in the switch below is there only for completeness.
        if (field.readAs == ReadAs::UnsignedShort) {
            if (const std::optional<quint16> v = source->uint16(tag))
                record.*field.number = double(*v);
            continue;
        }
        const std::optional<QByteArray> value = source->value(tag);
        // A missing or empty value leaves the member as the record was created.
        if (!value || value->isEmpty())
            continue;
        switch (field.readAs) {
        case ReadAs::Text: record.*field.text = readTextValue(*value); break;
        case ReadAs::IntegerString: record.*field.number = readIntegerString(*value); break;
        case ReadAs::DecimalString: record.*field.number = readDecimalString(*value); break;
        case ReadAs::UnsignedShort: break;
        }
    }
    const int declared = record.frameCount();
    const int held = toolkit::framesHeld(file, declared);
    // Must run before NumberOfFrames is overwritten, as the message quotes the old number: 10
    // declared and 1 held gives "Number of Frames 10 corrected to 1: the pixel data holds 1
    // frame".
    if (held < declared && correction)
        *correction = QStringLiteral("Number of Frames %1 corrected to %2: the pixel data holds %2 frame%3")
                          .arg(QString::number(*record.NumberOfFrames, 'g', 15))
                          .arg(held)
                          .arg(held == 1 ? QString() : QStringLiteral("s"));
    record.NumberOfFrames = held;
    record.frame = held;
    return record;
}

DicomTagRecord readTagRecord(const QByteArray &bytes, QString *correction) {
    return readTagRecord(toolkit::DicomFile::parse(toolkit::DicomFile::asPart10(bytes)), correction);
}

} // namespace tavorin
