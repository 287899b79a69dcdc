#!/usr/bin/env python3
"""The baseline of bench_lsp: a minimal LSP client driving a server directly.

  lsp_client.py PROJECT FILE ROUNDS -- SERVER ARGS...

Opens FILE, then changes its third line ROUNDS times (the same two texts the
benchmark's own check sends), each time waiting for the diagnostics the server
publishes for that version. Prints {"median_ms": ...} for one change.
"""
import json
import pathlib
import statistics
import subprocess
import sys
import time


def send(p, message):
    body = json.dumps(message).encode()
    p.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    p.stdin.flush()


def receive(p):
    length = None
    while True:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("the server ended")
        line = line.strip()
        if not line:
            if length is None:
                continue
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return json.loads(p.stdout.read(length))


def main():
    project, file, rounds = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), int(sys.argv[3])
    server = sys.argv[sys.argv.index("--") + 1:]
    p = subprocess.Popen(server, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=project)
    uri = file.as_uri()
    send(p, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"processId": None, "rootUri": project.as_uri(), "capabilities": {
                 "textDocument": {"publishDiagnostics": {"versionSupport": True}}},
                 "workspaceFolders": [{"uri": project.as_uri(), "name": project.name}]}})
    while True:
        m = receive(p)
        if m.get("id") == 1 and "method" not in m:
            break
        if "id" in m and "method" in m:
            send(p, {"jsonrpc": "2.0", "id": m["id"], "result": None})
    send(p, {"jsonrpc": "2.0", "method": "initialized", "params": {}})
    base = file.read_text()
    lines = base.split("\n")
    texts = []
    for bad in (True, False):
        changed = list(lines)
        changed[2] = "ERR:bad" if bad else "value = 1"
        texts.append("\n".join(changed))
    version = 1
    send(p, {"jsonrpc": "2.0", "method": "textDocument/didOpen",
             "params": {"textDocument": {"uri": uri, "languageId": "python", "version": 1, "text": base}}})
    times = []
    for i in range(rounds + 1):
        version += 1
        start = time.monotonic()
        send(p, {"jsonrpc": "2.0", "method": "textDocument/didChange",
                 "params": {"textDocument": {"uri": uri, "version": version},
                            "contentChanges": [{"text": texts[i % 2]}]}})
        while True:
            m = receive(p)
            if "id" in m and "method" in m:
                send(p, {"jsonrpc": "2.0", "id": m["id"], "result": None})
                continue
            if m.get("method") == "textDocument/publishDiagnostics" and m["params"].get("uri") == uri and \
                    m["params"].get("version", version) >= version:
                break
        if i:  # the first change warms the server
            times.append((time.monotonic() - start) * 1000)
    p.kill()
    print(json.dumps({"median_ms": statistics.median(times)}))


if __name__ == "__main__":
    main()
