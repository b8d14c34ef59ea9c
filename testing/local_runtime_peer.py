#!/usr/bin/python3
"""A stand-in for the local runtime's launcher, for the supervisor's tests.

Run with its working folder and NIMBROOK_LOCAL_HOME set to the data home, as
the supervisor starts it. It starts one "service" child in its own process
group (its pid in HOME/service.pid), serves the control API on a free loopback
port and then writes HOME/ports.json and HOME/secrets.json (so the control
port appears only once it answers). Every request is appended as one JSON line
to HOME/requests.log (method, path, authorization, content type, body).

Endpoints (all need "Authorization: Bearer <token>", else 401):
  GET  /v1/status    services from HOME/services.json when present, else all up;
                     a fixed portal, model, engines and power record
  POST /v1/shutdown  answers {} and ends the launcher and its service (unless
                     PEER_IGNORE_SHUTDOWN is set)
  POST /v1/device-token  answers HOME/tunnel.json when present, else
                     {"server": "ws://127.0.0.1:1/lane", "token": "lane-token"}
  POST /v1/session   answers HOME/session.json when present, else
                     {"token": "portal-session", "user": "u1"}
  POST /api/agents/<slug>/start  (the portal, on this same port; needs
                     "Authorization: Bearer portal-session", else 401) answers
                     {} for any slug but "refuse-me", which gets 500 with a
                     600-byte text body; logged like the rest
  POST /test/crash   prints three lines and ends with exit code 3
  POST /test/refuse  answers 409 {"error": "not now"}
  anything else under /v1/  answers {}

Environment:
  PEER_TOKEN            the control token (default "control-token")
  PEER_IGNORE_TERM      when set, the launcher and its service ignore SIGTERM
  PEER_IGNORE_SHUTDOWN  when set, /v1/shutdown answers but nothing ends
  PEER_SERVICE_SETSID   when set, the service runs in a session of its own
  PEER_PORTAL           the status's "portal" (default "http://127.0.0.1:4242/");
                        "self" names this server's own address; HOME/portal.txt,
                        when present, overrides both
"""

import http.server
import json
import os
import signal
import subprocess
import sys
import threading

HOME = os.environ["NIMBROOK_LOCAL_HOME"]
TOKEN = os.environ.get("PEER_TOKEN", "control-token")
IGNORE_TERM = bool(os.environ.get("PEER_IGNORE_TERM"))
IGNORE_SHUTDOWN = bool(os.environ.get("PEER_IGNORE_SHUTDOWN"))
PORTAL = os.environ.get("PEER_PORTAL", "http://127.0.0.1:4242/")


def read_json(name, default):
    try:
        with open(os.path.join(HOME, name)) as f:
            return json.load(f)
    except OSError:
        return default
LOCK = threading.Lock()


def write_json(name, value):
    tmp = os.path.join(HOME, name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, os.path.join(HOME, name))


def end(code):
    sys.stdout.flush()
    try:
        SERVICE.kill()
    except OSError:
        pass
    os._exit(code)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        with LOCK, open(os.path.join(HOME, "requests.log"), "a") as log:
            log.write(json.dumps({
                "method": self.command, "path": self.path,
                "authorization": self.headers.get("Authorization", ""),
                "contentType": self.headers.get("Content-Type", ""),
                "body": body}) + "\n")
        if self.path.startswith("/api/agents/") and self.command == "POST":
            return self.agent_start()
        if self.headers.get("Authorization") != "Bearer " + TOKEN:
            return self.answer(401, {"error": "unauthorized"})
        if self.path == "/v1/status" and self.command == "GET":
            try:
                with open(os.path.join(HOME, "services.json")) as f:
                    services = json.load(f)
            except OSError:
                services = {"db": True, "portal": True}
            portal = (f"http://127.0.0.1:{self.server.server_address[1]}/"
                      if PORTAL == "self" else PORTAL)
            try:
                with open(os.path.join(HOME, "portal.txt")) as f:
                    portal = f.read()
            except OSError:
                pass
            return self.answer(200, {
                "services": services,
                "portal": portal,
                "model": {"default": "small-model", "local_models": 2},
                "engines": ["a", "b", "c"],
                "power": {"mode": "auto", "active": True, "signals": {"on_battery": True}},
            })
        if self.path == "/v1/shutdown":
            self.answer(200, {})
            if not IGNORE_SHUTDOWN:
                print("shutting down", flush=True)
                end(0)
            return
        if self.path == "/v1/device-token":
            return self.answer(200, read_json(
                "tunnel.json", {"server": "ws://127.0.0.1:1/lane", "token": "lane-token"}))
        if self.path == "/v1/session":
            return self.answer(200, read_json(
                "session.json", {"token": "portal-session", "user": "u1"}))
        if self.path == "/test/crash":
            self.answer(200, {})
            print("first line\nsecond line\nthird line\nfourth line", flush=True)
            end(3)
        if self.path == "/test/refuse":
            return self.answer(409, {"error": "not now"})
        if self.path.startswith("/v1/"):
            return self.answer(200, {})
        return self.answer(404, {"error": "no such path"})

    def agent_start(self):
        if self.headers.get("Authorization") != "Bearer portal-session":
            return self.answer(401, {"error": "no session"})
        if self.path == "/api/agents/refuse-me/start":
            data = ("  busy " + "x" * 594 + "  ").encode()
            self.send_response(500)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return None
        return self.answer(200, {})

    do_GET = handle_any
    do_POST = handle_any


if IGNORE_TERM:
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
# The service inherits the ignored SIGTERM; it stays in the launcher's group.
# With PEER_SERVICE_SETSID the service leaves the launcher's process group.
SERVICE = subprocess.Popen(["/bin/sleep", "600"],
                           start_new_session=bool(os.environ.get("PEER_SERVICE_SETSID")))
with open(os.path.join(HOME, "service.pid"), "w") as f:
    f.write(str(SERVICE.pid))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
write_json("secrets.json", {"CONTROL_TOKEN": TOKEN})
write_json("ports.json", {"control": server.server_address[1], "pg": 0})
print("launcher ready", flush=True)
server.serve_forever()
