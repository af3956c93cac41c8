"""What the huddle checks share: kes-invoke nodes fed a script line by line, a bare RFC 6455
client and server, the room's keys and the sealed frames of the wire."""
import base64
import hashlib
import hmac
import json
import os
import queue
import re
import socket
import struct
import subprocess
import threading
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

NO = "12345678"
SALT = bytes(range(16))
# Argon2id("1234", salt 00..0f), the room's admission key.
ADMISSION = base64.b64decode("0mOCffUbEQRt67zpfX6MsqyS3ogGehG40spFcqAOIfU=")
TRANSPORT = bytes(range(0x20, 0x40))
WRAP_LABEL = b"huddle-wrap-key1"
TIMEOUT = 20
# How many times slower than a plain build the program under test runs: scripts/sanitize.sh sets it
# for sanitized builds, so a limit on how long the program takes scales with it there and holds
# exactly in the plain build.
TIME_SCALE = float(os.environ.get("KES_TEST_TIME_SCALE", "1"))


def check(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class Node:
    """One kes-invoke with its own data root, fed a script line by line."""

    def __init__(self, program, root):
        self.root = root
        env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, "config"),
                   XDG_DATA_HOME=os.path.join(root, "share"))
        self.proc = subprocess.Popen(
            [program, "--events", "--hubs", "--data-root", os.path.join(root, "data"),
             "--script", "-"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.replies = queue.Queue()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.lines), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.replies),
                         daemon=True).start()

    @staticmethod
    def _pump(stream, into):
        for line in stream:
            into.put(line.rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, what):
        """The first stderr line from here on that matches `pattern` (a regex)."""
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                break
            self.seen.append(line)
            m = re.search(pattern, line)
            if m:
                return m
        raise SystemExit("FAIL: %s (no line matching %r; saw %r)" % (what, pattern,
                                                                      self.seen[-20:]))

    def expect_event(self, kind, what, **fields):
        """The next huddle://event of `kind` whose payload holds `fields`."""
        while True:
            m = self.expect(r"^EVENT huddle://event \S+ (.*)$", what)
            payload = json.loads(m.group(1))
            if payload.get("kind") == kind and all(payload.get(k) == v for k, v in fields.items()):
                return payload

    def reply(self, what):
        """The next reply line on stdout."""
        try:
            return self.replies.get(timeout=TIMEOUT)
        except queue.Empty:
            raise SystemExit("FAIL: %s (no reply line)" % what)

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class WsEnd:
    """One end of an RFC 6455 connection: whole messages in, frames out (masked by clients)."""

    def __init__(self, sock, masked):
        self.sock = sock
        self.masked = masked

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def send(self, data, opcode=1):
        data = data.encode() if isinstance(data, str) else data
        bit = 0x80 if self.masked else 0
        head = bytes([0x80 | opcode])
        if len(data) < 126:
            head += bytes([bit | len(data)])
        elif len(data) < 65536:
            head += bytes([bit | 126]) + struct.pack(">H", len(data))
        else:
            head += bytes([bit | 127]) + struct.pack(">Q", len(data))
        if self.masked:
            mask = os.urandom(4)
            data = mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        self.sock.sendall(head + data)

    def recv(self):
        """("text"|"binary"|"close", payload) of a whole message; pings are answered."""
        kind, parts = None, []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            payload = self._read(n)
            if mask:
                payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            op = b0 & 0x0F
            if op == 9:
                self.send(payload, opcode=10)
                continue
            if op == 8:
                return "close", payload
            if op in (1, 2):
                kind, parts = ("text" if op == 1 else "binary"), [payload]
            elif op == 0:
                parts.append(payload)
            else:
                continue
            if b0 & 0x80:
                return kind, b"".join(parts)

    def recv_text(self):
        kind, payload = self.recv()
        check(kind == "text", "a text frame, not %s %r" % (kind, payload))
        return payload.decode()

    def recv_closed(self):
        """True when the next message is the close (or the stream ends)."""
        try:
            kind, _ = self.recv()
        except (EOFError, OSError):
            return True
        return kind == "close"

    def close(self):
        self.sock.close()


def read_head(sock):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise EOFError
        head += chunk
    return head


class WsClient(WsEnd):
    """A client dialled to 127.0.0.1:port, from the loopback address `source`."""

    def __init__(self, port, source="127.0.0.1"):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT,
                                                  source_address=(source, 0)), True)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode())
        head = read_head(self.sock)
        check(head.startswith(b"HTTP/1.1 101"), "the hub switches protocols: %r" % head)


def open_sealed(key, text):
    sealed = base64.b64decode(text, validate=True)
    return AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


def open_content(key, frame):
    outer = json.loads(frame)
    check("d" in outer, "a content frame: %s" % frame)
    body = json.loads(open_sealed(key, outer["d"]))
    body["kind"] = outer["kind"]
    return body


def write_room(data_root):
    folder = os.path.join(data_root, "1", "huddle", "rooms", NO)
    os.makedirs(folder)
    room = {"huddleNo": NO, "kind": "perm", "name": "Room", "nick": "owner", "createdAt": 100,
            "saltA": base64.b64encode(SALT).decode(),
            "admissionKey": base64.b64encode(ADMISSION).decode(), "password": "1234"}
    with open(os.path.join(folder, "room.json"), "w") as f:
        json.dump(room, f, indent=2)
    with open(os.path.join(folder, "transport.key"), "wb") as f:
        f.write(TRANSPORT)
    return folder


def join_member(port, nick, admission, source="127.0.0.1"):
    """Dials from `source`, checks the hello and sends the proof; gives (client, challenge)."""
    ws = WsClient(port, source)
    hello = ws.recv_text()
    m = re.fullmatch(r'\{"challenge":"([A-Za-z0-9+/=]{24})","kind":"hello",'
                     r'"saltA":"AAECAwQFBgcICQoLDA0ODw==","ver":1\}', hello)
    check(m, "the hello frame as the protocol writes it: %s" % hello)
    challenge = base64.b64decode(m.group(1))
    proof = hmac.new(admission, challenge, hashlib.sha256).digest()
    ws.send(json.dumps({"huddleNo": NO, "kind": "join", "nick": nick,
                        "proof": base64.b64encode(proof).decode(), "ver": 1},
                       separators=(",", ":"), sort_keys=True))
    return ws, challenge




def seal(key, plain):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plain, None)


def content_frame(key, kind, body):
    return compact({"d": base64.b64encode(seal(key, compact(body).encode())).decode(),
                    "kind": kind})


def binary_frame(key, header, payload):
    head = compact(header).encode()
    return bytes([1]) + struct.pack(">I", len(head)) + head + seal(key, payload)


def open_binary(key, message):
    check(message[0] == 1, "a file chunk frame")
    n = struct.unpack(">I", message[1:5])[0]
    header = json.loads(message[5:5 + n])
    sealed = message[5 + n:]
    return header, AESGCM(key).decrypt(sealed[:12], sealed[12:], None)


def hosted_owner(program, work):
    """A node that hosts the room written into its data root: (node, room folder, hub port)."""
    root = os.path.join(work, "owner")
    folder = write_room(os.path.join(root, "data"))
    owner = Node(program, root)
    owner.send("@window app-huddle")
    owner.send("@huddle-host %s owner" % NO)
    port = int(owner.expect(r"^HUB %s (\d+)$" % NO, "HUB line").group(1))
    owner.expect_event("conn-up", "the own peer's conn-up")
    owner.expect_event("welcome", "the host's welcome", role="host")
    return owner, folder, port


def admitted_member(port, nick, source="127.0.0.1"):
    """A member through admission: (client, room key, welcome body)."""
    ws, challenge = join_member(port, nick, ADMISSION, source)
    key_frame = json.loads(ws.recv_text())
    check(key_frame.get("kind") == "key", "a key frame: %r" % key_frame)
    wrap = hmac.new(ADMISSION, challenge + WRAP_LABEL, hashlib.sha256).digest()
    room_key = open_sealed(wrap, key_frame["data"])
    welcome = open_content(room_key, ws.recv_text())
    return ws, room_key, welcome


class WsServerConn(WsEnd):
    """The server side of one accepted connection."""

    def __init__(self, sock):
        super().__init__(sock, False)
        lines = read_head(sock).decode().split("\r\n")
        self.target = lines[0].split(" ")[1]
        key = next(l.split(":", 1)[1].strip() for l in lines
                   if l.lower().startswith("sec-websocket-key"))
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
                                               .encode()).digest()).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())


class WsListener:
    """Accepts connections on 127.0.0.1 and hands each to `serve` on a thread of its own."""

    def __init__(self, serve):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, args=(serve,), daemon=True).start()

    def _accept(self, serve):
        while True:
            try:
                sock, _ = self.sock.accept()
            except OSError:
                return
            sock.settimeout(TIMEOUT)
            self.conns.append(sock)
            threading.Thread(target=self._serve, args=(serve, sock), daemon=True).start()

    @staticmethod
    def _serve(serve, sock):
        try:
            serve(WsServerConn(sock))
        except (EOFError, OSError):
            pass

    def stop(self):
        self.sock.close()
        for sock in self.conns:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
