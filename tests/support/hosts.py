"""Running host programs (examples, sarvikcat) under test, and the peers they talk to.

Every wait is bounded by WAIT seconds; every program and peer is stopped by the test that made it.
Peers listen on 127.0.0.1 on ports the system picks; readiness is a printed line or a successful
connect, never a sleep.
"""

import asyncio
import http.server
import json
import os
import socket
import subprocess
import threading
import time

import websockets

WAIT = 10.0


def binary(env_name, name):
    """Path of a built program; the directory comes from the environment variable env_name."""
    return os.path.join(os.environ[env_name], name)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=WAIT):
    """Waits until something accepts connections on 127.0.0.1:port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise TimeoutError(f"nothing listens on port {port}")
            time.sleep(0.02)


class Stream:
    """Collects what a pipe delivers, in the background, for waiting on a needle."""

    def __init__(self, pipe):
        self.data = b""
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._pump, args=(pipe,), daemon=True)
        self._thread.start()

    def _pump(self, pipe):
        while True:
            chunk = pipe.read1(65536)
            with self._cond:
                if not chunk:
                    self._closed = True
                    self._cond.notify_all()
                    return
                self.data += chunk
                self._cond.notify_all()

    def wait_for(self, needle, timeout=WAIT):
        """Waits until the collected bytes contain needle (bytes or str)."""
        if isinstance(needle, str):
            needle = needle.encode()
        with self._cond:
            ok = self._cond.wait_for(lambda: needle in self.data or self._closed, timeout)
            if needle not in self.data:
                why = "stream closed" if ok else "timed out"
                raise AssertionError(f"{why} waiting for {needle!r}; got {self.data!r}")

    def wait_closed(self, timeout=WAIT):
        self._thread.join(timeout)

    @property
    def text(self):
        return self.data.decode("utf-8", "replace")


class Program:
    """A program under test with piped stdin, stdout and stderr."""

    def __init__(self, args, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.args = args
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env)
        self.out = Stream(self.proc.stdout)
        self.err = Stream(self.proc.stderr)

    def write(self, data):
        self.proc.stdin.write(data.encode() if isinstance(data, str) else data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def finish(self, timeout=WAIT):
        """Waits for the program to exit by itself and returns its exit status."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"{self.args} did not exit; stderr: {self.err.text}")
        self.out.wait_closed()
        self.err.wait_closed()
        return code

    def terminate(self, timeout=WAIT):
        """SIGTERM, then finish()."""
        self.proc.terminate()
        return self.finish(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()


class WsPeer:
    """A Python `websockets` server in a thread. `handler(ws)` is an async function; the
    default answers each message with "echo:" + message. Records the messages it received."""

    def __init__(self, handler=None, subprotocols=None):
        self.received = []
        self.subprotocol = None  # what the last connection settled on
        self._subprotocols = subprotocols
        self._handler = handler or self._echo
        self._loop = asyncio.new_event_loop()
        ready = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self._thread.start()
        if not ready.wait(WAIT):
            raise TimeoutError("websockets peer did not start")
        self.url = f"ws://127.0.0.1:{self.port}/chat"

    async def _echo(self, ws):
        async for message in ws:
            self.received.append(message)
            await ws.send("echo:" + message if isinstance(message, str) else b"echo:" + message)

    def _run(self, ready):
        asyncio.set_event_loop(self._loop)

        async def handler(ws, path=None):
            self.subprotocol = ws.subprotocol
            await self._handler(ws)

        self._server = self._loop.run_until_complete(
            websockets.serve(handler, "127.0.0.1", 0, subprotocols=self._subprotocols))
        self.port = self._server.sockets[0].getsockname()[1]
        ready.set()
        self._loop.run_forever()

    def close(self):
        async def stop():
            self._server.close()
            await self._server.wait_closed()

        asyncio.run_coroutine_threadsafe(stop(), self._loop).result(WAIT)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(WAIT)


def ws_talk(url, script, timeout=WAIT):
    """Runs `script(ws)` (async) against a WebSocket server with the websockets client."""

    async def run():
        async with websockets.connect(url, open_timeout=timeout) as ws:
            return await asyncio.wait_for(script(ws), timeout)

    return asyncio.run(run())


class HttpPeer:
    """A Python HTTP/1.1 server in a thread that answers every request with JSON describing it
    (method, path, headers, body); paths starting with /status/NNN answer with that status."""

    def __init__(self):
        self.requests = []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _answer(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                seen = {"method": self.command, "path": self.path,
                        "headers": {k.lower(): v for k, v in self.headers.items()},
                        "body": body.decode("utf-8", "replace")}
                peer.requests.append(seen)
                status = 200
                if self.path.startswith("/status/"):
                    status = int(self.path.split("/")[2])
                out = json.dumps(seen).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("x-peer", "python")
                self.send_header("content-length", str(len(out)))
                self.end_headers()
                self.wfile.write(out)

            do_GET = do_POST = do_PUT = _answer

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(WAIT)


def curl(*args, timeout=WAIT):
    """Runs curl; returns (exit status, stdout bytes)."""
    r = subprocess.run(["curl", "-sS", "--max-time", str(int(timeout)), *args],
                       capture_output=True, timeout=timeout + 5)
    return r.returncode, r.stdout
