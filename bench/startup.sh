#!/usr/bin/env bash
# Start-up and bridge timings under Xvfb:
#   - exec to the first browser window being mapped, over 10 runs (the first one cold, the rest
#     warm, all with one temporary HOME); goal: < 400 ms warm;
#   - the bridge round trip of a no-op command measured inside a page: 20 spans of 100
#     sequential calls (the page clock is too coarse for single calls), the mean per call and the
#     spread of the spans; goal: mean < 0.3 ms.
# Usage: bench/startup.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
KES_BENCH_SCREEN=1280x1024x24
source "$(dirname "$0")/lib/xsession.sh" "$build"

times=()
for run in $(seq 1 10); do
  start=$(date +%s%N)
  "$build/kestrova" >/dev/null 2>&1 &
  pid=$!
  # Polled every 10 ms: xdotool's own --sync waits in half-second steps.
  until xdotool search --onlyvisible --name '^Kestrova$' >/dev/null 2>&1; do sleep 0.01; done
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
echo "first window mapped (ms), run 1 cold then warm: ${times[*]}"
warm=$(printf '%s\n' "${times[@]:1}" | sort -n)
echo "warm median (ms): $(echo "$warm" | sed -n 5p)"
"$build/bridge_bench"
