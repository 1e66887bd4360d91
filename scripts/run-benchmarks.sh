#!/usr/bin/env bash
# Runs every benchmark in build/bin/bench; each prints its ratios against a reference measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob
benches=(build/bin/bench/*)
if ((${#benches[@]} == 0)); then
  echo "no benchmarks built yet"
  exit 0
fi
for b in "${benches[@]}"; do
  echo "== $(basename "$b")"
  xvfb-run -a "$b"
done
