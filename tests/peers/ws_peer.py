#!/usr/bin/python3
"""A WebSocket peer for the tests, built on the Python websockets library.

    ws_peer.py server [--tls CERT KEY] [--subprotocols A,B]
                                         serve on 127.0.0.1 (a free port); prints "READY <port>"
    ws_peer.py client URL [--subprotocols A,B] [--ca FILE] [--tls-max 1.2|1.3]
                                         connect to URL; prints "READY", or "REFUSED <exception
                                         name> <text>" when the connection or TLS fails; a wss
                                         URL is verified against the CA in FILE only (offering
                                         ALPN http/1.1), at most TLS 1.2 or 1.3 when given
    ws_peer.py load URL CONNS COUNT      CONNS connections at once; on each, send COUNT texts
                                         "<conn>:<n>" (at most 50 unanswered) and expect them
                                         back in order as binary messages; prints "OK" or
                                         "FAIL <why>", then exits

In server and client mode the peer then runs commands read from stdin, one per line, on its
connection (a server takes one connection, and prints "CONNECTED <path> <header names>" for it):

    text HEX | binary HEX   send a text / binary message (payload hex-encoded)
    fill SIZE               send a binary message of SIZE bytes (bytes i % 251)
    fragments SIZE COUNT    the same message in COUNT fragments of equal size (the last one
                            takes the rest)
    recv                    print the next message: "text HEX" / "binary HEX", or
                            "digest text|binary LENGTH SHA256" when longer than 64 bytes
    ping                    send a ping and wait for its pong; prints "pong"
    close                   close with code 1000 and wait for the close handshake; prints "closed"
    close_with CODE HEX     close with CODE and the reason (hex-encoded); prints "closed"
    wait_closed             wait for the connection to end; prints "closed CODE" (1005: the
                            close frame had no code, 1006: there was no close frame)
    wait_closed_reason      the same, then the reason hex-encoded: "closed CODE HEX"
    header NAME             print the request's (server) or answer's (client) header NAME:
                            "header VALUE", or "header -" when it has none
    subprotocol             print the subprotocol chosen: "subprotocol NAME" or "subprotocol -"
    tls                     print the TLS version and ALPN protocol: "tls TLSv1.3 http/1.1"
                            ("-" for none), or "tls -" on a plain connection
    eof                     end the TCP stream (FIN) without a close frame
    echo N                  send the next N messages back as they came
    exit                    end the peer

A failed command prints "error <exception name>". Output is flushed line by line.
"""

import asyncio
import hashlib
import ssl
import sys

import websockets


def say(*parts):
    print(*parts, flush=True)


def show(msg):
    kind = "text" if isinstance(msg, str) else "binary"
    data = msg.encode() if isinstance(msg, str) else msg
    if len(data) > 64:
        say("digest", kind, len(data), hashlib.sha256(data).hexdigest())
    else:
        say(kind, data.hex())


def pattern(size):
    return bytes(i % 251 for i in range(251)) * (size // 251) + bytes(range(size % 251))


async def stdin_lines():
    loop = asyncio.get_running_loop()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        yield line.strip()


async def run_commands(ws):
    async for line in stdin_lines():
        if not line:
            continue
        cmd, _, arg = line.partition(" ")
        try:
            if cmd == "text":
                await ws.send(bytes.fromhex(arg).decode())
            elif cmd == "binary":
                await ws.send(bytes.fromhex(arg))
            elif cmd == "fill":
                await ws.send(pattern(int(arg)))
            elif cmd == "fragments":
                size, count = (int(x) for x in arg.split())
                data, step = pattern(size), size // count
                await ws.send([data[i * step:(i + 1) * step if i < count - 1 else size]
                               for i in range(count)])
            elif cmd == "recv":
                show(await ws.recv())
            elif cmd == "ping":
                await (await ws.ping())
                say("pong")
            elif cmd == "close":
                await ws.close(1000)
                say("closed")
            elif cmd == "close_with":
                code, _, reason = arg.partition(" ")
                await ws.close(int(code), bytes.fromhex(reason).decode())
                say("closed")
            elif cmd == "wait_closed":
                await ws.wait_closed()
                say("closed", ws.close_code)
            elif cmd == "wait_closed_reason":
                await ws.wait_closed()
                say("closed", ws.close_code, ws.close_reason.encode().hex())
            elif cmd == "header":
                # What the other side sent: a server's request, a client's answer.
                headers = ws.request_headers if MODE == "server" else ws.response_headers
                say("header", headers.get(arg, "-"))
            elif cmd == "subprotocol":
                say("subprotocol", ws.subprotocol or "-")
            elif cmd == "tls":
                tls = ws.transport.get_extra_info("ssl_object")
                if tls is None:
                    say("tls -")
                else:
                    say("tls", tls.version(), tls.selected_alpn_protocol() or "-")
            elif cmd == "eof":
                ws.transport.close()
                say("eof")
            elif cmd == "echo":
                for _ in range(int(arg)):
                    await ws.send(await ws.recv())
                say("echoed")
            elif cmd == "exit":
                return
            else:
                say("error unknown-command")
        except Exception as e:  # reported to the test, which decides
            say("error", type(e).__name__)


def subprotocols(args):
    """The list after --subprotocols, or None."""
    if "--subprotocols" not in args:
        return None
    return args[args.index("--subprotocols") + 1].split(",")


async def server(args):
    context = None
    if args[:1] == ["--tls"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[1], args[2])
    done = asyncio.get_running_loop().create_future()

    async def handler(ws, path):
        if done.done():
            return
        names = ",".join(k.lower() for k in ws.request_headers.keys())
        say("CONNECTED", path, names)
        await run_commands(ws)
        if not done.done():
            done.set_result(None)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, max_size=None,
                                ping_interval=None, compression=None,
                                subprotocols=subprotocols(args)) as srv:
        say("READY", srv.sockets[0].getsockname()[1])
        await done


def option(args, name):
    """The value after `name`, or None."""
    return args[args.index(name) + 1] if name in args else None


def client_tls(args):
    """The TLS context of a wss client: the CA given, ALPN http/1.1, an optional top version."""
    if not args[0].startswith("wss:"):
        return None
    context = ssl.create_default_context(cafile=option(args, "--ca"))
    context.set_alpn_protocols(["http/1.1"])
    top = option(args, "--tls-max")
    if top:
        context.maximum_version = {"1.2": ssl.TLSVersion.TLSv1_2,
                                   "1.3": ssl.TLSVersion.TLSv1_3}[top]
    return context


async def client(args):
    try:
        ws = await websockets.connect(args[0], max_size=None, ping_interval=None,
                                      subprotocols=subprotocols(args), ssl=client_tls(args))
    except (OSError, websockets.exceptions.WebSocketException) as e:
        say("REFUSED", type(e).__name__, e)
        return
    try:
        say("READY")
        await run_commands(ws)
    finally:
        await ws.close()


async def load(args):
    url, conns, count = args[0], int(args[1]), int(args[2])

    async def one(c):
        async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
            window = asyncio.Semaphore(50)

            async def send_all():
                for n in range(count):
                    await window.acquire()
                    await ws.send(f"{c}:{n}")
            sender = asyncio.create_task(send_all())
            for n in range(count):
                got = await ws.recv()
                window.release()
                if got != f"{c}:{n}".encode():
                    raise RuntimeError(f"connection {c} message {n}: {got!r}")
            await sender

    try:
        await asyncio.gather(*(one(c) for c in range(conns)))
        say("OK")
    except Exception as e:
        say("FAIL", type(e).__name__, e)


MODE = ""

if __name__ == "__main__":
    mode, rest = sys.argv[1], sys.argv[2:]
    MODE = mode
    asyncio.run({"server": server, "client": client, "load": load}[mode](rest))
