// Sweep benchmarks: the serial delta and nabla sweeps against the fits
// alone (the same subgraphs' orvik_fit calls on records built beforehand),
// the parallel sweeps against the serial ones at several team sizes, with
// and without precompute and the multisets matrix.
//
// Workloads: a 60-vertex Barabasi-Albert graph (3 links per new vertex,
// m = 174) with delta k = 2 (1770 subgraphs) and nabla k = 2 (3540 tuple
// graphs), and a 100-vertex Erdos-Renyi graph with m = 400 and delta k = 2
// (4950 subgraphs); every subgraph fitted to convergence (at most 100
// passes, epsilon 1e-9).
//
// Each sweep benchmark reports the counter "vs_base": its mean time over
// the baseline of the same workload measured earlier in this run (the
// fits alone for the serial sweeps, the serial sweep for the parallel
// ones). The team size is set here (omp_set_num_threads); the library
// never sets it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "graph_gen.h"
#include "orvik.h"

#ifdef _OPENMP
#  include <omp.h>
#endif

namespace {

constexpr int32_t kMaxIter = 100;
constexpr double kEps = 1e-9;

void set_team(int threads) {
#ifdef _OPENMP
    omp_set_num_threads(threads);
#else
    (void)threads;
#endif
}

int all_threads() {
#ifdef _OPENMP
    return omp_get_num_procs();
#else
    return 1;
#endif
}

enum Workload { kBA = 0, kER = 1 };

const graph_gen::EdgeList &workload(int w) {
    static const graph_gen::EdgeList ba = graph_gen::barabasi_albert(60, 3, 42);
    static const graph_gen::EdgeList er = graph_gen::erdos_renyi(100, 400, 42);
    return w == kBA ? ba : er;
}

const char *workload_name(int w) {
    return w == kBA ? "BA60" : "ER100";
}

// Baselines in seconds per iteration, by name.
std::map<std::string, double> &baselines() {
    static std::map<std::string, double> b;
    return b;
}

std::string key(const char *family, int w, int precompute) {
    return std::string(family) + "/" + workload_name(w) + "/pc" + std::to_string(precompute);
}

void report(benchmark::State &state, double seconds, int64_t iterations,
            const std::string &base_key, const std::string &own_key) {
    const double mean = seconds / static_cast<double>(iterations);
    if (!own_key.empty()) baselines()[own_key] = mean;
    auto it = baselines().find(base_key);
    if (it != baselines().end()) state.counters["vs_base"] = mean / it->second;
}

// The records a delta sweep with k = 2 fits, built the way it builds them.
std::vector<orvik_graph_t *> delta_subgraphs(const graph_gen::EdgeList &g, int precompute) {
    std::vector<orvik_graph_t *> out;
    const int32_t n = g.n_vertices, m = g.n_edges();
    std::vector<int32_t> map(static_cast<size_t>(n));
    for (int32_t a = 0; a < n; ++a) {
        for (int32_t b = a + 1; b < n; ++b) {
            int32_t next = 0;
            for (int32_t v = 0; v < n; ++v) map[v] = (v == a || v == b) ? -1 : next++;
            graph_gen::EdgeList sub;
            sub.n_vertices = n - 2;
            for (int32_t e = 0; e < m; ++e) {
                if (map[g.sources[e]] < 0 || map[g.targets[e]] < 0) continue;
                sub.sources.push_back(map[g.sources[e]]);
                sub.targets.push_back(map[g.targets[e]]);
            }
            if (sub.n_edges() > 0)
                out.push_back(graph_gen::make_graph(sub, ORVIK_UNDIRECTED, precompute));
        }
    }
    return out;
}

// The records a nabla sweep with k = 2 fits.
std::vector<orvik_graph_t *> nabla_tuple_graphs(const graph_gen::EdgeList &g, int precompute) {
    std::vector<orvik_graph_t *> out;
    const int32_t n = g.n_vertices;
    std::vector<double> vw(static_cast<size_t>(n), 1.0);
    for (int32_t a = 0; a < n; ++a) {
        for (int32_t b = 0; b < n; ++b) {
            if (a == b) continue;
            vw[a] = std::sqrt(2.0);
            vw[b] = std::sqrt(3.0);
            out.push_back(graph_gen::make_graph(g, ORVIK_UNDIRECTED, precompute, nullptr, &vw));
            vw[a] = vw[b] = 1.0;
        }
    }
    return out;
}

void fits_alone(benchmark::State &state, const char *family, bool nabla) {
    const int w = static_cast<int>(state.range(0));
    const int precompute = static_cast<int>(state.range(1));
    set_team(1);
    double total = 0;
    int64_t iterations = 0;
    for (auto _ : state) {
        std::vector<orvik_graph_t *> records = nabla ? nabla_tuple_graphs(workload(w), precompute)
                                                     : delta_subgraphs(workload(w), precompute);
        const auto t0 = std::chrono::steady_clock::now();
        for (orvik_graph_t *r : records) orvik_fit(r, kMaxIter, kEps, nullptr, nullptr);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        ++iterations;
        for (orvik_graph_t *r : records) orvik_free_graph(r);
    }
    report(state, total, iterations, "", key(family, w, precompute) + "/fits");
}

void BM_DeltaFitsAlone(benchmark::State &state) {
    fits_alone(state, "delta", false);
}
void BM_NablaFitsAlone(benchmark::State &state) {
    fits_alone(state, "nabla", true);
}

using flat_fn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t, int32_t *,
                            int32_t, double **, int64_t *, int32_t, int32_t);

// Args: workload, precompute, team size (0 = the serial routine with every
// thread available, 1 = the serial routine with one), keep the matrix.
void sweep(benchmark::State &state, const char *family, flat_fn serial, flat_fn parallel) {
    const int w = static_cast<int>(state.range(0));
    const int precompute = static_cast<int>(state.range(1));
    const int team = static_cast<int>(state.range(2));
    const int keep = static_cast<int>(state.range(3));
    const bool is_serial = team <= 1;
    set_team(team == 0 ? all_threads() : team);
    orvik_graph_t *g = graph_gen::make_graph(workload(w), ORVIK_UNDIRECTED, precompute);
    double total = 0;
    int64_t iterations = 0, distinct = 0;
    for (auto _ : state) {
        int32_t length = 0;
        double *matrix = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        double *flat = (is_serial ? serial : parallel)(g, 2, kMaxIter, kEps, 0, 0, &length, keep,
                                                       &matrix, nullptr, 0, 1);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        ++iterations;
        distinct = length / 2;
        std::free(flat);
        std::free(matrix);
    }
    orvik_free_graph(g);
    state.counters["distinct"] = static_cast<double>(distinct);
    state.counters["threads"] = team == 0 ? all_threads() : team;
    const std::string k = key(family, w, precompute);
    if (is_serial) {
        report(state, total, iterations, k + "/fits", team == 1 && !keep ? k + "/serial" : "");
    } else {
        report(state, total, iterations, k + "/serial", "");
    }
    set_team(all_threads());
}

void BM_DeltaSweep(benchmark::State &state) {
    sweep(state, "delta", orvik_delta_fit_strided_flat, orvik_delta_fit_omp_strided_flat);
}
void BM_NablaSweep(benchmark::State &state) {
    sweep(state, "nabla", orvik_nabla_fit_strided_flat, orvik_nabla_fit_omp_strided_flat);
}

void sweep_args(benchmark::internal::Benchmark *b, bool with_er) {
    for (int w : {kBA, kER}) {
        if (w == kER && !with_er) continue;
        for (int pc : {0, 1}) {
            b->Args({w, pc, 1, 0});  // serial, one thread available: the base of the parallel runs
            b->Args({w, pc, 0, 0});  // serial, every thread available
            b->Args({w, pc, 1, 1});  // serial with the matrix
            for (int t : {2, 4, 8}) b->Args({w, pc, t, 0});
            b->Args({w, pc, all_threads(), 0});
            b->Args({w, pc, all_threads(), 1});  // parallel with the matrix
        }
    }
}

void fits_args(benchmark::internal::Benchmark *b, bool with_er) {
    for (int w : {kBA, kER}) {
        if (w == kER && !with_er) continue;
        for (int pc : {0, 1}) b->Args({w, pc});
    }
}

BENCHMARK(BM_DeltaFitsAlone)->Apply([](auto *b) {
                                fits_args(b, true);
                            }) -> UseManualTime() -> Unit(benchmark::kMillisecond) -> Iterations(3);
BENCHMARK(BM_NablaFitsAlone)->Apply([](auto *b) {
                                fits_args(b, false);
                            }) -> UseManualTime() -> Unit(benchmark::kMillisecond) -> Iterations(3);
BENCHMARK(BM_DeltaSweep)->Apply([](auto *b) {
                            sweep_args(b, true);
                        }) -> UseManualTime() -> Unit(benchmark::kMillisecond) -> Iterations(3);
BENCHMARK(BM_NablaSweep)->Apply([](auto *b) {
                            sweep_args(b, false);
                        }) -> UseManualTime() -> Unit(benchmark::kMillisecond) -> Iterations(3);

}  // namespace

BENCHMARK_MAIN();
