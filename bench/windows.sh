#!/usr/bin/env bash
# Time from the new-window key (Shift+Ctrl+N) to the new browser window being mapped, with the
# program running under Xvfb: 20 windows in a row. Prints each time, p50, and the 20th against the
# 2nd (each a median of three rounds). Goals: p50 < 300 ms; the 20th within 1.5 x the 2nd.
# Usage: bench/windows.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
source "$(dirname "$0")/lib/xsession.sh" "$build"
app_pid=
watch_pid=
bench_cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
}

# The watcher reports each browser window as the X server maps it, at a cost that does not grow
# with the number of windows open (a window search per poll would).
mapped_log=$work/mapped.log
"$build/window_map_watch" >"$mapped_log" &
watch_pid=$!
until grep -q '^ready$' "$mapped_log" 2>/dev/null; do sleep 0.01; done
mapped() { grep -vc '^ready$' "$mapped_log" || true; }

# One round: a fresh start, then 20 windows in a row; appends the 20 times to `times`.
round() {
  "$build/kestrova" >/dev/null 2>&1 &
  app_pid=$!
  local base
  base=$(mapped)
  until [ "$(mapped)" -gt "$base" ]; do sleep 0.01; done
  # The chrome page has loaded once it names the window: from then on the keys reach the menu bar.
  until xdotool search --onlyvisible --name '^新标签页 - Kestrova$' >/dev/null 2>&1; do sleep 0.01; done
  local first n before start at
  first=$(xdotool search --onlyvisible --name 'Kestrova$' | head -1)
  for n in $(seq 1 20); do
    before=$(mapped)
    xdotool windowfocus --sync "$first"
    start=$(date +%s%N)
    xdotool key ctrl+shift+n
    until [ "$(mapped)" -gt "$before" ]; do sleep 0.002; done
    at=$(grep -v '^ready$' "$mapped_log" | sed -n "$((before + 1))p" | cut -d' ' -f1)
    times+=($(( (at - start) / 1000000 )))
    # As a user opens windows one after another: the next once this one shows its page.
    # Otherwise the engine processes of the windows before it are still starting, and the later
    # figures measure that backlog rather than what one more window costs.
    until [ "$(xdotool search --onlyvisible --name '^新标签页 - Kestrova$' 2>/dev/null | wc -l)" -ge $((n + 1)) ]; do
      sleep 0.02
    done
  done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

# Three rounds, so that the 2nd and the 20th window are each a median of three, not one sample.
times=()
for r in 1 2 3; do
  round
  echo "round $r, new_window key to mapped (ms): ${times[*]: -20}"
done
median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
second=$(median3 "${times[1]}" "${times[21]}" "${times[41]}")
twentieth=$(median3 "${times[19]}" "${times[39]}" "${times[59]}")
p50=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 30p)
echo "p50 ${p50} ms (goal < 300); 2nd ${second} ms, 20th ${twentieth} ms, medians of 3 rounds (goal 20th <= 1.5 x 2nd)"
awk -v a="$twentieth" -v b="$second" 'BEGIN { printf "ratio_20th_to_2nd %.2f\n", (b > 0 ? a / b : 0) }'
