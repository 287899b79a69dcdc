#!/usr/bin/env python3
"""An OAuth 2.0 authorization server and the MCP server it guards, on
127.0.0.1: the protected-resource and authorization-server metadata,
registration, the sign-in page (which sends the browser straight back with a
code), the token endpoint with its PKCE S256 check and renewal, and an MCP
endpoint that answers 401 until a Bearer token it issued arrives. POST
/expire makes every issued access token stale. Prints "port N" once it
listens; every request is logged, one JSON line each, to --log (tokens as
issued, so a test can look for them elsewhere)."""
import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import base64
import hashlib
import json
import secrets
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

p = argparse.ArgumentParser()
p.add_argument("--log", required=True)
p.add_argument("--methods", default="S256", help="code_challenge_methods_supported, comma-separated")
p.add_argument("--registered", help="the redirect_uris a registration answers with, as JSON (default: those sent)")
p.add_argument("--authority", help="the authorization server the protected resource names (default: itself)")
p.add_argument("--granted", help="the scope its token answers say they grant (default: none said)")
args = p.parse_args()

LOCK = threading.Lock()
CLIENTS = {}        # client_id -> redirect_uris
CODES = {}          # code -> (client_id, redirect, challenge)
ACCESS = {}         # token -> live
REFRESH = {}        # token -> client_id (each used once)


def log(entry):
    with LOCK, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def s256(verifier):
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


def issue(client_id):
    access, refresh = secrets.token_urlsafe(24), secrets.token_urlsafe(24)
    ACCESS[access] = True
    REFRESH[refresh] = client_id
    log({"issued": access, "refresh": refresh})
    answer = {"access_token": access, "token_type": "Bearer", "expires_in": 3600, "refresh_token": refresh}
    if args.granted:
        answer["scope"] = args.granted
    return answer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def reply(self, status, body=None, headers=()):
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        log({"method": "GET", "path": url.path, "query": url.query})
        if url.path.startswith("/.well-known/oauth-protected-resource"):
            self.reply(200, {"resource": self.base() + "/mcp", "authorization_servers": [args.authority or self.base()]})
        elif url.path == "/.well-known/oauth-authorization-server":
            self.reply(200, {"issuer": self.base(), "authorization_endpoint": self.base() + "/authorize",
                             "token_endpoint": self.base() + "/token", "registration_endpoint": self.base() + "/register",
                             "code_challenge_methods_supported": args.methods.split(","),
                             "response_types_supported": ["code"]})
        elif url.path == "/authorize":
            q = dict(urllib.parse.parse_qsl(url.query))
            client = q.get("client_id")
            if client not in CLIENTS or q.get("redirect_uri") not in CLIENTS[client] or \
                    q.get("code_challenge_method") != "S256" or not q.get("code_challenge") or \
                    q.get("response_type") != "code":
                self.reply(400, {"error": "invalid_request"})
                return
            code = secrets.token_urlsafe(16)
            CODES[code] = (client, q["redirect_uri"], q["code_challenge"])
            back = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            self.reply(302, None, [("Location", back)])
        else:
            self.reply(404, {"error": "not_found"})

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        log({"method": "POST", "path": url.path, "body": body, "authorization": self.headers.get("Authorization")})
        if url.path == "/register":
            m = json.loads(body)
            client = "client-%d" % (len(CLIENTS) + 1)
            CLIENTS[client] = m.get("redirect_uris", [])
            answered = json.loads(args.registered) if args.registered else CLIENTS[client]
            self.reply(201, {"client_id": client, "redirect_uris": answered})
        elif url.path == "/token":
            form = dict(urllib.parse.parse_qsl(body))
            if form.get("grant_type") == "authorization_code":
                held = CODES.pop(form.get("code", ""), None)
                if not held or held[0] != form.get("client_id") or held[1] != form.get("redirect_uri") or \
                        s256(form.get("code_verifier", "")) != held[2]:
                    self.reply(400, {"error": "invalid_grant"})
                    return
                self.reply(200, issue(held[0]))
            elif form.get("grant_type") == "refresh_token":
                client = REFRESH.pop(form.get("refresh_token", ""), None)
                if client is None or client != form.get("client_id"):
                    self.reply(400, {"error": "invalid_grant"})
                    return
                self.reply(200, issue(client))
            else:
                self.reply(400, {"error": "unsupported_grant_type"})
        elif url.path == "/expire":
            for t in ACCESS:
                ACCESS[t] = False
            self.reply(200, {})
        elif url.path == "/mcp":
            auth = self.headers.get("Authorization", "")
            token = auth[7:] if auth.startswith("Bearer ") else ""
            if not ACCESS.get(token):
                meta = self.base() + "/.well-known/oauth-protected-resource/mcp"
                self.reply(401, {"error": "invalid_token"},
                           [("WWW-Authenticate", 'Bearer resource_metadata="%s"' % meta)])
                return
            m = json.loads(body)
            if m.get("method") == "initialize":
                self.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": {
                    "protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}},
                    "serverInfo": {"name": "guarded", "version": "1"}}})
            elif m.get("method") == "tools/list":
                self.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [
                    {"name": "whoami", "inputSchema": {"type": "object"}}]}})
            elif "id" in m and "method" in m:
                self.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": {
                    "content": [{"type": "text", "text": "signed in"}]}})
            else:
                self.reply(202)
        else:
            self.reply(404, {"error": "not_found"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
