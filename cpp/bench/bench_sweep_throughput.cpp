// Sweep throughput: sets per second of the delta and nabla sweeps on the
// workloads where a study spends its time, serial and on a team of 8, with
// and without precompute. Run it from two builds in turn (the
// comparison script beside it, compare_sweep_builds.sh, interleaves them)
// to get the ratio of a change; within one build, ORVIK_LANES=scalar at
// start-up fits one set at a time, for the ratio of the lane fit alone.
//
// Workloads: a 60-vertex Barabasi-Albert graph (3 links per new vertex,
// m = 174), a 100-vertex Erdos-Renyi graph (m = 400), a 160-vertex
// preferential-attachment graph (Barabasi-Albert, m = 474), Zachary's
// karate club (34 vertices, 78 edges); delta and nabla with k = 2 (karate
// also delta k = 3), at most 100 passes, epsilon 1e-9. The two larger
// graphs' nabla sweeps and the PA graph's delta sweep run a fixed sample
// of 3000 sets (the same sets in every build), the others every set; on
// a team, each thread draws its own class's sample, and sets counts what
// the call fitted.
//
// Counters: sets (per run), sets_per_s, threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "graph_gen.h"
#include "orvik.h"

#ifdef _OPENMP
#  include <omp.h>
#endif

namespace {

constexpr int32_t kMaxIter = 100;
constexpr double kEps = 1e-9;
constexpr int32_t kSample = 3000;

graph_gen::EdgeList karate() {
    static const int32_t pairs[][2] = {
        {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 10}, {0, 11}, {0,
        12}, {0, 13}, {0, 17}, {0, 19}, {0, 21}, {0, 31}, {1, 2}, {1, 3}, {1, 7}, {1, 13}, {1,
        17}, {1, 19}, {1, 21}, {1, 30}, {2, 3}, {2, 7}, {2, 27}, {2, 28}, {2, 32}, {2, 9}, {2,
        8}, {2, 13}, {3, 7}, {3, 12}, {3, 13}, {4, 6}, {4, 10}, {5, 6}, {5, 10}, {5, 16}, {6,
        16}, {8, 30}, {8, 32}, {8, 33}, {9, 33}, {13, 33}, {14, 32}, {14, 33}, {15, 32}, {15,
        33}, {18, 32}, {18, 33}, {19, 33}, {20, 32}, {20, 33}, {22, 32}, {22, 33}, {23, 25},
        {23, 27}, {23, 32}, {23, 33}, {23, 29}, {24, 25}, {24, 27}, {24, 31}, {25, 31}, {26,
        29}, {26, 33}, {27, 33}, {28, 31}, {28, 33}, {29, 32}, {29, 33}, {30, 32}, {30, 33},
        {31, 32}, {31, 33}, {32, 33}
    };
    graph_gen::EdgeList g;
    g.n_vertices = 34;
    for (const auto &p : pairs) {
        g.sources.push_back(p[0]);
        g.targets.push_back(p[1]);
    }
    return g;
}

enum Workload { kBA60 = 0, kER100 = 1, kPA160 = 2, kKarate = 3 };

const graph_gen::EdgeList &workload(int w) {
    static const graph_gen::EdgeList ba = graph_gen::barabasi_albert(60, 3, 42);
    static const graph_gen::EdgeList er = graph_gen::erdos_renyi(100, 400, 42);
    static const graph_gen::EdgeList pa = graph_gen::barabasi_albert(160, 3, 7);
    static const graph_gen::EdgeList kc = karate();
    switch (w) {
    case kBA60: return ba;
    case kER100: return er;
    case kPA160: return pa;
    default: return kc;
    }
}

using flat_fn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t, int32_t *,
                            int32_t, double **, int64_t *, int32_t, int32_t);

// The sets one call processes, as the rows it writes: a sampled parallel
// call draws a sample per thread's class, so it fits more sets than the
// serial one (and the draws may repeat, so either may fit fewer than asked).
int64_t processed_sets(orvik_graph_t *g, flat_fn fn, int32_t k, int32_t samples) {
    double *matrix = nullptr;
    int64_t total = 0;
    double *flat = fn(g, k, kMaxIter, kEps, samples, 1, nullptr, 1, &matrix, &total, 0, 1);
    std::free(flat);
    int64_t rows = 0;
    const int32_t m = g->n_edges;
    for (int64_t r = 0; matrix && r < total; ++r) {
        bool written = false;
        for (int32_t e = 0; e < m && !written; ++e) written = !std::isnan(matrix[r * m + e]);
        rows += written;
    }
    std::free(matrix);
    return rows;
}

// Args: workload, k, precompute, threads (1: the serial routine), sample.
void sweep(benchmark::State &state, flat_fn serial, flat_fn parallel) {
    const int w = static_cast<int>(state.range(0));
    const int32_t k = static_cast<int32_t>(state.range(1));
    const int precompute = static_cast<int>(state.range(2));
    const int threads = static_cast<int>(state.range(3));
    const int32_t samples = static_cast<int32_t>(state.range(4));
#ifdef _OPENMP
    omp_set_num_threads(threads);
#endif
    orvik_graph_t *g = graph_gen::make_graph(workload(w), ORVIK_UNDIRECTED, precompute);
    const flat_fn fn = threads > 1 ? parallel : serial;
    const int64_t sets = processed_sets(g, fn, k, samples);
    for (auto _ : state) {
        int32_t length = 0;
        int64_t total = 0;
        const auto t0 = std::chrono::steady_clock::now();
        double *flat = fn(g, k, kMaxIter, kEps, samples, 1, &length, 0, nullptr, &total, 0, 1);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!flat) state.SkipWithError("the sweep failed");
        std::free(flat);
    }
    state.counters["sets"] = static_cast<double>(sets);
    state.counters["sets_per_s"] =
        benchmark::Counter(static_cast<double>(sets) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    orvik_free_graph(g);
}

void BM_Delta(benchmark::State &state) {
    sweep(state, orvik_delta_fit_strided_flat, orvik_delta_fit_omp_strided_flat);
}
void BM_Nabla(benchmark::State &state) {
    sweep(state, orvik_nabla_fit_strided_flat, orvik_nabla_fit_omp_strided_flat);
}

void delta_args(benchmark::internal::Benchmark *b) {
    for (int t : {1, 8}) {
        for (int pc : {0, 1}) {
            b->Args({kBA60, 2, pc, t, 0});
            b->Args({kER100, 2, pc, t, 0});
            b->Args({kPA160, 2, pc, t, kSample});
            b->Args({kKarate, 3, pc, t, 0});
        }
    }
    b->ArgNames({"graph", "k", "pc", "threads", "sample"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

void nabla_args(benchmark::internal::Benchmark *b) {
    for (int t : {1, 8}) {
        for (int pc : {0, 1}) {
            b->Args({kBA60, 2, pc, t, 0});
            b->Args({kER100, 2, pc, t, kSample});
            b->Args({kPA160, 2, pc, t, kSample});
        }
    }
    b->ArgNames({"graph", "k", "pc", "threads", "sample"})->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Delta)->Apply(delta_args);
BENCHMARK(BM_Nabla)->Apply(nabla_args);

BENCHMARK_MAIN();
