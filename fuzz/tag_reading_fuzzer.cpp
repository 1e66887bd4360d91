// libFuzzer target: any bytes through the Part 10 form, its parsing and the tag-record reading rules must end
// in a record or a DicomParseError, never a crash, a hang or a leak.
#include "store/TagReader.h"
#include "toolkit/dicom/DicomFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const tavorin::toolkit::DicomFile file = tavorin::toolkit::DicomFile::parse(tavorin::toolkit::DicomFile::asPart10(bytes));
        const tavorin::DicomTagRecord record = tavorin::readTagRecord(file);
        (void)record.toJson();
        (void)file.pixelDataStartsAtEnd();
    } catch (const tavorin::toolkit::DicomParseError &) {
    }
    return 0;
}
