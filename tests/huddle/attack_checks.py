#!/usr/bin/env python3
"""A hosted room under attack from one loopback address, while good members use it.

Usage: attack_checks.py KES_INVOKE

A node hosts the room; a good member from 127.0.0.2 joins and chats. From 127.0.0.1 an attacker
then floods the room with connections that never finish their handshake, with wrong proofs, and
with a content frame sent again as it was. After each attack the good member still chats, and a new
member from another loopback address joins within 2 s; the attacker's idle connections are closed
by the hub within a few seconds. Exits non-zero with the first failed check.
"""
import json
import shutil
import socket
import sys
import tempfile
import time

from wire_member import (ADMISSION, WsClient, admitted_member, check, content_frame, hosted_owner,
                         join_member, open_content)

ATTACKER = "127.0.0.1"
JOIN_LIMIT = 2.0
# The hub closes a connection that has not been admitted within 10 s; some slack for a busy CI.
IDLE_LIMIT = 15.0


class Member:
    """An admitted member on the wire that chats and reads until it sees its line come back."""

    def __init__(self, port, nick, source):
        self.nick = nick
        self.ws, self.key, self.welcome = admitted_member(port, nick, source)

    def frame(self, text):
        return content_frame(self.key, "chat-send", {"text": text})

    def lines(self, within=5.0):
        """The chat lines that arrive within `within` seconds (the connection's own timeout)."""
        seen = []
        self.ws.sock.settimeout(within)
        try:
            while True:
                kind, payload = self.ws.recv()
                if kind != "text":
                    continue
                outer = json.loads(payload)
                if outer.get("kind") == "chat":
                    seen.append(open_content(self.key, payload)["payload"]["text"])
        except (socket.timeout, EOFError, OSError):
            pass
        return seen

    def lines_until(self, last, linger=0.5):
        """The chat lines up to `last`, and those that follow within `linger` seconds."""
        seen = []
        self.ws.sock.settimeout(5.0)
        while last not in seen:
            kind, payload = self.ws.recv()
            if kind == "text" and json.loads(payload).get("kind") == "chat":
                seen.append(open_content(self.key, payload)["payload"]["text"])
        return seen + self.lines(within=linger)

    def wait_line(self, text, what):
        self.ws.sock.settimeout(5.0)
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            kind, payload = self.ws.recv()
            if kind == "text" and json.loads(payload).get("kind") == "chat":
                if open_content(self.key, payload)["payload"]["text"] == text:
                    return
        raise SystemExit("FAIL: %s: %r never came back" % (what, text))

    def chats(self, text, what):
        self.ws.send(self.frame(text))
        self.wait_line(text, what)


def timed_join(port, nick, source, what):
    start = time.monotonic()
    member = Member(port, nick, source)
    took = time.monotonic() - start
    check(took < JOIN_LIMIT, "%s: joined in %.2f s" % (what, took))
    return member


def pending_flood(port, count):
    """`count` connections from the attacker that ask for the upgrade and then say nothing, and as
    many that never even ask; gives the sockets and how many of them were greeted with a hello."""
    held, greeted = [], 0
    for _ in range(count):
        try:
            ws = WsClient(port, ATTACKER)
            ws.sock.settimeout(2.0)
            kind, _ = ws.recv()
            greeted += kind == "text"
            held.append(ws.sock)
        except (SystemExit, EOFError, OSError):
            pass  # closed at once: that address holds its share
        raw = socket.create_connection(("127.0.0.1", port), source_address=(ATTACKER, 0))
        held.append(raw)
    return held, greeted


def wrong_proofs(port, count):
    refusal = '{"code":"huddle_pwd","detail":"口令错误","kind":"error"}'
    for i in range(count):
        bad, _ = join_member(port, "bad", bytes(32), ATTACKER)
        check(bad.recv_text() == refusal, "wrong proof %d refused" % (i + 1))
        bad.close()
    late, _ = join_member(port, "late", ADMISSION, ATTACKER)
    check(late.recv_text() == refusal, "the right proof from the attacker's address is refused")
    late.close()


def all_closed(sockets, limit):
    """True when the hub has closed every socket within `limit` seconds."""
    deadline = time.monotonic() + limit
    for sock in sockets:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            sock.settimeout(left)
            try:
                if not sock.recv(4096):
                    break
            except socket.timeout:
                return False
            except OSError:
                break
    return True


def main():
    program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kes-huddle-attack-")
    owner = None
    held = []
    try:
        owner, _, port = hosted_owner(program, work)
        good = timed_join(port, "good", "127.0.0.2", "the first good member")
        good.chats("before", "a chat line before the attacks")

        # A frame sent again as it was: the hub takes it once, from its sender or anybody else.
        replayed = good.frame("once")
        good.ws.send(replayed)
        good.ws.send(replayed)
        other = timed_join(port, "other", "127.0.0.3", "a second good member")
        other.ws.send(replayed)
        good.ws.send(good.frame("fresh"))
        lines = good.lines_until("fresh")
        check(lines.count("once") == 1, "the replayed line came once: %r" % lines)

        # Wrong proofs, then connections that never join, all from one address.
        wrong_proofs(port, 10)
        held, greeted = pending_flood(port, 40)
        check(greeted < 40, "the attacker's address is not greeted without end (%d)" % greeted)
        good.chats("during the flood", "the good member chats during the flood")
        late = timed_join(port, "late", "127.0.0.2", "a member after 40 idle connections and "
                                                     "10 wrong proofs from another address")
        late.chats("joined", "the late member chats")
        check(all_closed(held, IDLE_LIMIT), "the hub closes the idle connections")
        good.chats("after the flood", "the good member chats after the flood")
        print("ok")
    finally:
        for sock in held:
            sock.close()
        if owner:
            owner.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
