// libFuzzer target over the pixel decoders (input format in DecoderFuzzInput.h). Every input must
// end in pixels or a DecodeError / DicomParseError: never a crash, a hang or a leak. Inputs that
// once failed are kept in fuzz/regressions and replayed by the toolkit tests.
#include "DecoderFuzzInput.h"

#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <cstdlib>

// TAVORIN_FUZZ_PATH=K keeps a run on path K whatever the inputs' first bytes say.
static const int forcedPath = [] {
    const char *value = std::getenv("TAVORIN_FUZZ_PATH");
    return value && *value ? std::atoi(value) : -1;
}();

// The fuzzer wants the codecs' own crashes, under its sanitizers: no decoder processes.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tavorin::toolkit::DecoderProcesses::shared().setIsolated(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    (void)tavorin::toolkit::decodeFuzzInput(data, size, forcedPath);
    return 0;
}
