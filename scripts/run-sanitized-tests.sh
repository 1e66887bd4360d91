#!/usr/bin/env bash
# The toolkit and store tests once more, built in build-sanitize/ with AddressSanitizer and
# UndefinedBehaviorSanitizer: an over-read or undefined behaviour there fails the suite even
# where the plain build happens to pass. Needs scripts/setup-tests.sh to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
dir=build-sanitize
# Configured every time (a few seconds), so a configure that once failed does not stick.
# -O1 and line tables only: a fraction of the full build's compile time, readable reports.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DTAVORIN_SANITIZE=ON \
  -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1" -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1" \
  -DTAVORIN_S3RVER_DIR="$PWD/build/s3rver" >/dev/null
# The demo data set the store tests import is the plain build's (make test builds it first).
ln -sfn ../build/share "$dir/share"
started=$(date +%s)
cmake --build "$dir" -j "$jobs" --target toolkit_test store_test tavorin-decoder
built=$(date +%s)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# No display is needed here; the offscreen platform keeps the X libraries out of the report.
export QT_QPA_PLATFORM=offscreen
status=0
ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$jobs" || status=$?
echo "sanitizer build: $((built - started)) s to build, $(($(date +%s) - built)) s to test"
exit $status
