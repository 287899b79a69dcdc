#!/usr/bin/python3
"""A stand-in for the inference engine: parses `serve --gguf F --port P ...` as the
engine takes it, and serves /v1/models and /v1/chat/completions on 127.0.0.1:P.

Its behaviour comes from a JSON file of knobs: the one QUELLAN_STAND_IN names, else
the file beside this program named like it with ".json" added (so a copy of the
stand-in keeps its knobs inside a sandbox whose environment is emptied). All keys
are optional:
  "models_after_ms": N   answer /v1/models with 503 until N ms after the start
  "empty_models": true   list no model ({"data": []}) for ever
  "model": "id"          the id listed (default: the GGUF file's stem)
  "model_sha256": "hex"  the SHA-256 its records give the model file (default: one made from the path)
  "exit": N              write two log lines and exit with status N at once
  "ignore_term": true    ignore SIGTERM
  "status": N            answer every request with status N (503: busy)
  "chat_status": N       answer chat requests with status N and the error
  "chat_error": "text"   message {"error":{"message":text}} (default "busy")
  "busy_times": K        answer the first K jobs (requests with a job id) 429
  "no_record": true      write no finished records to receipts.jsonl
  "continuation": X      how it answers continue_final_message: a text, a status
                         number (400), or "hang"; by default it writes the rest of the
                         answer the final assistant message begins (" seven, eight"
                         when that message begins no answer it would give)
  "tokens": N            stream N content pieces (default 3); a request's own
                         "stand_in_tokens" overrides it (the benchmarks' long streams);
                         "words" streams the text one word (with its space) a piece
  "piece_ms": N          wait N ms after each content piece (a kill then falls inside answers)
  "die_after": N         after streaming N content pieces of a job's answer, exit
                         at once (status 3), leaving that stream cut off
  "answer": "text"       the answer's text; "facts" answers with what it can see
  "probe": "path"        a path whose presence "facts" reports
  "read_per_s": X        the prompt_per_second of a whole answer's timings (default 1234.9)
  "write_per_s": X       its predicted_per_second (default 41.5)
  "listen_all": true     also open a listening TCP socket on 0.0.0.0
  "record": "path"       write the arguments it was given there, as a JSON array
  "offload": "N/M"       the layers it says went to a GPU, in its runtime log
                         (QUELLAN_RUNTIME_ROOT/stand-in/logs/brindle-native.log;
                         default "0/2"); "none" writes no such line
  "log": "path"          where its log of requests goes (default stand-in.jsonl in
                         its working folder): one JSON line for its start (its
                         arguments, environment and what it can see), one per request
                         (path, headers, body)
  "times": "path"        one JSON line a streamed chat answer there: whether it was a
                         host's job, and when it began and ended (CLOCK_MONOTONIC
                         seconds, as a benchmark's steady clock reads them)
  "processes": N         serve from N processes, one request at a time each, as an
                         engine's slots run side by side (one process's threads take
                         turns at the interpreter, so its answers slow each other
                         down); not with "busy_times" or "die_after", whose counts
                         are one process's
`quellan --version` prints one line and exits 0.
Everything it logs for people goes to standard output, which the engine's launcher
sends to engine.log.
"""

import ctypes
import hashlib
import json
import os
import re
import signal
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


# Ends with the process that started it, as testing/stand_in_life.py makes the other stand-ins
# do; written out here because this file is copied out of testing/ to be run as the engine.
def _end_with_parent():
    parent = os.getppid()
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass
    if os.getppid() != parent:
        os._exit(1)


_end_with_parent()

WORDS = "one, two, three, four, five, six, seven, eight, nine, ten, eleven, twelve"
LOCK = threading.Lock()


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


def load_script():
    path = os.environ.get("QUELLAN_STAND_IN")
    if not path:
        beside = os.path.abspath(sys.argv[0]) + ".json"
        path = beside if os.path.exists(beside) else None
    if not path:
        return {}
    with open(path) as f:
        return json.load(f)


def now_ms():
    return int(time.time() * 1000)


def append_line(path, text):
    """One line added to a file in one write, so that lines from several
    processes never interleave."""
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
    try:
        os.write(fd, (text + "\n").encode())
    finally:
        os.close(fd)


def digest(text):
    return hashlib.sha256(text.encode()).hexdigest()


class Journal:
    """The request log and the serving plugin's receipts.jsonl."""

    def __init__(self, script, words):
        self.log_path = script.get("log") or os.path.join(os.getcwd(), "stand-in.jsonl")
        state = words.get("--native-serving-plugin-state")
        self.receipts = os.path.join(state, "receipts.jsonl") if state else None

    def log(self, record):
        with LOCK:
            try:
                append_line(self.log_path, json.dumps(record))
            except OSError:
                pass

    def receipt(self, record):
        if not self.receipts:
            return
        with LOCK:
            append_line(self.receipts, json.dumps(record))


def seen_places(script):
    places = ["/home", "/root", "/etc/hostname", os.environ.get("HOME", "")]
    if script.get("probe"):
        places.append(script["probe"])
    return {p: os.path.exists(p) for p in places if p}


def write_runtime_log(script, words):
    root = os.environ.get("QUELLAN_RUNTIME_ROOT")
    offload = script.get("offload", "0/2")
    if not root or offload == "none":
        return
    logs = os.path.join(root, "stand-in", "logs")
    os.makedirs(logs, exist_ok=True)
    with open(os.path.join(logs, "brindle-native.log"), "w") as f:
        f.write("llama_model_load: loading " + words["--gguf"] + "\n")
        f.write("load_tensors: offloaded " + offload + " layers to GPU\n")


def main():
    argv = sys.argv[1:]
    if argv == ["--version"]:
        print("quellan 0.0.0 (stand-in)")
        return
    words = parse(argv)
    script = load_script()
    if script.get("record"):
        with open(script["record"], "w") as f:
            json.dump(argv, f)
    journal = Journal(script, words)
    journal.log({"start": argv, "env": dict(os.environ), "sees": seen_places(script), "cwd": os.getcwd()})
    print(json.dumps({"level": "info", "msg": "loading " + words["--gguf"]}), flush=True)
    if "exit" in script:
        print(json.dumps({"level": "error", "msg": "the model could not be loaded"}), flush=True)
        sys.exit(int(script["exit"]))
    if script.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    write_runtime_log(script, words)
    extra = None
    if script.get("listen_all"):
        extra = socket.socket()
        extra.bind(("0.0.0.0", 0))
        extra.listen(1)
    started = time.monotonic()
    model = script.get("model") or os.path.splitext(os.path.basename(words["--gguf"]))[0]
    model_sha = script.get("model_sha256") or digest("model:" + words["--gguf"])
    job_header = os.environ.get("QUELLAN_AGENT_SESSION_HEADER", "").lower()
    busy_left = [int(script.get("busy_times", 0))]
    journal.receipt({"record": "activated", "at_ms": now_ms(), "model_id": model, "model_sha256": model_sha,
                     "tokenizer_id": "stand-in", "tokenizer_binding": "bytes", "vocab_size": 256})

    def answer_text(request):
        messages = request.get("messages") or []
        last = messages[-1] if messages else {}
        if request.get("continue_final_message") and last.get("role") == "assistant":
            if "continuation" in script:
                return script["continuation"]
            begun = last.get("content") if isinstance(last.get("content"), str) else ""
            whole = answer_text({"messages": messages[:-1]})
            return whole[len(begun):] if begun and whole.startswith(begun) else " seven, eight"
        text = json.dumps(messages)
        if "numbers from one to twelve" in text:
            return WORDS
        if script.get("answer") == "facts":
            return json.dumps({"home": os.environ.get("HOME"), "secret": "SECRET_TOKEN" in os.environ,
                               "sees": seen_places(script)})
        return script.get("answer", "done")

    def record_job(job, request, pieces, first_us, total_us, aborted=False):
        if not job or script.get("no_record"):
            return
        generated = "".join(pieces)
        journal.receipt({
            "record": "aborted" if aborted else "finished", "at_ms": now_ms(), "job": job,
            "model_sha256": model_sha, "request_id": 7, "session_id": None,
            "prompt_tokens": len(json.dumps(request.get("messages") or [])) // 4 + 1,
            "prompt_digest": digest(json.dumps(request.get("messages") or [])),
            "generated_tokens": len(pieces), "generated_digest": digest(generated),
            "termination": "stop", "final_position": {"n": len(pieces)},
            "generation_us": total_us, "first_token_us": first_us, "proposals": [],
            "generated_ids": [(sum(map(ord, p)) % 50000) + i for i, p in enumerate(pieces)]})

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
            journal.log({"path": self.path, "method": "GET", "headers": dict(self.headers)})
            if script.get("status"):
                return self.answer(int(script["status"]), {"error": {"message": "busy"}})
            if self.path != "/v1/models":
                return self.answer(404, {"error": {"message": "not found"}})
            if (time.monotonic() - started) * 1000 < script.get("models_after_ms", 0):
                return self.answer(503, {"error": {"message": "loading"}})
            data = [] if script.get("empty_models") else [{"id": model, "object": "model", "owned_by": "stand-in"}]
            self.answer(200, {"object": "list", "data": data})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            try:
                request = json.loads(raw)
            except ValueError:
                request = None
            journal.log({"path": self.path, "method": "POST", "headers": dict(self.headers), "body": request})
            if script.get("status"):
                return self.answer(int(script["status"]), {"error": {"message": "busy"}})
            if self.path != "/v1/chat/completions":
                return self.answer(404, {"error": {"message": "not found"}})
            if not isinstance(request, dict):
                return self.answer(400, {"error": {"message": "not a JSON object"}})
            job = self.headers.get(job_header) if job_header else None
            with LOCK:
                busy = bool(job) and busy_left[0] > 0
                if busy:
                    busy_left[0] -= 1
            if busy:
                return self.answer(429, {"error": {"message": "no free slot"}})
            if script.get("chat_status"):
                return self.answer(int(script["chat_status"]), {"error": {"message": script.get("chat_error", "busy")}})
            continuing = request.get("continue_final_message")
            if continuing:
                how = script.get("continuation", " seven, eight")
                if how == "hang":
                    time.sleep(3600)
                if isinstance(how, int):
                    return self.answer(how, {"error": {"message": "continue_final_message isn't supported"}})
            text = answer_text(request)
            if request.get("stream") is True:
                began = time.monotonic()
                self.stream(request, job, text)
                if script.get("times"):
                    with LOCK:
                        append_line(script["times"], json.dumps({"job": bool(job), "began": began,
                                                                 "ended": time.monotonic()}))
                return
            t0 = time.monotonic()
            record_job(job, request, [text], 1000, int((time.monotonic() - t0) * 1e6) + 1000)
            self.answer(200, {"id": "c1", "object": "chat.completion", "model": model,
                              "choices": [{"index": 0, "finish_reason": "stop",
                                           "message": {"role": "assistant", "content": text}}],
                              "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
                              "timings": {"prompt_n": 1, "prompt_ms": 1.0, "predicted_n": 1, "predicted_ms": 1.0,
                                          "prompt_per_second": script.get("read_per_s", 1234.9),
                                          "predicted_per_second": script.get("write_per_s", 41.5)}})

        def stream(self, request, job, text):
            if script.get("tokens") == "words" and not request.get("stand_in_tokens"):
                pieces = [w for w in re.split(r"(?=\s)", text) if w] or [text]
            else:
                count = int(request.get("stand_in_tokens") or script.get("tokens", 3))
                pieces = [text] if count <= 1 else ([text] + [" more"] * (count - 1))
            die_after = script.get("die_after") if job else None
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            t0 = time.monotonic()
            first_us = None
            try:
                for i, piece in enumerate(pieces):
                    if die_after is not None and i >= int(die_after):
                        self.wfile.flush()
                        print(json.dumps({"level": "error", "msg": "stopping after " + str(i) + " pieces"}), flush=True)
                        os._exit(3)
                    chunk = {"id": "c1", "object": "chat.completion.chunk", "model": model,
                             "choices": [{"index": 0, "delta": {"content": piece}, "finish_reason": None}]}
                    self.wfile.write(b"data: " + json.dumps(chunk).encode() + b"\n\n")
                    if die_after is not None:
                        self.wfile.flush()
                    if script.get("piece_ms"):
                        self.wfile.flush()
                        time.sleep(float(script["piece_ms"]) / 1000.0)
                    if first_us is None:
                        first_us = int((time.monotonic() - t0) * 1e6) + 1
                        self.wfile.flush()
                end = {"id": "c1", "object": "chat.completion.chunk", "model": model,
                       "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}
                self.wfile.write(b"data: " + json.dumps(end).encode() + b"\n\n")
                options = request.get("stream_options") or {}
                total_us = int((time.monotonic() - t0) * 1e6) + 1
                if isinstance(options, dict) and options.get("include_usage"):
                    usage = {"id": "c1", "object": "chat.completion.chunk", "model": model, "choices": [],
                             "usage": {"prompt_tokens": 1, "completion_tokens": len(pieces),
                                       "total_tokens": 1 + len(pieces)},
                             "timings": {"prompt_n": 1, "prompt_ms": 1.0, "predicted_n": len(pieces),
                                         "predicted_ms": total_us / 1000.0}}
                    self.wfile.write(b"data: " + json.dumps(usage).encode() + b"\n\n")
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
            except OSError:
                record_job(job, request, pieces, first_us, int((time.monotonic() - t0) * 1e6), aborted=True)
                return
            record_job(job, request, pieces, first_us, total_us)

    server = ThreadingHTTPServer(("127.0.0.1", int(words["--port"])), Handler)
    server.daemon_threads = True
    processes = int(script.get("processes", 1))
    if processes > 1 and (script.get("busy_times") or "die_after" in script):
        sys.exit('"processes" can\'t go with "busy_times" or "die_after"')
    print(json.dumps({"level": "info", "msg": "listening", "port": int(words["--port"])}), flush=True)
    if processes > 1:
        serve_in_processes(server, processes)
    else:
        server.serve_forever()


PR_SET_PDEATHSIG = 1


def serve_in_processes(server, count):
    """Children that each take one connection at a time from the listening socket
    and die with this process; this one only waits for its end."""
    parent = os.getpid()
    children = []
    for _ in range(count):
        pid = os.fork()
        if pid == 0:
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != parent:
                os._exit(0)
            while True:
                try:
                    conn, address = server.socket.accept()
                except OSError:
                    continue
                try:
                    server.finish_request(conn, address)
                except Exception:
                    pass
                finally:
                    server.shutdown_request(conn)
        children.append(pid)

    def end(*_):
        for child in children:
            try:
                os.kill(child, signal.SIGKILL)
            except OSError:
                pass
        os._exit(0)

    if signal.getsignal(signal.SIGTERM) != signal.SIG_IGN:
        signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    while True:
        try:
            os.wait()
        except ChildProcessError:
            os._exit(1)


if __name__ == "__main__":
    main()
