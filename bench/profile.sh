#!/bin/sh
# Profiles our hosts on the scenarios with the worst ratios: system calls per message (strace -c)
# and where the instructions go (callgrind, one profile per thread, so the host's polling loop
# and the reactor thread are told apart). Summaries land in BUILD_DIR/profile/, outside the
# source tree: they hold this machine's paths.
#
#   bench/profile.sh [BUILD_DIR]            (default build-bench)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build-bench}" && pwd)
BIN="$BUILD/bench"
OUT="$BUILD/profile"
TMP=$(mktemp -d)
mkdir -p "$OUT"
trap 'rm -rf "$TMP"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  python3 - "$1" <<'EOF'
import socket, sys, time
for _ in range(1500):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=0.2).close(); sys.exit(0)
    except OSError:
        time.sleep(0.02)
sys.exit(1)
EOF
}

# on_free_port "SERVER COMMAND with PORT" "LOAD COMMAND with PORT": picks a free port and sets
# $port, and $first and $second to the two commands with PORT replaced by it.
on_free_port() {
  port=$(free_port)
  first=$(echo "$1" | sed "s/PORT/$port/g")
  second=$(echo "$2" | sed "s/PORT/$port/g")
}

# start_server COMMAND: runs it on cores 2 and 3 in the background, its output dropped, and
# waits until it listens on $port. Its pid is in $server.
start_server() {
  # shellcheck disable=SC2086
  taskset -c 2,3 $1 > /dev/null 2>&1 &
  server=$!
  wait_port "$port"
}

# annotate NAME: the self and inclusive summaries of each thread's callgrind profile of NAME.
annotate() {
  for f in "$TMP/$1".*-*; do
    [ -f "$f" ] || continue
    t=${f##*-}
    callgrind_annotate --inclusive=no "$f" 2>/dev/null | head -45 > "$OUT/$1.thread$t.self.txt"
    callgrind_annotate --inclusive=yes "$f" 2>/dev/null | head -60 > "$OUT/$1.thread$t.incl.txt"
  done
}

# strace_run NAME "HOST COMMAND with PORT" "LOAD COMMAND with PORT": the host's system calls
# during one load run.
strace_run() {
  name=$1
  on_free_port "$2" "$3"
  start_server "$first"
  strace -c -f -p "$server" -o "$OUT/$name.strace.txt" 2>/dev/null &
  spid=$!
  sleep 0.5
  sh -c "$second" > "$OUT/$name.strace-load.txt" 2>&1 || true
  kill -INT "$spid"; wait "$spid" 2>/dev/null || true
  kill "$server"; wait "$server" 2>/dev/null || true
}

# callgrind_run NAME "HOST COMMAND with PORT" "LOAD COMMAND with PORT"
callgrind_run() {
  name=$1
  on_free_port "$2" "$3"
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --separate-threads=yes --fair-sched=yes --callgrind-out-file="$TMP/$name.%p" \
    $first > "$TMP/$name.host.out" 2>"$TMP/$name.valgrind.log" &
  vpid=$!
  wait_port "$port"
  sh -c "$second" > "$OUT/$name.callgrind-load.txt" 2>&1 || true
  kill -INT "$vpid" 2>/dev/null || true
  wait "$vpid" 2>/dev/null || true
  annotate "$name"
}

# A client host runs to its end by itself: callgrind_client NAME "SERVER CMD" "CLIENT CMD".
callgrind_client() {
  name=$1
  on_free_port "$2" "$3"
  start_server "$first"
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --separate-threads=yes --fair-sched=yes --callgrind-out-file="$TMP/$name.%p" \
    $second > "$OUT/$name.callgrind-run.txt" 2>"$TMP/$name.valgrind.log" || true
  # shellcheck disable=SC2086
  strace -c -f -o "$OUT/$name.strace.txt" $second > "$OUT/$name.strace-run.txt" 2>&1 || true
  kill "$server"; wait "$server" 2>/dev/null || true
  annotate "$name"
}

LG="taskset -c 4-11 $BIN/loadgen"

echo "strace: TCP echo, 64 connections"
strace_run tcp_echo64 "$BIN/host_echo tcp 127.0.0.1:PORT" \
  "$LG --mode tcp --port PORT --conns 64 --depth 16 --size 64 --duration 3 --warmup 0"
echo "strace: WebSocket echo, 64 connections"
strace_run ws_echo64 "$BIN/host_echo ws 127.0.0.1:PORT" \
  "$LG --mode ws --port PORT --conns 64 --depth 16 --size 64 --duration 3 --warmup 0"
echo "strace: TCP bulk 256 MiB"
strace_run tcp_bulk "$BIN/host_echo bulk 127.0.0.1:PORT" \
  "$LG --mode bulk --port PORT --bytes 67108864"
echo "strace: dynamic HTTP"
strace_run http_dynamic "$BIN/host_dynamic 127.0.0.1:PORT" \
  "taskset -c 4-11 wrk -t2 -c64 -d3s http://127.0.0.1:PORT/dyn"

echo "callgrind: TCP echo, 64 connections"
callgrind_run tcp_echo64 "$BIN/host_echo tcp 127.0.0.1:PORT" \
  "$LG --mode tcp --port PORT --conns 64 --depth 16 --size 64 --duration 8 --warmup 0"
echo "callgrind: TCP bulk 256 MiB"
callgrind_run tcp_bulk "$BIN/host_echo bulk 127.0.0.1:PORT" \
  "$LG --mode bulk --port PORT --bytes 67108864"
echo "callgrind: dynamic HTTP"
callgrind_run http_dynamic "$BIN/host_dynamic 127.0.0.1:PORT" \
  "taskset -c 4-11 wrk -t1 -c8 -d8s http://127.0.0.1:PORT/dyn"
echo "callgrind: HTTP client, 500 GETs from the Beast server"
callgrind_client http_client "$BIN/peer_asio http PORT" \
  "$BIN/host_httpc http://127.0.0.1:PORT/dyn 500 50 11"
echo "profiles in $OUT"
