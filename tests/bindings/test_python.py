"""The Python binding (bindings/python) against peers we did not write: Python websockets,
http.server, curl and raw sockets."""

import array
import asyncio
import ctypes
import faulthandler
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import websockets

from conftest import ROOT, Pump, build_dir, hosts, loopback_listener, recv_exactly, sarvik
from scenarios import one_and_two, options_peer

Status = sarvik.Status


def serve_raw_once(handler):
    """A raw TCP server on a free port that runs handler(conn) for one client in a thread."""
    listener = loopback_listener()
    errors = []

    def run():
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(hosts.WAIT)
                handler(conn)
        except Exception as e:  # reported by the test through errors
            errors.append(e)
        finally:
            listener.close()

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return listener.getsockname()[1], thread, errors


def test_ws_client_against_websockets(ctx):
    peer = hosts.WsPeer()
    try:
        ws = ctx.open_ws(peer.url)
        assert ws.kind is sarvik.Kind.WS_CLIENT
        # Queued while opening; they go out in order once connected.
        ws.send("hello")
        ws.send("h\u00e9llo \u2603")
        ws.send(b"\x00\x01 binary")
        big = bytes(range(256)) * 1024  # 256 KiB: one message, one payload
        ws.send(bytearray(big))
        ws.send(memoryview(array.array("I", [0x64636261, 0x68676665])))  # its bytes, all 8
        pump = Pump(ws)
        pump.until(lambda: len(pump.payloads(ws)) == 5, what="five echoes")
        assert pump.statuses(ws)[0] is Status.OPEN_IDLE  # the "connected" event comes first
        assert pump.payloads(ws) == [b"echo:hello", "echo:h\u00e9llo \u2603".encode(),
                                     b"echo:\x00\x01 binary", b"echo:" + big, b"echo:abcdefgh"]
        # Text arrived as text at the peer, bytes as binary.
        assert peer.received == ["hello", "h\u00e9llo \u2603", b"\x00\x01 binary", big,
                                 b"abcdefgh"]
        ws.close()
        assert ws.update() is Status.INVALID_HANDLE
    finally:
        peer.close()


def listening(open_listener):
    """A listener that open_listener(address) opens on a free port, once it reports listening:
    the listener, its port and a Pump over it."""
    port = hosts.free_port()
    listener = open_listener(f"127.0.0.1:{port}")
    pump = Pump(listener)
    pump.until(lambda: Status.OPEN_IDLE in pump.statuses(listener), what="listening")
    return listener, port, pump


def test_ws_listener_against_websockets_client(ctx):
    listener, port, pump = listening(ctx.listen_ws)

    result = {}
    talker = threading.Thread(
        target=lambda: result.setdefault("replies",
                                         hosts.ws_talk(f"ws://127.0.0.1:{port}/x", one_and_two)),
        daemon=True)
    clients = {}  # accepted socket -> what it received; the socket objects work as keys

    def on_event(sock, event):
        if event.status is Status.OPEN_NEW_CLIENT:
            assert event.client.kind is sarvik.Kind.WS_ACCEPTED
            assert event.text.startswith("127.0.0.1:")
            clients[event.client] = []
            pump.add(event.client)
        elif event.status is Status.OPEN_HAS_DATA and sock in clients:
            clients[sock].append(event.data)
            sock.send(b"re:" + event.data)

    pump.on_event = on_event
    talker.start()
    pump.until(lambda: clients and all(pump.final(c) for c in clients), what="the client's end")
    talker.join(hosts.WAIT)
    assert result["replies"] == [b"re:one", b"re:\xfftwo"]
    [(client, received)] = clients.items()
    assert received == [b"one", b"\xfftwo"]
    assert pump.statuses(client)[-1] is Status.CLOSED
    # The listener's last accepted client is the same socket, found again as a key.
    assert listener.client() == client and listener.client() in clients


def test_tcp_client_against_raw_server(ctx):
    payload = bytes(i % 251 for i in range(200_000))

    def handler(conn):
        conn.sendall(payload)
        assert recv_exactly(conn, 4) == b"ping"
        conn.sendall(b"pong")

    port, thread, errors = serve_raw_once(handler)
    tcp = ctx.open_tcp(f"127.0.0.1:{port}")
    tcp.send("ping")
    pump = Pump(tcp)
    pump.until(lambda: pump.final(tcp), what="the server's close")
    thread.join(hosts.WAIT)
    assert not errors
    chunks = pump.payloads(tcp)
    assert b"".join(chunks) == payload + b"pong"
    assert all(len(c) <= 65536 for c in chunks)
    # The end is reported once, without the stale payload the slot still holds.
    last = pump.events[tcp][-1]
    assert (last.status, last.data) == (Status.CLOSED, b"")
    assert tcp.data == chunks[-1]
    assert list(tcp.pending()) == []


def test_errors_arrive_as_events(ctx):
    cases = [  # (open, the error text's start)
        (lambda: ctx.open_tcp(f"127.0.0.1:{hosts.free_port()}"), "Connection refused (os error 111)"),
        (lambda: ctx.open_tcp("no port here"), "invalid socket address"),
        (lambda: ctx.open_ws("/relative"), "relative URL without a base"),
        (lambda: ctx.http_get("example.com"), "builder error"),
    ]
    for opener, expected in cases:
        sock = opener()
        pump = Pump(sock)
        pump.until(lambda: pump.final(sock), what=expected)
        last = pump.events[sock][-1]
        assert last.status is Status.ERROR
        assert last.text.startswith(expected), last.text
        assert sock.status is Status.ERROR and sock.text == last.text
        sock.close()


def test_tcp_listener_against_raw_clients(ctx):
    listener, port, pump = listening(ctx.listen_tcp)
    assert listener.client() is None  # nothing accepted yet: the invalid handle underneath
    by_handle = {}  # raw 64-bit handle -> accepted socket

    def on_event(sock, event):
        if event.status is Status.OPEN_NEW_CLIENT:
            by_handle[event.client.handle] = event.client
            pump.add(event.client)
        elif event.status is Status.OPEN_HAS_DATA and sock.handle in by_handle:
            by_handle[sock.handle].send(event.data.upper())

    pump.on_event = on_event
    peers = [socket.create_connection(("127.0.0.1", port), timeout=hosts.WAIT) for _ in range(3)]
    try:
        for i, s in enumerate(peers):
            s.sendall(f"client {i}".encode())
        pump.until(lambda: len(by_handle) == 3 and all(pump.payloads(c) for c in by_handle.values()),
                   what="three clients' bytes")
        for i, s in enumerate(peers):
            assert recv_exactly(s, 8) == f"CLIENT {i}".encode()
        assert all(h > 0xFFFFFFFF for h in by_handle)  # 64-bit handles came through whole
        assert all(c.kind is sarvik.Kind.TCP_ACCEPTED for c in by_handle.values())
    finally:
        for s in peers:
            s.close()
    pump.until(lambda: all(pump.final(c) for c in by_handle.values()), what="the clients' ends")


def test_http_get_and_post_against_python_server(ctx):
    peer = hosts.HttpPeer()
    try:
        get = ctx.http_get(peer.url + "/things?x=1", "x-custom: yes\naccept: text/x")
        post = ctx.http_post(peer.url + "/post", b"\x00body\xff", "content-type: application/x-a",
                             body_only=True)
        missing = ctx.http_get(peer.url + "/status/404")
        pump = Pump(get, post, missing)
        pump.until(lambda: all(pump.final(s) for s in (get, post, missing)), what="three answers")
        for s in (get, post, missing):
            assert pump.statuses(s)[-1] is Status.CLOSED

        status, head, body = pump.payloads(get)
        assert status == b"200 OK"
        assert b"x-peer:python\n" in head
        seen = json.loads(body)
        assert (seen["method"], seen["path"]) == ("GET", "/things?x=1")
        assert (seen["headers"]["x-custom"], seen["headers"]["accept"]) == ("yes", "text/x")

        [body] = pump.payloads(post)
        seen = json.loads(body)
        assert (seen["method"], seen["body"]) == ("POST", "\x00body\ufffd")
        assert seen["headers"]["content-type"] == "application/x-a"

        assert pump.payloads(missing)[0] == b"404 Not Found"
    finally:
        peer.close()


def test_static_server_with_curl(ctx):
    port = hosts.free_port()
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "disk.txt"), "wb") as f:
            f.write(b"from disk\n")
        server = ctx.serve_http(f"127.0.0.1:{port}", root)
        server.add_virtual_file("/v.bin", bytearray(b"\x00virtual\xff"))
        server.add_virtual_file("/gone", b"x")
        server.remove_virtual_file("/gone")
        hosts.wait_port(port)
        base = f"http://127.0.0.1:{port}"
        assert hosts.curl(base + "/v.bin") == (0, b"\x00virtual\xff")
        assert hosts.curl(base + "/disk.txt") == (0, b"from disk\n")
        for path in ["/gone", "/missing", "/../disk.txt"]:
            code = hosts.curl("--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", base + path)
            assert code == (0, b"404"), path
        assert server.update() is Status.OPENING  # a running static server reports nothing


def test_dynamic_server_with_curl(ctx):
    port = hosts.free_port()
    server = ctx.serve_dynamic_http(f"127.0.0.1:{port}", keep_alive=False)
    requests = {}

    def on_event(sock, event):
        if event.status is Status.OPEN_NEW_CLIENT:
            assert event.client.kind is sarvik.Kind.DYNAMIC_CLIENT
            requests[event.client] = []
            pump.add(event.client)
        elif event.status is Status.OPEN_HAS_DATA and sock in requests:
            requests[sock].append(event.data)
            if len(requests[sock]) == 3:
                line, head, body = requests[sock]
                sock.send("201")
                sock.send("content-type:text/plain\nx-line:" + line.decode())
                sock.send(b"got " + body)

    pump = Pump(server, on_event=on_event)
    result = {}
    curl = threading.Thread(target=lambda: result.setdefault("out", hosts.curl(
        "-i", "--data-binary", "abc\x01", f"http://127.0.0.1:{port}/p?q=1")), daemon=True)
    curl.start()
    pump.until(lambda: not curl.is_alive(), what="curl's answer")
    code, out = result["out"]
    assert code == 0
    head, body = out.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 201 Created")
    assert b"x-line: POST /p?q=1" in head
    assert body == b"got abc\x01"
    [(client, got)] = requests.items()
    assert b"content-length:4\n" in got[1]


def test_ffi_pitfalls(ctx):
    lib = sarvik.library()
    # The invalid handle, which C code knows only as a macro.
    assert sarvik.INVALID_HANDLE == lib.sarvik_invalid_handle() == 0x1FFFFFFFF
    # sarvik_handle_is_valid keeps its C meaning (true for the invalid handle); the helper's
    # name says what that is.
    tcp = ctx.open_tcp(f"127.0.0.1:{hosts.free_port()}")
    assert tcp.handle == 0x100000001  # above 32 bits: a handle cut to an int would miss it
    assert lib.sarvik_handle_is_valid(sarvik.INVALID_HANDLE) is True
    assert lib.sarvik_handle_is_valid(tcp.handle) is False
    assert sarvik.is_invalid_handle(sarvik.INVALID_HANDLE)
    assert not sarvik.is_invalid_handle(tcp.handle)
    assert ctx.socket(sarvik.INVALID_HANDLE).update() is Status.INVALID_HANDLE
    assert ctx.socket(tcp.handle).status is Status.OPENING

    # A text with a zero byte would be cut short by the C side: refused, nothing queued.
    for bad in ["a\0b", b"a\0b"]:
        with pytest.raises(ctypes.ArgumentError, match="zero byte"):
            lib.sarvik_send(ctx.pointer, tcp.handle, bad)
    with pytest.raises(ValueError, match="zero byte"):
        tcp.send("a\0b")
    with pytest.raises(ValueError, match="zero byte"):
        ctx.open_ws("ws://127.0.0.1:1/\0")
    with pytest.raises(ctypes.ArgumentError, match="TypeError"):
        lib.sarvik_open_tcp(ctx.pointer, 12)
    with pytest.raises(ctypes.ArgumentError, match="TypeError"):
        tcp.send_binary("not bytes")
    # ctypes would pass None as NULL, the crash of a NULL context: refused instead.
    for bad_ctx in [None, 0, ctypes.POINTER(sarvik._native.ContextStruct)()]:
        with pytest.raises(ctypes.ArgumentError):
            lib.sarvik_update(bad_ctx, tcp.handle)

    pump = Pump(tcp)
    pump.until(lambda: pump.final(tcp), what="refused")
    # The error text through all three ways of reading the slot.
    text = b"Connection refused (os error 111)"
    assert tcp.data == text and tcp.data_size == len(text)
    small, exact = bytearray(b"untouched"), bytearray(len(text))
    assert tcp.read_into(small) == len(text) and small == b"untouched"  # too small: no copy
    assert tcp.read_into(exact) == len(text) and exact == text
    tcp.clear_data()
    assert tcp.data == b"" and tcp.status is Status.ERROR

    # A closed socket's handle is ignored from then on.
    tcp.close()
    assert tcp.status is Status.INVALID_HANDLE and tcp.data == b"" and tcp.read_into(exact) == 0
    tcp.send("dropped")
    tcp.close()


def test_context_after_shutdown():
    ctx = sarvik.Context()
    listener = ctx.listen_tcp(f"127.0.0.1:{hosts.free_port()}")
    ctx.shutdown()
    ctx.shutdown()
    assert ctx.closed
    # The sockets behave as stale handles; nothing reaches the freed context.
    assert listener.update() is Status.INVALID_HANDLE
    assert listener.data == b"" and listener.client() is None
    assert [e.status for e in listener.pending()] == [Status.INVALID_HANDLE]  # reported once
    assert list(listener.pending()) == []
    listener.send("x")
    listener.close()
    with pytest.raises(RuntimeError):
        ctx.open_tcp("127.0.0.1:1")


def test_update_blocking_lets_other_threads_run(ctx):
    blocking = threading.Event()

    def handler(conn):
        # Sends only once the host thread is about to wait in update_blocking: the answer can
        # arrive only if this thread runs while the other waits.
        if not blocking.wait(hosts.WAIT):
            raise TimeoutError("the host never blocked")
        conn.sendall(b"late")

    port, thread, errors = serve_raw_once(handler)
    tcp = ctx.open_tcp(f"127.0.0.1:{port}")
    # update_blocking has no time limit; if the GIL stayed held it would never return. The
    # watchdog is a C thread that needs no GIL: it ends the process instead of a hang.
    faulthandler.dump_traceback_later(hosts.WAIT * 3, exit=True)
    try:
        assert tcp.update_blocking() is Status.OPEN_IDLE  # connected
        blocking.set()
        assert tcp.update_blocking() is Status.OPEN_HAS_DATA
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert tcp.data == b"late"
    thread.join(hosts.WAIT)
    assert not errors


def test_utilities():
    assert sarvik.version() == "1.1.0"
    ids = {sarvik.nanoid() for _ in range(20)}
    assert len(ids) == 20
    alphabet = set("_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    assert all(len(i) == 21 and set(i) <= alphabet for i in ids)
    buf = bytearray(8)
    assert sarvik.library().sarvik_get_nanoid(buf, 8) == 8 and set(buf.decode()) <= alphabet


def run_python(code, **env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("SARVIK_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(env_changes)
    env["PYTHONPATH"] = os.path.join(ROOT, "bindings", "python")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=hosts.WAIT * 3)


def test_library_lookup():
    show = "import sarvik, sarvik._native as n; print(sarvik.version(), n.library()._name)"
    lib = os.path.join(build_dir(), "src", "libsarvik.so.1")
    # Named by the environment variable.
    r = run_python(show, SARVIK_LIBRARY=lib)
    assert r.returncode == 0 and r.stdout.split() == ["1.1.0", lib], r.stderr
    # Named but missing: an error that says which file, and no other copy tried instead.
    r = run_python(show, SARVIK_LIBRARY="/nonexistent/libsarvik.so.1",
                   LD_LIBRARY_PATH=os.path.dirname(lib))
    assert r.returncode != 0 and "cannot load libsarvik from /nonexistent/libsarvik.so.1" in r.stderr
    # Not named: the system loader.
    r = run_python(show, LD_LIBRARY_PATH=os.path.dirname(lib))
    assert r.returncode == 0 and r.stdout.split() == ["1.1.0", "libsarvik.so.1"], r.stderr
    # Importing needs no library; the first use says how to point at one.
    r = run_python("import sarvik; sarvik.Status.OPEN_IDLE; print('imported')\n"
                   "import ctypes.util\n"
                   "if ctypes.util.find_library('sarvik'): raise SystemExit(3)\n"
                   "sarvik.version()")
    if r.returncode == 3:
        pytest.skip("a libsarvik is installed system-wide")
    assert r.stdout == "imported\n" and "set SARVIK_LIBRARY" in r.stderr


def test_process_wide_context():
    ctx = sarvik.Context.process_wide()
    assert sarvik.Context.process_wide() is ctx
    port = hosts.free_port()
    for round_ in range(2):
        listener = ctx.listen_tcp(f"127.0.0.1:{port}")
        pump = Pump(listener)
        pump.until(lambda: Status.OPEN_IDLE in pump.statuses(listener), what="listening")
        hosts.wait_port(port)
        ctx.shutdown()  # frees the port; the next call makes a fresh context
        assert ctx.closed
        fresh = sarvik.Context.process_wide()
        assert fresh is not ctx and not fresh.closed
        ctx = fresh
    ctx.shutdown()


def test_log_callback_from_the_reactor_thread_through_ctypes():
    """The log callback of the C interface, called by the library's own threads into Python:
    ctypes takes the GIL for each call, and the library serialises the calls. Replacing the
    callback waits for a call in progress, so the function object may go once it returns."""
    lib = sarvik._native.library()
    records = []
    main = threading.get_ident()

    @sarvik._native.LogCallback
    def on_log(user, level, target, message):
        records.append((level, target.decode(), message.decode(), threading.get_ident()))

    lib.sarvik_set_log_filter("info")
    lib.sarvik_set_log_callback(on_log, None)
    try:
        c = lib.sarvik_init()
        port = socket.socket()
        port.bind(("127.0.0.1", 0))
        refused = "127.0.0.1:%d" % port.getsockname()[1]
        port.close()
        h = lib.sarvik_open_tcp_ex(c, refused, "connect_timeout_ms=5000\nnodelay=on")
        deadline = time.monotonic() + hosts.WAIT
        while lib.sarvik_update(c, h) != Status.ERROR and time.monotonic() < deadline:
            time.sleep(0.001)
        assert lib.sarvik_get_error_kind(c, h) == 1  # SARVIK_ERROR_REFUSED
        assert lib.sarvik_get_local_address(c, h, bytearray(64), 64) == 0
        lib.sarvik_shutdown(c)
    finally:
        lib.sarvik_set_log_callback(ctypes.cast(None, sarvik._native.LogCallback), None)
        lib.sarvik_set_log_filter("")
    seen = {(level, target, message) for level, target, message, _ in records}
    assert (3, "sarvik::context", "Runtime starting") in seen
    assert (1, "sarvik::context", "Socket error: Connection refused (os error 111)") in seen
    reactor = [t for level, target, message, t in records if message == "Runtime starting"]
    assert reactor and reactor[0] != main
    assert not any(level > 3 for level, _, _, _ in records)
    count = len(records)
    c = lib.sarvik_init()  # after the reset: nothing more reaches the callback
    lib.sarvik_shutdown(c)
    assert len(records) == count


def test_options_text():
    cases = [  # (positional, keys, text)
        (None, {}, ""),
        ("", {}, ""),
        ("nodelay=on", {}, "nodelay=on"),
        (None, {"nodelay": True, "keep_alive": False}, "nodelay=on\nkeep_alive=off"),
        (None, {"connect_timeout_ms": 5000, "index": "index.html"},
         "connect_timeout_ms=5000\nindex=index.html"),
        (None, {"protocol": ["a", "b"], "header": ("X: 1",)}, "protocol=a\nprotocol=b\nheader=X: 1"),
        ({"idle_timeout_ms": 0, "cache": None}, {"ranges": True}, "idle_timeout_ms=0\nranges=on"),
        ("max_redirects=2", {"body_only": True}, "max_redirects=2\nbody_only=on"),
    ]
    for positional, keys, text in cases:
        assert sarvik.options_text(positional, **keys) == text, (positional, keys)
    # What would smuggle in another option line, or is no value at all, is refused here.
    for keys, error in [({"index": "a\nnodelay=on"}, ValueError), ({"header": ["X: 1\r"]}, ValueError),
                        ({"index": "a\0"}, ValueError), ({"timeout_ms": 1.5}, TypeError),
                        ({"protocol": [b"chat"]}, TypeError)]:
        with pytest.raises(error):
            sarvik.options_text(**keys)
    for mapping in [{"": "x"}, {"a=b": "x"}, {"a\nb": "x"}]:
        with pytest.raises(ValueError):
            sarvik.options_text(mapping)


def test_ws_client_options_kinds_and_the_peers_close():
    peer, seen = options_peer("game over \u2603")
    try:
        with sarvik.Context() as ctx:
            ws = ctx.open_ws(peer.url, headers={"Authorization": "Bearer t0k"},
                             protocols=["game.v2", "chat"], connect_timeout_ms=5000, nodelay=True)

            def on_event(sock, event):
                if event.status is Status.OPEN_HAS_DATA and len(pump.payloads(ws)) == 2:
                    sock.send("done")

            pump = Pump(ws, on_event=on_event)
            pump.until(lambda: pump.final(ws), what="the peer's close")
            data = [(e.data, e.kind, e.is_text) for e in pump.events[ws]
                    if e.status is Status.OPEN_HAS_DATA]
            assert data == [(b"a text", sarvik.DataKind.TEXT, True),
                            (b"\x00bytes", sarvik.DataKind.BINARY, False)]
            assert pump.statuses(ws)[-1] is Status.CLOSED
            assert (ws.close_code, ws.close_reason) == (4001, "game over \u2603")
            assert ws.protocol == "chat"
            assert ws.local_address.startswith("127.0.0.1:") and ws.local_port > 0
            assert ws.error_kind is sarvik.ErrorKind.NONE
        assert seen == {"auth": "Bearer t0k", "offered": "game.v2, chat", "reply": "done"}
        assert peer.subprotocol == "chat"
    finally:
        peer.close()


def test_ws_listener_request_protocol_and_close_with(ctx):
    listener = ctx.listen_ws("127.0.0.1:0", protocols=["chat"], max_message_bytes=1024)
    pump = Pump(listener)
    pump.until(lambda: listener.local_port, what="the listener's port")
    port = listener.local_port
    assert listener.local_address == f"127.0.0.1:{port}"
    accepted = []

    def on_event(sock, event):
        if event.status is Status.OPEN_NEW_CLIENT:
            accepted.append(event.client)
            pump.add(event.client)
        elif event.status is Status.OPEN_HAS_DATA and sock in accepted:
            # Answered in kind, then closed with the host's code and reason.
            sock.send(event.text if event.is_text else event.data)
            if event.data == b"bye":
                sock.close(4002, "kicked")
                pump.sockets.remove(sock)

    pump.on_event = on_event

    async def script(ws):
        await ws.send("hi")
        await ws.send(b"\x01\x02")
        got = [await ws.recv(), await ws.recv()]
        await ws.send(b"bye")
        await ws.recv()
        try:
            await ws.recv()
        except websockets.ConnectionClosed:
            pass
        return got, ws.subprotocol, ws.close_code, ws.close_reason

    async def talk():
        async with websockets.connect(f"ws://127.0.0.1:{port}/room?id=7",
                                      subprotocols=["x", "chat"],
                                      extra_headers={"X-Token": "abc"},
                                      open_timeout=hosts.WAIT) as ws:
            return await asyncio.wait_for(script(ws), hosts.WAIT)

    result = {}
    talker = threading.Thread(target=lambda: result.setdefault("out", asyncio.run(talk())),
                              daemon=True)
    talker.start()
    pump.until(lambda: accepted and accepted[0].request is not None, what="the handshake")
    client = accepted[0]
    request = client.request
    assert (request.method, request.target) == ("GET", "/room?id=7")
    assert request.header("X-Token") == "abc" and request.header("upgrade") == "websocket"
    assert client.request_head.startswith("GET /room?id=7\n")
    assert client.protocol == "chat"
    assert client.local_address == listener.local_address
    pump.until(lambda: not talker.is_alive(), what="the client's end")
    got, protocol, code, reason = result["out"]
    assert got == ["hi", b"\x01\x02"] and protocol == "chat"
    assert (code, reason) == (4002, "kicked")
    # The listener itself has none of a client's facts.
    assert (listener.request, listener.protocol, listener.close_code) == (None, None, 0)


def test_try_send_says_when_a_message_is_dropped(ctx):
    # A server that accepts and never answers the handshake: the socket stays OPENING and its
    # task takes nothing off the queue.
    with loopback_listener() as holder:
        ws = ctx.open_ws(f"ws://127.0.0.1:{holder.getsockname()[1]}/")
        results = [ws.try_send("m%d" % i) if i % 2 else ws.try_send(b"b") for i in range(101)]
        assert results == [True] * 100 + [False]
        assert ws.try_send_text("x") is False and ws.try_send_binary(b"") is False
        assert ws.status is Status.OPENING
        ws.close()
        assert ws.try_send("after close") is False


def test_http_request_methods_and_options(ctx):
    peer = hosts.HttpPeer()
    try:
        put = ctx.http_request("PUT", peer.url + "/scores/7", b'{"score":42}',
                               {"content-type": "application/json"}, body_only=True,
                               timeout_ms=int(hosts.WAIT * 1000))
        full = ctx.http_request("GET", peer.url + "/status/404", headers=[("x-a", "1")])
        limited = ctx.http_request("GET", peer.url + "/big", max_body_bytes=10)
        bad = ctx.http_request("GET", peer.url + "/", max_redirects="many")
        pump = Pump(put, full, limited, bad)
        pump.until(lambda: all(pump.final(s) for s in (put, full, limited, bad)),
                   what="four answers")
        [body] = pump.payloads(put)
        seen = json.loads(body)
        assert (seen["method"], seen["path"], seen["body"]) == ("PUT", "/scores/7", '{"score":42}')
        assert seen["headers"]["content-type"] == "application/json"
        assert put.local_address is None  # curl's connection is not the host's to see
        status, head, body = pump.payloads(full)
        assert status == b"404 Not Found" and json.loads(body)["headers"]["x-a"] == "1"
        assert pump.statuses(limited)[-1] is Status.ERROR
        assert limited.text == "Space limit exceeded: response body longer than 10 bytes"
        assert limited.error_kind is sarvik.ErrorKind.LIMIT
        assert bad.text == "Invalid option: max_redirects=many"
        assert bad.error_kind is sarvik.ErrorKind.URL and bad.data_kind is sarvik.DataKind.ERROR
        assert [r["path"] for r in peer.requests if r["path"] == "/"] == []  # nothing opened
    finally:
        peer.close()


def test_servers_on_port_zero_with_options(ctx):
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "index.html"), "wb") as f:
            f.write(b"<p>hi</p>")
        static = ctx.serve_http("127.0.0.1:0", root, content_types=True, index="index.html")
        dynamic = ctx.serve_dynamic_http("127.0.0.1:0", keep_alive=False, header_timeout_ms=5000)
        bad = ctx.serve_http("127.0.0.1:0", cache="yes")
        pump = Pump(static, dynamic, bad)
        pump.until(lambda: static.local_port and dynamic.local_port and pump.final(bad),
                   what="both servers listening")
        assert bad.text == "Invalid option: cache=yes" and bad.local_address is None
        code, out = hosts.curl("-i", f"http://127.0.0.1:{static.local_port}/")
        assert code == 0
        head, body = out.split(b"\r\n\r\n", 1)
        assert b"content-type: text/html; charset=utf-8" in head.lower() and body == b"<p>hi</p>"

        def answer(sock, event):
            if event.status is Status.OPEN_NEW_CLIENT:
                pump.add(event.client)
            elif event.status is Status.OPEN_HAS_DATA and event.is_text and \
                    event.data.startswith(b"GET "):
                sock.send("200")
                sock.send("x-kind:text")
                sock.send(b"ok")

        pump.on_event = answer
        result = {}
        curl = threading.Thread(target=lambda: result.setdefault("out", hosts.curl(
            "-i", f"http://127.0.0.1:{dynamic.local_port}/q")), daemon=True)
        curl.start()
        pump.until(lambda: not curl.is_alive(), what="curl's answer")
        code, out = result["out"]
        assert code == 0 and out.endswith(b"\r\n\r\nok") and b"x-kind: text" in out
        # keep_alive off: the answer closes the connection.
        assert b"connection: close" in out.lower()


def test_failures_and_stale_handles_through_the_getters():
    ctx = sarvik.Context()
    refused = ctx.open_tcp(f"127.0.0.1:{hosts.free_port()}", connect_timeout_ms=5000)
    bad = ctx.open_ws("ws://127.0.0.1:1/", nodelay="yes")
    pump = Pump(refused, bad)
    pump.until(lambda: pump.final(refused) and pump.final(bad), what="both failures")
    assert refused.error_kind is sarvik.ErrorKind.REFUSED
    assert bad.error_kind is sarvik.ErrorKind.URL and bad.text == "Invalid option: nodelay=yes"
    assert refused.close_code == 0 and bad.close_code == 0  # not WebSocket sockets that opened
    refused.clear_data()
    assert refused.data_kind is sarvik.DataKind.NONE
    assert refused.error_kind is sarvik.ErrorKind.REFUSED  # kept until the socket is closed
    refused.close()
    stale = [refused, ctx.socket(sarvik.INVALID_HANDLE), ctx.socket(bad.handle + (2 << 32))]
    for sock in stale:
        assert sock.data_kind is sarvik.DataKind.NONE and sock.error_kind is sarvik.ErrorKind.NONE
        assert (sock.local_address, sock.local_port, sock.protocol, sock.request) == \
            (None, None, None, None)
        assert (sock.close_code, sock.close_reason, sock.request_head) == (0, "", "")
        assert sock.try_send("x") is False
        sock.close(1000, "bye")  # ignored
    ctx.shutdown()
    # After shutdown the same calls reach no freed context.
    assert bad.error_kind is sarvik.ErrorKind.NONE and bad.local_address is None
    assert bad.try_send(b"x") is False
    bad.close(4000)
    with pytest.raises(ValueError):
        bad.close(70000)


def test_log_callback_wrapper():
    records = []
    main = threading.get_ident()
    sarvik.set_log_filter("info")
    sarvik.set_log_callback(lambda level, target, message:
                            records.append((level, target, message, threading.get_ident())))
    try:
        with sarvik.Context() as ctx:
            tcp = ctx.open_tcp(f"127.0.0.1:{hosts.free_port()}")
            pump = Pump(tcp)
            pump.until(lambda: pump.final(tcp), what="refused")
    finally:
        sarvik.set_log_callback(None)
        sarvik.set_log_filter("")
    seen = {(level, target, message) for level, target, message, _ in records}
    assert (sarvik.LogLevel.INFO, "sarvik::context", "Runtime starting") in seen
    assert (sarvik.LogLevel.ERROR, "sarvik::context",
            "Socket error: Connection refused (os error 111)") in seen
    assert all(isinstance(level, sarvik.LogLevel) and level <= sarvik.LogLevel.INFO
               for level, _, _, _ in records)
    assert any(t != main for _, _, _, t in records)  # the reactor thread's records came too
    count = len(records)
    with sarvik.Context():
        pass
    assert len(records) == count
