#!/usr/bin/env python3
"""A hosted huddle room checked from outside, as a member on the wire sees it.

Usage: room_checks.py KES_INVOKE

Writes a plain-form room (password "1234") into a fresh data root, hosts it with kes-invoke, and
plays a member with a WebSocket client of its own (admission, the key, the welcome, chat, wrong
passwords and their throttle); a second kes-invoke joins as a guest; dropping the room closes it
for everyone. Exits non-zero with the first failed check.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import time

from wire_member import (ADMISSION, NO, TRANSPORT, WRAP_LABEL, Node, check, hosted_owner,
                         join_member, open_content, open_sealed)


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kes-huddle-checks-")
    owner = guest = None
    try:
        owner, folder, port = hosted_owner(program, work)
        room_json = json.load(open(os.path.join(folder, "room.json")))
        check(room_json["admissionKey"] != base64.b64encode(ADMISSION).decode(),
              "room.json no longer holds the plain admission key")
        check(room_json["password"] != "1234", "room.json no longer holds the plain password")
        check(os.path.getsize(os.path.join(folder, "transport.key")) != 32,
              "transport.key is sealed")

        # Admission of a member on the wire.
        ws, challenge = join_member(port, "py", ADMISSION)
        key_frame = json.loads(ws.recv_text())
        check(key_frame.get("kind") == "key" and len(key_frame.get("data", "")) == 80,
              "a key frame with 80 characters of data: %r" % key_frame)
        wrap = hmac.new(ADMISSION, challenge + WRAP_LABEL, hashlib.sha256).digest()
        room_key = open_sealed(wrap, key_frame["data"])
        check(room_key == TRANSPORT, "the key frame opens under the wrap key to the room key")
        welcome = open_content(room_key, ws.recv_text())
        check(welcome["kind"] == "welcome", "then the welcome")
        roster = [(m["nick"], m["isHost"]) for m in welcome["roster"]]
        check(roster == [("owner", True), ("py", False)], "the roster: %r" % roster)
        owner.expect_event("presence", "the owner sees the presence")
        sys_event = owner.expect_event("sys", "then the sys event of the join")
        check(sys_event["payload"] == {"nick": "py", "type": "join"},
              "the sys payload: %r" % sys_event["payload"])

        # Chat from the member reaches it and the owner, and the log holds it.
        ws.send(json.dumps({"kind": "chat-send", "text": "hello room"}, separators=(",", ":")))
        chat = open_content(room_key, ws.recv_text())
        check(chat["kind"] == "chat" and chat["payload"] == {"text": "hello room"},
              "the member's chat comes back: %r" % chat)
        check(chat["seq"] == sys_event["seq"] + 1, "with the next seq")
        owner_chat = owner.expect_event("chat", "the owner's chat event")
        check(owner_chat["seq"] == chat["seq"] and owner_chat["sender"] == "py",
              "the owner sees the same line")
        row = None
        for _ in range(100):
            db = sqlite3.connect(os.path.join(folder, "chat.db"))
            row = db.execute("select seq,kind,sender,payload from events order by seq desc "
                             "limit 1").fetchone()
            db.close()
            if row and row[0] == chat["seq"]:
                break
            time.sleep(0.05)
        check(row == (chat["seq"], "chat", "py", '{"text":"hello room"}'), "chat.db row %r" % (row,))

        # A guest node joins with the password; a wrong one is refused.
        guest_root = os.path.join(work, "guest")
        guest = Node(program, guest_root)
        guest.send("@window app-huddle")
        guest.send("@huddle-join %s guest 1234 127.0.0.1:%d" % (NO, port))
        guest.expect_event("conn-up", "the guest's conn-up")
        guest.expect_event("welcome", "the guest's welcome", role="guest")
        joined = None
        for _ in range(100):
            path = os.path.join(guest_root, "data", "1", "huddle", "joined.json")
            if os.path.exists(path):
                joined = json.load(open(path))
                break
            time.sleep(0.05)
        check(joined and [(j["huddleNo"], j["nick"], j["isOwner"]) for j in joined] ==
              [(NO, "owner", False)], "joined.json: %r" % joined)
        # Another node, so that the guest's session stays registered.
        wrong = Node(program, os.path.join(work, "wrong"))
        try:
            wrong.send("@window app-huddle")
            wrong.send("@huddle-join %s guest2 0000 127.0.0.1:%d" % (NO, port))
            wrong.expect_event("conn-down", "a wrong password", detail="huddle_pwd")
        finally:
            wrong.close()

        # Wrong proofs and then the throttle.
        refusal = '{"code":"huddle_pwd","detail":"口令错误","kind":"error"}'
        for i in range(5):
            bad, _ = join_member(port, "bad", bytes(32))
            check(bad.recv_text() == refusal, "wrong proof %d refused exactly" % (i + 1))
            check(bad.recv_closed(), "and closed")
            bad.close()
        late, _ = join_member(port, "late", ADMISSION)
        check(late.recv_text() == refusal, "the right proof is refused while throttled")
        check(late.recv_closed(), "and closed")
        late.close()

        # Dropping the room tells every member before it closes.
        owner.send("@huddle-drop %s" % NO)
        while True:
            text = ws.recv_text()
            if json.loads(text).get("kind") == "room-closed":
                check(text == '{"kind":"room-closed"}', "room-closed as written: %s" % text)
                break
        check(ws.recv_closed(), "the member's connection closes after room-closed")
        ws.close()
        guest.expect_event("room-closed", "the guest node hears room-closed")
        owner.expect(r"^HUB-END %s$" % NO, "HUB-END line")
        print("ok")
    finally:
        for node in (guest, owner):
            if node:
                node.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
