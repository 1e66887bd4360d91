#pragma once

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tavorin::toolkit {

// The natural type of one stored sample.
enum class SampleType : quint8 { UInt8, Int8, UInt16, Int16, UInt32, Int32, Float32, Float64 };

int bytesPerSample(SampleType type);
bool isSigned(SampleType type);
bool isFloat(SampleType type);
// The NumPy type string of the sample ("<u2", "<f4", ...), little endian.
const char *numpyType(SampleType type);

// Calls f(T{}) with T the C++ type of `type`.
template <typename F>
decltype(auto) visitSampleType(SampleType type, F &&f) {
    switch (type) {
    case SampleType::UInt8: return f(std::uint8_t{});
    case SampleType::Int8: return f(std::int8_t{});
    case SampleType::UInt16: return f(std::uint16_t{});
    case SampleType::Int16: return f(std::int16_t{});
    case SampleType::UInt32: return f(std::uint32_t{});
    case SampleType::Int32: return f(std::int32_t{});
    case SampleType::Float32: return f(float{});
    case SampleType::Float64: break;
    }
    return f(double{});
}

// A non-owning view of one frame's samples: rows x columns pixels, samplesPerPixel samples each,
// interleaved (R G B R G B ...), rows packed without padding, host byte order. Valid while the
// owner lives; readable from any thread.
struct PixelView {
    SampleType type = SampleType::UInt8;
    int rows = 0;
    int columns = 0;
    int samplesPerPixel = 1;
    const std::uint8_t *data = nullptr;

    qsizetype sampleCount() const { return qsizetype(rows) * columns * samplesPerPixel; }
    qsizetype byteCount() const { return sampleCount() * bytesPerSample(type); }
    template <typename T>
    const T *as() const { return reinterpret_cast<const T *>(data); }
};

// Owns the samples of one frame, laid out as PixelView describes. Move-only. The samples are on
// the heap, or in storage handed over by `adopt` (a mapping shared with a decoder process).
class PixelBuffer {
public:
    // Gives the storage back; called once, from whichever thread drops the buffer last.
    using Release = std::function<void(std::uint8_t *)>;

    PixelBuffer() = default;
    PixelBuffer(SampleType type, int rows, int columns, int samplesPerPixel);
    // Takes `data` (at least byteCount() bytes, writable) as the samples; `release` frees it.
    static PixelBuffer adopt(SampleType type, int rows, int columns, int samplesPerPixel, std::uint8_t *data,
                             Release release);

    PixelView view() const { return {m_type, m_rows, m_columns, m_samples, m_data.get()}; }
    std::uint8_t *data() { return m_data.get(); }
    template <typename T>
    T *as() { return reinterpret_cast<T *>(m_data.get()); }

    // Reads the same bytes as another type of the same width (signed for unsigned, say).
    void reinterpretAs(SampleType type) {
        Q_ASSERT(bytesPerSample(type) == bytesPerSample(m_type));
        m_type = type;
    }

    SampleType type() const { return m_type; }
    int rows() const { return m_rows; }
    int columns() const { return m_columns; }
    int samplesPerPixel() const { return m_samples; }
    qsizetype sampleCount() const { return view().sampleCount(); }
    qsizetype byteCount() const { return view().byteCount(); }
    bool isNull() const { return !m_data; }

private:
    SampleType m_type = SampleType::UInt8;
    int m_rows = 0;
    int m_columns = 0;
    int m_samples = 1;
    struct Deleter {
        Release release; // empty: allocated by new[]
        void operator()(std::uint8_t *p) const {
            if (release)
                release(p);
            else
                delete[] p;
        }
    };
    std::unique_ptr<std::uint8_t[], Deleter> m_data;
};

} // namespace tavorin::toolkit
