/*
 * orvik_fit.h - what the serial and the parallel fit share: the plan a fit
 * call prepares once (orvik_fit_plan.cpp), the passes (orvik_fit.cpp) and
 * the loop that drives them.
 *
 * Invariants: a pass reads only the previous pass's values (edge_orvik)
 * and writes only the next ones (edge_orvik_next, vertex_orvik), then swaps
 * the two arrays; no value depends on the plan, on the chunks or on which
 * thread ran a chunk.
 *
 * Thread safety: a plan and the record it was made for belong to one fit
 * call; parallel_pass runs its own team and must not be called from inside
 * one. Internal header (C++ only, not installed); hidden like
 * orvik_graph_common.h.
 */
#ifndef ORVIK_FIT_H
#define ORVIK_FIT_H

#include <cstdint>
#include <cstring>

#include "orvik.h"
#include "orvik_graph_common.h"
#include "orvik_progress.h"

namespace orvik_core ORVIK_HIDDEN {

/*
 * A team's vertex and edge steps are cut into this many cost-balanced
 * pieces per thread, handed out as threads come free. The pieces are fixed
 * by the record alone and no value depends on which thread takes a piece;
 * handing them out absorbs threads that run slower than their share
 * predicts (cores that share caches or are busy with other work), which
 * one piece per thread leaves to the slowest.
 */
constexpr int32_t kPiecesPerThread = 16;

/*
 * What one fit call prepares once, so that no pass allocates: the products
 * W[e]·X[e] of the previous pass (each term reads one of them instead of
 * two loads and a multiply), for the marking walk the owner lists and one
 * vertex-indexed mark array per thread, and for a team the cost-balanced
 * chunk bounds of each step. A plan that cannot be had is not a failure:
 * the passes then gather terms by the plain merge, which needs nothing, and
 * give the same bits.
 *
 * Without precompute the size of each edge's sum is unknown until a pass
 * has counted its pairs, so the first parallel pass adds each owner's sums
 * to its cost in owner_costs and the edge bounds are balanced again from it.
 *
 * The marking walk visits the edges in owner-list order, which is random in
 * edge ids; for the length of the call it keeps the edge values in that
 * order instead (an edge's slot is its place in the owner lists), so the
 * edge step reads and writes them as streams and only the neighbours' runs
 * and norms lie at random. enter_slots puts the record's values in slot
 * order before the first pass and leave_slots puts them back after the
 * last; the record is the caller's alone during the call.
 */
struct FitPlan {
    bool fast = false;
    Buffer<double> product;  // E
    OwnerLists owners;       // without precompute
    MarkSpace marks;         // one per thread
    int32_t threads = 1;
    int32_t chunks = 1;  // pieces of the vertex and edge steps
    Buffer<int32_t> vertex_bounds, edge_bounds, product_bounds;  // chunks + 1
    Buffer<int64_t> owner_costs;  // N, while a pass is to count pairs
    bool counting = false;
    bool in_slots = false;       // the marking walk: values by slot
    Buffer<int32_t> entry_slot;  // entries: the slot of each entry's edge
    Buffer<double> slot_weight;  // E: edge_weight by slot

    // Where pass code finds the value of an adjacency entry's edge.
    const int32_t *entry_index(const orvik_graph_t *g) const {
        return in_slots ? entry_slot.get() : g->adj_edge;
    }
    const double *weights(const orvik_graph_t *g) const {
        return in_slots ? slot_weight.get() : g->edge_weight;
    }

    /*
     * Only around at least one pass, which writes every slot of
     * edge_orvik_next. The values go into slot order by one gather into
     * the other array and one swap more than the passes make; leave_slots
     * takes that swap back, so the arrays end where the plain passes leave
     * them.
     */
    void enter_slots(orvik_graph_t *g);
    void leave_slots(orvik_graph_t *g);

    void prepare(const orvik_graph_t *g, int32_t team_size);

    // After a pass that counted the pairs: balance the edge step by them.
    void rebalance(const orvik_graph_t *g);

private:
    bool prepare_slots(const orvik_graph_t *g);

    bool try_prepare(const orvik_graph_t *g);
};

// The serial pass checks for a stop after every slice of this many
// vertices, edges or owners (when the call has a hook).
constexpr int32_t kPollSlice = 4096;

/*
 * A fit call's hook (or none) and what it needs to give a stopped pass
 * back: the norms from before the pass, since the pass overwrites them
 * before its edge step. The edge values need nothing: a pass writes only
 * edge_orvik_next until its final swap, which a stopped pass never makes.
 * When the copy cannot be had the call runs as one without a hook.
 */
class PassStops {
public:
    PassStops(orvik_graph_t *g, orvik_progress::control *ctl) : g_(g) {
        if (ctl != nullptr && ctl->active() && norms_.allocate(g->n_vertices)) ctl_ = ctl;
    }

    // The view of one thread (the poller on the calling thread).
    orvik_progress::view view(bool poller) const { return orvik_progress::view(ctl_, poller); }
    orvik_progress::control *control() const { return ctl_; }

    // The calling thread, between passes: true when the call is to stop.
    bool stop_before_pass() { return ctl_ != nullptr && ctl_->poll(); }

    void before_pass() {
        if (ctl_ && g_->n_vertices > 0)
            std::memcpy(norms_.get(), g_->vertex_orvik, sizeof(double) * size_t(g_->n_vertices));
    }

    // After a pass: true when it was stopped, its norms then put back.
    bool stopped_pass() {
        if (!ctl_ || !ctl_->stopped()) return false;
        if (g_->n_vertices > 0)
            std::memcpy(g_->vertex_orvik, norms_.get(), sizeof(double) * size_t(g_->n_vertices));
        return true;
    }

    void passed() {
        if (ctl_) ctl_->add(1);
    }

private:
    orvik_graph_t *g_;
    orvik_progress::control *ctl_ = nullptr;
    Buffer<double> norms_;
};

// One pass of a team over the plan's chunks; thread_heap holds each
// thread's scratch for sums longer than Terms' local array (or nulls).
// Returns the largest change, as the serial pass does. With a hook, thread
// 0 polls before every piece it takes and the others skip their pieces
// once a stop is asked for; the caller then reads stops.stopped_pass().
double parallel_pass(orvik_graph_t *g, FitPlan &plan, double *const *thread_heap,
                     const PassStops *stops = nullptr);

// The whole fit on the calling thread, for max_iterations >= 1 (the
// exported fits answer the rest before they get here); progress may be
// null.
void fit_serial(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *iterations,
                double *delta, orvik_progress::control *progress = nullptr);

// Runs pass() until a change falls below epsilon or max_iterations passes
// have run, and reports as orvik_fit documents. With stops, a stopped pass
// ends the call as orvik_fit_progress documents.
template <class Pass>
void drive(int32_t max_iterations, double epsilon, int32_t *iterations, double *delta, Pass &&pass,
           PassStops *stops = nullptr) {
    for (int32_t k = 0; k < max_iterations; ++k) {
        // Polled between passes too: a team hands its pieces out as threads
        // come free, so the calling thread may take none in a pass.
        if (stops && stops->stop_before_pass()) {
            if (iterations) *iterations = k;
            if (delta && k == 0) *delta = quiet_nan();
            return;
        }
        if (stops) stops->before_pass();
        const double d = pass();
        if (stops && stops->stopped_pass()) {
            if (iterations) *iterations = k;
            if (delta && k == 0) *delta = quiet_nan();
            return;
        }
        if (stops) stops->passed();
        if (delta) *delta = d;
        if (d < epsilon) {
            if (iterations) *iterations = k;
            return;
        }
    }
    if (iterations) *iterations = max_iterations;
}

inline void report_no_scratch(int32_t max_iterations, int32_t *iterations, double *delta) {
    if (iterations) *iterations = max_iterations;
    if (delta) *delta = quiet_nan();
}

// What orvik_fit and orvik_fit_omp do around their driver: nothing without
// a record, no pass for max_iterations <= 0, and no exception out of the
// call (a fit that cannot get its scratch reports as report_no_scratch).
template <class Driver>
void guarded_fit(orvik_graph_t *graph, int32_t max_iterations, double epsilon, int32_t *iterations,
                 double *delta, Driver &&driver) {
    if (!graph) return;
    if (max_iterations <= 0) {
        if (iterations) *iterations = max_iterations;
        return;
    }
    try {
        driver(graph, max_iterations, epsilon, iterations, delta);
    } catch (...) {
        report_no_scratch(max_iterations, iterations, delta);
    }
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_FIT_H */
