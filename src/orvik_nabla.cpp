#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_nabla.cpp - the nabla sweep: for every ordered k-tuple of distinct
 * vertices (lexicographic order) refit the whole graph with the tuple's
 * vertices weighted by position and every other vertex weighted 1.0, and
 * count its edge values; serial and parallel. With a candidate list the
 * tuples are those of the candidates, in the same order (the list is
 * ascending), each fitted exactly as in the sweep of every vertex.
 *
 * One enumeration (nabla_tuples) walks the tuples for one stride class and delivers
 * each fitted tuple's row to a row_sink (the caller's matrix, the shared
 * matrix of a parallel call, or a callback). The serial and parallel
 * drivers of orvik_sweep.cpp run it (k = 0 they handle themselves); the exported routines of
 * orvik_sweep_api.cpp forward to them with this family.
 *
 * Every tuple graph has the source's topology, so with orvik_fit the core
 * builds one record per call and, per tuple, resets it to the state a fresh
 * build has (edge values 1.0, norms 0.0) and sets the vertex weights: the
 * same bits as building every tuple graph anew, which is what it does for
 * any other fit routine (whose effect on a record is not known).
 *
 * Thread safety: for k > 0 the source graph is only read, so any number of
 * cores may run on one graph at once; k = 0 refits the graph in place and
 * always runs on the calling thread alone.
 */
#include <cmath>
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

// Position weights: sqrt of the first sixteen primes, then sqrt(2p + 3)
// (odd numbers, not further primes, so weights repeat from position 17).
std::vector<double> position_weights(int32_t k) {
    static const int32_t primes[16] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
    std::vector<double> w(static_cast<size_t>(k));
    for (int32_t p = 0; p < k; ++p) {
        const int32_t base = p < 16 ? primes[p] : 2 * p + 3;
        w[p] = std::sqrt(static_cast<double>(base));
    }
    return w;
}

template <class T>
T *copy_of(const T *from, int32_t count) {
    T *to = orvik_common::alloc_array<T>(count);
    if (to && count > 0) std::memcpy(to, from, sizeof(T) * count);
    return to;
}

// A tuple graph built from fresh copies of the source arrays and the given
// vertex weights (taken over). The source record was built from the same
// input, so the graph core refuses it only for lack of memory: that throws
// std::bad_alloc, like the copies, and the call ends without a histogram
// instead of one silently missing a tuple.
orvik_graph_t *build_tuple_graph(const orvik_graph_t *g, double *vertex_weights) {
    const int32_t m = g->n_edges;
    int32_t *sources = copy_of(g->sources, m);
    int32_t *targets = copy_of(g->targets, m);
    double *weights = g->weights ? copy_of(g->weights, m) : nullptr;
    if (!sources || !targets || (g->weights && !weights) || !vertex_weights) {
        std::free(sources);
        std::free(targets);
        std::free(weights);
        std::free(vertex_weights);
        throw std::bad_alloc();
    }
    orvik_graph_t *built = orvik_init_graph(g->n_vertices, m, sources, targets, weights,
                                            vertex_weights, g->variant, g->precompute);
    if (!built) throw std::bad_alloc();
    return built;
}

double *unit_weights(int32_t n) {
    double *w = orvik_common::alloc_array<double>(n);
    if (w) std::fill(w, w + n, 1.0);
    return w;
}

// Hands out the record to fit for each tuple: a fresh build per tuple, or
// (reuse) one record per call brought back to its freshly built state.
class tuple_graphs {
public:
    tuple_graphs(const orvik_graph_t *source, const std::vector<double> &weights, bool reuse)
        : source_(source), weights_(weights), reuse_(reuse) {}
    ~tuple_graphs() { orvik_free_graph(kept_); }  // fresh_ frees itself
    tuple_graphs(const tuple_graphs &) = delete;
    tuple_graphs &operator=(const tuple_graphs &) = delete;

    // The tuple graph of tuple[0..k-1]. Throws std::bad_alloc.
    orvik_graph_t *acquire(const int32_t *tuple) {
        const int32_t k = static_cast<int32_t>(weights_.size());
        if (!reuse_) {
            double *vw = unit_weights(source_->n_vertices);
            if (vw) {
                for (int32_t p = 0; p < k; ++p) vw[tuple[p]] = weights_[p];
            }
            fresh_.reset(build_tuple_graph(source_, vw));
            return fresh_.get();
        }
        if (!kept_) kept_ = build_tuple_graph(source_, unit_weights(source_->n_vertices));
        restore_fresh_state();
        for (int32_t p = 0; p < k; ++p) kept_->vertex_weights[tuple[p]] = weights_[p];
        set_.assign(tuple, tuple + k);
        return kept_;
    }

    // Frees a fresh build once its tuple is done; a graph still held when
    // an exception leaves the enumeration goes with this object.
    void release() { fresh_.reset(); }

    // The structure every tuple graph shares, as built with unit weights
    // (reuse only). Throws std::bad_alloc.
    const orvik_graph_t *structure() {
        if (!kept_) kept_ = build_tuple_graph(source_, unit_weights(source_->n_vertices));
        return kept_;
    }

private:
    // What construction leaves: every edge value 1.0 in both arrays, every
    // norm 0.0, every vertex weight 1.0. Anything else a fit writes would
    // break the equality with a fresh build.
    void restore_fresh_state() {
        const int32_t n = kept_->n_vertices, m = kept_->n_edges;
        std::fill(kept_->edge_orvik, kept_->edge_orvik + m, 1.0);
        std::fill(kept_->edge_orvik_next, kept_->edge_orvik_next + m, 1.0);
        std::fill(kept_->vertex_orvik, kept_->vertex_orvik + n, 0.0);
        for (int32_t v : set_) kept_->vertex_weights[v] = 1.0;
        set_.clear();
    }

    const orvik_graph_t *source_;
    const std::vector<double> &weights_;
    bool reuse_;
    orvik_graph_t *kept_ = nullptr;
    orvik_sweep::owned_graph fresh_;  // the current fresh build (no reuse)
    std::vector<int32_t> set_;        // vertices whose weight is not 1.0 in kept_
};

// Fits one tuple and reports it. Throws std::bad_alloc.
void fit_tuple(const sweep_params &p, const int32_t *tuple, int64_t j, tuple_graphs &graphs,
               const set_report &to, const row_sink &sink) {
    const int32_t m = p.graph->n_edges;
    orvik_graph_t *tg = graphs.acquire(tuple);
    const fit_outcome fit = orvik_sweep::fit_set(p, tg);
    const double *row = tg->edge_orvik;
    if (sink.matrix) {
        double *into = sink.matrix + j * m;
        if (m > 0) std::memcpy(into, tg->edge_orvik, sizeof(double) * m);
        row = into;
    }
    processed_set done{j, row, m, tg->edge_orvik, tg->n_edges, fit};
    done.norms.at = tg->vertex_orvik;
    done.norms.n = tg->n_vertices;
    report_set(to, sink, done);
    graphs.release();
}

/*
 * Up to kLanes selected tuples fitted together by the lane fit: the tuples
 * are collected in enumeration order and their rows handed on in that
 * order once the batch is fitted, each as fit_tuple hands on one.
 */
class tuple_batch {
public:
    tuple_batch(const sweep_params &p, tuple_graphs &graphs, const std::vector<double> &weights)
        : p_(p), weights_(weights), tuples_(static_cast<size_t>(orvik_core::kLanes) * p.k) {
        using orvik_core::LaneTarget;
        if (p.fit != orvik_fit || orvik_core::lane_target() == LaneTarget::scalar) return;
        const orvik_graph_t *g = graphs.structure();
        norms_ = p.wants.vertex_summaries;
        on_ = lanes_.prepare(g, false, norms_) && row_.allocate(g->n_edges);
        if (on_) lanes_.reset_weights();
    }

    // False when the sets are to be fitted one at a time.
    bool on() const { return on_; }

    // Adds a tuple; true when the batch is full.
    bool add(const int32_t *tuple, int64_t j) {
        const int32_t k = p_.k;
        for (int32_t q = 0; q < k; ++q) lanes_.set_weight(count_, tuple[q], weights_[q]);
        std::memcpy(tuples_.data() + int64_t(count_) * k, tuple, sizeof(int32_t) * k);
        index_[count_++] = j;
        return count_ == orvik_core::kLanes;
    }

    // Fits the collected tuples and hands on their rows; false when the
    // progress hook asked to stop after one of them.
    bool flush(const set_report &to, const row_sink &sink) {
        if (count_ == 0) return true;
        lanes_.fit(count_, p_.max_iterations, p_.epsilon);
        const int32_t m = p_.graph->n_edges;
        bool go_on = true;
        for (int32_t l = 0; l < count_ && go_on; ++l) {
            const int64_t j = index_[l];
            double *row = sink.matrix ? sink.matrix + j * m : row_.get();
            lanes_.copy_row(l, row);
            const fit_outcome fit =
                orvik_sweep::outcome_of(lanes_.iterations(l), p_.max_iterations);
            processed_set done{j, row, m, row, m, fit};
            if (norms_) done.norms = lane_norms(lanes_, l, p_.graph->n_vertices);
            report_set(to, sink, done);
            go_on = !sink.progress.step();
        }
        for (int32_t l = 0; l < count_; ++l)
            for (int32_t q = 0; q < p_.k; ++q) lanes_.set_weight(l, tuples_[int64_t(l) * p_.k + q], 1.0);
        count_ = 0;
        return go_on;
    }

private:
    const sweep_params &p_;
    const std::vector<double> &weights_;
    orvik_core::LaneFit lanes_;
    orvik_common::Buffer<double> row_;
    bool on_ = false;
    bool norms_ = false;  // each lane's norms are kept for the tally
    int32_t count_ = 0;
    int64_t index_[orvik_core::kLanes] = {};
    std::vector<int32_t> tuples_;  // kLanes tuples of k
};

// The enumeration for k >= 1 (orvik_sweep::enumerate_fn).
void nabla_tuples(const sweep_params &p, stride_class cls, const set_report &to,
                  const row_sink &sink) {
    const orvik_graph_t *g = p.graph;
    const int32_t n = g->n_vertices, k = p.k;
    const int32_t pool = p.candidates.pool(n);
    if (k <= 0 || k > pool || !cls.valid() || p.total <= 0) return;
    const std::vector<double> weights = position_weights(k);
    selection sel(cls, p);
    tuple_graphs graphs(g, weights, p.fit == orvik_fit);
    tuple_batch batch(p, graphs, weights);
    // Position q holds tuple[q] (-1 while open), a position of the
    // candidate pool; in_use marks the pool positions held by the positions
    // before the current one. The tuple's vertices are their candidates.
    std::vector<int32_t> tuple(static_cast<size_t>(k), -1);
    std::vector<int32_t> mapped(p.candidates.ids ? static_cast<size_t>(k) : 0);
    std::vector<char> in_use(static_cast<size_t>(pool), 0);
    int64_t j = 0;
    int32_t q = 0;
    while (q >= 0) {
        int32_t v = tuple[q];
        if (v >= 0) in_use[v] = 0;
        do {
            ++v;
        } while (v < pool && in_use[v]);
        if (v >= pool) {
            tuple[q--] = -1;
            continue;
        }
        tuple[q] = v;
        if (q < k - 1) {
            in_use[v] = 1;
            ++q;
            continue;
        }
        const selection::verdict verdict = sel.visit(j);
        if (verdict == selection::stop) break;
        if (verdict == selection::process) {
            const int32_t *vertices = orvik_sweep::candidate_vertices(p.candidates, tuple, mapped);
            bool stop;
            if (batch.on()) {
                const bool full = batch.add(vertices, j);
                stop = (full || sel.done()) && !batch.flush(to, sink);
            } else {
                fit_tuple(p, vertices, j, graphs, to, sink);
                stop = sink.progress.step();
            }
            if (sel.done() || stop) break;
        } else if ((j & (orvik_sweep::kPollSets - 1)) == 0 && sink.progress.check()) {
            break;
        }
        ++j;
    }
    if (batch.on()) batch.flush(to, sink);
}

const orvik_sweep::family kNabla = {orvik_nabla_perm_count, nabla_tuples, true};

}  // namespace

namespace orvik_sweep {

const family &nabla_engine() {
    return kNabla;
}

}  // namespace orvik_sweep

extern "C" {

ORVIK_API int64_t orvik_nabla_perm_count(int32_t n, int32_t k) {
    if (k < 0 || k > n) return 0;
    int64_t count = 1;
    for (int32_t i = 0; i < k; ++i) {
        if (__builtin_mul_overflow(count, static_cast<int64_t>(n - i), &count)) return -1;
    }
    return count;
}

}  // extern "C"
