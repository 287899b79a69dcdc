#!/usr/bin/python3
"""A scripted HTTP/SSE stand-in for tests: answers routes from a JSON script, in order,
and records every request it gets as one JSON line.

Usage: scripted_server.py SCRIPT RECORD [--unix PATH]

SCRIPT is a JSON object:
  {"routes": [{"method": "GET", "path": "/v1/models", "prefix": false,
               "answers": [ANSWER, ...]}]}
A route's answers are used in order; the last one repeats. An unknown route gets 404.
A route may also hold "require_headers": {"name": "value", "other": null}: a request
lacking one of them (null: any value will do) is answered 400 with a JSON error naming
the header, and uses none of the route's answers.
ANSWER fields (all optional):
  "status": 200, "headers": {"Name": "value"},
  "delay_ms": wait before the head,
  "body": text sent whole with a Content-Length,
  "chunks": [{"text": "...", "delay_ms": 0}, ...]   sent chunked, one write each,
  "events": [{"event": "name", "data": "...", "id": "...", "comment": "...",
              "raw": "...", "delay_ms": 0}, ...]   server-sent events, one chunk each,
  "close_early": true   drop the connection before the body is complete
                        ("reset": true makes it a reset instead of a close),
  "hang": true          never answer.
Once listening it prints its port (0 for a Unix socket) and a newline on standard output.
"""

import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

FOREVER = threading.Event()  # never set: hanging answers wait on it until the process ends


class Script:
    def __init__(self, data, record_path):
        self.routes = data.get("routes", [])
        self.used = [0] * len(self.routes)
        self.lock = threading.Lock()
        self.record_path = record_path

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()

    def answer_for(self, method, path, headers=None):
        with self.lock:
            for i, r in enumerate(self.routes):
                if r.get("method", "GET") not in (method, "*"):
                    continue
                want = r.get("path", "/")
                hit = path.startswith(want) if r.get("prefix") else path == want
                if not hit:
                    continue
                missing = self.missing_header(r.get("require_headers"), headers)
                if missing:
                    return missing
                answers = r.get("answers", [])
                if not answers:
                    return {"status": 204}
                n = self.used[i]
                self.used[i] += 1
                return answers[min(n, len(answers) - 1)]
        return {"status": 404, "body": "no route\n"}


    @staticmethod
    def missing_header(required, headers):
        if not required or headers is None:
            return None
        for name, want in required.items():
            got = headers.get(name.lower())
            if got is None or (want is not None and got != want):
                message = "stand-in: header %s missing or wrong" % name
                return {"status": 400, "headers": {"Content-Type": "application/json"},
                        "body": json.dumps({"error": {"message": message, "type": "stand_in_error"}})}
        return None


def sse_text(e):
    if "raw" in e:
        return e["raw"]
    out = ""
    if "comment" in e:
        out += "".join(": " + line + "\n" for line in e["comment"].split("\n"))
        if "data" not in e:
            return out
    if "event" in e:
        out += "event: " + e["event"] + "\n"
    if "id" in e:
        out += "id: " + e["id"] + "\n"
    out += "".join("data: " + line + "\n" for line in e.get("data", "").split("\n"))
    return out + "\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_any(self):
        script = self.server.script
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        headers = {k.lower(): v for k, v in self.headers.items()}
        script.record({
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
        })
        self.answer(script.answer_for(self.command, path, headers))

    def answer(self, a):
        if a.get("delay_ms"):
            time.sleep(a["delay_ms"] / 1000)
        if a.get("hang"):
            self.close_connection = True
            FOREVER.wait()
            return
        self.send_response(a.get("status", 200))
        headers = {k.lower(): (k, v) for k, v in a.get("headers", {}).items()}
        if "events" in a:
            headers.setdefault("content-type", ("Content-Type", "text/event-stream"))
            pieces = [(sse_text(e), e.get("delay_ms", 0)) for e in a["events"]]
            self.send_pieces(headers, pieces, a)
        elif "chunks" in a:
            pieces = [(c.get("text", ""), c.get("delay_ms", 0)) for c in a["chunks"]]
            self.send_pieces(headers, pieces, a)
        else:
            self.send_body(headers, a.get("body", "").encode(), a)

    def send_body(self, headers, body, a):
        length = len(body) * 2 + 10 if a.get("close_early") else len(body)
        headers.setdefault("content-length", ("Content-Length", str(length)))
        for name, value in headers.values():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()
        if a.get("close_early"):
            self.drop(a)

    def send_pieces(self, headers, pieces, a):
        headers["transfer-encoding"] = ("Transfer-Encoding", "chunked")
        for name, value in headers.values():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        for text, delay in pieces:
            if delay:
                time.sleep(delay / 1000)
            data = text.encode()
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
        if a.get("close_early"):
            self.drop(a)
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def drop(self, a):
        # The socket's file objects keep it open past close(); end the connection now.
        self.close_connection = True
        if a.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        else:
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_any


class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    args = sys.argv[1:]
    unix_path = None
    if "--unix" in args:
        i = args.index("--unix")
        unix_path = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.stderr.write("usage: scripted_server.py SCRIPT RECORD [--unix PATH]\n")
        return 2
    with open(args[0], encoding="utf-8") as f:
        script = Script(json.load(f), args[1])
    if unix_path:
        if os.path.exists(unix_path):
            os.unlink(unix_path)
        server = UnixServer(unix_path, Handler)
        port = 0
    else:
        server = TcpServer(("127.0.0.1", 0), Handler)
        port = server.server_address[1]
    server.script = script
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
