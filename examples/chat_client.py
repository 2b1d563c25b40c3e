#!/usr/bin/env python3
"""A terminal client for the chat of sarvik-demo, on the Python binding.

    chat_client.py PAGE_URL NAME      e.g. chat_client.py http://127.0.0.1:47080/ alice

Like the browser page, it asks the demo's HTTP server for /config.js to learn the WebSocket port,
then joins the chat as NAME. Lines typed on stdin are sent; what the others say is printed. It
leaves when stdin ends. One plain poll loop: stdin, the sockets, a short sleep.
"""

from __future__ import annotations

import json
import os
import re
import select
import sys
from typing import Dict, List, Optional
from urllib.parse import urlsplit

import sarvik

FRAME_MS = 10


def printable(text: str) -> str:
    """The peer's text without control characters, which could steer the terminal."""
    return "".join(c if c.isprintable() else "?" for c in text)


def describe(event: Dict[str, object]) -> Optional[str]:
    name = printable(str(event.get("name", "")))
    kind = event.get("kind")
    if kind == "welcome":
        return f"* you are {name} ({event.get('count')} online)"
    if kind == "join":
        return f"* {name} joined ({event.get('count')} online)"
    if kind == "leave":
        return f"* {name} left ({event.get('count')} online)"
    if kind == "rename":
        return f"* {printable(str(event.get('old', '')))} is now {name}"
    if kind == "chat":
        return f"<{name}> {printable(str(event.get('text', '')))}"
    return None


def fetch_ws_port(ctx: sarvik.Context, page_url: str) -> int:
    """GETs /config.js from the demo's HTTP server and reads the WebSocket port from it."""
    request = ctx.http_get(page_url.rstrip("/") + "/config.js", body_only=True)
    body = b""
    while True:
        status = request.update()
        if status is sarvik.Status.OPEN_HAS_DATA:
            body = request.data
        elif status is sarvik.Status.ERROR:
            raise SystemExit(f"chat_client: {page_url}: {request.text}")
        elif status.final:
            break
        sarvik.sleep_ms(FRAME_MS)
    request.close()
    found = re.search(rb"wsPort:\s*(\d+)", body)
    if not found:
        raise SystemExit(f"chat_client: {page_url} has no chat configuration")
    return int(found.group(1))


def read_lines(pending: bytearray) -> Optional[List[str]]:
    """The complete lines waiting on stdin (without blocking); None once stdin has ended."""
    ready, _, _ = select.select([0], [], [], 0)
    if ready:
        chunk = os.read(0, 4096)
        if not chunk:
            return None
        pending.extend(chunk)
    lines = []
    while b"\n" in pending:
        line, _, rest = bytes(pending).partition(b"\n")
        pending[:] = rest
        lines.append(line.decode("utf-8", "replace"))
    return lines


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: chat_client.py PAGE_URL NAME", file=sys.stderr)
        return 2
    page_url, name = sys.argv[1], sys.argv[2]
    with sarvik.Context() as ctx:
        port = fetch_ws_port(ctx, page_url)
        host = urlsplit(page_url).hostname or "127.0.0.1"
        ws = ctx.open_ws(f"ws://[{host}]:{port}/" if ":" in host else f"ws://{host}:{port}/")
        ws.send("/join " + name)  # queued until connected
        typed = bytearray()
        while True:
            lines = read_lines(typed)
            if lines is None:
                ws.close()
                print("* bye", flush=True)
                return 0
            for line in lines:
                if line.strip() and "\0" not in line:
                    ws.send(line)
            for event in ws.pending():
                if event.status is sarvik.Status.OPEN_HAS_DATA:
                    try:
                        message = json.loads(event.data)
                    except ValueError:
                        message = None
                    shown = describe(message) if isinstance(message, dict) else None
                    if shown:
                        print(shown, flush=True)
                elif event.status is sarvik.Status.ERROR:
                    print(f"chat_client: {event.text}", file=sys.stderr)
                    return 1
                elif event.status.final:
                    print("chat_client: the server closed the chat", file=sys.stderr)
                    return 1
            sarvik.sleep_ms(FRAME_MS)


if __name__ == "__main__":
    sys.exit(main())
