#!/usr/bin/python3
"""Figures for docs/reliability.md, measured the way a host meets them: a Python ctypes host
drives the library through its C interface, peers run as separate processes on loopback.

    bench/reliability.py --lib build/src/libsarvik.so tcp-flood [--gib 3] [--seconds 20]
                         [--passes 60] [--per-pass 1|all]
    bench/reliability.py --lib build/src/libsarvik.so header-block [--names 50000]

tcp-flood: a raw peer sends --gib GiB to a TCP client socket as fast as TCP lets it, while the
host updates the socket --passes times a second, taking --per-pass messages each time (one, or
all that wait). Prints the host's resident memory before and at its peak, and how much the
peer got through in how long.

header-block: a GET whose response carries --names distinct header names, while a TCP
connection on the same context keeps one round trip in flight against a raw echo peer. Prints
how long the response took to reach the host and the longest round trip meanwhile (what the
reactor was busy with shows there).

Each prints one JSON line.
"""

import argparse
import ctypes
import json
import os
import socket
import subprocess
import sys
import time

OPENING, IDLE, HAS_DATA, CLOSED, ERROR = 3, 4, 5, 2, 1


def load(path):
    lib = ctypes.CDLL(path)
    lib.sarvik_init.restype = ctypes.c_void_p
    lib.sarvik_shutdown.argtypes = [ctypes.c_void_p]
    for name in ("sarvik_open_tcp",):
        getattr(lib, name).restype = ctypes.c_uint64
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.sarvik_simple_http_get.restype = ctypes.c_uint64
    lib.sarvik_simple_http_get.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                           ctypes.c_bool]
    lib.sarvik_update.restype = ctypes.c_uint8
    lib.sarvik_update.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.sarvik_get_data_size.restype = ctypes.c_uint32
    lib.sarvik_get_data_size.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.sarvik_unsafe_get_data_ptr.restype = ctypes.POINTER(ctypes.c_uint8)
    lib.sarvik_unsafe_get_data_ptr.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.sarvik_send.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_char_p]
    lib.sarvik_close.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    return lib


def data(lib, ctx, h):
    n = lib.sarvik_get_data_size(ctx, h)
    p = lib.sarvik_unsafe_get_data_ptr(ctx, h)
    return ctypes.string_at(p, n) if n else b""


def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def spawn_peer(*args):
    """Starts this script as a peer process; returns it and the port it printed."""
    p = subprocess.Popen([sys.executable, __file__, "peer", *args], stdout=subprocess.PIPE,
                         text=True)
    port = int(p.stdout.readline().split()[1])
    return p, port


def listen():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print("PORT", s.getsockname()[1], flush=True)
    return s


# ---- peers (separate processes) ----

def peer_flood(gib):
    """Accepts one connection and sends `gib` GiB on it, then prints what it took."""
    conn, _ = listen().accept()
    chunk = bytes(range(256)) * 4096  # 1 MiB
    total = int(gib * (1 << 30))
    start = time.monotonic()
    sent = 0
    try:
        while sent < total:
            conn.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    conn.close()


def peer_echo():
    conn, _ = listen().accept()
    while True:
        b = conn.recv(65536)
        if not b:
            return
        conn.sendall(b)


def short_names(n):
    """The n shortest distinct lower-case header names (curl keeps at most 300 KiB of head)."""
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~"
    out, length = [], 1
    while len(out) < n:
        for k in range(len(alphabet) ** length):
            name = ""
            for _ in range(length):
                name = alphabet[k % len(alphabet)] + name
                k //= len(alphabet)
            out.append(name)
            if len(out) == n:
                break
        length += 1
    return out


def peer_headers(names):
    """Answers one GET with `names` distinct header names (empty values) and a 2-byte body."""
    conn, _ = listen().accept()
    req = b""
    while b"\r\n\r\n" not in req:
        req += conn.recv(65536)
    head = ["HTTP/1.1 200 OK"] + [f"{name}:" for name in short_names(names)]
    head.append("content-length: 2")
    conn.sendall(("\r\n".join(head) + "\r\n\r\nok").encode())
    conn.recv(1)
    conn.close()


# ---- measurements (the host) ----

def tcp_flood(lib, args):
    peer, port = spawn_peer("flood", str(args.gib))
    ctx = lib.sarvik_init()
    h = lib.sarvik_open_tcp(ctx, f"127.0.0.1:{port}".encode())
    while lib.sarvik_update(ctx, h) == OPENING:
        time.sleep(0.001)
    before = rss_mib()
    peak = before
    received = 0
    period = 1.0 / args.passes
    start = time.monotonic()
    ended = None
    next_pass = start
    while time.monotonic() - start < args.seconds and ended is None:
        taken = 0
        while args.per_pass == "all" or taken < int(args.per_pass):
            s = lib.sarvik_update(ctx, h)
            if s == HAS_DATA:
                received += lib.sarvik_get_data_size(ctx, h)
                taken += 1
                continue
            if s in (CLOSED, ERROR):
                ended = time.monotonic() - start
            break
        peak = max(peak, rss_mib())
        next_pass += period
        time.sleep(max(0.0, next_pass - time.monotonic()))
    elapsed = time.monotonic() - start
    lib.sarvik_close(ctx, h)
    lib.sarvik_shutdown(ctx)
    peer.kill()
    peer.wait()
    print(json.dumps({
        "scenario": "tcp-flood", "passes_per_s": args.passes, "per_pass": args.per_pass,
        "rss_before_mib": round(before, 1), "rss_peak_mib": round(peak, 1),
        "received_mib": round(received / (1 << 20), 1), "seconds": round(elapsed, 2),
        "peer_finished": ended is not None,
    }))


def header_block(lib, args):
    echo, echo_port = spawn_peer("echo")
    server, http_port = spawn_peer("headers", str(args.names))
    ctx = lib.sarvik_init()
    tcp = lib.sarvik_open_tcp(ctx, f"127.0.0.1:{echo_port}".encode())
    while lib.sarvik_update(ctx, tcp) == OPENING:
        time.sleep(0.001)
    start = time.monotonic()
    get = lib.sarvik_simple_http_get(ctx, f"http://127.0.0.1:{http_port}/".encode(), b"", False)
    got = []
    longest = 0.0
    trips = 0
    while len(got) < 3:
        # One round trip on the TCP connection, then a look at the request.
        sent = time.monotonic()
        lib.sarvik_send(ctx, tcp, b"x")
        while lib.sarvik_update(ctx, tcp) != HAS_DATA:
            pass
        longest = max(longest, time.monotonic() - sent)
        trips += 1
        s = lib.sarvik_update(ctx, get)
        if s == HAS_DATA:
            got.append((time.monotonic() - start, data(lib, ctx, get)))
        elif s in (CLOSED, ERROR):
            break
    lines = got[1][1].count(b"\n") if len(got) > 1 else 0
    lib.sarvik_shutdown(ctx)
    for p in (echo, server):
        p.kill()
        p.wait()
    print(json.dumps({
        "scenario": "header-block", "names": args.names, "header_lines": lines,
        "header_block_after_s": round(got[1][0], 3) if len(got) > 1 else None,
        "round_trips": trips, "longest_round_trip_ms": round(longest * 1000, 1),
    }))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "peer":
        kind = sys.argv[2]
        if kind == "flood":
            peer_flood(float(sys.argv[3]))
        elif kind == "echo":
            peer_echo()
        elif kind == "headers":
            peer_headers(int(sys.argv[3]))
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", required=True, help="path of libsarvik.so")
    sub = ap.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("tcp-flood")
    f.add_argument("--gib", type=float, default=3.0)
    f.add_argument("--seconds", type=float, default=20.0)
    f.add_argument("--passes", type=float, default=60.0)
    f.add_argument("--per-pass", default="1")
    hb = sub.add_parser("header-block")
    hb.add_argument("--names", type=int, default=50000)
    args = ap.parse_args()
    lib = load(os.path.abspath(args.lib))
    {"tcp-flood": tcp_flood, "header-block": header_block}[args.cmd](lib, args)


if __name__ == "__main__":
    main()
