#!/usr/bin/env bash
# Screenshots of the viewer under its own Xvfb: a phantom CT/PT study, the CT scrolled to its
# middle with the wheel, in a 1 x 1 and then a 2 x 2 grid.
# Usage: scripts/screenshots.sh OUT_DIR   (needs xdotool and ImageMagick's import)
set -euo pipefail
out=${1:?usage: screenshots.sh OUT_DIR}
bin=$(cd "$(dirname "$0")/.." && pwd)/build/bin
work=$(mktemp -d)
trap 'kill $app $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$out"
"$bin/tavorin-phantom" --out "$work/data" --ct-size 256 --ct-slices 40 --pt-size 96 --pt-slices 40 >/dev/null
"$bin/tavorin-cli" --profile "$work/profile" import "$work/data" >/dev/null
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1300x860x24 >/dev/null 2>&1 & xvfb=$!
sleep 1
DISPLAY=$display TAVORIN_PROFILE_DIR=$work/profile "$bin/tavorin" >/dev/null 2>&1 & app=$!
sleep 6
export DISPLAY=$display
xdotool mousemove 600 400
for _ in $(seq 1 20); do xdotool click 5; done
sleep 2
import -window root "$out/grid-1x1.png"
xdotool mousemove 96 21 click 1
sleep 3
import -window root "$out/grid-2x2.png"
echo "screenshots in $out"
