// Inputs that once crashed a decoder (found by decoder_fuzzer) replayed through the decoders as the
// viewer runs them (JPEG 2000 and JPEG-LS in decoder processes, under the frame deadline), each to
// the outcome fuzz/regressions/outcomes.txt records for it.
#include "DecoderFuzzInput.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// The list is read into a map first, then the inputs are replayed in name order against it. A
// failed ASSERT ends the whole test, leaving later inputs unplayed, while a failed EXPECT lets the
// loop go on.
TEST(DecoderRegressionsTest, inputs_that_once_crashed_end_as_recorded) {
    tavorin::toolkit::DecoderProcesses::shared().setIsolated(true);
    const QDir dir(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS));
    QFile list(dir.filePath(QStringLiteral("outcomes.txt")));
    ASSERT_TRUE(list.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QString, QString> expected; // name -> "decoded" or "error: <text the error holds>"
    while (!list.atEnd()) {
        const QString line = QString::fromUtf8(list.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first space ends the name, so a name cannot hold one: "a.bin error: bad size" splits
        // at 5 into "a.bin" and "error: bad size".
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        ASSERT_GT(space, 0) << line.toStdString();
        // A name listed twice keeps its later outcome.
        expected.insert(line.left(space), line.mid(space + 1).trimmed());
    }
    const QStringList names = dir.entryList({"*.bin"}, QDir::Files, QDir::Name);
    // With no inputs and an empty list, the count check at the end would pass with nothing
    // replayed.
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(expected.contains(name)) << "no recorded outcome";
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        const auto outcome = tavorin::toolkit::decodeFuzzInput(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                                              size_t(bytes.size()));
        const QString want = expected.value(name);
        if (want == QLatin1String("decoded")) {
            EXPECT_TRUE(outcome.decoded) << outcome.error;
        } else {
            ASSERT_TRUE(want.startsWith(QLatin1String("error:"))) << want.toStdString();
            EXPECT_FALSE(outcome.decoded);
            // mid(6) drops "error:", and the rest may stand anywhere in the message; an empty rest
            // matches every error.
            EXPECT_NE(outcome.error.find(want.mid(6).trimmed().toStdString()), std::string::npos)
                << "error was: " << outcome.error;
        }
    }
    // Each input was found in the map above, so equal counts leave no entry without its file.
    EXPECT_EQ(names.size(), expected.size()) << "outcomes recorded for inputs that are not there";
}

// The scan cap of both JPEG decoders sits at the limit: one repeated scan fewer than the find
// decodes (a damaged but bounded stream), the find itself is refused before any decoding.
TEST(DecoderRegressionsTest, jpeg_streams_decode_up_to_the_scan_cap_and_are_refused_past_it) {
    for (const char *name : {"jpeg-501-scans.bin", "jpeg-dcmtk-501-scans.bin"}) {
        SCOPED_TRACE(name);
        QFile file(QDir(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS)).filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray bytes = file.readAll();
        const auto decode = [&] {
            return tavorin::toolkit::decodeFuzzInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
        };
        const auto refused = decode();
        EXPECT_FALSE(refused.decoded);
        EXPECT_NE(refused.error.find("holds more than 500 scans"), std::string::npos) << refused.error;
        // Its last scans repeat one 11-byte scan before the end-of-image marker.
        ASSERT_TRUE(bytes.endsWith(QByteArray::fromHex("ffda0008010100013f1000ffd9")));
        bytes.remove(bytes.size() - 13, 11);
        const auto atTheCap = decode();
        EXPECT_TRUE(atTheCap.decoded) << atTheCap.error;
    }
}

} // namespace
