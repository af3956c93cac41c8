#!/usr/bin/env python3
"""The end of kes-invoke with huddle rooms running.

Usage: exit_checks.py KES_INVOKE

Twenty times a node hosts a room, a member speaking the wire joins it, and the node's standard
input closes, or it is sent SIGTERM, SIGINT or SIGHUP: the node must exit within 3 s (with status
0, or 128 plus the signal's number), the member must be told "room-closed", and the room's folder
must stay. Half of the members answer the closing handshake, half never do.
Then twenty times a room is created and listed from a script on standard input. Exits non-zero
with the first failed check.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from wire_member import TIME_SCALE, TIMEOUT, admitted_member, check, compact, hosted_owner

RUNS = 20
EXIT_LIMIT = 3.0 * TIME_SCALE
# How a run ends the node: its name, the signal (none: its input closes) and its exit status.
ENDINGS = [("input closed", None, 0), ("SIGTERM", signal.SIGTERM, 128 + 15),
           ("SIGINT", signal.SIGINT, 128 + 2), ("SIGHUP", signal.SIGHUP, 128 + 1)]


def wait_exit(proc, what):
    """The exit status, within EXIT_LIMIT seconds of now."""
    start = time.monotonic()
    try:
        status = proc.wait(timeout=EXIT_LIMIT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise SystemExit("FAIL: %s: still running %.1f s after its input closed" %
                         (what, EXIT_LIMIT))
    return status, time.monotonic() - start


def read_until_closed(ws, answers_close, told):
    """Collects the kinds of the text frames until the connection ends; answers the close frame
    when `answers_close`."""
    try:
        while True:
            kind, payload = ws.recv()
            if kind == "close":
                if answers_close:
                    ws.send(payload, opcode=8)
                return
            if kind == "text":
                told.append(json.loads(payload).get("kind"))
    except (EOFError, OSError):
        pass


def hosted_room_with_member(program, work, run):
    answers_close = run % 2 == 0
    owner, folder, port = hosted_owner(program, os.path.join(work, "hosted-%d" % run))
    ws, room_key, welcome = admitted_member(port, "py")
    check([m["nick"] for m in welcome["roster"]] == ["owner", "py"], "run %d: both in" % run)
    owner.expect_event("presence", "run %d: the owner sees the member" % run)
    told = []
    reader = threading.Thread(target=read_until_closed, args=(ws, answers_close, told))
    reader.start()
    ending, signo, expected = ENDINGS[(run // 2) % len(ENDINGS)]
    if signo is None:
        owner.proc.stdin.close()
    else:
        owner.proc.send_signal(signo)
    status, took = wait_exit(owner.proc, "run %d (%s)" % (run, ending))
    reader.join(TIMEOUT)
    ws.close()
    check(status == expected, "run %d (%s): exit status %r (stderr: %r)" %
          (run, ending, status, owner.seen[-10:]))
    check("room-closed" in told, "run %d (%s): the member was told room-closed: %r" %
          (run, ending, told))
    check(os.path.exists(os.path.join(folder, "room.json")), "run %d: the room stays" % run)
    return took


def created_and_listed(program, work, run):
    root = os.path.join(work, "created-%d" % run)
    env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
               XDG_DATA_HOME=os.path.join(root, "share"))
    script = "huddle_create %s\nhuddle_list {}\n" % compact(
        {"name": "Room", "nick": "owner", "password": "1234"})
    # Called as the huddle window calls them: the access table gives the huddle commands to it.
    proc = subprocess.Popen([program, "--data-root", os.path.join(root, "data"), "--window",
                             "app-huddle", "--script", "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)
    start = time.monotonic()
    try:
        out, err = proc.communicate(script, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise SystemExit("FAIL: create run %d hangs" % run)
    replies = out.splitlines()
    check(proc.returncode == 0, "create run %d: exit status %r (%r)" % (run, proc.returncode, err))
    check(len(replies) == 2 and replies[0] == "null", "create run %d: replies %r" % (run, replies))
    listed = json.loads(replies[1])
    check([r["name"] for r in listed] == ["Room"] and listed[0]["isOwner"],
          "create run %d: the list holds the room: %r" % (run, listed))
    return time.monotonic() - start


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kes-huddle-exit-")
    try:
        slowest = 0.0
        for run in range(RUNS):
            slowest = max(slowest, hosted_room_with_member(program, work, run))
        print("hosted rooms: slowest exit %.2f s" % slowest)
        slowest = 0.0
        for run in range(RUNS):
            slowest = max(slowest, created_and_listed(program, work, run))
        print("created rooms: slowest run %.2f s" % slowest)
        print("ok")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
