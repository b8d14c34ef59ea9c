#!/usr/bin/python3
"""The service's end of the screen socket, for the screen stream's tests.

Listens on a free loopback port and prints it. Every connection gets a record
in the file given by --out, one JSON object a line, flushed at once:
  {"conn": n, "event": "hello", "msg": {...}}    the hello as it came
  {"conn": n, "event": "frame", ...}             a frame, decoded with Pillow:
      seq, ts_ms, tile, view, display_id, width, height, logical_w,
      logical_h, decoded ([w, h] of the decoded picture), centre ([r, g, b]
      of its middle pixel), decoded_at (CLOCK_MONOTONIC seconds once decoded)
  {"conn": n, "event": "bad_frame", "why": ...}  a frame that did not decode
  {"conn": n, "event": "pong"}                   a pong the device sent
  {"conn": n, "event": "closed"}                 the connection ended

The query of the socket's address says how this end behaves ("mode"):
  ack        (default) ready at once, acknowledges every frame it decoded
  stall      ready at once, never acknowledges
  garbage    as ack, but sends text that is no JSON, a JSON list, a binary
             message, unknown types, a negative and a textual "seq" and a
             "ping" around the ready and after every frame
  silent     never sends ready
  close4003, close4004
             closes with that code when the hello arrives
  ready_after=SECONDS
             sends ready that long after the hello
  stop_after=N
             sends "screen.stop" after the Nth frame
  close_after=N&code=C
             closes with code C after the Nth frame
"""

import argparse
import asyncio
import base64
import io
import json
import sys
import time
import urllib.parse

import websockets
from PIL import Image

OUT = None
COUNT = 0


def record(conn, event, **fields):
    fields.update({"conn": conn, "event": event})
    OUT.write(json.dumps(fields) + "\n")
    OUT.flush()


async def garbage(ws):
    for m in ["not json", "[1, 2]", json.dumps({"type": 5}), json.dumps({"type": "nonsense"}),
              json.dumps({"type": "screen.ack", "seq": -4}),
              json.dumps({"type": "screen.ack", "seq": "7"}),
              json.dumps({"type": "ping"})]:
        await ws.send(m)
    await ws.send(b"\x00\x01binary")


def decode(msg):
    data = base64.b64decode(msg["data"], validate=True)
    img = Image.open(io.BytesIO(data))
    if img.format != "JPEG":
        raise ValueError("not a JPEG: %s" % img.format)
    img.load()  # every pixel decoded, whatever is read of it afterwards
    # A copy only for a picture that is not RGB already: on a loaded machine an
    # 8 MB copy of a full-screen frame costs the viewer more than the decoding.
    if img.mode != "RGB":
        img = img.convert("RGB")
    return list(img.size), list(img.getpixel((img.width // 2, img.height // 2)))


async def handler(ws):
    global COUNT
    COUNT += 1
    conn = COUNT
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(ws.path).query)
    mode = query.get("mode", ["ack"])[0]
    stop_after = int(query.get("stop_after", ["0"])[0])
    close_after = int(query.get("close_after", ["0"])[0])
    close_code = int(query.get("code", ["1000"])[0])
    ready_after = float(query.get("ready_after", ["0"])[0])
    frames = 0
    try:
        async for raw in ws:
            if isinstance(raw, bytes):
                continue
            try:
                msg = json.loads(raw)
            except ValueError:
                record(conn, "not_json", text=raw[:200])
                continue
            kind = msg.get("type")
            if kind == "screen.hello":
                record(conn, "hello", msg=msg)
                if mode.startswith("close"):
                    await ws.close(int(mode[5:]), "refused")
                    return
                if mode == "silent":
                    continue
                if mode == "garbage":
                    await garbage(ws)
                if ready_after > 0:
                    await asyncio.sleep(ready_after)
                await ws.send(json.dumps({"type": "screen.ready"}))
            elif kind == "pong":
                record(conn, "pong")
            elif kind == "screen.frame":
                frames += 1
                fields = {k: msg.get(k) for k in ("seq", "ts_ms", "tile", "view", "display_id",
                                                  "width", "height", "logical_w", "logical_h")}
                try:
                    size, centre = decode(msg)
                    record(conn, "frame", decoded=size, centre=centre,
                           decoded_at=time.monotonic(), **fields)
                except Exception as e:  # noqa: BLE001 - any failure is the finding
                    record(conn, "bad_frame", why=str(e), **fields)
                    continue
                if mode == "garbage":
                    await garbage(ws)
                if mode != "stall":
                    await ws.send(json.dumps({"type": "screen.ack", "seq": msg.get("seq")}))
                if stop_after and frames == stop_after:
                    await ws.send(json.dumps({"type": "screen.stop"}))
                if close_after and frames == close_after:
                    await ws.close(close_code, "bye")
                    return
            else:
                record(conn, "other", msg=msg)
    except websockets.ConnectionClosed:
        pass
    finally:
        record(conn, "closed")


async def main():
    global OUT
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    OUT = open(args.out, "a", encoding="utf-8")
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=64 << 20,
                                ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
