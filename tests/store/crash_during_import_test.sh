#!/usr/bin/env bash
# Kills an importing tavorin-cli (SIGKILL) in the middle of a large batch, then opens the store:
# it must open, pass SQLite's integrity check, hold every file reported before the kill, and hold no
# file row without its tag row nor the reverse. A second import of the same files afterwards
# completes. Then the same for a deletion killed halfway (below).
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
echo "store intact after a killed import"

# A deletion killed halfway: it must delete all of the series or nothing of it. The series to
# delete has one file, so its file rows go at once; a trigger of this script then holds the
# delete of its tag rows in an endless query, so the deletion cannot end before the kill,
# however fast the machine. The kill comes once the deleting command holds the store's write lock.
"$phantom" --out "$work/small" --study-uid 25995 --ct-size 16 --ct-slices 2 --pt-size 16 --pt-slices 1
"$cli" import "$work/small" | tail -1
db=$TAVORIN_PROFILE_DIR/DicomDB
series=$(/usr/bin/python3 - "$db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(db.execute("SELECT SeriesInstanceUID FROM dicomTags WHERE StudyInstanceUID = '25995' AND Modality = 'PT'").fetchone()[0])
db.execute("CREATE TRIGGER hold BEFORE DELETE ON dicomTags BEGIN SELECT count(*) FROM "
           "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT i FROM n); END")
db.commit()
PY
)
# The probe's connection stays open from before the command starts, so that the command finds the
# log's index ready and never locks the store for a recovery of it.
/usr/bin/python3 - "$db" "$cli" "$series" <<'PY'
import sqlite3, subprocess, sys, time
db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
db.execute("SELECT count(*) FROM dicomTags").fetchone()
deletion = subprocess.Popen([sys.argv[2], "delete", "--series", sys.argv[3]], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
try:
    # The lock seen held twice in a row: a short write's commit holds it for a moment, the held
    # deletion until the kill.
    held = 0
    while held < 2:
        try:
            db.execute("BEGIN IMMEDIATE")
            db.execute("ROLLBACK")
            held = 0
        except sqlite3.OperationalError as e:
            if "locked" not in str(e):
                raise
            held += 1
        if deletion.poll() is not None:
            sys.exit("the deletion ended before it could be killed: " + deletion.stdout.read())
        time.sleep(0.02)
finally:
    deletion.kill()  # SIGKILL
    deletion.wait()
PY
/usr/bin/python3 - "$db" <<'PY'
import sqlite3, sys
sqlite3.connect(sys.argv[1]).execute("DROP TRIGGER hold")
PY
check=$("$cli" check) || { echo "store check failed after a killed deletion: $check"; exit 1; }
echo "$check"
/usr/bin/python3 - "$check" <<'PY'
import json, sys
c = json.loads(sys.argv[1])
assert c["integrity"] == "ok", c
assert c["filesWithoutTags"] == 0 and c["tagsWithoutFile"] == 0, c
assert c["files"] == c["tagRows"] == 303, c
PY
"$cli" delete --series "$series"
"$cli" check | grep -q '"files":302' || { "$cli" check; exit 1; }
echo "store intact after a killed deletion"
