// What digests and per-edge/per-vertex summaries cost a serial sweep: the
// same sweep plain, with digests, with summaries (edges and vertex norms,
// as summaries = TRUE asks for them) and with both, through the request
// the R routines hand the engine (orvik_internal::sweep_request).
//
//   taskset -c 13 build/bench_summary_cost [--passes=N] [--benchmark_filter=...]
//
// Workloads (graph_gen.h, undirected, precomputed, every set fitted to
// convergence: at most 100 passes, epsilon 1e-9): a 200-vertex
// Barabasi-Albert graph (3 links per new vertex, m = 594) with delta k = 2
// (19900 subgraphs), a 100-vertex Erdos-Renyi graph with m = 400 and nabla
// k = 2 (9900 tuples), and a 60-vertex Barabasi-Albert graph (m = 174) with
// delta k = 2 (1770 subgraphs).
//
// On a shared machine a core's speed drifts over seconds (its sibling's
// load, the clock), so a setting is compared with the plain sweep over a
// tenth of a second or so, not over whole sweeps of seconds: a large
// sweep is cut into stride classes (the serial core the whole sweep runs,
// on every pieces-th set), and one round runs one class with the four
// settings in turn, the first of them rotating from round to round so none
// always runs first. A pass is one round per class, the whole sweep in
// every setting; --passes=N (default 3) runs N of them after a warm-up
// round. Each run is timed by the CPU time of this thread (the sweep is
// serial), tally freeing included.
//
// After the runs a table gives, for each setting, the median over the
// rounds of its time over the plain sweep's in the same round, the spread
// of those ratios (lowest and highest), the ratio of the fastest runs (per
// class the fastest of the N passes, summed: noise only ever adds time),
// and the median time of a whole sweep in seconds, to compare two builds.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graph_gen.h"
#include "orvik.h"
#include "orvik_internal.h"

namespace {

constexpr int32_t kMaxIter = 100;
constexpr double kEps = 1e-9;

struct Setting {
    const char *name;
    bool digests;
    bool summaries;
};

constexpr Setting kSettings[] = {
    {"plain", false, false},
    {"digests", true, false},
    {"summaries", false, true},
    {"both", true, true},
};
constexpr int kNumSettings = sizeof kSettings / sizeof kSettings[0];

struct Workload {
    const char *name;
    orvik_internal::sweep_kind kind;
    int32_t k;
    int32_t pieces;  // stride classes a pass cuts the sweep into
    graph_gen::EdgeList (*make)();
};

const Workload kWorkloads[] = {
    {"BA200_delta_k2", orvik_internal::sweep_kind::delta, 2, 16,
     [] { return graph_gen::barabasi_albert(200, 3, 5); }},
    {"ER100_nabla_k2", orvik_internal::sweep_kind::nabla, 2, 4,
     [] { return graph_gen::erdos_renyi(100, 400, 5); }},
    {"BA60_delta_k2", orvik_internal::sweep_kind::delta, 2, 1,
     [] { return graph_gen::barabasi_albert(60, 3, 42); }},
};
constexpr int kNumWorkloads = sizeof kWorkloads / sizeof kWorkloads[0];

int g_passes = 3;

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Class c of w's serial sweep on g with setting s, in thread CPU seconds;
// -1 when the sweep failed.
double timed_sweep(const Workload &w, orvik_graph_t *g, int32_t c, const Setting &s) {
    orvik_internal::sweep_request q;
    q.one_class = w.pieces > 1;
    q.offset = c;
    q.stride = w.pieces;
    q.kind = w.kind;
    q.graph = g;
    q.k = w.k;
    q.max_iterations = kMaxIter;
    q.epsilon = kEps;
    q.wants.digests = s.digests;
    q.wants.edge_summaries = s.summaries;
    q.wants.vertex_summaries = s.summaries;
    const double t0 = thread_seconds();
    int32_t status;
    {
        orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
        status = r.status;
        benchmark::DoNotOptimize(r.tally.summaries.edges.sets);
        std::free(r.flat);
    }
    const double t = thread_seconds() - t0;
    return status == orvik_internal::status_ok ? t : -1.0;
}

// times[round][setting] of every workload that ran; round r ran class
// r % pieces.
struct Measured {
    int32_t pieces = 1;
    std::vector<std::vector<double>> times;
};
Measured g_measured[kNumWorkloads];

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_SummaryCost(benchmark::State &state, int index) {
    const Workload &w = kWorkloads[index];
    const graph_gen::EdgeList edges = w.make();
    orvik_graph_t *g = graph_gen::make_graph(edges, ORVIK_UNDIRECTED, 1);
    if (!g) {
        state.SkipWithError("graph not built");
        return;
    }
    for (const Setting &s : kSettings) timed_sweep(w, g, 0, s);  // warm-up
    Measured &out = g_measured[index];
    out.pieces = w.pieces;
    out.times.clear();
    int64_t round = 0;
    for (auto _ : state) {
        std::vector<double> t(kNumSettings);
        double total = 0;
        for (int i = 0; i < kNumSettings; ++i) {
            const int s = static_cast<int>((round + i) % kNumSettings);
            t[s] = timed_sweep(w, g, static_cast<int32_t>(round % w.pieces), kSettings[s]);
            if (t[s] < 0) {
                state.SkipWithError("sweep failed");
                orvik_free_graph(g);
                return;
            }
            total += t[s];
        }
        state.SetIterationTime(total);
        out.times.push_back(t);
        ++round;
    }
    orvik_free_graph(g);
    for (int s = 1; s < kNumSettings; ++s) {
        std::vector<double> ratios;
        for (const std::vector<double> &t : out.times) ratios.push_back(t[s] / t[0]);
        state.counters[kSettings[s].name] = median(ratios);
    }
}

void register_benchmarks() {
    for (int w = 0; w < kNumWorkloads; ++w)
        benchmark::RegisterBenchmark((std::string("BM_SummaryCost/") + kWorkloads[w].name).c_str(),
                                     BM_SummaryCost, w)
            ->Iterations(int64_t(g_passes) * kWorkloads[w].pieces)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
}

// Per class, the fastest of each setting's runs, summed over the classes.
std::vector<double> fastest_sweeps(const Measured &m) {
    std::vector<double> best(kNumSettings, 0.0);
    for (int32_t c = 0; c < m.pieces; ++c) {
        for (int s = 0; s < kNumSettings; ++s) {
            double fastest = -1;
            for (size_t r = static_cast<size_t>(c); r < m.times.size(); r += m.pieces)
                if (fastest < 0 || m.times[r][s] < fastest) fastest = m.times[r][s];
            best[s] += fastest;
        }
    }
    return best;
}

// The median time of a whole sweep: of the passes' sums.
double median_sweep(const Measured &m, int s) {
    std::vector<double> sweeps;
    for (size_t r = 0; r + m.pieces <= m.times.size(); r += m.pieces) {
        double sum = 0;
        for (int32_t c = 0; c < m.pieces; ++c) sum += m.times[r + c][s];
        sweeps.push_back(sum);
    }
    return median(sweeps);
}

void print_table() {
    std::printf("\n%-16s %-10s %9s %20s %10s %10s\n", "workload", "setting", "median", "spread",
                "fastest", "sweep_s");
    for (int w = 0; w < kNumWorkloads; ++w) {
        const Measured &m = g_measured[w];
        if (m.times.empty()) continue;
        const std::vector<double> fastest = fastest_sweeps(m);
        for (int s = 0; s < kNumSettings; ++s) {
            std::vector<double> ratios;
            for (const std::vector<double> &t : m.times) ratios.push_back(t[s] / t[0]);
            char spread[64];
            std::snprintf(spread, sizeof spread, "[%.3f .. %.3f]",
                          *std::min_element(ratios.begin(), ratios.end()),
                          *std::max_element(ratios.begin(), ratios.end()));
            std::printf("%-16s %-10s %9.3f %20s %10.3f %10.4f\n", kWorkloads[w].name,
                        kSettings[s].name, median(ratios), spread, fastest[s] / fastest[0],
                        median_sweep(m, s));
        }
    }
    std::printf("(median and spread: of the ratios to the plain sweep of the same round, over\n"
                " %d passes; fastest: the fastest runs' time over the plain sweep's)\n",
                g_passes);
}

// Takes --passes=N out of the arguments before Google Benchmark reads them.
void take_passes(int *argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--passes=", 9) == 0)
            g_passes = std::max(1, std::atoi(argv[i] + 9));
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
}

}  // namespace

int main(int argc, char **argv) {
    take_passes(&argc, argv);
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
