#!/usr/bin/env bash
# Runs every test: the C++ suite (ctest, several thread counts), then the R
# package's testthat suite. Installs what it needs first.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/deps.sh"

jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 8 ] && jobs=8

echo "== C++: build and ctest"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== C++ without OpenMP: build and ctest"
cmake -S . -B build-noomp -DCMAKE_BUILD_TYPE=Release -DORVIK_USE_OPENMP=OFF \
  -DORVIK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-noomp -j "$jobs"
ctest --test-dir build-noomp --output-on-failure -j "$jobs"

echo "== R: build, install and testthat"
"$top/scripts/r-tests.sh"
