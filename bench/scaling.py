"""Scaling across cores and how cost grows with the number of connections: the second part of
bench/results/latest.md and growth.png. run_bench.py drives these with its own servers, load
tools and pinning (`rb` below is that module).

- Cores: the static server and the WebSocket echo server with 1, 2 and 4 contexts on one address
  (reuse_port=on), against nginx with as many workers (listen ... reuseport) and bare Beast with
  as many threads (one io_context and listener each), all pinned to the same 1, 2 or 4 cores.
- Growth: TCP and WebSocket echo throughput at 1, 64, 1,000 and 10,000 connections; resident
  memory per idle connection at 1, 64, 1,000, 10,000 and 50,000; the idle sarvik_update cost per
  handle at 1 to 50,000 handles.
"""

import json
import os
import resource
import select
import shutil
import subprocess
import tempfile
import time

CORE_COUNTS = (1, 2, 4)
ECHO_CONNS = (1, 64, 1000, 10000)
HOLD_WANT = (1, 64, 1000, 10000, 50000)
IDLE_HANDLES = (1, 64, 1000, 10000, 50000)
# A bare Asio TCP echo keeps a 64 KiB buffer per connection: 50,000 of them would take 3.2 GB of
# a shared machine for a figure that is plain arithmetic.
PEER_HOLD_LIMIT = {"tcp": 20000, "ws": 50000}


def core_sets():
    """{cores: server cpu list}, and the load generators' cpus, apart from all of them."""
    have = sorted(os.sched_getaffinity(0))
    if len(have) >= 14:
        return {1: "2", 2: "2,3", 4: "2-5"}, "6-13"
    # Small machines: overlap rather than fail.
    servers = {n: ",".join(map(str, have[:min(n, len(have))])) for n in CORE_COUNTS}
    return servers, ",".join(map(str, have[len(have) // 2:])) or servers[1]


SERVER_SETS, SCALE_LOAD_CPUS = core_sets()


def hold_counts():
    """The idle connection counts, the largest within the descriptor limit: each side of a
    connection is one descriptor in its process. Raising the limit needs CAP_SYS_RESOURCE beyond
    the hard limit; where that is refused, the largest count is what the hard limit leaves."""
    want = max(HOLD_WANT) + 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, soft), max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    fit = (limit - 1000) // 1000 * 1000
    return tuple(n if n + 1000 <= limit else fit for n in HOLD_WANT), limit


HOLD_CONNS, FD_LIMIT = hold_counts()


def median_spread(rb, runs, key):
    return rb.median_of(runs, key), rb.spread_of(runs, key)


def ready_line(srv, rb, limit=30):
    """Our hosts print {"ready":N} once every context listens."""
    if not select.select([srv.proc.stdout], [], [], limit)[0]:
        raise rb.Failed(f"host did not report its contexts listening within {limit} s")
    line = srv.proc.stdout.readline()
    if not json.loads(line or "{}").get("ready"):
        raise rb.Failed(f"host did not report its contexts listening: {line!r}")


# ---- scaling across cores ----------------------------------------------------------------


def scaling_rows(b, rb):
    args = b.args

    def http_runs(kind, n, path, expect):
        port = rb.free_port()
        cpus = SERVER_SETS[n]
        if kind == "nginx":
            srv = b.server("nginx", port, workers=n, cpus=cpus)
        else:
            srv = rb.Server([b.exe("host_static"), f"127.0.0.1:{port}", str(b.docroot),
                             "--contexts", str(n)], port, b.log, stdout=subprocess.PIPE,
                            cpus=cpus)
        with srv:
            if kind != "nginx":
                ready_line(srv, rb)
            rb.check_body(port, path, expect)
            return [{"req_per_s": rb.wrk(f"http://127.0.0.1:{port}{path}", args.duration,
                                         conns=256, threads=4, cpus=SCALE_LOAD_CPUS)}
                    for _ in range(args.runs)]

    def ws_runs(kind, n):
        port = rb.free_port()
        cpus = SERVER_SETS[n]
        if kind == "beast":
            srv = rb.Server([b.exe("peer_asio"), "ws", str(port), str(n)], port, b.log, cpus=cpus)
        else:
            srv = rb.Server([b.exe("host_echo"), "ws", f"127.0.0.1:{port}", "--contexts", str(n)],
                            port, b.log, stdout=subprocess.PIPE, cpus=cpus)
        with srv:
            if kind != "beast":
                ready_line(srv, rb)
            return [rb.run_json([b.exe("loadgen"), "--mode", "ws", "--port", str(port),
                                 "--conns", "256", "--depth", "16", "--size", "64",
                                 "--duration", str(args.duration), "--threads", "8"],
                                SCALE_LOAD_CPUS)
                    for _ in range(args.runs)]

    scenarios = [
        ("static HTTP 1 KiB (virtual file), wrk -t4 -c256", "req/s", "req_per_s",
         "nginx, workers: N,", lambda n: http_runs("nginx", n, "/1k.bin", b.file_1k),
         lambda n: http_runs("ours", n, "/1k.bin", b.file_1k)),
        ("static HTTP 1 MiB (directory file), wrk -t4 -c256", "req/s", "req_per_s",
         "nginx, workers: N,", lambda n: http_runs("nginx", n, "/1m.bin", b.file_1m),
         lambda n: http_runs("ours", n, "/1m.bin", b.file_1m)),
        ("WebSocket echo 64 B, 256 conn, depth 16", "msg/s", "msgs_per_s",
         "bare Beast, threads: N,", lambda n: ws_runs("beast", n), lambda n: ws_runs("ours", n)),
    ]
    rows = []
    for name, unit, key, peer_label, peer_fn, ours_fn in scenarios:
        print(f"== scaling: {name}", flush=True)
        row = {"name": name, "unit": unit, "peer": peer_label, "cores": []}
        for n in CORE_COUNTS:
            entry = {"n": n, "cpus": SERVER_SETS[n]}
            for side, fn in (("peer", peer_fn), ("ours", ours_fn)):
                try:
                    runs = fn(n)
                    entry[side], entry[side + "_spread"] = median_spread(rb, runs, key)
                    entry[side + "_runs"] = runs
                    print(f"   {n} core(s), {side}: {rb.fmt(entry[side], unit)} {unit}", flush=True)
                except (rb.Failed, subprocess.TimeoutExpired, OSError, KeyError) as e:
                    entry[side] = None
                    entry[side + "_error"] = str(e)
                    print(f"   {n} core(s), {side}: FAILED {e}", flush=True)
            row["cores"].append(entry)
        rows.append(row)
    return rows


# ---- how cost grows ------------------------------------------------------------------------


def hold_once(b, rb, proto, ours, conns):
    """Resident memory of the server before and after `conns` idle connections."""
    port = rb.free_port()
    if ours:
        srv = rb.Server([b.exe("host_echo"), proto, f"127.0.0.1:{port}", "--announce",
                         str(conns)], port, b.log, stdout=subprocess.PIPE)
    else:
        srv = rb.Server([b.exe("peer_asio"), proto, str(port)], port, b.log)
    with srv:
        time.sleep(0.2)
        before = rb.rss_kib(srv.proc.pid)
        lg = subprocess.Popen(rb.pinned(rb.LOAD_CPUS, [b.exe("loadgen"), "--mode", "hold",
                                                        "--proto", proto, "--port", str(port),
                                                        "--conns", str(conns), "--duration",
                                                        "120", "--threads", "4"]),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ready = json.loads(lg.stdout.readline() or "{}")
            if ready.get("ready") != conns or ready.get("errors"):
                raise rb.Failed(f"hold: {ready}")
            if ours:
                line = srv.proc.stdout.readline()
                if json.loads(line or "{}").get("clients") != conns:
                    raise rb.Failed(f"host did not register all clients: {line!r}")
            else:
                # The peer says nothing: its accepts are done once its memory stops growing.
                last = -1
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline:
                    now = rb.rss_kib(srv.proc.pid)
                    if now == last:
                        break
                    last = now
                    time.sleep(0.2)
            after = rb.rss_kib(srv.proc.pid)
        finally:
            lg.stdin.close()
            try:
                lg.wait(60)
            except subprocess.TimeoutExpired:
                lg.kill()
                lg.wait()
    return {"kib_per_conn": (after - before) / conns, "rss_before_kib": before,
            "rss_after_kib": after, "connect_seconds": ready.get("seconds")}


def echo_runs(b, rb, proto, ours, conns):
    port = rb.free_port()
    if ours:
        srv = rb.Server([b.exe("host_echo"), proto, f"127.0.0.1:{port}"], port, b.log)
    else:
        srv = rb.Server([b.exe("peer_asio"), proto, str(port)], port, b.log)
    # Thousands of connections take a while to be accepted: count only after they are.
    warmup = "0.5" if conns < 1000 else "1"
    with srv:
        return [rb.run_json([b.exe("loadgen"), "--mode", proto, "--port", str(port), "--conns",
                             str(conns), "--depth", "16", "--size", "64", "--duration",
                             str(b.args.duration), "--warmup", warmup, "--threads", "4"],
                            rb.LOAD_CPUS, timeout=180)
                for _ in range(b.args.runs)]


def idle_runs(b, rb):
    out = {n: [] for n in IDLE_HANDLES}
    for _ in range(b.args.runs):
        p = subprocess.run(rb.pinned(rb.SERVER_CPUS, [b.exe("bench_core"),
                                                      "--benchmark_filter=BM_UpdateIdle/",
                                                      "--benchmark_format=json",
                                                      "--benchmark_min_time=0.5"]),
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            raise rb.Failed(f"bench_core: {p.stderr[-300:]}")
        for bm in json.loads(p.stdout)["benchmarks"]:
            n = int(bm["name"].split("/")[1])
            if n in out:
                out[n].append({"ns_per_handle": 1e9 / bm["items_per_second"]})
    return out


def growth(b, rb):
    peers = {"tcp": "bare Asio", "ws": "bare Beast"}
    result = {"echo": [], "hold": [], "idle": []}

    def measure(label, fn, key):
        try:
            runs = fn()
            v, spread = median_spread(rb, runs, key)
            return {"value": v, "spread": spread, "runs": runs}
        except (rb.Failed, subprocess.TimeoutExpired, OSError, KeyError) as e:
            print(f"   {label}: FAILED {e}", flush=True)
            return {"value": None, "error": str(e)}

    for proto in ("tcp", "ws"):
        print(f"== growth: {proto} echo throughput", flush=True)
        for conns in ECHO_CONNS:
            entry = {"proto": proto, "conns": conns, "peer_label": peers[proto]}
            for side, ours in (("peer", False), ("ours", True)):
                entry[side] = measure(f"{conns} {side}",
                                      lambda: echo_runs(b, rb, proto, ours, conns), "msgs_per_s")
            print(f"   {conns}: {peers[proto]} {rb.fmt(entry['peer']['value'], 'msg/s')}, "
                  f"ours {rb.fmt(entry['ours']['value'], 'msg/s')} msg/s", flush=True)
            result["echo"].append(entry)
        print(f"== growth: {proto} idle connections, resident memory", flush=True)
        for conns in HOLD_CONNS:
            entry = {"proto": proto, "conns": conns, "peer_label": peers[proto]}
            for side, ours in (("peer", False), ("ours", True)):
                if not ours and conns > PEER_HOLD_LIMIT[proto]:
                    entry[side] = {"value": None, "error": "not run (see the notes)"}
                    continue
                entry[side] = measure(
                    f"{conns} {side}",
                    lambda: [hold_once(b, rb, proto, ours, conns) for _ in range(b.args.runs)],
                    "kib_per_conn")
            print(f"   {conns}: {peers[proto]} {rb.fmt(entry['peer']['value'], 'KiB')}, "
                  f"ours {rb.fmt(entry['ours']['value'], 'KiB')} KiB/conn", flush=True)
            result["hold"].append(entry)
    print("== growth: idle sarvik_update per handle", flush=True)
    try:
        per_n = idle_runs(b, rb)
        for n in IDLE_HANDLES:
            if per_n[n]:
                v, spread = median_spread(rb, per_n[n], "ns_per_handle")
                result["idle"].append({"handles": n, "value": v, "spread": spread})
                print(f"   {n}: {v:.2f} ns/handle", flush=True)
    except (rb.Failed, subprocess.TimeoutExpired, OSError, KeyError, ValueError) as e:
        print(f"   FAILED {e}", flush=True)
    return result


def run(b, rb, only):
    """The scaling and growth results for latest.json (only those `only` selects)."""
    out = {}
    if not only or only.lower() in "scaling across cores":
        out["scaling"] = scaling_rows(b, rb)
    if not only or only.lower() in "growth cost":
        out["growth"] = growth(b, rb)
    return out


# ---- report --------------------------------------------------------------------------------


def cell(rb, v, spread, unit):
    return rb.with_spread(v, spread, unit) if v is not None else "failed"


def by_proto(entries, counts):
    """(conns, [the TCP entry, the WebSocket entry]) for each count, None where one is missing."""
    by = {(e["proto"], e["conns"]): e for e in entries}
    return [(conns, [by.get((proto, conns)) for proto in ("tcp", "ws")]) for conns in counts]


def markdown(rb, extra):
    if not extra:
        return []
    lines = []
    scaling = extra.get("scaling")
    if scaling:
        lines += [
            "## Scaling across cores",
            "",
            "One context per core on one address (`reuse_port=on`) against nginx with as many "
            "workers (`listen ... reuseport`, sendfile on) and bare Beast with as many threads "
            "(one io_context and listener each, SO_REUSEPORT), pinned to the same cores "
            f"({', '.join(f'{n}: {c}' for n, c in SERVER_SETS.items())}); load on "
            f"{SCALE_LOAD_CPUS}. Gain: the figure over the same side's figure on one core.",
            "",
            "| scenario | cores | peer | ours | ours / peer | peer gain | our gain |",
            "|---|---|---|---|---|---|---|",
        ]
        for row in scaling:
            base = row["cores"][0] if row["cores"] else {}
            for e in row["cores"]:
                ratio = (f"{e['ours'] / e['peer']:.2f} ×"
                         if e.get("ours") and e.get("peer") else "—")
                gains = []
                for side in ("peer", "ours"):
                    gains.append(f"{e[side] / base[side]:.2f} ×"
                                 if e.get(side) and base.get(side) else "—")
                lines.append(
                    f"| {row['name']} | {e['n']} | {row['peer'].replace('N', str(e['n']))} "
                    f"{cell(rb, e.get('peer'), e.get('peer_spread'), row['unit'])} | "
                    f"{cell(rb, e.get('ours'), e.get('ours_spread'), row['unit'])} | {ratio} | "
                    f"{gains[0]} | {gains[1]} |")
        lines.append("")
    g = extra.get("growth")
    if g:
        lines += [
            "## How cost grows with connections",
            "",
            "Echo of 64 B messages, 16 in flight on each connection, servers on cores "
            f"{rb.SERVER_CPUS}, load on {rb.LOAD_CPUS}; the load client connects 256 at a time "
            "and counts from 0.5 s (1 s from 1,000 connections) after the last is up. Resident "
            "memory: the server's growth from before the first connection to when all are open "
            "and idle, divided by their number (at one connection that is the first client's "
            "one-off cost: thread stacks, allocator arenas, tables). "
            f"Descriptor limit per process: {FD_LIMIT:,}" +
            (f" (raising it is refused here), so the largest count is {max(HOLD_CONNS):,} "
             f"instead of {max(HOLD_WANT):,}" if max(HOLD_CONNS) < max(HOLD_WANT) else "") +
            ". Chart: growth.png.",
            "",
            "| connections | TCP: bare Asio msg/s | TCP: ours msg/s | ours / peer "
            "| WS: bare Beast msg/s | WS: ours msg/s | ours / peer |",
            "|---|---|---|---|---|---|---|",
        ]
        for conns, entries in by_proto(g.get("echo", []), ECHO_CONNS):
            cells = []
            for e in entries:
                if not e:
                    cells += ["—", "—", "—"]
                    continue
                p, o = e["peer"], e["ours"]
                cells += [cell(rb, p.get("value"), p.get("spread"), "msg/s"),
                          cell(rb, o.get("value"), o.get("spread"), "msg/s"),
                          f"{o['value'] / p['value']:.2f} ×"
                          if o.get("value") and p.get("value") else "—"]
            lines.append(f"| {conns:,} | " + " | ".join(cells) + " |")
        lines += [
            "",
            "| idle connections | TCP: bare Asio KiB/conn | TCP: ours KiB/conn "
            "| WS: bare Beast KiB/conn | WS: ours KiB/conn | ours, whole process (TCP / WS) |",
            "|---|---|---|---|---|---|",
        ]
        for conns, entries in by_proto(g.get("hold", []), HOLD_CONNS):
            cells, whole = [], []
            for e in entries:
                if not e:
                    cells += ["—", "—"]
                    whole.append("—")
                    continue
                for side in ("peer", "ours"):
                    m = e[side]
                    cells.append(cell(rb, m.get("value"), m.get("spread"), "KiB")
                                 if m.get("value") is not None else
                                 ("not run" if "not run" in m.get("error", "") else "failed"))
                runs = e["ours"].get("runs") or []
                whole.append(f"{max(r['rss_after_kib'] for r in runs) / 1024:,.0f} MiB"
                             if runs else "—")
            lines.append(f"| {conns:,} | " + " | ".join(cells) + f" | {' / '.join(whole)} |")
        if g.get("idle"):
            lines += [
                "",
                "| idle handles | sarvik_update, ns per handle (one pass over all) |",
                "|---|---|",
            ]
            for e in g["idle"]:
                lines.append(f"| {e['handles']:,} | {rb.with_spread(e['value'], e['spread'], 'ns')} |")
        lines.append("")
    return lines


def chart(out_dir, extra):
    """growth.png: throughput, memory per connection and idle update cost against the count."""
    g = (extra or {}).get("growth")
    if not g or not shutil.which("gnuplot"):
        return
    tmp = tempfile.mkdtemp(prefix="sarvik-growth-")
    series = {}
    for e in g.get("echo", []):
        for side in ("peer", "ours"):
            if e[side].get("value"):
                label = f"{e['proto'].upper()} {'ours' if side == 'ours' else e['peer_label']}"
                series.setdefault(("echo", label), []).append((e["conns"], e[side]["value"]))
    for e in g.get("hold", []):
        for side in ("peer", "ours"):
            if e[side].get("value") is not None and e["conns"] > 1:
                label = f"{e['proto'].upper()} {'ours' if side == 'ours' else e['peer_label']}"
                series.setdefault(("hold", label), []).append((e["conns"], e[side]["value"]))
    if g.get("idle"):
        series[("idle", "ours")] = [(e["handles"], e["value"]) for e in g["idle"]]
    files = {}
    for i, ((panel, label), pts) in enumerate(sorted(series.items())):
        f = os.path.join(tmp, f"s{i}.dat")
        with open(f, "w") as fh:
            for x, y in sorted(pts):
                fh.write(f"{x} {y}\n")
        files.setdefault(panel, []).append((label, f))

    def plot(panel):
        parts = [f'"{f}" using 1:2 with linespoints lw 2 pt 7 title "{label}"'
                 for label, f in files.get(panel, [])]
        return "plot " + ", ".join(parts) if parts else "plot NaN notitle"

    script = f"""
set terminal pngcairo size 1500,480 font "DejaVu Sans,10" noenhanced
set output "{os.path.join(str(out_dir), 'growth.png')}"
set multiplot layout 1,3 title "libsarvik: how cost grows with the number of connections (same machine, same run)"
set logscale x
set grid
set key top right
set xlabel "connections"
set ylabel "messages/s (64 B, 16 in flight each)"
set yrange [0:*]
set title "echo throughput"
{plot("echo")}
set xlabel "idle connections"
set ylabel "KiB resident per connection"
set title "memory per idle connection"
{plot("hold")}
set xlabel "idle handles"
set ylabel "ns per handle"
set title "idle sarvik_update cost"
{plot("idle")}
unset multiplot
"""
    p = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if p.returncode != 0:
        print("gnuplot failed:", p.stderr)
    shutil.rmtree(tmp, ignore_errors=True)
