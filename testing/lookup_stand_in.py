#!/usr/bin/env python3
"""The address lookup's stand-in: keeps where each computer said it can be reached.

Listens on 127.0.0.1 at a port the system picks and prints that port on its first line.
  PUT /v1/nodes/{id}: body {"addr": <endpoint address>, "at": <ms>}, signed by the node key
      in x-tovrin-signature (base64 of Ed25519 over "tovrin-lookup-publish" + body);
      400 for a bad body, 403 for a bad signature or an address of another id.
  GET /v1/nodes/{id}: 200 with the endpoint address JSON, 404 when none was published.
  GET /_test/nodes: every stored address, by id.
With --relay-only, answers keep only the relay entries of an address, so that callers
have to go through the relay.
"""
import base64
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

RELAY_ONLY = "--relay-only" in sys.argv[1:]
NODE_PATH = re.compile(r"^/v1/nodes/([0-9a-f]{64})$")
lock = threading.Lock()
nodes = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", kind="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/_test/nodes":
            with lock:
                return self.answer(200, json.dumps(nodes).encode())
        found = NODE_PATH.match(self.path)
        with lock:
            addr = nodes.get(found.group(1)) if found else None
        if addr is None:
            return self.answer(404, b'{"error":"not found"}')
        if RELAY_ONLY:
            addr = {"id": addr["id"], "addrs": [a for a in addr["addrs"] if "Relay" in a]}
        self.answer(200, json.dumps(addr, separators=(",", ":")).encode())

    def do_PUT(self):
        found = NODE_PATH.match(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not found:
            return self.answer(404, b'{"error":"not found"}')
        node = found.group(1)
        try:
            signature = base64.b64decode(self.headers.get("x-tovrin-signature", ""), validate=True)
            Ed25519PublicKey.from_public_bytes(bytes.fromhex(node)).verify(signature, b"tovrin-lookup-publish" + body)
        except (InvalidSignature, ValueError):
            return self.answer(403, b'{"error":"bad signature"}')
        try:
            record = json.loads(body)
            addr = record["addr"]
            if not isinstance(record["at"], int) or not isinstance(addr["addrs"], list):
                raise ValueError
        except (ValueError, KeyError, TypeError):
            return self.answer(400, b'{"error":"bad body"}')
        if addr.get("id") != node:
            return self.answer(403, b'{"error":"an address of another computer"}')
        with lock:
            nodes[node] = addr
        self.answer(204)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
