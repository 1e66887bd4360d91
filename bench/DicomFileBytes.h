// A data set built in memory, as the bytes of a Part 10 file (explicit VR little endian).
#pragma once

#include <QByteArray>

#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcostrmb.h>

#include <vector>

namespace tavorin::bench {

// `file` must fit in 64 KiB.
inline QByteArray part10Bytes(DcmFileFormat &file) {
    file.validateMetaInfo(EXS_LittleEndianExplicit);
    std::vector<char> buffer(64 * 1024);
    DcmOutputBufferStream out(buffer.data(), buffer.size());
    file.transferInit();
    file.write(out, EXS_LittleEndianExplicit, EET_ExplicitLength, nullptr);
    file.transferEnd();
    void *data = nullptr;
    offile_off_t length = 0;
    out.flushBuffer(data, length);
    return QByteArray(static_cast<const char *>(data), qsizetype(length));
}

} // namespace tavorin::bench
