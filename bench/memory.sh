#!/usr/bin/env bash
# Memory under Xvfb: PSS summed over the whole process tree (the program, its web and network
# processes, the sandbox's helpers) 15 s after exec, with 1 and with 10 tabs of one local site
# given on the command line, each start with a fresh HOME. Epiphany (GNOME Web, the same engine)
# is measured the same way in the same run when epiphany-browser is installed; where the engine's
# sandbox cannot start here it runs without it, and the output says so.
# Prints each figure, the cost of each further tab and the ratios to Epiphany (aimed for: at most
# 1.25 with one tab, at most 1.0 with ten).
# Usage: bench/memory.sh [build-dir] [runs]   (defaults: build, 3; the median of the runs)
# KES_MEMORY_SETTLE_S changes the 15 s wait (a loaded machine may need longer to load the tabs).
# KES_MEMORY_DETAIL=1 also lists each measured tree's processes on stderr: PSS, and its anonymous,
# file-backed and shared-memory parts, in MiB.
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
runs=${2:-3}
source "$(dirname "$0")/lib/xsession.sh" "$build" "$runs"
settle_s=${KES_MEMORY_SETTLE_S:-15}
server_pid=
bus_pid=
app_pid=
bench_cleanup() {
  [ -n "$app_pid" ] && kill -- "-$app_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}

# --- the site ------------------------------------------------------------------------------------
mkdir -p "$work/site"
for n in $(seq 1 10); do
  {
    printf '<!doctype html><meta charset="utf-8"><title>Page %s</title>\n' "$n"
    printf '<style>body { font: 16px sans-serif; margin: 2em; } li { margin: .3em 0; }</style>\n'
    printf '<h1>Page %s of the local site</h1><ul>\n' "$n"
    for k in $(seq 1 40); do printf '<li><a href="p%s.html">Link %s to page %s</a></li>\n' "$k" "$k" "$k"; done
    printf '</ul>\n'
  } >"$work/site/p$n.html"
done
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
server_pid=$!
until python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/p1.html')" 2>/dev/null; do
  sleep 0.05
done
urls() { for n in $(seq 1 "$1"); do printf 'http://127.0.0.1:%s/p%s.html\n' "$port" "$n"; done; }

# --- measuring -----------------------------------------------------------------------------------
# The pids of `root` and of all its descendants.
tree_pids() {
  local all
  all=$(ps -e -o pid=,ppid=)
  awk -v root="$1" '{ parent[$1] = $2 } END {
      keep[root] = 1; n = 1
      while (n) { n = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; n = 1 } }
      for (p in keep) print p }' <<<"$all"
}
# PSS of the tree in KiB.
tree_pss_kib() {
  local total=0 pid kib
  for pid in $(tree_pids "$1"); do
    kib=$(awk '/^Pss:/ { print $2; exit }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
# The tree's processes, largest first: PSS, anonymous, file, shared memory (MiB), command line.
tree_detail() {
  local pid
  for pid in $(tree_pids "$1"); do
    awk -v cmd="$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-70)" '
      /^Pss:/ { p = $2 } /^Pss_Anon:/ { a = $2 } /^Pss_File:/ { f = $2 } /^Pss_Shmem:/ { s = $2 }
      END { printf "    %6.1f  anon %6.1f  file %5.1f  shmem %5.1f  %s\n", p / 1024, a / 1024, f / 1024, s / 1024, cmd }' \
      "/proc/$pid/smaps_rollup" 2>/dev/null || true
  done | sort -rn
}
# Starts "$@" in its own process group with a fresh HOME, waits, prints the tree's PSS in MiB
# and the number of its processes, and ends the group.
measure() {
  local home pss count
  home=$(mktemp -d "$work/home.XXXXXX")
  mkdir -p "$home/run"
  chmod 700 "$home/run"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
    XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/run \
    setsid "$@" >>"$work/programs.log" 2>&1 </dev/null &
  app_pid=$!
  sleep "$settle_s"
  pss=$(tree_pss_kib "$app_pid")
  count=$(tree_pids "$app_pid" | wc -l)
  if [ -n "${KES_MEMORY_DETAIL:-}" ]; then
    echo "  ${1##*/} (+$(($# - 1)) arguments): $((pss / 1024)) MiB" >&2
    tree_detail "$app_pid" >&2
  fi
  # The program first, so that it does not start its web processes again as they end.
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  kill -- "-$app_pid" 2>/dev/null || true
  # Helpers outside the group (a sandbox's own session) end with their parent.
  for _ in $(seq 1 100); do
    [ -z "$(tree_pids "$app_pid" | grep -vx "$app_pid" || true)" ] && break
    sleep 0.05
  done
  app_pid=
  rm -rf "$home"
  echo "$(awk -v k="$pss" 'BEGIN { printf "%.0f", k / 1024 }') $count"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

kestrova() { measure "$build/kestrova" $(urls "$1"); }

have_epiphany=
epiphany_env=()
if command -v epiphany-browser >/dev/null 2>&1 && command -v dbus-daemon >/dev/null 2>&1; then
  have_epiphany=1
  { read -r bus_address; read -r bus_pid; } < <(dbus-daemon --session --fork --print-address=1 --print-pid=1)
  epiphany_env=(env "DBUS_SESSION_BUS_ADDRESS=$bus_address")
  if ! bwrap --ro-bind / / true 2>/dev/null; then
    epiphany_env+=(WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1)
    echo "Epiphany runs without the engine's sandbox: bwrap cannot start one here"
  fi
fi
epiphany() { measure "${epiphany_env[@]}" epiphany-browser --profile="$work/epiphany-$RANDOM" $(urls "$1"); }

declare -A fig procs
for run in $(seq 1 "$runs"); do
  for tabs in 1 10; do
    read -r mib n < <(kestrova "$tabs")
    fig[k$tabs]+="$mib " procs[k$tabs]=$n
    if [ -n "$have_epiphany" ]; then
      read -r mib n < <(epiphany "$tabs")
      fig[e$tabs]+="$mib " procs[e$tabs]=$n
    fi
  done
done
k1=$(median ${fig[k1]}) k10=$(median ${fig[k10]})
echo "Kestrova, PSS of the process tree after ${settle_s} s (MiB): 1 tab: ${fig[k1]}(${procs[k1]} processes); 10 tabs: ${fig[k10]}(${procs[k10]} processes)"
echo "kestrova_1_tab_mib $k1"
echo "kestrova_10_tabs_mib $k10"
echo "kestrova_per_tab_mib $(awk -v a="$k1" -v b="$k10" 'BEGIN { printf "%.1f", (b - a) / 9 }')"
if [ -n "$have_epiphany" ]; then
  e1=$(median ${fig[e1]}) e10=$(median ${fig[e10]})
  echo "Epiphany, the same (MiB): 1 tab: ${fig[e1]}(${procs[e1]} processes); 10 tabs: ${fig[e10]}(${procs[e10]} processes)"
  echo "epiphany_1_tab_mib $e1"
  echo "epiphany_10_tabs_mib $e10"
  echo "epiphany_per_tab_mib $(awk -v a="$e1" -v b="$e10" 'BEGIN { printf "%.1f", (b - a) / 9 }')"
  echo "ratio_1_tab $(awk -v a="$k1" -v b="$e1" 'BEGIN { printf "%.2f", a / b }') (aimed for: at most 1.25)"
  echo "ratio_10_tabs $(awk -v a="$k10" -v b="$e10" 'BEGIN { printf "%.2f", a / b }') (aimed for: at most 1.0)"
else
  echo "Epiphany comparison skipped: epiphany-browser (or dbus-daemon) is not installed"
fi
echo "conditions: median of $runs runs, Xvfb 1600x1000x24, software GL, load average $(cut -d' ' -f1-3 /proc/loadavg)"
