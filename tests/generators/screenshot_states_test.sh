#!/usr/bin/env bash
# Runs scripts/screenshots.sh (the README's `make screenshots`) on the built programs and wants
# every state the screenshot program lists to be known and to leave a PNG picture: a state
# added to the program but not to the script, or one the program takes for another, fails here.
# Each state runs in a fresh viewer on an X server of its own, started by the script.
# usage: screenshot_states_test.sh BIN_DIR SCRIPT
set -euo pipefail
bin=$1 script=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
states=$("$bin/tavorin-screenshots" --list)
[[ -n "$states" ]] || { echo "FAIL: no states listed"; exit 1; }
BIN_DIR=$bin "$script" "$out" || { echo "FAIL: the screenshot script stopped"; exit 1; }
missing=0
while read -r state; do
  picture=$out/$state.png
  if [[ ! -s $picture ]] || [[ $(head -c 8 "$picture" | od -An -tx1 | tr -d ' \n') != 89504e470d0a1a0a ]]; then
    echo "FAIL: no picture for state $state"
    missing=1
  fi
done <<<"$states"
[[ $missing -eq 0 ]] || exit 1
echo "$(wc -l <<<"$states") states, each with its picture"
