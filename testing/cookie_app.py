#!/usr/bin/python3
"""Another web app of this computer, on a free port of 127.0.0.1, that keeps its
session in a SameSite=Strict cookie.

Started as `cookie_app.py --dir DIR`; prints the port alone on a line. GET /login
sets the cookie "app_session=secret-of-the-app"; every request appends one line
"<path> <Cookie header or ->" to DIR/requests before it is answered "ok".
"""

import argparse
import http.server
import os
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    directory = ""
    lock = threading.Lock()

    def do_GET(self):
        with self.lock:
            with open(os.path.join(self.directory, "requests"), "a") as f:
                f.write("%s %s\n" % (self.path, self.headers.get("Cookie", "-")))
        self.send_response(200)
        if self.path == "/login":
            self.send_header("Set-Cookie",
                             "app_session=secret-of-the-app; Path=/; SameSite=Strict")
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    Handler.directory = args.dir
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
