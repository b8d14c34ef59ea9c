#!/usr/bin/python3
"""A stand-in for the Codex command-line program in the CLI bridge's tests.

Forms it answers ("--version" is answered by the "codex" wrapper the tests
install, rizodiv/cli/codex_test_peers.h, and never reaches this program):
  -c K=V ... app-server --listen unix://PATH  a private app-server on PATH
  app-server proxy                            relays $FAKE_CODEX_DAEMON over stdin/stdout
  --remote unix://PATH resume THREAD          the terminal client: waits to be ended
  daemon PATH                                 the person's shared daemon on PATH

The app-server speaks JSON-RPC over a websocket. Every message it receives is
appended to $FAKE_CODEX_LOG (one JSON object a line, {"pid", "recv"}), as is
the command line it was started with ({"pid", "argv", "cwd"}).

A turn's text chooses what happens ("echo" by default):
  approve     a command approval request; the answer ends the turn
  permissions a permissions request, then an unknown request; answers end it
  die         the process exits in the middle of the turn
  garbage     a text frame that is not JSON
  hang        turn/start is never answered
  flood N     N deltas then the end of the turn
  early N     N notifications before turn/start is answered
  refuse      turn/start is answered with an error
  failed      the turn ends with the status "failed"
  stranger    notifications of another thread, then the end of the turn

$FAKE_CODEX_MCP_COMMAND, when set, is started as the MCP server in place of
the command the options name; the server's pid is logged as {"child"}.

With $FAKE_CODEX_KEEPERS set, the private app-server also starts two
children that never end on their own, one of them in a session of its own
(it leaves the process group), and logs their pids as {"keeper"}.

$FAKE_CODEX_THREADS names a JSON file of the daemon's threads:
  {"loaded": [ids], "threads": {id: record}, "saved": [[records], ...],
   "repeat_cursor": false}
The method "test/typeTurn" {"threadId"} plays a turn typed in the terminal to
every connection, "test/finishTyped" ends it; "test/stringId" is answered
with its id as a JSON string, "test/big" with a message over 4 MiB.
"""

import json
import os
import socket
import sys
import threading
import time

LOG = os.environ.get("FAKE_CODEX_LOG")
# How a private app-server misbehaves: "exit" at once, "nolisten" never
# listens, "silent" answers nothing, "wrongcwd" starts threads elsewhere.
BEHAVIOUR = os.environ.get("FAKE_CODEX_APP_SERVER", "")
CONNS = set()
STATE = {"turns": 0, "threads": {}, "loaded": [], "saved": [], "repeat_cursor": False}


def log(entry):
    if not LOG:
        return
    entry["pid"] = os.getpid()
    with open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def load_threads():
    path = os.environ.get("FAKE_CODEX_THREADS")
    if not path or not os.path.exists(path):
        return
    with open(path) as f:
        data = json.load(f)
    STATE["threads"] = data.get("threads", {})
    STATE["loaded"] = data.get("loaded", [])
    STATE["saved"] = data.get("saved", [])
    STATE["repeat_cursor"] = data.get("repeat_cursor", False)


async def send(ws, msg):
    await ws.send(json.dumps(msg))


async def note(ws, method, **params):
    await send(ws, {"method": method, "params": params})


async def broadcast(method, **params):
    for ws in list(CONNS):
        try:
            await note(ws, method, **params)
        except Exception:
            pass


class Connection:
    def __init__(self, ws):
        self.ws = ws
        self.waiting = {}
        self.next_request = 0

    async def request(self, method, params):
        self.next_request += 1
        rid = "req-%d" % self.next_request
        fut = asyncio.get_running_loop().create_future()
        self.waiting[rid] = fut
        await send(self.ws, {"id": rid, "method": method, "params": params})
        return await fut

    async def finish_turn(self, thread, turn, text, status="completed"):
        await note(self.ws, "item/completed", threadId=thread, turnId=turn,
                   item={"id": "msg-" + turn, "type": "agentMessage", "text": text})
        await note(self.ws, "turn/completed", threadId=thread,
                   turn={"id": turn, "status": status})

    async def turn(self, rid, params):
        ws = self.ws
        thread = params["threadId"]
        text = params["input"][-1]["text"].split("\n")[-1]
        STATE["turns"] += 1
        turn = "turn-%d" % STATE["turns"]
        words = text.split()
        cmd = words[0] if words else ""
        if cmd == "hang":
            return
        if cmd == "refuse":
            await send(ws, {"id": rid, "error": {"code": -1, "message": "no"}})
            return
        if cmd == "early":
            for i in range(int(words[1])):
                await note(ws, "item/agentMessage/delta", threadId=thread, turnId=turn,
                           itemId="m", delta="x%d" % i)
            await note(ws, "turn/started", threadId=thread, turn={"id": turn, "status": "inProgress"})
            await send(ws, {"id": rid, "result": {"turn": {"id": turn}}})
            await self.finish_turn(thread, turn, "early done")
            return
        # The turn's start is told before the request is answered, as Codex may.
        await note(ws, "turn/started", threadId=thread, turn={"id": turn, "status": "inProgress"})
        await send(ws, {"id": rid, "error": None, "result": {"turn": {"id": turn}}})
        if cmd == "die":
            await note(ws, "item/agentMessage/delta", threadId=thread, turnId=turn,
                       itemId="m", delta="about to")
            await asyncio.sleep(0.2)
            os._exit(3)
        if cmd == "garbage":
            await ws.send("this is not json {")
            return
        if cmd == "flood":
            for i in range(int(words[1])):
                await note(ws, "item/agentMessage/delta", threadId=thread, turnId=turn,
                           itemId="m", delta="d%d" % i)
            await self.finish_turn(thread, turn, "flood done")
            return
        if cmd == "stranger":
            await note(ws, "item/agentMessage/delta", threadId="other-thread", turnId=turn,
                       itemId="m", delta="not yours")
            await self.finish_turn("other-thread", turn, "not yours")
            await self.finish_turn(thread, turn, "mine")
            return
        if cmd == "approve":
            await note(ws, "item/started", threadId=thread, turnId=turn,
                       item={"id": "cmd-1", "type": "commandExecution"})
            answer = await self.request("item/commandExecution/requestApproval",
                                        {"threadId": thread, "turnId": turn,
                                         "reason": "wants to run", "command": "rm -rf build"})
            await note(ws, "item/completed", threadId=thread, turnId=turn,
                       item={"id": "cmd-1", "type": "commandExecution"})
            await self.finish_turn(thread, turn, "decision: " + json.dumps(answer, separators=(",", ":")))
            return
        if cmd == "permissions":
            first = await self.request("item/permissions/requestApproval",
                                       {"threadId": thread, "turnId": turn})
            second = await self.request("item/tool/requestUserInput",
                                        {"threadId": thread, "turnId": turn})
            await self.finish_turn(thread, turn, json.dumps([first, second], separators=(",", ":")))
            return
        if cmd == "failed":
            await self.finish_turn(thread, turn, "gave up", "failed")
            return
        await note(ws, "item/agentMessage/delta", threadId=thread, turnId=turn,
                   itemId="msg-" + turn, delta="echo")
        await note(ws, "item/started", threadId=thread, turnId=turn,
                   item={"id": "tool-1", "type": "webSearch"})
        await note(ws, "item/completed", threadId=thread, turnId=turn,
                   item={"id": "tool-1", "type": "webSearch"})
        await note(ws, "item/started", threadId=thread, turnId=turn,
                   item={"id": "r-1", "type": "userMessage"})
        await self.finish_turn(thread, turn, "echo: " + text)

    def thread_record(self, tid):
        rec = dict(STATE["threads"].get(tid, {}))
        rec.setdefault("id", tid)
        rec.setdefault("cwd", os.getcwd())
        rec.setdefault("status", {"type": "idle"})
        return rec

    async def answer(self, msg):
        ws = self.ws
        rid = msg.get("id")
        method = msg.get("method")
        params = msg.get("params") or {}
        if BEHAVIOUR == "silent":
            return
        if method == "initialize":
            await send(ws, {"id": rid, "result": {"userAgent": "fake"}})
        elif method == "thread/start":
            tid = "thr_%d" % os.getpid()
            cwd = "/" if BEHAVIOUR == "wrongcwd" else params["cwd"]
            STATE["threads"][tid] = {"id": tid, "cwd": cwd, "status": {"type": "idle"}}
            await send(ws, {"id": rid, "result": {"thread": STATE["threads"][tid],
                                                   "cwd": params["cwd"]}})
        elif method in ("thread/name/set", "thread/inject_items"):
            await send(ws, {"id": rid, "result": {}})
        elif method in ("thread/resume", "thread/read"):
            rec = self.thread_record(params["threadId"])
            await send(ws, {"id": rid, "result": {"thread": rec, "cwd": rec["cwd"]}})
        elif method == "thread/loaded/list":
            load_threads()
            await send(ws, {"id": rid, "result": {"data": STATE["loaded"], "nextCursor": None}})
        elif method == "thread/list":
            pages = STATE["saved"]
            index = int(params.get("cursor", "0") or 0)
            data = pages[index] if index < len(pages) else []
            nxt = None
            if STATE["repeat_cursor"]:
                nxt = "1"
            elif index + 1 < len(pages):
                nxt = str(index + 1)
            await send(ws, {"id": rid, "result": {"data": data, "nextCursor": nxt}})
        elif method == "turn/start":
            asyncio.get_running_loop().create_task(self.turn(rid, params))
        elif method == "turn/interrupt":
            await send(ws, {"id": rid, "result": {}})
            await note(ws, "turn/completed", threadId=params["threadId"],
                       turn={"id": params["turnId"], "status": "interrupted"})
        elif method == "test/stringId":
            await send(ws, {"id": str(rid), "result": {}})
        elif method == "test/big":
            await send(ws, {"id": rid, "result": {"blob": "x" * (4 << 20)}})
        elif method == "test/typeTurn":
            await send(ws, {"id": rid, "result": {}})
            thread = params["threadId"]
            await broadcast("turn/started", threadId=thread, turn={"id": "typed-1"})
            await broadcast("item/agentMessage/delta", threadId=thread, turnId="typed-1",
                            itemId="t", delta="typed")
        elif method == "test/finishTyped":
            await send(ws, {"id": rid, "result": {}})
            await broadcast("turn/completed", threadId=params["threadId"],
                            turn={"id": "typed-1", "status": "completed"})
        elif rid is not None and method is None:
            fut = self.waiting.pop(rid, None)
            if fut is not None and not fut.done():
                fut.set_result(msg.get("result", msg.get("error")))
        elif rid is not None:
            await send(ws, {"id": rid, "error": {"code": -32601, "message": "unknown"}})

    async def serve(self):
        CONNS.add(self.ws)
        try:
            async for text in self.ws:
                msg = json.loads(text)
                log({"recv": msg})
                await self.answer(msg)
        except websockets.ConnectionClosed:
            pass
        finally:
            CONNS.discard(self.ws)


async def handler(ws, path=None):
    await Connection(ws).serve()


async def serve_unix(path):
    load_threads()
    async with websockets.unix_serve(handler, path, max_size=None):
        await asyncio.Future()


def start_keepers():
    if not os.environ.get("FAKE_CODEX_KEEPERS"):
        return
    import subprocess
    for session in (False, True):
        child = subprocess.Popen(["sleep", "300"], start_new_session=session,
                                 stdin=subprocess.DEVNULL)
        log({"keeper": child.pid})


def start_mcp(args):
    """Starts the MCP server named by the "-c mcp_servers.nimbrook.*" options
    and completes its handshake, as Codex does with its MCP servers."""
    options = dict(a.split("=", 1) for a in args if a.startswith("mcp_servers.nimbrook."))
    if not options:
        return
    import subprocess
    command = json.loads(options["mcp_servers.nimbrook.command"])
    # A test whose own binary is named here but answers no helper mode (a test
    # executable) gives the real program in its place.
    command = os.environ.get("FAKE_CODEX_MCP_COMMAND") or command
    arguments = json.loads(options["mcp_servers.nimbrook.args"])
    child = subprocess.Popen([command] + arguments, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
    STATE["mcp"] = child
    # Logged at once, so that a child which never answers still counts among
    # the processes that must be gone after a test.
    log({"child": child.pid})

    def handshake():
        child.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                      "params": {"protocolVersion": "2024-11-05"}}).encode()
                          + b"\n")
        child.stdin.flush()
        answer = child.stdout.readline()
        log({"mcp": json.loads(answer) if answer else None})
        child.stdin.write(json.dumps({"jsonrpc": "2.0",
                                      "method": "notifications/initialized"}).encode() + b"\n")
        child.stdin.flush()

    threading.Thread(target=handshake, daemon=True).start()


def proxy():
    refusal = os.environ.get("FAKE_CODEX_PROXY_STDERR")
    if refusal is not None:
        sys.stderr.write(refusal)
        sys.stderr.flush()
        sys.exit(1)
    path = os.environ.get("FAKE_CODEX_DAEMON", "")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
    except OSError as e:
        sys.stderr.write("Error: failed to connect to socket %s: %s (os error %d)\n"
                         % (path, e.strerror, e.errno))
        sys.exit(1)

    def upstream():
        while True:
            data = os.read(0, 65536)
            if not data:
                break
            sock.sendall(data)
        os._exit(0)

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        data = sock.recv(65536)
        if not data:
            os._exit(0)
        os.write(1, data)


def load_server_modules():
    # Only the servers need these. The proxy starts without them: it must
    # answer within the caller's handshake limit even on a busy machine, and
    # loading them costs most of a python start.
    global asyncio, websockets
    import asyncio
    import websockets


def main():
    args = sys.argv[1:]
    log({"argv": args, "cwd": os.getcwd()})
    if args[:1] == ["daemon"] or "app-server" in args and "--listen" in args:
        load_server_modules()
    if args[:1] == ["daemon"]:
        asyncio.run(serve_unix(args[1]))
        return
    if args[:2] == ["app-server", "proxy"]:
        proxy()
        return
    if args[:1] == ["--remote"]:
        # The terminal client stays until the terminal helper ends it.
        while True:
            time.sleep(3600)
    if "app-server" in args and "--listen" in args:
        if BEHAVIOUR == "exit":
            sys.exit(1)
        if BEHAVIOUR == "nolisten":
            while True:
                time.sleep(3600)
        start_mcp(args)
        start_keepers()
        address = args[args.index("--listen") + 1]
        asyncio.run(serve_unix(address[len("unix://"):]))
        return
    sys.stderr.write("fake codex: unknown arguments %r\n" % (args,))
    sys.exit(2)


if __name__ == "__main__":
    main()
