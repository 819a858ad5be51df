#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * bench_fit.cpp - fit passes on Erdős–Rényi, Barabási–Albert and R-MAT
 * graphs of about 2e5 and 2e6 edges (edge lists sorted by source, and
 * shuffled), against a baseline measured in the same run: the naive pass,
 * which gathers exactly the terms of a fit pass over the same record (a
 * linear merge per edge) and adds them unsorted, with nothing compensated.
 *
 * Every timed call runs kPasses passes (epsilon 0, so none stops early).
 * After the runs a table gives each ratio:
 *   fit / naive                   serial fit pass against the naive floor
 *   fit_omp_t1 / fit              parallel fit on one thread
 *   fit / fit_omp_tT, / T         speed-up at T threads, and per thread
 *   fit_pre / naive, / fit        precomputed pass against the merge passes
 *   pairs / naive                 building the pairs against one merge pass
 *
 * ORVIK_BENCH_SIZES=s restricts the run to the 2e5-edge graphs;
 * ORVIK_BENCH_GRAPHS=er_2e6,ba_2e5 to the graphs named;
 * ORVIK_BENCH_THREADS=1,2,4,8 sets the thread counts (default: 1, 2, 4, 8
 * and all).
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "graph_gen.h"
#include "ratio_reporter.h"
#include "orvik.h"

#ifdef _OPENMP
#  include <omp.h>
#endif

namespace {

constexpr int32_t kPasses = 5;

struct GraphDeleter {
    void operator()(orvik_graph_t *g) const { orvik_free_graph(g); }
};
using Graph = std::unique_ptr<orvik_graph_t, GraphDeleter>;

// --------------------------------------------------------- naive pass (a)

// The same terms as a fit pass, gathered by a linear merge per edge and
// added in gathering order without sorting or compensation.
struct NaivePass {
    std::vector<double> terms;
    double run(orvik_graph_t *g) {
        if (terms.size() < static_cast<size_t>(g->max_degree) + 1) terms.resize(g->max_degree + 1);
        const double *W = g->edge_weight, *X = g->edge_orvik, *VW = g->vertex_weights;
        for (int32_t x = 0; x < g->n_vertices; ++x) {
            int32_t c = 0;
            terms[c++] = 4.0 * VW[x];
            for (int32_t k = g->adj_offset[x]; k < g->adj_offset[x + 1]; ++k) {
                int32_t e = g->adj_edge[k];
                terms[c++] = W[e] * X[e];
            }
            double s = 0.0;
            for (int32_t i = 0; i < c; ++i) s += terms[i];
            g->vertex_orvik[x] = std::sqrt(s);
        }
        double delta = 0.0;
        for (int32_t e = 0; e < g->n_edges; ++e) {
            int32_t u = g->sources[e], v = g->targets[e];
            int32_t i = g->adj_offset[u], iend = g->adj_offset[u + 1];
            int32_t j = g->adj_offset[v], jend = g->adj_offset[v + 1];
            int32_t c = 0;
            while (i < iend && j < jend) {
                int32_t a = g->adj_target[i], b = g->adj_target[j];
                if (a == b) {
                    int32_t ea = g->adj_edge[i], eb = g->adj_edge[j];
                    terms[c++] = W[ea] * X[ea] + W[eb] * X[eb];
                }
                if (a <= b) ++i;
                if (a >= b) ++j;
            }
            double self = X[e] * W[e];
            terms[c++] = (self + self) + (4.0 * VW[v] + 4.0 * VW[u]);
            double s = 0.0;
            for (int32_t k = 0; k < c; ++k) s += terms[k];
            double p = g->vertex_orvik[u] * g->vertex_orvik[v];
            double next = p > 0 ? s / p : 0.0;
            double change = std::fabs(X[e] - next);
            g->edge_orvik_next[e] = next;
            if (change > delta) delta = change;
        }
        std::swap(g->edge_orvik, g->edge_orvik_next);
        return delta;
    }
};

// --------------------------------------------------------- ratio report

// Remembers each benchmark's real time per iteration so the ratios can be
// printed after the console output.
std::vector<int> thread_counts() {
    std::vector<int> counts;
    if (const char *env = std::getenv("ORVIK_BENCH_THREADS")) {
        std::stringstream ss(env);
        std::string item;
        while (std::getline(ss, item, ','))
            if (!item.empty()) counts.push_back(std::atoi(item.c_str()));
        return counts;
    }
#ifdef _OPENMP
    int all = omp_get_num_procs();
#else
    int all = 1;
#endif
    for (int t : {1, 2, 4, 8})
        if (t <= all) counts.push_back(t);
    if (all > 8) counts.push_back(all);
    return counts;
}

void set_threads(int t) {
#ifdef _OPENMP
    omp_set_num_threads(t);
#else
    (void)t;
#endif
}

struct Prepared {
    std::string label;
    graph_gen::EdgeList edges;
    Graph plain, pre;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *sizes = std::getenv("ORVIK_BENCH_SIZES");
    const bool large = !(sizes && std::string(sizes) == "s");
    const std::vector<int> threads = thread_counts();

    std::vector<std::unique_ptr<Prepared>> graphs;
    const char *only = std::getenv("ORVIK_BENCH_GRAPHS");
    for (const graph_gen::Workload &w : graph_gen::workloads(large)) {
        if (only && ("," + std::string(only) + ",").find("," + w.name + ",") == std::string::npos)
            continue;
        graph_gen::EdgeList base = w.make();
        for (const char *order : {"sorted", "shuffled"}) {
            auto p = std::make_unique<Prepared>();
            p->label = w.name + "/" + order;
            p->edges = base;
            if (std::string(order) == "sorted")
                graph_gen::sort_by_source(p->edges);
            else
                graph_gen::shuffle_edges(p->edges, 99);
            p->plain.reset(graph_gen::make_graph(p->edges, ORVIK_UNDIRECTED, 0));
            p->pre.reset(graph_gen::make_graph(p->edges, ORVIK_UNDIRECTED, 1));
            if (!p->plain || !p->pre) {
                std::fprintf(stderr, "cannot build %s\n", p->label.c_str());
                return 1;
            }
            graphs.push_back(std::move(p));
        }
    }

    for (auto &gp : graphs) {
        Prepared *p = gp.get();
        benchmark::RegisterBenchmark(
            ("naive/" + p->label).c_str(),
            [p](benchmark::State &st) {
                NaivePass naive;
                for (auto _ : st)
                    for (int32_t k = 0; k < kPasses; ++k)
                        benchmark::DoNotOptimize(naive.run(p->plain.get()));
            })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("fit/" + p->label).c_str(),
                                     [p](benchmark::State &st) {
                                         for (auto _ : st)
                                             orvik_fit(p->plain.get(), kPasses, 0.0, nullptr,
                                                       nullptr);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("fit_pre/" + p->label).c_str(),
                                     [p](benchmark::State &st) {
                                         for (auto _ : st)
                                             orvik_fit(p->pre.get(), kPasses, 0.0, nullptr,
                                                       nullptr);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (int t : threads) {
            benchmark::RegisterBenchmark(("fit_omp_t" + std::to_string(t) + "/" + p->label).c_str(),
                                         [p, t](benchmark::State &st) {
                                             set_threads(t);
                                             for (auto _ : st)
                                                 orvik_fit_omp(p->plain.get(), kPasses, 0.0,
                                                               nullptr, nullptr);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
        // Building the pairs: construction with precompute minus without,
        // serial, measured as two benchmarks.
        for (int32_t pre : {0, 1}) {
            benchmark::RegisterBenchmark(((pre ? "init_pre_t1/" : "init_t1/") + p->label).c_str(),
                                         [p, pre](benchmark::State &st) {
                                             set_threads(1);
                                             for (auto _ : st) {
                                                 orvik_graph_t *g = graph_gen::make_graph(
                                                     p->edges, ORVIK_UNDIRECTED, pre);
                                                 benchmark::DoNotOptimize(g);
                                                 orvik_free_graph(g);
                                             }
                                         })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    bench_report::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nratios (real time; %d passes per timed call)\n", kPasses);
    std::printf("%-22s %10s %10s %10s %10s %10s", "graph", "fit/naive", "pre/naive", "pre/fit",
                "pairs/naive", "omp1/fit");
    for (int t : threads)
        if (t > 1) std::printf("   spd@%-2d /%-2d", t, t);
    std::printf("\n");
    for (auto &gp : graphs) {
        const std::string &l = gp->label;
        auto T = [&](const std::string &prefix) { return reporter.time(prefix + "/" + l); };
        const double naive_pass = T("naive") / kPasses;
        std::printf("%-22s %10.3f %10.3f %10.3f %10.3f %10.3f", l.c_str(), T("fit") / T("naive"),
                    T("fit_pre") / T("naive"), T("fit_pre") / T("fit"),
                    (T("init_pre_t1") - T("init_t1")) / naive_pass, T("fit_omp_t1") / T("fit"));
        for (int t : threads) {
            if (t <= 1) continue;
            double speedup = T("fit") / T("fit_omp_t" + std::to_string(t));
            std::printf("   %5.2f %5.2f", speedup, speedup / t);
        }
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
