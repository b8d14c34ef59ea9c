#!/usr/bin/python3
"""A program on the loopback interface that agents reach through "local_http".

Started as `loopback_app.py --dir DIR [--family 4|6]`. It listens on a free port
of 127.0.0.1 (or ::1 with --family 6), prints the port alone on a line, and for
each connection writes the exact bytes of the request it read (head and body)
to DIR/last-request before it answers. What it answers depends on the path:

  /status/{code}   that status with a 12-byte body and a few headers
  /redirect        302 with "Location: /elsewhere"
  /switch          101 Switching Protocols, then closes
  /chunked         a chunked body "abc" + "def"
  /huge            a chunked body of 8 MiB + 1 bytes
  /exact           a body of exactly 8 MiB
  /slow            nothing for 30 s
  /garbage         a line that is not HTTP, then closes
  /close           closes without answering
  /reset           resets the connection without answering
  /bigheaders      a header block larger than 64 KiB
  anything else    200 "ok"
"""

import argparse
import os
import socket
import struct
import threading
import time

MIB = 1 << 20


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def answer(conn, path):
    if path.startswith("/status/"):
        code = int(path[len("/status/"):])
        conn.sendall(
            b"HTTP/1.1 %d X\r\nContent-Length: 12\r\nx-multi: one\r\nB-Header: b\r\n"
            b"X-Multi: two\r\na-header: a\r\n\r\nhello world!" % code)
    elif path == "/redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n")
    elif path == "/switch":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n")
        time.sleep(0.2)
    elif path == "/chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n")
    elif path == "/huge":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"x" * MIB
        try:
            for _ in range(8):
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.sendall(b"1\r\ny\r\n0\r\n\r\n")
        except OSError:
            pass
    elif path == "/exact":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (8 * MIB))
        conn.sendall(b"z" * (8 * MIB))
    elif path == "/slow":
        time.sleep(30)
    elif path == "/garbage":
        conn.sendall(b"THIS IS NOT HTTP AT ALL\r\n\r\n")
    elif path == "/close":
        pass
    elif path == "/reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif path == "/bigheaders":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        for i in range(100):
            conn.sendall(b"X-Filler-%d: %s\r\n" % (i, b"f" * 700))
        conn.sendall(b"Content-Length: 0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")


def serve(conn, directory):
    with conn:
        request = read_request(conn)
        tmp = os.path.join(directory, "last-request.tmp")
        with open(tmp, "wb") as f:
            f.write(request)
        os.replace(tmp, os.path.join(directory, "last-request"))
        line = request.split(b"\r\n", 1)[0].split(b" ")
        path = line[1].decode("latin-1").split("?")[0] if len(line) > 1 else ""
        try:
            answer(conn, path)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--family", default="4")
    args = parser.parse_args()
    family = socket.AF_INET6 if args.family == "6" else socket.AF_INET
    host = "::1" if args.family == "6" else "127.0.0.1"
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, 0))
    server.listen(64)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args.dir), daemon=True).start()


if __name__ == "__main__":
    main()
