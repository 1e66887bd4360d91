#!/usr/bin/env bash
# Starts the built viewer with a fresh profile on an X server of its own (other tests open
# windows too) and checks that it opens one window titled "Tavorin" with a 1280 x 824 client
# area and finishes its start-up.
set -euo pipefail
viewer=$1
if [[ -z "${VIEWER_TEST_OWN_DISPLAY:-}" ]]; then
  VIEWER_TEST_OWN_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" "$@"
fi
profile=$(mktemp -d)
pid=""
# The viewer writes its profile as it ends, so the profile goes only once the viewer has.
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$profile"' EXIT
TAVORIN_PROFILE_DIR=$profile "$viewer" >"$profile/output" 2>&1 &
pid=$!

info=""
for _ in $(seq 1 100); do
  if info=$(xwininfo -name Tavorin 2>/dev/null) && grep -q 'IsViewable' <<<"$info"; then break; fi
  info=""
  sleep 0.2
done
[[ -n "$info" ]] || { echo "no window titled Tavorin"; cat "$profile/output"; exit 1; }
grep -q 'Width: 1280$' <<<"$info" || { echo "$info"; exit 1; }
grep -q 'Height: 824$' <<<"$info" || { echo "$info"; exit 1; }
# Qt keeps an unmapped 1x1 leader window of the same name; count the ones with a window class.
count=$(xwininfo -root -children | grep -c '"Tavorin": ("' || true)
[[ $count -eq 1 ]] || { echo "expected one Tavorin window, found $count"; exit 1; }

# The last service in the start-up order reports ready in the profile's log.
for _ in $(seq 1 50); do
  grep -q 'AnalyticsService ready' "$profile/logs/tavorin.log" 2>/dev/null && break
  sleep 0.2
done
grep -q 'AnalyticsService ready' "$profile/logs/tavorin.log" || { cat "$profile/logs/tavorin.log"; exit 1; }
kill -0 "$pid" || { echo "viewer exited early"; exit 1; }
echo "viewer window ok"
