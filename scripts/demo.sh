#!/usr/bin/env bash
# The main job: installs what it needs, builds and installs the R package
# into a private library (build/demo/rlib), then fits Zachary's karate club,
# prints its strongest and weakest edges, runs the Delta and Nabla sweeps
# with k = 1, prints their histograms and writes them to build/demo/
# (karate-histograms.png and two CSV files). The package is built with its
# vignettes, so vignette("getting-started", package = "orvik.graph") works
# from that library. The C example is built and run first, as a check that
# the library works on its own. ORVIK_JOBS caps the parallel build jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
"$top/scripts/deps.sh"

demo="$top/build/demo"
rm -rf "$demo/rlib" "$demo/pkg"
mkdir -p "$demo/rlib" "$demo/pkg"

echo "== C example: cpp/examples/karate.c (output in build/demo/c-karate.txt)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "${ORVIK_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target orvik_karate >/dev/null
"$top/build/orvik_karate" > "$demo/c-karate.txt"
head -n 5 "$demo/c-karate.txt"
echo

echo "== R package: build and install into build/demo/rlib"
(cd "$demo/pkg" && R CMD build --no-manual "$top" >"$demo/build.log" 2>&1) ||
  { tail -n 40 "$demo/build.log"; exit 1; }
R CMD INSTALL --no-multiarch -l "$demo/rlib" "$demo"/pkg/orvik.graph_*.tar.gz \
  >"$demo/install.log" 2>&1 || { tail -n 40 "$demo/install.log"; exit 1; }
echo "installed with its vignettes (logs in build/demo/build.log, build/demo/install.log)"
echo "read one: R_LIBS=build/demo/rlib Rscript -e 'vignette(\"getting-started\", package = \"orvik.graph\")'"
echo

R_LIBS="$demo/rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla \
  "$demo/rlib/orvik.graph/scripts/karate-demo.R" "$demo"
