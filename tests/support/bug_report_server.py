#!/usr/bin/env python3
"""A loopback HTTPS stand-in for the bug-report service, for tests and the benchmark.

usage: bug_report_server.py CERT KEY OUT_DIR

Prints its port on the first line of standard output, then serves until killed. The first path
segment picks the answer (the client's base address carries it, the report path follows):
  /ok        200 {"ok": true, "report_id": "R-1"}
  /ok-text   200 {"ok": "true"}
  /refused   200 {"ok": false, "error": "..."}
  /noid      200 {"ok": true}
  /numid     200 {"ok": true, "report_id": 7}
  /notjson   200 "not json"
  /e500      500 an HTML page of 300 characters
  /e404      404 with an empty body
  /slow      waits 5 s before answering
  /sink      200 {"ok": true, "report_id": "S"}, keeping nothing (for the benchmark)
Each request's path, headers and body are written to OUT_DIR (path.txt, headers.txt, body.bin),
and the body's parts as the email parser reads them to parts.json.
"""
import email.parser
import email.policy
import http.server
import json
import os
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        mode = self.path.strip("/").split("/")[0]
        chunks, got = [], 0
        while got < length:
            chunk = self.rfile.read(min(1 << 20, length - got))
            if not chunk:
                break
            got += len(chunk)
            if mode != "sink":
                chunks.append(chunk)
        if mode == "sink":
            return self.answer(200, '{"ok": true, "report_id": "S"}')
        body = b"".join(chunks)
        out = self.server.out_dir
        with open(os.path.join(out, "path.txt"), "w") as f:
            f.write(self.path)
        with open(os.path.join(out, "headers.txt"), "w") as f:
            f.write(str(self.headers))
        with open(os.path.join(out, "body.bin"), "wb") as f:
            f.write(body)
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + self.headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
        parts = []
        for part in message.iter_parts():
            payload = part.get_payload(decode=True) or b""
            parts.append({"name": part.get_param("name", header="content-disposition"),
                          "filename": part.get_filename(),
                          "type": part.get_content_type(),
                          "size": len(payload),
                          "value": payload.decode("utf-8", "replace") if len(payload) < 65536 else ""})
        with open(os.path.join(out, "parts.json"), "w") as f:
            json.dump(parts, f, ensure_ascii=False)
        if mode == "slow":
            time.sleep(5)
            return self.answer(200, '{"ok": true, "report_id": "late"}')
        answers = {
            "ok": (200, '{"ok": true, "report_id": "R-1"}'),
            "ok-text": (200, '{"ok": "true"}'),
            "refused": (200, '{"ok": false, "error": "今天不收"}'),
            "noid": (200, '{"ok": true}'),
            "numid": (200, '{"ok": true, "report_id": 7}'),
            "notjson": (200, "not json"),
            "e500": (500, "<html>" + "x" * 294),
            "e404": (404, ""),
        }
        status, text = answers.get(mode, (404, ""))
        self.answer(status, text)


def main():
    cert, key, out_dir = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.out_dir = out_dir
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
