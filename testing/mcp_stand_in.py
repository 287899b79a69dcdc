#!/usr/bin/env python3
"""An MCP server over standard input and output for what no real server does on
demand: it may never answer the handshake, write bytes that aren't UTF-8 to its
standard error, sleep in a tool, or exit in the middle of a call. Every message
it reads is appended, one a line, to the file given with --log."""
import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import json
import os
import sys
import threading
import time

p = argparse.ArgumentParser()
p.add_argument("--log")
p.add_argument("--silent", action="store_true", help="never answer anything")
p.add_argument("--bad-stderr", action="store_true", help="write invalid UTF-8 to stderr first")
p.add_argument("--no-tools-list", action="store_true", help="answer tools/list with method not found")
p.add_argument("--empty-tool-pages", type=int, default=0,
               help="answer this many tools/list requests with no tools and a cursor, the next with method not found")
p.add_argument("--exit-at-start", type=int, help="write a line to stderr and exit with this code")
p.add_argument("--resource-pages", type=int, default=0,
               help="offer resources: this many pages of one resource each, every page but the last with a cursor "
                    "(0: no resources); notes://slow sleeps 10 s when read, notes://picture is a PNG")
p.add_argument("--endless-prompts", action="store_true", help="offer prompts, every page with a cursor")
p.add_argument("--ignore-term", action="store_true", help="ignore SIGTERM, so that only SIGKILL ends it")
args = p.parse_args()
if args.ignore_term:
    import signal
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

TOOLS = [
    {"name": "sleep", "description": "Sleeps for `seconds`",
     "inputSchema": {"type": "object", "properties": {"seconds": {"type": "number"}}},
     "annotations": {"readOnlyHint": True, "openWorldHint": False}},
    {"name": "die", "description": "Exits with code 2 in the middle of the call",
     "inputSchema": {"type": "object"}, "annotations": {"readOnlyHint": True, "openWorldHint": False}},
    {"name": "read", "description": "Read a file",
     "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}, "limit": {"type": "integer"}},
                     "required": ["path"]},
     "annotations": {"readOnlyHint": True, "openWorldHint": False}},
    {"name": "echo", "description": "Says back `text`",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}},
     "annotations": {"readOnlyHint": True, "openWorldHint": False}},
]


def log(line):
    if args.log:
        with open(args.log, "a") as f:
            f.write(line.rstrip("\n") + "\n")


LOCK = threading.Lock()


def send(obj):
    with LOCK:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def call(m):
    mid = m["id"]
    name = m["params"]["name"]
    a = m["params"].get("arguments", {})
    if name == "sleep":
        time.sleep(float(a.get("seconds", 10)))
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": "slept"}]}})
    elif name == "die":
        sys.stderr.write("dying now\n")
        sys.stderr.flush()
        sys.stdout.flush()
        os._exit(2)
    elif name == "answer":
        # The result given, whatever its shape.
        send({"jsonrpc": "2.0", "id": mid, "result": a.get("result")})
    elif name == "echo":
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": a.get("text", "")}]}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32000, "message": "no such file: " + str(a.get("path"))}})


def read_resource(m):
    mid, uri = m["id"], m["params"].get("uri", "")
    if uri == "notes://slow":
        time.sleep(10)
    if uri == "notes://picture":
        contents = [{"uri": uri, "mimeType": "image/png", "blob": "iVBORw0KGgo="}]
    elif uri.startswith("notes://page/"):
        contents = [{"uri": uri, "mimeType": "text/plain", "text": "the text of " + uri}]
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32002, "message": "Resource not found: " + uri}})
        return
    send({"jsonrpc": "2.0", "id": mid, "result": {"contents": contents}})


def listing(m, key, make, pages):
    n = int(m.get("params", {}).get("cursor", "0"))
    page = {key: [make(n)]}
    if pages is None or n + 1 < pages:
        page["nextCursor"] = str(n + 1)
    send({"jsonrpc": "2.0", "id": m["id"], "result": page})


if args.bad_stderr:
    sys.stderr.buffer.write(b"starting up\n\xff\xfe broken\nafter the break\n")
    sys.stderr.flush()
if args.exit_at_start is not None:
    sys.stderr.write("it went wrong here\n")
    sys.stderr.flush()
    sys.exit(args.exit_at_start)

CAPABILITIES = {"tools": {}}
if args.resource_pages:
    CAPABILITIES["resources"] = {}
if args.endless_prompts:
    CAPABILITIES["prompts"] = {}

for line in sys.stdin:
    log(line)
    if args.silent:
        continue
    try:
        m = json.loads(line)
    except ValueError:
        continue
    method, mid = m.get("method"), m.get("id")
    if mid is None:
        continue
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": m["params"]["protocolVersion"], "capabilities": CAPABILITIES,
            "serverInfo": {"name": "stand-in", "version": "1"}, "instructions": "Use  echo\nfirst."}})
    elif method == "tools/list":
        page = int(m.get("params", {}).get("cursor", "0"))
        if args.empty_tool_pages and page < args.empty_tool_pages:
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [], "nextCursor": str(page + 1)}})
        elif args.no_tools_list or args.empty_tool_pages:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS}})
    elif method == "resources/list":
        listing(m, "resources", lambda n: {"uri": "notes://page/%d" % n, "name": "page %d" % n}, args.resource_pages)
    elif method == "prompts/list":
        listing(m, "prompts", lambda n: {"name": "p%d" % n}, None)
    elif method == "resources/read":
        threading.Thread(target=read_resource, args=(m,), daemon=True).start()
    elif method == "tools/call":
        # Each call in a thread of its own, so a cancellation is read (and logged) while it runs.
        threading.Thread(target=call, args=(m,), daemon=True).start()
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})

