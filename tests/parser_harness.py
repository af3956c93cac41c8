#!/usr/bin/env python3
"""Speaks frames with a parser child, as the browser would.

Usage: parser_harness.py PROGRAM < scenario.json

The scenario is a JSON object:
  "token":  the value of QKES_PARSER_TOKEN (left out: the variable is unset)
  "frames": what is written to the child's standard input, in order; each item is a JSON object
            (sent as one frame: 4-byte big-endian length, compact JSON with sorted keys) or
            {"raw_hex": "..."} (those bytes as they are)
  "timeout": seconds to wait for the child (default 20)

The whole input is written, then standard input is closed. Printed on standard output, one JSON
object: "exit" (the exit status, or -N for signal N), "frames" (every frame the child wrote,
parsed), "stdout_hex" (its standard output byte for byte), "stderr" (its standard error text),
"trailing_hex" (bytes after the last whole frame).
"""
import json
import os
import struct
import subprocess
import sys


def encode(frame):
    if "raw_hex" in frame and len(frame) == 1:
        return bytes.fromhex(frame["raw_hex"])
    payload = json.dumps(frame, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
    data = payload.encode("utf-8")
    return struct.pack(">I", len(data)) + data


def decode(data):
    frames, pos = [], 0
    while pos + 4 <= len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        if pos + 4 + length > len(data):
            break
        frames.append(json.loads(data[pos + 4:pos + 4 + length].decode("utf-8")))
        pos += 4 + length
    return frames, data[pos:]


def main():
    program = sys.argv[1]
    scenario = json.load(sys.stdin)
    env = {k: v for k, v in os.environ.items() if k != "QKES_PARSER_TOKEN"}
    if "token" in scenario:
        env["QKES_PARSER_TOKEN"] = scenario["token"]
    stdin = b"".join(encode(f) for f in scenario.get("frames", []))
    child = subprocess.Popen([program, "--plugin-parser"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        out, err = child.communicate(stdin, timeout=scenario.get("timeout", 20))
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        err += b"\n[harness] timed out"
    except BrokenPipeError:
        out, err = child.communicate()
    frames, trailing = decode(out)
    json.dump({"exit": child.returncode, "frames": frames, "stdout_hex": out.hex(),
               "stderr": err.decode("utf-8", "replace"), "trailing_hex": trailing.hex()},
              sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
