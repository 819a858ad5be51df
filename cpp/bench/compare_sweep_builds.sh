#!/bin/sh
# Runs bench_sweep_throughput from two builds in turn, ROUNDS times each,
# interleaved so that both see the same machine load, and prints for every
# benchmark the new build's sets per second over the old one's: the
# median ratio and the spread (lowest and highest) over the rounds.
#   cpp/bench/compare_sweep_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR [ROUNDS] [FILTER]
set -eu
old=$1/bench_sweep_throughput
new=$2/bench_sweep_throughput
rounds=${3:-3}
filter=${4:-.}
out=$(mktemp -d)
i=1
while [ "$i" -le "$rounds" ]; do
    for side in old new; do
        eval bin=\$$side
        "$bin" --benchmark_filter="$filter" --benchmark_format=csv \
            --benchmark_min_time=0.2 >"$out/$side.$i.csv" 2>/dev/null
    done
    i=$((i + 1))
done
python3 - "$out" "$rounds" <<'PY'
import csv, glob, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def rates(path):
    rows = {}
    lines = open(path).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith('name,'))
    for r in csv.DictReader(lines[start:]):
        rows[r['name']] = float(r['sets_per_s'])
    return rows
ratios = {}
for i in range(1, rounds + 1):
    o, n = rates(f"{out}/old.{i}.csv"), rates(f"{out}/new.{i}.csv")
    for name in o:
        if name in n:
            ratios.setdefault(name, []).append(n[name] / o[name])
for name, r in ratios.items():
    print(f"{name:70s} x{statistics.median(r):5.2f}  [{min(r):.2f} .. {max(r):.2f}]")
PY
rm -r "$out"
