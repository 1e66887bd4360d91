#pragma once

#include "store/DicomTagRecord.h"

#include <QByteArray>

namespace tavorin {

namespace toolkit {
class DicomFile;
}

// Reads every field of DicomTagRecord from a parsed file by its reading rule; `frame` is set to
// the frame count. Any thread.
DicomTagRecord readTagRecord(const toolkit::DicomFile &file);

// Parses the bytes as a Part 10 file and reads its record. Throws toolkit::DicomParseError.
DicomTagRecord readTagRecord(const QByteArray &bytes);

} // namespace tavorin
