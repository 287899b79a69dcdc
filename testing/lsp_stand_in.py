#!/usr/bin/env python3
"""A language server for the faults no real one shows on demand.

  lsp_stand_in.py MODE [PROJECT]

MODE "never": answers initialize and then never publishes diagnostics.
MODE "crash": answers initialize, then at the first document says why on its
standard error and exits with code 3.
MODE "plain": publishes, without a version, one diagnostic for every text it is
sent, whose message is that text's first line.
PROJECT is only there so the test can find the process by its command line; a
second argument ending in ".log" instead names a file that gets each method.
"""
import stand_in_life  # first: the stand-in ends with the process that started it
import json
import sys


def read_message(stream):
    length = None
    while True:
        line = stream.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            if length is None:
                continue
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return json.loads(stream.read(length))


def send(stream, message):
    body = json.dumps(message).encode()
    stream.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    stream.flush()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else "never"
    log = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2].endswith(".log") else None
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    while True:
        message = read_message(inp)
        if message is None:
            return
        method = message.get("method")
        if log:
            with open(log, "a") as f:
                f.write("%s\n" % method)
        if mode == "plain" and method in ("textDocument/didOpen", "textDocument/didChange"):
            params = message["params"]
            text = params["textDocument"]["text"] if method.endswith("didOpen") else params["contentChanges"][0]["text"]
            send(out, {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
                       "params": {"uri": params["textDocument"]["uri"], "diagnostics": [
                           {"range": {"start": {"line": 0, "character": 0}}, "message": text.split("\n")[0]}]}})
            continue
        if method == "initialize":
            send(out, {"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {"textDocumentSync": 1}}})
        elif method == "textDocument/didOpen" and mode == "crash":
            sys.stderr.write("stand-in: it broke on purpose\n")
            sys.stderr.flush()
            sys.exit(3)
        elif "id" in message and method:
            send(out, {"jsonrpc": "2.0", "id": message["id"], "result": None})


if __name__ == "__main__":
    main()
