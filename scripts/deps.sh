#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Idempotent: packages already present are left alone.
set -euo pipefail

pkgs=(
  build-essential cmake pkg-config libgtest-dev libbenchmark-dev valgrind
  clang-14 libclang-rt-14-dev libomp-14-dev
  r-base-dev r-cran-testthat r-cran-callr r-cran-processx r-cran-parallelly r-cran-igraph r-cran-matrix
  r-cran-cli r-cran-future r-cran-future.apply r-cran-future.batchtools r-cran-batchtools
  r-cran-progressr r-cran-roxygen2 r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-png r-cran-rlang qpdf r-cran-ggplot2 r-cran-tidygraph r-cran-tibble
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -o DPkg::Lock::Timeout=900 >/dev/null || true
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -o DPkg::Lock::Timeout=900 \
    --no-install-recommends "${missing[@]}"
fi
