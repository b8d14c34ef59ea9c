#!/usr/bin/python3
"""A small HTTP(S) server that the HTTP client's tests talk to.

Started as `http_peer.py --dir DIR [--plain] [--bind ADDR --port N]`. Without --plain it makes a test
certificate authority at start, writes its certificate to DIR/ca.pem (and an
unrelated authority to DIR/other_ca.pem) and serves TLS with a certificate for
127.0.0.1 and localhost signed by it. It listens on a free loopback port and
prints that port, alone on a line, once it accepts connections.

Endpoints:
  /echo                 any method; answers JSON with the method, the request
                        target, the Host, the headers (in order) and the body
  /status/{code}        answers that status with the header "X-Peer: status"
  /redirect?to=U&code=C answers status C (default 302) with Location U
  /chain/{n}            redirects to /chain/{n-1} (a relative Location) until 0
  /large?size=N         N bytes of "x" (&text=1: English text); with &chunked=1 no Content-Length
  /stall                sends nothing for a minute
  /headers_then_wait?seconds=N  sends its status and headers at once, then
                        nothing for N seconds, then "late" and the end; with
                        &until=PATH the wait also ends once that file exists
  /stall_body           the headers (with "X-Peer: stall_body") and a first
                        piece of the body, then nothing for a minute
  /connection           any method; answers JSON with the number of the
                        connection the request came on (1, 2, 3... in the
                        order first seen) and the body; &close=1: the server
                        closes the connection after the answer, without
                        announcing it; &drop_next=1: the next request on this
                        connection is not answered, the connection is closed
"""

import argparse
import asyncio
import datetime
import gzip
import ipaddress
import json
import os
import socket
import ssl
import sys

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _make_ca(common_name):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name(common_name))
        .issuer_name(_name(common_name))
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def _make_server_cert(ca_key, ca_cert):
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(_name("http peer"))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(
            x509.SubjectAlternativeName([
                x509.DNSName("localhost"),
                # The name tests map onto this server when the client must
                # believe it calls a host on the internet.
                x509.DNSName("upstream.example.com"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
            ]),
            critical=False)
        .add_extension(x509.ExtendedKeyUsage([x509.ExtendedKeyUsageOID.SERVER_AUTH]),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def make_tls_context(directory):
    ca_key, ca_cert = _make_ca("http peer test CA")
    _, other_cert = _make_ca("unrelated test CA")
    key, cert = _make_server_cert(ca_key, ca_cert)
    with open(os.path.join(directory, "ca.pem"), "wb") as f:
        f.write(_pem(ca_cert))
    with open(os.path.join(directory, "other_ca.pem"), "wb") as f:
        f.write(_pem(other_cert))
    cert_path = os.path.join(directory, "server.pem")
    key_path = os.path.join(directory, "server.key")
    with open(cert_path, "wb") as f:
        f.write(_pem(cert))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert_path, key_path)
    return context


async def echo(request):
    body = await request.read()
    return web.json_response({
        "method": request.method,
        "target": str(request.raw_path),
        "host": request.headers.get("Host", ""),
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", errors="replace"),
    })


async def status(request):
    code = int(request.match_info["code"])
    headers = {"X-Peer": "status"}
    if code in (204, 304) or code < 200:
        return web.Response(status=code, headers=headers)
    return web.Response(status=code, headers=headers, text=f"status {code}")


async def redirect(request):
    code = int(request.query.get("code", "302"))
    return web.Response(status=code, headers={"Location": request.query["to"]},
                        text="redirect")


async def chain(request):
    n = int(request.match_info["n"])
    if n <= 0:
        return web.Response(text="end of chain")
    return web.Response(status=302, headers={"Location": f"/chain/{n - 1}"})


# English text for bodies that should read like prose (every letter, spaces, stops).
PROSE = (b"The quick brown fox jumps over the lazy dog, and seven sleepy sheep keep "
         b"still while a sudden storm sweeps past the silent hills. ")


def filler(n, text):
    if not text:
        return b"x" * n
    return (PROSE * (n // len(PROSE) + 1))[:n]


async def large(request):
    size = int(request.query["size"])
    text = request.query.get("text") == "1"
    if request.query.get("chunked") != "1":
        return web.Response(body=filler(size, text))
    response = web.StreamResponse()
    response.enable_chunked_encoding()
    await response.prepare(request)
    step = 64 * 1024
    sent = 0
    while sent < size:
        n = min(step, size - sent)
        await response.write(filler(n, text))
        sent += n
    await response.write_eof()
    return response


async def shaped(request):
    # Echoes the request's Authorization back, after `pad` bytes of filler, in
    # the body and a header; `enc` names the Content-Encoding (gzip is real),
    # `chunked=1` streams the body in 1000-byte writes.
    auth = request.headers.get("Authorization", "").encode("latin-1")
    body = b"x" * int(request.query.get("pad", "0")) + auth + b" end"
    headers = {"Set-Cookie": "session=1", "X-Echo": auth.decode("latin-1")}
    enc = request.query.get("enc", "")
    if enc == "gzip":
        body = gzip.compress(body)
    if enc:
        headers["Content-Encoding"] = enc
    if request.query.get("chunked") != "1":
        return web.Response(body=body, headers=headers)
    response = web.StreamResponse(headers=headers)
    response.enable_chunked_encoding()
    await response.prepare(request)
    for i in range(0, len(body), 1000):
        await response.write(body[i:i + 1000])
    await response.write_eof()
    return response


async def stall(request):
    await asyncio.sleep(60)
    return web.Response(text="too late")


async def headers_then_wait(request):
    response = web.StreamResponse(headers={"X-Peer": "waiting"})
    response.enable_chunked_encoding()
    await response.prepare(request)
    loop = asyncio.get_running_loop()
    end = loop.time() + float(request.query.get("seconds", "60"))
    until = request.query.get("until", "")
    while loop.time() < end and not (until and os.path.exists(until)):
        await asyncio.sleep(min(0.05, max(0.0, end - loop.time())))
    await response.write(b"late")
    await response.write_eof()
    return response


async def stall_body(request):
    response = web.StreamResponse(headers={"X-Peer": "stall_body"})
    response.content_length = 1 << 20
    await response.prepare(request)
    await response.write(b"x" * 1000)
    await asyncio.sleep(60)
    return response


# Every connection a request came on, in order; held so none is forgotten.
CONNECTIONS = []
# Connections whose next request is to be dropped.
DROP_NEXT = []


async def connection(request):
    transport = request.transport
    if any(t is transport for t in DROP_NEXT):
        DROP_NEXT[:] = [t for t in DROP_NEXT if t is not transport]
        transport.close()
        return web.Response(text="dropped")
    number = next((i + 1 for i, t in enumerate(CONNECTIONS) if t is transport), None)
    if number is None:
        CONNECTIONS.append(transport)
        number = len(CONNECTIONS)
    body = await request.read()
    answer = json.dumps({"connection": number,
                         "body": body.decode("utf-8", errors="replace")}).encode()
    response = web.StreamResponse(headers={"Content-Type": "application/json"})
    response.content_length = len(answer)
    await response.prepare(request)
    await response.write(answer)
    await response.write_eof()
    if request.query.get("close") == "1":
        # The answer is complete; the client learns of the close only from the socket.
        transport.close()
    elif request.query.get("drop_next") == "1":
        DROP_NEXT.append(transport)
    return response


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--plain", action="store_true")
    # Another address and port than a free one on 127.0.0.1: a test that runs
    # in a network of its own serves a public-looking address there.
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    tls = None if args.plain else make_tls_context(args.dir)
    app = web.Application(client_max_size=64 << 20)
    app.router.add_route("*", "/echo", echo)
    app.router.add_get("/status/{code}", status)
    app.router.add_route("*", "/redirect", redirect)
    app.router.add_get("/chain/{n}", chain)
    app.router.add_get("/large", large)
    app.router.add_get("/stall", stall)
    app.router.add_get("/headers_then_wait", headers_then_wait)
    app.router.add_get("/stall_body", stall_body)
    app.router.add_get("/shaped", shaped)
    app.router.add_route("*", "/connection", connection)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.bind, args.port))
    site = web.SockSite(runner, sock, ssl_context=tls)
    await site.start()
    print(sock.getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
