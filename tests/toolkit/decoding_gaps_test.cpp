// Two decoding gaps found on real files: JPEG-LS streams that CharLS refuses and DCMTK's decoder
// reads, and segmented palettes.
#include "support/DicomFixture.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

QStringList logged;

void keepMessage(QtMsgType, const QMessageLogContext &, const QString &message) { logged << message; }

std::shared_ptr<const PixelData> pixelsOf(const QByteArray &bytes) {
    return PixelData::from(std::make_shared<const DicomFile>(DicomFile::parse(bytes)));
}

// A JPEG-LS stream of DCMTK's encoder with a fill byte (0x00) before its end-of-image marker, as some
// older encoders pad a stream to even length: CharLS refuses it, DCMTK's decoder reads it, in this
// process (the fuzzers) and in a decoder process (the viewer) alike, and the log names the decoder.
TEST(JpegLsFallbackTest, a_fill_byte_before_the_end_goes_to_dcmtk_in_and_out_of_process) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Whether CharLS stumbles on the fill byte depends on where the scan's last bits fall, and DCMTK
    // takes it for data after a final 0xFF: these two scans end where both behave as on the real files.
    for (const auto &[samples, side] : {std::pair{1, 16}, std::pair{3, 32}}) {
        SCOPED_TRACE(samples);
        DicomFixture f;
        f.set(0x0028, 0x0010, QByteArray::number(side)).set(0x0028, 0x0011, QByteArray::number(side)).set(0x0028, 0x0002, QByteArray::number(samples));
        f.set(0x0028, 0x0004, samples == 3 ? "RGB" : "MONOCHROME2").set(0x0028, 0x0006, "0");
        QList<quint16> values;
        for (int i = 0; i < side * side * samples; ++i)
            values << quint16((i * 611) % 4096);
        f.set(0x0028, 0x0101, "12").set(0x0028, 0x0102, "11").pixelValues(values);
        QFile source(dir.filePath("source.dcm"));
        ASSERT_TRUE(source.open(QIODevice::WriteOnly));
        source.write(f.bytes());
        source.close();
        QProcess encoder;
        encoder.start("dcmcjpls", {"+el", source.fileName(), dir.filePath("jls.dcm")});
        ASSERT_TRUE(encoder.waitForFinished()) << "dcmcjpls did not run";
        ASSERT_EQ(encoder.exitCode(), 0) << encoder.readAllStandardError().toStdString();
        QFile encoded(dir.filePath("jls.dcm"));
        ASSERT_TRUE(encoded.open(QIODevice::ReadOnly));
        const auto jls = pixelsOf(encoded.readAll());
        std::vector<std::uint8_t> scratch;
        const std::span<const std::uint8_t> clean = jls->encodedFrame(0, scratch);
        std::vector<std::uint8_t> padded(clean.begin(), clean.end());
        ASSERT_GE(padded.size(), 4u);
        ASSERT_EQ(padded.back(), 0xD9);
        padded.insert(padded.end() - 2, 0x00);

        const PixelModule &m = jls->module();
        try {
            (void)codecs::decodeJpegLs(padded, m);
            ADD_FAILURE() << "CharLS read the fill byte";
        } catch (const codecs::StreamRefused &e) {
            EXPECT_NE(std::string(e.what()).find("leading start byte (0xFF)"), std::string::npos) << e.what();
        }
        const DecodedFrame original = decodeFrame(*pixelsOf(f.bytes()), 0);
        const PixelView want = original.pixels.view();
        for (const bool isolated : {false, true}) {
            SCOPED_TRACE(isolated ? "decoder process" : "this process");
            DecoderProcesses::shared().setIsolated(isolated);
            logged.clear();
            const QtMessageHandler previous = qInstallMessageHandler(keepMessage);
            const codecs::DecodedSamples decoded = decodeJpegLsFrame(padded, m, 3);
            qInstallMessageHandler(previous);
            const PixelView got = decoded.pixels.view();
            ASSERT_EQ(got.byteCount(), want.byteCount());
            EXPECT_EQ(std::memcmp(got.data, want.data, size_t(want.byteCount())), 0);
            ASSERT_EQ(logged.size(), 1);
            EXPECT_TRUE(logged[0].contains("JPEG-LS frame 3 decoded by DCMTK's JPEG-LS decoder")) << logged[0].toStdString();
            EXPECT_TRUE(logged[0].contains("0xFF")) << logged[0].toStdString();
        }
        // A stream neither reads fails with both decoders' reasons.
        padded.resize(padded.size() / 2);
        try {
            (void)decodeJpegLsFrame(padded, m, 0);
            ADD_FAILURE() << "decoded half a stream";
        } catch (const DecodeError &e) {
            EXPECT_NE(std::string(e.what()).find("(DCMTK's decoder: "), std::string::npos) << e.what();
        }
    }
}

// Segmented palettes by hand: their expansion, or the fault that refuses them.
TEST(SegmentedPaletteTest, expands_discrete_linear_and_indirect_segments_and_refuses_malformed_ones) {
    const struct {
        const char *what;
        std::vector<quint16> units;
        int entries, bits;
        std::vector<quint16> expanded; // empty: refused
        const char *fault;
    } cases[] = {
        {"discrete", {0, 3, 10, 20, 30}, 3, 16, {10, 20, 30}, nullptr},
        {"linear up from the previous entry", {0, 1, 0, 1, 4, 100}, 5, 16, {0, 25, 50, 75, 100}, nullptr},
        {"linear down, rounded to nearest", {0, 1, 10, 1, 3, 0}, 4, 16, {10, 7, 3, 0}, nullptr},
        {"linear halves round up", {0, 1, 0, 1, 2, 1}, 3, 16, {0, 1, 1}, nullptr},
        {"indirect copies a discrete and a linear run", {0, 2, 5, 6, 1, 2, 10, 2, 2, 0, 0}, 8, 16,
         {5, 6, 8, 10, 5, 6, 8, 10}, nullptr},
        {"a copied linear segment starts from the entry before the copy", {0, 1, 0, 1, 2, 100, 0, 1, 200, 2, 1, 3, 0},
         6, 16, {0, 50, 100, 200, 150, 100}, nullptr},
        {"8-bit: bytes, a four-byte offset, a pad byte", {0, 2, 0, 255, 1, 2, 0, 2, 1, 0, 0, 0, 0, 0}, 6, 8,
         {0, 255, 128, 0, 0, 255}, nullptr},
        {"unknown segment type", {0, 1, 0, 3, 1, 0}, 2, 16, {}, "unknown segment type 3"},
        {"discrete past the end", {0, 5, 1, 2}, 5, 16, {}, "runs past the end"},
        {"linear past the end", {0, 1, 1, 1, 2}, 3, 16, {}, "runs past the end"},
        {"linear first", {1, 2, 5}, 2, 16, {}, "begins with a linear segment"},
        {"indirect at itself", {0, 1, 1, 2, 1, 3, 0}, 2, 16, {}, "points forward, at itself"},
        {"indirect forward", {0, 1, 1, 2, 1, 7, 0, 0, 1, 2}, 3, 16, {}, "points forward, at itself"},
        {"indirect run reaching itself", {0, 1, 1, 2, 2, 0, 0}, 2, 16, {}, "points forward, at itself"},
        {"indirect offset inside a segment", {0, 2, 1, 2, 2, 1, 1, 0}, 3, 16, {}, "between segments"},
        {"shorter than the descriptor", {0, 2, 1, 2}, 3, 16, {}, "expands to 2 entries, the descriptor says 3"},
        {"longer than the descriptor", {0, 4, 1, 2, 3, 4}, 3, 16, {}, "more than the descriptor's 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const std::vector<quint16> got = expandSegmentedPalette(c.units, c.entries, c.bits);
            EXPECT_EQ(got, c.expanded);
            EXPECT_EQ(c.fault, nullptr) << "expanded, wanted: " << c.fault;
        } catch (const DecodeError &e) {
            ASSERT_NE(c.fault, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
        }
    }

    // A table of more segments than a palette has entries is damage, refused before it costs
    // memory or time.
    std::vector<quint16> many;
    for (int k = 0; k <= 65536; ++k)
        many.insert(many.end(), {0, 0});
    try {
        (void)expandSegmentedPalette(many, 1, 16);
        ADD_FAILURE() << "expanded";
    } catch (const DecodeError &e) {
        EXPECT_NE(std::string(e.what()).find("more than 65536 segments"), std::string::npos) << e.what();
    }

    // Copies of copies of an empty segment: work doubling with each segment, stopped by a bound
    // and not by the clock.
    std::vector<quint16> nested = {0, 0};
    for (quint16 k = 1; k <= 40; ++k)
        nested.insert(nested.end(), {2, k, 0, 0});
    try {
        (void)expandSegmentedPalette(nested, 1, 16);
        ADD_FAILURE() << "expanded";
    } catch (const DecodeError &e) {
        EXPECT_NE(std::string(e.what()).find("nest too deeply"), std::string::npos) << e.what();
    }
}

} // namespace
