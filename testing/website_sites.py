#!/usr/bin/python3
"""Fixture sites for the website session tests.

Started as `website_sites.py --dir DIR`: serves the files of DIR over TLS with a
certificate from a test authority made at start (the browser under test ignores
certificate errors), on a free loopback port that it prints, alone on a line,
once it accepts connections. Files are read at each request, so a test may write
its pages after the start.
"""

import argparse
import asyncio
import os
import sys

from aiohttp import web

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_peer import make_tls_context  # noqa: E402


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    # Another loopback address keeps the pages apart from a fake service on 127.0.0.1.
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    root = os.path.realpath(args.dir)
    tls = make_tls_context(args.dir)

    async def page(request):
        path = os.path.realpath(os.path.join(root, request.match_info["name"]))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return web.Response(status=404, text="no such page")
        with open(path, "rb") as f:
            return web.Response(body=f.read(), content_type="text/html",
                                headers={"Cache-Control": "no-store"})

    app = web.Application()
    app.router.add_get("/{name:.+}", page)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.host, 0, ssl_context=tls)
    await site.start()
    # Port 0 lets the system choose; the listening socket says which.
    print(site._server.sockets[0].getsockname()[1], flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
