#!/usr/bin/python3
"""A local app for the apps tests: an HTTP server on NIMBROOK_APP_PORT.

It runs in its data folder and first writes its environment there as env.json
and its process id as app.pid. What it then does depends on the file "mode"
in that folder (absent: "ok"):

  ok        answers GET /health with 200
  sick      answers GET /health with 500
  quiet     listens on nothing and waits
  exit1     prints "boom" and exits with code 1
  slowexit1 as exit1, a second after it started (a start that takes long)
  exit3     exits with code 3
  child     starts a child that sleeps (its pid in child.pid), then as ok
  stubborn  ignores SIGTERM, then as ok
  daemon    starts a daemon (setsid and a double fork) that sleeps (its pid in
            daemon.pid), then as ok
"""

import http.server
import json
import os
import signal
import subprocess
import sys
import time


def start_daemon():
    first = os.fork()
    if first == 0:
        os.setsid()
        if os.fork() == 0:
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            with open("daemon.pid.tmp", "w") as f:
                f.write(str(os.getpid()))
            os.rename("daemon.pid.tmp", "daemon.pid")
            os.execv("/bin/sleep", ["sleep", "600"])
        os._exit(0)
    os.waitpid(first, 0)


def main():
    with open("env.json", "w") as f:
        json.dump(dict(os.environ), f)
    with open("app.pid", "w") as f:
        f.write(str(os.getpid()))
    try:
        with open("mode") as f:
            mode = f.read().strip()
    except OSError:
        mode = "ok"
    if mode == "slowexit1":
        time.sleep(1)
    if mode in ("exit1", "slowexit1"):
        print("boom", flush=True)
        return 1
    if mode == "quiet":
        signal.pause()
        return 0
    if mode == "exit3":
        return 3
    if mode == "child":
        child = subprocess.Popen(["/bin/sleep", "600"])
        with open("child.pid", "w") as f:
            f.write(str(child.pid))
    if mode == "daemon":
        start_daemon()
    if mode == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    status = 500 if mode == "sick" else 200

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_GET(self):
            self.send_response(status if self.path == "/health" else 404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    port = int(os.environ["NIMBROOK_APP_PORT"])
    server = http.server.HTTPServer(("127.0.0.1", port), Handler)
    print("listening with token " + os.environ.get("NIMBROOK_APP_TOKEN", ""), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
