#!/usr/bin/env bash
# Builds and installs the R package into a private library and runs its
# testthat suite, printing one line "R: N passed, N failed".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

[ -f "$top/DESCRIPTION" ] || { echo "R: 0 passed, 0 failed (no R package yet)"; exit 0; }
rlib="$top/build/rlib"
rm -rf "$rlib" "$top/build/rpkg"
mkdir -p "$rlib" "$top/build/rpkg"
(cd "$top/build/rpkg" && R CMD build --no-build-vignettes --no-manual "$top" >/dev/null)
R CMD INSTALL --no-multiarch -l "$rlib" "$top"/build/rpkg/orvik.graph_*.tar.gz >/dev/null

NOT_CRAN=true R_LIBS="$rlib${R_LIBS:+:$R_LIBS}" Rscript --vanilla "$top/scripts/run-testthat.R" "$top/tests/testthat"
