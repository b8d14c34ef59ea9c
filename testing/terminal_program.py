#!/usr/bin/python3
"""Stand-in for the terminal client that a chat's terminal view runs.

"--version" prints a version. Otherwise the last argument picks what it does:
  flood-N   writes N bytes of numbered lines, then "FLOOD-DONE", then sleeps
  echo-*    prints its size, arguments, TERM and working folder, answers each
            input line with "got <line>" and a new size with "size C R"
  exit-*    prints "bye" and exits
"""
import os
import signal
import sys
import time

args = sys.argv[1:]
if args == ["--version"]:
    print("codex-cli 0.170.0")
    sys.exit(0)

mode = args[-1] if args else ""
out = sys.stdout


def size():
    c, r = os.get_terminal_size(0)
    out.write("size %d %d\n" % (c, r))
    out.flush()


if mode.startswith("flood-"):
    total = int(mode[len("flood-"):])
    line = 0
    written = 0
    while written < total:
        text = "line %08d %s\n" % (line, "x" * 60)
        out.write(text)
        written += len(text)
        line += 1
    out.write("FLOOD-DONE\n")
    out.flush()
    while True:
        time.sleep(1)
elif mode.startswith("echo-"):
    signal.signal(signal.SIGWINCH, lambda *_: size())
    size()
    out.write("args %s\n" % " ".join(args))
    out.write("term %s %s\n" % (os.environ.get("TERM"), os.environ.get("COLORTERM")))
    out.write("cwd %s\n" % os.getcwd())
    out.flush()
    for got in sys.stdin:
        out.write("got %s\n" % got.rstrip("\n"))
        out.flush()
elif mode.startswith("exit-"):
    out.write("bye\n")
    out.flush()
