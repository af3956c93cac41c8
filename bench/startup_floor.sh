#!/usr/bin/env bash
# Start-up against the web engine's own floor, under Xvfb (1600x1000): exec to the settled first
# screen (the last change of the screen before it stays still for 1.5 s), read back from the X
# server by bench/settle_watch.c.
#  - Kestrova: its first screen is the new-tab page with the address field focused;
#  - the floor: a bare GTK window holding one WebKitWebView that loads a one-line local page
#    (bench/engine_floor.c), at Kestrova's default window size.
# Both are built here with cc. Runs alternate (Kestrova, floor, Kestrova, ...), each with a fresh
# HOME; one unmeasured start of each first fills the system's file caches. Prints both medians and
# their ratio (aimed for: at most 1.25).
# Usage: bench/startup_floor.sh [build-dir] [runs]   (defaults: build, 7)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
runs=${2:-7}
bench_dir=$(cd "$(dirname "$0")" && pwd)
source "$bench_dir/lib/xsession.sh" "$build" "$runs"

cc -O2 -o "$work/settle_watch" "$bench_dir/settle_watch.c" $(pkg-config --cflags --libs x11)
cc -O2 -o "$work/engine_floor" "$bench_dir/engine_floor.c" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
printf '<!doctype html><title>floor</title><p>The engine floor.</p>\n' >"$work/floor.html"

# The text caret of a focused field blinks, and a blinking screen never settles: GTK's setting
# (which the engine follows) switches it off for both programs alike.
settings_ini='[Settings]
gtk-cursor-blink=false
'
blank=$("$work/settle_watch" --hash)

# Runs one program with a fresh HOME; prints "settled_ms N first_change_ms N changes N".
run_once() {
  local home
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/.config/gtk-3.0" "$home/run"
  chmod 700 "$home/run"
  printf '%s' "$settings_ini" >"$home/.config/gtk-3.0/settings.ini"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/run \
    "$work/settle_watch" --still 1500 --timeout 30000 --baseline "$blank" -- "$@" \
    2>>"$work/programs.log" </dev/null
  rm -rf "$home"
}
kestrova() { run_once "$build/kestrova"; }
floor() { run_once "$work/engine_floor" "file://$work/floor.html" 1300 800; }

kestrova >/dev/null
floor >/dev/null
k_runs=() f_runs=() k_first=() f_first=()
for run in $(seq 1 "$runs"); do
  read -r _ k _ kf _ _ < <(kestrova) || true
  read -r _ f _ ff _ _ < <(floor) || true
  if [ -z "${k:-}" ] || [ -z "${f:-}" ]; then
    echo "run $run: a screen never settled; the programs said:" >&2
    tail -n 20 "$work/programs.log" >&2
    exit 1
  fi
  k_runs+=("$k") k_first+=("$kf") f_runs+=("$f") f_first+=("$ff")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
k_med=$(median "${k_runs[@]}")
f_med=$(median "${f_runs[@]}")
echo "Kestrova, exec to the settled new-tab page (ms): ${k_runs[*]}"
echo "  its first change of the screen (ms): ${k_first[*]}"
echo "engine floor, exec to its settled page (ms): ${f_runs[*]}"
echo "  its first change of the screen (ms): ${f_first[*]}"
echo "kestrova_median_ms $k_med"
echo "floor_median_ms $f_med"
echo "floor_ratio $(awk -v a="$k_med" -v b="$f_med" 'BEGIN { printf "%.2f", a / b }') (aimed for: at most 1.25)"
echo "conditions: $runs runs each, alternated, Xvfb 1600x1000x24, software GL, load average $(cut -d' ' -f1-3 /proc/loadavg)"
