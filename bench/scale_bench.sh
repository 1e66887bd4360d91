#!/usr/bin/env bash
# The viewer on stores of N instances (studies of 3 series x 200 16 x 16 images), each made with
# scale-store straight through the store's writer. Per store: `tavorin-cli prefetch`'s rate, then
# the viewer (scale-bench, under Xvfb) with its start-up to the study list and resident memory, its
# prefetch rate over a window and the ratio to the CLI's (goal >= 0.8), a 10 ms timer's gaps
# meanwhile (goal p99 <= 50 ms, max <= 150 ms), the first image after a double click on the last,
# uncached series (goal <= 100 ms), and importing 10 files against the same import into an empty
# store in the same run (goal <= 1.3 x). CLI and viewer run pinned to the CPUs of SCALE_BENCH_CPUS
# (default 0,1; empty: not pinned). Stores are kept in SCALE_BENCH_STORES when set (made once,
# reused), else made in a temporary folder.
# Usage: scale_bench.sh BIN_DIR [N...]   (default 6000 60000; 1000000 takes about GEN_PER_100K x 10)
# SCALE_BENCH_WINDOW: seconds of prefetch measured in the viewer (default 20).
set -euo pipefail
bin=$1
shift
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(6000 60000)
window=${SCALE_BENCH_WINDOW:-20}
cpus=${SCALE_BENCH_CPUS-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stores=${SCALE_BENCH_STORES:-$work/stores}
mkdir -p "$stores"

pin=()
[[ -n $cpus ]] && pin=(taskset -c "$cpus")
gui=(env QT_QPA_PLATFORM=offscreen)
command -v xvfb-run >/dev/null && gui=(xvfb-run -a -s "-screen 0 1920x1200x24 -nolisten tcp -noreset" env QT_QPA_PLATFORM=xcb)

# The 10 files to import, of a study no generated store holds.
series_uid=$("$bin/scale-store" --files "$work/import" 10)

# The same import into an empty store, as the reference of each store's import: best of 3.
empty_ms=""
for r in 1 2 3; do
  ms=$("${gui[@]}" "${pin[@]}" "$bin/scale-bench" "$work/empty-$r" "$work/import" "$series_uid" --empty |
    awk '/^import of/ {print $(NF-1)}')
  if [[ -z $empty_ms ]] || (( $(echo "$ms < $empty_ms" | bc -l) )); then empty_ms=$ms; fi
done
echo "import of 10 files into an empty store: $empty_ms ms (best of 3)"

for n in "${sizes[@]}"; do
  echo "== $n instances"
  profile=$stores/store-$n
  if [[ ! -f $profile/.complete ]]; then
    rm -rf "$profile"
    "$bin/scale-store" "$profile" "$n"
    touch "$profile/.complete"
  fi
  # A kept store has the imported series of the last run: out again, so that each run imports anew.
  "$bin/tavorin-cli" --profile "$profile" delete --series "$series_uid" >/dev/null 2>&1 || true

  cli=$("${pin[@]}" "$bin/tavorin-cli" --profile "$profile" prefetch)
  cli_fps=$(echo "$cli" | awk '{print $(NF-1)}')
  echo "tavorin-cli prefetch: $cli"

  out=$("${gui[@]}" "${pin[@]}" "$bin/scale-bench" "$profile" "$work/import" "$series_uid" --window "$window")
  echo "$out"
  viewer_fps=$(echo "$out" | awk '/^prefetch:/ {print $(NF-7)}')
  import_ms=$(echo "$out" | awk '/^import of/ {print $(NF-1)}')
  printf 'prefetch: viewer %.1f images/s, CLI %.1f frames/s, ratio %.3f (goal >= 0.8)\n' \
    "$viewer_fps" "$cli_fps" "$(echo "$viewer_fps / $cli_fps" | bc -l)"
  printf 'import of 10 files: %.1f ms here, %.1f ms into an empty store, ratio %.2f (goal <= 1.3)\n' \
    "$import_ms" "$empty_ms" "$(echo "$import_ms / $empty_ms" | bc -l)"
  "$bin/tavorin-cli" --profile "$profile" delete --series "$series_uid" >/dev/null 2>&1 || true
done
