#!/usr/bin/env python3
"""Parser child figures: spawn to `ack`, the echo script over a 1 MB text file (open to its final
render frame), and readFile of a 10 MB file (time and the child's peak RSS beside the file size).

Usage: bench/parser_child.py [build/kestrova]   (20 runs each; medians printed)
Goals: spawn-to-ack < 20 ms, echo of 1 MB < 150 ms, readFile of 10 MB < 1.5 s with RSS < 20 x size.
"""
import json
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

RUNS = 20
TOKEN = "bench-token"


def send(pipe, frame):
    data = json.dumps(frame, separators=(",", ":"), sort_keys=True).encode()
    pipe.write(struct.pack(">I", len(data)) + data)
    pipe.flush()


def receive(pipe):
    head = pipe.read(4)
    (length,) = struct.unpack(">I", head)
    return json.loads(pipe.read(length))


def session(program, folder, script, file_name):
    """One child: returns (spawn-to-ack s, open-to-done s, peak RSS bytes)."""
    env = dict(os.environ, QKES_PARSER_TOKEN=TOKEN)
    start = time.perf_counter()
    child = subprocess.Popen([program, "--plugin-parser"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
    send(child.stdin, {"type": "hello", "token": TOKEN, "protocol": 1})
    assert receive(child.stdout)["type"] == "ack"
    acked = time.perf_counter()
    cache = os.path.join(folder, "cache")
    os.makedirs(cache, exist_ok=True)
    send(child.stdin, {"type": "open", "session_id": "bench", "allowed_dir": folder,
                       "cache_dir": cache, "parser": script, "permissions": ["read-file"],
                       "plugin_id": "bench", "file_path": os.path.join(folder, file_name),
                       "file_name": file_name})
    opened = time.perf_counter()
    while True:
        frame = receive(child.stdout)
        if frame["type"] == "error":
            raise SystemExit("script failed: " + frame["message"])
        if frame.get("done"):
            break
    finished = time.perf_counter()
    send(child.stdin, {"type": "abort"})
    send(child.stdin, {"type": "abort"})
    child.stdin.close()
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    return acked - start, finished - opened, usage.ru_maxrss * 1024


def main():
    program = sys.argv[1] if len(sys.argv) > 1 else "build/kestrova"
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "one.txt"), "w") as f:
            f.write(("Kestrova 解析 echo line\n" * 40000)[: 1 << 20])
        with open(os.path.join(folder, "ten.bin"), "wb") as f:
            f.write(os.urandom(10 << 20))
        echo = os.path.join(folder, "echo.js")
        with open(echo, "w") as f:
            f.write("host.push(host.readText(session.filePath)); host.done()")
        read = os.path.join(folder, "read.js")
        with open(read, "w") as f:
            f.write("const b = host.readFile(session.fileName); host.push(String(b.length)); host.done()")

        acks, echoes = [], []
        for _ in range(RUNS):
            ack, done, _ = session(program, folder, echo, "one.txt")
            acks.append(ack)
            echoes.append(done)
        reads, rss = [], []
        for _ in range(5):
            _, done, peak = session(program, folder, read, "ten.bin")
            reads.append(done)
            rss.append(peak)
        size = 10 << 20
        print(f"spawn to ack: median {statistics.median(acks) * 1000:.1f} ms (goal < 20 ms)")
        print(f"echo of 1 MB: median {statistics.median(echoes) * 1000:.1f} ms (goal < 150 ms)")
        print(f"readFile of {size} bytes: median {statistics.median(reads) * 1000:.0f} ms "
              f"(goal < 1500 ms), peak RSS {max(rss) / 1048576:.0f} MiB = "
              f"{max(rss) / size:.1f} x size (goal < 20 x)")


if __name__ == "__main__":
    main()
