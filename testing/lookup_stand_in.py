#!/usr/bin/env python3
"""The address lookup's stand-in: keeps where each computer said it can be reached.

Listens on 127.0.0.1 (or the address after --host) at a port the system picks and prints
that port on its first line.
  PUT /v1/nodes/{id}: body {"addr": <endpoint address>, "at": <ms>}, signed by the node key
      in x-tovrin-signature (base64 of Ed25519 over "tovrin-lookup-publish" + body);
      400 for a bad body, 403 for a bad signature or an address of another id.
  GET /v1/nodes/{id}: 200 with the endpoint address JSON, 404 when none was published.
  GET /_test/nodes: every stored address, by id.
With --relay-only, answers keep only the relay entries of an address, so that callers
have to go through the relay.
With --dns, it also answers DNS TXT queries over UDP on the same port number:
  _tovrin.<node id in base32, lower case, unpadded>.<any zone>  one TXT record per
  address, "relay=<url>" or "addr=<ip:port>"; NXDOMAIN for a computer it doesn't know.
With --find-by-dns-only, GET /v1/nodes/{id} answers 404, so that only DNS finds anyone.
"""
import stand_in_life  # first: the stand-in ends with the process that started it
import base64
import json
import re
import socket
import struct
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

RELAY_ONLY = "--relay-only" in sys.argv[1:]
DNS = "--dns" in sys.argv[1:]
FIND_BY_DNS_ONLY = "--find-by-dns-only" in sys.argv[1:]
HOST = sys.argv[sys.argv.index("--host") + 1] if "--host" in sys.argv[1:-1] else "127.0.0.1"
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
        if addr is None or FIND_BY_DNS_ONLY:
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


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A caller that goes away in the middle of its request (a test ending) is no fault.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def txt_records(name):
    """The TXT texts for a queried name, or None when it names no known computer."""
    labels = name.split(".")
    if len(labels) < 2 or labels[0] != "_tovrin":
        return None
    try:
        node = base64.b32decode(labels[1].upper() + "====").hex()
    except ValueError:
        return None
    with lock:
        addr = nodes.get(node)
    if addr is None:
        return None
    texts = []
    for entry in addr["addrs"]:
        if "Relay" in entry:
            texts.append("relay=" + entry["Relay"])
        elif "Ip" in entry and not RELAY_ONLY:
            texts.append("addr=" + entry["Ip"])
    return texts


def dns_answer(query):
    query_id, _flags, count = struct.unpack(">HHH", query[:6])
    at, labels = 12, []
    while query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
        at += 1 + query[at]
    question = query[12:at + 5]
    qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
    texts = txt_records(".".join(labels)) if count == 1 and qtype == 16 else None
    code = 3 if texts is None else 0
    answers = b""
    for text in texts or []:
        data = text.encode()
        rdata = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
        answers += struct.pack(">HHHIH", 0xC00C, 16, 1, 60, len(rdata)) + rdata
    header = struct.pack(">HHHHHH", query_id, 0x8180 | code, 1, len(texts or []), 0, 0)
    return header + question + answers


def serve_dns(sock):
    while True:
        query, peer = sock.recvfrom(4096)
        try:
            sock.sendto(dns_answer(query), peer)
        except (IndexError, struct.error):
            pass


def main():
    while True:
        server = Server((HOST, 0), Handler)
        if not DNS:
            break
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            dns.bind((HOST, server.server_address[1]))
        except OSError:
            server.server_close()
            dns.close()
            continue
        threading.Thread(target=serve_dns, args=(dns,), daemon=True).start()
        break
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
