#!/usr/bin/env bash
# Runs the whole suite through CTest on a private X server, so widget tests get a real display.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${TEST_JOBS:-$(nproc)}
# -noreset: otherwise the server resets each time the last test process disconnects and refuses
# the next one while it does.
exec xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp -noreset" \
  ctest --test-dir build --output-on-failure --timeout 300 -j "$jobs"
