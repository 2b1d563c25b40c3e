#!/usr/bin/env python3
"""Runs the side-by-side benchmarks and writes bench/results/latest.md and ratios.png.

Every scenario runs each implementation (the peers, then ours) RUNS times and keeps the median.
Servers are pinned to two cores, load generators and clients to others. Ports are picked free at
run time; a server counts as ready once its port accepts a connection.

    bench/run_bench.py --build build-bench [--runs 3] [--duration 3] [--only SUBSTRING]
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import scaling
from loopback import Failed, free_port, wait_port

ROOT = Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"


def cpus():
    have = sorted(os.sched_getaffinity(0))
    if len(have) >= 12:
        # Servers on two cores, load on eight others, clients under test on two more.
        return ("2,3", "4-11", "12,13")
    # Small machines: keep the split, even if it overlaps.
    half = max(1, len(have) // 2)
    srv = ",".join(map(str, have[:min(2, half)]))
    rest = ",".join(map(str, have[half:])) or srv
    return (srv, rest, rest)


SERVER_CPUS, LOAD_CPUS, CLIENT_CPUS = cpus()

# Other work on the machine (builds) would land on the pinned cores too; as root, every measured
# process runs at a raised priority so that it keeps its cores under such load.
PRIORITY = ["nice", "-n", "-10"] if os.geteuid() == 0 else []


def pinned(cpus, cmd):
    return PRIORITY + ["taskset", "-c", cpus] + cmd


def rss_kib(pid):
    total = 0
    # nginx serves from its worker: count the whole process tree's resident memory.
    for p in [pid] + children(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


class Server:
    """A server process pinned to the server cores, stopped with SIGTERM (SIGKILL after 5 s)."""

    def __init__(self, cmd, port, log, stdout=subprocess.DEVNULL, cpus=None):
        self.log = open(log, "ab")
        self.proc = subprocess.Popen(pinned(cpus or SERVER_CPUS, cmd), stdout=stdout,
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        try:
            wait_port(port, self.proc)
        except Failed:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Stack:
    """Servers started together and stopped in order (a proxy first, then what it fronts)."""

    def __init__(self, servers):
        self.servers = servers

    def stop(self):
        for s in self.servers:
            s.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def run_json(cmd, cpus, timeout=120):
    p = subprocess.run(pinned(cpus, cmd), capture_output=True, text=True,
                       timeout=timeout)
    lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
    if not lines:
        raise Failed(f"{Path(cmd[0]).name} exited {p.returncode}: {p.stderr.strip()[-300:]}")
    out = json.loads(lines[-1])
    if p.returncode != 0 or out.get("errors"):
        raise Failed(f"{Path(cmd[0]).name}: {out.get('error') or p.stderr.strip()[-300:]}")
    return out


def wrk(url, duration, conns=64, threads=2, cpus=None):
    p = subprocess.run(pinned(cpus or LOAD_CPUS, ["wrk", f"-t{threads}", f"-c{conns}",
                                           f"-d{max(1, round(duration))}s", url]),
                       capture_output=True, text=True,
                       timeout=duration + 60)
    m = re.search(r"Requests/sec:\s+([\d.]+)", p.stdout)
    if p.returncode != 0 or not m:
        raise Failed(f"wrk failed: {p.stdout[-300:]} {p.stderr[-300:]}")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", p.stdout)
    if bad:
        raise Failed(f"wrk saw {bad.group(1)} non-2xx answers")
    errs = re.search(r"Socket errors: (.*)", p.stdout)
    if errs and re.search(r"[1-9]", errs.group(1)):
        raise Failed(f"wrk socket errors: {errs.group(1)}")
    return float(m.group(1))


def http_get(port, path, tls=False):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
        s = raw
        if tls:
            # The run's own self-signed certificate: the check is on the body, not the chain.
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(raw)
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def check_body(port, path, expect, tls=False):
    status, body = http_get(port, path, tls)
    if " 200" not in status or body != expect:
        raise Failed(f"GET {path}: {status}, {len(body)} body bytes (expected {len(expect)})")


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = (ROOT / args.build / "bench").resolve()
        self.raw = RESULTS / "raw"
        self.raw.mkdir(parents=True, exist_ok=True)
        self.tmp = Path(tempfile.mkdtemp(prefix="sarvik-bench-"))
        os.chmod(self.tmp, 0o755)
        self.docroot = self.tmp / "www"
        self.docroot.mkdir()
        self.file_1k = bytes(ord("a") + i % 26 for i in range(1024))
        self.file_1m = os.urandom(1 << 20)
        (self.docroot / "1k.bin").write_bytes(self.file_1k)
        (self.docroot / "1m.bin").write_bytes(self.file_1m)
        self.log = self.raw / "servers.log"
        self.log.write_bytes(b"")
        self.cert, self.key = self.make_certificate()

    def make_certificate(self):
        """One self-signed certificate (P-256) for every TLS server of the run, ours and nginx."""
        cert, key = self.tmp / "server.pem", self.tmp / "server.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                        str(cert), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        return str(cert), str(key)

    def exe(self, name):
        return str(self.bin / name)

    # ---- servers -------------------------------------------------------------------------

    def server(self, kind, port, **kw):
        addr = f"127.0.0.1:{port}"
        cmds = {
            "asio-tcp": [self.exe("peer_asio"), "tcp", str(port)],
            "asio-bulk": [self.exe("peer_asio"), "bulk", str(port)],
            "asio-ws": [self.exe("peer_asio"), "ws", str(port)],
            "asio-http": [self.exe("peer_asio"), "http", str(port)],
            "lws": [self.exe("peer_lws"), str(port)],
            "civetweb": [self.exe("peer_civetweb"), str(port), str(self.docroot)],
            "ours-tcp": [self.exe("host_echo"), "tcp", addr],
            "ours-bulk": [self.exe("host_echo"), "bulk", addr],
            "ours-ws": [self.exe("host_echo"), "ws", addr] + kw.get("extra", []),
            "ours-static": [self.exe("host_static"), addr, str(self.docroot)],
            "ours-dynamic": [self.exe("host_dynamic"), addr],
            "ours-wss": [self.exe("host_tls"), "wss", addr, self.cert, self.key],
            "ours-https": [self.exe("host_tls"), "https", addr, self.cert, self.key,
                           str(self.docroot)],
        }
        if kind == "nginx":
            return Server(self.nginx_cmd(port, workers=kw.get("workers", 1)), port, self.log,
                          cpus=kw.get("cpus"))
        if kind == "nginx-tls":
            return Server(self.nginx_cmd(port, tls=True), port, self.log)
        if kind.startswith("nginx-wss-proxy:"):
            # nginx terminating TLS in front of a plain WebSocket echo server (the setup that a
            # server without TLS of its own needs).
            backend = kind.split(":", 1)[1]
            backend_port = free_port()
            inner = self.server(backend, backend_port)
            try:
                outer = Server(self.nginx_cmd(port, tls=True, proxy_to=backend_port), port,
                               self.log)
            except Failed:
                inner.stop()
                raise
            return Stack([outer, inner])
        return Server(cmds[kind], port, self.log, **{k: v for k, v in kw.items() if k != "extra"})

    def nginx_cmd(self, port, tls=False, proxy_to=None, workers=1):
        d = self.tmp / f"nginx-{port}"
        d.mkdir()
        conf = d / "nginx.conf"
        listen = f"listen 127.0.0.1:{port}" + (" reuseport" if workers > 1 else "")
        if tls:
            listen += (f" ssl;\n    ssl_certificate {self.cert};\n"
                       f"    ssl_certificate_key {self.key};\n"
                       "    ssl_protocols TLSv1.2 TLSv1.3")
        site = f"root {self.docroot};"
        if proxy_to:
            site = (f"location / {{ proxy_pass http://127.0.0.1:{proxy_to}; "
                    "proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade; "
                    'proxy_set_header Connection "upgrade"; proxy_buffering off; '
                    "proxy_read_timeout 600s; }")
        conf.write_text(f"""
worker_processes {workers};
daemon off;
user root;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  default_type application/octet-stream;
  server {{
    {listen};
    {site}
  }}
}}
""")
        return ["nginx", "-p", str(d), "-c", str(conf)]

    # ---- measurements --------------------------------------------------------------------

    def loadgen(self, mode, port, conns, depth, size, cpus=None, threads=4):
        out = run_json([self.exe("loadgen"), "--mode", mode, "--port", str(port), "--conns",
                        str(conns), "--depth", str(depth), "--size", str(size), "--duration",
                        str(self.args.duration), "--threads", str(threads)], cpus or LOAD_CPUS)
        return out

    def echo(self, server_kind, mode, conns, size):
        def measure():
            port = free_port()
            with self.server(server_kind, port):
                return [self.loadgen(mode, port, conns, 16, size) for _ in range(self.args.runs)]
        return measure

    def bulk(self, server_kind):
        def measure():
            port = free_port()
            with self.server(server_kind, port):
                return [run_json([self.exe("loadgen"), "--mode", "bulk", "--port", str(port),
                                  "--bytes", str(1 << 30)], LOAD_CPUS, timeout=300)
                        for _ in range(self.args.runs)]
        return measure

    def http(self, server_kind, path, expect, tls=False):
        def measure():
            port = free_port()
            scheme = "https" if tls else "http"
            with self.server(server_kind, port):
                check_body(port, path, expect, tls)
                out = []
                for _ in range(self.args.runs):
                    out.append({"req_per_s": wrk(f"{scheme}://127.0.0.1:{port}{path}",
                                                 self.args.duration)})
                return out
        return measure

    def http_client(self, client):
        def measure():
            port = free_port()
            url = f"http://127.0.0.1:{port}/1k.bin"
            with self.server("nginx", port):
                check_body(port, "/1k.bin", self.file_1k)
                if client == "ours":
                    cmd = [self.exe("host_httpc"), url, "2000", "50", "1024"]
                else:
                    cmd = [self.exe("peer_curl_multi"), url, "2000", "50", "1024"]
                    if client == "curl-fresh":
                        cmd.append("fresh")
                return [run_json(cmd, CLIENT_CPUS) for _ in range(self.args.runs)]
        return measure

    def latency(self, mode, client):
        def measure():
            port = free_port()
            with self.server("asio-" + mode, port):
                out = []
                for _ in range(self.args.runs):
                    if client == "ours":
                        target = (f"127.0.0.1:{port}" if mode == "tcp"
                                  else f"ws://127.0.0.1:{port}/")
                        out.append(run_json([self.exe("host_latency"), mode, target,
                                             str(self.args.duration), "64"], CLIENT_CPUS))
                    else:
                        out.append(self.loadgen(mode, port, 1, 1, 64, cpus=CLIENT_CPUS,
                                                threads=1))
                return out
        return measure

    def scale(self, server_kind, conns=10000):
        def measure():
            return [scaling.hold_once(self, sys.modules[__name__], "ws", server_kind == "ours",
                                      conns) for _ in range(self.args.runs)]
        return measure

    def idle(self):
        exe = self.exe("bench_core")
        out = []
        for _ in range(self.args.runs):
            p = subprocess.run(pinned(SERVER_CPUS, [exe,
                                "--benchmark_filter=BM_UpdateIdle/10000",
                                "--benchmark_format=json", "--benchmark_min_time=1"]),
                               capture_output=True, text=True, timeout=120)
            if p.returncode != 0:
                raise Failed(f"bench_core: {p.stderr[-300:]}")
            b = json.loads(p.stdout)["benchmarks"][0]
            out.append({"ns_per_handle": 1e9 / b["items_per_second"]})
        return out

    def micro(self, exe, name):
        """Time per iteration of one Google Benchmark case, in µs, pinned like a client."""
        per_us = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}

        def measure():
            out = []
            for _ in range(self.args.runs):
                p = subprocess.run(pinned(CLIENT_CPUS, [self.exe(exe),
                                    f"--benchmark_filter=^{name}$",
                                    "--benchmark_format=json", "--benchmark_min_time=0.5"]),
                                   capture_output=True, text=True, timeout=120)
                if p.returncode != 0:
                    raise Failed(f"{exe}: {p.stderr[-300:]}")
                b = json.loads(p.stdout)["benchmarks"][0]
                out.append({"us": b["real_time"] * per_us[b["time_unit"]]})
            return out
        return measure

    def frame_cpu(self, traffic):
        """CPU of a process whose host polls 60 times a second, in percent of one core."""
        def measure():
            p = subprocess.run(pinned(CLIENT_CPUS, [self.exe("bench_crossing"),
                                f"--benchmark_filter=^BM_FrameLoopCpu/{traffic}/",
                                "--benchmark_format=json",
                                f"--benchmark_repetitions={self.args.runs}"]),
                               capture_output=True, text=True, timeout=120)
            if p.returncode != 0:
                raise Failed(f"bench_crossing: {p.stderr[-300:]}")
            return [{"cpu_percent": b["cpu_percent"]}
                    for b in json.loads(p.stdout)["benchmarks"] if b.get("run_type") == "iteration"]
        return measure


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def spread_of(runs, key):
    return [min(r[key] for r in runs), max(r[key] for r in runs)]


def scenarios(b):
    """(name, metric key, unit, higher is better, peers [(label, fn, target ratio)], ours fn)."""
    s = []
    s.append(("idle sarvik_update, 10,000 idle handles", "ns_per_handle", "ns/handle", False,
              [], b.idle, "< 20 ns per handle, no system call", 20.0))
    s.append(("crossing: host→reactor→host round trip of one message, reactor asleep before it",
              "us", "µs", False,
              [("the kernel's wake-up alone (eventfd, epoll_wait)",
                b.micro("bench_crossing", "BM_WakeEventfdEpoll/manual_time"), None),
               ("the kernel's wake-up alone (futex)",
                b.micro("bench_crossing", "BM_WakeFutex/manual_time"), None)],
              b.micro("bench_crossing", "BM_RoundTripAsleep/manual_time"),
              "≤ 10 µs, no busy-waiting when idle", 10.0))
    s.append(("crossing: CPU of an idle context, host polling 60 times a second", "cpu_percent",
              "% of a core", False, [("the same frame loop without a context", b.frame_cpu(2),
                                      None)],
              b.frame_cpu(0), "~0 beyond the frame loop's own, no busy-waiting when idle", None))
    s.append(("crossing: CPU with one message echoed per frame, 60 frames a second",
              "cpu_percent", "% of a core", False,
              [("the same frame loop without a context", b.frame_cpu(2), None)],
              b.frame_cpu(1), "", None))
    s.append(("crossing: host→reactor→host round trip of one message, host answering at once",
              "us", "µs", False, [], b.micro("bench_core", "BM_RoundTrip/1/real_time"),
              "≤ 10 µs", 10.0))
    for conns in (1, 64):
        s.append((f"TCP echo 64 B, {conns} conn, depth 16", "msgs_per_s", "msg/s", True,
                  [("bare Asio", b.echo("asio-tcp", "tcp", conns, 64), 0.8 if conns == 64 else None)],
                  b.echo("ours-tcp", "tcp", conns, 64), "≥ 0.8 × bare Asio" if conns == 64 else "",
                  None))
    s.append(("TCP bulk, 1 GiB one way", "mb_per_s", "MB/s", True,
              [("bare Asio", b.bulk("asio-bulk"), 0.7)], b.bulk("ours-bulk"),
              "≥ 0.7 × bare Asio", None))
    for size in (64, 16384):
        for conns in (1, 64):
            main = size == 64 and conns == 64
            one = size == 64 and conns == 1
            beast_aim = 0.8 if main else 1.0 if one else None
            s.append((f"WebSocket echo {'64 B' if size == 64 else '16 KiB'}, {conns} conn, depth 16",
                      "msgs_per_s", "msg/s", True,
                      [("libwebsockets", b.echo("lws", "ws", conns, size), 1.0 if main else None),
                       ("bare Beast", b.echo("asio-ws", "ws", conns, size), beast_aim)],
                      b.echo("ours-ws", "ws", conns, size),
                      "≥ 1.0 × libwebsockets, ≥ 0.8 × bare Beast" if main
                      else "≥ 1.0 × bare Beast in every run" if one else "", None))
    s.append(("static HTTP 1 KiB (virtual file), wrk -t2 -c64", "req_per_s", "req/s", True,
              [("nginx", b.http("nginx", "/1k.bin", b.file_1k), 0.8),
               ("civetweb", b.http("civetweb", "/1k.bin", b.file_1k), 1.0)],
              b.http("ours-static", "/1k.bin", b.file_1k), "≥ 0.8 × nginx, ≥ 1.0 × civetweb", None))
    s.append(("static HTTP 1 MiB (directory file), wrk -t2 -c64", "req_per_s", "req/s", True,
              [("nginx", b.http("nginx", "/1m.bin", b.file_1m), 0.9),
               ("civetweb", b.http("civetweb", "/1m.bin", b.file_1m), None)],
              b.http("ours-static", "/1m.bin", b.file_1m), "≥ 0.9 × nginx", None))
    s.append(("dynamic HTTP, 200 + short body, wrk -t2 -c64", "req_per_s", "req/s", True,
              [("bare Beast", b.http("asio-http", "/dyn", b"hello world"), 0.8),
               ("civetweb", b.http("civetweb", "/dyn", b"hello world"), 1.0)],
              b.http("ours-dynamic", "/dyn", b"hello world"),
              "≥ 0.8 × bare Beast, ≥ 1.0 × civetweb", None))
    for conns in (1, 64):
        s.append((f"TLS: wss echo 64 B, {conns} conn, depth 16", "msgs_per_s", "msg/s", True,
                  [("nginx TLS proxy + bare Beast",
                    b.echo("nginx-wss-proxy:asio-ws", "wss", conns, 64), None),
                   ("nginx TLS proxy + ours ws", b.echo("nginx-wss-proxy:ours-ws", "wss", conns,
                                                        64), None)],
                  b.echo("ours-wss", "wss", conns, 64), "", None))
    s.append(("TLS: https static 1 KiB (virtual file), wrk -t2 -c64", "req_per_s", "req/s", True,
              [("nginx TLS", b.http("nginx-tls", "/1k.bin", b.file_1k, tls=True), None)],
              b.http("ours-https", "/1k.bin", b.file_1k, tls=True), "", None))
    s.append(("TLS: https static 1 MiB (directory file), wrk -t2 -c64", "req_per_s", "req/s",
              True,
              [("nginx TLS", b.http("nginx-tls", "/1m.bin", b.file_1m, tls=True), None)],
              b.http("ours-https", "/1m.bin", b.file_1m, tls=True), "", None))
    s.append(("HTTP client, 2,000 GETs of 1 KiB from nginx, 50 in flight", "req_per_s", "req/s",
              True,
              [("libcurl multi", b.http_client("curl"), None),
               ("libcurl multi, fresh connections", b.http_client("curl-fresh"), 1.5)],
              b.http_client("ours"), "≥ 1.5 × libcurl multi, fresh connections", None))
    s.append(("scale: 10,000 idle WebSocket connections", "kib_per_conn", "KiB/conn", False,
              [("bare Beast", b.scale("asio-ws"), None)], b.scale("ours"),
              "≤ 20 KiB resident each", 20.0))
    for mode, peer in (("tcp", "bare Asio client"), ("ws", "bare Beast client")):
        aim = 1.05 if mode == "tcp" else None
        s.append((f"latency: {mode.upper()} ping-pong 64 B, 1 conn (client side), p50",
                  "p50_us", "µs", False, [(peer, b.latency(mode, "peer"), aim)],
                  b.latency(mode, "ours"), f"≤ {aim} × {peer}" if aim else "", None))
    return s


def fmt(v, unit):
    if v is None:
        return "—"
    if unit == "% of a core":
        return f"{v:.3f}"
    if unit in ("msg/s", "req/s"):
        return f"{v:,.0f}"
    if unit == "MB/s":
        return f"{v:,.0f}"
    return f"{v:.2f}" if v < 100 else f"{v:,.0f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build-bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=float, default=4.0)
    ap.add_argument("--only", default="")
    ap.add_argument("--out", default=str(RESULTS))
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite latest.md and ratios.png from latest.json without running")
    args = ap.parse_args()
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    if args.report_only:
        saved = json.loads((out_dir / "latest.json").read_text())
        args.runs, args.duration = saved["runs_per_figure"], saved["duration"]
        write_markdown(out_dir, saved["rows"], args, saved["elapsed"], saved["when"],
                       saved.get("load"), saved.get("extra"))
        write_chart(out_dir, saved["rows"])
        scaling.chart(out_dir, saved.get("extra"))
        return
    b = Bench(args)
    load_before = os.getloadavg()[0]
    started = time.monotonic()
    rows, raw = [], {}
    try:
        for (name, key, unit, higher, peers, ours_fn, target, absolute) in scenarios(b):
            if args.only and args.only.lower() not in name.lower():
                continue
            print(f"== {name}", flush=True)
            row = {"name": name, "unit": unit, "higher": higher, "target": target,
                   "absolute": absolute, "peers": [], "ours": None, "ours_error": None}
            for label, fn, want in peers:
                try:
                    runs = fn()
                    v = median_of(runs, key)
                    row["peers"].append({"label": label, "value": v, "target": want,
                                         "spread": spread_of(runs, key)})
                    raw[f"{name} / {label}"] = runs
                    print(f"   {label}: {fmt(v, unit)} {unit}", flush=True)
                except (Failed, subprocess.TimeoutExpired, OSError, KeyError) as e:
                    row["peers"].append({"label": label, "value": None, "target": want,
                                         "error": str(e)})
                    print(f"   {label}: FAILED {e}", flush=True)
            try:
                runs = ours_fn()
                row["ours"] = median_of(runs, key)
                row["ours_spread"] = spread_of(runs, key)
                raw[f"{name} / ours"] = runs
                print(f"   ours: {fmt(row['ours'], unit)} {unit}", flush=True)
            except (Failed, subprocess.TimeoutExpired, OSError, KeyError) as e:
                row["ours_error"] = str(e)
                print(f"   ours: FAILED {e}", flush=True)
            rows.append(row)
        extra = scaling.run(b, sys.modules[__name__], args.only)
    finally:
        shutil.rmtree(b.tmp, ignore_errors=True)
    elapsed = time.monotonic() - started
    when = f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC"
    (out_dir / "latest.json").write_text(json.dumps(
        {"when": when, "elapsed": elapsed,
         "load": [load_before, os.getloadavg()[0]], "runs_per_figure": args.runs,
         "duration": args.duration, "rows": rows, "runs": raw, "extra": extra}, indent=1))
    write_markdown(out_dir, rows, args, elapsed, when, [load_before, os.getloadavg()[0]], extra)
    write_chart(out_dir, rows)
    scaling.chart(out_dir, extra)
    print(f"wrote {out_dir / 'latest.md'} in {elapsed:.0f} s")


def with_spread(v, spread, unit):
    """The median, and the lowest and highest run when they differ."""
    if not spread or len(set(spread)) == 1:
        return fmt(v, unit)
    return f"{fmt(v, unit)} ({fmt(spread[0], unit)}–{fmt(spread[1], unit)})"


def cell(text, limit):
    """One table cell: a single line without pipes, cut to `limit` characters."""
    text = " ".join(str(text).split()).replace("|", "/")
    return text if len(text) <= limit else text[:limit - 1] + "…"


def verdict(ratio, want, higher):
    if ratio is None or want is None:
        return ""
    ok = ratio >= want if higher else ratio <= want
    return " ✅" if ok else " ❌"


def write_markdown(out_dir, rows, args, elapsed, when, load=None, extra=None):
    cpu = "unknown"
    try:
        cpu = next(l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                   if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    lines = [
        "# Benchmarks side by side",
        "",
        f"Run of {when} on "
        f"{os.cpu_count()} × {cpu}; {args.runs} runs per figure, median kept; "
        f"{args.duration:g} s per run; servers on cores {SERVER_CPUS}, load on {LOAD_CPUS}, "
        f"clients under test on {CLIENT_CPUS}; whole run {elapsed / 60:.1f} min.",
        (f"Load average (1 min) of the machine: {load[0]:.1f} at the start, {load[1]:.1f} at the "
         "end (other work was running: figures vary between runs; see latest.json)."
         if load else ""),
        "Measured processes run at nice -10 when started as root."
        if os.geteuid() == 0 else "",
        "Ours is the library driven through its C interface by a host program in bench/hosts.",
        "Ratio is ours / peer of the medians; for ns, µs and KiB lower is better, elsewhere higher "
        "is better. In brackets: the lowest and the highest of the runs.",
        "",
        "| scenario | unit | peers | ours | ours / peer | target |",
        "|---|---|---|---|---|---|",
    ]
    for r in rows:
        peers = "; ".join(
            f"{p['label']} {with_spread(p['value'], p.get('spread'), r['unit'])}"
            if p["value"] is not None
            else f"{p['label']} failed: {cell(p.get('error', ''), 120)}" for p in r["peers"]) or "—"
        ours = with_spread(r["ours"], r.get("ours_spread"), r["unit"]) if r["ours"] is not None \
            else \
            f"failed: {cell(r['ours_error'] or '', 160)}"
        ratios = []
        for p in r["peers"]:
            if p["value"] and r["ours"] is not None:
                ratio = r["ours"] / p["value"]
                ratios.append(f"{ratio:.2f} × {p['label']}{verdict(ratio, p['target'], r['higher'])}")
        if r["absolute"] is not None and r["ours"] is not None:
            ratios.append(f"absolute {fmt(r['ours'], r['unit'])}"
                          f"{verdict(r['ours'], r['absolute'], r['higher'])}")
        lines.append(f"| {r['name']} | {r['unit']} | {peers} | {ours} | "
                     f"{'; '.join(ratios) or '—'} | {r['target'] or '—'} |")
    lines += ["", "Chart of the ratios: ratios.png. Per-run figures: latest.json.", ""]
    lines += scaling.markdown(sys.modules[__name__], extra)
    notes = RESULTS / "notes.md"
    if notes.exists():
        lines += [notes.read_text()]
    (out_dir / "latest.md").write_text("\n".join(lines))


def write_chart(out_dir, rows):
    if not shutil.which("gnuplot"):
        print("gnuplot not found: no chart")
        return
    data = []
    for r in rows:
        for p in r["peers"]:
            if p["value"] and r["ours"] is not None:
                label = f"{short(r['name'])} vs {p['label']}"
                if not r["higher"]:
                    label += " (lower better)"
                data.append((label, r["ours"] / p["value"], p["target"]))
    if not data:
        return
    dat = out_dir / "ratios.dat"
    with open(dat, "w") as f:
        for label, ratio, target in data:
            t = target if target is not None else "NaN"
            f.write(f'"{label}" {ratio:.4f} {t}\n')
    # Horizontal bars, one per ratio; red dots mark the targets, the dashed line parity.
    script = f"""
set terminal pngcairo size 1400,{300 + 26 * len(data)} font "DejaVu Sans,10"
set output "{out_dir / 'ratios.png'}"
set title "libsarvik through its C interface: ours / peer (same machine, same run)"
set style fill solid 0.8 border -1
set yrange [{len(data) - 0.5}:-0.5]
set ytics nomirror
set xlabel "ratio ours / peer"
set grid xtics
set key bottom right
set xrange [0:*]
set arrow from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb "black"
plot "{dat}" using ($2*0.5):0:($2*0.5):(0.3):yticlabels(1) with boxxyerror lc rgb "#4a7ebb" title "ours / peer", "" using 3:0 with points pt 7 ps 1.5 lc rgb "#d62728" title "target"
"""
    p = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if p.returncode != 0:
        print("gnuplot failed:", p.stderr)
    dat.unlink()


def short(name):
    """The scenario's name as a chart label."""
    if name.startswith("scale"):
        return "10,000 idle WebSocket connections, KiB each"
    if name.startswith("HTTP client"):
        return "HTTP client, 2,000 GETs"
    return name.replace(", wrk -t2 -c64", "").replace(", depth 16", "")


if __name__ == "__main__":
    sys.exit(main())
