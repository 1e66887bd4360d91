#!/usr/bin/env bash
# Runs every benchmark of bench/; each prints its result as a ratio against a reference measured
# in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== import"
bench/import_bench.sh build/bin "${BENCH_ROUNDS:-3}"
echo "== decode and prefetch"
bench/decode_bench.sh build/bin "${BENCH_ROUNDS:-3}"
echo "== study tree refresh"
build/bin/refresh-bench 20000 "${BENCH_ROUNDS:-3}"
echo "== rendering and scrolling"
build/bin/render-bench "${BENCH_ROUNDS:-5}"
echo "== scrolling with annotations"
build/bin/annotation-bench "${BENCH_ROUNDS:-2}"
echo "== volume planes"
build/bin/volume-bench planes "${BENCH_ROUNDS:-5}"
echo "== peak memory of a 2,000-slice volume in MPR"
build/bin/volume-bench memory 2000
echo "== peak memory of a 3,500-slice volume in MPR"
build/bin/volume-bench mpr-fit 3500
if [[ -x build/bin/reslice-bench ]]; then
  echo "== MPR view update against vtkImageReslice"
  build/bin/reslice-bench "${BENCH_ROUNDS:-5}"
fi
echo "== fusion: a MIP turn, and the fused view while scrolling"
build/bin/mip-bench all "${BENCH_ROUNDS:-5}"
echo "== measurement export as a structured report"
build/bin/sr-export-bench "${BENCH_ROUNDS:-3}"
echo "== 3D: a full-quality frame against VTK's own ray caster, and a frame while turning"
xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" build/bin/threed-bench "${BENCH_ROUNDS:-5}"
echo "== time to first image"
bench/first_image_bench.sh build/bin "${BENCH_ROUNDS:-5}"
echo "== the viewer on 6,000 and 60,000 stored instances (SCALE_BENCH_SIZES for others)"
read -ra scale_sizes <<<"${SCALE_BENCH_SIZES:-6000 60000}"
bench/scale_bench.sh build/bin "${scale_sizes[@]}"
echo "== time to first MPR image"
build/bin/volume-bench first-mpr 600 "${BENCH_ROUNDS:-3}"
echo "== PACS: the 240-image phantom study over DICOMweb from Orthanc against a plain download"
/usr/bin/python3 bench/pacs_bench.py build/bin "${BENCH_ROUNDS:-3}"
