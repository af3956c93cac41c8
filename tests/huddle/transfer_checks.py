#!/usr/bin/env python3
"""A room handed over from one node to another, as the two huddle pages drive it.

Usage: transfer_checks.py KES_INVOKE

Node A creates a room and shares `a.txt`; node B joins over loopback. A offers B the room, B
accepts, A packs and shares the package, B downloads it into its cache, leaves and applies it, and
hosts the room as its new owner; A, seeing B leave, deletes its copy. Each node is a kes-invoke of
its own with its own HOME. Exits non-zero with the first failed check.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from wire_member import Node, check, compact

PACKAGE_ENTRIES = ["chat.db", "files/a.txt", "files/meta.json", "room.json", "transport.key"]


def call(node, command, args, what):
    """One command from the huddle window; gives its reply, decoded."""
    node.send("%s %s" % (command, compact(args)))
    return json.loads(node.reply(what))


def eventually(condition, what):
    for _ in range(400):
        if condition():
            return
        time.sleep(0.05)
    check(condition(), what)


def huddle_dir(root):
    return os.path.join(root, "data", "1", "huddle")


def huddle_node(program, root):
    node = Node(program, root)
    node.send("@window app-huddle")
    node.send("@as app-huddle")
    return node


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kes-huddle-transfer-")
    a = b = None
    try:
        root_a, root_b = os.path.join(work, "a"), os.path.join(work, "b")
        a = huddle_node(program, root_a)
        check(call(a, "huddle_create", {"name": "茶话会", "nick": "阿明", "password": "1234"},
                   "A's create") is None, "A's huddle_create replies null")
        hub = a.expect(r"^HUB (\d{8}) (\d+)$", "A's HUB line")
        no, port = hub.group(1), int(hub.group(2))
        a.expect_event("welcome", "A's own peer is the host", role="host")

        shared = os.path.join(work, "a.txt")
        with open(shared, "w") as f:
            f.write("shared before the hand-over\n")
        call(a, "huddle_upload", {"groupNo": no, "msg": "file", "name": "a.txt", "path": shared},
             "A's upload")
        a.expect_event("upload-done", "A's upload of a.txt ends")

        b = huddle_node(program, root_b)
        check(call(b, "huddle_join", {"addr": "127.0.0.1:%d" % port, "groupNo": no, "nick": "小B",
                                      "password": "1234"}, "B's join") is None,
              "B's huddle_join replies null")
        welcome = b.expect_event("welcome", "B's welcome", role="guest")
        check([f["name"] for f in welcome["files"]] == ["a.txt"], "B sees a.txt: %r" % welcome)
        own_id = welcome["selfConnId"]
        joined = a.expect_event("presence", "A sees B join", joinKind="join")
        check(joined["member"]["nick"] == "小B" and joined["member"]["connId"] == own_id,
              "A's presence names B's connection: %r" % joined)

        # Steps 1-6: the offer, the answer, the package shared as a file.
        check(call(a, "huddle_transfer_offer", {"groupNo": no, "targetConnId": own_id},
                   "A's offer") is None, "the offer replies null")
        offer = b.expect_event("transfer-req", "B hears the offer", targetConnId=own_id)
        check(offer["fromNick"] == "阿明", "the offer is from A's nick: %r" % offer)
        check(call(b, "huddle_transfer_reply", {"accept": True, "groupNo": no}, "B's answer") is None,
              "the answer replies null")
        answer = a.expect_event("transfer-ans", "A hears the answer")
        check(answer == {"accept": True, "kind": "transfer-ans", "targetNick": "小B"},
              "the answer as A sees it: %r" % answer)
        name = call(a, "huddle_transfer_pack", {"groupNo": no}, "A's pack")
        check(isinstance(name, str) and name.startswith("transfer_%s_" % no) and
              name.endswith(".zip"), "the pack replies the package's name: %r" % name)

        # Step 7: B downloads the package into its cache.
        item = b.expect_event("file", "B hears the package shared")["payload"]
        check(item["name"] == name, "the file message names the package: %r" % item)
        call(b, "huddle_download", {"dest": ":cache", "fileId": item["fileId"], "groupNo": no,
                                    "name": item["name"], "sha256": item["sha256"],
                                    "size": item["size"]}, "B's download")
        b.expect_event("download-done", "B's download of the package ends")
        cached = os.path.join(huddle_dir(root_b), "cache", no, item["fileId"])
        listing = subprocess.run([sys.executable, "-m", "zipfile", "-l", cached], check=True,
                                 capture_output=True, text=True).stdout
        check(sorted(line.split()[0] for line in listing.splitlines()[1:]) == PACKAGE_ENTRIES,
              "the package lists exactly the five entries:\n%s" % listing)
        with zipfile.ZipFile(cached) as package:
            room = json.loads(package.read("room.json"))
            check(room["password"] == "1234" and room["name"] == "茶话会",
                  "the package's room.json is plain: %r" % room)
            check(package.read("files/a.txt") == b"shared before the hand-over\n",
                  "the package carries a.txt unchanged")
        a.expect_event("upload-done", "A's upload of the package ends")
        tmp_a = os.path.join(huddle_dir(root_a), "tmp")
        eventually(lambda: not os.path.isdir(tmp_a) or not any(
            n.startswith("transfer_") for n in os.listdir(tmp_a)),
            "A's huddle/tmp holds no package")

        # Step 7-8: B leaves, applies and hosts the room.
        check(call(b, "huddle_leave", {"groupNo": no}, "B's leave") is None, "B's leave")
        check(call(b, "huddle_transfer_apply", {"fileId": item["fileId"], "groupNo": no,
                                                "nick": "小B"}, "B's apply") is None,
              "B's huddle_transfer_apply replies null")
        b.expect(r"^HUB %s \d+$" % no, "B hosts the room on a hub of its own")
        b.expect_event("welcome", "B's own peer is the new host", role="host")
        rooms = call(b, "huddle_list", {}, "B's list")
        entry = [r for r in rooms if r["huddleNo"] == no]
        check(len(entry) == 1 and entry[0]["isOwner"] is True and entry[0]["name"] == "茶话会",
              "B lists the room as its own: %r" % rooms)
        check(call(b, "huddle_password", {"groupNo": no}, "B's password") == "1234",
              "B serves the room's password")
        check(not os.path.exists(cached), "B's cached package is gone after the apply")
        check(not os.listdir(os.path.join(huddle_dir(root_b), "transfer-in")),
              "B's staging folder is gone")
        joined_b = os.path.join(huddle_dir(root_b), "joined.json")
        check(not os.path.exists(joined_b) or
              all(j["huddleNo"] != no for j in json.load(open(joined_b))),
              "B's joined.json no longer lists the room")

        # Step 9: A, seeing B leave, deletes its copy.
        a.expect_event("presence", "A sees B leave", joinKind="leave")
        check(call(a, "huddle_delete", {"groupNo": no}, "A's delete") is None, "A's delete")
        eventually(lambda: not os.path.exists(os.path.join(huddle_dir(root_a), "rooms", no)),
                   "A's room folder is gone")
        check(not os.path.isdir(tmp_a) or not os.listdir(tmp_a), "A's huddle/tmp stays empty")
        print("ok")
    finally:
        for node in (b, a):
            if node:
                node.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
