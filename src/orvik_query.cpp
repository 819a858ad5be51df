#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_query.cpp - the pair query behind orvik_get: the stored value of
 * an edge, or for any other pair the value a virtual edge of the given
 * weight would settle at against the record's current norms and values.
 *
 * Invariants: runs sorted by neighbour id (orvik_construct.cpp), so the
 * stored value is found by binary search and the common neighbours by the
 * merge; the sum goes through sorted_compensated_sum like the fit's.
 *
 * Thread safety: the query only reads the record, so any number of
 * queries on one record may run at once (not while it is being fitted).
 */
#include "orvik.h"
#include "orvik_graph_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvik_core ORVIK_HIDDEN {
namespace {

// -------------------------------------------------------------- pair query

double pair_value(const orvik_graph_t *g, int32_t u, int32_t v, int32_t max_iterations,
                  double epsilon, double weight) {
    int32_t lo = g->adj_offset[u], hi = g->adj_offset[u + 1] - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t y = g->adj_target[mid];
        if (y == v) return g->edge_orvik[g->adj_edge[mid]];
        if (v > y)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    Buffer<double> heap;
    if (needs_heap(g) && !heap.allocate(int64_t(g->max_degree) + 1)) return quiet_nan();
    Terms terms;
    terms.heap = heap.get();
    const double *W = g->edge_weight, *X = g->edge_orvik, *VW = g->vertex_weights;
    double *t = terms.get(int64_t(std::min(run_length(g, u), run_length(g, v))) + 1);
    int32_t c = 0;
    merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1], g->adj_offset[v],
               g->adj_offset[v + 1],
               [&](int32_t a, int32_t b) { t[c++] = W[a] * X[a] + W[b] * X[b]; });
    const bool single = one_sided(g);
    t[c++] = single ? 4.0 * VW[u] : (4.0 * VW[u]) + (4.0 * VW[v]);
    const double s = sorted_compensated_sum(t, c);
    const double gain = single ? 1.0 : 2.0;
    const double w_eff = effective_weight(traits_of(g).weight, weight, false, 0.0);
    const double h = g->vertex_orvik[u] * g->vertex_orvik[u];
    if (h <= 0) return 0.0;
    const double m = g->vertex_orvik[v] * g->vertex_orvik[v];
    if (m <= 0) return 0.0;
    if (max_iterations <= 0) return 1.0;
    double d = 1.0, next = 1.0;
    for (int32_t k = 0; k < max_iterations; ++k) {
        const double tt = w_eff * d;
        const double q = std::sqrt(m + tt) * std::sqrt(h + tt);
        if (q <= 0) return 0.0;
        next = (tt * gain + s) / q;
        if (std::fabs(next - d) <= epsilon) return next;
        d = next;
    }
    return next;
}

}  // namespace
}  // namespace ORVIK_HIDDEN

// ================================================================= exports

using orvik_core::pair_value;
using orvik_core::quiet_nan;

extern "C" {

ORVIK_API double orvik_get(orvik_graph_t *graph, int32_t u, int32_t v, int32_t max_iterations,
                           double epsilon, double weight) {
    if (!graph || u < 0 || v < 0 || u >= graph->n_vertices || v >= graph->n_vertices)
        return quiet_nan();
    try {
        return pair_value(graph, u, v, max_iterations, epsilon, weight);
    } catch (...) {
        return quiet_nan();
    }
}

}  // extern "C"
