#!/usr/bin/python3
"""A stand-in for tovrin's central server, for tests: opens accounts, answers signed
account reads, lists models, the ledger's state and log keys, and can be scripted to
answer any request otherwise. Signatures are checked with PyNaCl, independently of the
program's own code.

Usage: central_stand_in.py   (prints its port and a newline once listening)

Scripting: POST /_test/script with a JSON object; its keys replace the state's:
  "promo": 5000000                   starting credits of a new account (millionths)
  "models": ["m-a", "m-b"]           or a list of objects sent as they are in "data"
  "log_keys": {...}                  the LogKeys answer
  "rings": {...}                     the RingsView answer
  "accounts": [{"key": HEX, "promo": N, "devices": [DEVICE, ...]}]  accounts already open
  "devices": {ACCOUNT_HEX: [DEVICE, ...]}   devices added to open accounts
  "answers": {"METHOD PATH": [ANSWER, ...]} scripted answers, used in order, the last
        repeating; PATH may end with "*" to match a prefix. An ANSWER is
        {"status": 200, "body": TEXT or JSON value, "headers": {...}, "delay_ms": 0}.
        A scripted request is still recorded and its signature still checked.
GET /_test/log gives every request seen (not the /_test/ ones): objects with method,
path, headers (names in lower case), body and "signature": "good", "bad" or null.
"""

import base64
import hashlib
import json
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

WITNESS = "a" * 64
LOCK = threading.Lock()
STATE = {
    "promo": 5000000,
    "models": ["m-a", "m-b"],
    "log_keys": {"origin": "tovrin.test/log", "log_key": "b" * 64, "rangers": [["w1", WITNESS]], "threshold": 1},
    "rings": {"ring": 1, "checkpoint": "", "supply": {"issued": 0, "commons": 0, "escrowed": 0, "pending": 0,
                                                      "ledger_size": 0, "balanced": True}},
    "answers": {},
}
ACCOUNTS = {}  # account id hex -> {"key": hex, "promo": n, "devices": [...]}
USED = {}      # scripted answer key -> how many were used
LOG = []


def b64u_decode(text):
    if "=" in text:
        raise ValueError("padding")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def account_id(key):
    return hashlib.sha256(b"tovrin/acct/v1\0" + key).digest()[:16]


def verify(key, message, signature):
    try:
        VerifyKey(key).verify(message, signature)
        return True
    except (BadSignatureError, ValueError):
        return False


def new_account(key_hex, promo, devices=None):
    acct = account_id(bytes.fromhex(key_hex)).hex()
    ACCOUNTS[acct] = {"key": key_hex, "promo": promo, "devices": list(devices or [])}
    return acct


def account_view(acct):
    a = ACCOUNTS[acct]
    return {"account": acct, "nonce": 0, "spendable": a["promo"], "promo": a["promo"], "earned": 0, "held": 0,
            "pending": 0, "devices": a["devices"]}


def error(status, code, message):
    body = {"error": {"message": message}}
    if code:
        body["error"]["code"] = code
    return status, body


def check_account_header(value, acct_in_path):
    """The x-tovrin-account header: 120 bytes, signed over the domain, the account and
    the time. Gives (verdict, the signing key's hex or None)."""
    try:
        raw = b64u_decode(value)
    except Exception:
        return "bad", None
    if len(raw) != 120:
        return "bad", None
    body, key, sig = raw[:24], raw[24:56], raw[56:]
    if not verify(key, b"tovrin/account-query/v1\0" + body, sig):
        return "bad", None
    acct = body[:16].hex()
    at_ms = struct.unpack("<Q", body[16:24])[0]
    if acct != acct_in_path or abs(time.time() * 1000 - at_ms) > 300000:
        return "bad", None
    return "good", key.hex()


def open_ticket(ticket):
    """The open operation: Borsh of the op bytes, one signature (key, sig) over
    "tovrin/rings/v1/open", a zero byte and the op. Gives the key's hex or None."""
    raw = b64u_decode(ticket)
    n = struct.unpack("<I", raw[:4])[0]
    op = raw[4:4 + n]
    rest = raw[4 + n:]
    if len(op) != 33 or op[0] != 0 or len(rest) != 4 + 96 or struct.unpack("<I", rest[:4])[0] != 1:
        return None
    key, sig = rest[4:36], rest[36:100]
    if key != op[1:] or not verify(key, b"tovrin/rings/v1/open\0" + op, sig):
        return None
    return key.hex()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=None):
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        data = data.encode() if isinstance(data, str) else data
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if not any(n.lower() == "content-type" for n in (headers or {})):
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def handle_any(self, method):
        body = self.body()
        if self.path == "/_test/log":
            with LOCK:
                return self.send(200, LOG)
        if self.path == "/_test/script" and method == "POST":
            return self.script(json.loads(body))
        entry = {"method": method, "path": self.path, "body": body, "signature": None,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        with LOCK:
            status, answer, headers = self.route(method, body, entry)
            LOG.append(entry)
        delay = answer.get("delay_ms", 0) if isinstance(answer, dict) and "__scripted" in answer else 0
        if delay:
            time.sleep(delay / 1000)
        if isinstance(answer, dict) and "__scripted" in answer:
            return self.send(answer.get("status", 200), answer.get("body", ""), answer.get("headers"))
        self.send(status, answer, headers)

    def script(self, data):
        with LOCK:
            for acct in data.pop("accounts", []):
                new_account(acct["key"], acct.get("promo", STATE["promo"]), acct.get("devices"))
            for acct, devices in data.pop("devices", {}).items():
                ACCOUNTS[acct]["devices"].extend(devices)
            STATE.update(data)
        self.send(200, {"ok": True})

    def scripted(self, method, path):
        for key, answers in STATE["answers"].items():
            m, _, p = key.partition(" ")
            if m == method and (path == p or (p.endswith("*") and path.startswith(p[:-1]))):
                n = USED.get(key, 0)
                USED[key] = n + 1
                answer = dict(answers[min(n, len(answers) - 1)])
                answer["__scripted"] = True
                return answer
        return None

    def route(self, method, body, entry):
        path = self.path
        signed = None
        if method == "GET" and path.startswith("/v1/accounts/"):
            acct = path[len("/v1/accounts/"):].split("/")[0].split("?")[0]
            entry["signature"], signed = check_account_header(self.headers.get("x-tovrin-account", ""), acct)
        scripted = self.scripted(method, path)
        if scripted is not None:
            return 0, scripted, None
        if method == "POST" and path == "/v1/accounts/open":
            return self.open(body, entry)
        if method == "GET" and path.startswith("/v1/accounts/"):
            return self.account(path, signed, entry)
        if method == "GET" and path == "/v1/models":
            data = [m if isinstance(m, dict) else {"id": m, "object": "model"} for m in STATE["models"]]
            return 200, {"object": "list", "data": data}, None
        if method == "GET" and path == "/v1/log/keys":
            return 200, STATE["log_keys"], None
        if method == "GET" and path == "/v1/rings":
            return 200, STATE["rings"], None
        if method == "GET" and path == "/v1/gateway":
            return 200, {"ok": True}, None
        return (*error(404, "not_found", "no such thing here"), None)

    def open(self, body, entry):
        try:
            request = json.loads(body)
            key = open_ticket(request["ticket"])
        except Exception:
            key = None
        entry["signature"] = "good" if key else "bad"
        if key is None:
            return (*error(400, "bad_ticket", "the ticket doesn't check out"), None)
        if not request.get("country"):
            return (*error(400, "country_required", "tell us the country you live in"), None)
        if request.get("adult") is not True:
            return (*error(403, "adults_only", "tovrin is for adults"), None)
        acct = account_id(bytes.fromhex(key)).hex()
        if acct in ACCOUNTS:
            return (*error(409, "account_exists", "this key already has an account"), None)
        new_account(key, STATE["promo"])
        return 200, account_view(acct), None

    def account(self, path, signed, entry):
        acct = path[len("/v1/accounts/"):].split("/")[0].split("?")[0]
        if entry["signature"] != "good":
            return (*error(401, "bad_signature", "the account query doesn't check out"), None)
        if acct not in ACCOUNTS:
            return (*error(404, "no_account", "no such account"), None)
        a = ACCOUNTS[acct]
        now = time.time() * 1000
        allowed = signed == a["key"] or any(
            d["key"] == signed and d.get("expires_at_ms", 0) > now for d in a["devices"])
        if not allowed:
            return (*error(403, "not_allowed", "this key may not read the account"), None)
        return 200, account_view(acct), None


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
