#!/usr/bin/env bash
# The chrome page as a user times it, under Xvfb:
#  - start: exec to a window named "新标签页 - Kestrova", median of 10 warm runs (goal:
#    <= 1.5 x Epiphany's exec to its first window when epiphany-browser is installed, and
#    <= 1.05 x the same start with the web engine's sandbox switched off);
#  - Return in the address bar to the window named after a local page, p50 of 20 (goal <= 150 ms);
#  - with 200 tabs open, Ctrl+1 / Ctrl+2 between two pages to the window's new name, p50 of 20
#    (goal <= 50 ms).
# Window names are followed with `xprop -spy`, so a change is seen when X announces it.
# Usage: bench/chrome.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
source "$(dirname "$0")/lib/xsession.sh" "$build"
app_pid=
server_pid=
spy_pid=
epiphany_pid=
bus_pid=
bench_cleanup() {
  [ -n "$epiphany_pid" ] && kill "$epiphany_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$spy_pid" ] && kill "$spy_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
ms_since() { echo $(( ($(now_us) - $1) / 1000 )); }
# The value at rank `p` (percent) of the numbers on stdin.
pct() { sort -n | awk -v p="$1" '{ v[NR] = $1 } END { i = int((NR * p + 99) / 100); if (i < 1) i = 1; print v[i] }'; }
new_tab_window() { xdotool search --onlyvisible --name '^新标签页 - Kestrova$' 2>/dev/null | head -1; }

# $1, when given: an environment entry for this start (the sandbox switched off).
start_program() {
  env ${1:-} "$build/kestrova" >>"$work/app.log" 2>&1 &
  app_pid=$!
}
stop_program() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}

# --- exec to the first window ------------------------------------------------------------------
# One cold start first: it writes the data folder and fills the caches.
start_program
until [ -n "$(new_tab_window)" ]; do sleep 0.01; done
stop_program
starts=()
unsandboxed=()
# Pages run in the engine's sandbox; each run is timed once with it and once without, in turn, so
# that both see the same machine.
timed_start() {
  local t0
  t0=$(now_us)
  start_program "${1:-}"
  until [ -n "$(new_tab_window)" ]; do sleep 0.005; done
  ms_since "$t0"
  stop_program
}
for run in $(seq 1 10); do
  starts+=("$(timed_start)")
  unsandboxed+=("$(timed_start WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)")
done
start_p50=$(printf '%s\n' "${starts[@]}" | pct 50)
unsandboxed_p50=$(printf '%s\n' "${unsandboxed[@]}" | pct 50)
echo "exec to \"新标签页 - Kestrova\" (ms), 10 warm runs: ${starts[*]}"
echo "start_median_ms ${start_p50}"
echo "the same without the sandbox (ms): ${unsandboxed[*]}"
echo "unsandboxed_median_ms ${unsandboxed_p50}; sandbox_ratio $(awk -v a="$start_p50" -v b="$unsandboxed_p50" 'BEGIN { printf "%.2f", a / b }') (goal <= 1.05)"
# The same measure for Epiphany (WebKitGTK's own browser) on this server: exec to its first
# window being mapped, one cold run into its own profile, then the median of 10 warm runs. It
# needs a session bus; one is started for these runs alone.
if command -v epiphany-browser >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1; then
  { read -r bus_address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  epiphany_runs=()
  for run in $(seq 0 10); do
    t0=$(now_us)
    DBUS_SESSION_BUS_ADDRESS=$bus_address epiphany-browser --profile="$work/epiphany" \
      >>"$work/epiphany.log" 2>&1 &
    epiphany_pid=$!
    until [ -n "$(xdotool search --onlyvisible --pid "$epiphany_pid" 2>/dev/null | head -1)" ]; do
      sleep 0.005
    done
    [ "$run" -gt 0 ] && epiphany_runs+=("$(ms_since "$t0")")
    kill "$epiphany_pid" 2>/dev/null || true
    wait "$epiphany_pid" 2>/dev/null || true
  done
  epiphany_pid=
  kill "$bus_pid" 2>/dev/null || true
  bus_pid=
  epiphany_p50=$(printf '%s\n' "${epiphany_runs[@]}" | pct 50)
  echo "Epiphany exec to its first window (ms), 10 warm runs: ${epiphany_runs[*]}"
  echo "epiphany_median_ms ${epiphany_p50}; start_ratio $(awk -v a="$start_p50" -v b="$epiphany_p50" 'BEGIN { printf "%.2f", a / b }') (goal <= 1.5)"
else
  echo "Epiphany comparison skipped: epiphany-browser (or dbus-daemon) is not installed"
fi

# --- pages and the running program -------------------------------------------------------------
mkdir -p "$work/site"
for n in $(seq 0 21); do
  printf '<!doctype html><title>P%s</title><p>page %s</p>\n' "$n" "$n" >"$work/site/p$n.html"
done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server_pid=$!
until python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/p0.html')" 2>/dev/null; do
  sleep 0.05
done

start_program
until [ -n "$(new_tab_window)" ]; do sleep 0.01; done
win=$(new_tab_window)
# Every change of the window's name, one line each, as X announces it.
exec 3< <(exec xprop -spy -id "$win" _NET_WM_NAME)
spy_pid=$!
# Reads name lines until one is `name`; answers non-zero after 20 s.
await_name() {
  local line deadline=$(( $(now_us) + 20000000 ))
  while [ "$(now_us)" -lt "$deadline" ]; do
    if IFS= read -r -t 1 line <&3; then
      [[ "$line" == *"= \"$1\"" ]] && return 0
    fi
  done
  echo "gave up waiting for the window name \"$1\"" >&2
  return 1
}
# Presses keys from a background xdotool: `xdotool key` returns only some 45 ms after the press
# (its pauses between the key events and the modifiers it restores), which is no part of the
# program's answer. The clock starts before xdotool does, so its start-up still counts.
press() { xdotool key "$@" & press_pid=$!; }
pressed() { wait "$press_pid" 2>/dev/null || true; }
# Drains what the spy has already said, so that the next wait sees only new names.
drain() { local line; while IFS= read -r -t 0.05 line <&3; do :; done; }
focus() { xdotool windowfocus --sync "$win"; }
# A click into the address field, as a user gives it the keyboard (Ctrl+L moves the field's focus
# but leaves the keys with a page that holds them). The field sits right of the toolbar's buttons,
# under the menu bar and the 36 px tab strip.
click_address() {
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + 400)) $((Y + 81)) click 1
  sleep 0.5
  xdotool key --clearmodifiers ctrl+a
}
# Types local page P<n>'s address into the address field; the Return is the caller's.
type_page() {
  focus
  click_address
  xdotool type --delay 2 "http://127.0.0.1:$port/p$1.html"
}

# --- Return in the address bar to the page's name ----------------------------------------------
returns=()
for n in $(seq 1 20); do
  type_page "$n"
  drain
  t0=$(now_us)
  press Return
  await_name "P$n - Kestrova"
  returns+=("$(ms_since "$t0")")
  pressed
done
return_p50=$(printf '%s\n' "${returns[@]}" | pct 50)
echo "Return to \"P<n> - Kestrova\" (ms), 20 pages: ${returns[*]}"
echo "return_p50_ms ${return_p50} (goal <= 150)"

# --- 200 tabs, Ctrl+1 / Ctrl+2 ---------------------------------------------------------------
# Tab 1 holds the last page above; tab 2 gets page 21; 198 new-tab pages follow (Ctrl+N is the
# menu bar's new tab), the last of which loads page 0 so that its name says they have all opened.
focus
xdotool key --clearmodifiers ctrl+n
await_name "新标签页 - Kestrova"
type_page 21
xdotool key Return
await_name "P21 - Kestrova"
for batch in $(seq 1 9); do
  keys=()
  for k in $(seq 1 22); do keys+=(ctrl+n); done
  focus
  xdotool key --clearmodifiers --delay 30 "${keys[@]}"
done
sleep 2
type_page 0
xdotool key Return
await_name "P0 - Kestrova"
# The page holds the keyboard after its load; a click into the address field hands it back to
# the chrome page, whose keys switch tabs.
focus
click_address
xdotool key Escape
switches=()
for n in $(seq 1 20); do
  if [ $((n % 2)) -eq 1 ]; then key=ctrl+1 want="P20 - Kestrova"; else key=ctrl+2 want="P21 - Kestrova"; fi
  drain
  t0=$(now_us)
  press --clearmodifiers "$key"
  await_name "$want"
  switches+=("$(ms_since "$t0")")
  pressed
done
switch_p50=$(printf '%s\n' "${switches[@]}" | pct 50)
echo "Ctrl+1/Ctrl+2 with 200 tabs to the window's new name (ms): ${switches[*]}"
echo "switch_p50_ms ${switch_p50} (goal <= 50)"
