#!/usr/bin/env bash
# Import of 300 uncompressed phantom CT files (512 x 512) with tavorin-cli, against a baseline in
# the same run that inserts the same bytes into a bare SQLite table tuned for a bulk load (16 KiB
# pages, WAL, synchronous NORMAL, one prepared statement, one transaction). Prints files per second
# for both and the ratio (goal: at least 0.8), from the best of the rounds.
# Usage: import_bench.sh BIN_DIR [ROUNDS]
set -euo pipefail
bin=$1 rounds=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/tavorin-phantom" --out "$work/files" --ct-slices 300 --pt-slices 0
files=("$work"/files/*.dcm)
n=${#files[@]}

now() { date +%s.%N; }
best_tavorin="" best_base=""
for r in $(seq 1 "$rounds"); do
  rm -rf "$work/profile" "$work/base.db"*; sync
  t0=$(now); TAVORIN_PROFILE_DIR=$work/profile "$bin/tavorin-cli" import "$work/files" >/dev/null; t1=$(now)
  sync
  t2=$(now); "$bin/sqlite-baseline" "$work/base.db" "${files[@]}"; t3=$(now)
  tt=$(echo "$t1 - $t0" | bc -l); tb=$(echo "$t3 - $t2" | bc -l)
  echo "round $r: tavorin ${tt}s, baseline ${tb}s"
  if [[ -z $best_tavorin ]] || (( $(echo "$tt < $best_tavorin" | bc -l) )); then best_tavorin=$tt; fi
  if [[ -z $best_base ]] || (( $(echo "$tb < $best_base" | bc -l) )); then best_base=$tb; fi
done
fps_t=$(echo "$n / $best_tavorin" | bc -l); fps_b=$(echo "$n / $best_base" | bc -l)
printf 'import of %d files: tavorin %.0f files/s, baseline %.0f files/s, ratio %.2f (goal >= 0.80)\n' \
  "$n" "$fps_t" "$fps_b" "$(echo "$fps_t / $fps_b" | bc -l)"
