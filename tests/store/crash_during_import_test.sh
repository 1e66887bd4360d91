#!/usr/bin/env bash
# Kills an importing tavorin-cli (SIGKILL) in the middle of a large batch, then opens the store:
# it must open, pass SQLite's integrity check, hold every file reported before the kill, and hold no
# file row without its tag row nor the reverse. A second import of the same files afterwards
# completes.
#
# The batch cannot end before the kill: halfway through it, the import reads a named pipe that
# nobody writes, so it waits there until it is killed, however fast the machine.
set -euo pipefail
cli=$1 phantom=$2
work=$(mktemp -d)
trap 'kill -9 "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
pid=""
"$phantom" --out "$work/files" --ct-size 256 --ct-slices 300 --pt-slices 0
mkdir "$work/second"
find "$work/files" -type f | sort | tail -n 150 | xargs mv -t "$work/second"
mkfifo "$work/gate"
export TAVORIN_PROFILE_DIR=$work/profile

# The progress file exists before the import starts, so that the loop never reads a missing one.
: >"$work/progress"
progress_lines() { grep -c '^progress' "$work/progress" || true; }
"$cli" import "$work/files" "$work/gate" "$work/second" >>"$work/progress" 2>&1 &
pid=$!
while (( $(progress_lines) < 60 )); do
  kill -0 "$pid" 2>/dev/null || { echo "import ended before it could be killed"; cat "$work/progress"; exit 1; }
  sleep 0.05
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
reported=$(progress_lines)
echo "killed after $reported of 300 files"

check=$("$cli" check) || { echo "store check failed: $check"; exit 1; }
echo "$check"
# Every file reported before the kill is stored (the gate's failure comes only after the kill).
/usr/bin/python3 - "$check" "$reported" <<'PY'
import json, sys
c, reported = json.loads(sys.argv[1]), int(sys.argv[2])
assert c["integrity"] == "ok", c
assert c["filesWithoutTags"] == 0 and c["tagsWithoutFile"] == 0, c
assert reported <= c["files"] <= 300 and c["files"] == c["tagRows"], (reported, c)
PY
# The same check from outside, on the real SQLite file.
/usr/bin/python3 - "$TAVORIN_PROFILE_DIR/DicomDB" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
lonely = db.execute("SELECT count(*) FROM dicomBinary b LEFT JOIN dicomTags t USING (SOPInstanceUID) "
                    "WHERE t.SOPInstanceUID IS NULL").fetchone()[0]
orphans = db.execute("SELECT count(*) FROM dicomTags t LEFT JOIN dicomBinary b USING (SOPInstanceUID) "
                     "WHERE b.SOPInstanceUID IS NULL").fetchone()[0]
assert lonely == 0 and orphans == 0, (lonely, orphans)
PY
"$cli" import "$work/files" "$work/second" | tail -1
"$cli" check | grep -q '"files":300' || { "$cli" check; exit 1; }
echo "store intact after a crash"
