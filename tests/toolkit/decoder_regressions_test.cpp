// Inputs that once crashed a decoder (found by decoder_fuzzer) end in an error now.
#include "DecoderFuzzInput.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(DecoderRegressionsTest, inputs_that_once_crashed_end_in_an_error) {
    const QDir dir(QStringLiteral(TAVORIN_FUZZ_REGRESSIONS));
    const QStringList names = dir.entryList({"*.bin"}, QDir::Files, QDir::Name);
    ASSERT_FALSE(names.isEmpty());
    for (const QString &name : names) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        SCOPED_TRACE(name.toStdString());
        tavorin::toolkit::decodeFuzzInput(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()));
    }
}

} // namespace
