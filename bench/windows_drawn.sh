#!/usr/bin/env bash
# Time from the key that opens each tool window, dialog and popup of the program to the first
# screen that shows its content, and how long it stood on the screen empty first (the screen
# read back from the X server every 3 ms by bench/window_drawn_watch.c), beside the floor: the
# engine's own cost of one more window holding a one-line page in an already running web process
# (bench/engine_second_window.c). Three rounds, each opening the floor's window and every one of
# ours in turn; prints each time and the medians. Goals: drawn within 300 ms and at most 1.5 times
# the floor; blank 0 ms.
# Usage: bench/windows_drawn.sh [build-dir [NAME...]]   (default: build, every window below;
# NAMEs pick some of them, e.g. settings star)
set -euo pipefail
build=${1:-build}
shift || true
# Kept through the run again inside the X server, which passes on only the build folder.
export KES_BENCH_PICK=${KES_BENCH_PICK:-$*}
only=" $KES_BENCH_PICK "
build=$(cd "$build" && pwd)
bench_dir=$(cd "$(dirname "$0")" && pwd)
source "$bench_dir/lib/xsession.sh" "$build"
app_pid=
floor_pid=
bench_cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$floor_pid" ] && kill "$floor_pid" 2>/dev/null || true
}

cc -O2 -o "$work/watch" "$bench_dir/window_drawn_watch.c" $(pkg-config --cflags --libs x11 xtst)
cc -O2 -o "$work/floor" "$bench_dir/engine_second_window.c" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
echo '<!doctype html><title>floor</title><p>One line of text in one more window.</p>' >"$work/floor.html"
echo '<!doctype html><title>bench page</title><p>A page to bookmark.</p>' >"$work/page.html"

wait_for() { until xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; do sleep 0.02; done; }
first_of() { xdotool search --onlyvisible --name "$1" | head -1; }

"$work/floor" "file://$work/floor.html" >/dev/null 2>&1 &
floor_pid=$!
wait_for '^engine floor$'
floor_window=$(first_of '^engine floor$')

# The unlock popup needs a vault to unlock.
printf '%s\n' 'vault_setup {"password":"bench-1"}' | "$build/kes-invoke" --script - >/dev/null

"$build/kestrova" "file://$work/page.html" >"$work/kestrova.log" 2>&1 &
app_pid=$!
wait_for '^bench page - Kestrova$'
browser=$(first_of '^bench page - Kestrova$')
sleep 1  # the start's own work (stores, the first tab's icon) is over

# name | window to focus | keys (menus: F10 opens 文件; Left wraps to 帮助, twice to 工具), or
# "click EDGE DX DY": a click DX px left of the browser window's right edge and DY px below its
# top (EDGE top) or above its bottom (EDGE bottom), where the chrome keeps that button whatever
# the window's width: the downloads button at the toolbar's right end, the vault's and the
# note's in the function bar at the bottom. The ruler comes last: after it the floor's next window
# was at times never mapped.
items=(
  "memo|app|ctrl+alt+m"
  "settings|app|ctrl+,"
  "star|app|ctrl+d"
  "about|app|F10 Left Up Return"
  "report|app|F10 Left Up Up Return"
  "huddle|app|F10 Left Left Up Up Up Return"
  "downloads|app|click top 23 80"
  "unlock|app|click bottom 400 14"
  "note|app|click bottom 292 14"
  "ruler|app|F10 Left Left Up Up Return"
)
if [ "$only" != "  " ]; then
  picked=()
  for item in "${items[@]}"; do
    case "$only" in *" ${item%%|*} "*) picked+=("$item") ;; esac
  done
  items=("${picked[@]}")
fi
# The keys or the click as window_drawn_watch takes them.
watch_args() {  # keys
  local edge dx dy
  if [ "${1%% *}" != click ]; then echo "$1"; return; fi
  read -r _ edge dx dy <<<"$1"
  eval "$(xdotool getwindowgeometry --shell "$browser")"
  if [ "$edge" = top ]; then
    echo "--click $((X + WIDTH - dx)) $((Y + dy))"
  else
    echo "--click $((X + WIDTH - dx)) $((Y + HEIGHT - dy))"
  fi
}
declare -A drawn blank
open_one() {  # name focus keys
  local name=$1 focus=$2 keys=$3 window out id
  if [ "$focus" = floor ]; then window=$floor_window; else window=$browser; fi
  xdotool windowfocus --sync "$window"
  # shellcheck disable=SC2086
  out=$("$work/watch" $(watch_args "$keys")) || true
  id=$(echo "$out" | awk '{print $2}')
  local d b
  d=$(echo "$out" | awk '{print $6}')
  b=$(echo "$out" | awk '{print $8}')
  drawn[$name]+="$d "
  blank[$name]+="$b "
  printf '  %-9s drawn %5s ms  blank %5s ms\n' "$name" "$d" "$b"
  if [ "$id" != none ]; then "$work/watch" --close "$id" || true; fi
  sleep 0.3
}

for round in 1 2 3; do
  echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"
  for item in "${items[@]}"; do
    IFS='|' read -r name focus keys <<<"$item"
    open_one floor floor F2
    open_one "$name" "$focus" "$keys"
  done
done

# Of the opens that showed a window ("none" where none came).
median() { printf '%s\n' $1 | grep -E '^[0-9]' | sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR + 1) / 2)] : "none")}'; }
floor_median=$(median "${drawn[floor]}")
echo "medians (load $(cut -d' ' -f1-3 /proc/loadavg)); floor drawn ${floor_median} ms, blank $(median "${blank[floor]}") ms"
for item in "${items[@]}"; do
  name=${item%%|*}
  d=$(median "${drawn[$name]}")
  b=$(median "${blank[$name]}")
  ratio=$(awk -v a="$d" -v f="$floor_median" 'BEGIN { if (a + 0 > 0 && f + 0 > 0) printf "%.2f", a / f; else print "none" }')
  printf '%-9s drawn %5s ms  blank %5s ms  x floor %s   (all drawn: %s; blank: %s)\n' \
    "$name" "$d" "$b" "$ratio" "${drawn[$name]% }" "${blank[$name]% }"
done
if grep -q '没有画出内容' "$work/kestrova.log"; then
  echo "windows shown before their page drew:"
  grep '没有画出内容' "$work/kestrova.log"
fi
