#!/usr/bin/env bash
# Runs the R package's testthat suite inside valgrind's memcheck and fails on
# any memory error or any definitely lost block (besides test failures).
#
#   scripts/r-valgrind.sh [filter]
#
# filter: a testthat file filter (regular expression on the name between
# "test-" and ".R"); all files when omitted. Environment:
#   ORVIK_VALGRIND_TIMEOUT  seconds before the run is stopped (default 3600)
#   OMP_NUM_THREADS         team size of the parallel routines (default 2)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

filter=${1:-}
timeout_s=${ORVIK_VALGRIND_TIMEOUT:-3600}
work="$top/build/valgrind"
rlib="$work/rlib"
log="$work/valgrind.log"
rm -rf "$work"
mkdir -p "$rlib" "$work/pkg"

(cd "$work/pkg" && R CMD build --no-build-vignettes --no-manual "$top" >/dev/null)
R CMD INSTALL --no-multiarch -l "$rlib" "$work"/pkg/orvik.graph_*.tar.gz >"$work/install.log" 2>&1 \
  || { tail -n 30 "$work/install.log" >&2; exit 1; }

# Worker threads of libgomp keep thread-local storage until exit (the
# suppression file covers it); a passive wait policy keeps idle threads from
# spinning through valgrind's serialised scheduler.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
export OMP_WAIT_POLICY=passive
export ORVIK_VALGRIND=1
export ORVIK_TEST_FILTER="$filter"
export R_LIBS="$rlib${R_LIBS:+:$R_LIBS}"

vg="valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=3"
vg="$vg --suppressions=$top/scripts/libgomp.supp --log-file=$log"
status=0
timeout --signal=TERM --kill-after=30 "$timeout_s" \
  R -d "$vg" --vanilla --no-echo -f "$top/scripts/run-testthat.R" --args "$top/tests/testthat" \
  || status=$?

# a run that never reached valgrind's summary counts as failed below
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" 2>/dev/null | head -n 1 || true)
lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" 2>/dev/null | head -n 1 | tr -d , || true)
echo "valgrind: ${errors:-?} errors, ${lost:-0} bytes definitely lost (log: $log)"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "valgrind: stopped after ${timeout_s} s" >&2
  exit 1
fi
if [ "${errors:-1}" != 0 ] || [ "${lost:-0}" != 0 ]; then
  grep -n -A 25 "definitely lost in\|Invalid \|uninitialised\|Mismatched" "$log" | head -n 120 >&2 || true
  exit 1
fi
exit "$status"
