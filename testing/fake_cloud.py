#!/usr/bin/python3
"""A stand-in for the cloud service that tests script and observe.

Started as `fake_cloud.py --cert FILE --key FILE` (a server certificate for
127.0.0.1). Prints "<public port> <control port>" on one line once both accept
connections, and runs until its standard input closes.

Public port (https and wss on 127.0.0.1): a TCP gate in front of the TLS
server. Each connection is relayed byte for byte to the server, or, while the
test asks for stalls, held: read and discarded, never answered, so the client's
TLS handshake stalls until the test releases it (then it is closed).

On the TLS server:
  GET /ws/device, GET /ws/device/{agent}
      the device websocket. Each upgrade takes the next answer from the upgrade
      queue (an empty queue accepts). Accepted sockets are numbered 1, 2, 3...
      Messages up to any size; pings are answered.
  anything else
      answered from the route queue of its (method, path); the last response of
      a queue repeats; no route: 404 "no route", except GET /app/... (the
      stand-in portal page), GET /api/auth/app-signin (its hand-off page) and
      POST /api/local-cli/session-events (the CLI relay: {"accepted": the
      page's "next"}).
  GET /ws/device-egress, GET /ws/device-egress/{agent}
      the egress websocket, refused with 404 "no route" unless the test queues
      answers or sets a default (POST /egress/upgrades). Accepted egress sockets
      are numbered 1, 2, 3... apart from the device sockets. Each binary message
      the client sends must be exactly one frame: kind (1 byte), stream id and
      payload length (4 bytes each, big-endian), payload.

Events, each with "seq" (1, 2, 3...) and "t" (monotonic milliseconds):
  {"kind": "tcp", "n", "stalled"}                 a connection to the gate
  {"kind": "upgrade", "path", "agent", "query", "headers", "conn"}
                                                  "conn" is null when refused
  {"kind": "message", "conn", "text", "json"}     a text frame; "json" is null
                                                  when the text is not JSON
  {"kind": "binary", "conn", "size"}              a binary frame
  {"kind": "pong", "conn"}                        a pong from the client
  {"kind": "ping", "conn"}                        a ping from the client, once answered
  {"kind": "closed", "conn", "code"}              "code" is the client's close
                                                  code, null when it sent none
  {"kind": "http", "method", "path", "query", "headers", "body", "json"}
  {"kind": "request_held", "method", "path", "bytes"}
                                                  a request body held after its
                                                  first "bytes" (see "hold_request")
  {"kind": "request_incomplete", "method", "path", "bytes", "declared"}
                                                  the client went away before
                                                  the whole body of a held
                                                  request came ("declared": its
                                                  Content-Length)
  {"kind": "egress_upgrade", "path", "query", "conn"}    "conn" is null when refused
  {"kind": "egress_message", "conn", "text", "json"}     a text frame
  {"kind": "egress_frame", "conn", "type", "id", "data"} one frame; "data" in base64
  {"kind": "egress_bad_frame", "conn", "size"}           a binary message that is
                                                         not exactly one frame
  {"kind": "egress_closed", "conn", "code"}
"query" maps each name to its first value; "headers" has lowercase names,
repeated headers joined with ", ".

Answers (upgrade answers and route responses):
  {"accept": true}                                upgrade answers only
  {"status": 403, "body": "text" | "json": value, "headers": {...}}
Either may carry "delay_ms": the wait before answering. A route response
{"drop": true} aborts the connection instead of answering; one with
"stall_body": true sends its status, headers and a first piece of a 1 MiB
body, then nothing more for a minute; one with "hold_body": true sends its
status, headers and the first half of its "body" without a declared length,
then the rest once the test calls POST /release (or after a minute). One with
"hold_request": N reads only the first N bytes of the request's body, then
the rest once the test calls POST /release (or after a minute), and answers
only then.

Control API (plain HTTP on the control port, JSON bodies; 400 for bad input):
  POST /upgrades {"answers": [answer, ...]}       appends to the upgrade queue
  POST /stall    {"count": N}                     holds the next N connections
  POST /release                                   closes every held connection,
                                                  cancels pending stalls and lets
                                                  every held body and held
                                                  request go on
  POST /route    {"method", "path", "responses": [response, ...]}
                                                  replaces that route's queue
  POST /send     {"conn"?, "text": "..." | "json": value, "repeat"?: N}
                 ("repeat": the text N times over, as one message)
  POST /close    {"conn"?, "code": 4001, "reason": "..."} or {"conn"?, "drop": true}
                 (a drop aborts the connection without a close frame)
  POST /ping     {"conn"?}
                 "conn" missing or 0: the newest open socket; 409 when there is
                 no such open socket
  GET  /events?after=SEQ&timeout_ms=T
                 {"events": [every event with seq > SEQ]}, waiting up to T ms
                 for at least one
  GET  /sockets  {"sockets": [ids of the open sockets]}
  POST /egress/upgrades {"answers"?: [answer, ...], "default"?: answer}
                 appends to the egress upgrade queue; "default" answers once
                 the queue is empty
  POST /egress/send {"conn"?, "frames": [{"type", "id", "data"?: base64}, ...]
                     | "raw": base64 | "text": "..."}
                 frames are encoded and sent together as one binary message
  POST /egress/close {"conn"?, "code", "reason"} or {"conn"?, "drop": true}
"""

import argparse
import asyncio
import base64
import collections
import json
import os
import re
import socket
import ssl
import sys
import time

from aiohttp import WSMsgType, web

DEVICE_PATH = re.compile(r"^/ws/device(?:/([^/]+))?$")
EGRESS_PATH = re.compile(r"^/ws/device-egress(?:/([^/]+))?$")
NO_ROUTE = {"status": 404, "body": "no route"}
CLI_EVENTS_PATH = "/api/local-cli/session-events"
# How long a client may take to answer our close frame.
CLOSE_ANSWER_WAIT = 10


class BadRequest(Exception):
    pass


class Events:
    """The numbered record of everything the fake saw, with long-poll waits."""

    def __init__(self):
        self.items = []
        self.waiters = []

    def add(self, kind, **fields):
        event = {"seq": len(self.items) + 1, "t": round(time.monotonic() * 1000, 3), "kind": kind}
        event.update(fields)
        self.items.append(event)
        for waiter in self.waiters:
            if not waiter.done():
                waiter.set_result(None)
        self.waiters.clear()

    async def after(self, seq, timeout):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while len(self.items) <= seq:
            left = deadline - loop.time()
            if left <= 0:
                break
            waiter = loop.create_future()
            self.waiters.append(waiter)
            try:
                await asyncio.wait_for(waiter, left)
            except asyncio.TimeoutError:
                break
        return self.items[seq:]


class Gate:
    """The public port: relays each connection to the TLS server or holds it."""

    def __init__(self, events, backend_port):
        self.events = events
        self.backend_port = backend_port
        self.pending_stalls = 0
        self.held = set()
        self.seen = 0

    async def accept(self, reader, writer):
        self.seen += 1
        stalled = self.pending_stalls > 0
        if stalled:
            self.pending_stalls -= 1
        self.events.add("tcp", n=self.seen, stalled=stalled)
        if stalled:
            await self.hold(reader, writer)
        else:
            await self.relay(reader, writer)

    async def hold(self, reader, writer):
        self.held.add(writer)
        try:
            while await reader.read(65536):
                pass
        except OSError:
            pass
        finally:
            self.held.discard(writer)
            writer.close()

    def release(self):
        self.pending_stalls = 0
        for writer in list(self.held):
            writer.close()  # the holder's read then sees the end

    async def relay(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.backend_port)
        except OSError:
            writer.transport.abort()
            return

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except OSError:
                # A reset on one side resets the other, so a dropped socket
                # looks dropped to the client too.
                dst.transport.abort()
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))


class Socket:
    def __init__(self, conn, ws, request):
        self.conn = conn
        self.ws = ws
        self.request = request
        self.closer = None  # the close this fake started, if any
        self.dropped = False


def header_dict(headers):
    out = {}
    for name in headers.keys():
        out.setdefault(name.lower(), ", ".join(headers.getall(name)))
    return out


def query_dict(query):
    return {name: query.get(name) for name in query.keys()}


def parse_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


async def wait_delay(answer):
    delay = answer.get("delay_ms", 0)
    if delay:
        await asyncio.sleep(delay / 1000)


# The service's portal as far as the window's frame protocol goes: it reports its boot
# to the window, keeps every message the window sent in `window.got`, acknowledges
# refresh requests, and lets a test speak for it through `window.send`. The hand-off
# page takes the session from its address ("#" and the session JSON in base64url) as
# the real one does, and goes on to the portal. Only the app page may frame either.
PORTAL_HEADERS = {"Content-Security-Policy": "frame-ancestors 'self' http://rizodiv.localhost"}
PORTAL_PAGE = """<!doctype html><meta charset="utf-8"><title>portal</title><script>
window.got = [];
window.send = (m) => parent.postMessage(Object.assign({ type: 'nimbrook-app' }, m), '*');
addEventListener('message', (e) => {
  if (e.source !== parent || !e.data || e.data.type !== 'nimbrook-app') return;
  got.push(e.data);
  if (e.data.op === 'refresh-view') send({ op: 'refresh-starting', id: e.data.id });
});
send({ op: 'boot', path: location.pathname, token: localStorage.getItem('nimbrook_token') !== null,
  keys: localStorage.length, nav: 'navigate' });
</script><p>portal</p>"""
HANDOFF_PAGE = """<!doctype html><meta charset="utf-8"><title>signing in</title><script>
try {
  const session = JSON.parse(atob(location.hash.slice(1).replace(/-/g, '+').replace(/_/g, '/')));
  if (session && typeof session.token === 'string') localStorage.setItem('nimbrook_token', session.token);
} catch (e) {}
location.replace('/app/');
</script>"""


def encode_json(value):
    return json.dumps(value, separators=(",", ":")).encode()


def make_response(answer):
    """A scripted answer as an HTTP response."""
    headers = dict(answer.get("headers", {}))
    if "json" in answer:
        body = answer.get("_encoded") or encode_json(answer["json"])
        headers.setdefault("Content-Type", "application/json")
    else:
        body = answer.get("body", "").encode()
        headers.setdefault("Content-Type", "text/plain; charset=utf-8")
    return web.Response(status=int(answer.get("status", 200)), body=body, headers=headers)


class Cloud:
    def __init__(self):
        self.events = Events()
        self.gate = None
        self.upgrades = collections.deque()
        self.routes = {}  # (METHOD, path) -> list of responses, the last one kept
        self.sockets = {}  # conn -> Socket, while open
        self.next_conn = 1
        self.egress_upgrades = collections.deque()
        self.egress_default = NO_ROUTE
        self.egress_sockets = {}  # conn -> Socket, while open
        self.next_egress = 1
        self.held_bodies = set()  # an event per body held half-sent

    # --- the TLS server ---

    async def serve(self, request):
        match = DEVICE_PATH.match(request.path)
        if request.method == "GET" and match:
            return await self.device_socket(request, match.group(1))
        if request.method == "GET" and EGRESS_PATH.match(request.path):
            return await self.egress_socket(request)
        return await self.scripted_route(request)

    async def egress_socket(self, request):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        answer = self.egress_upgrades.popleft() if self.egress_upgrades else self.egress_default
        conn = None
        if answer.get("accept") and ws.can_prepare(request).ok:
            conn = self.next_egress
            self.next_egress += 1
        self.events.add("egress_upgrade", conn=conn, path=request.path,
                        query=query_dict(request.query))
        await wait_delay(answer)
        if conn is None:
            return make_response(answer)
        await ws.prepare(request)
        sock = Socket(conn, ws, request)
        self.egress_sockets[conn] = sock
        code = None
        try:
            while True:
                msg = await ws.receive()
                if msg.type == WSMsgType.TEXT:
                    self.events.add("egress_message", conn=conn, text=msg.data,
                                    json=parse_json(msg.data))
                elif msg.type == WSMsgType.BINARY:
                    self.record_egress_frame(conn, msg.data)
                elif msg.type == WSMsgType.PING:
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.CLOSE:
                    code = msg.data or None
                    break
                elif msg.type == WSMsgType.CLOSING:
                    # Our own close: it sends the frame and reads the answer.
                    if sock.closer is not None:
                        await asyncio.shield(sock.closer)
                    break
                elif msg.type != WSMsgType.PONG:
                    break
        finally:
            del self.egress_sockets[conn]
            self.events.add("egress_closed", conn=conn, code=code)
        return ws

    def record_egress_frame(self, conn, data):
        if len(data) < 9 or int.from_bytes(data[5:9], "big") != len(data) - 9:
            self.events.add("egress_bad_frame", conn=conn, size=len(data))
            return
        self.events.add("egress_frame", conn=conn, type=data[0],
                        id=int.from_bytes(data[1:5], "big"),
                        data=base64.b64encode(data[9:]).decode())

    async def device_socket(self, request, agent):
        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        upgrade = {
            "path": request.path,
            "agent": agent,
            "query": query_dict(request.query),
            "headers": header_dict(request.headers),
        }
        if not ws.can_prepare(request).ok:
            self.events.add("upgrade", conn=None, **upgrade)
            return web.Response(status=400, text="not a websocket upgrade")
        answer = self.upgrades.popleft() if self.upgrades else {"accept": True}
        conn = None
        if answer.get("accept"):
            conn = self.next_conn
            self.next_conn += 1
        self.events.add("upgrade", conn=conn, **upgrade)
        await wait_delay(answer)
        if conn is None:
            return make_response(answer)

        await ws.prepare(request)
        sock = Socket(conn, ws, request)
        self.sockets[conn] = sock
        code = None
        try:
            code = await self.read_socket(sock)
        finally:
            del self.sockets[conn]
            self.events.add("closed", conn=conn, code=code)
        return ws

    async def read_socket(self, sock):
        """Records what the client sends until the socket ends; the client's close code."""
        ws, conn = sock.ws, sock.conn
        while True:
            msg = await ws.receive()
            if msg.type == WSMsgType.TEXT:
                self.events.add("message", conn=conn, text=msg.data, json=parse_json(msg.data))
            elif msg.type == WSMsgType.BINARY:
                self.events.add("binary", conn=conn, size=len(msg.data))
            elif msg.type == WSMsgType.PING:
                await ws.pong(msg.data)
                self.events.add("ping", conn=conn)
            elif msg.type == WSMsgType.PONG:
                self.events.add("pong", conn=conn)
            elif msg.type == WSMsgType.CLOSE:
                # aiohttp has already answered with its own close frame.
                return msg.data or None
            elif msg.type == WSMsgType.CLOSING:
                return await self.read_close_answer(sock)
            else:  # CLOSED, ERROR: the connection ended without a close frame
                return None

    async def read_close_answer(self, sock):
        """After our close frame: what the client sends up to its own close frame.

        aiohttp's close() stops reading once it has broken into another task's
        receive(), so the answer is read from the frame reader underneath.
        """
        if sock.closer is not None:
            await asyncio.shield(sock.closer)
        if sock.dropped:
            return None
        try:
            async with asyncio.timeout(CLOSE_ANSWER_WAIT):
                while True:
                    msg = await sock.ws._reader.read()
                    if msg.type == WSMsgType.TEXT:
                        self.events.add(
                            "message", conn=sock.conn, text=msg.data, json=parse_json(msg.data))
                    elif msg.type == WSMsgType.PONG:
                        self.events.add("pong", conn=sock.conn)
                    elif msg.type == WSMsgType.CLOSE:
                        return msg.data or None
        except Exception:  # the end of the stream, a bad frame or no answer in time
            return None

    async def scripted_route(self, request):
        queue = self.routes.get((request.method, request.path))
        first = queue[0] if queue else {}
        if first.get("hold_request") is not None:
            raw = await self.held_request(request, int(first["hold_request"]))
            if raw is None:
                return web.Response(status=500)  # the client went away
        else:
            raw = await request.read()
        body = raw.decode("utf-8", errors="replace")
        self.events.add(
            "http",
            method=request.method,
            path=request.path,
            query=query_dict(request.query),
            headers=header_dict(request.headers),
            body=body,
            json=parse_json(body) if body else None,
        )
        queue = self.routes.get((request.method, request.path))
        if not queue and request.method == "GET" and request.path.startswith("/app/"):
            return web.Response(text=PORTAL_PAGE, content_type="text/html", headers=PORTAL_HEADERS)
        if not queue and request.method == "GET" and request.path == "/api/auth/app-signin":
            return web.Response(text=HANDOFF_PAGE, content_type="text/html", headers=PORTAL_HEADERS)
        if not queue and request.method == "POST" and request.path == CLI_EVENTS_PATH:
            # The CLI relay takes every event page it is sent.
            page = parse_json(body)
            return web.json_response({"accepted": page.get("next") if isinstance(page, dict) else None})
        if not queue:
            return web.Response(status=404, text="no route")
        answer = queue.pop(0) if len(queue) > 1 else queue[0]
        await wait_delay(answer)
        if answer.get("drop"):
            request.transport.abort()
            return web.Response(status=500)
        if answer.get("stall_body"):
            response = web.StreamResponse(status=int(answer.get("status", 200)),
                                          headers=answer.get("headers", {}))
            response.content_length = 1 << 20
            await response.prepare(request)
            await response.write(b"x" * 1000)
            await asyncio.sleep(60)
            return response
        if answer.get("hold_body"):
            return await self.held_body(request, answer)
        return make_response(answer)

    async def until_released(self):
        """Waits until the test calls POST /release, or a minute."""
        released = asyncio.Event()
        self.held_bodies.add(released)
        try:
            await asyncio.wait_for(released.wait(), 60)
        except asyncio.TimeoutError:
            pass
        finally:
            self.held_bodies.discard(released)

    async def held_request(self, request, n):
        """The request's body, read after a hold past its first n bytes; None
        when the client went away before the whole body came."""
        got = bytearray()
        complete = False
        try:
            got += await request.content.readexactly(n)
            self.events.add("request_held", method=request.method, path=request.path, bytes=n)
            await self.until_released()
            while chunk := await request.content.read(65536):
                got += chunk
            complete = len(got) == (request.content_length or 0)
            return bytes(got) if complete else None
        except asyncio.IncompleteReadError as err:
            got += err.partial
            return None
        except Exception:  # the body ended early; the handler may be cancelled instead
            return None
        finally:
            if not complete:
                self.events.add("request_incomplete", method=request.method, path=request.path,
                                bytes=len(got), declared=request.content_length)

    async def held_body(self, request, answer):
        body = answer.get("body", "").encode()
        response = web.StreamResponse(status=int(answer.get("status", 200)),
                                      headers=answer.get("headers", {}))
        response.enable_chunked_encoding()
        await response.prepare(request)
        await response.write(body[:len(body) // 2])
        await self.until_released()
        try:
            await response.write(body[len(body) // 2:])
            await response.write_eof()
        except ConnectionResetError:
            pass  # the client gave up meanwhile
        return response

    # --- the control API ---

    def open_socket(self, body, table=None):
        table = self.sockets if table is None else table
        conn = body.get("conn") or 0
        if not isinstance(conn, int):
            raise BadRequest("conn must be a whole number")
        if conn == 0:
            open_ids = [c for c, s in table.items() if not s.ws.closed]
            return table[max(open_ids)] if open_ids else None
        sock = table.get(conn)
        return sock if sock is not None and not sock.ws.closed else None

    async def control(self, request):
        try:
            body = {}
            if request.method == "POST" and request.can_read_body:
                body = await request.json()
                if not isinstance(body, dict):
                    raise BadRequest("the body must be a JSON object")
            handler = CONTROL.get((request.method, request.path))
            if handler is None:
                return web.json_response({"error": "no such control call"}, status=404)
            return await handler(self, request, body)
        except (BadRequest, ValueError, KeyError, TypeError) as err:
            return web.json_response({"error": f"bad request: {err!r}"}, status=400)

    async def post_upgrades(self, request, body):
        answers = body["answers"]
        if not isinstance(answers, list) or not all(isinstance(a, dict) for a in answers):
            raise BadRequest("answers must be a list of objects")
        self.upgrades.extend(answers)
        return ok()

    async def post_stall(self, request, body):
        self.gate.pending_stalls = int(body["count"])
        return ok()

    async def post_release(self, request, body):
        self.gate.release()
        for released in list(self.held_bodies):
            released.set()
        return ok()

    async def post_route(self, request, body):
        responses = body["responses"]
        if not isinstance(responses, list) or not all(isinstance(r, dict) for r in responses):
            raise BadRequest("responses must be a list of objects")
        # Bodies are encoded once here, so a long run of large pages costs
        # each request no more than its sending.
        for answer in responses:
            if "json" in answer:
                answer["_encoded"] = encode_json(answer["json"])
        self.routes[(str(body["method"]).upper(), str(body["path"]))] = list(responses)
        return ok()

    async def post_send(self, request, body):
        if "json" in body:
            text = json.dumps(body["json"], separators=(",", ":"))
        else:
            text = str(body["text"])
        repeat = body.get("repeat", 1)
        if not isinstance(repeat, int) or isinstance(repeat, bool) or repeat < 1:
            raise BadRequest("repeat must be a whole number above 0")
        # A large message is made here rather than carried through the control call.
        text = text * repeat
        sock = self.open_socket(body)
        if sock is None:
            return no_socket()
        try:
            await sock.ws.send_str(text)
        except (ConnectionError, RuntimeError):
            return no_socket()
        return ok()

    async def post_egress_upgrades(self, request, body):
        answers = body.get("answers", [])
        if not isinstance(answers, list) or not all(isinstance(a, dict) for a in answers):
            raise BadRequest("answers must be a list of objects")
        self.egress_upgrades.extend(answers)
        if "default" in body:
            if not isinstance(body["default"], dict):
                raise BadRequest("default must be an object")
            self.egress_default = body["default"]
        return ok()

    async def post_egress_send(self, request, body):
        sock = self.open_socket(body, self.egress_sockets)
        if sock is None:
            return no_socket()
        try:
            if "text" in body:
                await sock.ws.send_str(str(body["text"]))
                return ok()
            if "raw" in body:
                message = base64.b64decode(body["raw"])
            else:
                message = b""
                for frame in body["frames"]:
                    data = base64.b64decode(frame.get("data", ""))
                    message += bytes([int(frame["type"])]) + int(frame["id"]).to_bytes(4, "big")
                    message += len(data).to_bytes(4, "big") + data
            await sock.ws.send_bytes(message)
        except (ConnectionError, RuntimeError):
            return no_socket()
        return ok()

    async def post_egress_close(self, request, body):
        return await self.post_close(request, body, self.egress_sockets)

    async def post_close(self, request, body, table=None):
        sock = self.open_socket(body, table)
        if sock is None:
            return no_socket()
        if body.get("drop"):
            sock.dropped = True
            sock.request.transport.abort()
            return ok()
        code = int(body.get("code", 1000))
        reason = str(body.get("reason", "")).encode()
        # The close waits for the client's answer; the reading task reports it.
        sock.closer = asyncio.ensure_future(sock.ws.close(code=code, message=reason))
        return ok()

    async def post_ping(self, request, body):
        sock = self.open_socket(body)
        if sock is None:
            return no_socket()
        try:
            await sock.ws.ping()
        except (ConnectionError, RuntimeError):
            return no_socket()
        return ok()

    async def get_events(self, request, body):
        after = int(request.query.get("after", "0"))
        timeout = int(request.query.get("timeout_ms", "0")) / 1000
        return web.json_response({"events": await self.events.after(max(after, 0), timeout)})

    async def get_sockets(self, request, body):
        ids = sorted(c for c, s in self.sockets.items() if not s.ws.closed)
        return web.json_response({"sockets": ids})


CONTROL = {
    ("POST", "/upgrades"): Cloud.post_upgrades,
    ("POST", "/stall"): Cloud.post_stall,
    ("POST", "/release"): Cloud.post_release,
    ("POST", "/route"): Cloud.post_route,
    ("POST", "/send"): Cloud.post_send,
    ("POST", "/close"): Cloud.post_close,
    ("POST", "/ping"): Cloud.post_ping,
    ("GET", "/events"): Cloud.get_events,
    ("GET", "/sockets"): Cloud.get_sockets,
    ("POST", "/egress/upgrades"): Cloud.post_egress_upgrades,
    ("POST", "/egress/send"): Cloud.post_egress_send,
    ("POST", "/egress/close"): Cloud.post_egress_close,
}


def ok():
    return web.json_response({"ok": True})


def no_socket():
    return web.json_response({"error": "no such open socket"}, status=409)


def loopback_socket():
    # Named as TCP, so asyncio turns Nagle's algorithm off on every accepted
    # connection (it does so only for sockets whose protocol says TCP): the
    # gate relays an answer in pieces, and a small last piece held back for
    # the client's delayed acknowledgement cost each exchange some 40 ms.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


async def start_app(handler, tls=None):
    app = web.Application(client_max_size=1 << 30)
    app.router.add_route("*", "/{tail:.*}", handler)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    sock = loopback_socket()
    await web.SockSite(runner, sock, ssl_context=tls).start()
    return sock.getsockname()[1]


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)

    cloud = Cloud()
    backend_port = await start_app(cloud.serve, tls)
    control_port = await start_app(cloud.control)
    cloud.gate = Gate(cloud.events, backend_port)
    gate = await asyncio.start_server(cloud.gate.accept, sock=loopback_socket())
    public_port = gate.sockets[0].getsockname()[1]
    print(f"{public_port} {control_port}", flush=True)

    # Ends with the test: its end of our stdin closes.
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    # Nothing is kept, so leave at once rather than wait for open sockets to wind down.
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
