"""examples/chat_client.py and examples/chat_client.lua against the demo's servers.

The demo (sarvik-demo) serves the page's configuration over HTTP and relays the chat over
WebSocket; a second participant is the Python websockets client of tests/peers/ws_peer.py."""

import json
import os
import shutil
import sys

import pytest

from conftest import ROOT, build_dir, hosts

PEER = os.path.join(ROOT, "tests", "peers", "ws_peer.py")


def event_line(**fields):
    """The peer's output line for one JSON event of the demo, as the demo writes it."""
    return "text " + json.dumps(fields, separators=(",", ":"), ensure_ascii=False).encode().hex()


def clients():
    lua = [shutil.which("luajit") or "luajit", os.path.join(ROOT, "examples", "chat_client.lua")]
    return {
        "python": [sys.executable, os.path.join(ROOT, "examples", "chat_client.py")],
        "lua": lua,
    }


@pytest.mark.parametrize("language", ["python", "lua"])
def test_chat_client_talks_through_the_demo(language):
    http_port, ws_port = hosts.free_port(), hosts.free_port()
    demo = hosts.Program([os.path.join(build_dir(), "demo", "sarvik-demo"),
                          "--http-port", str(http_port), "--ws-port", str(ws_port)])
    peer = client = None
    try:
        demo.out.wait_for("Chat demo ready")
        peer = hosts.Program([sys.executable, PEER, "client", f"ws://127.0.0.1:{ws_port}/"])
        peer.out.wait_for("READY")
        peer.write("text " + b"/join bob".hex() + "\nrecv\n")
        peer.out.wait_for(event_line(kind="welcome", name="bob", count=1))

        client = hosts.Program(clients()[language] + [f"http://127.0.0.1:{http_port}/", "alice"],
                               env={"PYTHONPATH": os.path.join(ROOT, "bindings", "python"),
                                    "LUA_PATH": os.path.join(ROOT, "bindings", "lua", "?.lua")})
        client.out.wait_for("* you are alice (2 online)\n")
        peer.write("recv\n")
        peer.out.wait_for(event_line(kind="join", name="alice", count=2))

        # What alice types reaches bob, and what bob says reaches alice.
        client.write("hello from alice \u00e9\n")
        peer.write("recv\n")
        peer.out.wait_for(event_line(kind="chat", name="alice", text="hello from alice \u00e9"))
        client.out.wait_for("<alice> hello from alice \u00e9\n")
        peer.write("text " + "hi alice \u2603".encode().hex() + "\n")
        client.out.wait_for("<bob> hi alice \u2603\n")
        peer.write("text " + b"/name bobby".hex() + "\n")
        client.out.wait_for("* bob is now bobby\n")

        # The end of stdin is alice leaving.
        client.close_stdin()
        assert client.finish() == 0, client.err.text
        assert client.out.text.endswith("* bye\n")
        peer.write("recv\nrecv\nrecv\n")  # bob's own line, the rename, then alice's leave
        peer.out.wait_for(event_line(kind="leave", name="alice", count=1))
        peer.write("exit\n")
        assert peer.finish() == 0
        assert demo.terminate() == 0
        assert "alice left (1 online)" in demo.out.text
    finally:
        for prog in (client, peer, demo):
            if prog:
                prog.kill()


@pytest.mark.parametrize("language", ["python", "lua"])
def test_chat_client_without_a_demo(language):
    port = hosts.free_port()
    client = hosts.Program(clients()[language] + [f"http://127.0.0.1:{port}/", "alice"],
                           env={"PYTHONPATH": os.path.join(ROOT, "bindings", "python"),
                                "LUA_PATH": os.path.join(ROOT, "bindings", "lua", "?.lua"),
                                "SARVIK_LOG": "off"})
    try:
        assert client.finish() == 1
    finally:
        client.kill()
    assert f"chat_client: http://127.0.0.1:{port}/: error sending request" in client.err.text
