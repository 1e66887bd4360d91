#pragma once

#include "toolkit/dicom/PixelBuffer.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/codecs/Codec.h"

#include <QString>

namespace tavorin::toolkit {

// One decoded frame: stored values (before the modality rescale) in their natural type, set by
// Bits Allocated, Pixel Representation and Float Pixel Data; bits above Bits Stored cleared and
// signed values sign-extended. Colour is pixel-interleaved RGB (YBR and planar data converted);
// PALETTE COLOR keeps its indices.
struct DecodedFrame {
    PixelBuffer pixels;
    QString photometric; // "MONOCHROME1", "MONOCHROME2", "RGB" or "PALETTE COLOR"
};

// Decodes frame `frame` (0-based) on the calling thread. Throws DecodeError whose message names
// the frame, the transfer syntax and the cause.
DecodedFrame decodeFrame(const PixelData &data, int frame);

// One JPEG-LS frame (numbered `frame` in the log): CharLS first; a stream it refuses goes to
// DCMTK's JPEG-LS decoder, in a decoder process, before the frame fails, and the log says so.
codecs::DecodedSamples decodeJpegLsFrame(std::span<const std::uint8_t> encoded, const PixelModule &module, int frame);

// The natural sample type of the module's stored values.
SampleType naturalType(const PixelModule &module);

// PALETTE COLOR indices looked up in the module's palettes: RGB, 8-bit when the palettes are.
PixelBuffer paletteToRgb(const PixelView &indices, const PixelModule &module);
// One table's entry for a stored index: indices below the first mapped value take the first
// entry, above the table the last.
quint16 paletteEntry(const PaletteLut &lut, qint64 index);

} // namespace tavorin::toolkit
