#!/usr/bin/python3
"""A stand-in for the Claude Code program as the CLI bridge drives it.

`fake_claude.py --version` prints a supported version. Otherwise it takes the
arguments the bridge launches Claude with (--session-id or --resume, --mcp-config,
--settings, --plugin-dir, and --dangerously-load-development-channels
server:nimbrook when the channel is allowed), then:
  - starts the MCP server that --mcp-config names (the program's own relay
    child) and speaks MCP over its standard streams: initialize, tools/list,
    notifications/initialized;
  - answers a channel probe by calling nimbrook_channel_ack with its nonce, when
    development channels were allowed on the command line;
  - treats every other channel notification as a chat message and reports a
    turn through the hook commands of --settings (run with `sh -c`, the hook
    input on standard input). What the message says picks the turn:
        "die"        one displayed piece, then the program exits with code 3
        "garbage"    writes a line that is not JSON to the MCP server, then
                     connects again and repeats the handshake
        "hang"       nothing at all: the turn never ends
        "flood N"    N displayed pieces of 131,072 bytes, each of its own message,
                     eight hooks at a time, then Stop
        "fail"       StopFailure
        "tool"       PreToolUse of "Bash", Notification, then Stop
        "typed"      a prompt typed in the terminal: UserPromptSubmit, then Stop
        "twice"      the same displayed piece twice, then Stop
        "ack again"  acknowledges the last probe's nonce again and a wrong one,
                     then Stop
        "end"        SessionEnd, then the program exits with code 0
        anything else: one displayed piece "echo: <message>", then Stop

With FAKE_CLAUDE_TYPED_FIRST set, a prompt is typed in the terminal before the
first acknowledgement (UserPromptSubmit), and its turn ends (Stop) after it.

With FAKE_CLAUDE_LOG set, it appends one JSON line per step to that file:
  {"step": "start", "argv", "cwd", "mcp", "hooks", "plugin", "pid", "tty"}
                                         files as read; tty: standard input is a terminal
  {"step": "mcp_child", "pid"}
  {"step": "initialize", "result"}, {"step": "tools", "names"}
  {"step": "notification", "params"}
  {"step": "ack", "answer"}
  {"step": "hook", "event", "output"}   what the hook command printed
"""

import concurrent.futures
import json
import os
import subprocess
import threading
import time
import sys

SESSION = None
HOOKS = {}
LOG = os.environ.get("FAKE_CLAUDE_LOG")
LOG_LOCK = threading.Lock()


def log(**fields):
    if not LOG:
        return
    with LOG_LOCK, open(LOG, "a") as f:
        f.write(json.dumps(fields) + "\n")


def arg(argv, name):
    return argv[argv.index(name) + 1] if name in argv else None


def hook(event, **fields):
    body = {"session_id": SESSION, "hook_event_name": event,
            "transcript_path": "/nowhere", "cwd": os.getcwd()}
    body.update(fields)
    command = HOOKS[event][0]["hooks"][0]["command"]
    done = subprocess.run(["/bin/sh", "-c", command], input=json.dumps(body).encode(),
                          capture_output=True, timeout=30)
    log(step="hook", event=event, output=done.stdout.decode())


class Server:
    """The MCP server child, one JSON value per line each way."""

    def __init__(self, config):
        spec = config["mcpServers"]["nimbrook"]
        self.proc = subprocess.Popen([spec["command"]] + spec["args"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        self.next_id = 1
        log(step="mcp_child", pid=self.proc.pid)

    def send(self, value):
        self.proc.stdin.write((json.dumps(value) + "\n").encode())
        self.proc.stdin.flush()

    def read(self):
        line = self.proc.stdout.readline()
        return json.loads(line) if line else None

    def call(self, method, params):
        ident = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        while True:
            msg = self.read()
            if msg is None or msg.get("id") == ident:
                return msg
            pending.append(msg)

    def handshake(self):
        result = self.call("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                          "clientInfo": {"name": "fake", "version": "1"}})
        log(step="initialize", result=result)
        self.initialized = result
        if result is None:
            self.close()
            time.sleep(0.1)
            return
        tools = self.call("tools/list", {})
        log(step="tools", names=[t["name"] for t in (tools or {}).get("result", {}).get("tools", [])])
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.wait()


pending = []
turns = 0
CHANNELS = False
NONCE = None


def probe(server, msg):
    """Logs a channel notification; a probe is acknowledged (when channels are
    allowed) and true is returned."""
    params = msg["params"]
    log(step="notification", params=params)
    if params["meta"].get("kind") != "channel_probe":
        return False
    if CHANNELS:
        global NONCE
        NONCE = params["content"].split("nonce=")[1]
        # The person types a prompt before Claude acknowledges the channel.
        typed = os.environ.get("FAKE_CLAUDE_TYPED_FIRST") and turns == 0
        if typed:
            hook("UserPromptSubmit", turn_id="typed-0")
        ack(server, NONCE)
        if typed:
            hook("Stop", turn_id="typed-0")
    return True


def ack(server, nonce):
    log(step="ack", answer=server.call("tools/call", {"name": "nimbrook_channel_ack",
                                                      "arguments": {"nonce": nonce}}))


def wait_for_probe(server):
    while True:
        msg = server.read()
        if msg is None:
            return
        if msg.get("method") == "notifications/claude/channel" and probe(server, msg):
            return


def turn(server, text):
    global turns
    turns += 1
    t, m = "turn-%d" % turns, "msg-%d" % turns
    if text == "die":
        hook("MessageDisplay", turn_id=t, message_id=m, delta="dying")
        os._exit(3)
    if text == "hang":
        return server
    if text == "garbage":
        server.proc.stdin.write(b"this is not json\n")
        server.proc.stdin.flush()
        server.close()
        server = Server(CONFIG)
        server.handshake()
        # The bridge may see the new connection before it let the old one go,
        # and then closes it: connect again until one is adopted.
        while server.initialized is None:
            server = Server(CONFIG)
            server.handshake()
        wait_for_probe(server)
        hook("Stop", turn_id=t)
        return server
    if text.startswith("flood "):
        # Hook commands of one turn may run side by side.
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for i in range(int(text.split()[1])):
                piece = ("piece %d " % i).ljust(131072, "x")
                pool.submit(hook, "MessageDisplay", turn_id=t, message_id="%s-%d" % (m, i),
                            delta=piece)
        hook("Stop", turn_id=t)
    elif text == "ack again":
        ack(server, NONCE)
        ack(server, "0" * 32)
        hook("Stop", turn_id=t)
    elif text == "fail":
        hook("StopFailure", turn_id=t)
    elif text == "tool":
        hook("PreToolUse", tool_name="Bash")
        hook("Notification")
        hook("Stop", turn_id=t)
    elif text == "typed":
        hook("UserPromptSubmit", turn_id=t)
        hook("Stop", turn_id=t)
    elif text == "twice":
        hook("MessageDisplay", turn_id=t, message_id=m, delta="once", final=True)
        hook("MessageDisplay", turn_id=t, message_id=m, delta="once", final=True)
        hook("Stop", turn_id=t)
    elif text == "end":
        hook("SessionEnd")
        sys.exit(0)
    else:
        hook("MessageDisplay", turn_id=t, message_id=m, delta="echo: " + text, final=True)
        hook("Stop", turn_id=t)
    return server


def main():
    global SESSION, HOOKS, CONFIG, CHANNELS
    argv = sys.argv[1:]
    if argv == ["--version"]:
        print("2.1.300 (Claude Code)")
        return
    SESSION = arg(argv, "--session-id") or arg(argv, "--resume")
    with open(arg(argv, "--mcp-config")) as f:
        CONFIG = json.load(f)
    with open(arg(argv, "--settings")) as f:
        HOOKS = json.load(f)["hooks"]
    plugin = arg(argv, "--plugin-dir")
    files = sorted(os.path.relpath(os.path.join(d, n), plugin)
                   for d, _, names in os.walk(plugin) for n in names)
    log(step="start", argv=argv, cwd=os.getcwd(), mcp=CONFIG, hooks=HOOKS, plugin=files,
        pid=os.getpid(), tty=os.isatty(0))
    CHANNELS = "--dangerously-load-development-channels" in argv
    server = Server(CONFIG)
    server.handshake()
    while True:
        msg = pending.pop(0) if pending else server.read()
        if msg is None:
            return
        if msg.get("method") != "notifications/claude/channel":
            continue
        if not probe(server, msg):
            server = turn(server, msg["params"]["content"])

if __name__ == "__main__":
    main()
