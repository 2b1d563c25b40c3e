"""The C# binding (bindings/csharp) compiled with Debian's mcs and run on mono, against peers we
did not write: Python websockets, http.server, curl and raw sockets. Built twice: with spans and
unsafe code, and with SARVIK_NO_SPAN, which needs neither. Each case runs one scenario of
csharp/BindingTest.cs; the peer side is checked here."""

import asyncio
import json
import os
import shutil
import socket
import subprocess
import tempfile

import pytest
import websockets

from conftest import HERE, ROOT, env, hosts, recv_exactly

SOURCES = [os.path.join(ROOT, "bindings", "csharp", "Native.cs"),
           os.path.join(ROOT, "bindings", "csharp", "Sarvik.cs"),
           os.path.join(HERE, "csharp", "BindingTest.cs")]
BUILDS = {"span": ["-unsafe"], "no-span": ["-define:SARVIK_NO_SPAN"]}


@pytest.fixture(scope="module", params=sorted(BUILDS))
def program(request, tmp_path_factory):
    mcs = shutil.which("mcs")
    assert mcs and shutil.which("mono"), "mono-mcs and mono-runtime are test dependencies"
    exe = str(tmp_path_factory.mktemp(request.param) / "BindingTest.exe")
    r = subprocess.run([mcs, "-warnaserror", "-nologo", *BUILDS[request.param], "-out:" + exe,
                        *SOURCES], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return exe


def run(exe, *args):
    # DllImport("sarvik") finds libsarvik.so through the loader's path.
    lib_dir = os.path.dirname(env("SARVIK_LIBRARY"))
    return hosts.Program(["mono", exe, *map(str, args)], env={"LD_LIBRARY_PATH": lib_dir})


def finish(prog):
    try:
        assert prog.finish(timeout=hosts.WAIT * 2) == 0, prog.err.text
    finally:
        prog.kill()
    return prog.out.text.splitlines()


def test_module_checks(program):
    assert finish(run(program, "module")) == ["module ok"]


def test_ws_client_against_websockets(program):
    peer = hosts.WsPeer()
    try:
        lines = finish(run(program, "ws_client", peer.url))
    finally:
        peer.close()
    assert lines == ["got " + b"echo:hello".hex(), "got " + "echo:h\u00e9llo".encode().hex(),
                     "got " + b"echo:\x00\x01\x02".hex(), "got " + b"echo:".hex()]
    assert peer.received == ["hello", "h\u00e9llo", b"\x00\x01\x02", b""]


def test_ws_server_against_websockets_client(program):
    port = hosts.free_port()
    prog = run(program, "ws_server", port)
    try:
        prog.out.wait_for("LISTENING")

        async def script(ws):
            await ws.send("one")
            await ws.send(b"\xfftwo")
            replies = [await ws.recv(), await ws.recv()]
            await ws.close()
            return replies

        assert hosts.ws_talk(f"ws://127.0.0.1:{port}/", script) == [b"re:one", b"re:\xfftwo"]
        assert finish(prog) == ["LISTENING", "END Closed 2"]
    finally:
        prog.kill()


def test_tcp_client_against_raw_server(program):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(hosts.WAIT)
    prog = run(program, "tcp_client", listener.getsockname()[1])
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
    assert words[:2] == ["bytes", "200004"] and words[4:] == ["end", "Closed"]
    assert 0 < int(words[3]) <= 65536


def test_http_get_and_post_against_python_server(program):
    peer = hosts.HttpPeer()
    try:
        lines = finish(run(program, "http", peer.url))
    finally:
        peer.close()
    get = [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("get ")]
    post = [bytes.fromhex(line.split()[1]) for line in lines if line.startswith("post ")]
    assert len(get) == 3 and len(post) == 1
    assert get[0] == b"200 OK" and b"x-peer:python\n" in get[1]
    assert json.loads(get[2])["headers"]["x-custom"] == "yes"
    seen = json.loads(post[0])
    assert (seen["method"], seen["body"]) == ("POST", "\x00b\ufffd")


def test_dynamic_server_with_curl(program):
    port = hosts.free_port()
    prog = run(program, "dynamic", port)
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


def test_static_server_with_curl(program):
    port = hosts.free_port()
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "disk.txt"), "wb") as f:
            f.write(b"from disk\n")
        prog = run(program, "static", port, root)
        try:
            prog.out.wait_for("SERVING")
            hosts.wait_port(port)
            base = f"http://127.0.0.1:{port}"
            assert hosts.curl(base + "/v.bin") == (0, b"\x00v\xff")
            assert hosts.curl(base + "/disk.txt") == (0, b"from disk\n")
            for path in ["/gone", "/missing"]:
                assert hosts.curl("-o", "/dev/null", "-w", "%{http_code}", base + path) == \
                    (0, b"404"), path
            prog.write("stop\n")
            finish(prog)
        finally:
            prog.kill()


def test_extensions(program):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    try:
        assert finish(run(program, "extensions", holder.getsockname()[1])) == ["extensions ok"]
    finally:
        holder.close()


def test_ws_client_options_kinds_and_close_code(program):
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
        lines = finish(run(program, "ws_client_ext", peer.url))
    finally:
        peer.close()
    assert lines == ["got " + b"a text".hex() + " Text", "got " + b"\x00bytes".hex() + " Binary",
                     "end Closed 4001 game over chat"]
    assert seen == {"auth": "Bearer t0k", "offered": "game.v2, chat", "reply": "done"}


def test_ws_listener_request_and_close_with(program):
    prog = run(program, "ws_listener_ext")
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
    assert lines == [f"PORT {port}", "request /room?id=7 abc chat GET /room?id=7", "got hi Text"]


def test_http_request(program):
    peer = hosts.HttpPeer()
    try:
        lines = finish(run(program, "http_request", peer.url))
    finally:
        peer.close()
    put = json.loads(bytes.fromhex(lines[0].split()[1]))
    assert (put["method"], put["path"], put["body"]) == ("PUT", "/scores/7", '{"score":42}')
    assert put["headers"]["content-type"] == "application/json"
    assert lines[1:] == ["limited Space limit exceeded: response body longer than 10 bytes Limit"]


def test_static_server_options_on_port_zero(program):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(b"<p>hi</p>")
        prog = run(program, "static_ext", root)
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
