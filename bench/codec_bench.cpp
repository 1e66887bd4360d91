// Decode speed against the codec library alone, in one process and run: every frame of each file
// decoded through decodeFrame (as the viewer decodes: JPEG 2000, HTJ2K and JPEG-LS in decoder processes)
// and through the bare library call on the same code stream, each into a fresh buffer per frame,
// on this thread. Rounds alternate between the two; the best round of each counts.
// Prints per file: syntax, both rates, their ratio (goal >= 0.9) and the reference used; for JPEG
// 2000, HTJ2K and JPEG-LS also decodeFrame in this process, and for HTJ2K OpenJPH's rate for comparison.
// usage: codec-bench [--rounds N] FILE...
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/codecs/Codec.h"
#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <charls/charls.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdijg12.h>
#include <dcmtk/dcmjpeg/djdijg16.h>
#include <dcmtk/dcmjpeg/djdijg8.h>
#include <openjpeg.h>
#include <openjph/ojph_arch.h> // before the others: it defines their export macro
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_params.h>

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using namespace tavorin::toolkit;

namespace {

using Frame = std::span<const std::uint8_t>;
// One bare decode: returns a byte of the output so that nothing is optimised away.
using Bare = std::function<std::uint8_t(Frame, const PixelModule &)>;

// Plain new[] leaves the bytes uninitialised, where std::make_unique would zero them first; the
// timed reference decodes so pay for an allocation but not for a fill.
std::unique_ptr<std::uint8_t[]> fresh(size_t bytes) { return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[bytes]); }

// Decodes row by row through libjpeg's own call sequence. The error manager has to be in place
// before jpeg_create_decompress, which may already report through it.
std::uint8_t bareLibjpeg(Frame frame, const PixelModule &) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, frame.data(), static_cast<unsigned long>(frame.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    // The output dimensions are final only after jpeg_start_decompress, so the buffer is sized
    // here and not from the header. A 512-pixel row of 3 components gives a stride of 1536 bytes.
    const size_t stride = size_t(info.output_width) * size_t(info.output_components);
    auto out = fresh(stride * info.output_height);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and moves
        // this row pointer on.
        JSAMPROW row = out.get() + size_t(info.output_scanline) * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out[0];
}

// DCMTK has a separate decoder class for each range of sample depths, so the precision in the
// frame's own header picks one, not the data set's bit fields: 8 takes the first, 10 or 12 the
// second, 16 the third. The photometric interpretation only tells the decoder whether the samples
// are YBR.
std::uint8_t bareDcmtkJpeg(Frame frame, const PixelModule &m) {
    const DJCodecParameter parameters(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_colorByPixel);
    const codecs::JpegFrameHeader header = codecs::readJpegFrameHeader(frame);
    const bool ybr = m.photometric.startsWith(QLatin1String("YBR"));
    std::unique_ptr<DJDecoder> decoder;
    if (header.precision <= 8)
        decoder = std::make_unique<DJDecompressIJG8Bit>(parameters, ybr);
    else if (header.precision <= 12)
        decoder = std::make_unique<DJDecompressIJG12Bit>(parameters, ybr);
    else
        decoder = std::make_unique<DJDecompressIJG16Bit>(parameters, ybr);
    // The decoder gives its own sample width, so the buffer is right for whichever class was
    // chosen: a 512 x 512 frame of one sample per pixel at 2 bytes takes 524288 bytes.
    const size_t bytes = size_t(m.samplesPerFrame()) * size_t(decoder->bytesPerSample());
    auto out = fresh(bytes);
    decoder->init();
    decoder->decode(const_cast<Uint8 *>(frame.data()), Uint32(frame.size()), out.get(), Uint32(bytes), OFFalse);
    return out[0];
}

// The last constructor argument makes CharLS read the header at once; destination_size depends on
// that.
std::uint8_t bareCharls(Frame frame, const PixelModule &) {
    charls::jpegls_decoder decoder(frame.data(), frame.size(), true);
    const size_t bytes = decoder.destination_size();
    auto out = fresh(bytes);
    decoder.decode(out.get(), bytes);
    return out[0];
}

// Read cursor over a frame in memory, handed to OpenJPEG's callbacks as their user pointer. It
// does not own the bytes, so the frame must outlive the stream.
struct MemoryStream {
    const std::uint8_t *data;
    OPJ_SIZE_T size, position;
};

// Feeds OpenJPEG a raw code stream, without a JP2 wrapper, through three memory callbacks.
// OpenJPEG allocates the component arrays itself, so fresh is not needed here; the result is the
// low byte of the first sample.
std::uint8_t bareOpenJpeg(Frame frame, const PixelModule &) {
    opj_codec_t *codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_setup_decoder(codec, &parameters);
    MemoryStream source{frame.data(), frame.size(), 0};
    opj_stream_t *stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    // No free function is given because source lives on this stack frame; the stream must not try
    // to release it.
    opj_stream_set_user_data(stream, &source, nullptr);
    opj_stream_set_user_data_length(stream, frame.size());
    opj_stream_set_read_function(stream, [](void *buffer, OPJ_SIZE_T bytes, void *user) -> OPJ_SIZE_T {
        auto *s = static_cast<MemoryStream *>(user);
        // OpenJPEG takes -1, not 0, as the end of the stream.
        if (s->position >= s->size)
            return OPJ_SIZE_T(-1);
        // The last read is usually short: with 1000 bytes and position 900, a request for 400
        // copies 100.
        const OPJ_SIZE_T n = std::min(bytes, s->size - s->position);
        std::memcpy(buffer, s->data + s->position, n);
        s->position += n;
        return n;
    });
    opj_stream_set_skip_function(stream, [](OPJ_OFF_T bytes, void *user) -> OPJ_OFF_T {
        auto *s = static_cast<MemoryStream *>(user);
        // Clamping keeps position within 0 to size. The read callback subtracts position from size
        // in unsigned arithmetic.
        s->position = OPJ_SIZE_T(std::clamp<OPJ_OFF_T>(OPJ_OFF_T(s->position) + bytes, 0, OPJ_OFF_T(s->size)));
        return bytes;
    });
    opj_stream_set_seek_function(stream, [](OPJ_OFF_T to, void *user) -> OPJ_BOOL {
        // A target past the end needs no clamp, since the read callback answers end of stream for
        // any position at or beyond size.
        static_cast<MemoryStream *>(user)->position = OPJ_SIZE_T(to);
        return OPJ_TRUE;
    });
    opj_image_t *image = nullptr;
    opj_read_header(stream, codec, &image);
    opj_decode(codec, stream, image);
    opj_end_decompress(codec, stream);
    const std::uint8_t first = std::uint8_t(image->comps[0].data[0]);
    opj_image_destroy(image);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return first;
}

// Pulls the image from OpenJPH line by line and copies each line out, because the line buffer
// belongs to the codestream and is not kept for the caller.
std::uint8_t bareOpenJph(Frame frame, const PixelModule &m) {
    ojph::mem_infile file;
    file.open(frame.data(), frame.size());
    ojph::codestream codestream;
    codestream.read_headers(&file);
    codestream.create();
    // Samples are stored as 16 bits whatever their depth, hence the fixed factor of 2.
    auto out = fresh(size_t(m.samplesPerFrame()) * 2);
    auto *dst = reinterpret_cast<std::uint16_t *>(out.get());
    for (int row = 0; row < m.rows; ++row) {
        ojph::ui32 component;
        ojph::line_buf *line = codestream.pull(component);
        const ojph::si32 *src = line->i32;
        // The library's samples are 32-bit signed; the cast keeps the low 16 bits, so -1 is stored
        // as 65535.
        for (int c = 0; c < m.columns; ++c)
            dst[size_t(row) * size_t(m.columns) + size_t(c)] = std::uint16_t(src[c]);
    }
    codestream.close();
    return out[0];
}

// The plain loop: each PackBits segment unpacked straight into its byte of the samples.
std::uint8_t bareRle(Frame frame, const PixelModule &m) {
    const int bytes = m.bitsAllocated / 8;
    // step is the distance from one pixel to the next in the interleaved output: 2 for 16-bit
    // grey, 3 for 8-bit RGB.
    const size_t pixels = size_t(m.rows) * size_t(m.columns), step = size_t(bytes) * size_t(m.samplesPerPixel);
    auto out = fresh(pixels * step);
    // Reads a little-endian 32-bit header field byte by byte, which works at any alignment and on
    // any host.
    const auto at = [&](size_t i) {
        return std::uint32_t(frame[i]) | std::uint32_t(frame[i + 1]) << 8 | std::uint32_t(frame[i + 2]) << 16 |
               std::uint32_t(frame[i + 3]) << 24;
    };
    // The header holds the segment count first and then one offset for each segment, so the offset
    // of segment s is at byte 4 + 4 * s.
    const std::uint32_t segments = at(0);
    for (std::uint32_t s = 0; s < segments; ++s) {
        size_t i = at(4 + 4 * s);
        // A segment has no length of its own: it ends where the next one starts, and the last ends
        // with the frame.
        const size_t end = s + 1 < segments ? at(8 + 4 * s) : frame.size();
        // Segments run sample by sample, most significant byte first, while the output is little
        // endian, so the byte index is reversed within a sample. For 16-bit grey, segment 0 starts
        // at byte 1 and segment 1 at byte 0; for 8-bit RGB, segment 2 starts at byte 2.
        std::uint8_t *dst = out.get() + (s / bytes) * bytes + (bytes - 1 - s % bytes);
        size_t o = 0;
        // Stopping at the pixel count leaves a padding byte at the end of a segment unread.
        while (o < pixels && i < end) {
            const int header = std::int8_t(frame[i++]);
            if (header >= 0) {
                // A header of n >= 0 announces n + 1 literal bytes: 2 copies three.
                for (int k = 0; k <= header; ++k)
                    dst[(o++) * step] = frame[i++];
            } else if (header != -128) {
                // A negative header repeats the next byte 1 - header times: -3 writes four copies.
                // -128 is a no-op in PackBits and consumes nothing more.
                const std::uint8_t value = frame[i++];
                for (int k = 0; k < 1 - header; ++k)
                    dst[(o++) * step] = value;
            }
        }
    }
    return out[0];
}

// A null name means that there is nothing to compare with, and decode is then empty; main checks
// the name before it calls decode.
struct Reference {
    const char *name;
    Bare decode;
};

// Chooses the reference once per file, from the syntax and, for JPEG, from the first frame's
// header.
Reference referenceFor(const PixelData &pixels, Frame first) {
    switch (pixels.syntax().codec) {
    case PixelCodec::JpegProcess1:
    case PixelCodec::JpegProcess2_4:
    case PixelCodec::JpegLossless: {
        const codecs::JpegFrameHeader header = codecs::readJpegFrameHeader(first);
        // Only lossy 8-bit frames go to libjpeg-turbo; lossless frames and other precisions, such
        // as 12 bits, go to DCMTK.
        if (header.precision == 8 && !header.lossless())
            return {"libjpeg-turbo", bareLibjpeg};
        return {"DCMTK IJG", bareDcmtkJpeg};
    }
    case PixelCodec::JpegLs: return {"CharLS", bareCharls};
    case PixelCodec::Jpeg2000:
    case PixelCodec::Htj2k: return {"OpenJPEG", bareOpenJpeg};
    case PixelCodec::Rle: return {"plain RLE loop", bareRle};
    case PixelCodec::Native: break;
    }
    return {nullptr, {}};
}

// Frames per second of one pass over every frame.
double rate(int frames, const std::function<void()> &pass) {
    QElapsedTimer timer;
    timer.start();
    pass();
    // 20 frames in 0.5 s give 40.
    return frames / (double(timer.nsecsElapsed()) / 1e9);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int rounds = 5;
    QStringList files;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        // Text that is no number converts to 0 and is raised to one round. A trailing --rounds
        // without a value is taken as a file name.
        if (arg == QLatin1String("--rounds") && !args.isEmpty())
            rounds = std::max(1, args.takeFirst().toInt());
        else
            files << arg;
    }
    std::printf("%-22s %10s %10s %6s  %s\n", "file", "ours fps", "bare fps", "ratio", "reference (goal >= 0.90)");
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: cannot read\n", qPrintable(path));
            return 1;
        }
        try {
            auto parsed = std::make_shared<const DicomFile>(DicomFile::parse(file.readAll()));
            const auto pixels = PixelData::from(parsed);
            const int frames = pixels->frameCount();
            // Each frame gets its own scratch vector, as the span from encodedFrame may point into
            // it; scratch must therefore live as long as encoded. Collecting the code streams here
            // keeps that work out of the bare timings.
            std::vector<std::vector<std::uint8_t>> scratch(static_cast<size_t>(frames));
            std::vector<Frame> encoded;
            for (int k = 0; k < frames; ++k)
                encoded.push_back(pixels->encodedFrame(k, scratch[size_t(k)]));
            const Reference reference = referenceFor(*pixels, encoded.front());
            if (!reference.name) {
                std::fprintf(stderr, "%s: no bare reference for %s\n", qPrintable(path), pixels->syntax().name);
                return 1;
            }
            const PixelCodec codec = pixels->syntax().codec;
            const bool isolated = codec == PixelCodec::Jpeg2000 || codec == PixelCodec::Htj2k || codec == PixelCodec::JpegLs;
            // Volatile, so the compiler has to keep every decode whose byte is added to it; the
            // sum itself means nothing.
            volatile std::uint8_t sink = 0;
            const auto ours = [&] {
                for (int k = 0; k < frames; ++k)
                    sink = sink + decodeFrame(*pixels, k).pixels.view().data[0];
            };
            const auto bare = [&](const Bare &decode) {
                // decode is copied into the returned closure because the argument can be a
                // temporary, as with bareOpenJph below; the rest is captured by reference and
                // outlives the rounds.
                return [&, decode] {
                    for (int k = 0; k < frames; ++k)
                        sink = sink + decode(encoded[size_t(k)], pixels->module());
                };
            };
            ours(); // warm-up: decoder processes start, the heap settles
            // Rates only grow from 0, so an ojphBest still at 0 after the rounds means that
            // OpenJPH was not measured, and its line is left out.
            double oursBest = 0, bareBest = 0, insideBest = 0, ojphBest = 0;
            for (int r = 0; r < rounds; ++r) {
                oursBest = std::max(oursBest, rate(frames, ours));
                bareBest = std::max(bareBest, rate(frames, bare(reference.decode)));
                if (isolated) {
                    // The switch is on the shared instance, so it must be turned back on before
                    // the next round, or the main figure would also be measured in this process.
                    DecoderProcesses::shared().setIsolated(false);
                    insideBest = std::max(insideBest, rate(frames, ours));
                    DecoderProcesses::shared().setIsolated(true);
                }
                if (pixels->syntax().codec == PixelCodec::Htj2k)
                    ojphBest = std::max(ojphBest, rate(frames, bare(bareOpenJph)));
            }
            const QByteArray name = QFileInfo(path).fileName().toUtf8();
            // The ratio divides the two best rates, which may come from different rounds: 45
            // against 50 frames per second prints 0.90.
            std::printf("%-22s %10.1f %10.1f %6.2f  %s; %s, %d frames %d x %d\n", name.constData(), oursBest, bareBest,
                        oursBest / bareBest, reference.name, pixels->syntax().name, frames, pixels->module().columns,
                        pixels->module().rows);
            if (isolated)
                std::printf("%-22s %10.1f %10.1f %6.2f  %s; decodeFrame in this process, without decoder processes\n",
                            name.constData(), insideBest, bareBest, insideBest / bareBest, reference.name);
            if (ojphBest > 0)
                std::printf("%-22s %10.1f %10.1f %6.2f  OpenJPH, for comparison (not the library used)\n", name.constData(),
                            oursBest, ojphBest, oursBest / ojphBest);
        } catch (const std::exception &e) {
            // An exception from parsing or decoding ends the whole run with status 1; later files
            // are not measured.
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
            return 1;
        }
    }
    return 0;
}
