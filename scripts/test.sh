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

echo "== C++ built with -march=native: the pinned results must not change"
# Fused multiply-add on this CPU would change the last bits of some values
# if any numeric file let the compiler contract its arithmetic.
# Only the sources' own pragmas stand against contraction in this build.
cmake -S . -B build-native -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-march=native -ffp-contract=fast" -DORVIK_FP_CONTRACT_FLAG=OFF \
  -DORVIK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-native -j "$jobs" --target test_core_golden test_sweep_omp
ctest --test-dir build-native --output-on-failure -R 'test_core_golden|test_sweep_omp_omp1$'

echo "== C++: install to a prefix, move it, build the C example against it"
JOBS="$jobs" "$top/scripts/test-install.sh"

echo "== R: build, install and testthat"
"$top/scripts/r-tests.sh"

echo "== R: R CMD check --as-cran"
"$top/scripts/r-check.sh"
