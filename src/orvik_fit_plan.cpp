#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_fit_plan.cpp - the fit plan (what one fit call prepares so that no
 * pass allocates: the products, the owner lists and marks of the marking
 * walk, the slot order of the values, the cost-balanced chunks of a team)
 * and the parallel driver behind orvik_fit_omp and the binding's fit with a
 * team size (fit_parallel of orvik_internal.h).
 *
 * Invariants: the chunks depend only on the record and the team size, and
 * no value depends on them; a plan that cannot be had leaves the passes to
 * the plain merge, with the same bits.
 *
 * Thread safety: a plan belongs to one fit call. orvik_fit_omp runs its own
 * team inside the call; the record is the call's alone meanwhile.
 */
#include "orvik.h"
#include "orvik_fit.h"
#include "orvik_graph_common.h"
#include "orvik_internal.h"
#include "orvik_omp.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

namespace orvik_core ORVIK_HIDDEN {

void FitPlan::enter_slots(orvik_graph_t *g) {
    if (!in_slots) return;
    const int32_t m = g->n_edges;
    const int32_t *edge = owners.edge.get();
    const double *W = g->edge_weight, *X = g->edge_orvik;
    double *XS = g->edge_orvik_next;
#pragma omp parallel for schedule(static) if (threads > 1)
    for (int32_t k = 0; k < m; ++k) {
        slot_weight[k] = W[edge[k]];
        XS[k] = X[edge[k]];
    }
    std::swap(g->edge_orvik, g->edge_orvik_next);
}

void FitPlan::leave_slots(orvik_graph_t *g) {
    if (!in_slots) return;
    const int32_t m = g->n_edges;
    const int32_t *slot = owners.slot.get();
    double *last = g->edge_orvik, *before = g->edge_orvik_next, *tmp = product.get();
#pragma omp parallel if (threads > 1)
    {
#pragma omp for schedule(static)
        for (int32_t e = 0; e < m; ++e) tmp[e] = before[slot[e]];
#pragma omp for schedule(static)
        for (int32_t e = 0; e < m; ++e) before[e] = last[slot[e]];
#pragma omp for schedule(static)
        for (int32_t e = 0; e < m; ++e) last[e] = tmp[e];
    }
    std::swap(g->edge_orvik, g->edge_orvik_next);
}

void FitPlan::prepare(const orvik_graph_t *g, int32_t team_size) {
    threads = team_size;
    chunks = team_size > 1 ? team_size * kPiecesPerThread : 1;
    fast = try_prepare(g);
}

void FitPlan::rebalance(const orvik_graph_t *g) {
    if (!counting) return;
    counting = false;
    cost_bounds(
        g->n_vertices, chunks, [&](int32_t x) { return owner_costs[x]; }, edge_bounds.get());
}

bool FitPlan::prepare_slots(const orvik_graph_t *g) {
    const int32_t m = g->n_edges;
    const int32_t entries = g->adj_offset[g->n_vertices];
    if (!entry_slot.allocate(entries) || !slot_weight.allocate(m)) return false;
    const int32_t *slot = owners.slot.get();
#pragma omp parallel for schedule(static) if (threads > 1)
    for (int32_t j = 0; j < entries; ++j) entry_slot[j] = slot[g->adj_edge[j]];
    return in_slots = true;
}

bool FitPlan::try_prepare(const orvik_graph_t *g) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    if (!product.allocate(m)) return false;
    if (!vertex_bounds.allocate(int64_t(chunks) + 1) ||
        !edge_bounds.allocate(int64_t(chunks) + 1) || !product_bounds.allocate(int64_t(chunks) + 1))
        return false;
    if (!g->precompute &&
        (!owners.build(g, threads > 1) || !marks.allocate(threads, n) || !prepare_slots(g)))
        return false;
    const int32_t edge_items = g->precompute ? m : n;  // edges, or owners
    if (chunks == 1) {
        vertex_bounds[0] = edge_bounds[0] = product_bounds[0] = 0;
        vertex_bounds[1] = n;
        edge_bounds[1] = edge_items;
        product_bounds[1] = m;
        return true;
    }
    balanced_bounds(
        n, chunks, [&](int32_t x) { return sum_cost(int64_t(run_length(g, x)) + 1); },
        vertex_bounds.get());
    for (int32_t c = 0; c <= chunks; ++c)
        product_bounds[c] = static_cast<int32_t>(int64_t(m) * c / chunks);
    if (g->precompute) {
        balanced_bounds(
            m, chunks,
            [&](int32_t e) {
                const int64_t pairs = g->cn_offset[e + 1] - g->cn_offset[e];
                return 2 * pairs + sum_cost(pairs + 1);
            },
            edge_bounds.get());
        return true;
    }
    counting = owner_costs.allocate(n);
    if (!counting) {  // the streaming split needs no memory
        owner_bounds(g, owners, chunks, edge_bounds.get());
        return true;
    }
#pragma omp parallel for schedule(static)
    for (int32_t x = 0; x < n; ++x) owner_costs[x] = owner_cost(g, owners, x);
    cost_bounds(
        n, chunks, [&](int32_t x) { return owner_costs[x]; }, edge_bounds.get());
    return true;
}

namespace {

void fit_parallel(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *iterations,
                  double *delta, orvik_progress::control *progress) {
    const int32_t threads = omp_get_max_threads();
    Buffer<double *> thread_heap;
    if (!thread_heap.allocate(threads, nullptr)) {
        report_no_scratch(max_iterations, iterations, delta);
        return;
    }
    bool ok = true;
    if (needs_heap(g)) {
        for (int32_t t = 0; t < threads && ok; ++t) {
            thread_heap[t] = alloc_array<double>(int64_t(g->max_degree) + 1);
            ok = thread_heap[t] != nullptr;
        }
    }
    if (ok) {
        FitPlan plan;
        plan.prepare(g, threads);
        PassStops stops(g, progress);
        plan.enter_slots(g);
        drive(
            max_iterations, epsilon, iterations, delta,
            [&]() { return parallel_pass(g, plan, thread_heap.get(), &stops); }, &stops);
        plan.leave_slots(g);
    } else {
        report_no_scratch(max_iterations, iterations, delta);
    }
    for (int32_t t = 0; t < threads; ++t) std::free(thread_heap[t]);
}

// Small graphs never wake a thread team: the serial fit is the same
// computation.
void fit_team_or_serial(orvik_graph_t *g, int32_t max_iterations, double epsilon,
                        int32_t *iterations, double *delta,
                        orvik_progress::control *progress = nullptr) {
    if (wants_team(g))
        fit_parallel(g, max_iterations, epsilon, iterations, delta, progress);
    else
        fit_serial(g, max_iterations, epsilon, iterations, delta, progress);
}

}  // namespace
}  // namespace ORVIK_HIDDEN

// ============================================= the fit with a team size

namespace orvik_internal ORVIK_HIDDEN {

int32_t fit_parallel(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                     int32_t *iterations, double *delta, const orvik_progress_t *progress,
                     int32_t threads) noexcept {
    const orvik_omp::TeamScope team(true, threads);
    orvik_progress::control ctl(progress);
    orvik_core::guarded_fit(graph, max_iterations, epsilon, iterations, delta,
                            [&ctl](orvik_graph_t *g, int32_t n, double e, int32_t *i, double *d) {
                                orvik_core::fit_team_or_serial(g, n, e, i, d, &ctl);
                            });
    return ctl.stopped() ? ORVIK_STOPPED : ORVIK_COMPLETED;
}

}  // namespace ORVIK_HIDDEN

// ================================================================= exports

using orvik_core::fit_team_or_serial;
using orvik_core::guarded_fit;

extern "C" {

ORVIK_API void orvik_fit_omp(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                             int32_t *iterations, double *delta) {
    const orvik_omp::TeamScope team;
    guarded_fit(graph, max_iterations, epsilon, iterations, delta,
                [](orvik_graph_t *g, int32_t n, double e, int32_t *i, double *d) {
                    fit_team_or_serial(g, n, e, i, d);
                });
}

ORVIK_API int32_t orvik_fit_omp_progress(orvik_graph_t *graph, int32_t max_iterations,
                                         double epsilon, int32_t *iterations, double *delta,
                                         const orvik_progress_t *progress) {
    return orvik_internal::fit_parallel(graph, max_iterations, epsilon, iterations, delta, progress,
                                        0);
}

}  // extern "C"
