#!/usr/bin/env bash
# The profile holds patient data: whatever the umask, the folder and everything in it are its
# owner's only, in a new profile after an import and a viewer's run, and in an older profile
# left readable by others once a program starts on it. A link in it is not followed.
# usage: private_profile_test.sh TAVORIN-CLI TAVORIN TAVORIN-PHANTOM
set -euo pipefail
cli=$1 viewer=$2 phantom=$3
if [[ -z "${PROFILE_TEST_OWN_DISPLAY:-}" ]]; then
  PROFILE_TEST_OWN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
umask 022
work=$(mktemp -d)
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Every entry but links that group or others may read, write or enter.
open_entries() { find "$1" ! -type l -perm /077 -printf '%m %p\n'; }

"$phantom" --out "$work/files" --ct-size 16 --ct-slices 2 --pt-slices 0 >/dev/null
profile=$work/profile
"$cli" --profile "$profile" import "$work/files" | grep -q "stored 2 of 2 files" || fail "the import"
"$cli" --profile "$profile" tree >/dev/null

# The viewer adds its settings, log and decode journal; it ends on SIGTERM as on a close.
TAVORIN_PROFILE_DIR=$profile "$viewer" >"$work/viewer-output" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  grep -q 'AnalyticsService ready' "$profile/logs/tavorin.log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
grep -q 'AnalyticsService ready' "$profile/logs/tavorin.log" || { cat "$work/viewer-output"; fail "the viewer did not start"; }
kill -TERM "$pid"
wait "$pid" || fail "the viewer's exit status $?"
pid=""
for entry in DicomDB settings.ini logs/tavorin.log; do
  [[ -e $profile/$entry ]] || fail "no $entry in the profile: $(find "$profile")"
done
open=$(open_entries "$profile")
[[ -z $open ]] || fail "a new profile has entries open to others: $open"

# An older profile, open to everyone, and a link in it to a file outside.
mkdir -p "$profile/pacs-old" "$profile/cache/dicom-oss"
touch "$profile/pacs-old/1.dcm" "$profile/cache/dicom-oss/object" "$profile/logs/tavorin.log.1"
chmod -R go+rwX "$profile"
ln -s "$work/files/CT0001.dcm" "$profile/outside"
before=$(stat -c %a "$work/files/CT0001.dcm")
# A file of the user's own in a folder they named as the profile is not the program's to change.
touch "$profile/notes.txt" && chmod 644 "$profile/notes.txt"
[[ -n $(open_entries "$profile") ]] || fail "the older profile's modes were not set"
"$cli" --profile "$profile" version >/dev/null
open=$(open_entries "$profile" | grep -v ' '"$profile/notes.txt"'$' || true)
[[ -z $open ]] || fail "an older profile keeps entries open to others: $open"
[[ $(stat -c %a "$profile/notes.txt") == 644 ]] || fail "a file the program did not make was changed"
[[ $(stat -c %a "$work/files/CT0001.dcm") == "$before" ]] || fail "the file behind a link was changed"
[[ -L $profile/outside ]] || fail "the link is gone"
echo "private profile ok"
