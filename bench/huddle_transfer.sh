#!/usr/bin/env bash
# A 512 MiB file on loopback through our peer, hub and second peer (upload, then download), beside
# a Python websockets pair moving the same bytes twice in 65,536-byte binary messages in the same
# run. Prints ours_mbps and python_mbps (MiB of the file per second over both legs), their ratio
# and how far our process's peak RSS rose above its idle size. Goals: ratio >= 1.5, peak RSS
# < 64 MiB above idle. Then, unless BIG=0, a 4 GiB file makes the same round trip (big_*), where
# peak RSS must stay under +192 MiB (needs 9 GiB free in the temporary folder).
# Usage: bench/huddle_transfer.sh [BUILD_DIR] [MIB]
set -euo pipefail
build="${1:-build}"
mib="${2:-512}"
# The Debian interpreter carries python3-websockets (scripts/install-deps.sh).
py=/usr/bin/python3
[ -x "$py" ] || py=python3
ours="$("$build/huddle_transfer_bench" "$mib")"
echo "$ours"
python="$("$py" - "$mib" <<'PY'
import asyncio, sys, time
import websockets

MIB = int(sys.argv[1])
CHUNK = 65536
COUNT = MIB * 1024 * 1024 // CHUNK
data = bytes((i * 131) & 0xFF for i in range(CHUNK))

async def main():
    async def serve(ws):
        got = 0
        while got < COUNT:
            await ws.recv()
            got += 1
        for _ in range(COUNT):
            await ws.send(data)
    async with websockets.serve(serve, "127.0.0.1", 0, max_size=2**26) as server:
        port = server.sockets[0].getsockname()[1]
        start = time.perf_counter()
        async with websockets.connect("ws://127.0.0.1:%d" % port, max_size=2**26) as ws:
            for _ in range(COUNT):
                await ws.send(data)
            for _ in range(COUNT):
                await ws.recv()
        print("%.1f" % (MIB / (time.perf_counter() - start)))

asyncio.run(main())
PY
)"
echo "python_mbps $python"
ours_mbps="$(echo "$ours" | awk '/^ours_mbps/ {print $2}')"
awk -v o="$ours_mbps" -v p="$python" 'BEGIN { printf "ratio %.2f\n", o / p }'
if [ "${BIG:-1}" != 0 ]; then
  "$build/huddle_transfer_bench" 4096 | sed 's/^/big_/'
fi
