#!/usr/bin/env bash
# Installs liborvik into a temporary prefix, moves the installed tree
# elsewhere (so nothing may depend on the configure-time prefix) and builds
# and runs cpp/examples/karate.c against it twice: once with pkg-config and
# once with find_package(orvik).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-4}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cmake -S "$top" -B "$tmp/build" -DCMAKE_BUILD_TYPE=Release -DORVIK_BUILD_TESTS=OFF \
  -DORVIK_BUILD_BENCHMARKS=OFF -DORVIK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$tmp/build" -j "$jobs" >/dev/null
cmake --install "$tmp/build" --prefix "$tmp/staged" >/dev/null
mv "$tmp/staged" "$tmp/moved"
prefix="$tmp/moved"
csv="$top/inst/extdata/karate.csv"

pcdir=$(dirname "$(find "$prefix" -name orvik.pc -print -quit)")
libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir orvik)
[ -f "$libdir/liborvik.so" ] || { echo "install: pkg-config libdir $libdir has no liborvik.so"; exit 1; }

# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -o "$tmp/karate-pc" "$top/cpp/examples/karate.c" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs orvik) -lm -Wl,-rpath,"$libdir"
"$tmp/karate-pc" "$csv" >"$tmp/pc.out"

mkdir -p "$tmp/consumer"
cat >"$tmp/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.16)
project(karate_consumer LANGUAGES C)
find_package(orvik REQUIRED CONFIG)
add_executable(karate "$top/cpp/examples/karate.c")
target_link_libraries(karate PRIVATE orvik::orvik m)
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$tmp/consumer/build" >/dev/null
"$tmp/consumer/build/karate" "$csv" >"$tmp/cmake.out"

cmp -s "$tmp/pc.out" "$tmp/cmake.out" || { echo "install: the two consumers disagree"; exit 1; }
echo "install: karate.c built with pkg-config and find_package from a moved prefix"
