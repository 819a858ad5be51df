#!/bin/sh
# Runs bench_sweep_throughput from two builds in turn, ROUNDS times each,
# interleaved so that both see the same machine load, and prints for every
# benchmark the new build's sets per second over the old one's: the
# median ratio and the spread (lowest and highest) over the rounds. Where
# a sweep ran both serially and on a team, it prints each build's
# speed-up of the team over one thread too, the ratio taken within each
# round.
#   cpp/bench/compare_sweep_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR [ROUNDS] [FILTER] [REPS]
# With REPS > 1 every round runs each benchmark REPS times and keeps the
# fastest: on a shared machine noise only ever takes time away.
set -eu
old=$1/bench_sweep_throughput
new=$2/bench_sweep_throughput
rounds=${3:-3}
filter=${4:-.}
reps=${5:-1}
out=$(mktemp -d)
i=1
while [ "$i" -le "$rounds" ]; do
    for side in old new; do
        eval bin=\$$side
        "$bin" --benchmark_filter="$filter" --benchmark_format=csv \
            --benchmark_min_time=0.2 --benchmark_repetitions="$reps" \
            >"$out/$side.$i.csv" 2>/dev/null
    done
    i=$((i + 1))
done
python3 - "$out" "$rounds" <<'PY'
import csv, re, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def rates(path):
    rows = {}
    lines = open(path).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith('name,'))
    for r in csv.DictReader(lines[start:]):
        name = r['name']
        if re.search(r"_(mean|median|stddev|cv)$", name):
            continue
        rows[name] = max(rows.get(name, 0.0), float(r['sets_per_s']))
    return rows
def spread(r):
    return f"x{statistics.median(r):5.2f}  [{min(r):.2f} .. {max(r):.2f}]"
ratios, speedups = {}, {}
for i in range(1, rounds + 1):
    o, n = rates(f"{out}/old.{i}.csv"), rates(f"{out}/new.{i}.csv")
    for name in o:
        if name in n:
            ratios.setdefault(name, []).append(n[name] / o[name])
    for side, rows in (("old", o), ("new", n)):
        for name, rate in rows.items():
            serial = re.sub(r"/threads:\d+/", "/threads:1/", name)
            if serial != name and serial in rows:
                key = re.sub(r"/threads:\d+", "", name)
                speedups.setdefault((key, side), []).append(rate / rows[serial])
print("new over old, sets per second")
for name, r in ratios.items():
    print(f"  {name:70s} {spread(r)}")
if speedups:
    print("team over one thread, old | new")
    for key in sorted({k for k, _ in speedups}):
        print(f"  {key:62s} {spread(speedups[(key, 'old')])} | {spread(speedups[(key, 'new')])}")
PY
rm -r "$out"
