#!/usr/bin/env bash
# Two runs with one profile: the first takes the system's language and stores nothing; a chosen
# locale is stored and wins over the system's language at the next start.
set -euo pipefail
cli=$1
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
export TAVORIN_PROFILE_DIR=$profile
unset LANGUAGE LC_ALL LC_MESSAGES
fail() { echo "FAIL: $*"; exit 1; }

got=$(LANG=zh_CN.UTF-8 "$cli" locale 2>/dev/null)
[[ $got == zh-CN ]] || fail "first start with zh_CN gave '$got'"
got=$(LANG=zh_CN.UTF-8 "$cli" translate error.noneDisplaySet 2>/dev/null)
[[ $got == "请至少选择一个序列" ]] || fail "zh-CN translation gave '$got'"
! grep -q locale "$profile/settings.ini" 2>/dev/null || fail "a start stored a locale"

got=$(LANG=fr_FR.UTF-8 "$cli" translate error.noneDisplaySet 2>/dev/null)
[[ $got == "Please select at least one sequence." ]] || fail "fr-FR translation gave '$got'"

"$cli" locale ja >/dev/null 2>&1
# A locale without a catalogue is refused with the ones there are, and the stored one stays.
status=0
err=$("$cli" locale fr 2>&1 >/dev/null) || status=$?
[[ $status -eq 2 ]] || fail "locale fr: exit status $status"
[[ $err == *"en, ja, zh"* ]] || fail "locale fr: the message does not list the locales: '$err'"
"$cli" locale zh-CN >/dev/null 2>&1 || fail "locale zh-CN was refused"
"$cli" locale ja >/dev/null 2>&1
got=$(LANG=zh_CN.UTF-8 "$cli" locale 2>/dev/null)
[[ $got == ja ]] || fail "stored ja did not win: '$got'"
got=$(LANG=en_US.UTF-8 "$cli" translate leftPanel.importFiles 2>/dev/null)
[[ $got == "インポート" ]] || fail "ja translation gave '$got'"
echo "locale kept across runs"
