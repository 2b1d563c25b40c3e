#!/usr/bin/python3
"""WebSocket load against an echo server: many connections, each sending numbered messages and
checking that every one comes back whole and in order.

    ws_load.py URL CONNS COUNT [WINDOW]

Opens CONNS connections (at most 200 handshakes at a time). On each, sends COUNT messages,
alternating text and binary (see payload), with at most WINDOW (default 50) unanswered; message i of
connection c is payload(c, i) below. The server must send each back (as binary) in order.
Prints "CONNECTED n" once all are open, then "OK <messages> <seconds>" or "FAIL <why>", and exits.
"""

import asyncio
import sys
import time

import websockets


def payload(c, i):
    """Even messages are ASCII (sent as text), odd ones any bytes (sent as binary)."""
    head = f"{c}:{i}:".encode()
    size = 1 + (c * 31 + i * 17) % 1500
    if i % 2 == 0:
        return head + bytes(32 + (c + i + k) % 95 for k in range(size))
    return head + bytes((c + i + k) % 256 for k in range(size))


async def run_connection(url, c, count, window, gate, opened, all_open):
    async with gate:
        ws = await websockets.connect(url, max_size=None, ping_interval=None, close_timeout=5)
    opened.append(c)
    await all_open.wait()
    sent = 0
    received = 0
    credit = asyncio.Semaphore(window)

    async def sender():
        nonlocal sent
        for i in range(count):
            await credit.acquire()
            data = payload(c, i)
            await ws.send(data.decode() if i % 2 == 0 else data)
            sent += 1

    async def receiver():
        nonlocal received
        for i in range(count):
            msg = await ws.recv()
            if isinstance(msg, str):
                msg = msg.encode()
            if msg != payload(c, i):
                raise RuntimeError(f"connection {c} message {i}: got {msg[:20]!r}")
            received += 1
            credit.release()

    await asyncio.gather(sender(), receiver())
    await ws.close()
    return received


async def main(url, conns, count, window):
    gate = asyncio.Semaphore(200)
    opened = []
    all_open = asyncio.Event()
    tasks = [
        asyncio.create_task(run_connection(url, c, count, window, gate, opened, all_open))
        for c in range(conns)
    ]
    while len(opened) < conns:
        done = [t for t in tasks if t.done() and t.exception()]
        if done:
            raise done[0].exception()
        await asyncio.sleep(0.01)
    print("CONNECTED", conns, flush=True)
    start = time.monotonic()
    all_open.set()
    results = await asyncio.gather(*tasks)
    print("OK", sum(results), f"{time.monotonic() - start:.2f}", flush=True)


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                         int(sys.argv[4]) if len(sys.argv) > 4 else 50))
    except Exception as e:  # reported to the test, which fails on anything but OK
        print("FAIL", type(e).__name__, e, flush=True)
        sys.exit(1)
