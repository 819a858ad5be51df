#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_delta.cpp - the delta sweep: for every set of k vertices (in
 * lexicographic order of the ascending k-tuples) delete them, refit the
 * induced subgraph and count its edge values; serial and parallel. With a
 * candidate list the sets are the k-sets of the candidates, in the same
 * order, so each is fitted exactly as in the sweep of every vertex.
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
#include "orvik_lanes.h"
#include "orvik_sweep.h"

namespace {

using orvik_sweep::fit_outcome;
using orvik_sweep::processed_set;
using orvik_sweep::report_set;
using orvik_sweep::row_sink;
using orvik_sweep::selection;
using orvik_sweep::set_report;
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

// A fitted subgraph's norms, numbered as build_subgraph numbers the
// survivors of deleted[0..k-1].
orvik_summary::norm_view subgraph_norms(const orvik_graph_t *sub, const int32_t *deleted, int32_t k,
                                        int32_t n) {
    orvik_summary::norm_view v;
    v.at = sub->vertex_orvik;
    v.absent = deleted;
    v.n_absent = k;
    v.n = n;
    return v;
}

// Refits one deletion set and reports it. Throws std::bad_alloc.
void process_set(const sweep_params &p, const int32_t *deleted, int64_t r, delta_scratch &s,
                 const set_report &to, const row_sink &sink) {
    const orvik_graph_t *g = p.graph;
    const int32_t m = g->n_edges;
    const int32_t kept = map_survivors(g, deleted, p.k, s);
    const orvik_sweep::owned_graph sub(kept > 0 ? build_subgraph(g, p.k, kept, s) : nullptr);
    const bool rows = to.rows_wanted(sink);
    // A set that leaves no edge keeps its NaN row (the matrix starts NaN).
    double *row = rows ? (sink.matrix ? sink.matrix + r * m : s.row.data()) : nullptr;
    if (!sub.get()) {
        if (rows && !sink.matrix) std::fill(row, row + m, orvik_common::quiet_nan());
        report_set(to, sink, processed_set{r, row, m, nullptr, 0, fit_outcome{0, true}});
        return;
    }
    const fit_outcome fit = orvik_sweep::fit_set(p, sub.get());
    const double *values = sub.get()->edge_orvik;
    if (rows) {
        const double nan = orvik_common::quiet_nan();
        for (int32_t e = 0; e < m; ++e) row[e] = s.edge_map[e] >= 0 ? values[s.edge_map[e]] : nan;
    }
    processed_set done{r, row, m, values, kept, fit};
    done.norms = subgraph_norms(sub.get(), deleted, p.k, g->n_vertices);
    report_set(to, sink, done);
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

/*
 * Up to kLanes selected deletion sets fitted together by the lane fit on
 * the source's own structure, each set's deleted edges masked out (every
 * subgraph vertex has weight 1.0, as build_subgraph gives it). Rows are
 * handed on in enumeration order once the batch is fitted; a set that
 * leaves no edge, or whose lane met a sum the mask cannot stand for
 * (LaneFit::suspect), goes through process_set as before.
 */
class set_batch {
public:
    set_batch(const sweep_params &p, delta_scratch &s)
        : p_(p), s_(s), sets_(static_cast<size_t>(orvik_core::kLanes) * p.k) {
        using orvik_core::LaneTarget;
        if (p.fit != orvik_fit || orvik_core::lane_target() == LaneTarget::scalar) return;
        norms_ = p.wants.vertex_summaries;
        on_ = lanes_.prepare(p.graph, true, norms_) && row_.allocate(p.graph->n_edges) &&
              kept_.allocate(p.graph->n_edges);
        if (on_) lanes_.fill_weights(1.0);
    }

    bool on() const { return on_; }

    // Adds a set; true when the batch is full.
    bool add(const int32_t *deleted, int64_t r) {
        const int32_t k = p_.k;
        for (int32_t i = 0; i < k; ++i) lanes_.delete_vertex(count_, deleted[i], true);
        std::memcpy(sets_.data() + int64_t(count_) * k, deleted, sizeof(int32_t) * k);
        index_[count_++] = r;
        return count_ == orvik_core::kLanes;
    }

    // Fits the collected sets and hands on their rows; false when the
    // progress hook asked to stop after one of them.
    bool flush(const set_report &to, const row_sink &sink) {
        if (count_ == 0) return true;
        lanes_.fit(count_, p_.max_iterations, p_.epsilon);
        bool go_on = true;
        for (int32_t l = 0; l < count_ && go_on; ++l) {
            deliver(l, to, sink);
            go_on = !sink.progress.step();
        }
        for (int32_t l = 0; l < count_; ++l)
            for (int32_t i = 0; i < p_.k; ++i)
                lanes_.delete_vertex(l, sets_[int64_t(l) * p_.k + i], false);
        count_ = 0;
        return go_on;
    }

private:
    void deliver(int32_t l, const set_report &to, const row_sink &sink) {
        const int32_t m = p_.graph->n_edges;
        const int32_t *deleted = sets_.data() + int64_t(l) * p_.k;
        const int64_t r = index_[l];
        int32_t kept = 0;
        for (int32_t e = 0; e < m; ++e) kept += lanes_.alive(e, l);
        if (kept == 0 || lanes_.suspect(l)) {
            process_set(p_, deleted, r, s_, to, sink);
            return;
        }
        const double nan = orvik_common::quiet_nan();
        double *row = sink.matrix ? sink.matrix + r * m : row_.get();
        int32_t at = 0;
        for (int32_t e = 0; e < m; ++e) {
            const bool alive = lanes_.alive(e, l);
            const double v = lanes_.value(e, l);
            row[e] = alive ? v : nan;
            if (alive) kept_[at++] = v;
        }
        const fit_outcome fit = orvik_sweep::outcome_of(lanes_.iterations(l), p_.max_iterations);
        processed_set done{r, row, m, kept_.get(), kept, fit};
        if (norms_) {
            done.norms = lane_norms(lanes_, l, p_.graph->n_vertices);
            done.norms.absent = deleted;
            done.norms.n_absent = p_.k;
        }
        report_set(to, sink, done);
    }

    const sweep_params &p_;
    delta_scratch &s_;
    orvik_core::LaneFit lanes_;
    orvik_common::Buffer<double> row_, kept_;
    bool on_ = false;
    bool norms_ = false;  // each lane's norms are kept for the tally
    int32_t count_ = 0;
    int64_t index_[orvik_core::kLanes] = {};
    std::vector<int32_t> sets_;  // kLanes sets of k
};

// The enumeration for k >= 1 (orvik_sweep::enumerate_fn).
void delta_sets(const sweep_params &p, stride_class cls, const set_report &to,
                const row_sink &sink) {
    const orvik_graph_t *g = p.graph;
    const int32_t n = g->n_vertices, m = g->n_edges, k = p.k;
    const int32_t pool = p.candidates.pool(n);
    // k = n leaves an empty subgraph, which is not fitted.
    if (k <= 0 || k > pool || k >= n || !cls.valid() || p.total <= 0) return;
    selection sel(cls, p);
    delta_scratch s(n, m, to.rows_wanted(sink) && !sink.matrix);
    set_batch batch(p, s);
    // chosen: the set as positions of the candidate pool, ascending; the
    // deleted vertices are their candidates, ascending as the list is.
    std::vector<int32_t> chosen(static_cast<size_t>(k));
    std::vector<int32_t> mapped(p.candidates.ids ? static_cast<size_t>(k) : 0);
    for (int32_t i = 0; i < k; ++i) chosen[i] = i;
    int64_t r = 0;
    do {
        const selection::verdict v = sel.visit(r);
        if (v == selection::stop) break;
        if (v == selection::process) {
            const int32_t *deleted = orvik_sweep::candidate_vertices(p.candidates, chosen, mapped);
            bool stop;
            if (batch.on()) {
                const bool full = batch.add(deleted, r);
                stop = (full || sel.done()) && !batch.flush(to, sink);
            } else {
                process_set(p, deleted, r, s, to, sink);
                stop = sink.progress.step();
            }
            if (sel.done() || stop) break;
        } else if ((r & (orvik_sweep::kPollSets - 1)) == 0 && sink.progress.check()) {
            break;
        }
        ++r;
    } while (next_subset(chosen, pool));
    if (batch.on()) batch.flush(to, sink);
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
