// libFuzzer target over the pixel decoders (input format in DecoderFuzzInput.h). Every input must
// end in pixels or a DecodeError / DicomParseError: never a crash, a hang or a leak. Inputs that
// once failed are kept in fuzz/regressions and replayed by the toolkit tests.
#include "DecoderFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return tavorin::toolkit::decodeFuzzInput(data, size);
}
