#pragma once

#include "store/DicomTagRecord.h"

#include <QByteArray>
#include <QString>

namespace tavorin {

namespace toolkit {
class DicomFile;
}

// Reads every field of DicomTagRecord from a parsed file by its reading rule. NumberOfFrames and
// `frame` are the frame count as far as the pixel data holds it (toolkit::framesHeld), so that no
// reader of the record meets a count the file cannot show; when that lowered the file's Number
// of Frames, `correction` (when given) says so in a sentence. Any thread.
DicomTagRecord readTagRecord(const toolkit::DicomFile &file, QString *correction = nullptr);

// Parses the bytes as a Part 10 file (after toolkit::DicomFile::asPart10, so also a file without
// a preamble or a bare data set) and reads its record. Throws toolkit::DicomParseError.
DicomTagRecord readTagRecord(const QByteArray &bytes, QString *correction = nullptr);

} // namespace tavorin
