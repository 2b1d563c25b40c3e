#!/bin/sh
# Installs the build into a scratch prefix and builds a host against it with find_package and
# with pkg-config: check-install.sh BUILD_DIR SOURCE_DIR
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
