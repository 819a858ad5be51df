/*
 * orvik_sweep_api.cpp - the sweep routines the library offers: every
 * exported delta and nabla routine of orvik.h, the strided row cores and
 * run_sweep of orvik_internal.h. Each forwards to a driver of
 * orvik_sweep.cpp with its family (orvik_delta.cpp, orvik_nabla.cpp), so
 * what a routine does is written once for both families and a routine
 * differs from its sibling only by name and family.
 *
 * Invariants: a routine passes its arguments on unchanged; offset 0 and
 * stride 1 where it has no stride class; orvik_fit where it takes no fit
 * routine. No driver throws, so no exception leaves these functions.
 *
 * Thread safety: as the drivers: different records on different threads;
 * one record never by two calls at once.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_internal.h"
#include "orvik_sweep.h"

using orvik_sweep::delta_engine;
using orvik_sweep::nabla_engine;
using orvik_sweep::parallel_flat;
using orvik_sweep::parallel_pairs;
using orvik_sweep::serial_flat;
using orvik_sweep::serial_pairs;

namespace orvik_sweep ORVIK_HIDDEN {

// The driver stays serial, so rows is called on the calling thread. The arguments after
// max_entries keep their defaults: no tally is handed back and the sets are made of every vertex,
// so a caller with a candidate list or tally wishes has to go through run_sweep instead.
double *delta_strided_rows(orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon,
                           int32_t n_samples, int32_t seed, int32_t *hist_size, int64_t *num_sets,
                           int32_t offset, int32_t stride, row_fn rows, void *ctx,
                           const orvik_progress_t *progress, int32_t *status, int32_t *why,
                           int64_t max_entries) {
    // The 0 and nullptr stand for keep_multisets and multisets. The rows go to the callback in
    // place of a matrix, and the driver is never asked for both, so these two must stay off while
    // rows is passed.
    return serial_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, 0, nullptr, num_sets, orvik_fit, offset, stride, rows, ctx,
                       progress, status, why, max_entries);
}

// The signature must stay identical to the delta form, since strided_rows_fn is one pointer type
// for both and a caller may pick either through it.
double *nabla_strided_rows(orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon,
                           int32_t n_samples, int32_t seed, int32_t *hist_size, int64_t *num_sets,
                           int32_t offset, int32_t stride, row_fn rows, void *ctx,
                           const orvik_progress_t *progress, int32_t *status, int32_t *why,
                           int64_t max_entries) {
    // Arguments are matched by position and many neighbours share the type int32_t, so swapping
    // for example n_samples and seed would still compile and would only show as a different
    // sample.
    return serial_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, 0, nullptr, num_sets, orvik_fit, offset, stride, rows, ctx,
                       progress, status, why, max_entries);
}

}  // namespace ORVIK_HIDDEN

namespace orvik_internal ORVIK_HIDDEN {

namespace {

// A whole sweep, serial or with a team, into the request's columns.
sweep_result run_whole(const orvik_sweep::family &f, const sweep_request &q) noexcept {
    // The braces fill the first ten members of into_request in declaration order. Reordering that
    // struct, or inserting a member among those ten, can shift values without a compile error
    // where the types agree, as with n_samples and seed.
    orvik_sweep::into_request into = {q.graph,     q.k,          q.max_iterations, q.epsilon,
                                      q.n_samples, q.seed,       q.want_hist,      q.parallel,
                                      q.columns,   q.max_entries};
    // From here on each member has a default in into_request, so a forgotten copy compiles and
    // quietly falls back: no hook, OpenMP's own team size, no optional tally members, every
    // vertex, full-size columns. A member added to both request types needs its own line here.
    into.progress = q.progress;
    into.threads = q.threads;
    into.wants = q.wants;
    into.candidates = q.candidates;
    // This flag changes the layout of columns, not only its content. With 1000 sets of which 10
    // are drawn, value e of a row lies e * 10 entries after the first when the flag is set and e *
    // 1000 when it is not. The caller must have sized the matrix to match, with the count
    // drawn_sets gives for the same total, n_samples and seed.
    into.rows_drawn = q.rows_drawn;
    sweep_result r;
    // The driver writes the histogram, its length, the total and the tally straight into r, and
    // the returned status tells how to read them: a stopped call has no histogram, and its columns
    // may be partly written. Nothing is freed here, so r.flat passes to whoever receives the
    // result. The request's rows callback is not passed on; a whole sweep delivers rows through
    // columns only.
    r.status = orvik_sweep::sweep_into(f, into, &r.flat, &r.length, &r.total, &r.tally);
    return r;
}

}  // namespace

// Lets a caller learn which sets a sampled whole sweep will process before running it. The
// generator depends only on the seed and offset, so repeated calls with equal arguments give the
// same list. A first call with null sets yields the count, and a second can fill a buffer of that
// size.
int64_t drawn_sets(int64_t total, int32_t n_samples, int32_t seed, int64_t *sets) noexcept {
    // No sampling takes place for a count of zero or less, or for one that reaches the total: 10
    // samples of 10 sets means all 10. The total is then returned and sets is left unwritten, so
    // the caller must read that answer as the indices 0 to total - 1. Past this line n_samples is
    // at least 1 and total at least 2.
    if (n_samples <= 0 || n_samples >= total) return total;
    try {
        // Offset 0 with the whole total as share is the class 0 mod 1, where a stride position
        // equals the enumeration index, so the drawn positions can be handed out as set indices.
        // In the class 2 mod 5 position 3 would be set 17, and this shortcut would be wrong.
        const std::vector<int64_t> drawn = orvik_sweep::draw_sample_list(n_samples, seed, 0, total);
        // No buffer length is passed in, so sets must have room for every drawn index. The copy
        // runs only once the list is complete, so a failed allocation leaves sets untouched.
        if (sets) std::copy(drawn.begin(), drawn.end(), sets);
        // The length of the list is returned rather than n_samples, because the list holds
        // distinct positions and a position drawn twice counts once.
        return static_cast<int64_t>(drawn.size());
    } catch (...) {
        // The function is noexcept, so a std::bad_alloc that got past this handler would end the
        // process. A list length is never negative, which keeps -1 distinct from a drawn count.
        return -1;
    }
}

// Both branches are noexcept and report failure through the status in the result, so a caller has
// to look at that status before using the histogram.
sweep_result run_sweep(const sweep_request &q) noexcept {
    const orvik_sweep::family &f = traits_of(q.kind).engine();
    // A class request hands its rows to the callback in increasing row order, while a whole sweep
    // writes them into the columns matrix. The request goes on to class_sweep as it is, but is
    // copied member by member in run_whole.
    return q.one_class ? orvik_sweep::class_sweep(f, q) : run_whole(f, q);
}

}  // namespace ORVIK_HIDDEN

extern "C" {

/* ------------------------------------------------------------ delta */

ORVIK_API double *orvik_delta_fit_impl_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                            double epsilon, int32_t n_samples, int32_t seed,
                                            int32_t *hist_size, int32_t keep_multisets,
                                            double **multisets, int64_t *num_subgraphs,
                                            orvik_fit_fn fit, int32_t offset, int32_t stride) {
    // The caller's fit goes on unchanged, and a null one is replaced in the driver, not here. The
    // parallel drivers have no fit parameter, so a custom fit can only be used in a serial sweep.
    return serial_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_subgraphs, fit, offset, stride);
}

ORVIK_API double *orvik_delta_fit_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                       double epsilon, int32_t n_samples, int32_t seed,
                                       int32_t *hist_size, int32_t keep_multisets,
                                       double **multisets, int64_t *num_subgraphs) {
    // Offset 0 and stride 1 select every set, since index % 1 is 0 for any index.
    return serial_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_subgraphs, orvik_fit, 0, 1);
}

ORVIK_API double *orvik_delta_fit_strided_flat(orvik_graph_t *graph, int32_t k,
                                               int32_t max_iterations, double epsilon,
                                               int32_t n_samples, int32_t seed, int32_t *hist_size,
                                               int32_t keep_multisets, double **multisets,
                                               int64_t *num_subgraphs, int32_t offset,
                                               int32_t stride) {
    // Of 10 sets, stride 3 gives offset 0 the indices 0, 3, 6, 9, offset 1 the indices 1, 4, 7 and
    // offset 2 the indices 2, 5, 8, so unsampled runs over all offsets cover each set once. With
    // sampling each class draws its own list from seed + offset, so the runs together are not the
    // sample of the whole sweep.
    return serial_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_subgraphs, orvik_fit, offset,
                       stride);
}

ORVIK_API orvik_hist_pair_t *orvik_delta_fit(orvik_graph_t *graph, int32_t k,
                                             int32_t max_iterations, double epsilon,
                                             int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                             int32_t keep_multisets, double **multisets,
                                             int64_t *num_subgraphs) {
    // A null n_pairs turns the histogram off in this driver, which suits a caller who wants only
    // the matrix or the number of sets.
    return serial_pairs(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed, n_pairs,
                        keep_multisets, multisets, num_subgraphs, 0, 1);
}

ORVIK_API orvik_hist_pair_t *orvik_delta_fit_strided(orvik_graph_t *graph, int32_t k,
                                                     int32_t max_iterations, double epsilon,
                                                     int32_t n_samples, int32_t seed,
                                                     int32_t *n_pairs, int32_t keep_multisets,
                                                     double **multisets, int64_t *num_subgraphs,
                                                     int32_t offset, int32_t stride) {
    // Offset comes before stride, and a swap compiles: 1 and 3 turned round give offset 3 with
    // stride 1, an invalid class that matches no set.
    return serial_pairs(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed, n_pairs,
                        keep_multisets, multisets, num_subgraphs, offset, stride);
}

ORVIK_API double *orvik_delta_fit_omp_strided_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_subgraphs,
                                                   int32_t offset, int32_t stride) {
    // The team splits the class into finer ones. Offset 1 and stride 3 on two threads become 1 mod
    // 6 and 4 mod 6, that is 1, 7, 13 and 4, 10, 16. As serial_draws stays false, a sampled run is
    // not promised to match the serial sample.
    return parallel_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                         hist_size, keep_multisets, multisets, num_subgraphs, offset, stride);
}

ORVIK_API double *orvik_delta_fit_omp_sampled_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_subgraphs) {
    // The two null pointers are progress and status, given only to reach the last parameter. The
    // true is serial_draws, which makes the sample independent of the team size; dropping it would
    // tie this routine to the behaviour of the strided one.
    return parallel_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                         hist_size, keep_multisets, multisets, num_subgraphs, 0, 1, nullptr,
                         nullptr, true);
}

ORVIK_API orvik_hist_pair_t *orvik_delta_fit_omp(orvik_graph_t *graph, int32_t k,
                                                 int32_t max_iterations, double epsilon,
                                                 int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                                 int32_t keep_multisets, double **multisets,
                                                 int64_t *num_subgraphs) {
    // The parallel pair driver has no serial_draws parameter, so a sampled call that must agree
    // with the serial routine needs the sampled flat form.
    return parallel_pairs(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                          n_pairs, keep_multisets, multisets, num_subgraphs, 0, 1);
}

ORVIK_API orvik_hist_pair_t *orvik_delta_fit_omp_strided(orvik_graph_t *graph, int32_t k,
                                                         int32_t max_iterations, double epsilon,
                                                         int32_t n_samples, int32_t seed,
                                                         int32_t *n_pairs, int32_t keep_multisets,
                                                         double **multisets, int64_t *num_subgraphs,
                                                         int32_t offset, int32_t stride) {
    return parallel_pairs(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                          n_pairs, keep_multisets, multisets, num_subgraphs, offset, stride);
}

ORVIK_API double *orvik_delta_fit_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_subgraphs, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status) {
    // The two null pointers are the row callback and its context, since rows go to the matrix
    // here. The reason a histogram was not built is not asked for, so status tells a completed
    // sweep from a stopped one and nothing more.
    return serial_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_subgraphs, orvik_fit, offset,
                       stride, nullptr, nullptr, progress, status);
}

ORVIK_API double *orvik_delta_fit_omp_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_subgraphs, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status) {
    // Here progress and status follow stride directly, because the parallel driver takes no row
    // callback; the argument list of the serial form does not carry over.
    return parallel_flat(delta_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                         hist_size, keep_multisets, multisets, num_subgraphs, offset, stride,
                         progress, status);
}

/* ------------------------------------------------------------ nabla */

ORVIK_API double *orvik_nabla_fit_impl_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                            double epsilon, int32_t n_samples, int32_t seed,
                                            int32_t *hist_size, int32_t keep_multisets,
                                            double **multisets, int64_t *num_tuples,
                                            orvik_fit_fn fit, int32_t offset, int32_t stride) {
    // The count goes out through num_tuples, the same driver parameter that the delta routines
    // fill from num_subgraphs.
    return serial_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_tuples, fit, offset, stride);
}

ORVIK_API double *orvik_nabla_fit_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                       double epsilon, int32_t n_samples, int32_t seed,
                                       int32_t *hist_size, int32_t keep_multisets,
                                       double **multisets, int64_t *num_tuples) {
    // A refused matrix sets the caller's pointer to NULL in this family, but leaves it as it was
    // in the delta one. Code that serves both should set the pointer to null before the call.
    return serial_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_tuples, orvik_fit, 0, 1);
}

ORVIK_API double *orvik_nabla_fit_strided_flat(orvik_graph_t *graph, int32_t k,
                                               int32_t max_iterations, double epsilon,
                                               int32_t n_samples, int32_t seed, int32_t *hist_size,
                                               int32_t keep_multisets, double **multisets,
                                               int64_t *num_tuples, int32_t offset,
                                               int32_t stride) {
    return serial_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_tuples, orvik_fit, offset, stride);
}

ORVIK_API orvik_hist_pair_t *orvik_nabla_fit(orvik_graph_t *graph, int32_t k,
                                             int32_t max_iterations, double epsilon,
                                             int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                             int32_t keep_multisets, double **multisets,
                                             int64_t *num_tuples) {
    // Unlike its siblings, this one counts even when n_pairs is NULL.
    int32_t length = 0;
    // Passing the address of a local length means the driver always has somewhere to put the size
    // and so builds the histogram. Forwarding to serial_pairs would look tidier, but would skip
    // the histogram for a null n_pairs. The length starts at 0 so that the conversion below has a
    // defined value whatever the driver writes.
    double *flat = serial_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                               &length, keep_multisets, multisets, num_tuples, orvik_fit, 0, 1);
    // The conversion frees flat, so it must not be read or freed afterwards; the caller receives
    // only the pair array.
    return orvik_sweep::to_pairs(flat, length, n_pairs);
}

ORVIK_API double *orvik_nabla_fit_omp_sampled_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_tuples) {
    // The list is drawn once for the whole enumeration and then split over the team, which is why
    // this routine takes no offset or stride.
    return parallel_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                         hist_size, keep_multisets, multisets, num_tuples, 0, 1, nullptr, nullptr,
                         true);
}

ORVIK_API double *orvik_nabla_fit_omp_strided_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_tuples,
                                                   int32_t offset, int32_t stride) {
    // Splitting by residue keeps the threads' sets disjoint, so each row of the shared matrix has
    // one writer and needs no lock.
    return parallel_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                         hist_size, keep_multisets, multisets, num_tuples, offset, stride);
}

ORVIK_API orvik_hist_pair_t *orvik_nabla_fit_omp_strided(orvik_graph_t *graph, int32_t k,
                                                         int32_t max_iterations, double epsilon,
                                                         int32_t n_samples, int32_t seed,
                                                         int32_t *n_pairs, int32_t keep_multisets,
                                                         double **multisets, int64_t *num_tuples,
                                                         int32_t offset, int32_t stride) {
    // A null n_pairs skips the histogram here, as in the delta pair routines, whereas
    // orvik_nabla_fit still builds one.
    return parallel_pairs(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                          n_pairs, keep_multisets, multisets, num_tuples, offset, stride);
}

ORVIK_API orvik_hist_pair_t *orvik_nabla_fit_omp(orvik_graph_t *graph, int32_t k,
                                                 int32_t max_iterations, double epsilon,
                                                 int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                                 int32_t keep_multisets, double **multisets,
                                                 int64_t *num_tuples) {
    return parallel_pairs(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                          n_pairs, keep_multisets, multisets, num_tuples, 0, 1);
}

ORVIK_API double *orvik_nabla_fit_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_tuples, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status) {
    // The entry limit stays at the driver's default, as this signature offers no way to lower it.
    return serial_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                       hist_size, keep_multisets, multisets, num_tuples, orvik_fit, offset, stride,
                       nullptr, nullptr, progress, status);
}

ORVIK_API double *orvik_nabla_fit_omp_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_tuples, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status) {
    // Leaving serial_draws at false means that a sampled sweep with a progress hook does not use
    // the single serial list.
    return parallel_flat(nabla_engine(), graph, k, max_iterations, epsilon, n_samples, seed,
                         hist_size, keep_multisets, multisets, num_tuples, offset, stride, progress,
                         status);
}

}  // extern "C"
