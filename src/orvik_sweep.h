/*
 * orvik_sweep.h - the sweep engine as the delta and nabla families and the
 * engine's tests see it: the stride split, the sampler, the per-set
 * selection, where rows go, what a family tells the drivers, and the
 * drivers every exported sweep routine forwards to (orvik_sweep_api.cpp).
 * Defined in orvik_sweep.cpp; the R binding reaches the engine only
 * through orvik_internal.h (run_sweep).
 *
 * Internal header (C++ only, not installed). Everything here lives in the
 * namespace orvik_sweep with hidden visibility, so liborvik exports none of
 * it.
 *
 * Invariants:
 *  - a stride class is (offset, stride) with stride >= 1 and
 *    0 <= offset < stride; any other pair matches no set at all;
 *  - a family's enumeration visits its sets in enumeration order, asks its
 *    selection about every one and writes only the rows it processes.
 *
 * Thread safety: every function is reentrant; a selection, a histogram or
 * a row sink's rows belong to one thread.
 */
#ifndef ORVIK_SWEEP_H
#define ORVIK_SWEEP_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_internal.h"
#include "orvik_limits.h"
#include "orvik_progress.h"
#include "orvik_set_tally.h"

namespace orvik_sweep ORVIK_HIDDEN {

/* ----------------------------------------------------- stride split */

// Receives each processed set's row (orvik_internal.h).
using orvik_internal::row_fn;

// One residue class of the enumeration. Held in 64 bits so that the finer
// classes of the parallel drivers (offset + stride * t, stride * P) never
// overflow.
struct stride_class {
    int64_t offset;
    int64_t stride;
    bool valid() const { return stride >= 1 && offset >= 0 && offset < stride; }
    bool holds(int64_t index) const { return index % stride == offset; }
};

// The number of sets of the class offset mod stride among total (0 for
// offset outside 0..stride-1 or stride < 1).
int64_t stride_share(int64_t total, int32_t offset, int32_t stride);

// The seeded 32-bit linear congruential generator of the sampler.
class sampler {
public:
    explicit sampler(uint32_t state) : state_(state) {}
    // One draw is two steps; the high 15 bits of each step's state make
    // the draw. The shift is 31, not 15, so bits 15..30 are always zero:
    // do not "fix" it, every sample of every seed would change.
    int64_t draw() {
        const uint32_t s1 = step();
        const uint32_t s2 = step();
        const int64_t hi = (s1 >> 16) & 0x7fff;
        const int64_t lo = (s2 >> 16) & 0x7fff;
        return (hi << 31) | lo;
    }

private:
    uint32_t step() {
        state_ = state_ * 1103515245u + 12345u;
        return state_;
    }
    uint32_t state_;
};

// The generator of a class starts at seed + offset with 32-bit wrap-around.
inline uint32_t sampler_seed(int32_t seed, int64_t offset) {
    return static_cast<uint32_t>(seed) + static_cast<uint32_t>(offset);
}

// The number of sets of class c among total (0 for an invalid class).
int64_t class_share(int64_t total, stride_class c);

// The sorted, distinct stride positions the sampler draws for a class
// starting at offset with share positions. Throws std::bad_alloc.
std::vector<int64_t> draw_sample_list(int32_t n_samples, int32_t seed, int64_t offset,
                                      int64_t share);

/* -------------------------------------------------------- selection */

// Decides, set by set in enumeration order, which sets a call processes:
// those of its stride class, and with sampling only the drawn stride
// positions, stopping right after the last of them. visit() runs once per
// set of the enumeration, so it stays here where the families can inline it.
struct sweep_params;

class selection {
public:
    enum verdict { skip, process, stop };

    // Throws std::bad_alloc (the sample list).
    selection(stride_class c, int64_t total, int32_t n_samples, int32_t seed);
    // The selection of a core run with params p: as above, or, when p
    // carries a drawn list, its share of the listed enumeration indices
    // (c is then ignored). Throws std::bad_alloc.
    selection(stride_class c, const sweep_params &p);

    verdict visit(int64_t index) {
        if (!class_.valid() || !class_.holds(index)) return skip;
        if (sampling_) {
            if (next_ >= samples_.size()) return stop;
            if (samples_[next_] != position_) {
                ++position_;
                return skip;
            }
            ++next_;
        }
        ++position_;
        return process;
    }

    // True once the last sample has been processed: the caller stops.
    bool done() const { return sampling_ && next_ >= samples_.size(); }

private:
    void draw(int64_t total, int32_t n_samples, int32_t seed);

    stride_class class_;
    bool sampling_ = false;
    std::vector<int64_t> samples_;
    size_t next_ = 0;
    int64_t position_ = 0;
};

/* ------------------------------------------------ what a core sees */

// Where a core delivers the rows of the sets it processes: straight into a
// row-major matrix (the caller's full-size matrix, or the shared matrix of
// a parallel call, whose rows each thread owns by class), into a
// column-major matrix with leading dimension ld (the binding's R matrix,
// rows owned the same way; with row_sets, its row i is set row_sets[i] of
// a sorted list of n_row_sets, and sets not listed have no row), to a
// callback, or nowhere. A matrix starts NaN-filled. progress is the thread's view of the call's hook: an
// enumeration steps it after every processed set and checks it every
// kPollSets sets it passes over, and leaves its loop when either says stop.
struct row_sink {
    double *matrix = nullptr;
    int32_t m = 0;
    row_fn fn = nullptr;
    void *ctx = nullptr;
    orvik_progress::view progress;
    double *columns = nullptr;
    int64_t ld = 0;
    const int64_t *row_sets = nullptr;
    int64_t n_row_sets = 0;
    bool wanted() const { return matrix != nullptr || fn != nullptr || columns != nullptr; }
    // Writes the row of set r to the column-major target, when there is one
    // and it has a row for r.
    void put_columns(int64_t r, const double *values) const {
        if (!columns) return;
        if (row_sets) {
            const int64_t *at = std::lower_bound(row_sets, row_sets + n_row_sets, r);
            if (at == row_sets + n_row_sets || *at != r) return;
            r = at - row_sets;
        }
        double *at = columns + r;
        for (int32_t e = 0; e < m; ++e) at[static_cast<int64_t>(e) * ld] = values[e];
    }
};

// Sets an enumeration passes over (sets of other classes, or not drawn)
// between two checks; a power of two.
constexpr int64_t kPollSets = int64_t(1) << 16;

// The arguments every sweep core reads; total is the family's count of
// sets for (n, k), worked out once by the driver.
struct sweep_params {
    orvik_graph_t *graph;
    int32_t k;
    int32_t max_iterations;
    double epsilon;
    int32_t n_samples;
    int32_t seed;
    orvik_fit_fn fit;
    int64_t total;
    // A histogram of more entries than this is refused (too_many_values);
    // the flat array's int32 length allows at most kMaxHistogramEntries.
    int64_t max_entries = orvik_limits::kMaxHistogramEntries;
    // With a drawn list (sorted enumeration indices), a core processes
    // listed[first], listed[first + step], ... and nothing else.
    const int64_t *listed = nullptr;
    int64_t n_listed = 0;
    int64_t listed_first = 0;
    int64_t listed_step = 1;
    // The optional members of the tally the call keeps (orvik_set_tally.h).
    tally_wants wants = tally_wants();
    // The vertices the sets are made of (orvik_internal.h); total counts
    // the sets of candidates.pool(n).
    orvik_internal::candidate_list candidates = orvik_internal::candidate_list();
};

// The vertex ids of the enumeration positions chosen[0..k-1]: the
// positions themselves without a candidate list (no copy, so a sweep of
// every vertex does no more work than before), else their candidates,
// written to mapped (room for k).
inline const int32_t *candidate_vertices(const orvik_internal::candidate_list &candidates,
                                         const std::vector<int32_t> &chosen,
                                         std::vector<int32_t> &mapped) {
    if (!candidates.ids) return chosen.data();
    for (size_t i = 0; i < chosen.size(); ++i) mapped[i] = candidates.ids[chosen[i]];
    return mapped.data();
}

// Why a sweep's histogram was not built: the one status vocabulary of
// orvik_internal.h.
using sweep_status = orvik_internal::status;
using orvik_internal::status_memory;
using orvik_internal::status_ok;
using orvik_internal::status_stopped;
using orvik_internal::status_too_many_values;

// What a core counts a processed set's values into; the drivers make it
// (a no-op when the call wants no histogram) and turn it into the result.
class scoped_hist;

// Counts values[0..count-1] into hist. Throws std::bad_alloc.
void add_values(scoped_hist &hist, const double *values, int32_t count);

// What a core reports its processed sets to: its histogram and its tally.
struct set_report {
    scoped_hist &hist;
    set_tally &tally;
    // Whether a core must lay out each set's row: for the sink or the tally.
    bool rows_wanted(const row_sink &sink) const { return sink.wanted() || tally.needs_row(); }
};

// The one place a processed set leaves a core: its kept values are
// counted, the tally observes it, and its row goes to the sink's column
// matrix and callback (a row-major matrix row is already written, in place,
// and is s.row). Throws std::bad_alloc.
void report_set(const set_report &to, const row_sink &sink, const processed_set &s);

// The fit of one set as the cores run it: p.fit with its iterations
// out-value read as the tally reads it.
inline fit_outcome fit_set(const sweep_params &p, orvik_graph_t *graph) {
    int32_t iterations = p.max_iterations;  // a caller's fit may leave it as it is
    p.fit(graph, p.max_iterations, p.epsilon, &iterations, nullptr);
    return outcome_of(iterations, p.max_iterations);
}

// Owns a graph record (or NULL) until the end of its scope, so that a
// std::bad_alloc thrown while the record is in use does not leak it.
class owned_graph {
public:
    explicit owned_graph(orvik_graph_t *graph = nullptr) : graph_(graph) {}
    ~owned_graph() { orvik_free_graph(graph_); }
    owned_graph(const owned_graph &) = delete;
    owned_graph &operator=(const owned_graph &) = delete;

    orvik_graph_t *get() const { return graph_; }
    void reset(orvik_graph_t *graph = nullptr) {
        orvik_free_graph(graph_);
        graph_ = graph;
    }

private:
    orvik_graph_t *graph_;
};

/* ---------------------------------------------------------- drivers */

// A family's enumeration for k >= 1: processes the sets of one class and
// reports each (report_set) to its histogram, tally and sink. Throws
// std::bad_alloc when a working allocation fails.
using enumerate_fn = void (*)(const sweep_params &, stride_class, const set_report &,
                              const row_sink &);

// What tells the delta and nabla families apart in the drivers.
struct family {
    int64_t (*count)(int32_t n, int32_t k);  // -1 past int64
    enumerate_fn enumerate;                  // the sets for k >= 1
    // A requested matrix that is refused or cannot be had: the delta sweep
    // leaves the caller's pointer as it was, the nabla sweep sets it to NULL.
    bool null_refused_matrix;
};

// The serial sweep of one family with the given fit (NULL: orvik_fit), the
// body of every serial flat routine. rows (may be null) receives each
// processed set's row in place of a matrix; a matrix and a callback are
// never asked for together. progress (may be null) is the caller's hook and
// *status (may be null) receives ORVIK_COMPLETED or ORVIK_STOPPED, as the
// _progress routines of orvik.h document; *why (may be null) receives the
// sweep_status of the histogram, which is refused past max_entries entries;
// *tally (may be null) the tally of the sets, with the members of wants.
// The sets are made of candidates only (every vertex by default).
double *serial_flat(const family &f, orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                    double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size,
                    int32_t keep_multisets, double **multisets, int64_t *num_sets, orvik_fit_fn fit,
                    int32_t offset, int32_t stride, row_fn rows = nullptr, void *ctx = nullptr,
                    const orvik_progress_t *progress = nullptr, int32_t *status = nullptr,
                    int32_t *why = nullptr,
                    int64_t max_entries = orvik_limits::kMaxHistogramEntries,
                    const tally_wants &wants = tally_wants(), set_tally *tally = nullptr,
                    const orvik_internal::candidate_list &candidates =
                        orvik_internal::candidate_list());

// The parallel sweep of one family, the body of every _omp flat routine.
// With serial_draws, a sampled sweep draws the serial routine's list once
// and splits the drawn sets over the team (the _omp_sampled routines):
// the serial result at any team size.
double *parallel_flat(const family &f, orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                      double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size,
                      int32_t keep_multisets, double **multisets, int64_t *num_sets, int32_t offset,
                      int32_t stride, const orvik_progress_t *progress = nullptr,
                      int32_t *status = nullptr, bool serial_draws = false);

// The pair-array forms: a histogram only when n_pairs is not NULL.
orvik_hist_pair_t *serial_pairs(const family &f, orvik_graph_t *graph, int32_t k,
                                int32_t max_iterations, double epsilon, int32_t n_samples,
                                int32_t seed, int32_t *n_pairs, int32_t keep_multisets,
                                double **multisets, int64_t *num_sets, int32_t offset,
                                int32_t stride);
orvik_hist_pair_t *parallel_pairs(const family &f, orvik_graph_t *graph, int32_t k,
                                  int32_t max_iterations, double epsilon, int32_t n_samples,
                                  int32_t seed, int32_t *n_pairs, int32_t keep_multisets,
                                  double **multisets, int64_t *num_sets, int32_t offset,
                                  int32_t stride);

// The sweep the binding runs for a whole sweep: serial, or with a team
// when parallel is set (of threads threads, 0 for OpenMP's default). A sampled sweep with a team
// draws the serial routine's sample list once and splits the drawn sets
// over the threads, so its result is the serial one byte for byte at any
// team size. Rows go to columns (total x m column-major, NaN-filled here;
// may be null; with rows_drawn, a sampled sweep's columns hold only its
// drawn sets, drawn_sets() of them in enumeration order, leading dimension
// that count), the histogram (when want_hist) to *flat / *length, the
// number of sets to *total; returns a sweep_status. progress (may be null)
// is the caller's hook: a stopped call returns status_stopped with no
// histogram (columns then hold whatever was written; the caller drops
// them). *tally (may be null) receives the tally of the sets, with the
// members of q.wants, merged in thread order. The sets are made of
// q.candidates only (every vertex by default). Never throws.
struct into_request {
    orvik_graph_t *graph;
    int32_t k;
    int32_t max_iterations;
    double epsilon;
    int32_t n_samples;
    int32_t seed;
    bool want_hist;
    bool parallel;
    double *columns;
    int64_t max_entries;
    const orvik_progress_t *progress = nullptr;  // may be null
    int32_t threads = 0;  // the team of a parallel call (0: OpenMP's default)
    tally_wants wants = tally_wants();
    orvik_internal::candidate_list candidates = orvik_internal::candidate_list();
    bool rows_drawn = false;
};
int32_t sweep_into(const family &f, const into_request &q, double **flat, int32_t *length,
                   int64_t *total, set_tally *tally = nullptr) noexcept;

// One stride class of a sweep request (one_class): serial on the calling
// thread, or with a team when the request is parallel (of q.threads
// threads, 0 for OpenMP's default). Either way the histogram has the same
// bytes, a sampled class fits the same sets, and the rows reach q.rows in
// increasing row order on the calling thread. Never throws. Defined in
// orvik_sweep_class.cpp.
orvik_internal::sweep_result class_sweep(const family &f,
                                         const orvik_internal::sweep_request &q) noexcept;

struct core_result;  // orvik_sweep_count.h

// The team's part of class_sweep: the class cls of params fitted by every
// thread of one region (thread t of P on the class offset + stride * t
// modulo stride * P, or with a drawn list every P-th listed set from the
// t-th), the rows (rows may be null) handed on by thread 0 in order, the
// threads' histograms merged. Throws std::bad_alloc before the region only.
core_result run_class_team(enumerate_fn enumerate, const sweep_params &params, stride_class cls,
                           bool want_hist, row_fn rows, void *ctx,
                           orvik_progress::control *progress);

// The two families as the drivers see them. Defined by the family files.
const family &delta_engine();
const family &nabla_engine();

// The pair-array form of a flat routine's result; frees the flat array.
orvik_hist_pair_t *to_pairs(double *flat, int32_t length, int32_t *n_pairs);

/* ------------------------------------------------------ strided rows */

// Serial strided sweeps with orvik_fit, delivering rows to `rows` (may be
// null) instead of building a matrix. Same histogram result and hist_size
// semantics as orvik_delta_fit_strided_flat / orvik_nabla_fit_strided_flat;
// *num_sets (may be null) receives the total; progress and *status (may be
// null) as for the _progress routines; *why (may be null) the sweep_status,
// and a histogram of more than max_entries entries is refused. Defined in
// orvik_sweep_api.cpp.
using strided_rows_fn = double *(*)(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                    double epsilon, int32_t n_samples, int32_t seed,
                                    int32_t *hist_size, int64_t *num_sets, int32_t offset,
                                    int32_t stride, row_fn rows, void *ctx,
                                    const orvik_progress_t *progress, int32_t *status, int32_t *why,
                                    int64_t max_entries);
double *delta_strided_rows(orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon,
                           int32_t n_samples, int32_t seed, int32_t *hist_size, int64_t *num_sets,
                           int32_t offset, int32_t stride, row_fn rows, void *ctx,
                           const orvik_progress_t *progress, int32_t *status, int32_t *why,
                           int64_t max_entries);
double *nabla_strided_rows(orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon,
                           int32_t n_samples, int32_t seed, int32_t *hist_size, int64_t *num_sets,
                           int32_t offset, int32_t stride, row_fn rows, void *ctx,
                           const orvik_progress_t *progress, int32_t *status, int32_t *why,
                           int64_t max_entries);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_SWEEP_H */
