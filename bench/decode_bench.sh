#!/usr/bin/env bash
# Single-thread decode throughput per transfer syntax on the same 512 x 512 CT frames, against the
# bare library call in the same process (codec-bench), best of ROUNDS. Goal: at least 0.9 of the
# library's frames per second.
# JPEG 2000, HTJ2K and JPEG-LS decode in decoder processes: their cost against decoding in this process
# (goal: at least 0.95 of the in-process rate), with the frames kept as the image cache keeps them
# (each in fresh memory, the viewer's case) and dropped at once (the heap reused, a lower bound).
# Then the prefetch of a 300-frame JPEG-LS series through the image cache with one decode worker
# against the worker count of the rule (and 2 and 3 forced): frames per second and speed-up.
# Usage: decode_bench.sh BIN_DIR [ROUNDS] [FRAMES]
set -euo pipefail
bin=$1 rounds=${2:-3} frames=${3:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bin/tavorin-phantom" --out "$work/phantom" --ct-size 512 --ct-slices 60 --pt-slices 0 >/dev/null
/usr/bin/python3 -W ignore "$here/make_decode_bench_data.py" "$work/phantom" "$work/data" "$frames"
d=$work/data

ours_fps() { "$bin/decode-bench" --rounds "$rounds" "$@" | awk '{print $(NF-3)}'; }

# Each syntax against the bare library call on the same code streams, in one process.
"$bin/codec-bench" --rounds "$rounds" "$d"/jpeg-baseline.dcm "$d"/jpeg-extended.dcm "$d"/jpeg-lossless.dcm \
  "$d"/jpeg-ls.dcm "$d"/jpeg-ls-signed.dcm "$d"/rle.dcm "$d"/jpeg2000.dcm "$d"/htj2k.dcm

echo
printf '%-16s %12s %14s %8s  %s\n' syntax "isolated fps" "in-process fps" ratio frames
for name in jpeg2000 htj2k jpeg-ls jpeg-ls-signed; do
  for keep in --keep ""; do
    isolated=$(ours_fps $keep "$d/$name.dcm")
    inside=$(ours_fps $keep --in-process "$d/$name.dcm")
    printf '%-16s %12.1f %14.1f %8.2f  %s (goal >= 0.95)\n' "$name" "$isolated" "$inside" \
      "$(echo "$isolated / $inside" | bc -l)" "$([[ -n $keep ]] && echo kept || echo dropped)"
  done
done

# Prefetch through the store, the request pool and the decode workers.
profile=$work/profile
TAVORIN_PROFILE_DIR=$profile "$bin/tavorin-cli" import "$d/series" >/dev/null
for workers in 1 rule 2 3; do
  args=()
  [[ $workers != rule ]] && args=(--workers "$workers")
  best=""
  for _ in $(seq 1 "$rounds"); do
    line=$(TAVORIN_PROFILE_DIR=$profile "$bin/tavorin-cli" prefetch "${args[@]}")
    fps=$(echo "$line" | awk '{print $(NF-1)}')
    if [[ -z $best ]] || (( $(echo "$fps > $best" | bc -l) )); then best=$fps; best_line=$line; fi
  done
  [[ $workers == 1 ]] && one=$best
  printf 'prefetch (%s workers): %s; speed-up %.2f\n' "$workers" "$best_line" "$(echo "$best / $one" | bc -l)"
done
