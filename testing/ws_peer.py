#!/usr/bin/python3
"""A websocket server for the websocket client's tests.

Listens on two free loopback ports and prints "<ws port> <silent port>" on one
line: the first speaks websocket (TLS when --cert and --key are given), the
second accepts TCP connections and never answers, for dial timeouts.

Paths on the websocket port:
  /echo           sends every message back as it came (text or binary)
  /headers        sends the value of the request's X-Probe header, then echoes
  /refuse         answers the upgrade with 401 and the body "no entry for you"
  /big?n=N        sends one text message of N bytes, then waits
  /ping-echo      echoes every message and pings after each; the message
                  "done" is answered with "pongs ok" once every ping was
                  answered
  /close          sends a close frame 4001 "bye now"
  /close-reset    the same, then resets the connection instead of finishing
                  the closing handshake
"""

import argparse
import asyncio
import http
import socket
import ssl
import struct
import sys
import urllib.parse

import websockets

REFUSE_BODY = b"no entry for you"


async def process_request(path, headers):
    if urllib.parse.urlsplit(path).path == "/refuse":
        return http.HTTPStatus.UNAUTHORIZED, [("Content-Type", "text/plain")], REFUSE_BODY
    return None


async def handler(ws):
    url = urllib.parse.urlsplit(ws.path)
    query = urllib.parse.parse_qs(url.query)
    if url.path == "/headers":
        await ws.send(ws.request_headers.get("X-Probe", ""))
    elif url.path == "/big":
        await ws.send("x" * int(query["n"][0]))
        await ws.wait_closed()
        return
    elif url.path == "/ping-echo":
        pongs = []
        async for message in ws:
            if message == "done":
                await asyncio.wait_for(asyncio.gather(*pongs), 10)
                await ws.send("pongs ok")
                continue
            await ws.send(message)
            pongs.append(await ws.ping())
        return
    elif url.path == "/close":
        await ws.close(4001, "bye now")
        return
    elif url.path == "/close-reset":
        # Sends the close frame, gives the client time to read it, then drops
        # the connection with a reset (zero linger) instead of answering.
        # The library must not see the client's answer, or it would end the
        # connection cleanly itself.
        ws.transport.pause_reading()
        await ws.write_close_frame(websockets.frames.Close(4001, "bye now"))
        await asyncio.sleep(0.2)
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()
        return
    elif url.path == "/reset":
        # The connection dies without a close frame, as when the network drops it.
        sock = ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()
        return
    async for message in ws:
        await ws.send(message)


async def silent(reader, writer):
    await reader.read()
    writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    server = await websockets.serve(
        handler, "127.0.0.1", 0, ssl=tls, process_request=process_request, max_size=None
    )
    quiet = await asyncio.start_server(silent, "127.0.0.1", 0)
    ws_port = server.sockets[0].getsockname()[1]
    quiet_port = quiet.sockets[0].getsockname()[1]
    print(f"{ws_port} {quiet_port}", flush=True)
    # Ends with the test: its end of our stdin closes.
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
