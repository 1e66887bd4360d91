#!/usr/bin/env bash
# A store written by a newer version of the program is refused by every command that uses it:
# a message naming the schema version and exit status 1, never an abort.
# usage: newer_store_test.sh TAVORIN-CLI DICOM-FILE
set -euo pipefail
cli=$1 file=$2
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
"$cli" --profile "$profile" check >/dev/null
/usr/bin/python3 -c "import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); c.execute('PRAGMA user_version=7'); c.commit()" \
  "$profile/DicomDB"
out=$profile/out.png
failed=0
while read -r command; do
  status=0
  # shellcheck disable=SC2086
  err=$("$cli" --profile "$profile" $command 2>&1 >/dev/null) || status=$?
  if [[ $status -ne 1 ]] || ! grep -q "schema version 7, newer than this program's" <<<"$err"; then
    echo "FAIL $command: exit status $status: $err"
    failed=1
  fi
done <<EOF2
import $file
import-demo
check
tree
prefetch
delete --series 1.2.3
render --series 1.2.3 --size 8x8 --out $out
EOF2
[[ $failed -eq 0 ]] && echo "newer store refused by every command"
exit $failed
