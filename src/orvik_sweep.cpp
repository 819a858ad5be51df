#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_sweep.cpp - the sweep engine the delta and nabla families share:
 * the stride split, the seeded sampling generator and its sample list, the
 * NaN-filled multisets matrix, and the drivers that every public routine of
 * the two families forwards to (orvik_sweep_api.cpp): the serial one and the
 * parallel one, which runs one serial core per thread. The cores count into
 * the sorted-run counter of orvik_sweep_count.cpp, which also merges the
 * threads' results.
 *
 * Invariants:
 *  - a stride class is (offset, stride) with stride >= 1 and
 *    0 <= offset < stride; any other pair matches no set at all;
 *  - every flat pair array handed around here is sorted in the value order
 *    of orvik_value_order.h, the order orvik_hist_flatten produces, and
 *    holds each non-NaN value (by bit pattern) at most once;
 *  - the parallel driver cuts the call's sets into disjoint pieces, each
 *    run by one thread (which thread does not reach any result), and a
 *    thread writes only the matrix rows of the pieces it runs.
 *
 * Thread safety: every function is reentrant; a sampler, a selection, a
 * counter or a core's scratch belongs to one thread. The only parallel
 * regions are the parallel driver's team and the range merge after it.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_omp.h"
#include "orvik_limits.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"
#include "orvik_value_order.h"

namespace orvik_sweep ORVIK_HIDDEN {

using orvik_common::bits_of;
using orvik_common::quiet_nan;
using orvik_value_order::add_counts;
using orvik_value_order::bits_compare;
using orvik_value_order::bits_of_order_key;
using orvik_value_order::is_nan_bits;
using orvik_value_order::keyed_pair;
using orvik_value_order::order_key;
using orvik_value_order::radix_sort;
using orvik_value_order::value_less;

namespace {

void fill_nan(double *row, size_t count) {
    const double nan = quiet_nan();
    std::fill(row, row + count, nan);
}

}  // namespace

/* --------------------------------------------------------- sampling */

int64_t class_share(int64_t total, stride_class c) {
    if (!c.valid() || total <= c.offset) return 0;
    return (total - c.offset - 1) / c.stride + 1;
}

// The sorted, distinct stride positions drawn for a class with share h.
// Throws std::bad_alloc.
std::vector<int64_t> draw_sample_list(int32_t n_samples, int32_t seed, int64_t offset,
                                      int64_t share) {
    std::vector<int64_t> list(static_cast<size_t>(n_samples));
    sampler gen(sampler_seed(seed, offset));
    for (int64_t &position : list) position = gen.draw() % share;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

namespace {

/* ------------------------------------------------- multisets matrix */

// The number of doubles of a total x m matrix, or false when the size
// cannot be represented (negative total, past int64 or SIZE_MAX / 8).
bool matrix_doubles(int64_t total, int32_t m, size_t *count) {
    if (total < 0 || m < 0) return false;
    int64_t product;
    if (__builtin_mul_overflow(total, static_cast<int64_t>(m), &product)) return false;
    if (static_cast<uint64_t>(product) > SIZE_MAX / sizeof(double)) return false;
    *count = static_cast<size_t>(product);
    return true;
}

// A NaN-filled total x m matrix, never a null pointer for a zero size; NULL
// when the size is refused or the memory cannot be had.
double *new_nan_matrix(int64_t total, int32_t m) {
    size_t count;
    if (!matrix_doubles(total, m, &count)) return nullptr;
    double *matrix = orvik_common::alloc_array<double>(static_cast<int64_t>(count));
    if (matrix) fill_nan(matrix, count);
    return matrix;
}

}  // namespace

namespace {

orvik_fit_fn fit_or_default(orvik_fit_fn fit) {
    return fit ? fit : orvik_fit;
}

// Turns a core result into the public contract: the flat array and its
// length, or NULL and 0 after a failure.
double *publish(core_result r, int32_t *hist_size, int32_t *status = nullptr) {
    if (status) *status = r.failed ? (r.status != status_ok ? r.status : status_memory) : status_ok;
    if (r.failed) {
        std::free(r.flat);
        r.flat = nullptr;
        r.length = 0;
    }
    if (hist_size) *hist_size = r.length;
    return r.flat;
}

/* ------------------------------------ serial core, parallel driver */

// The serial core: runs one enumeration with a histogram of its own and
// returns what it counted; a working allocation that fails gives a result
// with failed set.
core_result run_core(enumerate_fn enumerate, const sweep_params &p, stride_class cls,
                     bool want_hist, const row_sink &sink) noexcept {
    core_result out;
    try {
        out.tally = set_tally(p.wants);
        scoped_hist hist(want_hist);
        enumerate(p, cls, set_report{hist, out.tally}, sink);
        hist.finish(&out, p.max_entries);
    } catch (...) {
        std::free(out.flat);
        out = core_result();
        out.failed = true;
        out.status = status_memory;
    }
    return out;
}

// How a team cuts a call's sets into pieces that its threads take as they
// come, largest first: a thread that is slowed (a busy machine, sets that
// converge late) takes fewer, and the last pieces, which decide when the
// team is done, are small. With W ways (the team size, or one per drawn
// class) and L levels, level l < L holds W pieces of 1 / (2^(l+1) W) of
// the sets each, and level L the W pieces of 1 / (2^L W) that are left:
// 1/2, 1/4, ... of the sets in all, by residues, never so small that a
// piece holds less than kSetsPerPiece sets (which would cost the lane fit
// its full batches).
constexpr int kMaxLevels = 5;
constexpr int64_t kSetsPerPiece = 32;

// The levels of a cut of `sets` sets W ways.
int levels_for(int64_t sets, int64_t ways) {
    int levels = 0;
    while (levels < kMaxLevels && (ways << (levels + 1)) * kSetsPerPiece <= sets) ++levels;
    return levels;
}

// The positions r, r + s, r + 2s, ... (of a class, or of a list) that piece
// c of a cut `ways` ways with `levels` levels holds.
struct residue {
    int64_t r;
    int64_t s;
};

residue piece_residue(int64_t c, int64_t ways, int levels) {
    const int64_t level = std::min<int64_t>(c / ways, levels);
    const int64_t i = c % ways;
    const int64_t modulus_level = level < levels ? level + 1 : levels;
    return residue{((int64_t(1) << level) - 1) * ways + i, (int64_t(1) << modulus_level) * ways};
}

// Whether thread t's class of a team of P (offset + stride * t modulo
// stride * P) draws a sample of its own, as the serial selection of that
// class would: a sampled call without a drawn list (the routines whose
// sets depend on the team size). A negative sample size samples nothing.
bool classes_draw(const sweep_params &p) {
    return p.n_samples > 0 && !p.listed;
}

// Class t of a team of `team` threads within the call's class cls.
stride_class team_class(stride_class cls, int64_t t, int64_t team) {
    return stride_class{cls.offset + cls.stride * t, cls.stride * team};
}

// The sets the serial selection of class c picks, as sorted enumeration
// indices: its draws, or the whole class when the sample would take every
// set of it. Throws std::bad_alloc.
std::vector<int64_t> class_draws(const sweep_params &p, stride_class c) {
    const int64_t share = class_share(p.total, c);
    if (p.n_samples < share) {
        std::vector<int64_t> drawn = draw_sample_list(p.n_samples, p.seed, c.offset, share);
        for (int64_t &position : drawn) position = c.offset + position * c.stride;
        return drawn;
    }
    std::vector<int64_t> every(static_cast<size_t>(share));
    for (int64_t i = 0; i < share; ++i) every[static_cast<size_t>(i)] = c.offset + i * c.stride;
    return every;
}

// How the team's sets are cut into pieces, each with a tally of its own.
// Without per-class samples the call's class (or its drawn list) is cut
// team ways. With them every thread first draws its own class's sets
// (class_draws), and each class's draws are cut one way: piece c is level
// c / P of class c mod P. Any cut fits the same sets, and every result
// merges exactly or by set index (merge_parallel, orvik_set_tally.h), so
// neither the cut nor the schedule reaches a byte.
struct piece_plan {
    bool per_class;
    int64_t team;
    int levels;
    int64_t pieces() const { return (levels + 1) * team; }
};

// The pieces of any plan for a team of at most `slots` threads.
constexpr int64_t most_pieces(int64_t slots) {
    return (kMaxLevels + 1) * slots;
}

piece_plan plan_pieces(const sweep_params &p, stride_class cls, int64_t team) {
    if (classes_draw(p)) {
        // Class 0 is the largest.
        const int64_t sets =
            std::min<int64_t>(p.n_samples, class_share(p.total, team_class(cls, 0, team)));
        return piece_plan{true, team, levels_for(sets, 1)};
    }
    const int64_t sets = p.listed ? p.n_listed : class_share(p.total, cls);
    return piece_plan{false, team, levels_for(sets, team)};
}

// The parameters and class with which piece c of plan runs. drawn: the
// classes' draws of a per-class plan.
stride_class piece_setup(const piece_plan &plan, int64_t c, stride_class cls,
                         const std::vector<std::vector<int64_t>> &drawn, sweep_params *own) {
    if (plan.per_class) {
        const std::vector<int64_t> &sets = drawn[static_cast<size_t>(c % plan.team)];
        const residue at = piece_residue(c / plan.team, 1, plan.levels);
        own->listed = sets.data();
        own->n_listed = static_cast<int64_t>(sets.size());
        own->listed_first = at.r;
        own->listed_step = at.s;
        return cls;  // a listed selection reads the list alone
    }
    const residue at = piece_residue(c, plan.team, plan.levels);
    own->listed_first = at.r;
    own->listed_step = at.s;
    return stride_class{cls.offset + cls.stride * at.r, cls.stride * at.s};
}

// The merge after a parallel region: the tallies in piece order, then the
// threads' sorted pair arrays (in any order: counts add exactly and every
// NaN is an entry of its own, so any split of the sets among the threads
// gives the same bytes). Frees every thread's array.
core_result merge_parallel(std::vector<core_result> &per_thread, std::vector<set_tally> &tallies,
                           bool want_hist, int64_t max_entries,
                           orvik_progress::control *progress) {
    core_result merged;
    bool failed = false;
    int32_t status = status_ok;
    for (const core_result &r : per_thread) {
        if (r.failed && status == status_ok)
            status = r.status != status_ok ? r.status : status_memory;
        failed = failed || r.failed;
    }
    if (!failed)
        for (const set_tally &t : tallies) merged.tally.merge(t);
    if (want_hist && !failed && !progress->stopped()) {
        // The merge's own scratch may throw; the threads' arrays are freed
        // below either way.
        try {
            failed = !merge_sorted_flat(per_thread, &merged.flat, &merged.length, max_entries,
                                        &status);
        } catch (const std::bad_alloc &) {
            failed = true;
            status = status_memory;
        }
    }
    for (core_result &r : per_thread) std::free(r.flat);
    merged.failed = failed;
    merged.status = status;
    return merged;
}

// Runs the serial core of enumerate on a team of one parallel region, each
// thread counting into a histogram of its own and writing its rows straight
// into the shared matrix of sink (rows of its own sets only, so no two
// threads touch one row). The sets are cut into pieces (piece_plan) that
// the threads take as they come; with per-class samples, thread t draws
// class t of P = the team size first, so the sets fitted are those of P
// serial selections. Each piece has a tally of its own, merged in piece
// order, so neither the team size nor the schedule reaches a result
// beyond which sets the draws pick. The caller checks that the class is
// valid and that more than one thread is available. Throws std::bad_alloc
// before the region only, when nothing is held yet.
core_result run_parallel(enumerate_fn enumerate, const sweep_params &params, stride_class cls,
                         bool want_hist, const row_sink &sink, orvik_progress::control *progress) {
    const int slots = std::max(1, omp_get_max_threads());
    std::vector<core_result> per_thread(static_cast<size_t>(slots));
    std::vector<set_tally> tallies(static_cast<size_t>(most_pieces(slots)), set_tally(params.wants));
    // With per-class samples: class t's drawn sets, drawn by thread t.
    std::vector<std::vector<int64_t>> drawn(classes_draw(params) ? static_cast<size_t>(slots) : 0);
    std::atomic<bool> draws_failed{false};
    std::atomic<int64_t> next_piece{1};
#ifdef _OPENMP
#  pragma omp parallel
#endif
    {
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
        const piece_plan plan = plan_pieces(params, cls, team);
        // A region without a num_threads clause has at most
        // omp_get_max_threads() threads, so t < slots.
        core_result &out = per_thread[static_cast<size_t>(t)];
        row_sink own_sink = sink;
        own_sink.progress = orvik_progress::view(progress, t == 0);
        scoped_hist hist(want_hist);  // allocates nothing until the first add
        if (plan.per_class) {
            try {
                drawn[static_cast<size_t>(t)] = class_draws(params, team_class(cls, t, team));
            } catch (...) {
                out.failed = true;
                out.status = status_memory;
                draws_failed.store(true, std::memory_order_relaxed);
            }
            // Every class's draws are in place before any piece of them runs.
#ifdef _OPENMP
#  pragma omp barrier
#endif
        }
        auto run_piece = [&](int64_t c) {
            try {
                sweep_params own = params;
                const stride_class piece = piece_setup(plan, c, cls, drawn, &own);
                enumerate(own, piece, set_report{hist, tallies[static_cast<size_t>(c)]},
                          own_sink);
            } catch (...) {
                out.failed = true;
                out.status = status_memory;
            }
        };
        // Thread 0 starts with piece 0, so the calling thread, which alone
        // polls the progress hook, always has sets of its own; the others
        // take the next piece left, in increasing order. After a stop no
        // thread starts another piece.
        if (!draws_failed.load(std::memory_order_relaxed)) {
            for (int64_t c = t == 0 ? 0 : next_piece.fetch_add(1, std::memory_order_relaxed);
                 c < plan.pieces() && !out.failed && !progress->stopped();
                 c = next_piece.fetch_add(1, std::memory_order_relaxed))
                run_piece(c);
        }
        hist.finish(&out, params.max_entries);
    }
    return merge_parallel(per_thread, tallies, want_hist, params.max_entries, progress);
}

// k = 0: the one empty set is the graph itself, refitted in place (the only
// case in which a sweep writes its source graph), when the class holds
// index 0.
void refit_in_place(const sweep_params &p, stride_class cls, const set_report &to,
                    const row_sink &sink) {
    if (!cls.valid() || !cls.holds(0)) return;
    orvik_graph_t *g = p.graph;
    const int32_t m = g->n_edges;
    const fit_outcome fit = fit_set(p, g);
    if (sink.matrix && m > 0) std::memcpy(sink.matrix, g->edge_orvik, sizeof(double) * m);
    const double *row = sink.matrix ? sink.matrix : g->edge_orvik;
    processed_set done{0, row, m, g->edge_orvik, m, fit};
    done.norms.at = g->vertex_orvik;
    done.norms.n = g->n_vertices;
    report_set(to, sink, done);
}

// The matrix a call writes into, offered to the caller through *multisets
// at once; NULL when none was asked for or it cannot be had.
double *offer_matrix(const family &f, int32_t keep_multisets, double **multisets, int64_t total,
                     int32_t m) {
    if (!keep_multisets || !multisets) return nullptr;
    double *matrix = new_nan_matrix(total, m);
    if (matrix || f.null_refused_matrix) *multisets = matrix;
    return matrix;
}

// Ends a call whose hook asked it to stop: nothing of it is kept.
double *drop_stopped(core_result r, double *matrix, double **multisets, int32_t *hist_size,
                     int32_t *status) {
    std::free(r.flat);
    if (matrix) {
        std::free(matrix);
        if (multisets) *multisets = nullptr;
    }
    if (hist_size) *hist_size = 0;
    if (status) *status = ORVIK_STOPPED;
    return nullptr;
}

}  // namespace

/* ------------------------------------------------ declared interface */

void report_set(const set_report &to, const row_sink &sink, const processed_set &s) {
    if (s.n_kept > 0) add_values(to.hist, s.kept, s.n_kept);
    to.tally.observe(s);
    sink.put_columns(s.index, s.row);
    if (sink.fn) sink.fn(sink.ctx, s.index, s.row);
}

int64_t stride_share(int64_t total, int32_t offset, int32_t stride) {
    return class_share(total, stride_class{offset, stride});
}

selection::selection(stride_class c, int64_t total, int32_t n_samples, int32_t seed) : class_(c) {
    draw(total, n_samples, seed);
}

// A listed selection runs on the class of every index, where positions are
// indices, and takes its share of the list as its samples.
selection::selection(stride_class c, const sweep_params &p) : class_(c) {
    if (!p.listed) {
        draw(p.total, p.n_samples, p.seed);
        return;
    }
    class_ = stride_class{0, 1};
    sampling_ = true;
    const int64_t first = p.listed_first, step = p.listed_step;
    const int64_t count = first < p.n_listed ? (p.n_listed - first - 1) / step + 1 : 0;
    samples_ = std::vector<int64_t>(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        samples_[static_cast<size_t>(i)] = p.listed[first + i * step];
}

void selection::draw(int64_t total, int32_t n_samples, int32_t seed) {
    if (n_samples == 0 || !class_.valid()) return;
    const int64_t share = class_share(total, class_);
    if (n_samples > 0 && n_samples < share) {
        sampling_ = true;
        samples_ = draw_sample_list(n_samples, seed, class_.offset, share);
    }
}

orvik_hist_pair_t *to_pairs(double *flat, int32_t length, int32_t *n_pairs) {
    orvik_hist_pair_t *pairs = orvik_hist_flat_to_pairs(flat, length, n_pairs);
    std::free(flat);
    return pairs;
}

// The serial sweep of one family with the given fit (NULL: orvik_fit), the
// body of every serial flat routine: total, matrix, core, result. rows (may
// be null) receives each processed set's row in place of a matrix; a
// matrix and a callback are never asked for together.
double *serial_flat(const family &f, orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                    double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size,
                    int32_t keep_multisets, double **multisets, int64_t *num_sets, orvik_fit_fn fit,
                    int32_t offset, int32_t stride, row_fn rows, void *ctx,
                    const orvik_progress_t *progress, int32_t *status, int32_t *why,
                    int64_t max_entries, const tally_wants &wants, set_tally *tally,
                    const orvik_internal::candidate_list &candidates) {
    if (hist_size) *hist_size = 0;
    if (status) *status = ORVIK_COMPLETED;
    if (why) *why = status_ok;
    if (!graph) return nullptr;
    const int32_t m = graph->n_edges;
    const int64_t total = f.count(candidates.pool(graph->n_vertices), k);
    if (num_sets) *num_sets = total;
    row_sink sink;
    sink.m = m;
    sink.matrix = offer_matrix(f, keep_multisets, multisets, total, m);
    sink.fn = rows;
    sink.ctx = ctx;
    orvik_progress::control control(progress);
    sink.progress = orvik_progress::view(&control, true);
    sweep_params p{graph, k, max_iterations, epsilon, n_samples, seed, fit_or_default(fit), total};
    p.max_entries = max_entries;
    p.wants = wants;
    p.candidates = candidates;
    const stride_class cls{offset, stride};
    core_result r =
        run_core(k == 0 ? refit_in_place : f.enumerate, p, cls, hist_size != nullptr, sink);
    if (tally) *tally = std::move(r.tally);
    if (control.stopped()) {
        if (why) *why = status_stopped;
        return drop_stopped(r, sink.matrix, multisets, hist_size, status);
    }
    return publish(r, hist_size, why);
}

// The parallel sweep of one family, the body of every _omp flat routine.
// k = 0 writes the graph, and nothing is gained by a team for one set, for
// none, or for a class that matches nothing: those run serially. The team
// is sized for the process first (a forked child, an address-space limit).
double *parallel_flat(const family &f, orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                      double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size,
                      int32_t keep_multisets, double **multisets, int64_t *num_sets, int32_t offset,
                      int32_t stride, const orvik_progress_t *progress, int32_t *status,
                      bool serial_draws) {
    const orvik_omp::TeamScope team;
    const stride_class cls{offset, stride};
    const int64_t total = graph ? f.count(graph->n_vertices, k) : 0;
    if (!graph || k <= 0 || total <= 1 || !cls.valid() || omp_get_max_threads() <= 1) {
        return serial_flat(f, graph, k, max_iterations, epsilon, n_samples, seed, hist_size,
                           keep_multisets, multisets, num_sets, orvik_fit, offset, stride, nullptr,
                           nullptr, progress, status);
    }
    if (hist_size) *hist_size = 0;
    if (status) *status = ORVIK_COMPLETED;
    if (num_sets) *num_sets = total;
    const int32_t m = graph->n_edges;
    double *matrix = offer_matrix(f, keep_multisets, multisets, total, m);
    sweep_params p{graph, k, max_iterations, epsilon, n_samples, seed, orvik_fit, total};
    orvik_progress::control control(progress);
    row_sink sink;
    sink.matrix = matrix;
    sink.m = m;
    core_result merged;
    try {
        // The serial selection of the class draws from its share with the
        // generator at seed + offset: drawn once here, listed as indices.
        std::vector<int64_t> drawn;
        const int64_t share = class_share(total, cls);
        if (serial_draws && n_samples > 0 && n_samples < share) {
            drawn = draw_sample_list(n_samples, seed, cls.offset, share);
            for (int64_t &position : drawn) position = cls.offset + position * cls.stride;
            p.listed = drawn.data();
            p.n_listed = static_cast<int64_t>(drawn.size());
        }
        merged = run_parallel(f.enumerate, p, cls, hist_size != nullptr, sink, &control);
    } catch (...) {
        merged.failed = true;
    }
    if (control.stopped()) return drop_stopped(merged, matrix, multisets, hist_size, status);
    return publish(merged, hist_size);
}

// The binding's whole sweep (see orvik_sweep.h). Without a team, or for a
// sweep the team does not take (k = 0, one set), it is the serial flat
// routine's core; with a team and sampling, the list the serial selection
// would draw for the class 0 mod 1 is drawn here once and handed out, so
// the same sets are fitted whatever the team size.
int32_t sweep_into(const family &f, const into_request &q, double **flat, int32_t *length,
                   int64_t *total, set_tally *tally) noexcept {
    *flat = nullptr;
    *length = 0;
    *total = 0;
    if (!q.graph) return status_ok;
    const int32_t m = q.graph->n_edges;
    const int64_t sets = f.count(q.candidates.pool(q.graph->n_vertices), q.k);
    *total = sets;
    // The list the serial selection draws for the class 0 mod 1, whose
    // positions are the enumeration indices: drawn here once, for the
    // team's share of the sets and for the rows of the drawn sets alone.
    const bool sampled = q.n_samples > 0 && q.n_samples < sets;
    std::vector<int64_t> drawn;
    if (sampled && (q.rows_drawn || q.parallel)) {
        try {
            drawn = draw_sample_list(q.n_samples, q.seed, 0, sets);
        } catch (...) {
            return status_memory;
        }
    }
    row_sink sink;
    sink.m = m;
    sink.columns = q.columns;
    sink.ld = sets;
    if (sampled && q.rows_drawn) {
        sink.row_sets = drawn.data();
        sink.n_row_sets = static_cast<int64_t>(drawn.size());
        sink.ld = sink.n_row_sets;
    }
    size_t cells = 0;
    if (q.columns) {
        if (!matrix_doubles(sink.ld, m, &cells)) return status_memory;
        fill_nan(q.columns, cells);
    }
    sweep_params p{q.graph, q.k, q.max_iterations, q.epsilon, q.n_samples, q.seed, orvik_fit, sets};
    p.max_entries = q.max_entries;
    p.wants = q.wants;
    p.candidates = q.candidates;
    const stride_class whole{0, 1};
    // The team of a parallel call, as every exported _omp routine holds it
    // (one thread in a forked child, fewer under an address-space limit).
    const orvik_omp::TeamScope team(q.parallel, q.threads);
    orvik_progress::control control(q.progress);
    core_result r;
    if (!q.parallel || q.k <= 0 || sets <= 1 || omp_get_max_threads() <= 1) {
        sink.progress = orvik_progress::view(&control, true);
        r = run_core(q.k == 0 ? refit_in_place : f.enumerate, p, whole, q.want_hist, sink);
    } else {
        try {
            if (sampled) {
                p.listed = drawn.data();
                p.n_listed = static_cast<int64_t>(drawn.size());
            }
            r = run_parallel(f.enumerate, p, whole, q.want_hist, sink, &control);
        } catch (...) {
            std::free(r.flat);
            r = core_result();
            r.failed = true;
            r.status = status_memory;
        }
    }
    if (control.stopped()) {
        std::free(r.flat);
        return status_stopped;
    }
    if (tally) *tally = std::move(r.tally);
    int32_t status = status_ok;
    *flat = publish(r, length, &status);
    return status;
}

// The pair-array forms: a histogram only when n_pairs is not NULL.
orvik_hist_pair_t *serial_pairs(const family &f, orvik_graph_t *graph, int32_t k,
                                int32_t max_iterations, double epsilon, int32_t n_samples,
                                int32_t seed, int32_t *n_pairs, int32_t keep_multisets,
                                double **multisets, int64_t *num_sets, int32_t offset,
                                int32_t stride) {
    int32_t length = 0;
    double *flat = serial_flat(f, graph, k, max_iterations, epsilon, n_samples, seed,
                               n_pairs ? &length : nullptr, keep_multisets, multisets, num_sets,
                               orvik_fit, offset, stride);
    return to_pairs(flat, length, n_pairs);
}

orvik_hist_pair_t *parallel_pairs(const family &f, orvik_graph_t *graph, int32_t k,
                                  int32_t max_iterations, double epsilon, int32_t n_samples,
                                  int32_t seed, int32_t *n_pairs, int32_t keep_multisets,
                                  double **multisets, int64_t *num_sets, int32_t offset,
                                  int32_t stride) {
    int32_t length = 0;
    double *flat = parallel_flat(f, graph, k, max_iterations, epsilon, n_samples, seed,
                                 n_pairs ? &length : nullptr, keep_multisets, multisets, num_sets,
                                 offset, stride);
    return to_pairs(flat, length, n_pairs);
}

}  // namespace ORVIK_HIDDEN
