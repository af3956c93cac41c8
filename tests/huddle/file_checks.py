#!/usr/bin/env python3
"""Shared files of a hosted huddle room and its relay, checked from outside.

Usage: file_checks.py KES_INVOKE

A member on the wire uploads and downloads through the hub; a guest kes-invoke uploads and
downloads with its own peer; a fixture relay sees the room registered and a tunnel bridged to the
hub. Exits non-zero with the first failed check.
"""
import filecmp
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import uuid

from wire_member import (NO, Node, WsListener, admitted_member, binary_frame, check, compact,
                         content_frame, hosted_owner, open_binary, open_content)

REFUSED_DIGEST = '{"code":"huddle_io","detail":"文件校验不符，请重传","kind":"error"}'


def next_content(ws, key, kind):
    """The next text frame of `kind` (content frames opened), skipping the others."""
    while True:
        text = ws.recv_text()
        frame = json.loads(text)
        if "d" in frame:
            frame = open_content(key, text)
        if frame.get("kind") == kind:
            return frame, text


def send_file(ws, key, transfer_id, data, sha):
    ws.send(content_frame(key, "upload-start", {"msg": "file", "name": "data.bin",
                                                 "sha256": sha, "size": len(data),
                                                 "transferId": transfer_id}))
    ack, _ = next_content(ws, key, "upload-ack")
    check(ack["offset"] == 0 and ack["transferId"] == transfer_id, "upload-ack: %r" % ack)
    seq = 0
    for at in range(0, len(data), 65536):
        piece = data[at:at + 65536]
        ws.send(binary_frame(key, {"seqNo": seq, "size": len(piece), "transferId": transfer_id},
                             piece), opcode=2)
        seq += 1
    return seq


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kes-huddle-files-")
    owner = guest = None
    try:
        owner, folder, port = hosted_owner(program, work)
        ws, key, _ = admitted_member(port, "py")

        # An upload from the wire: every member hears of the stored file.
        data = bytes((i * 7 + 3) & 0xFF for i in range(200000))
        sha = hashlib.sha256(data).hexdigest()
        transfer_id = str(uuid.uuid4())
        check(send_file(ws, key, transfer_id, data, sha) == 4, "four chunks")
        event, _ = next_content(ws, key, "file")
        check(event["payload"]["fileId"] == transfer_id and event["payload"]["size"] == 200000,
              "the member's file event: %r" % event)
        owner_event = owner.expect_event("file", "the owner's file event")
        check(owner_event["payload"]["fileId"] == transfer_id, "the owner hears the same file")
        stored = os.path.join(folder, "files", "data.bin")
        check(hashlib.sha256(open(stored, "rb").read()).hexdigest() == sha,
              "the stored file's digest is the source's")
        meta = json.load(open(os.path.join(folder, "files", "meta.json")))
        check([(m["item"]["fileId"], m["disk"]) for m in meta] == [(transfer_id, "data.bin")],
              "meta.json lists it: %r" % meta)

        # A download from an offset.
        ws.send(compact({"fileId": transfer_id, "kind": "download-start", "offset": 70000}))
        _, ack = next_content(ws, key, "download-ack")
        check(json.loads(ack) == {"fileId": transfer_id, "kind": "download-ack", "offset": 70000},
              "download-ack: %s" % ack)
        got = []
        for _ in range(2):
            kind, message = ws.recv()
            check(kind == "binary", "a chunk, not %s" % kind)
            header, payload = open_binary(key, message)
            got.append((header["seqNo"], len(payload)))
            check(payload == data[70000 + 65536 * header["seqNo"]:][:len(payload)],
                  "chunk %d holds the file's bytes" % header["seqNo"])
        check(got == [(0, 65536), (1, 64464)], "two chunks of 65,536 and 64,464 bytes: %r" % got)

        # An uppercase digest: refused, and nothing stays.
        upper_id = str(uuid.uuid4())
        send_file(ws, key, upper_id, data, sha.upper())
        _, refused = next_content(ws, key, "error")
        check(refused == REFUSED_DIGEST, "the refusal as written: %s" % refused)
        names = sorted(os.listdir(os.path.join(folder, "files")))
        check(names == ["data.bin", "meta.json"], "no file and no .part left: %r" % names)

        # A guest node uploads and downloads with its own peer.
        guest_root = os.path.join(work, "guest")
        guest = Node(program, guest_root)
        guest.send("@window app-huddle")
        guest.send("@huddle-join %s guest 1234 127.0.0.1:%d" % (NO, port))
        guest.expect_event("welcome", "the guest's welcome", role="guest")
        source = os.path.join(work, "a-source.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(65537))
        guest.send("@huddle-upload %s %s a.bin file" % (NO, source))
        guest_id = json.loads(guest.reply("@huddle-upload's transfer id"))
        check(re.fullmatch(r"[0-9a-f-]{36}", guest_id), "a transfer id: %r" % guest_id)
        guest.expect_event("upload-done", "the guest's upload ends", fileId=guest_id)
        guest.expect_event("file", "its file is announced")
        dest = os.path.join(work, "dest")
        os.makedirs(dest)
        for name in ("a.bin", "a (1).bin"):
            open(os.path.join(dest, name), "wb").write(b"x")
        guest_sha = hashlib.sha256(open(source, "rb").read()).hexdigest()
        guest.send("@huddle-download %s %s a.bin 65537 %s %s" % (NO, guest_id, guest_sha, dest))
        done = guest.expect_event("download-done", "the guest's download ends", fileId=guest_id)
        check(done["path"].endswith("a (2).bin"), "placed as a (2).bin: %r" % done["path"])
        check(filecmp.cmp(done["path"], source, shallow=False), "equal to the source")

        # The relay: registration, a tunnel to the hub, and the end of the channel.
        seen = {"control": [], "tunnel": [], "first": []}
        ready = threading.Event()
        hello = threading.Event()
        stop_control = threading.Event()

        def serve(conn):
            if "&tunnel=" not in conn.target:
                seen["control"].append(conn.target)
                ready.set()
                conn.send(compact({"type": "tunnel", "peer": "t0"}))
                conn.send(compact({"tunnel": "t1", "type": "peer"}))
                stop_control.wait(TIMEOUT_S)
                return
            seen["tunnel"].append(conn.target)
            kind, first = conn.recv()
            seen["first"].append(first.decode())
            hello.set()

        relay = WsListener(serve)
        owner.send("@huddle-relay %s ws://127.0.0.1:%d" % (NO, relay.port))
        check(ready.wait(TIMEOUT_S), "the relay sees the control connection")
        m = re.fullmatch(r"/r/%s\?host=1&key=([0-9a-f-]{36})" % NO, seen["control"][0])
        check(m, "the control URL: %r" % seen["control"])
        key_text = m.group(1)
        check(hello.wait(TIMEOUT_S), "the tunnel's first message arrives")
        check(seen["tunnel"] == [seen["control"][0] + "&tunnel=t1"],
              "one tunnel, for t1: %r" % seen["tunnel"])
        check(json.loads(seen["first"][0])["kind"] == "hello", "it is the hub's hello")
        stop_control.set()
        relay.stop()
        owner.expect_event("relay-down", "the relay's end",
                           detail="公网通道已断开（可重新开启）")
        for node in (guest, owner):
            node.close()
        guest = owner = None
        for base, _, names in os.walk(work):
            for name in names:
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    check(key_text.encode() not in f.read(), "the key is in no file: %s" % path)
        print("ok")
    finally:
        for node in (guest, owner):
            if node:
                node.close()
        shutil.rmtree(work, ignore_errors=True)


TIMEOUT_S = 20

if __name__ == "__main__":
    main()
