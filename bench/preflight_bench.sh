#!/bin/sh
# The connection check against a local TLS server beside curl on the same server, then the
# page-load driver's cost per start. Run from the repository root after a build.
#   goals: check p50 <= curl p50 + 2 ms; starts < 20 us each with the thread count unchanged
set -eu
build=${BUILD:-build}
work=$(mktemp -d)
server_pid=
cleanup() { [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=bench CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=127.0.0.1" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > ext.cnf
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 1 \
  -extfile ext.cnf 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl s_server -quiet -accept "127.0.0.1:$port" -cert leaf.pem -key leaf.key -www \
  >/dev/null 2>&1 &
server_pid=$!
i=0
until curl -s --cacert ca.pem -o /dev/null "https://127.0.0.1:$port/"; do
  i=$((i + 1)); [ "$i" -gt 100 ] && { echo "s_server did not start" >&2; exit 1; }
  sleep 0.1
done
cd - >/dev/null

url="https://127.0.0.1:$port/"
for _ in $(seq 200); do
  env -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    curl -s --cacert "$work/ca.pem" -o /dev/null -w '%{time_appconnect}\n' "$url"
done | sort -n | awk '{v[NR]=$1} END {printf "curl p50 %.3f\n", v[int((NR+1)/2)]*1000}' \
  > "$work/curl.txt"
env -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY SSL_CERT_FILE="$work/ca.pem" \
  "$build/preflight_bench" checks "$url" 200 > "$work/check.txt"
cat "$work/check.txt" "$work/curl.txt"
awk '/^check/ {c=$3} /^curl/ {k=$3} END {printf "check - curl p50 %.3f ms (goal <= 2)\n", c-k}' \
  "$work/check.txt" "$work/curl.txt"
"$build/preflight_bench" starts 10000
