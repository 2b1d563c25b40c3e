"""The scenarios that the LuaJIT and C# bindings both run, with their peers and the checks of what
each side saw, written once. A language's suite subclasses ScenarioTests, gives it a `start`
fixture (start(scenario, *args) returns the started hosts.Program of that language's scenario
program) and says how its program spells the names it prints."""

import asyncio
import contextlib
import json
import os
import tempfile

import websockets

from conftest import hosts, loopback_listener, recv_exactly


def options_peer(reason):
    """A websockets server for the client-options scenario: it records the Authorization header
    and the offered subprotocols, sends a text and a binary message, records the client's answer
    and closes with 4001 and `reason`. Returns the peer and what it saw."""
    seen = {}

    async def handler(ws):
        seen["auth"] = ws.request_headers.get("Authorization")
        seen["offered"] = ws.request_headers.get("Sec-WebSocket-Protocol")
        await ws.send("a text")
        await ws.send(b"\x00bytes")
        seen["reply"] = await ws.recv()
        await ws.close(4001, reason)

    return hosts.WsPeer(handler, subprotocols=["chat"]), seen


async def one_and_two(ws):
    """The client of the WebSocket server scenario: sends a text and a binary message, then
    closes; returns the two replies."""
    await ws.send("one")
    await ws.send(b"\xfftwo")
    replies = [await ws.recv(), await ws.recv()]
    await ws.close()
    return replies


@contextlib.contextmanager
def running(prog):
    """prog for the block; killed after it if it has not ended by itself."""
    try:
        yield prog
    finally:
        prog.kill()


def finish(prog, timeout=hosts.WAIT):
    """Waits for prog to exit with 0 and returns the lines it printed."""
    with running(prog):
        assert prog.finish(timeout=timeout) == 0, prog.err.text
    return prog.out.text.splitlines()


def said_port(prog):
    """The port of the "PORT N" line a scenario prints once its server is bound."""
    prog.out.wait_for("PORT ")
    prog.out.wait_for("\n")
    return int(prog.out.text.split("PORT ")[1].split()[0])


class ScenarioTests:
    # How the language's program prints a status, a data kind and an error kind.
    CLOSED = None
    TEXT = None
    BINARY = None
    LIMIT = None
    # What the listener scenario prints of its client's request.
    REQUEST_LINE = None
    # How long a program may take to end by itself.
    FINISH_WAIT = hosts.WAIT

    def finish(self, prog):
        return finish(prog, self.FINISH_WAIT)

    def test_module_checks(self, start):
        assert self.finish(start("module")) == ["module ok"]

    def test_ws_client_against_websockets(self, start):
        with contextlib.closing(hosts.WsPeer()) as peer:
            lines = self.finish(start("ws_client", peer.url))
        # The program checks the 256 KiB echo itself and prints the others.
        assert lines == ["got " + b"echo:hello".hex(), "got " + "echo:h\u00e9llo".encode().hex(),
                         "got " + b"echo:\x00\x01\x02".hex(), "got " + b"echo:".hex()]
        assert peer.received == ["hello", "h\u00e9llo", b"\x00\x01\x02", b"",
                                 b"0123456789abcdef" * 16384]

    def test_ws_server_against_websockets_client(self, start):
        port = hosts.free_port()
        with running(start("ws_server", port)) as prog:
            prog.out.wait_for("LISTENING")
            replies = hosts.ws_talk(f"ws://127.0.0.1:{port}/", one_and_two)
            assert replies == [b"re:one", b"re:\xfftwo"]
            assert self.finish(prog) == ["LISTENING", f"END {self.CLOSED} 2"]

    def test_tcp_client_against_raw_server(self, start):
        with loopback_listener() as listener:
            with running(start("tcp_client", listener.getsockname()[1])) as prog:
                conn, _ = listener.accept()
                with conn:
                    conn.settimeout(hosts.WAIT)
                    conn.sendall(bytes(i % 251 for i in range(200_000)))
                    assert recv_exactly(conn, 4) == b"ping"
                    conn.sendall(b"pong")
                [line] = self.finish(prog)
        words = line.split()
        assert words[:2] == ["bytes", "200004"] and words[4:] == ["end", self.CLOSED]
        assert 0 < int(words[3]) <= 65536

    def test_http_get_and_post_against_python_server(self, start):
        with contextlib.closing(hosts.HttpPeer()) as peer:
            lines = self.finish(start("http", peer.url))
        get = [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("get ")]
        post = [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("post ")]
        assert len(get) == 3 and len(post) == 1
        assert get[0] == b"200 OK" and b"x-peer:python\n" in get[1]
        seen = json.loads(get[2])
        assert (seen["path"], seen["headers"]["x-custom"]) == ("/things?x=1", "yes")
        seen = json.loads(post[0])
        assert (seen["method"], seen["body"]) == ("POST", "\x00body\ufffd")
        assert seen["headers"]["content-type"] == "application/x-a"

    def test_dynamic_server_with_curl(self, start):
        port = hosts.free_port()
        with running(start("dynamic", port)) as prog:
            prog.out.wait_for("SERVING")
            hosts.wait_port(port)
            code, out = hosts.curl("-i", "--data-binary", "abc\x01",
                                   f"http://127.0.0.1:{port}/p?q=1")
            self.finish(prog)
        assert code == 0
        head, body = out.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 201 Created") and b"x-line: POST /p?q=1" in head
        assert body == b"got abc\x01"

    def test_static_server_with_curl(self, start):
        port = hosts.free_port()
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "disk.txt"), "wb") as f:
                f.write(b"from disk\n")
            with running(start("static", port, root)) as prog:
                prog.out.wait_for("SERVING")
                hosts.wait_port(port)
                base = f"http://127.0.0.1:{port}"
                assert hosts.curl(base + "/v.bin") == (0, b"\x00virtual\xff")
                assert hosts.curl(base + "/disk.txt") == (0, b"from disk\n")
                for path in ["/gone", "/missing"]:
                    assert hosts.curl("-o", "/dev/null", "-w", "%{http_code}", base + path) == \
                        (0, b"404"), path
                prog.write("stop\n")
                self.finish(prog)

    def test_extensions(self, start):
        # A port that accepts and never answers, so a WebSocket client there stays OPENING.
        with loopback_listener() as holder:
            lines = self.finish(start("extensions", holder.getsockname()[1]))
        assert lines == ["extensions ok"]

    def test_ws_client_options_kinds_and_close_code(self, start):
        peer, seen = options_peer("game over")
        with contextlib.closing(peer):
            lines = self.finish(start("ws_client_ext", peer.url))
        assert lines == ["got " + b"a text".hex() + " " + self.TEXT,
                         "got " + b"\x00bytes".hex() + " " + self.BINARY,
                         f"end {self.CLOSED} 4001 game over chat"]
        assert seen == {"auth": "Bearer t0k", "offered": "game.v2, chat", "reply": "done"}

    def test_ws_listener_request_and_close_with(self, start):
        with running(start("ws_listener_ext")) as prog:
            port = said_port(prog)

            async def talk():
                async with websockets.connect(f"ws://127.0.0.1:{port}/room?id=7",
                                              subprotocols=["x", "chat"],
                                              extra_headers={"X-Token": "abc"},
                                              open_timeout=hosts.WAIT) as ws:
                    await ws.send("hi")
                    try:
                        await asyncio.wait_for(ws.recv(), hosts.WAIT)
                    except websockets.ConnectionClosed:
                        pass
                    return ws.subprotocol, ws.close_code, ws.close_reason

            assert asyncio.run(talk()) == ("chat", 4002, "kicked")
            lines = self.finish(prog)
        assert lines == [f"PORT {port}", self.REQUEST_LINE, "got hi " + self.TEXT]

    def test_http_request(self, start):
        with contextlib.closing(hosts.HttpPeer()) as peer:
            lines = self.finish(start("http_request", peer.url))
        put = json.loads(bytes.fromhex(lines[0].split()[1]))
        assert (put["method"], put["path"], put["body"]) == ("PUT", "/scores/7", '{"score":42}')
        assert put["headers"]["content-type"] == "application/json"
        assert lines[1:] == ["limited Space limit exceeded: response body longer than 10 bytes "
                             + self.LIMIT]

    def test_static_server_options_on_port_zero(self, start):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "index.html"), "wb") as f:
                f.write(b"<p>hi</p>")
            with running(start("static_ext", root)) as prog:
                port = said_port(prog)
                code, out = hosts.curl("-i", f"http://127.0.0.1:{port}/")
                prog.write("stop\n")
                self.finish(prog)
        assert code == 0
        head, body = out.split(b"\r\n\r\n", 1)
        assert b"content-type: text/html; charset=utf-8" in head.lower() and body == b"<p>hi</p>"
