#!/usr/bin/env bash
# Time from a second start with a fresh local address to the local server receiving the tab's
# request, with the program running under Xvfb: 20 runs, p50 and p90. Goal: p50 < 400 ms.
# When Epiphany is installed, the same runs against a running Epiphany (temporary profile) and the
# ratio of the medians, ours / Epiphany (goal <= 1.2).
# Usage: bench/tab_open.sh [build-dir]   (default: build)
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
source "$(dirname "$0")/lib/xsession.sh" "$build"
server_pid=
app_pid=
bench_cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
}

# A local server that notes when each path is first asked for (ns since the epoch).
log=$work/requests.log
port_file=$work/port
python3 - "$log" "$port_file" <<'PY' &
import http.server, sys, time
log, port_file = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(f"{self.path} {time.time_ns()}\n")
        body = b"<!doctype html><title>t</title><body style='background:#f00'></body>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(port_file, "w").write(str(s.server_address[1]))
s.serve_forever()
PY
server_pid=$!
until [ -s "$port_file" ]; do sleep 0.01; done
port=$(cat "$port_file")

# Runs: $1 = label, then the command that opens one address in the running browser.
measure() {
  local label=$1; shift
  local times=()
  for run in $(seq 1 20); do
    local path="/$label-$run-$RANDOM.html"
    local start
    start=$(date +%s%N)
    "$@" "http://127.0.0.1:$port$path" >/dev/null 2>&1 || true
    until grep -q "^$path " "$log" 2>/dev/null; do sleep 0.002; done
    local seen
    seen=$(grep "^$path " "$log" | head -1 | cut -d' ' -f2)
    times+=($(( (seen - start) / 1000000 )))
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  local p50 p90
  p50=$(echo "$sorted" | sed -n 10p)
  p90=$(echo "$sorted" | sed -n 18p)
  echo "$label: second start to request (ms), 20 runs: ${times[*]}" >&2
  echo "$label p50 ${p50} ms, p90 ${p90} ms" >&2
  echo "$p50"
}

"$build/kestrova" >/dev/null 2>&1 &
app_pid=$!
until xdotool search --onlyvisible --name '^Kestrova$' >/dev/null 2>&1; do sleep 0.01; done
ours=$(measure kestrova "$build/kestrova")
kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
app_pid=

epiphany=$(command -v epiphany || command -v epiphany-browser || true)
if [ -z "$epiphany" ]; then
  echo "Epiphany is not installed: no comparison (ratio R not measured)"
  exit 0
fi
profile=$work/epiphany
"$epiphany" --profile="$profile" about:blank >/dev/null 2>&1 &
app_pid=$!
until xdotool search --onlyvisible --class epiphany >/dev/null 2>&1; do sleep 0.01; done
theirs=$(measure epiphany "$epiphany" --profile="$profile")
echo "ratio R $(python3 -c "print(round($ours / max($theirs, 1), 2))") (ours / Epiphany, p50)"
