#!/usr/bin/python3
"""The service's app endpoints as the apps tests need them.

Started as `app_files_peer.py --dir DIR`. It listens on a free port of
127.0.0.1, prints that port alone on a line, and answers every GET from
DIR/routes.json, read afresh for each request: a map from the request path to
{"status": N, "file": NAME} (the body is DIR/NAME) with an optional
"headers" map. A path it does not know answers 404. Each request is appended
to DIR/requests.jsonl as {"path", "authorization", "accept"}.
"""

import argparse
import http.server
import json
import os
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    folder = args.dir

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            with open(os.path.join(folder, "requests.jsonl"), "a") as log:
                log.write(json.dumps({
                    "path": self.path,
                    "authorization": self.headers.get("Authorization", ""),
                    "accept": self.headers.get("Accept", ""),
                }) + "\n")
            try:
                with open(os.path.join(folder, "routes.json")) as f:
                    routes = json.load(f)
            except OSError:
                routes = {}
            route = routes.get(self.path)
            if route is None:
                body, status, headers = b"not here", 404, {}
            else:
                status = route.get("status", 200)
                headers = route.get("headers", {})
                body = b""
                if "file" in route:
                    with open(os.path.join(folder, route["file"]), "rb") as f:
                        body = f.read()
            self.send_response(status)
            if "Content-Length" not in headers:
                self.send_header("Content-Length", str(len(body)))
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
