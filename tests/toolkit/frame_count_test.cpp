// A Number of Frames is believed only as far as the pixel data holds it, by the counting the store
// and the decoder share; the frames that are there decode, and one past them fails alone.
#include "support/DicomFixture.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"

#include <QFile>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::toolkit;

namespace {

QByteArray readCase(const char *name) {
    QFile file(QStringLiteral(TAVORIN_FRAME_COUNTS "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

int declaredFrames(const DicomFile &file) {
    const std::optional<QByteArray> value = file.dataSet().value({0x0028, 0x0008});
    return value ? value->trimmed().toInt() : 1;
}

// The count both sides give, after checking that they agree and that exactly those frames decode.
int countAndDecode(const QByteArray &bytes) {
    auto file = std::make_shared<const DicomFile>(DicomFile::parse(bytes));
    const int held = framesHeld(*file, declaredFrames(*file));
    const std::shared_ptr<const PixelData> pixels = PixelData::from(file);
    EXPECT_EQ(pixels->frameCount(), held);
    for (int k = 0; k < held; ++k)
        EXPECT_NO_THROW(decodeFrame(*pixels, k)) << "frame " << k;
    try {
        decodeFrame(*pixels, held);
        ADD_FAILURE() << "frame " << held << " decoded";
    } catch (const DecodeError &e) {
        EXPECT_NE(std::string(e.what()).find("the file has " + std::to_string(held) + " frames"), std::string::npos)
            << e.what();
    }
    return held;
}

TEST(FrameCountTest, a_count_beyond_the_pixel_data_is_lowered_to_the_frames_it_holds) {
    struct Case {
        const char *name;
        int frames;
    } cases[] = {
        {"nframes-2147483647.dcm", 1},       // native, one 32 x 32 frame
        {"jls-table.dcm", 3},                // 10 declared, an offset table of 3
        {"jpeg-no-table.dcm", 3},            // 10 declared, 3 fragments each a code stream
        {"jpeg-one-frame-fragments.dcm", 1}, // 10 declared, one code stream in 8 fragments
        {"rle-no-table.dcm", 3},             // 10 declared, 3 fragments, no start markers
        {"jpeg-sound.dcm", 3},               // as declared
        {"jls-short-table.dcm", 3},          // 3 declared, one fragment each, a table naming only the first
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(countAndDecode(readCase(c.name)), c.frames);
    }
}

TEST(FrameCountTest, native_data_holds_its_length_over_the_frame_size) {
    EXPECT_EQ(countAndDecode(test::DicomFixture().frames("10", 3).bytes()), 3);
    EXPECT_EQ(countAndDecode(test::DicomFixture().frames("4", 4).bytes()), 4);
    // More data than declared leaves the count as declared.
    EXPECT_EQ(countAndDecode(test::DicomFixture().frames("2", 5).bytes()), 2);
}

TEST(FrameCountTest, a_file_without_pixel_data_or_a_usable_module_counts_one_frame) {
    const DicomFile none = DicomFile::parse(test::DicomFixture().frames("2147483647", 1).withoutPixelData().bytes());
    EXPECT_EQ(framesHeld(none, 2147483647), 1);
    const DicomFile odd = DicomFile::parse(test::DicomFixture().frames("50", 3).set(0x0028, 0x0100, "12").bytes());
    EXPECT_EQ(framesHeld(odd, 50), 1);
}

} // namespace
