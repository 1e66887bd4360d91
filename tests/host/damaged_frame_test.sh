#!/usr/bin/env bash
# A stored file whose decoder aborts (a damaged JPEG 2000 code stream, among others) is imported
# whole, fails as its own frame in decode, prefetch and render, and leaves the viewer running with
# its other series. Then the decode journal: a viewer killed while prefetching starts the next time
# without the automatic prefetch and says so once; after a normal exit it prefetches again.
# The damaged files are the fuzzer's finds: the whole files (*.dcm) of REGRESSIONS and its
# code-stream inputs (*.bin) wrapped into files of their codec's transfer syntax.
# usage: damaged_frame_test.sh TAVORIN-CLI TAVORIN TAVORIN-PHANTOM REGRESSIONS
set -euo pipefail
cli=$1 viewer=$2 phantom=$3 regressions=$4
if [[ -z "${VIEWER_TEST_OWN_DISPLAY:-}" ]]; then
  VIEWER_TEST_OWN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
work=$(mktemp -d)
pid=""
trap '[[ -n "$pid" ]] && kill -9 "$pid" 2>/dev/null; [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [[ -f $profile/logs/tavorin.log ]] && tail -n 30 "$profile/logs/tavorin.log"; exit 1; }

# The log of the running viewer: what it wrote since it started.
run_log() { tail -n +"$((from + 1))" "$profile/logs/tavorin.log" 2>/dev/null; }
# Waits up to 60 s for a line in the running viewer's log.
wait_log() {
  for _ in $(seq 1 600); do
    run_log | grep -q -- "$1" && return 0
    kill -0 "$pid" 2>/dev/null || fail "viewer exited while waiting for: $1"
    sleep 0.1
  done
  fail "no log line: $1"
}
start_viewer() {
  from=0
  [[ -f $profile/logs/tavorin.log ]] && from=$(wc -l <"$profile/logs/tavorin.log")
  TAVORIN_PROFILE_DIR=$profile "$viewer" >>"$profile/output" 2>&1 &
  pid=$!
  wait_log 'AnalyticsService ready'
}
# Ends the viewer as a logout does and expects a normal exit.
stop_viewer() {
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [[ $status -eq 0 ]] || fail "viewer exit status $status after SIGTERM"
  [[ ! -e $profile/decode-journal ]] || fail "journal left after a normal exit"
}

profile=$work/damaged
"$phantom" --out "$work/healthy" --ct-size 64 --ct-slices 3 --pt-slices 0 >/dev/null
mkdir -p "$work/damaged-files"
cp "$regressions"/*.dcm "$work/damaged-files/"
/usr/bin/python3 -W ignore "$(dirname "$0")/../../fuzz/wrap_regressions.py" "$regressions" "$work/damaged-files"
set -- "$work"/damaged-files/*.dcm
count=$#
aborting=$work/damaged-files/j2k-ht-mel-assert.dcm
out=$("$cli" --profile "$profile" import "$work/healthy" "$work/damaged-files") || fail "import: $out"
grep -q "stored $((count + 3)) of $((count + 3)) files" <<<"$out" || fail "import: $out"

for file in "$@"; do
  status=0
  err=$("$cli" decode "$file" --out "$work/frame.npy" 2>&1) || status=$?
  [[ $status -eq 1 ]] || fail "decode $file: exit status $status: $err"
  grep -q "$(basename "$file")" <<<"$err" || fail "decode error does not name the file: $err"
  # A wrapped find fails for the reason its replay records.
  expected=$(sed -n "s/^$(basename "$file" .dcm)\.bin error: *//p" "$regressions/outcomes.txt")
  [[ -z $expected ]] || grep -qF -- "$expected" <<<"$err" || fail "decode $file: '$err', recorded: '$expected'"
done
err=$("$cli" decode "$aborting" --out "$work/frame.npy" 2>&1 || true)
grep -q "decoder stopped on this frame" <<<"$err" || fail "decode: $err"
grep -q "JPEG 2000" <<<"$err" || fail "decode error does not name the transfer syntax: $err"

status=0
out=$("$cli" --profile "$profile" prefetch 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "prefetch: exit status $status: $out"
grep -q "^$((count + 3)) frames, $count failed" <<<"$out" || fail "prefetch: $out"

series=$("$cli" info "$aborting" | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["SeriesInstanceUID"])')
status=0
out=$("$cli" --profile "$profile" render --series "$series" --size 64x64 --out "$work/r.png" 2>&1) || status=$?
[[ $status -eq 1 ]] || fail "render: exit status $status: $out"

# The viewer starts with the damaged files stored, prefetches everything, reports the failures
# and keeps running.
start_viewer
xwininfo -name Tavorin 2>/dev/null | grep -q IsViewable || fail "no Tavorin window on screen"
wait_log "prefetching $((count + 3)) images"
wait_log 'decoder stopped on this frame'
# The viewer as assembled sends a failed prefetch to analytics through its error sink.
wait_log 'event "App Error": message=.*decoder stopped on this frame.*, name=Error'
sleep 1
kill -0 "$pid" || fail "viewer died"
run_log | grep -q 'ended abnormally' && fail "a clean profile reported an abnormal end"
stop_viewer
echo "damaged files ok"

# The journal: killed while prefetching a larger series.
profile=$work/journal
"$phantom" --out "$work/big" --ct-size 512 --ct-slices 120 --ct-syntax jpeg-ls --pt-slices 0 >/dev/null
"$cli" --profile "$profile" import "$work/big" >/dev/null
start_viewer
for _ in $(seq 1 600); do
  grep -q prefetching "$profile/decode-journal" 2>/dev/null && break
  sleep 0.02
done
grep -q prefetching "$profile/decode-journal" || fail "the journal never showed the prefetch"
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=""
start_viewer
wait_log 'the previous run ended abnormally while'
wait_log 'automatic prefetch skipped for 120 images'
wait_log 'telling the user that the automatic prefetch is off'
run_log | grep -q 'prefetching 120 images' && fail "prefetched after an abnormal end"
n=$(run_log | grep -c 'telling the user that the automatic prefetch is off')
stop_viewer
[[ $n -eq 1 ]] || fail "told the user $n times"
start_viewer
wait_log 'prefetching 120 images'
run_log | grep -q 'telling the user' && fail "told the user again after a clean exit"
stop_viewer
echo "decode journal ok"
