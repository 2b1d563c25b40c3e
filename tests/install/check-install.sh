#!/bin/sh
# Installs the build into a scratch prefix and builds hosts against it: the consumer with
# find_package and with pkg-config, and the complete host printed in docs/guide.md, taken from
# the guide itself, with pkg-config alone; that one is run too.
#   check-install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
cmake -S "$src/tests/install/consumer" -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$tmp/prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
LD_LIBRARY_PATH="$tmp/prefix/lib" "$tmp/cmake/consumer"
libdir=$(ls -d "$tmp/prefix"/lib*/pkgconfig | head -n1)
PKG_CONFIG_PATH="$libdir" cc -std=c99 -o "$tmp/pc" "$src/tests/install/consumer/main.c" \
  $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs sarvik)
LD_LIBRARY_PATH="$(dirname "$libdir")" "$tmp/pc"

# The guide's example: the fenced block after its "guide-example" marker, verbatim.
awk '/<!-- guide-example: echo_host.c -->/ { found = 1; next }
     found == 1 && /^```c$/ { found = 2; next }
     found == 2 && /^```$/ { exit }
     found == 2 { print }' "$src/docs/guide.md" > "$tmp/echo_host.c"
[ -s "$tmp/echo_host.c" ] || { echo "no example found in docs/guide.md"; exit 1; }
mkdir "$tmp/guide"
cp "$tmp/echo_host.c" "$tmp/guide/"
# Only the installed header and library are visible: no include path into the source tree.
PKG_CONFIG_PATH="$libdir" cc -std=c99 -Wall -Wextra -Werror -o "$tmp/guide/echo_host" \
  "$tmp/guide/echo_host.c" $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs sarvik)
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
out=$(LD_LIBRARY_PATH="$(dirname "$libdir")" SARVIK_LOG=off timeout 30 "$tmp/guide/echo_host" "127.0.0.1:$port")
echo "$out"
echo "$out" | grep -qx "server got: hello"
echo "$out" | grep -qx "client got: hello"
echo "guide example ok"
