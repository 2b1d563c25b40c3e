"""The LuaJIT binding (bindings/lua) under Debian's luajit, against peers we did not write:
Python websockets, http.server, curl and raw sockets. Each case runs one scenario of
lua/binding_test.lua; the peer side is checked here, in scenarios.py for the scenarios the C#
binding runs too."""

import os
import shutil
import socket

import pytest

from conftest import HERE, ROOT, hosts, recv_exactly
from scenarios import ScenarioTests, finish, running

SCRIPT = os.path.join(HERE, "lua", "binding_test.lua")


def lua(*args, env=None):
    luajit = shutil.which("luajit")
    assert luajit, "luajit is a test dependency (scripts/install-deps)"
    full_env = {"LUA_PATH": os.path.join(ROOT, "bindings", "lua", "?.lua")}
    full_env.update(env or {})
    return hosts.Program([luajit, SCRIPT, *map(str, args)], env=full_env)


@pytest.fixture
def start():
    return lua


class TestLuaScenarios(ScenarioTests):
    CLOSED = "CLOSED"
    TEXT = "text"
    BINARY = "binary"
    LIMIT = "LIMIT"
    REQUEST_LINE = "request GET /room?id=7 abc chat"


def test_declarations_come_from_the_environment_first():
    with running(lua("module", env={"SARVIK_FFI_HEADER": "/nonexistent/sarvik_ffi.h"})) as prog:
        assert prog.finish() != 0
    assert "cannot find sarvik_ffi.h" in prog.err.text
    assert "/nonexistent/sarvik_ffi.h" in prog.err.text


def test_tcp_server_against_raw_clients():
    port = hosts.free_port()
    with running(lua("tcp_server", port, 3)) as prog:
        prog.out.wait_for("LISTENING")
        peers = [socket.create_connection(("127.0.0.1", port), timeout=hosts.WAIT)
                 for _ in range(3)]
        for i, s in enumerate(peers):
            s.sendall(f"client {i}".encode())
        for i, s in enumerate(peers):
            assert recv_exactly(s, 8) == f"CLIENT {i}".encode()
            s.close()
        assert finish(prog) == ["LISTENING", "served 3"]
