#!/usr/bin/env bash
# tavorin-cli's global options stand before or after the command, and a path that does not
# exist counts as a failed file in the import summary.
# usage: global_options_test.sh TAVORIN-CLI TAVORIN-PHANTOM
set -euo pipefail
cli=$1 phantom=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
"$phantom" --out "$work/files" --ct-size 16 --ct-slices 2 --pt-slices 0 >/dev/null
export TAVORIN_PROFILE_DIR=$work/default

for form in before after equals; do
  profile=$work/$form
  case $form in
    before) out=$("$cli" --profile "$profile" import "$work/files") ;;
    after) out=$("$cli" import "$work/files" --profile "$profile") ;;
    equals) out=$("$cli" import "--profile=$profile" "$work/files") ;;
  esac
  grep -q "stored 2 of 2 files, 0 failed" <<<"$out" || fail "$form: $out"
  [[ -f $profile/DicomDB ]] || fail "$form: nothing stored in the named profile"
done
[[ ! -e $work/default/DicomDB ]] || fail "the default profile was written"

status=0
out=$("$cli" import "$work/files/CT0001.dcm" "$work/missing.dcm" --profile "$work/after") || status=$?
[[ $status -eq 1 ]] || fail "a missing path: exit status $status"
grep -q "failed $work/missing.dcm: no such file or folder" <<<"$out" || fail "a missing path: $out"
grep -q "stored 1 of 2 files, 1 failed" <<<"$out" || fail "a missing path: $out"

status=0
"$cli" import "$work/files" --profile >/dev/null 2>&1 || status=$?
[[ $status -eq 2 ]] || fail "--profile without a folder: exit status $status"
echo "global options ok"
