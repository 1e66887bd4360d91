#!/usr/bin/env bash
# Time to first image on the 120-slice phantom CT (512 x 512) and its PET: the phantom is
# imported into a fresh profile, then first-image-bench opens the viewer off screen and measures.
# Usage: first_image_bench.sh BIN_DIR [ROUNDS]
set -euo pipefail
bin=$1 rounds=${2:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/tavorin-phantom" --out "$work/files" --ct-slices 120 --pt-slices 40 >/dev/null
"$bin/tavorin-cli" --profile "$work/profile" import "$work/files" >/dev/null
"$bin/first-image-bench" "$work/profile" "$rounds"
