/*
 * orvik_r_omp.cpp - the parallel .Call routines of orvik.graph: the
 * one-shot parallel fit and the two parallel sweeps, the whole sweep R
 * runs (serial or parallel, into an R matrix), the parallel fit with a
 * team size, and what OpenMP offers.
 *
 * A routine given a team size sets it for its call alone: it saves
 * omp_get_max_threads(), sets the size, runs the library and restores the
 * saved value at once, before any R allocation that could fail, so no
 * changed OpenMP setting outlives the call.
 *
 * They marshal and check their arguments exactly as the serial routines do
 * (orvik_r_util.h), but lay the sweep results out in their own way: the
 * histogram is R NULL when there is none, the multisets matrix has one
 * column per subgraph or tuple, and the count is a double.
 *
 * Thread safety: R calls these routines on its main thread. All argument
 * copies are complete before the library opens its parallel regions, and R
 * objects are made only after the library call has returned; no R API is
 * reached from a worker thread.
 */
#include "orvik_r_util.h"
#include "orvik_omp.h"

namespace {

const binding_labels fit_omp_labels = {"orvik_fit_omp", "malloc failed"};
const sweep_routine delta_omp_routine = {&delta_family, {"orvik_delta_fit_omp", "malloc failed"}};
const sweep_routine nabla_omp_routine = {&nabla_family, {"orvik_nabla_fit_omp", "malloc failed"}};

SEXP build_parallel_sweep_list(void *data) {
    const sweep_outcome *sweep = static_cast<const sweep_outcome *>(data);
    const char *const names[] = {"histogram", "multisets", sweep->count_name};
    SEXP list = PROTECT(alloc_named_list(names, 3));
    if (sweep->owned.pairs != nullptr)
        SET_VECTOR_ELT(
            list, 0,
            pairs_to_data_frame(static_cast<const orvik_hist_pair_t *>(sweep->owned.pairs),
                                sweep->n_pairs));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(static_cast<double>(sweep->count)));
    if (sweep->keep_multisets && sweep->owned.multisets != nullptr && sweep->count > 0) {
        /* the limits were checked before the sweep: m * count <= 2^31 - 1 */
        const R_xlen_t values = static_cast<R_xlen_t>(sweep->count) * sweep->n_edges;
        SEXP matrix = PROTECT(copy_double_vector(sweep->owned.multisets, values));
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = sweep->n_edges;
        INTEGER(dim)[1] = static_cast<int32_t>(sweep->count);
        Rf_setAttrib(matrix, R_DimSymbol, dim);
        SET_VECTOR_ELT(list, 1, matrix);
        UNPROTECT(2);
    }
    UNPROTECT(1);
    return list;
}

const sweep_layout parallel_layout = {true, build_parallel_sweep_list};

/* ------------------------------------------------------------ team size */

/* A team size from R: 0 leaves OpenMP's own, any other is the size. */
int32_t read_threads(SEXP x, const binding_labels &labels) {
    const int32_t threads = read_int(x, labels, "threads");
    if (threads < 0) fail_argument(labels, "threads", "must not be negative");
    return threads;
}

/* Sets the team size for one call; returns what end_team restores. */
int begin_team(int32_t threads) {
    const int saved = omp_get_max_threads();
    if (threads > 0) omp_set_num_threads(threads);
    return saved;
}

void end_team(int32_t threads, int saved) {
    if (threads > 0) omp_set_num_threads(saved);
}

/* --------------------------------------------------------- whole sweeps */

const binding_labels sweep_run_labels = {"orvik_sweep_run", "memory allocation failed"};
const binding_labels fit_threads_labels = {"orvik_fit_omp", "malloc failed"};

/* What C_orvik_sweep_run hands back besides the matrix. */
enum run_status : int32_t {
    /* 0..2 are the engine's sweep_status (a stopped run returns R NULL) */
    run_matrix_memory = 3 /* the multisets matrix could not be allocated */
};

struct matrix_request {
    int nrow;
    int ncol;
};

SEXP alloc_multisets(void *data) {
    const matrix_request *q = static_cast<const matrix_request *>(data);
    return Rf_allocMatrix(REALSXP, q->nrow, q->ncol);
}

SEXP refuse_allocation(SEXP, void *) {
    return R_NilValue;
}

struct run_outcome {
    owned_buffers owned; /* graph, pairs: the flat pair array */
    int32_t length;
    int64_t total;
    int32_t status;
    bool want_hist;
    SEXP multisets; /* protected by the routine, or R NULL */
};

SEXP build_run_list(void *data) {
    const run_outcome *run = static_cast<const run_outcome *>(data);
    static const char *const names[] = {"histogram", "multisets", "total", "status"};
    SEXP list = PROTECT(alloc_named_list(names, 4));
    const bool ok = run->status == orvik_sweep::status_ok;
    if (ok && run->want_hist)
        SET_VECTOR_ELT(list, 0, histogram_frame(run->length / 2, fill_from_flat, run->owned.pairs));
    if (ok) SET_VECTOR_ELT(list, 1, run->multisets);
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(static_cast<double>(run->total)));
    SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(run->status));
    UNPROTECT(1);
    return list;
}

}  // namespace

extern "C" {

attribute_hidden SEXP C_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                      SEXP vertex_weights, SEXP variant, SEXP max_iterations,
                                      SEXP epsilon, SEXP precompute) {
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights, variant,
                        max_iterations, epsilon, precompute, orvik_fit_omp_progress,
                        fit_omp_labels);
}

/* A whole sweep of either family as R runs it: the fourteen arguments of
   a sweep routine after the kind, then parallel (a flag), threads (0: the
   team OpenMP offers) and max_entries (the histogram's entry limit, a
   double). A kept multisets matrix is allocated first, total x m in R's
   column-major order, and filled by the library in place; when it cannot
   be had nothing runs. A sampled parallel sweep fits exactly the sets the
   serial one fits. Returns list(histogram, multisets, total, status):
   status 0 when the sweep ran to the end, 1 when a working allocation
   failed, 2 when the histogram holds more entries than max_entries, 3 when
   the matrix could not be allocated; histogram and multisets are NULL
   unless status is 0 (histogram also without compute_histogram). The sweep
   runs under a progress bar; R NULL when an interrupt stopped it (the
   library and this routine have freed what they held). */
attribute_hidden SEXP C_orvik_sweep_run(SEXP kind, SEXP n_vertices, SEXP sources, SEXP targets,
                                        SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram, SEXP parallel, SEXP threads,
                                        SEXP max_entries) {
    const binding_labels &labels = sweep_run_labels;
    const sweep_family &family = read_family(kind, labels);
    const sweep_args args = read_sweep_args(n_vertices, sources, targets, weights, vertex_weights,
                                            k, variant, max_iterations, epsilon, n_samples, seed,
                                            precompute, keep_multisets, compute_histogram, labels);
    const bool run_parallel = read_flag(parallel, labels, "parallel") != 0;
    const int32_t team = read_threads(threads, labels);
    const int64_t limit = read_entry_limit(max_entries, labels);
    const bool keep = args.keep_multisets != 0;
    const int32_t m = args.edges.n_edges;
    const int64_t total = family.count(args.edges.n_vertices, args.k);
    if (total < 0) fail_argument(labels, family.count_words, "exceeds the 64-bit range");
    if (keep) check_multisets_limits(total, m, true, labels, family.count_words);

    const double units = progress_units(total, args.n_samples, 0, 1);
    r_progress progress;
    r_progress_begin(&progress, family.title, family.units, units, units, args.k > 0);

    SEXP token = PROTECT(R_MakeUnwindCont());
    run_outcome run = {
        {nullptr, nullptr, nullptr, nullptr}, 0,         total, orvik_sweep::status_ok,
        args.compute_histogram != 0,          R_NilValue};
    if (keep) {
        matrix_request q = {static_cast<int>(total), m};
        run.multisets = R_tryCatchError(alloc_multisets, &q, refuse_allocation, nullptr);
        if (run.multisets == R_NilValue) {
            r_progress_end(&progress);
            run.status = run_matrix_memory;
            SEXP result = build_run_list(&run);
            UNPROTECT(1);
            return result;
        }
    }
    PROTECT(run.multisets);
    run.owned.graph = build_graph(args.edges, args.variant, args.precompute, labels);
    orvik_sweep::into_request request = {run.owned.graph,
                                         args.k,
                                         args.max_iterations,
                                         args.epsilon,
                                         args.n_samples,
                                         args.seed,
                                         run.want_hist,
                                         run_parallel,
                                         keep && total > 0 && m > 0 ? REAL(run.multisets) : nullptr,
                                         limit};
    request.progress = &progress.hook;
    double *flat = nullptr;
    const int saved = begin_team(team);
    run.status = orvik_sweep::sweep_into(family.engine(), request, &flat, &run.length, &run.total);
    end_team(team, saved);
    r_progress_end(&progress);
    run.owned.pairs = flat;
    if (run.status == orvik_sweep::status_stopped) {
        /* the library kept nothing; the matrix is dropped with its protection */
        release_owned(&run.owned, FALSE);
        UNPROTECT(2);
        return R_NilValue;
    }
    SEXP result = build_then_release(build_run_list, &run, &run.owned, token);
    UNPROTECT(2);
    return result;
}

/* The parallel one-shot fit with a team size (0: the team OpenMP offers),
   under a progress bar; R NULL when an interrupt stopped it. */
int32_t fit_team = 0;

int32_t fit_omp_with_team(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                          int32_t *iterations, double *delta, const orvik_progress_t *progress) {
    const int saved = begin_team(fit_team);
    const int32_t status =
        orvik_fit_omp_progress(graph, max_iterations, epsilon, iterations, delta, progress);
    end_team(fit_team, saved);
    return status;
}

attribute_hidden SEXP C_orvik_fit_omp_threads(SEXP n_vertices, SEXP sources, SEXP targets,
                                              SEXP weights, SEXP vertex_weights, SEXP variant,
                                              SEXP max_iterations, SEXP epsilon, SEXP precompute,
                                              SEXP threads) {
    fit_team = read_threads(threads, fit_threads_labels);
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights, variant,
                        max_iterations, epsilon, precompute, fit_omp_with_team, fit_threads_labels);
}

/* What OpenMP offers this process: c(max_threads, num_procs, thread_limit,
   openmp), integers; openmp is 1 when the package was built with OpenMP. */
attribute_hidden SEXP C_orvik_omp_info(void) {
    SEXP info = PROTECT(Rf_allocVector(INTSXP, 4));
    INTEGER(info)[0] = omp_get_max_threads();
    INTEGER(info)[1] = omp_get_num_procs();
    INTEGER(info)[2] = omp_get_thread_limit();
#ifdef _OPENMP
    INTEGER(info)[3] = 1;
#else
    INTEGER(info)[3] = 0;
#endif
    UNPROTECT(1);
    return info;
}

attribute_hidden SEXP C_delta_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                            SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                            SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                            SEXP seed, SEXP precompute, SEXP keep_multisets,
                                            SEXP compute_histogram) {
    return whole_sweep(delta_omp_routine, parallel_layout, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_nabla_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                            SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                            SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                            SEXP seed, SEXP precompute, SEXP keep_multisets,
                                            SEXP compute_histogram) {
    return whole_sweep(nabla_omp_routine, parallel_layout, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

} /* extern "C" */
