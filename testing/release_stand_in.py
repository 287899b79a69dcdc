#!/usr/bin/python3
"""A stand-in release site for tests: builds the archives a release names, writes the
release list, signs it with the test release key kept beside this file (minisign's
pre-hashed form, made here with Python's own BLAKE2b and the cryptography package's
Ed25519, not with tovrin's code), and serves the folder over HTTP on 127.0.0.1.

Usage: release_stand_in.py PLAN SITE RECORD

PLAN is a JSON object (every key optional):
  "version": "0.2.0", "date": "2026-12-01", "notes": "starts faster",
  "schema": 1, "channel": "alpha", "target": "x86_64-unknown-linux-gnu",
  "prefix": ""                 the path the site lives under (e.g. "/releases"),
  "program": {"copy": PATH}    the program archive holds PATH as bin/tovrin,
             {"fails": true}   or a bin/tovrin whose --version fails,
  "engines": {VARIANT: ENGINE} engine archives, VARIANT the list word (cpu, cuda-12 ...),
     ENGINE: {"quellan": "ok" | "glibc" | "fails" | "stand-in" (engine_stand_in.py, which serves),
              "licence": true  a LICENSE file beside quellan,
              "runtime": {"id": "rt-1", "files": {"lib/a.so": "text", ...},
                          "tools": {...}, "manifest_id": "other id", "extra_top": "name",
                          "wrong_digest": "lib/a.so"}}
  "tamper": {NAME: "flip" | "extra" | "short"}
                              serve archive NAME one byte off from what the list says,
  "capital_digests": true     write the list's digests in capital letters,
  "blobs": {NAME: SIZE}       plain files of SIZE random bytes, their SHA-256 and size
                              written to blobs.json in the site,
  "signed_by": "test" | "nobody"   "nobody" signs with a key of its own.
The archives are named "tovrin-{target}.tar.gz", "quellan-{variant}.tar.gz" and
"runtime-{id}.tar.gz". SITE is the folder the site is built in. Every request is
recorded to RECORD as one JSON line ({"method", "path"}). Once listening it prints its
port and a newline on standard output.
"""

import stand_in_life  # first: the stand-in ends with the process that started it
import base64
import hashlib
import io
import json
import os
import socketserver
import sys
import tarfile
import threading
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HERE = os.path.dirname(os.path.abspath(__file__))
LOCK = threading.Lock()


def test_key():
    with open(os.path.join(HERE, "release-test-key.secret.json"), encoding="utf-8") as f:
        secret = json.load(f)
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(secret["seed"])), bytes.fromhex(secret["key_id"])


def minisign(data, name, key, key_id):
    """A minisign signature of `data`, pre-hashed with BLAKE2b-512."""
    signature = key.sign(hashlib.blake2b(data, digest_size=64).digest())
    trusted = "tovrin release file:" + name
    glob = key.sign(signature + trusted.encode())
    return ("untrusted comment: signed by the stand-in release site\n"
            + base64.b64encode(b"ED" + key_id + signature).decode() + "\n"
            + "trusted comment: " + trusted + "\n"
            + base64.b64encode(glob).decode() + "\n")


def add_file(tar, path, data, mode=0o644):
    info = tarfile.TarInfo(path)
    info.size = len(data)
    info.mode = mode
    info.uid = info.gid = 4321
    info.uname = info.gname = "maker"
    tar.addfile(info, io.BytesIO(data))


def add_folder(tar, path):
    info = tarfile.TarInfo(path)
    info.type = tarfile.DIRTYPE
    info.mode = 0o755
    tar.addfile(info)


def make_archive(site, name, entries):
    """entries: [(path, bytes or None for a folder, mode)]."""
    with tarfile.open(os.path.join(site, name), "w:gz", compresslevel=1) as tar:
        for path, data, mode in entries:
            if data is None:
                add_folder(tar, path)
            else:
                add_file(tar, path, data, mode)


QUELLAN = {
    "ok": b"#!/bin/sh\necho 'quellan 1.0 (stand-in)'\nexit 0\n",
    "glibc": (b"#!/bin/sh\necho \"quellan: /lib/x86_64-linux-gnu/libc.so.6: version \\`GLIBC_2.39' not found\" >&2\n"
              b"exit 1\n"),
    "fails": b"#!/bin/sh\necho 'quellan: something else went wrong' >&2\nexit 1\n",
}
with open(os.path.join(HERE, "engine_stand_in.py"), "rb") as stand_in_file:
    QUELLAN["stand-in"] = stand_in_file.read()
FAILING_PROGRAM = b"#!/bin/sh\necho 'tovrin: cannot start here' >&2\nexit 1\n"


def file_entry(site, name, capital):
    with open(os.path.join(site, name), "rb") as f:
        data = f.read()
    digest = hashlib.sha256(data).hexdigest()
    return {"url": name, "sha256": digest.upper() if capital else digest, "size": len(data)}


def build_runtime(site, variant, rt, capital):
    rid = rt.get("id", "rt-1")
    top = rt.get("top", rid)
    files = dict(rt.get("files", {"lib/libstand.so": "a runtime library"}))
    tools = dict(rt.get("tools", {}))
    manifest = {"runtime": {"id": rt.get("manifest_id", rid)},
                "files": {p: hashlib.sha256(t.encode()).hexdigest() for p, t in files.items()},
                "tools": {p: hashlib.sha256(t.encode()).hexdigest() for p, t in tools.items()}}
    if rt.get("wrong_digest"):
        manifest["files"][rt["wrong_digest"]] = "0" * 64
    entries = [(top, None, 0o755), (top + "/manifest.json", json.dumps(manifest).encode(), 0o644)]
    for p, t in list(files.items()) + list(tools.items()):
        entries.append((top + "/" + p, t.encode(), 0o600))
    if rt.get("extra_top"):
        entries.append((rt["extra_top"], None, 0o755))
    name = "runtime-%s.tar.gz" % rid
    make_archive(site, name, entries)
    entry = file_entry(site, name, capital)
    return {"id": rid, "url": entry["url"], "sha256": entry["sha256"], "size": entry["size"]}


def build(plan, site):
    target = plan.get("target", "x86_64-unknown-linux-gnu")
    version = plan.get("version", "0.2.0")
    capital = plan.get("capital_digests", False)
    release = {"schema": plan.get("schema", 1), "channel": plan.get("channel", "alpha"), "version": version,
               "date": plan.get("date", "2026-12-01"), "notes": plan.get("notes", "starts faster"),
               "files": {}, "engines": {}}
    program = plan.get("program")
    if program is not None:
        if program.get("fails"):
            data = FAILING_PROGRAM
        else:
            with open(program["copy"], "rb") as f:
                data = f.read()
        top = "tovrin-%s-%s" % (version, target)
        name = "tovrin-%s.tar.gz" % target
        make_archive(site, name, [(top, None, 0o755), (top + "/bin", None, 0o755), (top + "/bin/tovrin", data, 0o755)])
        release["files"][target] = file_entry(site, name, capital)
    for variant, engine in plan.get("engines", {}).items():
        top = "quellan-%s" % variant
        entries = [(top, None, 0o755), (top + "/quellan", QUELLAN[engine.get("quellan", "ok")], 0o700)]
        if engine.get("licence"):
            entries.append((top + "/LICENSE", b"the engine's licence\n", 0o600))
        name = "quellan-%s.tar.gz" % variant
        make_archive(site, name, entries)
        entry = file_entry(site, name, capital)
        entry["runtime"] = build_runtime(site, variant, engine["runtime"], capital) if "runtime" in engine else None
        release["engines"][target + "/" + variant] = entry
    blobs = {}
    for name, size in plan.get("blobs", {}).items():
        digest = hashlib.sha256()
        with open(os.path.join(site, name), "wb") as f:
            left = size
            while left > 0:
                piece = os.urandom(min(left, 1 << 22))
                digest.update(piece)
                f.write(piece)
                left -= len(piece)
        blobs[name] = {"sha256": digest.hexdigest(), "size": size}
    with open(os.path.join(site, "blobs.json"), "w", encoding="utf-8") as f:
        json.dump(blobs, f)
    for name, how in plan.get("tamper", {}).items():
        path = os.path.join(site, name)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        if how == "flip":
            data[len(data) // 2] ^= 0x01
        elif how == "extra":
            data.append(0)
        elif how == "short":
            data = data[:-1]
        with open(path, "wb") as f:
            f.write(data)
    text = json.dumps(release).encode()
    with open(os.path.join(site, "alpha.json"), "wb") as f:
        f.write(text)
    key, key_id = test_key()
    if plan.get("signed_by") == "nobody":
        key, key_id = Ed25519PrivateKey.generate(), key_id
    with open(os.path.join(site, "alpha.json.minisig"), "w", encoding="utf-8") as f:
        f.write(minisign(text, "alpha.json", key, key_id))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK:
            with open(self.server.record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
        prefix = self.server.prefix
        rel = self.path[len(prefix):] if self.path.startswith(prefix + "/") else None
        path = os.path.join(self.server.site, rel.lstrip("/")) if rel else None
        if not path or "/../" in rel or not os.path.isfile(path):
            body = b"not here\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self.wfile.flush()
        with open(path, "rb") as f:
            self.connection.sendfile(f)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: release_stand_in.py PLAN SITE RECORD\n")
        sys.exit(2)
    with open(sys.argv[1], encoding="utf-8") as f:
        plan = json.load(f)
    site = sys.argv[2]
    os.makedirs(site, exist_ok=True)
    build(plan, site)
    server = Server(("127.0.0.1", 0), Handler)
    server.site = site
    server.record = sys.argv[3]
    server.prefix = plan.get("prefix", "").rstrip("/")
    sys.stdout.write("%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
