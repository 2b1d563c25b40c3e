#!/usr/bin/python3
"""A WebSocket echo server over TLS pinned to one protocol version.

    wss_echo.py CERT KEY 1.2|1.3

Serves on 127.0.0.1 and a free port; prints "READY <port>", then for each connection
"CONNECTED <TLS version>", and sends every message back as it came. Ends when stdin closes.
"""

import asyncio
import ssl
import sys

import websockets


async def main(cert, key, version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    pinned = ssl.TLSVersion.TLSv1_2 if version == "1.2" else ssl.TLSVersion.TLSv1_3
    ctx.minimum_version = pinned
    ctx.maximum_version = pinned

    async def echo(ws, path=None):
        print("CONNECTED", ws.transport.get_extra_info("ssl_object").version(), flush=True)
        try:
            async for msg in ws:
                await ws.send(msg)
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(echo, "127.0.0.1", 0, ssl=ctx) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print("READY", port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
