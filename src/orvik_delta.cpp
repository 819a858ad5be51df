#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_delta.cpp - the delta sweep: for every set of k vertices (in
 * lexicographic order of the ascending k-tuples) delete them, refit the
 * induced subgraph and count its edge values; serial and parallel.
 *
 * One enumeration (delta_sets) walks the enumeration for one stride class and
 * delivers each processed set's row to a row_sink: the caller's full-size
 * matrix, the shared matrix of a parallel call, or a callback. The serial
 * and parallel drivers of orvik_sweep.cpp run it (k = 0 they handle
 * themselves); the exported routines of orvik_sweep_api.cpp forward to
 * them with this family.
 *
 * Invariants: a set's row is written only when the set is processed, by
 * the one thread whose class holds it; rows start as quiet NaN. Subgraph
 * vertices keep the order of their old numbers, subgraph edges the order of
 * the source edges, so a subgraph (and its fit) depends only on the set.
 *
 * Thread safety: for k > 0 the source graph is only read, so any number of
 * cores may run on one graph at once; k = 0 refits the graph in place and
 * always runs on the calling thread alone.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_sweep.h"

namespace {

using orvik_sweep::row_sink;
using orvik_sweep::scoped_hist;
using orvik_sweep::selection;
using orvik_sweep::stride_class;
using orvik_sweep::sweep_params;

// Per-call scratch of the delta core, reused for every set. Sized by the
// constructors: a resize() here would emit (and export) a libstdc++
// template out of line.
struct delta_scratch {
    delta_scratch(int32_t n, int32_t m, bool callback_row)
        : vertex_map(static_cast<size_t>(n)),
          edge_map(static_cast<size_t>(m)),
          row(callback_row ? static_cast<size_t>(m) : 0) {}
    std::vector<int32_t> vertex_map;  // new number, or -1 for a deleted vertex
    std::vector<int32_t> edge_map;    // position among the subgraph's edges, or -1
    std::vector<double> row;          // the row handed to a callback sink
};

// Frees what it holds unless released; the subgraph arrays are handed to
// orvik_init_graph, which takes them over (and frees them on failure).
struct subgraph_arrays {
    int32_t *sources = nullptr;
    int32_t *targets = nullptr;
    double *weights = nullptr;
    ~subgraph_arrays() {
        std::free(sources);
        std::free(targets);
        std::free(weights);
    }
    void release() {
        sources = nullptr;
        targets = nullptr;
        weights = nullptr;
    }
};

// Maps the survivors of deleted[0..k-1] (ascending) to 0..n-k-1 in order
// and the surviving edges to their positions; returns the edge count m'.
int32_t map_survivors(const orvik_graph_t *g, const int32_t *deleted, int32_t k, delta_scratch &s) {
    int32_t next = 0, d = 0;
    for (int32_t v = 0; v < g->n_vertices; ++v) {
        if (d < k && deleted[d] == v) {
            s.vertex_map[v] = -1;
            ++d;
        } else {
            s.vertex_map[v] = next++;
        }
    }
    int32_t kept = 0;
    for (int32_t e = 0; e < g->n_edges; ++e) {
        const bool survives = s.vertex_map[g->sources[e]] >= 0 && s.vertex_map[g->targets[e]] >= 0;
        s.edge_map[e] = survives ? kept++ : -1;
    }
    return kept;
}

// The induced subgraph of the surviving edges. Its input comes from a
// record that was built, so the graph core refuses it only for lack of
// memory: that throws std::bad_alloc, like the subgraph's own arrays, and
// the call ends without a histogram instead of one silently missing a set.
orvik_graph_t *build_subgraph(const orvik_graph_t *g, int32_t k, int32_t kept,
                              const delta_scratch &s) {
    subgraph_arrays a;
    a.sources = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * kept));
    a.targets = static_cast<int32_t *>(std::malloc(sizeof(int32_t) * kept));
    if (g->weights) a.weights = static_cast<double *>(std::malloc(sizeof(double) * kept));
    if (!a.sources || !a.targets || (g->weights && !a.weights)) throw std::bad_alloc();
    for (int32_t e = 0; e < g->n_edges; ++e) {
        const int32_t at = s.edge_map[e];
        if (at < 0) continue;
        a.sources[at] = s.vertex_map[g->sources[e]];
        a.targets[at] = s.vertex_map[g->targets[e]];
        if (a.weights) a.weights[at] = g->weights[e];
    }
    // Vertex weights are never carried over: every subgraph vertex has 1.0.
    orvik_graph_t *sub = orvik_init_graph(g->n_vertices - k, kept, a.sources, a.targets, a.weights,
                                          nullptr, g->variant, g->precompute);
    a.release();
    if (!sub) throw std::bad_alloc();
    return sub;
}

void deliver_row(const row_sink &sink, int64_t r, const double *values) {
    sink.put_columns(r, values);
    if (sink.fn) sink.fn(sink.ctx, r, values);
}

// Refits one deletion set and hands on its values. Throws std::bad_alloc.
void process_set(const sweep_params &p, const int32_t *deleted, int64_t r, delta_scratch &s,
                 scoped_hist &hist, const row_sink &sink) {
    const orvik_graph_t *g = p.graph;
    const int32_t m = g->n_edges;
    const int32_t kept = map_survivors(g, deleted, p.k, s);
    const orvik_sweep::owned_graph sub(kept > 0 ? build_subgraph(g, p.k, kept, s) : nullptr);
    // A set that leaves no edge keeps its NaN row (the matrix starts NaN).
    double *row = sink.matrix ? sink.matrix + r * m : s.row.data();
    if (sub.get()) {
        p.fit(sub.get(), p.max_iterations, p.epsilon, nullptr, nullptr);
        const double *values = sub.get()->edge_orvik;
        orvik_sweep::add_values(hist, values, kept);
        if (sink.wanted()) {
            const double nan = orvik_common::quiet_nan();
            for (int32_t e = 0; e < m; ++e)
                row[e] = s.edge_map[e] >= 0 ? values[s.edge_map[e]] : nan;
        }
    } else if (!sink.matrix && sink.wanted()) {
        std::fill(row, row + m, orvik_common::quiet_nan());
    }
    deliver_row(sink, r, row);
}

// Steps an ascending k-subset of 0..n-1 to its lexicographic successor;
// false after the last one.
bool next_subset(std::vector<int32_t> &c, int32_t n) {
    const int32_t k = static_cast<int32_t>(c.size());
    int32_t i = k - 1;
    while (i >= 0 && c[i] == n - k + i) --i;
    if (i < 0) return false;
    ++c[i];
    for (int32_t j = i + 1; j < k; ++j) c[j] = c[j - 1] + 1;
    return true;
}

// The enumeration for k >= 1 (orvik_sweep::enumerate_fn).
void delta_sets(const sweep_params &p, stride_class cls, scoped_hist &hist, const row_sink &sink) {
    const orvik_graph_t *g = p.graph;
    const int32_t n = g->n_vertices, m = g->n_edges, k = p.k;
    // k = n leaves an empty subgraph, which is not fitted.
    if (k <= 0 || k >= n || !cls.valid() || p.total <= 0) return;
    selection sel(cls, p);
    delta_scratch s(n, m, sink.wanted() && !sink.matrix);
    std::vector<int32_t> deleted(static_cast<size_t>(k));
    for (int32_t i = 0; i < k; ++i) deleted[i] = i;
    int64_t r = 0;
    do {
        const selection::verdict v = sel.visit(r);
        if (v == selection::stop) break;
        if (v == selection::process) {
            process_set(p, deleted.data(), r, s, hist, sink);
            const bool stop = sink.progress.step();
            if (sel.done() || stop) break;
        } else if ((r & (orvik_sweep::kPollSets - 1)) == 0 && sink.progress.check()) {
            break;
        }
        ++r;
    } while (next_subset(deleted, n));
}

const orvik_sweep::family kDelta = {orvik_delta_binom, delta_sets, false};

}  // namespace

namespace orvik_sweep {

const family &delta_engine() {
    return kDelta;
}

}  // namespace orvik_sweep

extern "C" {

ORVIK_API int64_t orvik_delta_binom(int32_t n, int32_t k) {
    if (k < 0 || k > n) return 0;
    if (k == 0 || k == n) return 1;
    const int32_t steps = k < n - k ? k : n - k;
    // r * (n - i + 1) is i * C(n, i), which fits in 128 bits whenever the
    // result fits in 64; C(n, i) grows with i up to n / 2, so once a step
    // leaves the int64 range the result does too.
    __int128 r = 1;
    for (int32_t i = 1; i <= steps; ++i) {
        r = r * (n - i + 1) / i;
        if (r > INT64_MAX) return -1;
    }
    return static_cast<int64_t>(r);
}

}  // extern "C"
