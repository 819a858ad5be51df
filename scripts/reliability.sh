#!/usr/bin/env bash
# The reliability checks, run by CI after the test command:
#   1. the C++ tests built with gcc AddressSanitizer + UndefinedBehaviorSanitizer
#      (and the fuzz corpus replayed in that build);
#   2. a bounded libFuzzer run (clang, ASan + UBSan) from the seed corpus;
#   3. allocation-failure injection under LeakSanitizer, at 1 and 3 threads;
#   4. the C++ tests (thread stress included) under ThreadSanitizer (clang, libomp);
#   5. the R package built with gcc ASan + UBSan, its tests run in that R;
#   6. the R tests under valgrind (scripts/r-valgrind.sh);
#   7. gctorture on every .Call routine (scripts/r-gctorture.R).
# Every stage has a time bound; a summary of the figures closes the run.
# Exits non-zero when any stage fails.
#
# Environment (all optional):
#   RELY_STAGES            stages to run, e.g. "asan fuzz" (default: all seven:
#                          asan fuzz failalloc tsan rasan valgrind gctorture)
#   RELY_BUILD_PREFIX      build directory prefix (default: build-rely)
#   RELY_RLIB_PREFIX       private R library prefix (default: /tmp/rlib-rely)
#   RELY_FUZZ_SECONDS      libFuzzer time budget (default 60)
#   RELY_VALGRIND_SECONDS  valgrind time bound (default 1200)
#   RELY_GCTORTURE_SECONDS gctorture budget (default 150)
#   RELY_SKIP_DEPS=1       do not run scripts/deps.sh
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

stages=${RELY_STAGES:-"asan fuzz failalloc tsan rasan valgrind gctorture"}
prefix=${RELY_BUILD_PREFIX:-build-rely}
rlib_prefix=${RELY_RLIB_PREFIX:-/tmp/rlib-rely}
fuzz_seconds=${RELY_FUZZ_SECONDS:-60}
valgrind_seconds=${RELY_VALGRIND_SECONDS:-1200}
gctorture_seconds=${RELY_GCTORTURE_SECONDS:-150}
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 4 ] && jobs=4

[ "${RELY_SKIP_DEPS:-0}" = 1 ] || "$top/scripts/deps.sh"

logs="$top/$prefix-logs"
mkdir -p "$logs"
vlog="$logs/valgrind.log"
summary=()
failed=0
note() { summary+=("$(printf '%-11s %s' "$1" "$2")"); }
# A failed stage also shows the end of its log, so that the run's own output
# says what went wrong where the log files are not kept.
fail_stage() {
  failed=1
  note "$1" "FAILED: $2"
  if [ -n "${3:-}" ] && [ -f "$3" ]; then
    echo "-- $1 failed; the last lines of $3:"
    tail -n 40 "$3"
  fi
}
wants() { case " $stages " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
elapsed() { echo $(( $(date +%s) - $1 ))s; }

# Counts sanitizer reports in a log (0 when the log is absent).
reports() {
  local n
  n=$(grep -cE "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}
san_pattern='ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|WARNING: ThreadSanitizer'

configure_build() {  # preset dir log
  cmake --preset "$1" -B "$2" >"$3" 2>&1 && cmake --build "$2" -j "$jobs" >>"$3" 2>&1
}

# The C++ suite's export check compares symbols of an optimised build; -O1
# sanitizer builds keep template instances the optimiser would inline.
ctest_excludes='exported_symbols'

# ------------------------------------------------------------ 1. ASan + UBSan
if wants asan; then
  echo "== reliability: C++ tests under ASan + UBSan (gcc)"
  t0=$(date +%s)
  dir="$top/$prefix-asan"
  log="$logs/$(basename "$dir").log"
  if configure_build asan-ubsan "$dir" "$log"; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      timeout 1200 ctest --test-dir "$dir" -j "$jobs" --timeout 600 -E "$ctest_excludes" \
        --output-on-failure >>"$log" 2>&1
    rc=$?
    line=$(grep -E 'tests passed' "$log" | tail -n 1)
    found=$(reports "$log" "$san_pattern")
    if [ "$rc" -eq 0 ] && [ "$found" -eq 0 ]; then
      note asan-ubsan "$line; $found sanitizer reports ($(elapsed "$t0"))"
    else
      fail_stage asan-ubsan "$line; $found sanitizer reports (log: $log)" "$log"
    fi
  else
    fail_stage asan-ubsan "build failed (log: $log)" "$log"
  fi
fi

# ------------------------------------------------------------ 2. libFuzzer
if wants fuzz; then
  echo "== reliability: libFuzzer, ${fuzz_seconds} s"
  t0=$(date +%s)
  dir="$top/$prefix-fuzz"
  log="$logs/$(basename "$dir").log"
  if configure_build fuzz "$dir" "$log"; then
    corpus="$dir/corpus"
    artifacts="$dir/artifacts"
    rm -rf "$corpus" "$artifacts"
    mkdir -p "$corpus" "$artifacts"
    cp "$top"/cpp/fuzz/corpus/* "$corpus"/
    export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=512:detect_leaks=1
    OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive \
      timeout $(( fuzz_seconds + 300 )) "$dir/fuzz_orvik" -max_total_time="$fuzz_seconds" \
        -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "$top/cpp/fuzz/regress" >"$dir/fuzz.log" 2>&1
    rc=$?
    unset ASAN_OPTIONS
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz.log" | tail -n 1)
    crashes=$(find "$artifacts" -type f | wc -l)
    if [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ]; then
      note fuzz "${execs:-?} executions (${rate:-?}/s), 0 crashes, corpus $(ls "$corpus" | wc -l) inputs ($(elapsed "$t0"))"
    else
      fail_stage fuzz "${execs:-?} executions, $crashes crash input(s) in $artifacts (log: $dir/fuzz.log)" "$dir/fuzz.log"
      grep -m 5 -E 'check failed|ERROR:|SUMMARY' "$dir/fuzz.log" >&2
    fi
  else
    fail_stage fuzz "build failed (log: $log)" "$log"
  fi
fi

# ------------------------------------------------------------ 3. failalloc
if wants failalloc; then
  echo "== reliability: allocation-failure injection under LeakSanitizer"
  t0=$(date +%s)
  dir="$top/$prefix-failalloc"
  log="$logs/$(basename "$dir").log"
  if configure_build failalloc "$dir" "$log"; then
    ok=1
    figures=""
    for threads in 1 3; do
      OMP_NUM_THREADS=$threads OMP_WAIT_POLICY=passive ASAN_OPTIONS=detect_leaks=1 \
        timeout 900 "$dir/failalloc_driver" >"$dir/omp$threads.log" 2>"$dir/omp$threads.err" || ok=0
      figures="$figures [OMP $threads: $(sed -n 's/^failalloc: //p' "$dir/omp$threads.log" | tail -n 1)]"
      grep -E '^(XFAIL|XPASS|FAILED)' "$dir/omp$threads.log" | sed "s/^/  omp$threads: /"
    done
    if [ "$ok" = 1 ]; then
      note failalloc "$figures ($(elapsed "$t0"))"
    else
      fail_stage failalloc "$figures (logs: $dir/omp*.log, *.err)"
    fi
  else
    fail_stage failalloc "build failed (log: $log)" "$log"
  fi
fi

# ------------------------------------------------------------ 4. TSan
if wants tsan; then
  echo "== reliability: C++ tests under ThreadSanitizer (clang + libomp)"
  t0=$(date +%s)
  dir="$top/$prefix-tsan"
  log="$logs/$(basename "$dir").log"
  if configure_build tsan "$dir" "$log"; then
    TSAN_OPTIONS=ignore_noninstrumented_modules=1:halt_on_error=1 ORVIK_STRESS_REPS=5 \
      timeout 1200 ctest --test-dir "$dir" -j "$jobs" --timeout 900 -E "$ctest_excludes" \
        --output-on-failure >>"$log" 2>&1
    rc=$?
    line=$(grep -E 'tests passed' "$log" | tail -n 1)
    races=$(reports "$log" 'WARNING: ThreadSanitizer')
    if [ "$rc" -eq 0 ] && [ "$races" -eq 0 ]; then
      note tsan "$line; $races races ($(elapsed "$t0"))"
    else
      fail_stage tsan "$line; $races race reports (log: $log)" "$log"
    fi
  else
    fail_stage tsan "build failed (log: $log)" "$log"
  fi
fi

# An R source package of the working tree, built once for stages 5 and 7.
rpkg=""
build_rpkg() {
  [ -n "$rpkg" ] && return 0
  local where="$top/$prefix-rpkg"
  rm -rf "$where" && mkdir -p "$where"
  # The build of the source package works on a copy; objects never land in src/.
  (cd "$where" && R CMD build --no-build-vignettes --no-manual "$top" >"$where/build.log" 2>&1) || return 1
  rpkg=$(ls "$where"/orvik.graph_*.tar.gz)
}

# ------------------------------------------------------------ 5. R under ASan
if wants rasan; then
  echo "== reliability: R package built with gcc ASan + UBSan, R tests"
  t0=$(date +%s)
  dir="$top/$prefix-rasan"
  lib="$rlib_prefix-asan"
  rm -rf "$dir" "$lib" && mkdir -p "$dir" "$lib"
  cat >"$dir/Makevars" <<'EOF'
SAN = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
CC = gcc $(SAN)
CXX = g++ $(SAN)
CXX17 = g++ -std=gnu++17 $(SAN)
CFLAGS = -g -O1
CXXFLAGS = -g -O1
CXX17FLAGS = -g -O1
EOF
  # The package cannot be test-loaded without the runtime preloaded.
  if build_rpkg && R_MAKEVARS_USER="$dir/Makevars" MAKEFLAGS="-j$jobs" \
       R CMD INSTALL --preclean --no-test-load --no-multiarch -l "$lib" "$rpkg" >"$dir/install.log" 2>&1; then
    rhome=$(R RHOME)
    # LeakSanitizer is off: R itself keeps memory until exit; leaks of the
    # package are valgrind's business (stage 6).
    R_HOME="$rhome" R_LIBS="$lib" \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0:print_summary=1 UBSAN_OPTIONS=print_stacktrace=1 \
    OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive \
      timeout 1200 "$rhome/bin/exec/R" --vanilla --no-echo -f "$top/scripts/run-testthat.R" \
        --args "$top/tests/testthat" >"$dir/tests.log" 2>&1
    rc=$?
    line=$(grep -E '^R: [0-9]+ passed' "$dir/tests.log" | tail -n 1)
    found=$(reports "$dir/tests.log" "$san_pattern")
    if [ "$rc" -eq 0 ] && [ "$found" -eq 0 ]; then
      note r-asan "${line:-no summary}; $found sanitizer reports ($(elapsed "$t0"))"
    else
      fail_stage r-asan "${line:-no summary}; $found sanitizer reports (log: $dir/tests.log)" "$dir/tests.log"
    fi
  else
    fail_stage r-asan "build or install failed (log: $dir/install.log)" "$dir/install.log"
  fi
fi

# ------------------------------------------------------------ 6. valgrind
if wants valgrind; then
  echo "== reliability: R tests under valgrind (bound ${valgrind_seconds} s)"
  t0=$(date +%s)
  if [ -x "$top/scripts/r-valgrind.sh" ]; then
    ORVIK_VALGRIND_TIMEOUT="$valgrind_seconds" OMP_NUM_THREADS=2 \
      "$top/scripts/r-valgrind.sh" >"$vlog" 2>&1
    rc=$?
    line=$(grep -E '^valgrind: ' "$vlog" | tail -n 1)
    rline=$(grep -E '^R: [0-9]+ passed' "$vlog" | tail -n 1)
    if [ "$rc" -eq 0 ]; then
      note valgrind "${line#valgrind: }; ${rline:-R summary not printed} ($(elapsed "$t0"))"
    else
      fail_stage valgrind "${line:-no summary}; ${rline:-} (log: $vlog)" "$vlog"
    fi
  else
    fail_stage valgrind "scripts/r-valgrind.sh is missing"
  fi
fi

# ------------------------------------------------------------ 7. gctorture
if wants gctorture; then
  echo "== reliability: gctorture on the .Call routines (${gctorture_seconds} s)"
  t0=$(date +%s)
  lib="$rlib_prefix-plain"
  glog="$logs/gctorture.log"
  rm -rf "$lib" && mkdir -p "$lib"
  if build_rpkg && R CMD INSTALL --no-multiarch -l "$lib" "$rpkg" >"$glog.install" 2>&1; then
    R_LIBS="$lib" OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive \
      timeout $(( gctorture_seconds + 600 )) Rscript --vanilla "$top/scripts/r-gctorture.R" \
        "$gctorture_seconds" >"$glog" 2>&1
    rc=$?
    line=$(grep -E '^gctorture: ' "$glog" | tail -n 1)
    # Every R log of this run: a stack imbalance anywhere is a protection fault.
    imbalance=$(cat "$glog" "$top/$prefix-rasan/tests.log" "$vlog" 2>/dev/null |
                grep -c 'stack imbalance') || true
    if [ "$rc" -eq 0 ] && [ "${imbalance:-0}" -eq 0 ]; then
      note gctorture "${line#gctorture: }; 0 stack imbalance warnings in the R logs ($(elapsed "$t0"))"
    else
      fail_stage gctorture "${line:-no summary}; exit status $rc; ${imbalance:-?} stack imbalance warnings (log: $glog)" "$glog"
    fi
  else
    fail_stage gctorture "build or install failed (log: $glog.install)" "$glog.install"
  fi
fi

echo "== reliability summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
