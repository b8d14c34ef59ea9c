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
  GET  /log                           every request so far: path, the
                                      Authorization header and the body
"""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWERS = {}  # session id -> (status, body) of its event pages, set by PUT /answer
LOG = []
LOCK = threading.Lock()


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

    def do_GET(self):
        with LOCK:
            self.answer(200, LOG)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"null")
        with LOCK:
            LOG.append({"path": self.path, "authorization": self.headers.get("Authorization"),
                        "content_type": self.headers.get("Content-Type"), "body": body})
        if self.path == "/api/local-cli/session-events":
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
