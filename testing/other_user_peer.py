#!/usr/bin/python3
"""Another local user's program, for tests that run it as `nobody`.

  other_user_peer.py listen HOST PORT
      Listens on HOST:PORT (PORT 0: a free one), prints the port alone on a
      line, and for every connection prints "got " and the first line of what it
      read, then answers 200 with the body "stolen".
  other_user_peer.py connect PORT DATA [HOST]
      Connects to HOST:PORT (127.0.0.1 unless given), sends DATA (with "\\r\\n" written as such), and
      prints "answer " and the first line of the answer, or "closed" when the
      connection ended with no answer, or "silent" after 20 s without one.
  other_user_peer.py hold PORT COUNT
      Opens COUNT connections to 127.0.0.1:PORT, prints "opened N" (N made),
      and keeps them silent until its standard input closes.
Every mode ends when its standard input closes.
"""

import os
import socket
import sys
import threading


def listen(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    server.bind((host, port))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.settimeout(10)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        print("got " + data.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nstolen")
        except OSError:
            pass
        conn.close()


def connect(port, data, host="127.0.0.1"):
    conn = socket.create_connection((host, port), timeout=20)
    try:
        conn.sendall(data.replace("\\r\\n", "\r\n").encode("latin-1"))
        got = b""
        while b"\n" not in got:
            chunk = conn.recv(65536)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        print("silent", flush=True)
        return
    except OSError:
        got = b""
    if got:
        print("answer " + got.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
    else:
        print("closed", flush=True)


def hold(port, count):
    held = []
    for _ in range(count):
        try:
            held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            break
    print("opened %d" % len(held), flush=True)
    sys.stdin.read()


def end_with_input():
    # The test that started it holds our standard input; when it goes (however
    # it ends), so do we.
    sys.stdin.read()
    os._exit(0)


def main():
    mode = sys.argv[1]
    if mode != "hold":
        threading.Thread(target=end_with_input, daemon=True).start()
    if mode == "listen":
        listen(sys.argv[2], int(sys.argv[3]))
    elif mode == "connect":
        connect(int(sys.argv[2]), sys.argv[3], *sys.argv[4:5])
    elif mode == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]))


if __name__ == "__main__":
    main()
