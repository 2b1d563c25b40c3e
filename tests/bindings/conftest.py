"""Shared by the binding suites: paths, a context per test, and a poll loop with a deadline.

The suites run with /usr/bin/python3 (Debian's websockets and pytest) from CTest, which sets
SARVIK_LIBRARY (the built library), SARVIK_FFI_HEADER (the generated declarations) and
SARVIK_BUILD_DIR. Peers come from tests/support/hosts.py.
"""

import os
import socket
import sys
import time
from collections import defaultdict

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))

import hosts  # noqa: E402
import sarvik  # noqa: E402


def env(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set (run the suite through ctest)")
    return value


def build_dir():
    return env("SARVIK_BUILD_DIR")


def recv_exactly(conn, n):
    """n bytes from a blocking socket (fewer only if the peer closed first)."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def loopback_listener():
    """A listening TCP socket on a free loopback port, its accept bounded by hosts.WAIT."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(hosts.WAIT)
    return listener


@pytest.fixture
def ctx():
    with sarvik.Context() as c:
        yield c


class Pump:
    """Runs the host's frame loop over a set of sockets and records every event per socket.

    `until(pred)` polls every socket once per frame (a 1 ms sleep between frames) until
    pred() is true, failing after hosts.WAIT seconds. `on_event(sock, event)` may act on each
    event (answer, add the accepted client to the set, ...)."""

    def __init__(self, *sockets, on_event=None):
        self.sockets = list(sockets)
        self.events = defaultdict(list)
        self.on_event = on_event

    def add(self, sock):
        self.sockets.append(sock)

    def frame(self):
        for sock in list(self.sockets):
            for event in sock.pending():
                self.events[sock].append(event)
                if self.on_event:
                    self.on_event(sock, event)

    def until(self, pred, timeout=hosts.WAIT, what="the condition"):
        deadline = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > deadline:
                seen = {repr(s): [(e.status.name, e.data[:80]) for e in ev]
                        for s, ev in self.events.items()}
                pytest.fail(f"timed out waiting for {what}; events: {seen}")
            self.frame()
            sarvik.sleep_ms(1)

    def statuses(self, sock):
        return [e.status for e in self.events[sock]]

    def payloads(self, sock):
        return [e.data for e in self.events[sock] if e.status is sarvik.Status.OPEN_HAS_DATA]

    def final(self, sock):
        return any(e.status.final for e in self.events[sock])
