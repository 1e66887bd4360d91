#!/usr/bin/env bash
# Screenshots of the main screen in its main states, each from a fresh start of the viewer on
# a prepared profile under its own Xvfb: empty store, the demo study with the CT on screen,
# a 2 x 2 grid, an error toast, the help dialog, the import overlay in progress, every
# annotation tool drawn on the CT and on the PT, and the tab bar: its three languages, the
# language menu, the layout picker, a disabled button's tooltip, each mode's toggle on and the
# phantom CT in the mpr and 3D modes.
# Usage: scripts/screenshots.sh OUT_DIR
# With BIN_DIR set, the programs built there are taken as they are (the suite runs it so).
set -euo pipefail
out=${1:?usage: screenshots.sh OUT_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ -n "${BIN_DIR:-}" ]]; then
  bin=$BIN_DIR
else
  cmake --build "$root/build" --target tavorin-screenshots tavorin-cli tavorin-phantom demo-bucket >/dev/null
  bin=$root/build/bin
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/files"

"$bin/tavorin-cli" --profile "$work/demo" import-demo >/dev/null
# A second study, so that what these imports add stays apart from the demo study.
"$bin/tavorin-phantom" --out "$work/phantom" --study-uid 1.2.826.0.1.3680043.10.7 --patient-id PHANTOM-14884 --description "CHEST" \
  --ct-slices 120 --pt-slices 0 >/dev/null
head -c 4096 /dev/urandom >"$work/files/scan-0042.dcm"
cp "$work/phantom/CT0001.dcm" "$work/files/"

shoot() { # PROFILE STATE [FILE...]
  local profile=$1 state=$2
  shift 2
  rm -rf "$work/run" && cp -r "$work/$profile" "$work/run" 2>/dev/null || mkdir -p "$work/run"
  TAVORIN_PROFILE_DIR=$work/run xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
    "$bin/tavorin-screenshots" "$state" "$out/$state.png" "$@"
}

# The demo study with Debian's pydicom test files (reports, waveforms and RT objects among
# them) and one white image, for the crowded grid and a small viewport's overlay.
pydicom_files=$(/usr/bin/python3 -c 'import os, pydicom.data; print(os.path.join(os.path.dirname(pydicom.data.__file__), "test_files"))')
cp -r "$work/demo" "$work/pydicom"
/usr/bin/python3 - "$work/white.bmp" <<'PY'
import sys
from PIL import Image
Image.new("L", (256, 256), 250).save(sys.argv[1], "BMP")
PY
img2dcm -i BMP -k "SeriesDescription=WHITE" -k "Modality=OT" "$work/white.bmp" "$work/white.dcm" >/dev/null
"$bin/tavorin-cli" --profile "$work/pydicom" import "$pydicom_files" "$work/white.dcm" >/dev/null || true
# Nineteen broken files: the error toast names five and counts the rest.
mkdir -p "$work/broken"
for i in $(seq -w 1 19); do head -c 2048 /dev/urandom >"$work/broken/scan-00$i.dcm"; done

mkdir -p "$work/empty"
# The demo study with another patient's PT, for the fusion refusal.
"$bin/tavorin-phantom" --out "$work/other-pt" --study-uid 1.2.826.0.1.3680043.10.9 --patient-id OTHER-0001 \
  --patient-name "OTHER^PATIENT" --ct-slices 0 --pt-size 64 --pt-slices 40 >/dev/null
cp -r "$work/demo" "$work/other-patient"
"$bin/tavorin-cli" --profile "$work/other-patient" import "$work/other-pt" >/dev/null
# The phantom's 120-slice CT alone, for the mpr mode.
"$bin/tavorin-cli" --profile "$work/chest" import "$work/phantom" >/dev/null
shoot empty empty
shoot demo ct
shoot demo grid-2x2
shoot demo error-toast "$work/files/scan-0042.dcm" "$work/files/CT0001.dcm"
shoot demo error-toast-many "$work"/broken/*.dcm
shoot pydicom grid-3x3
shoot pydicom small-white
shoot demo help
shoot demo annotations-ct
shoot demo annotations-pt
shoot demo magnify
shoot demo drag-probe
for state in tabbar-en tabbar-ja tabbar-zh language-menu layout-picker disabled-tooltip fusion-on mpr-on 3d-on \
    measurements-panel measurements-folded-sections remark-dialog close-question; do
  shoot demo "$state"
done
for state in mpr mpr-crosshairs mpr-oblique mpr-coronal-measurement; do shoot chest "$state"; done
for state in 3d-ct-aaa 3d-ct-bone 3d-ct-mip 3d-presets tour-presets; do shoot chest "$state"; done
# A first use: the start tour over an empty store.
for state in tour-start-1 tour-start-4; do shoot empty "$state"; done
for state in fusion fusion-mip-turned; do shoot demo "$state"; done
shoot other-patient fusion-other-patient
shoot empty import-overlay "$work"/phantom/*.dcm
echo "screenshots in $out"
