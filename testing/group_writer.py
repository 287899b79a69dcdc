#!/usr/bin/python3
"""Writes a private group's file, groves/NAME.json, in a tovrin home for tests: a
version 2 roster signed with the home's account key (account.key, 32 bytes, as
`tovrin init --groups-only` makes it), with this computer (node.key, made 0600
when missing) as the owner's computer and only member unless more are named.
The Borsh encoding and the Ed25519 signature are made here with Python's struct
and the cryptography package, not with tovrin's code.

Usage: group_writer.py HOME NAME [--label LABEL] [--member HEX[:FRIEND]]... [--ran-out]
  --label LABEL       this computer's label in the list ("this computer" unless given)
  --member HEX        another computer of the owner's, by its 64-digit node id
  --member HEX:NAME   a friend's computer, the friend named NAME
  --ran-out           a list whose end lies more than ten minutes back
Prints this computer's node id.

       group_writer.py HOME NAME --invite SECRET_HEX [--friend NAME] [--expires-in-ms N]
adds an invite that only its secret's SHA-256 names (no code, no link) to the
group file that is there, under its lock, as an owner keeps it; it ends in an hour
by default.

       group_writer.py HOME NAME --invite SECRET_HEX --token-addr ADDRESS [...]
does the same and prints the long invite text a joining computer is given:
"tovrin-grove-" and the invite record (the group's id, name, owner key and
node from the stored roster, ADDRESS, the secret, the end) in URL-safe base64.

       group_writer.py HOME NAME --joined ANSWER --owner-addr ADDRESS
writes a member's group file from the owner's answer to a join ({"roster": ...})
and the owner's endpoint address (the JSON of its endpoint.json), as a joining
computer keeps it.

       group_writer.py HOME NAME --resign ROSTER_TEXT [--member HEX] [--claim-owner]
prints ROSTER_TEXT (a version 2 roster without hours) one version later, with
the computers of --member added, signed with HOME's account key: a list that
someone other than its owner signed. --claim-owner also puts HOME's account key
in it as the owner's key."""

import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import base64
import fcntl
import hashlib
import json
import os
import struct
import sys
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

LIFE_MS = 259_200_000


def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def borsh_text(value):
    data = value.encode()
    return struct.pack("<I", len(data)) + data


def member(node, label, at_ms, friend):
    out = node + borsh_text(label) + borsh_text("") + struct.pack("<Q", at_ms)
    out += b"\x00" if friend is None else b"\x01" + borsh_text(friend)
    return out


def node_key(home):
    path = os.path.join(home, "node.key")
    if not os.path.exists(path):
        os.makedirs(home, mode=0o700, exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, os.urandom(32))
        os.close(fd)
    with open(path, "rb") as f:
        seed = f.read()
    return raw_public(Ed25519PrivateKey.from_private_bytes(seed))


def write_state(home, name, state):
    folder = os.path.join(home, "groves")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, name + ".json")
    temp = path + ".writer"
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, json.dumps(state, indent=2).encode())
    os.close(fd)
    os.rename(temp, path)


def add_invite(a):
    # Under the group file's lock, as tovrin takes it: a running host changes
    # the file too, and an invite added between its read and its write is lost.
    lock = os.open(os.path.join(a.home, "groves", a.name + ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
    fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        add_invite_locked(a)
    finally:
        os.close(lock)


def add_invite_locked(a):
    path = os.path.join(a.home, "groves", a.name + ".json")
    with open(path) as f:
        state = json.load(f)
    invite = {
        "secret_sha256": hashlib.sha256(bytes.fromhex(a.invite)).hexdigest(),
        "expires_at_ms": int(time.time() * 1000) + a.expires_in_ms,
        "used": False,
        "tries_left": 3,
    }
    if a.friend:
        invite["friend"] = a.friend
    state.setdefault("invites", []).append(invite)
    write_state(a.home, a.name, state)
    if a.token_addr is not None:
        text = state["roster"].strip()[3:]
        raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
        (name_len,) = struct.unpack_from("<I", raw, 16)
        group = raw[:16]
        at = 20 + name_len
        owner_key, owner_node = raw[at:at + 32], raw[at + 32:at + 64]
        record = (group + borsh_text(a.name) + owner_key + owner_node + borsh_text(a.token_addr) +
                  bytes.fromhex(a.invite) + struct.pack("<Q", invite["expires_at_ms"]))
        print("tovrin-grove-" + base64.urlsafe_b64encode(record).decode().rstrip("="))


def write_joined(a):
    roster = json.loads(a.joined)["roster"]
    owner = json.loads(a.owner_addr)["id"]
    state = {"roster": roster, "owner_node": owner, "owner_addr": a.owner_addr, "invites": [],
             "list_since_ms": int(time.time() * 1000)}
    write_state(a.home, a.name, state)


def resign(a):
    with open(os.path.join(a.home, "account.key"), "rb") as f:
        account = Ed25519PrivateKey.from_private_bytes(f.read())
    text = a.resign.strip()[3:]
    raw = base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))
    body = bytearray(raw[:-64])
    (name_len,) = struct.unpack_from("<I", body, 16)
    owner_at = 20 + name_len
    serial_at = owner_at + 64
    if a.claim_owner:
        body[owner_at:owner_at + 32] = raw_public(account)
    (serial,) = struct.unpack_from("<Q", body, serial_at)
    struct.pack_into("<Q", body, serial_at, serial + 1)
    (count,) = struct.unpack_from("<I", body, serial_at + 8)
    struct.pack_into("<I", body, serial_at + 8, count + len(a.member))
    end = len(body) - 24
    (issued,) = struct.unpack_from("<Q", body, end)
    added = b"".join(member(bytes.fromhex(m), "computer %d" % (i + 2), issued, None) for i, m in enumerate(a.member))
    body = bytes(body[:end]) + added + bytes(body[end:])
    signature = account.sign(b"tovrin/grove-roster/v2\x00" + body)
    print("v2." + base64.urlsafe_b64encode(body + signature).decode().rstrip("="))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("home")
    p.add_argument("name")
    p.add_argument("--member", action="append", default=[])
    p.add_argument("--ran-out", action="store_true")
    p.add_argument("--label", default="this computer")
    p.add_argument("--invite")
    p.add_argument("--friend")
    p.add_argument("--expires-in-ms", type=int, default=3_600_000)
    p.add_argument("--token-addr")
    p.add_argument("--joined")
    p.add_argument("--owner-addr")
    p.add_argument("--resign")
    p.add_argument("--claim-owner", action="store_true")
    a = p.parse_args()
    if a.resign:
        return resign(a)
    if a.invite:
        return add_invite(a)
    if a.joined:
        return write_joined(a)
    with open(os.path.join(a.home, "account.key"), "rb") as f:
        account = Ed25519PrivateKey.from_private_bytes(f.read())
    me = node_key(a.home)
    now = int(time.time() * 1000)
    issued = now - 2 * LIFE_MS if a.ran_out else now
    members = [member(me, a.label, issued, None)]
    for i, m in enumerate(a.member):
        node_hex, _, friend = m.partition(":")
        members.append(member(bytes.fromhex(node_hex), "computer %d" % (i + 2), issued, friend or None))
    body = os.urandom(16) + borsh_text(a.name) + raw_public(account) + me + struct.pack("<Q", 1)
    body += struct.pack("<I", len(members)) + b"".join(members)
    body += struct.pack("<QQQ", issued, LIFE_MS, issued + LIFE_MS)
    signature = account.sign(b"tovrin/grove-roster/v2\x00" + body)
    text = "v2." + base64.urlsafe_b64encode(body + signature).decode().rstrip("=")
    state = {"roster": text, "owner_node": me.hex(), "owner_addr": "", "invites": [], "list_since_ms": issued}
    os.makedirs(os.path.join(a.home, "groves"), exist_ok=True)
    with open(os.path.join(a.home, "groves", a.name + ".json"), "w") as f:
        f.write(json.dumps(state, indent=2))
    print(me.hex())


if __name__ == "__main__":
    sys.exit(main())
