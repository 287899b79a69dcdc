#!/usr/bin/env python3
"""An MCP server over streamable HTTP on 127.0.0.1 for what the real ones don't
do on demand: on the session's own event stream (a GET) it sends one request of
its own, a ping, and logs the answer the client posts back. Prints "port N" once
it listens; every request is logged, one JSON line each, to the file given with
--log."""
import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--log", required=True)
args = p.parse_args()

LOCK = threading.Lock()
ENDED = threading.Event()
SESSION = "session-1"


def log(entry):
    with LOCK, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def answer(self, status, body=None, session=False):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        if session:
            self.send_header("Mcp-Session-Id", SESSION)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        m = json.loads(body)
        log({"method": "POST", "session": self.headers.get("Mcp-Session-Id"), "body": m})
        if m.get("method") == "initialize":
            self.answer(200, {"jsonrpc": "2.0", "id": m["id"], "result": {
                "protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}},
                "serverInfo": {"name": "http stand-in", "version": "1"}}}, session=True)
        elif m.get("method") == "tools/list":
            self.answer(200, {"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [
                {"name": "noop", "inputSchema": {"type": "object"}}]}})
        else:
            self.answer(202)

    def do_GET(self):
        log({"method": "GET", "session": self.headers.get("Mcp-Session-Id"), "accept": self.headers.get("Accept")})
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        ping = json.dumps({"jsonrpc": "2.0", "id": "from-the-server", "method": "ping"})
        self.wfile.write(("event: message\ndata: " + ping + "\n\n").encode())
        self.wfile.flush()
        ENDED.wait(30)
        self.close_connection = True

    def do_DELETE(self):
        log({"method": "DELETE", "session": self.headers.get("Mcp-Session-Id")})
        self.answer(200)
        ENDED.set()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
