#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_fit.cpp - the fixed-point fit: one pass (every vertex norm from the
 * previous pass's edge values, then every edge value from the norms and
 * the previous values), on one thread or on a team, and the serial driver
 * behind orvik_fit.
 *
 * An edge's terms are gathered in one of three ways, all giving the same
 * multiset of terms and so, through sorted_compensated_sum, the same bits:
 * the precomputed pairs of the record, the marking walk over the plan's
 * owner lists (values kept in slot order for the call), or, when the plan
 * could not be had, the plain merge of the two sorted runs.
 *
 * Invariants: those of orvik_fit.h and of the record (orvik_construct.cpp).
 *
 * Thread safety: a fit writes the record, so a record is fitted by one
 * call at a time; orvik_fit runs on the calling thread only.
 */
#include "orvik.h"
#include "orvik_fit.h"
#include "orvik_graph_common.h"
#include "orvik_omp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace orvik_core ORVIK_HIDDEN {
namespace {

// Terms read the products when the plan has them, the record otherwise;
// both are W[e]·X[e] with the same bits.
struct ProductOf {
    const double *product;
    const double *W, *X;
    double operator()(int32_t e) const { return product ? product[e] : W[e] * X[e]; }
};

inline ProductOf products(const orvik_graph_t *g, const FitPlan &plan) {
    return ProductOf{plan.fast ? plan.product.get() : nullptr, plan.weights(g), g->edge_orvik};
}

inline void vertex_norm(const orvik_graph_t *g, const ProductOf &P, const int32_t *entry_index,
                        int32_t x, Terms &terms) {
    const int32_t begin = g->adj_offset[x], end = g->adj_offset[x + 1];
    double *t = terms.get(int64_t(end - begin) + 1);
    int32_t c = 0;
    t[c++] = 4.0 * g->vertex_weights[x];
    for (int32_t k = begin; k < end; ++k) t[c++] = P(entry_index[k]);
    g->vertex_orvik[x] = std::sqrt(sorted_compensated_sum(t, c));
}

// Appends edge e's self term to its c common-neighbour terms, adds them up
// and stores the new value; returns the change (NaN when the value is NaN).
// The edge's values stand at index i (its id, or its slot). u and v are
// its endpoints, u the source when the variant is one-sided; elsewhere
// they may come either way round, since both variants then use them only
// in a sum or a product of the two, which are the same bits either way (a
// NaN term makes the edge's sum the default NaN whatever its payload).
inline double finish_sum(orvik_graph_t *g, const ProductOf &P, int32_t i, int32_t u, int32_t v,
                         double *t, int32_t c) {
    const double *VW = g->vertex_weights;
    const double self = P(i);  // X·W
    if (one_sided(g))
        t[c++] = self + 4.0 * VW[u];
    else
        t[c++] = (self + self) + (4.0 * VW[v] + 4.0 * VW[u]);
    const double s = sorted_compensated_sum(t, c);
    const double p = g->vertex_orvik[u] * g->vertex_orvik[v];
    const double x = g->edge_orvik[i];
    double next, change;
    if (p > 0) {
        next = s / p;
        change = std::fabs(x - next);
    } else {
        next = 0.0;
        change = std::fabs(x);
    }
    g->edge_orvik_next[i] = next;
    return change;
}

inline double finish_edge(orvik_graph_t *g, const ProductOf &P, int32_t e, double *t, int32_t c) {
    return finish_sum(g, P, e, g->sources[e], g->targets[e], t, c);
}

inline double edge_by_merge(orvik_graph_t *g, const ProductOf &P, int32_t e, Terms &terms) {
    const int32_t u = g->sources[e], v = g->targets[e];
    double *t = terms.get(int64_t(std::min(run_length(g, u), run_length(g, v))) + 1);
    int32_t c = 0;
    merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1], g->adj_offset[v],
               g->adj_offset[v + 1], [&](int32_t a, int32_t b) { t[c++] = P(a) + P(b); });
    return finish_edge(g, P, e, t, c);
}

inline double edge_precomputed(orvik_graph_t *g, const ProductOf &P, int32_t e, Terms &terms) {
    const int32_t begin = g->cn_offset[e], end = g->cn_offset[e + 1];
    double *t = terms.get(int64_t(end - begin) + 1);
    int32_t c = 0;
    for (int32_t k = begin; k < end; ++k)
        t[c++] = P(g->cn_source_edge[k]) + P(g->cn_target_edge[k]);
    return finish_edge(g, P, e, t, c);
}

// The other end's norm and weight lie at random, like its run; fetched a
// few edges ahead (a hint only).
inline void prefetch_other_end(const orvik_graph_t *g, const OwnerLists &owners, int32_t k) {
    if (k >= g->n_edges) return;
    const int32_t o = owners.other[k];
    prefetch(g->vertex_orvik + o);
    prefetch(g->vertex_weights + o);
}

// Every edge owned by x, in slot order, with x's run marked once for all
// of them; when costs is not null, the cost of the sums found is added to
// x's.
inline double owner_edges(orvik_graph_t *g, const ProductOf &P, const FitPlan &plan, int32_t x,
                          const RunMarks &marks, int64_t *costs, Terms &terms) {
    double max_change = 0.0;
    const OwnerLists &owners = plan.owners;
    const int32_t first = owners.offset[x], last = owners.offset[x + 1];
    if (first == last) return max_change;
    const int32_t *target = g->adj_target, *slot = plan.entry_slot.get();
    const bool by_source = one_sided(g);
    const int32_t xb = g->adj_offset[x], xe = g->adj_offset[x + 1];
    marks.mark(target, xb, xe);
    int64_t sums_cost = 0;
    for (int32_t k = first; k < last; ++k) {
        const int32_t o = owners.other[k];
        owners.prefetch_ahead(g, k, slot);
        prefetch_other_end(g, owners, k + 8);
        const int32_t ob = g->adj_offset[o], oe = g->adj_offset[o + 1];
        double *t = terms.get(int64_t(std::min(xe - xb, oe - ob)) + 1);
        int32_t c = 0;
        scan_marked(target, slot, marks, xe, ob, oe,
                    [&](int32_t a, int32_t b) { t[c++] = P(a) + P(b); });
        sums_cost += sum_cost(int64_t(c) + 1) - sum_cost(1);
        const int32_t u = by_source ? g->sources[owners.edge[k]] : x;
        const double change = finish_sum(g, P, k, u, u == x ? o : x, t, c);
        if (change > max_change) max_change = change;  // a NaN change never enters
    }
    marks.unmark(target, xb, xe);
    if (costs) costs[x] += sums_cost;
    return max_change;
}

// The edge step over one range: edges [begin, end) for the merge and
// precompute paths, owners [begin, end) for the marking walk.
inline double edge_range(orvik_graph_t *g, const FitPlan &plan, const ProductOf &P, int32_t begin,
                         int32_t end, const RunMarks &marks, Terms &terms) {
    int64_t *costs = plan.counting ? plan.owner_costs.get() : nullptr;
    double max_change = 0.0;
    if (g->precompute) {
        for (int32_t e = begin; e < end; ++e) {
            const double change = edge_precomputed(g, P, e, terms);
            if (change > max_change) max_change = change;
        }
    } else if (plan.fast) {
        for (int32_t x = begin; x < end; ++x) {
            const double change = owner_edges(g, P, plan, x, marks, costs, terms);
            if (change > max_change) max_change = change;
        }
    } else {
        for (int32_t e = begin; e < end; ++e) {
            const double change = edge_by_merge(g, P, e, terms);
            if (change > max_change) max_change = change;
        }
    }
    return max_change;
}

// The range of chunk c of the edge step (the plain merge splits edges
// evenly; the other paths use the plan's balanced bounds).
inline std::pair<int32_t, int32_t> edge_chunk(const orvik_graph_t *g, const FitPlan &plan,
                                              int32_t c) {
    if (plan.fast) return {plan.edge_bounds[c], plan.edge_bounds[c + 1]};
    const int64_t m = g->n_edges;
    return {static_cast<int32_t>(m * c / plan.chunks),
            static_cast<int32_t>(m * (c + 1) / plan.chunks)};
}

inline std::pair<int32_t, int32_t> vertex_chunk(const orvik_graph_t *g, const FitPlan &plan,
                                                int32_t c) {
    if (plan.fast) return {plan.vertex_bounds[c], plan.vertex_bounds[c + 1]};
    const int64_t n = g->n_vertices;
    return {static_cast<int32_t>(n * c / plan.chunks),
            static_cast<int32_t>(n * (c + 1) / plan.chunks)};
}

void compute_products(const orvik_graph_t *g, const double *W, double *product, int32_t begin,
                      int32_t end) {
    const double *X = g->edge_orvik;
    for (int32_t e = begin; e < end; ++e) product[e] = W[e] * X[e];
}

// The end of the slice of [0, end) that starts at begin: the whole range
// without a hook.
inline int32_t slice_end(int64_t begin, int32_t end, const orvik_progress::view &stop) {
    return stop.ctl && end - begin > kPollSlice ? static_cast<int32_t>(begin + kPollSlice) : end;
}

// A stopped pass returns at once, before its swap; the driver gives it back.
double serial_pass(orvik_graph_t *g, const FitPlan &plan, Terms &terms,
                   const orvik_progress::view &stop) {
    if (plan.fast) compute_products(g, plan.weights(g), plan.product.get(), 0, g->n_edges);
    const ProductOf P = products(g, plan);
    const int32_t *entry_index = plan.entry_index(g);
    const int32_t n = g->n_vertices;
    for (int64_t begin = 0; begin < n;) {
        const int32_t last = slice_end(begin, n, stop);
        for (int32_t x = static_cast<int32_t>(begin); x < last; ++x)
            vertex_norm(g, P, entry_index, x, terms);
        if (stop.check()) return 0.0;
        begin = last;
    }
    const int32_t end = !g->precompute && plan.fast ? g->n_vertices : g->n_edges;
    const RunMarks marks = plan.fast && !g->precompute ? plan.marks.for_thread(0) : RunMarks{};
    // The largest change over slices is the largest over the whole range:
    // each slice starts from 0.0 and a NaN never enters, as in one range.
    double delta = 0.0;
    for (int64_t begin = 0; begin < end;) {
        const int32_t last = slice_end(begin, end, stop);
        const double d = edge_range(g, plan, P, static_cast<int32_t>(begin), last, marks, terms);
        if (d > delta) delta = d;
        if (stop.check()) return 0.0;
        begin = last;
    }
    std::swap(g->edge_orvik, g->edge_orvik_next);
    return delta;
}

// Folds a thread's maximum into the shared delta, keeping the larger: a
// compare-and-swap loop, the one atomic read-modify-write of the library.
void atomic_max(std::atomic<double> &shared, double value) {
    double seen = shared.load(std::memory_order_relaxed);
    while (value > seen && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

}  // namespace

double parallel_pass(orvik_graph_t *g, FitPlan &plan, double *const *thread_heap,
                     const PassStops *stops) {
    const int32_t chunks = plan.chunks;
    const bool team = plan.threads > 1;  // the caller runs small graphs serially
    orvik_progress::control *const ctl = stops ? stops->control() : nullptr;
#pragma omp parallel if (team)
    {
        const orvik_progress::view stop(ctl, omp_get_thread_num() == 0);
        Terms terms;
        terms.heap = thread_heap[omp_get_thread_num()];
        if (plan.fast) {
#pragma omp for schedule(static)
            for (int32_t c = 0; c < chunks; ++c)
                compute_products(g, plan.weights(g), plan.product.get(), plan.product_bounds[c],
                                 plan.product_bounds[c + 1]);
        }
        const ProductOf P = products(g, plan);
        const int32_t *entry_index = plan.entry_index(g);
#pragma omp for schedule(dynamic, 1)
        for (int32_t c = 0; c < chunks; ++c) {
            if (stop.check()) continue;
            const auto range = vertex_chunk(g, plan, c);
            for (int32_t x = range.first; x < range.second; ++x)
                vertex_norm(g, P, entry_index, x, terms);
        }
    }
    if (ctl && ctl->stopped()) return 0.0;
    std::atomic<double> delta{0.0};
#pragma omp parallel if (team)
    {
        const orvik_progress::view stop(ctl, omp_get_thread_num() == 0);
        Terms terms;
        terms.heap = thread_heap[omp_get_thread_num()];
        const RunMarks marks =
            plan.fast && !g->precompute ? plan.marks.for_thread(omp_get_thread_num()) : RunMarks{};
        const ProductOf P = products(g, plan);
        double local_max = -std::numeric_limits<double>::infinity();
#pragma omp for schedule(dynamic, 1) nowait
        for (int32_t c = 0; c < chunks; ++c) {
            if (stop.check()) continue;
            const auto range = edge_chunk(g, plan, c);
            const double change = edge_range(g, plan, P, range.first, range.second, marks, terms);
            if (change > local_max) local_max = change;
        }
        atomic_max(delta, local_max);
    }
    if (ctl && ctl->stopped()) return 0.0;  // before the swap: the driver gives it back
    plan.rebalance(g);
    std::swap(g->edge_orvik, g->edge_orvik_next);
    return delta.load(std::memory_order_relaxed);
}

void fit_serial(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *iterations,
                double *delta, orvik_progress::control *progress) {
    Buffer<double> heap;
    if (needs_heap(g) && !heap.allocate(int64_t(g->max_degree) + 1)) {
        report_no_scratch(max_iterations, iterations, delta);
        return;
    }
    Terms terms;
    terms.heap = heap.get();
    FitPlan plan;
    plan.prepare(g, 1);
    PassStops stops(g, progress);
    const orvik_progress::view stop = stops.view(true);
    plan.enter_slots(g);
    drive(
        max_iterations, epsilon, iterations, delta,
        [&]() { return serial_pass(g, plan, terms, stop); }, &stops);
    plan.leave_slots(g);
}

}  // namespace ORVIK_HIDDEN

// ================================================================= exports

using orvik_core::fit_serial;
using orvik_core::guarded_fit;

extern "C" {

ORVIK_API void orvik_fit(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                         int32_t *iterations, double *delta) {
    guarded_fit(graph, max_iterations, epsilon, iterations, delta,
                [](orvik_graph_t *g, int32_t n, double e, int32_t *i, double *d) {
                    fit_serial(g, n, e, i, d);
                });
}

ORVIK_API int32_t orvik_fit_progress(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                                     int32_t *iterations, double *delta,
                                     const orvik_progress_t *progress) {
    orvik_progress::control ctl(progress);
    guarded_fit(graph, max_iterations, epsilon, iterations, delta,
                [&ctl](orvik_graph_t *g, int32_t n, double e, int32_t *i, double *d) {
                    fit_serial(g, n, e, i, d, &ctl);
                });
    return ctl.stopped() ? ORVIK_STOPPED : ORVIK_COMPLETED;
}

}  // extern "C"
