#!/usr/bin/python3
"""A stand-in for tovrin's central server, for tests: opens accounts, answers signed
account reads, lists models, the ledger's state and log keys, and can be scripted to
answer any request otherwise. Signatures are checked with PyNaCl, independently of the
program's own code.

Usage: central_stand_in.py   (prints its port and a newline once listening; ends when its
       standard input ends, so the starter keeps that open while it needs the server)

Scripting: POST /_test/script with a JSON object; its keys replace the state's:
  "promo": 5000000                   starting credits of a new account (millionths)
  "models": ["m-a", "m-b"]           or a list of objects sent as they are in "data"
  "log_keys": {...}                  the LogKeys answer
  "rings": {...}                     the RingsView answer
  "accounts": [{"key": HEX, "promo": N, "devices": [DEVICE, ...]}]  accounts already open
  "devices": {ACCOUNT_HEX: [DEVICE, ...]}   devices added to open accounts
  "slow_ms": 0                       slow mode: every request (not the /_test/ ones) waits this
        long before it is answered, whatever answers it
  "answers": {"METHOD PATH": [ANSWER, ...]} scripted answers, used in order, the last
        repeating; PATH may end with "*" to match a prefix. An ANSWER is
        {"status": 200, "body": TEXT or JSON value, "headers": {...}, "delay_ms": 0}; with
        "cut": true its connection closes halfway through the body (its status, 200 unless
        given).
        A scripted request is still recorded and its signature still checked.
  "entries": [ENTRY, ...]            every account's ledger entries, newest first, paged by
        GET /v1/accounts/{id}/entries?limit=N[&before=INDEX]
  "forest": {...}                    the public network's numbers (GET /v1/forest)
  "tlog": {...}                      a toy transparency log (RFC 6962 tree, C2SP signed
        note with cosignature/v1 witnesses) holding ledger entries:
        {"witnesses": 2, "threshold": 2, "cosign": 2, "ring": 3,
         "entries": [{"index": 7, "time_ms": T, "op": OP}, ...],
         "corrupt": null | "witness" | "other_entry"}
        Setting it also sets "log_keys" to the log's own keys and "rings" to its
        checkpoint. OP is {"kind": "settle", "charged": N, "hosts": 1} (a hold id of
        0x11 bytes, hosts with ids of 0x22 bytes), {"kind": "hold", "max": N},
        {"kind": "donate", "amount": N} or {"kind": "grant", "amount": N}.
        GET /v1/receipts/{index} answers the entry's receipt, or 404 "not_final".
        "witness" flips a bit in the first cosignature, "cosign" below the threshold
        leaves cosignatures off, "other_entry" answers another entry's receipt.
POST /v1/accounts/donate checks the ticket (tag 9, the account's nonce + 1, the
account key's signature), answers 400 "bad nonce" for a wrong nonce, else the next
ledger index (101, 102, ...), and records the ticket's fields under "ticket" in the log.
POST /v1/accounts/delegate checks a delegate (tag 10) or revoke (tag 11) ticket the same
way; a delegate adds or replaces the device (key, label, daily_cap, expires_at_ms), a
revoke takes it off. "next_index" sets the index before the next one given.
POST /v1/web/links checks the signed web link ("tovrin/web-link/v1") and answers the code
"Web-Code-42" (or "web_code"), good for two minutes.
DELETE /v1/accounts/{id} with a good account query by the account's own key forgets it.
Hosting for the public network:
  GET /v1/gateway answers {"endpoint_id": HEX}, "gateway_endpoint" in the state (by default
        the public key of a fixed test key); scripted answers make it bad or silent.
  POST /v1/hosts/register reads {"registration": TEXT, "protocol": 2, "context_length": N},
        checks the account signature ("tovrin/host-registration/account/v1", the account id
        made from the key it carries) and the node signature ("tovrin/host-registration/node/v1"),
        records the fields under "registration" and answers the state's "admission" (by
        default the model registered, "probation", 3 of 3 matched, 41.2 tokens/s); a bad
        signature gives 401. Scripted answers give 403, 409 or 503.
  POST /v1/hosts/leave reads {"leave": TEXT}, checks the node signature ("tovrin/host-leave/v1")
        and records the fields under "leave".
  GET /v1/hosts/me checks "x-tovrin-node" (a host query signed with "tovrin/host-query/v1"),
        records its node under "node", and answers the state's "host_record" (a JSON value
        sent as it is), or 404 when there is none; 401 for a bad signature.
GET /_test/log gives every request seen (not the /_test/ ones): objects with method,
path, headers (names in lower case), body and "signature": "good", "bad" or null.

The public chat: POST /v1/chat/completions reads the "x-tovrin-hold" header (a signed
hold: tag 3, account, nonce, hold id, amount, expiry), records it under "hold" and
checks it: a bad signature gives 402 "bad signature", a nonce other than the account's
nonce + 1 gives 402 "bad nonce: expected N", an amount above the account's spendable
402 "insufficient funds". Scripted by "chat":
  {"answer": "Hello",                 the answer's text, streamed word by word
   "refusals": [{"status": 402, "message": "bad nonce", "spendable": N,
                 "headers": {"Retry-After": "7"}}, ...]
                                       answers used first, one per request ("spendable"
                                       sets the account's spendable credits, "headers"
                                       go out with the refusal)
   "lines": [JSON, ...]               data lines sent instead of the answer
   "break": true or N                 the connection closes after the first (or N) data
                                       lines, with no [DONE]; a whole answer sends its
                                       head (Content-Length of the whole) and half its body
   "break_settles": true              with "break", the settlement line still goes out
                                       before the connection closes
   "delay_ms": 0                      a streamed answer's head goes out after this
   "charged": 1200, "fee": 100        the settlement (none when "charged" is null)
   "receipt_delay_ms": 0,             the settlement's entry joins the toy log after this
   "termination": "stop",             the settlement's word for how the answer ended
   "open": true}                      a request with no hold at all is answered as if held
                                       (a benchmark's direct floor), its settlement sent
A request whose "stream" is not true gets one whole chat.completion object instead,
its settlement in the "x-tovrin-settlement" header.
"""

import stand_in_life  # first: the stand-in ends with the process that started it
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from nacl.exceptions import BadSignatureError
from nacl.signing import SigningKey, VerifyKey
from urllib.parse import parse_qs, urlsplit

WITNESS = "a" * 64
LOCK = threading.Lock()
STATE = {
    "promo": 5000000,
    "models": ["m-a", "m-b"],
    "log_keys": {"origin": "tovrin.test/log", "log_key": "b" * 64, "rangers": [["w1", WITNESS]], "threshold": 1},
    "rings": {"ring": 1, "checkpoint": "", "supply": {"issued": 0, "commons": 0, "escrowed": 0, "pending": 0,
                                                      "ledger_size": 0, "balanced": True}},
    "answers": {},
    "gateway_endpoint": SigningKey(b"\x07" * 32).verify_key.encode().hex(),
    "admission": None,
    "host_record": None,
}
ACCOUNTS = {}  # account id hex -> {"key": hex, "promo": n, "devices": [...], "nonce": n}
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


class Cursor:
    """Reads a Borsh record from the front."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("short record")
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self): return self.take(1)[0]
    def u32(self): return struct.unpack("<I", self.take(4))[0]
    def u64(self): return struct.unpack("<Q", self.take(8))[0]
    def text(self): return self.take(self.u32()).decode()


def registration_fields(text):
    """A signed host registration read and checked. Gives (fields, good)."""
    raw = b64u_decode(text)
    c = Cursor(raw)
    f = {"account": c.take(16).hex(), "node": c.take(32).hex(), "model": c.text(), "model_sha256": c.take(32).hex(),
         "endpoint": c.text(), "backend": c.text(), "device": c.text(), "working_set_bytes": c.u64(),
         "flag": c.u8(), "country": c.text(), "at_ms": c.u64()}
    body = raw[:c.at]
    account_key = c.take(32)
    account_sig = c.take(64)
    node_sig = c.take(64)
    if c.at != len(raw):
        return f, False
    f["account_key"] = account_key.hex()
    good = (account_id(account_key).hex() == f["account"]
            and verify(account_key, b"tovrin/host-registration/account/v1\0" + body, account_sig)
            and verify(bytes.fromhex(f["node"]), b"tovrin/host-registration/node/v1\0" + body, node_sig))
    return f, good


def leave_fields(text):
    raw = b64u_decode(text)
    c = Cursor(raw)
    f = {"node": c.take(32).hex(), "text": c.text(), "at_ms": c.u64()}
    body = raw[:c.at]
    sig = c.take(64)
    good = c.at == len(raw) and verify(bytes.fromhex(f["node"]), b"tovrin/host-leave/v1\0" + body, sig)
    return f, good


def host_query_node(text):
    raw = b64u_decode(text)
    if len(raw) != 104:
        return None, False
    return raw[:32].hex(), verify(raw[:32], b"tovrin/host-query/v1\0" + raw[:40], raw[40:])


def account_view(acct):
    a = ACCOUNTS[acct]
    return {"account": acct, "nonce": a.get("nonce", 0), "spendable": a["promo"], "promo": a["promo"], "earned": 0, "held": 0,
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


# ---- the toy transparency log ----

def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def blob(b): return u32(len(b)) + b
def sha(b): return hashlib.sha256(b).digest()


LOG_KEY = SigningKey(bytes([3]) * 32)
WITNESS_KEYS = [SigningKey(bytes([4 + i]) * 32) for i in range(4)]
ORIGIN = "tovrin.test/log"
FILLER = 3  # records before the first entry, so entries sit at positions 3, 4, ...


def op_bytes(op):
    kind = op["kind"]
    if kind == "settle":
        legs = b"".join(bytes([0x22 + i]) * 16 + u32(1) + u8(0) for i in range(op.get("hosts", 1)))
        return (u8(4) + bytes([0x11]) * 16 + u32(0) + u64(op.get("charged", 0)) + u32(op.get("hosts", 1)) + legs +
                u8(0) + bytes([0x33]) * 32)
    if kind == "hold":
        return u8(3) + bytes([0x44]) * 16 + u64(1) + bytes([0x11]) * 16 + u64(op.get("max", 0)) + u64(0)
    if kind == "donate":
        return u8(9) + bytes([0x44]) * 16 + u64(1) + u64(op.get("amount", 0))
    if kind == "grant":
        return u8(2) + bytes([0x55]) * 16 + bytes([0x44]) * 16 + u64(op.get("amount", 0)) + bytes([0x66]) * 16
    raise ValueError(kind)


def entry_bytes(e):
    op = op_bytes(e["op"])
    sig = LOG_KEY.sign(b"tovrin/rings/v1/" + e["op"]["kind"].encode() + b"\0" + op).signature
    return (u8(1) + u64(e["index"]) + u64(e.get("time_ms", 1700000000000)) + blob(op) + u32(1) +
            LOG_KEY.verify_key.encode() + sig + u32(0) + u32(0))


def mth(leaves):
    if len(leaves) == 1:
        return leaves[0]
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    return sha(b"\1" + mth(leaves[:k]) + mth(leaves[k:]))


def audit_path(m, leaves):
    if len(leaves) == 1:
        return []
    k = 1
    while k * 2 < len(leaves):
        k *= 2
    if m < k:
        return audit_path(m, leaves[:k]) + [mth(leaves[k:])]
    return audit_path(m - k, leaves[k:]) + [mth(leaves[:k])]


def key_id(name, kind, key):
    return hashlib.sha256(name.encode() + b"\n" + bytes([kind]) + key.verify_key.encode()).digest()[:4]


def note_line(name, raw):
    return "\u2014 " + name + " " + base64.b64encode(raw).decode() + "\n"


def tlog_keys(t):
    rangers = [["w%d.test" % (i + 1), WITNESS_KEYS[i].verify_key.encode().hex()] for i in range(t.get("witnesses", 2))]
    return {"origin": ORIGIN, "log_key": LOG_KEY.verify_key.encode().hex(), "rangers": rangers,
            "threshold": t.get("threshold", len(rangers))}


def tlog_leaves(t):
    leaves = [sha(b"\0" + bytes([i])) for i in range(FILLER)]
    for e in t["entries"]:
        raw = entry_bytes(e)
        record = u8(2) + blob(raw) if e["op"]["kind"] == "campaign" else u8(3) + sha(raw)
        leaves.append(sha(b"\0" + record))
    return leaves


def tlog_note(t):
    leaves = tlog_leaves(t)
    body = "%s\n%d\n%s\n" % (ORIGIN, len(leaves), base64.b64encode(mth(leaves)).decode())
    lines = note_line(ORIGIN, key_id(ORIGIN, 1, LOG_KEY) + LOG_KEY.sign(body.encode()).signature)
    for i in range(min(t.get("cosign", t.get("witnesses", 2)), t.get("witnesses", 2))):
        name, key, when = "w%d.test" % (i + 1), WITNESS_KEYS[i], 1700000000 + i
        sig = key.sign(("cosignature/v1\ntime %d\n" % when).encode() + body.encode()).signature
        if i == 0 and t.get("corrupt") == "witness":
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        lines += note_line(name, key_id(name, 4, key) + struct.pack(">Q", when) + sig)
    return body + "\n" + lines


def tlog_receipt(t, index):
    positions = [i for i, e in enumerate(t["entries"]) if e["index"] == index]
    if not positions:
        return None
    pos = positions[0]
    if t.get("corrupt") == "other_entry" and len(t["entries"]) > 1:
        pos = (pos + 1) % len(t["entries"])
    leaves = tlog_leaves(t)
    return {"entry": entry_bytes(t["entries"][pos]).hex(), "log_index": FILLER + pos,
            "proof": [h.hex() for h in audit_path(FILLER + pos, leaves)], "checkpoint": tlog_note(t),
            "ring": t.get("ring", 1)}


def ticket_fields(ticket):
    """A signed ledger operation's text: the op's tag, account, nonce and amount (for
    donate), and whether its one signature checks out for the op's kind."""
    raw = b64u_decode(ticket)
    n = struct.unpack("<I", raw[:4])[0]
    op, rest = raw[4:4 + n], raw[4 + n:]
    kinds = {9: "donate", 10: "delegate", 11: "revoke"}
    if len(rest) != 100 or struct.unpack("<I", rest[:4])[0] != 1 or not op or op[0] not in kinds:
        return None, None
    key, sig = rest[4:36], rest[36:100]
    good = verify(key, b"tovrin/rings/v1/" + kinds[op[0]].encode() + b"\0" + op, sig)
    fields = {"tag": op[0], "account": op[1:17].hex(), "nonce": struct.unpack("<Q", op[17:25])[0], "key": key.hex()}
    if op[0] == 9 and len(op) == 33:
        fields["amount"] = struct.unpack("<Q", op[25:33])[0]
    if op[0] in (10, 11) and len(op) >= 57:
        fields["device"] = op[25:57].hex()
    if op[0] == 10 and len(op) >= 61:
        n = struct.unpack("<I", op[57:61])[0]
        tail = op[61 + n:]
        if len(tail) == 16:
            fields["label"] = op[61:61 + n].decode("utf-8", "replace")
            fields["daily_cap"], fields["expires_at_ms"] = struct.unpack("<QQ", tail)
    return fields, good


# ---- the public chat ----

class StreamedAnswer:
    def __init__(self, pieces, broken=False, delay_ms=0):
        self.pieces = pieces
        self.broken = broken
        self.delay_ms = delay_ms  # before the head


class BrokenWhole:
    """A whole answer whose connection closes halfway through its body."""
    def __init__(self, body, headers, status=200):
        self.body = body.encode()
        self.headers = headers
        self.status = status


def hold_fields(header):
    """The hold header's fields and whether its one signature checks out."""
    try:
        raw = b64u_decode(header)
        n = struct.unpack("<I", raw[:4])[0]
        op, rest = raw[4:4 + n], raw[4 + n:]
    except Exception:
        return None, False
    if len(op) != 57 or op[0] != 3 or len(rest) != 100 or struct.unpack("<I", rest[:4])[0] != 1:
        return None, False
    key, sig = rest[4:36], rest[36:100]
    good = verify(key, b"tovrin/rings/v1/hold\0" + op, sig)
    return {"account": op[1:17].hex(), "nonce": struct.unpack("<Q", op[17:25])[0], "id": op[25:41].hex(),
            "amount": struct.unpack("<Q", op[41:49])[0], "expires_at_ms": struct.unpack("<Q", op[49:57])[0],
            "key": key.hex()}, good


def refuse(message):
    return (*error(402, None, message), None)


def public_chat(body, entry):
    chat = STATE.setdefault("chat", {})
    hold = entry.get("hold")
    if chat.get("open") and not entry["headers"].get("x-tovrin-hold"):
        request = json.loads(body or "{}")
        return 0, StreamedAnswer(chat_pieces(chat, request, {"amount": 0}), False), None
    refusals = chat.get("refusals") or []
    if refusals:
        r = refusals.pop(0)
        if hold and "spendable" in r and hold["account"] in ACCOUNTS:
            ACCOUNTS[hold["account"]]["promo"] = r["spendable"]
        return (*error(r.get("status", 402), None, r["message"]), r.get("headers"))
    if entry["signature"] != "good" or hold["account"] not in ACCOUNTS:
        return refuse("bad signature")
    a = ACCOUNTS[hold["account"]]
    if hold["nonce"] != a.get("nonce", 0) + 1:
        return refuse("bad nonce: expected %d" % (a.get("nonce", 0) + 1))
    if hold["amount"] > a["promo"]:
        return refuse("insufficient funds")
    a["nonce"] = hold["nonce"]
    request = json.loads(body or "{}")
    if request.get("stream") is not True:
        return whole_chat(chat, request)
    return 0, StreamedAnswer(chat_pieces(chat, request, hold), chat.get("break", False), chat.get("delay_ms", 0)), None


def whole_chat(chat, request):
    """A whole answer, for a request that doesn't ask for a stream: the settlement
    travels in the x-tovrin-settlement header."""
    STATE["next_index"] = STATE.get("next_index", 100) + 1
    hold_index = STATE["next_index"]
    answer = {"id": "chatcmpl-whole", "object": "chat.completion", "model": request.get("model", ""),
              "choices": [{"index": 0, "message": {"role": "assistant", "content": chat.get("answer", "Hello")},
                           "finish_reason": "stop"}],
              "usage": {"prompt_tokens": 12, "completion_tokens": 1}}
    headers = {}
    charged = chat.get("charged", 1200)
    if charged is not None:
        STATE["next_index"] += 1
        headers["x-tovrin-settlement"] = json.dumps({
            "job": "job-%d" % STATE["next_index"], "hold_ledger_index": hold_index,
            "settle_ledger_index": STATE["next_index"], "prompt_tokens": 12, "completion_tokens": 1,
            "charged": charged, "termination": chat.get("termination", "stop"), "basis": "counted", "note": None,
            "fee": chat.get("fee", 100), "thinking_tokens": 0})
    if chat.get("break"):
        return 200, BrokenWhole(json.dumps(answer), headers), None
    return 200, answer, headers


def chat_pieces(chat, request, hold):
    model = request.get("model", "")
    STATE["next_index"] = STATE.get("next_index", 100) + 1
    hold_index = STATE["next_index"]
    pieces = [": tovrin-held " + json.dumps({"max": hold["amount"], "hold_ledger_index": hold_index, "model": model,
                                             "class": "small", "read_price": 1, "write_price": 2}) + "\n\n",
              ": tovrin-routed " + json.dumps({"tier": "forest", "species": "nvidia", "attempt": 1,
                                               "continued": False}) + "\n\n"]
    lines = chat.get("lines")
    if lines is None:
        words = chat.get("answer", "Hello").split(" ")
        lines = [{"choices": [{"index": 0, "delta": {"content": w if i == 0 else " " + w}}]}
                 for i, w in enumerate(words)]
        lines.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                      "usage": {"prompt_tokens": 12, "completion_tokens": len(words)}})
    pieces += ["data: " + json.dumps(line) + "\n\n" for line in lines]
    broken = chat.get("break")
    if broken:
        pieces = pieces[:2 + int(broken)]
        if not chat.get("break_settles"):
            return pieces
    charged = chat.get("charged", 1200)
    pieces.append(": tovrin-counted " + json.dumps({"read": 12, "written": 1, "thinking": 0,
                                                     "cost": charged or 0}) + "\n\n")
    if charged is not None:
        STATE["next_index"] += 1
        settle_index = STATE["next_index"]
        pieces.append(": tovrin-settlement " + json.dumps({
            "job": "job-%d" % settle_index, "hold_ledger_index": hold_index, "settle_ledger_index": settle_index,
            "prompt_tokens": 12, "completion_tokens": 1, "charged": charged, "termination": chat.get("termination", "stop"),
            "basis": "counted", "note": None, "fee": chat.get("fee", 100), "thinking_tokens": 0}) + "\n\n")
        threading.Timer(chat.get("receipt_delay_ms", 0) / 1000, settle_later, (settle_index, charged)).start()
    if not broken:
        pieces.append("data: [DONE]\n\n")
    return pieces


def settle_later(index, charged):
    """The settlement's entry joins the toy log, so its receipt can be fetched from now on."""
    with LOCK:
        t = STATE.get("tlog")
        if t is not None:
            t.setdefault("entries", []).append({"index": index, "time_ms": int(time.time() * 1000),
                                                "op": {"kind": "settle", "charged": charged}})
            rings = dict(STATE["rings"])
            rings["checkpoint"] = tlog_note(t)
            STATE["rings"] = rings
def forest_answer():
    """The public network's numbers: the scripted "forest", else a quiet network."""
    forest = STATE.get("forest") or {
        "at_ms": 0, "awake": {"birch": 0, "pine": 0, "oak": 0}, "evergreen": 0, "regions": [],
        "jobs_last_hour": 0, "models": [], "ledger_size": 0, "ring": 0}
    return 200, forest, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # A gateway sends each piece of a stream at once: no piece waits for an acknowledgement.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def handle(self):
        # A caller that ends with an answer left unread resets its kept-alive
        # connection: that is the caller going, nothing to report.
        try:
            super().handle()
        except ConnectionResetError:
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
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting, as some tests mean it to

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode("utf-8", "replace")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")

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
            slow = STATE.get("slow_ms", 0)
        if slow:
            time.sleep(slow / 1000)
        delay = answer.get("delay_ms", 0) if isinstance(answer, dict) and "__scripted" in answer else 0
        if delay:
            time.sleep(delay / 1000)
        if isinstance(answer, dict) and "__scripted" in answer:
            if answer.get("cut"):
                text = answer.get("body", "")
                return self.broken_whole(BrokenWhole(text if isinstance(text, str) else json.dumps(text),
                                                     answer.get("headers") or {}, answer.get("status", 200)))
            return self.send(answer.get("status", 200), answer.get("body", ""), answer.get("headers"))
        if isinstance(answer, StreamedAnswer):
            return self.stream(answer)
        if isinstance(answer, BrokenWhole):
            return self.broken_whole(answer)
        self.send(status, answer, headers)

    def stream(self, answer):
        """Sends an event stream in chunks, as a gateway would, with the delays asked for."""
        if answer.delay_ms:
            time.sleep(answer.delay_ms / 1000)
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for piece in answer.pieces:
                data = piece.encode()
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            if answer.broken:
                self.close_connection = True
                return
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def broken_whole(self, answer):
        self.send_response(answer.status)
        for name, value in answer.headers.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.write(answer.body[:len(answer.body) // 2])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def script(self, data):
        with LOCK:
            for acct in data.pop("accounts", []):
                new_account(acct["key"], acct.get("promo", STATE["promo"]), acct.get("devices"))
            for acct, devices in data.pop("devices", {}).items():
                ACCOUNTS[acct]["devices"].extend(devices)
            if "tlog" in data:
                data["log_keys"] = tlog_keys(data["tlog"])
                rings = dict(STATE["rings"])
                rings["checkpoint"] = tlog_note(data["tlog"])
                rings["ring"] = data["tlog"].get("ring", 1)
                data.setdefault("rings", rings)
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
        if method in ("GET", "DELETE") and path.startswith("/v1/accounts/"):
            acct = path[len("/v1/accounts/"):].split("/")[0].split("?")[0]
            entry["signature"], signed = check_account_header(self.headers.get("x-tovrin-account", ""), acct)
        if method == "GET" and path.startswith("/v1/receipts/"):
            header = self.headers.get("x-tovrin-account", "")
            try:
                acct = b64u_decode(header)[:16].hex()
            except Exception:
                acct = ""
            entry["signature"], signed = check_account_header(header, acct)
        if method == "POST" and path in ("/v1/accounts/donate", "/v1/accounts/delegate"):
            try:
                entry["ticket"], good = ticket_fields(json.loads(body)["ticket"])
            except Exception:
                entry["ticket"], good = None, False
            entry["signature"] = "good" if good else "bad"
        if method == "POST" and path == "/v1/chat/completions":
            entry["hold"], good = hold_fields(self.headers.get("x-tovrin-hold", ""))
            entry["signature"] = "good" if good else "bad"
        if method == "POST" and path == "/v1/hosts/register":
            try:
                request = json.loads(body)
                entry["registration"], good = registration_fields(request["registration"])
                entry["registration"]["protocol"] = request.get("protocol")
                entry["registration"]["context_length"] = request.get("context_length")
            except Exception:
                entry["registration"], good = None, False
            entry["signature"] = "good" if good else "bad"
        if method == "POST" and path == "/v1/hosts/leave":
            try:
                entry["leave"], good = leave_fields(json.loads(body)["leave"])
            except Exception:
                entry["leave"], good = None, False
            entry["signature"] = "good" if good else "bad"
        if method == "GET" and path == "/v1/hosts/me":
            try:
                entry["node"], good = host_query_node(self.headers.get("x-tovrin-node", ""))
            except Exception:
                entry["node"], good = None, False
            entry["signature"] = "good" if good else "bad"
        scripted = self.scripted(method, path)
        if scripted is not None:
            return 0, scripted, None
        if method == "POST" and path in ("/v1/hosts/register", "/v1/hosts/leave", "/v1/hosts/me") \
                and entry["signature"] != "good":
            return (*error(401, "bad_signature", "the signature doesn't check out"), None)
        if method == "GET" and path == "/v1/hosts/me" and entry["signature"] != "good":
            return (*error(401, "bad_signature", "the host query doesn't check out"), None)
        if method == "POST" and path == "/v1/hosts/register":
            admission = STATE["admission"] or {"model": entry["registration"]["model"], "state": "probation",
                                               "decode_tps": 41.2, "matched": 3, "prompts": 3, "ttl_ms": 120000}
            return 200, admission, None
        if method == "POST" and path == "/v1/hosts/leave":
            return 200, {"ok": True}, None
        if method == "GET" and path == "/v1/hosts/me":
            if STATE["host_record"] is None:
                return (*error(404, "not_a_host", "this computer isn't hosting for the network"), None)
            return 200, STATE["host_record"], None
        if method == "POST" and path == "/v1/chat/completions":
            return public_chat(body, entry)
        if method == "POST" and path == "/v1/accounts/open":
            return self.open(body, entry)
        if method == "POST" and path == "/v1/accounts/donate":
            return self.donate(entry)
        if method == "POST" and path == "/v1/accounts/delegate":
            return self.delegate(entry)
        if method == "DELETE" and path.startswith("/v1/accounts/"):
            return self.forget(path, signed, entry)
        if method == "POST" and path == "/v1/web/links":
            return self.web_link(body, entry)
        if method == "GET" and path.startswith("/v1/accounts/"):
            return self.account(path, signed, entry)
        if method == "GET" and path.startswith("/v1/receipts/"):
            return self.receipt(path, entry)
        if method == "GET" and path == "/v1/models":
            data = [m if isinstance(m, dict) else {"id": m, "object": "model"} for m in STATE["models"]]
            return 200, {"object": "list", "data": data}, None
        if method == "GET" and path == "/v1/log/keys":
            return 200, STATE["log_keys"], None
        if method == "GET" and path == "/v1/rings":
            return 200, STATE["rings"], None
        if method == "GET" and path == "/v1/gateway":
            return 200, {"endpoint_id": STATE["gateway_endpoint"]}, None
        if method == "GET" and path == "/v1/forest":
            return forest_answer()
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

    def donate(self, entry):
        t = entry.get("ticket")
        if entry["signature"] != "good" or not t or t["tag"] != 9:
            return (*error(400, "bad_ticket", "the ticket doesn't check out"), None)
        a = ACCOUNTS.get(t["account"])
        if a is None or a["key"] != t["key"]:
            return (*error(403, "not_allowed", "only the account's own key gives credits"), None)
        if t["nonce"] != a.get("nonce", 0) + 1:
            return (*error(400, "bad_nonce", "bad nonce: expected %d" % (a.get("nonce", 0) + 1)), None)
        a["nonce"] = t["nonce"]
        STATE["next_index"] = STATE.get("next_index", 100) + 1
        return 200, {"ledger_index": STATE["next_index"]}, None

    def delegate(self, entry):
        t = entry.get("ticket")
        if entry["signature"] != "good" or not t or t["tag"] not in (10, 11) or "device" not in t:
            return (*error(400, "bad_ticket", "the ticket doesn't check out"), None)
        a = ACCOUNTS.get(t["account"])
        if a is None or a["key"] != t["key"]:
            return (*error(403, "not_allowed", "only the account's own key lets devices spend"), None)
        if t["nonce"] != a.get("nonce", 0) + 1:
            return (*error(400, "bad_nonce", "bad nonce: expected %d" % (a.get("nonce", 0) + 1)), None)
        a["nonce"] = t["nonce"]
        a["devices"] = [d for d in a["devices"] if d["key"] != t["device"]]
        if t["tag"] == 10:
            a["devices"].append({"key": t["device"], "label": t.get("label", ""), "daily_cap": t.get("daily_cap", 0),
                                 "spent_today": 0, "expires_at_ms": t.get("expires_at_ms", 0)})
        STATE["next_index"] = STATE.get("next_index", 100) + 1
        return 200, {"ledger_index": STATE["next_index"]}, None

    def web_link(self, body, entry):
        try:
            raw = b64u_decode(json.loads(body)["signed"])
        except Exception:
            raw = b""
        good = len(raw) == 136 and verify(raw[40:72], b"tovrin/web-link/v1\0" + raw[:40], raw[72:])
        entry["signature"] = "good" if good else "bad"
        if not good:
            return (*error(400, "bad_signature", "the link request doesn't check out"), None)
        code = STATE.get("web_code", "Web-Code-42")
        return 200, {"code": code, "good_until_ms": int(time.time() * 1000) + 120000}, None

    def forget(self, path, signed, entry):
        acct = path[len("/v1/accounts/"):].split("/")[0].split("?")[0]
        if entry["signature"] != "good":
            return (*error(401, "bad_signature", "the account query doesn't check out"), None)
        if acct not in ACCOUNTS or ACCOUNTS[acct]["key"] != signed:
            return (*error(403, "not_allowed", "only the account's own key closes it"), None)
        del ACCOUNTS[acct]
        return 200, {"ok": True}, None

    def receipt(self, path, entry):
        if entry["signature"] != "good":
            return (*error(401, "bad_signature", "the account query doesn't check out"), None)
        t = STATE.get("tlog")
        try:
            index = int(path[len("/v1/receipts/"):])
        except ValueError:
            return (*error(404, "not_found", "no such entry"), None)
        receipt = tlog_receipt(t, index) if t else None
        if receipt is None:
            return (*error(404, "not_final", "the witnesses haven't signed this entry yet"), None)
        return 200, receipt, None

    def entries(self, path):
        query = parse_qs(urlsplit(path).query)
        limit = int(query.get("limit", ["50"])[0])
        all_entries = STATE.get("entries", [])
        if "before" in query:
            before = int(query["before"][0])
            all_entries = [e for e in all_entries if e["index"] < before]
        return 200, {"entries": all_entries[:limit], "more": len(all_entries) > limit}, None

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
        if urlsplit(path).path.endswith("/entries"):
            return self.entries(path)
        return 200, account_view(acct), None


def exit_when_input_ends():
    """The test that started this server holds its standard input open while it lives."""
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    threading.Thread(target=exit_when_input_ends, daemon=True).start()
    ThreadingHTTPServer.request_queue_size = 256  # many clients may connect at once
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
