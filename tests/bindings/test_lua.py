"""The LuaJIT binding (bindings/lua) under Debian's luajit, against peers we did not write:
Python websockets, http.server, curl and raw sockets. Each case runs one scenario of
lua/binding_test.lua; the peer side is checked here."""

import asyncio
import json
import os
import shutil
import socket
import tempfile

import websockets


from conftest import HERE, ROOT, hosts, recv_exactly

SCRIPT = os.path.join(HERE, "lua", "binding_test.lua")


def lua(*args, env=None):
    luajit = shutil.which("luajit")
    assert luajit, "luajit is a test dependency (scripts/install-deps)"
    full_env = {"LUA_PATH": os.path.join(ROOT, "bindings", "lua", "?.lua")}
    full_env.update(env or {})
    return hosts.Program([luajit, SCRIPT, *map(str, args)], env=full_env)


def finish(prog):
    try:
        assert prog.finish() == 0, prog.err.text
    finally:
        prog.kill()
    return prog.out.text.splitlines()


def test_module_checks():
    assert finish(lua("module")) == ["module ok"]


def test_declarations_come_from_the_environment_first():
    prog = lua("module", env={"SARVIK_FFI_HEADER": "/nonexistent/sarvik_ffi.h"})
    try:
        assert prog.finish() != 0
    finally:
        prog.kill()
    assert "cannot find sarvik_ffi.h" in prog.err.text
    assert "/nonexistent/sarvik_ffi.h" in prog.err.text


def test_ws_client_against_websockets():
    peer = hosts.WsPeer()
    try:
        lines = finish(lua("ws_client", peer.url))
    finally:
        peer.close()
    assert lines == ["got " + b"echo:hello".hex(), "got " + "echo:h\u00e9llo".encode().hex(),
                     "got " + b"echo:\x00\x01 binary".hex()]
    assert peer.received[:3] == ["hello", "h\u00e9llo", b"\x00\x01 binary"]
    assert peer.received[3] == b"0123456789abcdef" * 16384


def test_ws_server_against_websockets_client():
    port = hosts.free_port()
    prog = lua("ws_server", port)
    try:
        prog.out.wait_for("LISTENING")

        async def script(ws):
            await ws.send("one")
            await ws.send(b"\xfftwo")
            replies = [await ws.recv(), await ws.recv()]
            await ws.close()
            return replies

        assert hosts.ws_talk(f"ws://127.0.0.1:{port}/", script) == [b"re:one", b"re:\xfftwo"]
        lines = finish(prog)
    finally:
        prog.kill()
    assert lines == ["LISTENING", "END CLOSED 2"]


def test_tcp_client_against_raw_server():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(hosts.WAIT)
    prog = lua("tcp_client", listener.getsockname()[1])
    try:
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(hosts.WAIT)
            conn.sendall(bytes(i % 251 for i in range(200_000)))
            assert recv_exactly(conn, 4) == b"ping"
            conn.sendall(b"pong")
        [line] = finish(prog)
    finally:
        prog.kill()
        listener.close()
    words = line.split()
    assert words[:2] == ["bytes", "200004"] and words[4:] == ["end", "CLOSED"]
    assert 0 < int(words[3]) <= 65536


def test_tcp_server_against_raw_clients():
    port = hosts.free_port()
    prog = lua("tcp_server", port, 3)
    try:
        prog.out.wait_for("LISTENING")
        peers = [socket.create_connection(("127.0.0.1", port), timeout=hosts.WAIT)
                 for _ in range(3)]
        for i, s in enumerate(peers):
            s.sendall(f"client {i}".encode())
        for i, s in enumerate(peers):
            assert recv_exactly(s, 8) == f"CLIENT {i}".encode()
            s.close()
        assert finish(prog) == ["LISTENING", "served 3"]
    finally:
        prog.kill()


def test_http_get_and_post_against_python_server():
    peer = hosts.HttpPeer()
    try:
        lines = finish(lua("http", peer.url))
    finally:
        peer.close()
    get = [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("get ")]
    post = [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("post ")]
    assert len(get) == 3 and len(post) == 1
    assert get[0] == b"200 OK" and b"x-peer:python\n" in get[1]
    seen = json.loads(get[2])
    assert (seen["path"], seen["headers"]["x-custom"]) == ("/things?x=1", "yes")
    seen = json.loads(post[0])
    assert (seen["method"], seen["body"]) == ("POST", "\x00body\ufffd")
    assert seen["headers"]["content-type"] == "application/x-a"


def test_dynamic_server_with_curl():
    port = hosts.free_port()
    prog = lua("dynamic", port)
    try:
        prog.out.wait_for("SERVING")
        hosts.wait_port(port)
        code, out = hosts.curl("-i", "--data-binary", "abc\x01", f"http://127.0.0.1:{port}/p?q=1")
        finish(prog)
    finally:
        prog.kill()
    assert code == 0
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 201 Created") and b"x-line: POST /p?q=1" in head
    assert body == b"got abc\x01"


def test_static_server_with_curl():
    port = hosts.free_port()
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "disk.txt"), "wb") as f:
            f.write(b"from disk\n")
        prog = lua("static", port, root)
        try:
            prog.out.wait_for("SERVING")
            hosts.wait_port(port)
            base = f"http://127.0.0.1:{port}"
            assert hosts.curl(base + "/v.bin") == (0, b"\x00virtual\xff")
            assert hosts.curl(base + "/disk.txt") == (0, b"from disk\n")
            for path in ["/gone", "/missing"]:
                assert hosts.curl("-o", "/dev/null", "-w", "%{http_code}", base + path) == \
                    (0, b"404"), path
            prog.write("stop\n")
            finish(prog)
        finally:
            prog.kill()


def test_extensions():
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    try:
        assert finish(lua("extensions", holder.getsockname()[1])) == ["extensions ok"]
    finally:
        holder.close()


def test_ws_client_options_kinds_and_close_code():
    seen = {}

    async def handler(ws):
        seen["auth"] = ws.request_headers.get("Authorization")
        seen["offered"] = ws.request_headers.get("Sec-WebSocket-Protocol")
        await ws.send("a text")
        await ws.send(b"\x00bytes")
        seen["reply"] = await ws.recv()
        await ws.close(4001, "game over")

    peer = hosts.WsPeer(handler, subprotocols=["chat"])
    try:
        lines = finish(lua("ws_client_ext", peer.url))
    finally:
        peer.close()
    assert lines == ["got " + b"a text".hex() + " text", "got " + b"\x00bytes".hex() + " binary",
                     "end CLOSED 4001 game over chat"]
    assert seen == {"auth": "Bearer t0k", "offered": "game.v2, chat", "reply": "done"}


def test_ws_listener_request_and_close_with():
    prog = lua("ws_listener_ext")
    try:
        prog.out.wait_for("PORT ")
        prog.out.wait_for("\n")
        port = int(prog.out.text.split("PORT ")[1].split()[0])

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
        lines = finish(prog)
    finally:
        prog.kill()
    assert lines == [f"PORT {port}", "request GET /room?id=7 abc chat", "got hi text"]


def test_http_request():
    peer = hosts.HttpPeer()
    try:
        lines = finish(lua("http_request", peer.url))
    finally:
        peer.close()
    put = json.loads(bytes.fromhex(lines[0].split()[1]))
    assert (put["method"], put["path"], put["body"]) == ("PUT", "/scores/7", '{"score":42}')
    assert put["headers"]["content-type"] == "application/json"
    assert lines[1:] == ["limited Space limit exceeded: response body longer than 10 bytes LIMIT"]


def test_static_server_options_on_port_zero():
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(b"<p>hi</p>")
        prog = lua("static_ext", root)
        try:
            prog.out.wait_for("PORT ")
            prog.out.wait_for("\n")
            port = int(prog.out.text.split("PORT ")[1].split()[0])
            code, out = hosts.curl("-i", f"http://127.0.0.1:{port}/")
            prog.write("stop\n")
            finish(prog)
        finally:
            prog.kill()
    assert code == 0
    head, body = out.split(b"\r\n\r\n", 1)
    assert b"content-type: text/html; charset=utf-8" in head.lower() and body == b"<p>hi</p>"
