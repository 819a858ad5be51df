#!/usr/bin/env bash
# Builds the package with its vignettes and runs R CMD check --as-cran on
# it, offline. Fails on any ERROR or WARNING and on every NOTE but the one
# a machine without network gives ("CRAN incoming feasibility": the
# maintainer's and the package's standing on CRAN); prints the end of
# 00check.log then. Works in build/rcheck.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/build/rcheck"
rm -rf "$work"
mkdir -p "$work"
cd "$work"

R CMD build --no-manual "$top" >build.log 2>&1 || { tail -n 40 build.log; exit 1; }
tarball=$(ls orvik.graph_*.tar.gz)

# R's own compiler flags without -g: the debug information would be most
# of the installed size, which the size check counts (a stripped library
# would leave the check of native routine registration no symbols to read).
makevars="$work/Makevars.nodebug"
for var in CFLAGS CXXFLAGS CXX17FLAGS; do
  echo "$var = $(R CMD config "$var" | sed -e 's/\(^\| \)-g\( \|$\)/ /g')"
done >"$makevars"

# Offline: no look-ups on CRAN (incoming feasibility, URLs), no clock
# from the network; no LaTeX for the manual.
status=0
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_CRAN_INCOMING_=false \
  _R_CHECK_SYSTEM_CLOCK_=false NOT_CRAN=true R_MAKEVARS_USER="$makevars" \
  R CMD check --as-cran --no-manual "$tarball" >check.log 2>&1 || status=$?

log="$work/orvik.graph.Rcheck/00check.log"
[ -f "$log" ] || { tail -n 40 check.log; echo "R CMD check: no 00check.log"; exit 1; }
line=$(grep '^Status:' "$log" || true)
# every check that did not end OK (its verdict may stand on a line of its
# own, after the check's timing); the network's feasibility note alone may
problems=$(awk '/^\* / { check = $0 }
                /(ERROR|WARNING|NOTE)$/ && !/^Status:/ { print check " -> " $NF }' "$log" |
           grep -v 'checking CRAN incoming feasibility .* NOTE$' || true)
if [ "$status" -ne 0 ] || [ -z "$line" ] || [ -n "$problems" ]; then
  echo "$problems"
  tail -n 60 "$log"
  echo "R CMD check: failed (${line:-no status})"
  exit 1
fi
echo "R CMD check: ${line}"
