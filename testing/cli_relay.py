#!/usr/bin/python3
"""The service's CLI relay as the CLI bridge's tests need it.

Started as `cli_relay.py`; listens on a free port of 127.0.0.1 over plain
HTTP (the bridge accepts loopback HTTP) and prints the port alone on a line.

  POST /api/local-cli/session-events  checks the event page's form and answers
                                      {"accepted": next}; a page whose
                                      "next" is not its last event's "seq"
                                      (or the cursor, for a liveness page)
                                      is answered 400; a session whose
                                      answer the test set is answered that
  PUT  /answer {"session_id", "status", "body"}
                                      from now on answers every event page
                                      of that session with this status and
                                      JSON body (a status of 0 forgets it)
  POST /api/local-cli/peer            answers {"peers": []}
  GET  /log                           every request so far: path (with its
                                      query), the Authorization header and
                                      the body

The device API for terminal connections ("list", "connect", "disconnect"):
  GET  /api/device/local-cli/connections
                                      {"capabilities", "agents",
                                      "connections"} of the device state
  POST /api/device/local-cli/connections
                                      held until the test gives its answer
                                      (POST /device/connect-answer), at most
                                      60 s (then 504); a 200 answer's row
                                      joins the state's connections
  POST /api/device/local-cli/connections/{id}/disconnect
                                      the row of that id and the body's
                                      "connection_generation" turns
                                      "disconnected" and is answered; 404 for
                                      an unknown id, 409 for another generation
A scripted answer of that kind, when one is queued, is taken instead.
Answers are {"status", "json"} or {"status", "body": text}; "pad_to": N
makes a JSON answer exactly N bytes long with a "pad" field.

Control:
  POST /device/state {"capabilities"?, "agents"?, "connections"?}
  POST /device/answers {"kind", "responses": [answer, ...]}   appends
  POST /device/connect-answer answer                          answers the
                                      oldest held connect (or the next one)
"""

import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS = {}  # session id -> (status, body) of its event pages, set by PUT /answer
LOG = []
LOCK = threading.Lock()
CHANGED = threading.Condition(LOCK)
DEVICE = {"capabilities": ["cli_connections"], "agents": [], "connections": []}
SCRIPTED = {"list": [], "connect": [], "disconnect": []}
CONNECT_ANSWERS = []
CONNECTIONS = "/api/device/local-cli/connections"
DISCONNECT = re.compile(r"^/api/device/local-cli/connections/([^/]+)/disconnect$")


def encode(answer):
    if "body" in answer:
        return answer["body"].encode()
    obj = answer.get("json")
    if "pad_to" in answer:
        obj = dict(obj, pad="")
        bare = len(json.dumps(obj).encode())
        obj["pad"] = "x" * (answer["pad_to"] - bare)
    return json.dumps(obj).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_PUT(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"null")
        if self.path != "/answer":
            self.answer(404, {})
            return
        with LOCK:
            if body.get("status"):
                ANSWERS[body["session_id"]] = (body["status"], body.get("body", {}))
            else:
                ANSWERS.pop(body["session_id"], None)
        self.answer(200, {})

    def answer(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send(self, answer):
        data = encode(answer)
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that stops reading an answer over its limit

    def record(self, body):
        with LOCK:
            LOG.append({"path": self.path, "authorization": self.headers.get("Authorization"),
                        "content_type": self.headers.get("Content-Type"), "body": body})

    def scripted(self, kind):
        with LOCK:
            queue = SCRIPTED[kind]
            return queue.pop(0) if queue else None

    def do_GET(self):
        if self.path == "/log":
            with LOCK:
                self.answer(200, LOG)
            return
        self.record(None)
        if self.path.split("?")[0] != CONNECTIONS:
            self.answer(404, {})
            return
        answer = self.scripted("list")
        if answer is None:
            with LOCK:
                answer = {"status": 200, "json": DEVICE}
                data = encode(answer)
            answer = {"status": 200, "body": data.decode()}
        self.send(answer)

    def control(self, body):
        with CHANGED:
            if self.path == "/device/state":
                for key in ("capabilities", "agents", "connections"):
                    if key in body:
                        DEVICE[key] = body[key]
            elif self.path == "/device/answers":
                SCRIPTED[body["kind"]].extend(body["responses"])
            else:
                CONNECT_ANSWERS.append(body)
                CHANGED.notify_all()
        self.answer(200, {})

    def connect(self):
        answer = self.scripted("connect")
        if answer is None:
            until = time.monotonic() + 60
            with CHANGED:
                while not CONNECT_ANSWERS and time.monotonic() < until:
                    CHANGED.wait(until - time.monotonic())
                answer = CONNECT_ANSWERS.pop(0) if CONNECT_ANSWERS else {"status": 504, "json": {}}
                row = answer.get("json")
                if answer.get("status", 200) == 200 and isinstance(row, dict):
                    DEVICE["connections"] = [c for c in DEVICE["connections"]
                                             if c.get("id") != row.get("id")] + [row]
        self.send(answer)

    def disconnect(self, cid, body):
        answer = self.scripted("disconnect")
        if answer is None:
            with LOCK:
                row = next((c for c in DEVICE["connections"] if c.get("id") == cid), None)
                if row is None:
                    answer = {"status": 404, "json": {"detail": {"code": "not_found"}}}
                elif row.get("generation") != body.get("connection_generation"):
                    answer = {"status": 409, "json": {"detail": {"code": "stale_generation"}}}
                else:
                    row["state"] = "disconnected"
                    answer = {"status": 200, "json": dict(row)}
        self.send(answer)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"null")
        if self.path.startswith("/device/"):
            self.control(body)
            return
        self.record(body)
        disconnect = DISCONNECT.match(self.path)
        if self.path == CONNECTIONS:
            self.connect()
        elif disconnect:
            self.disconnect(disconnect.group(1), body)
        elif self.path == "/api/local-cli/session-events":
            events = body.get("events")
            ok = (isinstance(body.get("session_id"), str) and isinstance(events, list)
                  and len(events) <= 1 and body.get("truncated") is False
                  and (not events or events[0].get("seq") == body.get("next")))
            if not ok:
                self.answer(400, {"detail": {"code": "bad_page"}})
                return
            with LOCK:
                scripted = ANSWERS.get(body["session_id"])
            if scripted:
                self.answer(*scripted)
                return
            self.answer(200, {"accepted": body["next"]})
        elif self.path == "/api/local-cli/peer":
            self.answer(200, {"peers": []})
        else:
            self.answer(404, {})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
