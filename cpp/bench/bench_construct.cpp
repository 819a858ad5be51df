/*
 * bench_construct.cpp - orvik_init_graph for every variant on Erdős–Rényi,
 * Barabási–Albert and R-MAT graphs of about 2e5 and 2e6 edges (sorted by
 * source, and shuffled), against a baseline measured in the same run: a
 * linear-time build of the same sorted compressed rows by counting sort
 * (entries grouped by neighbour, then dealt out to their owners, so every
 * run comes out sorted), the undirected layout with both endpoints listing
 * each other.
 *
 * The malloc'ed input copies that orvik_init_graph takes over are made with
 * the timer paused. After the runs a table gives init / counting-sort for
 * each variant.
 *
 * ORVIK_BENCH_SIZES=s restricts the run to the 2e5-edge graphs.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graph_gen.h"
#include "ratio_reporter.h"
#include "orvik.h"

namespace {

// --------------------------------------------------- baseline (b)

struct Csr {
    int32_t *offset = nullptr, *target = nullptr, *edge = nullptr;
    ~Csr() {
        std::free(offset);
        std::free(target);
        std::free(edge);
    }
};

// Sorted undirected rows by two counting sorts.
void counting_sort_csr(const graph_gen::EdgeList &g, Csr &out) {
    const int32_t n = g.n_vertices, m = g.n_edges();
    const int32_t *src = g.sources.data(), *dst = g.targets.data();
    std::vector<int32_t> degree(static_cast<size_t>(n) + 1, 0);
    for (int32_t e = 0; e < m; ++e) {
        ++degree[src[e] + 1];
        ++degree[dst[e] + 1];
    }
    for (int32_t x = 0; x < n; ++x) degree[x + 1] += degree[x];
    // Pass 1: group the entries by neighbour (the group of y lists owners).
    std::vector<int32_t> fill(degree.begin(), degree.end() - 1);
    std::vector<int32_t> owner(2 * static_cast<size_t>(m)), owner_edge(2 * static_cast<size_t>(m));
    for (int32_t e = 0; e < m; ++e) {
        int32_t k = fill[dst[e]]++;
        owner[k] = src[e];
        owner_edge[k] = e;
        k = fill[src[e]]++;
        owner[k] = dst[e];
        owner_edge[k] = e;
    }
    // Pass 2: deal out to the owners in ascending neighbour order.
    out.offset =
        static_cast<int32_t *>(std::malloc(sizeof(int32_t) * (static_cast<size_t>(n) + 1)));
    out.target = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * 2 * static_cast<size_t>(m)));
    out.edge = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * 2 * static_cast<size_t>(m)));
    std::copy(degree.begin(), degree.end(), out.offset);
    std::copy(degree.begin(), degree.end() - 1, fill.begin());
    for (int32_t y = 0; y < n; ++y) {
        for (int32_t k = degree[y]; k < degree[y + 1]; ++k) {
            int32_t pos = fill[owner[k]]++;
            out.target[pos] = y;
            out.edge[pos] = owner_edge[k];
        }
    }
}

struct Prepared {
    std::string label;
    graph_gen::EdgeList edges;
};

const char *kVariantNames[] = {"undirected", "directed", "forward", "backward"};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *sizes = std::getenv("ORVIK_BENCH_SIZES");
    const bool large = !(sizes && std::string(sizes) == "s");

    std::vector<std::unique_ptr<Prepared>> graphs;
    for (const graph_gen::Workload &w : graph_gen::workloads(large)) {
        graph_gen::EdgeList base = w.make();
        for (const char *order : {"sorted", "shuffled"}) {
            auto p = std::make_unique<Prepared>();
            p->label = w.name + "/" + order;
            p->edges = base;
            if (std::string(order) == "sorted")
                graph_gen::sort_by_source(p->edges);
            else
                graph_gen::shuffle_edges(p->edges, 77);
            graphs.push_back(std::move(p));
        }
    }

    for (auto &gp : graphs) {
        Prepared *p = gp.get();
        benchmark::RegisterBenchmark(("counting_sort/" + p->label).c_str(),
                                     [p](benchmark::State &st) {
                                         for (auto _ : st) {
                                             Csr csr;
                                             counting_sort_csr(p->edges, csr);
                                             benchmark::DoNotOptimize(csr.target);
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        for (int32_t variant = 0; variant < 4; ++variant) {
            benchmark::RegisterBenchmark(
                (std::string("init_") + kVariantNames[variant] + "/" + p->label).c_str(),
                [p, variant](benchmark::State &st) {
                    const graph_gen::EdgeList &g = p->edges;
                    for (auto _ : st) {
                        st.PauseTiming();
                        int32_t *src = graph_gen::malloc_copy(g.sources);
                        int32_t *dst = graph_gen::malloc_copy(g.targets);
                        st.ResumeTiming();
                        orvik_graph_t *graph = orvik_init_graph(g.n_vertices, g.n_edges(), src, dst,
                                                                nullptr, nullptr, variant, 0);
                        benchmark::DoNotOptimize(graph);
                        st.PauseTiming();
                        orvik_free_graph(graph);
                        st.ResumeTiming();
                    }
                })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }

    bench_report::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nratios: orvik_init_graph / counting-sort build (real time)\n");
    std::printf("%-22s", "graph");
    for (const char *v : kVariantNames) std::printf(" %11s", v);
    std::printf("\n");
    for (auto &gp : graphs) {
        const double base = reporter.time("counting_sort/" + gp->label);
        std::printf("%-22s", gp->label.c_str());
        for (const char *v : kVariantNames)
            std::printf(" %11.3f",
                        reporter.time(std::string("init_") + v + "/" + gp->label) / base);
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
