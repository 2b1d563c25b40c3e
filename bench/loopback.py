"""Servers under measurement on 127.0.0.1: a free port for one, and waiting until it listens."""

import socket
import time


class Failed(Exception):
    """A measurement that could not be made."""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=15.0):
    """Waits until something accepts connections on 127.0.0.1:port; Failed when `proc` (the
    server) exits first or nothing listens within `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise Failed(f"server exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.02)
    raise Failed("server did not open its port")
