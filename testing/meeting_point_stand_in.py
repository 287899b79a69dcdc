#!/usr/bin/env python3
"""The meeting point's stand-in: where two computers pass each other the shares of a
key exchange and one sealed message, by a code number.

Listens on 127.0.0.1 at a port the system picks and prints that port on its first line.
  POST /v1/meet                     {"share": hex} -> 200 {"number", "token", "open_s"}
  POST /v1/meet/{n}/join            {"share": hex} -> 200 {"share": the owner's, "token"};
                                    404 no such open code, 409 tried already
  GET  /v1/meet/{n}/joiner?token=   the owner's wait: 200 {"share": the joiner's}, 404 gone
  POST /v1/meet/{n}/sealed          {"token": the owner's, "sealed": hex} -> 204
  GET  /v1/meet/{n}/sealed?token=   the joiner's wait: 200 {"sealed"}, 404 closed first
  DELETE /v1/meet/{n}?token=        the owner closes the code -> 204
A GET with nothing to give yet is held until there is something, or for the hold time
(--hold SECONDS, 2 by default; 0 answers 204 at once), and then answered 204.
Refusals are {"error": {"message": ...}}; a wrong token is 403.
Knobs:
  --number N           the next code opened gets number N (else a free one at random)
  --open-s S           a code closes S seconds after it opens (600 by default)
  --join-status CODE   answer every join with CODE (404 or 409), as if the code were gone or tried
  --bad-share          pass the owner a joiner's share of 31 bytes
  --owner-share WHAT   pass the joiner the owner's share as WHAT: "short" (31 bytes of hexadecimal)
                       or "not-hex" (64 characters that aren't all hexadecimal digits)
  --drop-sealed [always]
                       close the joiner's first wait for the sealed link without an answer
                       (with "always", every one of them)
  --drop-joiner [always]
                       close the owner's first wait for the joiner without an answer
                       (with "always", every one of them)
  --log FILE           one JSON line per request: time, method, path, query and body as received
"""
import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import json
import random
import re
import secrets
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

parser = argparse.ArgumentParser()
parser.add_argument("--hold", type=float, default=2.0)
parser.add_argument("--number", type=int)
parser.add_argument("--open-s", type=int, default=600)
parser.add_argument("--join-status", type=int)
parser.add_argument("--bad-share", action="store_true")
parser.add_argument("--owner-share", choices=["short", "not-hex"])
parser.add_argument("--drop-sealed", nargs="?", const="first", choices=["first", "always"])  # no answer at all
parser.add_argument("--drop-joiner", nargs="?", const="first", choices=["first", "always"])  # no answer at all
parser.add_argument("--log")
options = parser.parse_args()

HEX = re.compile(r"^(?:[0-9a-f]{2})+$")
changed = threading.Condition()
codes = {}  # number -> dict(owner_token, owner_share, joiner_token, joiner_share, sealed, closed, until)
log_lock = threading.Lock()


def hex_field(body, key):
    value = body.get(key) if isinstance(body, dict) else None
    return value if isinstance(value, str) and HEX.match(value) else None


def first_or_always(code, option, mark):
    """Whether to drop this ask: every time with "always", else only the first (marked in the code)."""
    with changed:
        drop = option == "always" or (bool(option) and not code.get(mark))
        code[mark] = True
    return drop


def code_open(code):
    return code is not None and not code["closed"] and time.monotonic() < code["until"]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, value=None):
        body = b"" if value is None else json.dumps(value, separators=(",", ":")).encode()
        self.send_response(status)
        if body:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def refuse(self, status, message):
        self.answer(status, {"error": {"message": message}})

    def request_parts(self):
        parts = urlsplit(self.path)
        size = int(self.headers.get("Content-Length", "0") or 0)
        raw = self.rfile.read(size) if size else b""
        if options.log:
            entry = {"t": time.time(), "method": self.command, "path": parts.path, "query": parts.query,
                     "body": raw.decode("utf-8", "replace"), "agent": self.headers.get("User-Agent", "")}
            with log_lock, open(options.log, "a") as log:
                log.write(json.dumps(entry) + "\n")
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        token = parse_qs(parts.query).get("token", [None])[0]
        return parts.path.rstrip("/").split("/")[1:], body, token

    def held(self, ready):
        """Waits until ready() gives something or the hold time passes; gives what it gave."""
        deadline = time.monotonic() + options.hold
        with changed:
            while True:
                got = ready()
                if got is not None:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                changed.wait(left)

    def do_POST(self):
        path, body, _ = self.request_parts()
        if path == ["v1", "meet"]:
            share = hex_field(body, "share")
            if share is None or len(share) != 64:
                return self.refuse(400, "a share is 32 bytes of hexadecimal")
            with changed:
                number = options.number
                if number is None or code_open(codes.get(number)):
                    free = [n for n in range(1, 1000) if not code_open(codes.get(n))]
                    number = random.choice(free)
                options.number = None
                token = secrets.token_hex(16)
                codes[number] = {"owner_token": token, "owner_share": share, "joiner_token": None,
                                 "joiner_share": None, "sealed": None, "closed": False,
                                 "until": time.monotonic() + options.open_s}
                changed.notify_all()
            return self.answer(200, {"number": number, "token": token, "open_s": options.open_s})
        if len(path) == 4 and path[:2] == ["v1", "meet"] and path[2].isdigit() and path[3] == "join":
            if options.join_status:
                return self.refuse(options.join_status, "as this meeting point was told to answer")
            share = hex_field(body, "share")
            if share is None or len(share) != 64:
                return self.refuse(400, "a share is 32 bytes of hexadecimal")
            with changed:
                code = codes.get(int(path[2]))
                if not code_open(code):
                    return self.refuse(404, "no such code is open")
                if code["joiner_share"] is not None:
                    return self.refuse(409, "that code was tried already")
                code["joiner_share"] = share
                code["joiner_token"] = secrets.token_hex(16)
                changed.notify_all()
                owner_share = code["owner_share"]
                if options.owner_share == "short":
                    owner_share = owner_share[:62]
                elif options.owner_share == "not-hex":
                    owner_share = "zz" + owner_share[2:]
                reply = {"share": owner_share, "token": code["joiner_token"]}
            return self.answer(200, reply)
        if len(path) == 4 and path[:2] == ["v1", "meet"] and path[2].isdigit() and path[3] == "sealed":
            sealed = hex_field(body, "sealed")
            with changed:
                code = codes.get(int(path[2]))
                if code is None or code["closed"]:
                    return self.refuse(404, "no such code is open")
                if not isinstance(body, dict) or body.get("token") != code["owner_token"]:
                    return self.refuse(403, "that token isn't this code's owner's")
                if sealed is None:
                    return self.refuse(400, "sealed is hexadecimal")
                code["sealed"] = sealed
                changed.notify_all()
            return self.answer(204)
        self.refuse(404, "no such route")

    def do_GET(self):
        path, _, token = self.request_parts()
        if len(path) != 4 or path[:2] != ["v1", "meet"] or not path[2].isdigit():
            return self.refuse(404, "no such route")
        number = int(path[2])
        with changed:
            code = codes.get(number)
        if code is None:
            return self.refuse(404, "no such code is open")
        if path[3] == "joiner":
            if token != code["owner_token"]:
                return self.refuse(403, "that token isn't this code's owner's")
            if first_or_always(code, options.drop_joiner, "joiner_dropped"):
                self.close_connection = True
                return

            def joiner():
                if code["joiner_share"] is not None:
                    share = code["joiner_share"]
                    return (200, {"share": share[:62] if options.bad_share else share})
                if not code_open(code):
                    return (404, {"error": {"message": "the code is closed"}})
                return None
            got = self.held(joiner)
            return self.answer(*got) if got else self.answer(204)
        if path[3] == "sealed":
            if token is None or token != code["joiner_token"]:
                return self.refuse(403, "that token isn't this code's joiner's")
            if first_or_always(code, options.drop_sealed, "sealed_dropped"):
                self.close_connection = True
                return

            def sealed():
                if code["sealed"] is not None:
                    return (200, {"sealed": code["sealed"]})
                if code["closed"] or time.monotonic() >= code["until"]:
                    return (404, {"error": {"message": "the code is closed"}})
                return None
            got = self.held(sealed)
            return self.answer(*got) if got else self.answer(204)
        self.refuse(404, "no such route")

    def do_DELETE(self):
        path, _, token = self.request_parts()
        if len(path) != 3 or path[:2] != ["v1", "meet"] or not path[2].isdigit():
            return self.refuse(404, "no such route")
        with changed:
            code = codes.get(int(path[2]))
            if code is None:
                return self.refuse(404, "no such code is open")
            if token != code["owner_token"]:
                return self.refuse(403, "that token isn't this code's owner's")
            code["closed"] = True
            changed.notify_all()
        self.answer(204)


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A caller that goes away while its request is held (a test ending) is no fault.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
