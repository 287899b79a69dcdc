#!/usr/bin/python3
"""A scripted HTTP/SSE stand-in for tests: answers routes from a JSON script, in order,
and records every request it gets as one JSON line.

Usage: scripted_server.py SCRIPT RECORD [--unix PATH]

SCRIPT is a JSON object:
  {"routes": [{"method": "GET", "path": "/v1/models", "prefix": false,
               "answers": [ANSWER, ...]}]}
A route's answers are used in order; the last one repeats. An unknown route gets 404.
A route may also hold "require_headers": {"name": "value", "other": null}: a request
lacking one of them (null: any value will do) is answered 400 with a JSON error naming
the header, and uses none of the route's answers.
ANSWER fields (all optional):
  "status": 200, "headers": {"Name": "value"},
  "delay_ms": wait before the head,
  "body": text sent whole with a Content-Length,
  "body_hex": the same for bytes written in hexadecimal (pages in other encodings),
  "chunks": [{"text": "...", "delay_ms": 0}, ...]   sent chunked, one write each,
  "events": [{"event": "name", "data": "...", "id": "...", "comment": "...",
              "raw": "...", "delay_ms": 0}, ...]   server-sent events, one chunk each,
  "close_early": true   drop the connection before the body is complete
                        ("reset": true makes it a reset instead of a close),
  "hang": true          never answer.

A model stand-in speaking Chat Completions: the script may also hold
  {"model": {"models": ["stub"], "answers": [STEP, ...]}}
which adds, ahead of "routes", GET /v1/models (the listed ids) and
POST /v1/chat/completions, whose requests get the STEPs one after another (the last one
repeats; its request bodies are recorded like every other request). A STEP is either a
streamed answer:
  {"text": "hello" or ["hel", "lo"],  "reasoning": "..." or [...],
   "tool_calls": [{"id": "c1", "name": "read", "arguments": "{\"path\": \"a\"}" or [...pieces]}],
   "finish": "stop" (default "tool_calls" when there are calls),
   "usage": {"prompt_tokens": 10, "completion_tokens": 2, "reasoning_tokens": 0}, or null for none,
   "comments": ["tovrin-machine {...}"]   sent as ": " lines before the first piece,
   "delay_ms": wait before the head, "piece_delay_ms": wait before each piece,
   "wait_for": a path: the head waits until that file exists (two minutes at most),
   "done": false   leave out the final "data: [DONE]",
   "close_early": true   drop the connection after the pieces}
or a refusal: {"status": 402 | 403 | 429 | 503 | ..., "retry_after": "0", "message": "...",
   "delay_ms": ...}, answered with an OpenAI-style JSON error body.
The model may also hold "helper_answers": [STEP, ...]: requests whose system message
begins "You are a sprout:", "You are a helper tovrin code started" or "You write a
sprout's report" (a helper's steps and its
report) get these instead, one after another (the last one repeats), so a helper's
steps never use up the agent's answers.
Likewise "draft_answers": [STEP, ...] answer the requests whose system message begins
"You write the instructions of a coding agent's helper" (a new agent's drafted instructions).
The model may instead hold "soak": true, for long sessions whose requests can't be
counted ahead: each answer is made from the request itself. A last message from the
person that begins "message N" gets a short streamed answer ending "end of answer N." (a code block in
every third), or, when N % 5 == 4, a `run` call of "touch soakK.txt" (K is N modulo 40: the project
keeps the same forty files however long the session runs, so that what a step costs
doesn't grow with a folder that fills); a last message
that is a tool's result gets "ran N."; a last message that is the summary standing for
the older steps is answered as the newest "message N" before it ("ran N." when its
command's result is there already); any other request (a summary of the talk) gets
"a summary of the talk so far."
Once listening it prints its port (0 for a Unix socket) and a newline on standard output.
"""

import stand_in_life  # first: the stand-in ends with the process that started it
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

FOREVER = threading.Event()  # never set: hanging answers wait on it until the process ends


def pieces_of(value):
    if value is None:
        return []
    return [value] if isinstance(value, str) else list(value)


def chunk_event(delta, finish=None, model="stub"):
    return {"data": json.dumps({
        "id": "chatcmpl-stand-in", "object": "chat.completion.chunk", "created": 0, "model": model,
        "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})}


def model_step_answer(step, model):
    """One scripted model step as an ANSWER of the route machinery."""
    if "status" in step and step["status"] != 200:
        status = step["status"]
        words = {402: "insufficient credits", 403: "forbidden", 429: "rate limited",
                 503: "the model is overloaded"}.get(status, "stand-in error")
        headers = {"Content-Type": "application/json"}
        if "retry_after" in step:
            headers["Retry-After"] = str(step["retry_after"])
        body = {"error": {"message": step.get("message", words), "type": "stand_in_error", "code": status}}
        return {"status": status, "headers": headers, "body": json.dumps(body),
                "delay_ms": step.get("delay_ms", 0)}
    wait = step.get("piece_delay_ms", 0)
    events = [{"comment": c} for c in step.get("comments", [])]
    events.append(chunk_event({"role": "assistant", "content": ""}, model=model))
    for piece in pieces_of(step.get("reasoning")):
        events.append(chunk_event({"reasoning_content": piece}, model=model))
    for piece in pieces_of(step.get("text")):
        events.append(chunk_event({"content": piece}, model=model))
    calls = step.get("tool_calls", [])
    for i, call in enumerate(calls):
        parts = pieces_of(call.get("arguments", "")) or [""]
        first = {"index": i, "id": call.get("id", "call_%d" % i), "type": "function",
                 "function": {"name": call.get("name", ""), "arguments": parts[0]}}
        events.append(chunk_event({"tool_calls": [first]}, model=model))
        for part in parts[1:]:
            events.append(chunk_event({"tool_calls": [{"index": i, "function": {"arguments": part}}]},
                                      model=model))
    finish = step.get("finish", "tool_calls" if calls else "stop")
    if finish is not None:
        events.append(chunk_event({}, finish, model=model))
    usage = step.get("usage", {"prompt_tokens": 10, "completion_tokens": 2})
    if usage is not None:
        u = {"prompt_tokens": usage.get("prompt_tokens", 0),
             "completion_tokens": usage.get("completion_tokens", 0)}
        u["total_tokens"] = u["prompt_tokens"] + u["completion_tokens"]
        if "reasoning_tokens" in usage:
            u["completion_tokens_details"] = {"reasoning_tokens": usage["reasoning_tokens"]}
        events.append({"data": json.dumps({"id": "chatcmpl-stand-in", "object": "chat.completion.chunk",
                                           "created": 0, "model": model, "choices": [], "usage": u})})
    if step.get("done", True) and not step.get("close_early"):
        events.append({"data": "[DONE]"})
    for e in events:
        e["delay_ms"] = wait
    return {"status": 200, "delay_ms": step.get("delay_ms", 0), "events": events,
            "close_early": bool(step.get("close_early")), "wait_for": step.get("wait_for")}


DRAFT_SYSTEMS = ["You write the instructions of a coding agent's helper"]
HELPER_SYSTEMS = ["You are a sprout:", "You write a sprout's report", "You are a helper tovrin code started"]


def system_text(body):
    """The first message's content of a chat request body, when it is a system message."""
    try:
        messages = json.loads(body or b"{}").get("messages") or []
    except (ValueError, AttributeError):
        return ""
    if messages and isinstance(messages[0], dict) and messages[0].get("role") == "system":
        content = messages[0].get("content")
        return content if isinstance(content, str) else ""
    return ""


# How the summary that stands for a conversation's older steps begins.
SUMMARY_IN_PLACE = "(A summary of the task so far, which you wrote to save room:)"


def soak_step(body):
    """The soak's answer to one chat request, made from its messages."""
    import re
    try:
        messages = json.loads(body or b"{}").get("messages") or []
    except (ValueError, AttributeError):
        messages = []

    def text_of(m):
        c = m.get("content") if isinstance(m, dict) else None
        if isinstance(c, list):
            c = " ".join(p.get("text", "") for p in c if isinstance(p, dict))
        return c if isinstance(c, str) else ""

    def number_in(m):
        # The person's message itself, not a summary request quoting the talk.
        found = re.match(r"\s*message (\d+)\b", text_of(m))
        return int(found.group(1)) if found else None

    last = messages[-1] if messages else {}
    if isinstance(last, dict) and last.get("role") == "tool":
        for m in reversed(messages):
            if isinstance(m, dict) and m.get("role") == "user" and number_in(m) is not None:
                return {"text": "ran %d." % number_in(m)}
    n = number_in(last) if isinstance(last, dict) and last.get("role") == "user" else None
    if n is None and isinstance(last, dict) and last.get("role") == "user" and \
            text_of(last).startswith(SUMMARY_IN_PLACE):
        # A summary took the older steps' place and nothing came after it: the
        # step still answers the person's newest message.
        asked = [i for i, m in enumerate(messages)
                 if isinstance(m, dict) and m.get("role") == "user" and number_in(m) is not None]
        if asked:
            n = number_in(messages[asked[-1]])
            if n % 5 == 4 and any(isinstance(m, dict) and m.get("role") == "tool" and
                                  m.get("tool_call_id") == "c%d" % n for m in messages[asked[-1]:]):
                return {"text": "ran %d." % n}
    if n is None:
        return {"text": "a summary of the talk so far."}
    if n % 5 == 4:
        return {"tool_calls": [{"id": "c%d" % n, "name": "run",
                                "arguments": json.dumps({"command": "touch soak%d.txt" % (n % 40)})}]}
    pieces = ["answer %d " % n, "starts here, ", "goes on a little\n\n", "- a point about it\n", "- and another\n"]
    if n % 3 == 0:
        pieces += ["\n```python\n", "def f(x):\n    return x * %d\n" % n, "```\n"]
    pieces.append("\nend of answer %d." % n)
    return {"text": pieces}


def model_routes(model):
    ids = model.get("models", ["stub"])
    listing = {"object": "list", "data": [{"id": i, "object": "model", "owned_by": "stand-in"} for i in ids]}
    first = ids[0] if ids else "stub"
    routes = [
        {"method": "GET", "path": "/v1/models",
         "answers": [{"headers": {"Content-Type": "application/json"}, "body": json.dumps(listing)}]}]
    if "helper_answers" in model:
        routes.append({"method": "POST", "path": "/v1/chat/completions", "system_prefix": HELPER_SYSTEMS,
                       "answers": [model_step_answer(s, first) for s in model["helper_answers"]]})
    if "draft_answers" in model:
        routes.append({"method": "POST", "path": "/v1/chat/completions", "system_prefix": DRAFT_SYSTEMS,
                       "answers": [model_step_answer(s, first) for s in model["draft_answers"]]})
    if model.get("soak"):
        return routes + [{"method": "POST", "path": "/v1/chat/completions", "soak": first}]
    return routes + [
        {"method": "POST", "path": "/v1/chat/completions",
         "answers": [model_step_answer(s, first) for s in model.get("answers", [])]},
    ]


class Script:
    def __init__(self, data, record_path):
        self.routes = (model_routes(data["model"]) if "model" in data else []) + data.get("routes", [])
        self.used = [0] * len(self.routes)
        self.lock = threading.Lock()
        self.record_path = record_path

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()

    def answer_for(self, method, path, headers=None, body=b""):
        with self.lock:
            for i, r in enumerate(self.routes):
                if r.get("method", "GET") not in (method, "*"):
                    continue
                prefixes = r.get("system_prefix")
                if prefixes and not any(system_text(body).startswith(p) for p in prefixes):
                    continue
                want = r.get("path", "/")
                hit = path.startswith(want) if r.get("prefix") else path == want
                if not hit:
                    continue
                missing = self.missing_header(r.get("require_headers"), headers)
                if missing:
                    return missing
                if "soak" in r:
                    return model_step_answer(soak_step(body), r["soak"])
                answers = r.get("answers", [])
                if not answers:
                    return {"status": 204}
                n = self.used[i]
                self.used[i] += 1
                return answers[min(n, len(answers) - 1)]
        return {"status": 404, "body": "no route\n"}


    @staticmethod
    def missing_header(required, headers):
        if not required or headers is None:
            return None
        for name, want in required.items():
            got = headers.get(name.lower())
            if got is None or (want is not None and got != want):
                message = "stand-in: header %s missing or wrong" % name
                return {"status": 400, "headers": {"Content-Type": "application/json"},
                        "body": json.dumps({"error": {"message": message, "type": "stand_in_error"}})}
        return None


def sse_text(e):
    if "raw" in e:
        return e["raw"]
    out = ""
    if "comment" in e:
        out += "".join(": " + line + "\n" for line in e["comment"].split("\n"))
        if "data" not in e:
            return out
    if "event" in e:
        out += "event: " + e["event"] + "\n"
    if "id" in e:
        out += "id: " + e["id"] + "\n"
    out += "".join("data: " + line + "\n" for line in e.get("data", "").split("\n"))
    return out + "\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Each piece of an answer is its own small write: none may wait for an acknowledgement.
        if self.connection.family != socket.AF_UNIX:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def do_any(self):
        script = self.server.script
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        headers = {k.lower(): v for k, v in self.headers.items()}
        script.record({
            "method": self.command,
            "path": self.path,
            "headers": headers,
            "body": body.decode("utf-8", "replace"),
        })
        self.answer(script.answer_for(self.command, path, headers, body))

    def answer(self, a):
        if a.get("delay_ms"):
            time.sleep(a["delay_ms"] / 1000)
        if a.get("wait_for"):
            # The answer waits for a file the test makes when it is ready (two minutes at most).
            until = time.monotonic() + 120
            while not os.path.exists(a["wait_for"]) and time.monotonic() < until:
                time.sleep(0.02)
        if a.get("hang"):
            self.close_connection = True
            FOREVER.wait()
            return
        self.send_response(a.get("status", 200))
        headers = {k.lower(): (k, v) for k, v in a.get("headers", {}).items()}
        if "events" in a:
            headers.setdefault("content-type", ("Content-Type", "text/event-stream"))
            pieces = [(sse_text(e), e.get("delay_ms", 0)) for e in a["events"]]
            self.send_pieces(headers, pieces, a)
        elif "chunks" in a:
            pieces = [(c.get("text", ""), c.get("delay_ms", 0)) for c in a["chunks"]]
            self.send_pieces(headers, pieces, a)
        elif "body_hex" in a:
            self.send_body(headers, bytes.fromhex(a["body_hex"]), a)
        else:
            self.send_body(headers, a.get("body", "").encode(), a)

    def send_body(self, headers, body, a):
        length = len(body) * 2 + 10 if a.get("close_early") else len(body)
        headers.setdefault("content-length", ("Content-Length", str(length)))
        for name, value in headers.values():
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()
        if a.get("close_early"):
            self.drop(a)

    def send_pieces(self, headers, pieces, a):
        headers["transfer-encoding"] = ("Transfer-Encoding", "chunked")
        for name, value in headers.values():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.flush()
        for text, delay in pieces:
            if delay:
                time.sleep(delay / 1000)
            data = text.encode()
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
        if a.get("close_early"):
            self.drop(a)
            return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def drop(self, a):
        # The socket's file objects keep it open past close(); end the connection now.
        self.close_connection = True
        if a.get("reset"):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            os.close(self.connection.detach())
        else:
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_any


class TcpServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def end_with_parent():
    # The test that started this server may end without stopping it (a sanitizer's
    # abort, a kill): the server goes too, rather than outliving its test.
    parent = os.getppid()

    def watch():
        while True:
            time.sleep(0.5)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    end_with_parent()
    args = sys.argv[1:]
    unix_path = None
    if "--unix" in args:
        i = args.index("--unix")
        unix_path = args[i + 1]
        del args[i:i + 2]
    if len(args) != 2:
        sys.stderr.write("usage: scripted_server.py SCRIPT RECORD [--unix PATH]\n")
        return 2
    with open(args[0], encoding="utf-8") as f:
        script = Script(json.load(f), args[1])
    if unix_path:
        if os.path.exists(unix_path):
            os.unlink(unix_path)
        server = UnixServer(unix_path, Handler)
        port = 0
    else:
        server = TcpServer(("127.0.0.1", 0), Handler)
        port = server.server_address[1]
    server.script = script
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
