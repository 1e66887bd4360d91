/*
 * Answers questions about a run-time sample type by running a generic lambda on a value of its C++
 * type, and creates the buffers sized from those answers. A buffer allocates its own bytes or
 * takes over a caller's, and its deleter remembers which.
 */
#include "toolkit/dicom/PixelBuffer.h"

namespace tavorin::toolkit {

int bytesPerSample(SampleType type) {
    return visitSampleType(type, [](auto v) { return int(sizeof(v)); });
}

bool isSigned(SampleType type) {
    return visitSampleType(type, [](auto v) { return std::is_signed_v<decltype(v)>; });
}

bool isFloat(SampleType type) {
    return visitSampleType(type, [](auto v) { return std::is_floating_point_v<decltype(v)>; });
}

const char *numpyType(SampleType type) {
    switch (type) {
    case SampleType::UInt8: return "|u1";
    case SampleType::Int8: return "|i1";
    case SampleType::UInt16: return "<u2";
    case SampleType::Int16: return "<i2";
    case SampleType::UInt32: return "<u4";
    case SampleType::Int32: return "<i4";
    case SampleType::Float32: return "<f4";
    case SampleType::Float64: break;
    }
    return "<f8";
}

// Each factor is widened to size_t first, so the product is not formed in int: 512 x 512 x 1 of
// Int16 gives 524288 bytes. The samples start uninitialised, so a decoder must write them all.
PixelBuffer::PixelBuffer(SampleType type, int rows, int columns, int samplesPerPixel)
    : m_type(type), m_rows(rows), m_columns(columns), m_samples(samplesPerPixel),
      m_data(new std::uint8_t[size_t(rows) * size_t(columns) * size_t(samplesPerPixel) * size_t(bytesPerSample(type))]) {}

PixelBuffer PixelBuffer::adopt(SampleType type, int rows, int columns, int samplesPerPixel, std::uint8_t *data,
                               Release release) {
    PixelBuffer out;
    out.m_type = type;
    out.m_rows = rows;
    out.m_columns = columns;
    out.m_samples = samplesPerPixel;
    out.m_data = std::unique_ptr<std::uint8_t[], Deleter>(data, Deleter{std::move(release)});
    return out;
}

} // namespace tavorin::toolkit
