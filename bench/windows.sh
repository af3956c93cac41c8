#!/usr/bin/env bash
# Time from the new-window key (Shift+Ctrl+N) to the new browser window being mapped, with the
# program running under Xvfb: 20 windows in a row. Prints each time, p50, and the 20th against the
# 2nd. Goals: p50 < 300 ms; the 20th within 1.5 x the 2nd.
# Usage: bench/windows.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
if [ -z "${KES_BENCH_IN_XVFB:-}" ]; then
  exec env KES_BENCH_IN_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$build"
fi
work=$(mktemp -d)
app_pid=
watch_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/.config \
       XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run GDK_BACKEND=x11 \
       LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"

# The watcher reports each browser window as the X server maps it, at a cost that does not grow
# with the number of windows open (a window search per poll would).
mapped_log=$work/mapped.log
"$build/window_map_watch" >"$mapped_log" &
watch_pid=$!
until grep -q '^ready$' "$mapped_log" 2>/dev/null; do sleep 0.01; done
mapped() { grep -vc '^ready$' "$mapped_log" || true; }

"$build/kestrova" >/dev/null 2>&1 &
app_pid=$!
until [ "$(mapped)" -ge 1 ]; do sleep 0.01; done
# The chrome page has loaded once it names the window: from then on the keys reach the menu bar.
until xdotool search --onlyvisible --name '^新标签页 - Kestrova$' >/dev/null 2>&1; do sleep 0.01; done
first=$(xdotool search --onlyvisible --name 'Kestrova$' | head -1)

times=()
for n in $(seq 1 20); do
  before=$(mapped)
  xdotool windowfocus --sync "$first"
  start=$(date +%s%N)
  xdotool key ctrl+shift+n
  until [ "$(mapped)" -gt "$before" ]; do sleep 0.002; done
  at=$(grep -v '^ready$' "$mapped_log" | sed -n "$((before + 1))p" | cut -d' ' -f1)
  times+=($(( (at - start) / 1000000 )))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
p50=$(echo "$sorted" | sed -n 10p)
echo "new_window key to mapped (ms), 20 windows: ${times[*]}"
echo "p50 ${p50} ms (goal < 300); 2nd ${times[1]} ms, 20th ${times[19]} ms (goal 20th <= 1.5 x 2nd)"
