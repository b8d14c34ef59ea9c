#!/usr/bin/env python3
"""Stand-in for the local model server's HTTP API on a loopback port.

Prints its port once it listens. --mode picks how it answers version and tag
calls: "normal", "blank" (a version answer without a version), "garbage"
(bodies that are not JSON) or "hang" (no answer).
POST /api/pull answers by the model's name:
  two-layers   two progress lines per layer for two layers, then ends
  quiet        a 200 with no line at all
  stall        one progress line, then nothing until the connection closes
               (so does any name beginning with "brenvik")
  refuse       500 with a long text body
  error-line   one progress line, then a line carrying "error"
  garbage      lines that are not progress (bad JSON, wrong types, no digest)
               around one good line
  cut          one progress line, then the connection is reset
  anything else one status line and an end
DELETE /api/delete answers 404 for "missing", else 200.
GET /test/requests lists the requests seen as [method, path, body].
"""
import argparse
import json
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

seen = []
lock = threading.Lock()
mode = "normal"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def note(self, body=""):
        if self.path != "/test/requests":
            with lock:
                seen.append([self.command, self.path, body])

    def answer(self, code, text, ctype="application/json"):
        data = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def line(self, obj):
        self.wfile.write((obj if isinstance(obj, str) else json.dumps(obj)).encode() + b"\n")
        self.wfile.flush()

    def do_GET(self):
        self.note()
        if self.path == "/test/requests":
            with lock:
                return self.answer(200, json.dumps(seen))
        if mode == "hang":
            time.sleep(30)
            return
        if mode == "garbage":
            return self.answer(200, "<html>not json", "text/html")
        if self.path == "/api/version" and mode == "blank":
            return self.answer(200, json.dumps({"version": ""}))
        if self.path == "/api/version":
            return self.answer(200, json.dumps({"version": "0.9.1"}))
        if self.path == "/api/tags":
            return self.answer(200, json.dumps({"models": [
                {"name": "qwen3:8b", "size": 5200000000, "remote_host": ""},
                {"name": "nomic-embed-text:latest", "size": 274000000},
                {"name": "gpt-oss:120b-cloud", "size": 1, "remote_host": "https://ollama.example"},
                {"name": "big:cloud", "size": 1},
                {"name": "", "size": 1},
                {"name": "bge-m3:latest", "size": 1200000000},
                {"name": "gemma3:4b", "size": 3300000000},
            ]}))
        self.answer(404, "{}")

    def do_DELETE(self):
        body = self.body()
        self.note(body)
        model = json.loads(body or "{}").get("model")
        if model == "missing":
            return self.answer(404, json.dumps({"error": "model not found"}))
        self.answer(200, "")

    def do_POST(self):
        body = self.body()
        self.note(body)
        if self.path != "/api/pull":
            return self.answer(404, "{}")
        model = json.loads(body).get("model")
        if model == "refuse":
            return self.answer(500, "  " + "no such model " * 100, "text/plain")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-ndjson")
        self.end_headers()
        self.line({"status": "pulling manifest"})
        if model == "two-layers":
            self.line({"status": "pulling a", "digest": "sha256:a", "total": 100, "completed": 10})
            self.line({"status": "pulling b", "digest": "sha256:b", "total": 300, "completed": 0})
            self.line({"status": "pulling a", "digest": "sha256:a", "total": 100, "completed": 50})
            self.line({"status": "success"})
        elif model == "stall" or model.startswith("brenvik"):
            self.line({"status": "pulling a", "digest": "sha256:a", "total": 1000, "completed": 1})
            time.sleep(60)
        elif model == "error-line":
            self.line({"status": "pulling a", "digest": "sha256:a", "total": 10, "completed": 1})
            self.line({"error": "pull model manifest: file does not exist"})
            time.sleep(60)
        elif model == "garbage":
            self.line("{not json")
            self.line("[1, 2]")
            self.line({"digest": "sha256:x", "total": "many", "completed": 1})
            self.line({"digest": "sha256:y", "total": 0, "completed": 0})
            self.line({"total": 10, "completed": 5})
            self.line({"digest": "sha256:z", "total": 200, "completed": 100})
            self.line("\x00\x01binary")
        elif model == "cut":
            self.line({"status": "pulling a", "digest": "sha256:a", "total": 10, "completed": 1})
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        elif model == "quiet":
            pass


def main():
    global mode
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", default="normal")
    args = parser.parse_args()
    mode = args.mode
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
