#!/bin/sh
# Installs the build into a scratch prefix, checks what landed there, and builds hosts against it:
# the consumer with find_package and with pkg-config, the static archive when the build has it,
# and the complete hosts printed in docs/guide.md and README.md, taken from those files
# themselves, with pkg-config alone; those are run too.
#   check-install.sh BUILD_DIR SOURCE_DIR STATIC(0|1)
set -eu
build=$1
src=$2
static=${3:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
prefix=$tmp/prefix
libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n1)
libdir=$(dirname "$libdir")
pc() { PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "$@"; }

# Installed binaries are stripped (no symbol table, no debug information) and the library
# exports its functions still.
for f in "$libdir"/libsarvik.so.*.*.* "$prefix/bin/sarvikcat" "$prefix/bin/sarvik-demo"; do
  [ -f "$f" ] || fail "not installed: $f"
  if readelf -S -W "$f" | grep -Eq ' \.(symtab|debug_info) '; then fail "not stripped: $f"; fi
done
readelf --dyn-syms -W "$libdir"/libsarvik.so.*.*.* | grep -q ' sarvik_init$' ||
  fail "stripped library lost its exports"

# The installed tools find the installed library by themselves: a RUNPATH relative to them.
for tool in sarvikcat sarvik-demo; do
  readelf -d "$prefix/bin/$tool" | grep -q 'RUNPATH.*\[\$ORIGIN/\.\./lib' ||
    fail "$tool has no \$ORIGIN-relative RUNPATH"
done
version=$(env -u LD_LIBRARY_PATH "$prefix/bin/sarvikcat" --version)
[ "$version" = "sarvikcat 1.1.0" ] || fail "installed sarvikcat --version said '$version'"
env -u LD_LIBRARY_PATH "$prefix/bin/sarvik-demo" --help >/dev/null ||
  fail "installed sarvik-demo does not start"

cmake -S "$src/tests/install/consumer" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$tmp/cmake/consumer"
cc -std=c99 -o "$tmp/pc" "$src/tests/install/consumer/main.c" $(pc --cflags --libs sarvik)
LD_LIBRARY_PATH="$libdir" "$tmp/pc"

# The static archive: linked through sarvik-static.pc and through sarvik::sarvik_static, the
# hosts need no libsarvik.so.
if [ "$static" = 1 ]; then
  [ -f "$libdir/libsarvik.a" ] || fail "libsarvik.a not installed"
  cc -std=c99 -o "$tmp/static" "$src/tests/install/consumer/main.c" \
    $(pc --static --cflags --libs sarvik-static)
  [ -f "$tmp/cmake/consumer_static" ] || fail "sarvik::sarvik_static missing from the CMake package"
  for host in "$tmp/static" "$tmp/cmake/consumer_static"; do
    if readelf -d "$host" | grep -q 'libsarvik\.so'; then fail "$host needs libsarvik.so"; fi
    env -u LD_LIBRARY_PATH "$host"
  done
elif [ -e "$libdir/libsarvik.a" ]; then
  fail "libsarvik.a installed although the build has no static archive"
fi

# extract FILE NAME: the fenced C block after FILE's "<!-- NAME -->" marker, verbatim.
extract() {
  awk -v marker="<!-- $2 -->" '$0 == marker { found = 1; next }
       found == 1 && /^```c$/ { found = 2; next }
       found == 2 && /^```$/ { exit }
       found == 2 { print }' "$1"
}
# build_example FILE NAME OUT: builds it with warnings as errors, seeing only the installed
# header and library (no include path into the source tree).
build_example() {
  mkdir -p "$tmp/$3"
  extract "$1" "$2" > "$tmp/$3/$3.c"
  [ -s "$tmp/$3/$3.c" ] || fail "no '$2' example found in $1"
  cc -std=c99 -Wall -Wextra -Werror -o "$tmp/$3/$3" "$tmp/$3/$3.c" $(pc --cflags --libs sarvik)
}
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

build_example "$src/docs/guide.md" "guide-example: echo_host.c" echo_host
out=$(LD_LIBRARY_PATH="$libdir" SARVIK_LOG=off timeout 30 "$tmp/echo_host/echo_host" "127.0.0.1:$(free_port)")
echo "$out"
echo "$out" | grep -qx "server got: hello"
echo "$out" | grep -qx "client got: hello"
echo "guide example ok"

# The README's host: against a raw-socket peer that answers and closes it ends with 0 and has
# printed the answer; where nothing listens it ends with 1 and prints the error text.
build_example "$src/README.md" "readme-example: host.c" readme
mkfifo "$tmp/port"
/usr/bin/python3 - > "$tmp/port" <<'EOF' &
import socket, sys
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    s.settimeout(30)
    print(s.getsockname()[1], flush=True)
    conn, _ = s.accept()
    with conn:
        conn.settimeout(30)
        got = b""
        while not got.endswith(b"hello\n"):
            chunk = conn.recv(100)
            if not chunk:
                sys.exit("peer: the host closed before its hello")
            got += chunk
        conn.sendall(b"world\n")
EOF
peer=$!
read -r port < "$tmp/port"
out=$(LD_LIBRARY_PATH="$libdir" SARVIK_LOG=off timeout 30 "$tmp/readme/readme" "127.0.0.1:$port") ||
  fail "README host: exit status $? against a peer that answered"
wait "$peer" || fail "README host: the peer saw no hello"
[ "$out" = "world" ] || fail "README host printed '$out'"
if LD_LIBRARY_PATH="$libdir" SARVIK_LOG=off timeout 30 "$tmp/readme/readme" "127.0.0.1:$(free_port)" \
    > "$tmp/readme/out" 2> "$tmp/readme/err"; then
  fail "README host: exit status 0 on a refused connection"
fi
grep -qx "error: Connection refused (os error 111)" "$tmp/readme/err" ||
  fail "README host: no error text: $(cat "$tmp/readme/err")"
echo "README example ok"
