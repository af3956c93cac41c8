#!/usr/bin/env bash
# Room creation against the reference Argon2id tool at the room password's cost: 10 huddle_create
# calls in one kes-invoke script, less a script of 10 no-op calls (start-up and dispatch), against
# 10 runs of `argon2 -id -t 2 -m 15 -p 1 -l 32` in the same run. Prints ours_ms, argon2_ms and
# their ratio; goal: ratio <= 1.3.
# Usage: bench/huddle_create.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

for i in $(seq 1 10); do
  echo "huddle_create {\"name\":\"bench $i\",\"password\":\"1234\",\"nick\":\"b\"}"
done > "$work/create.txt"
for i in $(seq 1 10); do echo "huddle_list {}"; done > "$work/noop.txt"

# The huddle commands are the huddle window's; every reply must be a success (null for a create).
run_script() {
  local home="$work/home-$1"
  mkdir -p "$home"
  if ! HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
    "$build/kes-invoke" --window app-huddle --script "$2" >"$work/$1.out"; then
    echo "kes-invoke failed on $2:" >&2
    cat "$work/$1.out" >&2
    exit 1
  fi
}

start=$(now_ms); run_script noop "$work/noop.txt"; noop_ms=$(( $(now_ms) - start ))
start=$(now_ms); run_script create "$work/create.txt"; create_ms=$(( $(now_ms) - start ))
[ "$(grep -c '^null$' "$work/create.out")" = 10 ] || {
  echo "not every huddle_create made its room: $(cat "$work/create.out")" >&2; exit 1; }
ours_ms=$(( create_ms - noop_ms ))

start=$(now_ms)
for i in $(seq 1 10); do
  printf '1234' | argon2 "saltsaltsaltsalt$i" -id -t 2 -m 15 -p 1 -l 32 -r >/dev/null
done
argon2_ms=$(( $(now_ms) - start ))

echo "ours_ms $ours_ms"
echo "argon2_ms $argon2_ms"
awk -v a="$ours_ms" -v b="$argon2_ms" 'BEGIN { printf "ratio %.2f\n", (b > 0 ? a / b : 0) }'
