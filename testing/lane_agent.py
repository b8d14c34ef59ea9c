#!/usr/bin/python3
"""The service's side of one device lane, played as an agent that keeps a fixed
number of commands unanswered at all times, for tests of the shipped program.

Listens on a free loopback port over plain HTTP and prints the port alone on a
line. Every HTTP call is answered 404 except the device websocket
("/ws/device..."). On the first device websocket it waits for the program's
"device.hello" and, with --go, until that file exists; then it sends
--commands "stat" commands of --path, numbered
from 0, with --in-flight of them unanswered: each answer is followed at once
by the next command. Once every command is answered it writes one JSON object
to --result (through a temporary file and a rename):

  {"answers": N, "busy": N, "errors": N, "first_error": {...} or null}

"busy" counts the answers with code "busy", "errors" every other answer that
carries an "error". The socket then stays open until the program goes.
"""

import argparse
import asyncio
import json
import os
import socket
import sys

from aiohttp import WSMsgType, web


def loopback_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


def write_result(path, result):
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        json.dump(result, out)
    os.rename(temporary, path)


class Agent:
    def __init__(self, args):
        self.args = args
        self.taken = False

    async def handle(self, request):
        if not request.path.startswith("/ws/device") or request.path.startswith(
            "/ws/device-egress"
        ):
            return web.Response(status=404, text="no route")
        ws = web.WebSocketResponse(max_msg_size=64 << 20)
        await ws.prepare(request)
        if self.taken:
            await ws.close()
            return ws
        self.taken = True
        await self.drive(ws)
        async for _ in ws:
            pass
        return ws

    async def drive(self, ws):
        args = self.args
        # The program's hello comes first; commands before it would be early.
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            if json.loads(msg.data).get("type") == "device.hello":
                break
        else:
            return
        while args.go and not os.path.exists(args.go):
            await asyncio.sleep(0.02)
        result = {"answers": 0, "busy": 0, "errors": 0, "first_error": None}
        sent = 0
        open_ids = set()

        async def send_next():
            nonlocal sent
            ident = str(sent)
            sent += 1
            open_ids.add(ident)
            await ws.send_str(
                json.dumps(
                    {"type": "fs.command", "id": ident, "action": "stat", "path": args.path}
                )
            )

        while sent < args.commands and len(open_ids) < args.in_flight:
            await send_next()
        async for msg in ws:
            if msg.type != WSMsgType.TEXT:
                continue
            answer = json.loads(msg.data)
            if answer.get("type") != "fs.result" or answer.get("id") not in open_ids:
                continue
            open_ids.discard(answer["id"])
            # The next command goes out as soon as the answer is in.
            if sent < args.commands:
                await send_next()
            result["answers"] += 1
            if answer.get("code") == "busy":
                result["busy"] += 1
            elif "error" in answer:
                result["errors"] += 1
            if "error" in answer and result["first_error"] is None:
                result["first_error"] = answer
            if not open_ids:
                break
        write_result(args.result, result)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--commands", type=int, required=True)
    parser.add_argument("--in-flight", type=int, default=16)
    parser.add_argument("--path", required=True)
    parser.add_argument("--result", required=True)
    parser.add_argument("--go", default="")
    args = parser.parse_args()

    app = web.Application()
    app.router.add_route("*", "/{tail:.*}", Agent(args).handle)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = loopback_socket()
    site = web.SockSite(runner, sock)
    await site.start()
    print(sock.getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
