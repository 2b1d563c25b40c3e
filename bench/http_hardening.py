#!/usr/bin/python3
"""Memory and time figures of the HTTP servers under hostile clients, next to nginx.

A host program in Python (ctypes, polling every handle once per pass at 60 passes a second, as a
game loop would) runs the library's static and dynamic servers in a process of its own; this
script attacks them over loopback and reads the host's memory from /proc. With --nginx the
static scenarios run against nginx (one worker, sendfile on) as well.

    bench/http_hardening.py --lib build/src/libsarvik.so [--nginx] [--only NAME ...]

Each scenario prints one line of figures. Scenarios: chunk_ext, trailer, dyn_heads,
stalled_file, stalled_virtual, fifo, budget, staged_close, backpressure.
"""

import argparse
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bindings", "python"))

from loopback import free_port, wait_port  # noqa: E402

MiB = 1024 * 1024


def proc_status(pid):
    """VmSize and VmRSS of a process, in MiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmSize", "VmRSS"):
                out[key] = int(rest.split()[0]) / 1024
    return out


# ---- the host (run as a child process: `--serve`) ----

def serve(args):
    from sarvik import _native
    lib = _native.load(args.lib)
    ctx = lib.sarvik_init()
    root = args.root
    static_port, dynamic_port = free_port(), free_port()
    static = lib.sarvik_serve_static_http(ctx, f"127.0.0.1:{static_port}".encode(), root.encode())
    dynamic = lib.sarvik_serve_dynamic_http(ctx, f"127.0.0.1:{dynamic_port}".encode(), True)
    virtual = b"v" * (16 * MiB)
    lib.sarvik_add_virtual_file(ctx, static, b"/v16", virtual, len(virtual))
    del virtual
    lib.sarvik_add_virtual_file(ctx, static, b"/small", b"small", 5)
    clients = {}  # handle -> messages of the request in progress
    mode = "answer"  # or "lazy": answers sent ahead, nothing read until "drain"
    print(json.dumps({"static": static_port, "dynamic": dynamic_port}), flush=True)
    OPEN_HAS_DATA, OPEN_NEW_CLIENT, CLOSED, ERROR = 5, 6, 2, 1
    pending = b""
    while True:
        start = time.monotonic()
        # Commands arrive a line each; read without Python's buffering, so that select sees them.
        while select.select([0], [], [], 0)[0]:
            chunk = os.read(0, 4096)
            pending += chunk if chunk else b"quit\n"
            if not chunk:
                break
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            cmd = line.decode().strip()
            if cmd in ("", "quit"):
                lib.sarvik_shutdown(ctx)
                return
            if cmd == "mem":
                print(json.dumps(proc_status(os.getpid())), flush=True)
            elif cmd in ("lazy", "answer"):
                mode = cmd
            elif cmd == "drain":
                mode = "answer"
        # One update per handle per pass, as a frame loop does.
        st = lib.sarvik_update(ctx, dynamic)
        if st == OPEN_NEW_CLIENT:
            h = lib.sarvik_get_connected_client_handle(ctx, dynamic)
            clients[h] = 0
            if mode == "lazy":
                for i in range(33):
                    lib.sarvik_send(ctx, h, b"200")
                    lib.sarvik_send(ctx, h, b"")
                    lib.sarvik_send(ctx, h, b"ok")
        lib.sarvik_update(ctx, static)
        if mode == "answer":
            for h in list(clients):
                st = lib.sarvik_update(ctx, h)
                if st == OPEN_HAS_DATA:
                    clients[h] += 1
                    if clients[h] % 3 == 0:
                        lib.sarvik_send(ctx, h, b"200")
                        lib.sarvik_send(ctx, h, b"")
                        lib.sarvik_send(ctx, h, b"ok")
                elif st in (CLOSED, ERROR):
                    lib.sarvik_close(ctx, h)
                    del clients[h]
        left = 1 / 60 - (time.monotonic() - start)
        if left > 0:
            time.sleep(left)


class Host:
    """The host process: its ports, its memory on request."""

    def __init__(self, lib, root):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--serve", "--lib", lib, "--root", root],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, SARVIK_LOG="off"))
        ports = json.loads(self.proc.stdout.readline())
        self.static, self.dynamic = ports["static"], ports["dynamic"]
        wait_port(self.static, self.proc)
        wait_port(self.dynamic, self.proc)

    def command(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def mem(self):
        if self.proc.poll() is not None:
            return {"exited": self.proc.returncode}
        self.command("mem")
        return json.loads(self.proc.stdout.readline())

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.alive():
            try:
                self.command("quit")
                self.proc.wait(10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()


class Nginx:
    """nginx with one worker on loopback, serving `root`."""

    def __init__(self, root):
        self.dir = tempfile.mkdtemp(prefix="sarvik-nginx-")
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
""")
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", self.dir],
                                     stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)
        self.worker = self._worker_pid()

    def _worker_pid(self):
        for _ in range(100):
            out = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True)
            if out.stdout.strip():
                return int(out.stdout.split()[0])
            time.sleep(0.02)
        raise RuntimeError("no nginx worker")

    def mem(self):
        return proc_status(self.worker)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the attacks ----

def connect(port, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def status_of(data):
    if data.startswith(b"HTTP/1.1 "):
        return int(data[9:12])
    return None


def flood(port, head, extra, total):
    """Sends head, then `extra` bytes up to `total` (or until the server answers or closes)."""
    s = connect(port)
    s.sendall(head)
    chunk = extra * (MiB // len(extra))
    sent, answer, t0 = 0, b"", time.monotonic()
    s.setblocking(False)
    while sent < total and not answer:
        try:
            sent += s.send(chunk)
        except BlockingIOError:
            select.select([s], [s], [], 1)
        except OSError:
            break
        try:
            answer += s.recv(65536)
        except BlockingIOError:
            pass
        except OSError:
            break
    elapsed = time.monotonic() - t0
    s.setblocking(True)
    s.settimeout(2)
    try:
        answer += s.recv(65536)
    except OSError:
        pass
    return s, sent, status_of(answer), elapsed


def scenario_flood(target, port, head, extra, total):
    before = target.mem()
    s, sent, status, elapsed = flood(port, head, extra, total)
    time.sleep(1)
    after = target.mem()
    s.close()
    return {"sent_MiB": round(sent / MiB), "answer": status, "seconds": round(elapsed, 2),
            "rss_before": before.get("VmRSS"), "rss_after": after.get("VmRSS"),
            "vm_after": after.get("VmSize"), "host": after}


def chunk_ext(target, port, total):
    return scenario_flood(target, port, b"POST /small HTTP/1.1\r\nHost: x\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n5;e=", b"a", total)


def trailer(target, port, total):
    return scenario_flood(target, port, b"POST /small HTTP/1.1\r\nHost: x\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", b"t", total)


def dyn_heads(host, count=500):
    before = host.mem()
    socks = []
    for _ in range(count):
        s = connect(host.dynamic)
        s.sendall(b"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\nb")
        socks.append(s)
    time.sleep(2)
    after = host.mem()
    for s in socks:
        s.close()
    return {"connections": count, "vm_before": before.get("VmSize"),
            "vm_after": after.get("VmSize"), "rss_after": after.get("VmRSS"),
            "host_alive": host.alive()}


def stalled(target, port, path, count=40):
    before = target.mem()
    socks = []
    for _ in range(count):
        s = connect(port, rcvbuf=4096)
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    time.sleep(2)
    after = target.mem()
    time.sleep(8)
    later = target.mem()
    for s in socks:
        s.close()
    return {"clients": count, "rss_before": before.get("VmRSS"), "rss_after_2s": after.get("VmRSS"),
            "rss_after_10s": later.get("VmRSS")}


def get_time(port, path, timeout=10):
    t0 = time.monotonic()
    try:
        s = connect(port)
        s.settimeout(timeout)
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = s.recv(65536)
        s.close()
        return status_of(data), round((time.monotonic() - t0) * 1000, 2)
    except OSError:
        return None, round((time.monotonic() - t0) * 1000, 2)


def count_answers(socks, status, timeout):
    """How many of the sockets have an answer with `status` waiting (within `timeout` seconds
    each; 0: already there); closes them all."""
    answered = 0
    for s in socks:
        s.settimeout(timeout)
        try:
            if status_of(s.recv(4096)) == status:
                answered += 1
        except OSError:
            pass
        s.close()
    return answered


def fifo(target, port, count=40):
    socks = []
    for _ in range(count):
        s = connect(port)
        s.sendall(b"GET /fifo HTTP/1.1\r\nHost: x\r\n\r\n")
        socks.append(s)
    time.sleep(0.2)
    status, ms = get_time(port, b"/a.txt")
    answered = count_answers(socks, 404, timeout=0.5)
    return {"fifo_requests": count, "fifo_answered_404": answered, "other_request_status": status,
            "other_request_ms": ms}


def budget(host, count=24):
    before = host.mem()
    socks = []
    body = b"u" * MiB
    for _ in range(count):
        s = connect(host.dynamic)
        s.sendall(b"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n" + b"u")
        socks.append(s)
    for s in socks:
        s.setblocking(False)
    sent = [1] * count
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(n < 60 * MiB - 1 for n in sent):
        progress = False
        for i, s in enumerate(socks):
            if sent[i] >= 60 * MiB - 1:
                continue
            try:
                n = s.send(body[: min(MiB, 60 * MiB - 1 - sent[i])])
                sent[i] += n
                progress = True
            except BlockingIOError:
                pass
            except OSError:
                sent[i] = 60 * MiB  # refused and closed
        if not progress:
            time.sleep(0.01)
    time.sleep(1)
    after = host.mem()
    refused = count_answers(socks, 413, timeout=0)
    return {"uploads": count, "each_MiB": 60, "refused_413": refused,
            "rss_before": before.get("VmRSS"), "rss_after": after.get("VmRSS")}


def staged_close(target, port, request):
    s = connect(port)
    s.sendall(request)
    got = s.recv(65536)
    time.sleep(0.3)
    s.sendall(b"GET /small HTTP/1.1\r\nHost: x\r\n\r\n")
    reset = False
    s.settimeout(10)
    while True:
        try:
            chunk = s.recv(1 << 20)
        except ConnectionResetError:
            reset = True
            break
        if not chunk:
            break
        got += chunk
    s.close()
    head_end = got.find(b"\r\n\r\n") + 4
    return {"body_bytes": len(got) - head_end, "reset": reset}


def backpressure(host, conns=5, requests=30):
    host.command("lazy")
    before = host.mem()
    socks = [connect(host.dynamic) for _ in range(conns)]
    time.sleep(0.5)  # the host sends its answers ahead on each new client
    body = b"p" * MiB

    def pump(s):
        try:
            for i in range(requests):
                s.sendall(b"POST /%d HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (i, MiB)
                          + body)
        except OSError:
            pass

    threads = [threading.Thread(target=pump, args=(s,), daemon=True) for s in socks]
    for t in threads:
        t.start()
    time.sleep(4)
    after = host.mem()
    host.command("drain")
    for s in socks:
        s.close()
    return {"connections": conns, "requests_each": requests, "body_MiB": 1,
            "rss_before": before.get("VmRSS"), "rss_while_host_reads_nothing": after.get("VmRSS")}


def make_root():
    root = tempfile.mkdtemp(prefix="sarvik-hardening-")
    with open(os.path.join(root, "a.txt"), "w") as f:
        f.write("file a")
    with open(os.path.join(root, "small"), "w") as f:
        f.write("small")
    for name, size in (("big32", 32 * MiB), ("big20", 20 * MiB)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"z" * size)
    os.mkfifo(os.path.join(root, "fifo"))
    # nginx's worker runs as an unprivileged user: it must be able to read the files.
    os.chmod(root, 0o755)
    for name in os.listdir(root):
        os.chmod(os.path.join(root, name), 0o644)
    return root


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--nginx", action="store_true")
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--flood-mib", type=int, default=256)
    ap.add_argument("--stalled", type=int, default=16, help="clients that never read")
    ap.add_argument("--uploads", type=int, default=8, help="stalled 60 MiB uploads")
    ap.add_argument("--serve", action="store_true")
    ap.add_argument("--root")
    args = ap.parse_args()
    if args.serve:
        serve(args)
        return
    root = make_root()
    want = lambda name: not args.only or name in args.only
    results = {}

    def run(name, fn, *a):
        if not want(name):
            return
        host = Host(os.path.abspath(args.lib), root)
        try:
            results[name] = {"sarvik": fn(host, *a)}
            results[name]["sarvik"]["host_alive"] = host.alive()
        finally:
            host.stop()
        print(name, json.dumps(results[name]), flush=True)

    def run_nginx(name, fn):
        if not (args.nginx and want(name)):
            return
        ng = Nginx(root)
        try:
            results[name]["nginx"] = fn(ng, ng.port)
        finally:
            ng.stop()
        print(name, "nginx", json.dumps(results[name]["nginx"]), flush=True)

    total = args.flood_mib * MiB
    run("chunk_ext", lambda h: chunk_ext(h, h.static, total))
    run_nginx("chunk_ext", lambda t, p: chunk_ext(t, p, total))
    run("trailer", lambda h: trailer(h, h.static, total))
    run_nginx("trailer", lambda t, p: trailer(t, p, total))
    run("dyn_heads", dyn_heads)
    run("stalled_file", lambda h: stalled(h, h.static, b"/big32", args.stalled))
    run_nginx("stalled_file", lambda t, p: stalled(t, p, b"/big32", args.stalled))
    run("stalled_virtual", lambda h: stalled(h, h.static, b"/v16", args.stalled))
    run("fifo", lambda h: fifo(h, h.static))
    run_nginx("fifo", lambda t, p: fifo(t, p))
    run("budget", lambda h: budget(h, args.uploads))
    close_req = b"GET /big20 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    run("staged_close", lambda h: staged_close(h, h.static, close_req))
    run_nginx("staged_close", lambda t, p: staged_close(t, p, close_req))
    run("backpressure", backpressure)
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
