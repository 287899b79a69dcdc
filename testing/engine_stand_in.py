#!/usr/bin/python3
"""A stand-in for the inference engine: parses `serve --gguf F --port P ...` as the
engine takes it, and serves /v1/models and /v1/chat/completions on 127.0.0.1:P.

Its behaviour comes from the JSON file named by QUELLAN_STAND_IN (all keys optional):
  "models_after_ms": N   answer /v1/models with 503 until N ms after the start
  "empty_models": true   list no model ({"data": []}) for ever
  "model": "id"          the id listed (default: the GGUF file's stem)
  "exit": N              write two log lines and exit with status N at once
  "ignore_term": true    ignore SIGTERM
  "status": N            answer every request with status N (503: busy)
  "listen_all": true     also open a listening TCP socket on 0.0.0.0
  "record": "path"       write the arguments it was given there, as a JSON array
Every line it logs goes to standard output, which the engine's launcher sends to
engine.log.
"""

import json
import os
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse(argv):
    if not argv or argv[0] != "serve":
        sys.exit("usage: serve --gguf FILE --port PORT ...")
    words = {}
    i = 1
    while i < len(argv):
        word = argv[i]
        if word == "--local-model-only":
            words[word] = True
            i += 1
            continue
        if i + 1 >= len(argv):
            sys.exit(f"{word} needs a value")
        words[word] = argv[i + 1]
        i += 2
    if "--gguf" not in words or "--port" not in words:
        sys.exit("serve needs --gguf and --port")
    return words


def main():
    argv = sys.argv[1:]
    words = parse(argv)
    script = {}
    if os.environ.get("QUELLAN_STAND_IN"):
        with open(os.environ["QUELLAN_STAND_IN"]) as f:
            script = json.load(f)
    if script.get("record"):
        with open(script["record"], "w") as f:
            json.dump(argv, f)
    print(json.dumps({"level": "info", "msg": "loading " + words["--gguf"]}), flush=True)
    if "exit" in script:
        print(json.dumps({"level": "error", "msg": "the model could not be loaded"}), flush=True)
        sys.exit(int(script["exit"]))
    if script.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    extra = None
    if script.get("listen_all"):
        extra = socket.socket()
        extra.bind(("0.0.0.0", 0))
        extra.listen(1)
    started = time.monotonic()
    model = script.get("model") or os.path.splitext(os.path.basename(words["--gguf"]))[0]

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if script.get("status"):
                return self.answer(int(script["status"]), {"error": {"message": "busy"}})
            if self.path != "/v1/models":
                return self.answer(404, {"error": {"message": "not found"}})
            if (time.monotonic() - started) * 1000 < script.get("models_after_ms", 0):
                return self.answer(503, {"error": {"message": "loading"}})
            data = [] if script.get("empty_models") else [{"id": model, "object": "model"}]
            self.answer(200, {"object": "list", "data": data})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            self.rfile.read(length)
            if script.get("status"):
                return self.answer(int(script["status"]), {"error": {"message": "busy"}})
            if self.path != "/v1/chat/completions":
                return self.answer(404, {"error": {"message": "not found"}})
            self.answer(200, {"id": "c1", "object": "chat.completion", "model": model,
                              "choices": [{"index": 0, "finish_reason": "stop",
                                           "message": {"role": "assistant", "content": "done"}}],
                              "usage": {"prompt_tokens": 1, "completion_tokens": 1}})

    server = ThreadingHTTPServer(("127.0.0.1", int(words["--port"])), Handler)
    print(json.dumps({"level": "info", "msg": "listening", "port": int(words["--port"])}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
