/*
 * orvik_r_sweep.cpp - the sweep .Call routines: the whole sweeps of the
 * library's own layouts (serial: one set per row, the count an integer;
 * parallel: one set per column, the count a double), the whole sweep R
 * runs into an R matrix (C_orvik_sweep_run), the shards (one stride class,
 * their rows kept in R or written to a rows file as they are fitted), and
 * the count of sets.
 *
 * Every routine reads and checks all its arguments first, then runs the
 * library under a progress bar, then builds its result inside
 * R_UnwindProtect so the record and the library's buffers are released on
 * every exit. A sweep that an interrupt stopped returns R NULL.
 *
 * Thread safety: R calls these routines on its main thread. All argument
 * copies are complete before the library opens its parallel regions, and R
 * objects are made only after the library call has returned.
 */
#include "orvik_r.h"
#include "orvik_r_progress.h"
#include "orvik_store.h"
#include "orvik_store_internal.h"

#include <stdio.h>
#include <string.h>

using namespace orvik_r;
using orvik_internal::kind_traits;

namespace {

const char kAllocReason[] = "memory allocation failed";
const char kMallocReason[] = "malloc failed";

const binding_labels delta_labels = {"orvik_delta_fit", kAllocReason};
const binding_labels nabla_labels = {"orvik_nabla_fit", kAllocReason};
const binding_labels delta_omp_labels = {"orvik_delta_fit_omp", kMallocReason};
const binding_labels nabla_omp_labels = {"orvik_nabla_fit_omp", kMallocReason};
const binding_labels delta_strided_labels = {"orvik_delta_fit_strided", kAllocReason};
const binding_labels nabla_strided_labels = {"orvik_nabla_fit_strided", kAllocReason};
const binding_labels shard_run_labels = {"orvik_shard_run", kAllocReason};
const binding_labels sweep_run_labels = {"orvik_sweep_run", kAllocReason};
const binding_labels count_labels = {"orvik_sweep_count", kAllocReason};

const kind_traits &delta_kind = orvik_internal::traits_of(orvik_internal::sweep_kind::delta);
const kind_traits &nabla_kind = orvik_internal::traits_of(orvik_internal::sweep_kind::nabla);

/* ------------------------------------------------------- whole sweeps */

/* A strided flat sweep with a progress hook (orvik.h). */
typedef double *(*progress_sweep_fn)(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                     double epsilon, int32_t n_samples, int32_t seed,
                                     int32_t *hist_size, int32_t keep_multisets, double **multisets,
                                     int64_t *count, int32_t offset, int32_t stride,
                                     const orvik_progress_t *progress, int32_t *status);

/* The public routines of a kind the library's layouts run, serial and
   parallel; row i is sweep kind i, as in kKinds. */
struct layout_routines {
    progress_sweep_fn serial;
    progress_sweep_fn parallel;
};
const layout_routines kLayoutRoutines[] = {
    {orvik_delta_fit_strided_flat_progress, orvik_delta_fit_omp_strided_flat_progress},
    {orvik_nabla_fit_strided_flat_progress, orvik_nabla_fit_omp_strided_flat_progress},
};
static_assert(sizeof kLayoutRoutines / sizeof kLayoutRoutines[0] == orvik_internal::kKindCount,
              "kLayoutRoutines: one row per sweep kind");

/* A whole sweep's outcome: the record, the pair array, the multisets
   matrix (count rows x m, row-major) and the count. */
struct sweep_outcome {
    owned_buffers owned;
    int32_t n_pairs;
    int64_t count;
    int32_t n_edges;
    bool keep_multisets;
    const char *count_name;
};

SEXP build_serial_sweep_list(void *data) {
    const sweep_outcome *sweep = static_cast<const sweep_outcome *>(data);
    const orvik_hist_pair_t *pairs = static_cast<const orvik_hist_pair_t *>(sweep->owned.pairs);
    if (!sweep->keep_multisets) {
        static const char *const names[] = {"histogram"};
        SEXP list = PROTECT(alloc_named_list(names, 1));
        SET_VECTOR_ELT(list, 0, pairs_to_data_frame(pairs, sweep->n_pairs));
        UNPROTECT(1);
        return list;
    }
    const char *const names[] = {"histogram", "multisets", sweep->count_name};
    SEXP list = PROTECT(alloc_named_list(names, 3));
    SET_VECTOR_ELT(list, 0, pairs_to_data_frame(pairs, sweep->n_pairs));
    if (sweep->owned.multisets != nullptr && sweep->count > 0)
        SET_VECTOR_ELT(list, 1,
                       transposed_matrix(sweep->owned.multisets, sweep->count, sweep->n_edges));
    else
        SET_VECTOR_ELT(list, 1, Rf_allocMatrix(REALSXP, 0, 0));
    /* the count was checked against int32 before the sweep ran */
    SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(static_cast<int32_t>(sweep->count)));
    UNPROTECT(1);
    return list;
}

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

/* The common body of the four whole-sweep routines: marshal the fourteen
   arguments, build the source graph, run the kind's serial or parallel
   sweep (offset 0, stride 1) under a progress bar, return the layout's
   result list, or R NULL when an interrupt stopped the sweep (the library
   has freed its histogram and matrix; the record is freed here). */
SEXP whole_sweep(const kind_traits &kind, bool parallel, const binding_labels &labels,
                 SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights, SEXP vertex_weights,
                 SEXP k, SEXP variant, SEXP max_iterations, SEXP epsilon, SEXP n_samples, SEXP seed,
                 SEXP precompute, SEXP keep_multisets, SEXP compute_histogram) {
    const sweep_args args = read_sweep_args(n_vertices, sources, targets, weights, vertex_weights,
                                            k, variant, max_iterations, epsilon, n_samples, seed,
                                            precompute, keep_multisets, compute_histogram, labels);
    const bool keep = args.keep_multisets != 0;
    const int64_t total = kind.count(args.edges.n_vertices, args.k);
    if (keep)
        check_multisets_limits(total, args.edges.n_edges, !parallel, labels, kind.count_words);
    const double units = progress_units(total, args.n_samples, 0, 1);
    r_progress progress;
    r_progress_begin(&progress, kind.title, kind.units, units, units, args.k > 0);

    SEXP token = PROTECT(R_MakeUnwindCont());
    sweep_outcome sweep = {
        {nullptr, nullptr, nullptr, nullptr}, 0, 0, args.edges.n_edges, keep, kind.count_name};
    sweep.owned.graph = build_graph(args.edges, args.variant, args.precompute, labels);
    const layout_routines &routines = kLayoutRoutines[static_cast<int32_t>(kind.kind)];
    const progress_sweep_fn run = parallel ? routines.parallel : routines.serial;
    int32_t hist_size = 0;
    int32_t status = ORVIK_COMPLETED;
    double *flat = run(sweep.owned.graph, args.k, args.max_iterations, args.epsilon, args.n_samples,
                       args.seed, args.compute_histogram ? &hist_size : nullptr,
                       args.keep_multisets, keep ? &sweep.owned.multisets : nullptr,
                       keep || parallel ? &sweep.count : nullptr, 0, 1, &progress.hook, &status);
    r_progress_end(&progress);
    if (status == ORVIK_STOPPED) {
        release_owned(&sweep.owned, FALSE);
        UNPROTECT(1);
        return R_NilValue;
    }
    /* the pair form the layouts read; a failed conversion is a failed
       histogram, as when the sweep itself runs out of memory */
    sweep.owned.pairs = orvik_hist_flat_to_pairs(flat, hist_size, &sweep.n_pairs);
    free(flat);
    SEXP result = build_then_release(parallel ? build_parallel_sweep_list : build_serial_sweep_list,
                                     &sweep, &sweep.owned, token);
    UNPROTECT(1);
    return result;
}

/* --------------------------------------------------- the sweep R runs */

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
    SEXP set_index; /* protected by the routine, or R NULL */
    orvik_sweep::convergence_tally convergence;
    SEXP summary;   /* the edges' and vertices' summary records (protected), or R NULL */
    double summary_sets; /* the sets they counted */
    int64_t n_digests;
};

/* The convergence count of a run, as every sweep list ends: the sets that
   did not converge (a double) and the most passes a set took. */
void set_convergence(SEXP list, R_xlen_t at, const orvik_sweep::convergence_tally &c) {
    SET_VECTOR_ELT(list, at, Rf_ScalarReal(static_cast<double>(c.unconverged)));
    SET_VECTOR_ELT(list, at + 1, Rf_ScalarInteger(c.max_passes));
}

SEXP build_run_list(void *data) {
    const run_outcome *run = static_cast<const run_outcome *>(data);
    static const char *const names[] = {"histogram",  "multisets",   "total",
                                        "status",     "set_index",   "unconverged",
                                        "max_passes", "summary",     "digest_sets",
                                        "digests"};
    SEXP list = PROTECT(alloc_named_list(names, 10));
    if (run->status == orvik_internal::status_ok)
        set_digest_fields(list, 8, run->owned.digests, run->n_digests);
    const bool ok = run->status == orvik_internal::status_ok;
    if (ok && run->want_hist)
        SET_VECTOR_ELT(list, 0, histogram_frame(run->length / 2, fill_from_flat, run->owned.pairs));
    if (ok) SET_VECTOR_ELT(list, 1, run->multisets);
    if (ok && run->summary != R_NilValue) {
        set_summary_sets(run->summary, run->summary_sets);
        SET_VECTOR_ELT(list, 7, run->summary);
    }
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(static_cast<double>(run->total)));
    SET_VECTOR_ELT(list, 3, Rf_ScalarInteger(run->status));
    if (ok) SET_VECTOR_ELT(list, 4, run->set_index);
    if (ok) set_convergence(list, 5, run->convergence);
    UNPROTECT(1);
    return list;
}

/* The 1-based sets behind the kept rows of a whole sweep: every set, or a
   sampled sweep's drawn ones in enumeration order. The list is drawn into
   a buffer no R allocation can leak. */
SEXP new_set_index(int64_t total, int64_t rows, int32_t n_samples, int32_t seed,
                   const binding_labels &labels) {
    SEXP index = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows)));
    double *out = REAL(index);
    if (rows == total) {
        for (int64_t i = 0; i < rows; ++i) out[i] = static_cast<double>(i + 1);
        UNPROTECT(1);
        return index;
    }
    int64_t *drawn = static_cast<int64_t *>(malloc_elements(static_cast<size_t>(n_samples),
                                                            sizeof(int64_t)));
    const int64_t got = drawn ? orvik_internal::drawn_sets(total, n_samples, seed, drawn) : -1;
    if (got == rows)
        for (int64_t i = 0; i < rows; ++i) out[i] = static_cast<double>(drawn[i] + 1);
    free(drawn);
    if (got != rows) fail_allocation(labels);
    UNPROTECT(1);
    return index;
}

/* Runs the whole sweep q into run: the library's result (whose tally
   holds C++ containers) lives only in this frame, never in one an R error
   could leave. */
void run_library_sweep(const orvik_internal::sweep_request &q, run_outcome *run) {
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    run->owned.pairs = r.flat;
    run->length = r.length;
    run->total = r.total;
    run->status = r.status;
    run->convergence = r.tally.convergence;
    if (run->summary != R_NilValue && r.status == orvik_internal::status_ok) {
        encode_summaries(r.tally, q.graph->n_edges, q.graph->n_vertices, RAW(run->summary));
        run->summary_sets = static_cast<double>(r.tally.summaries.edges.sets);
    }
    if (run->status == orvik_internal::status_ok &&
        !take_digests(r.tally.digests, &run->owned, &run->n_digests))
        run->status = orvik_internal::status_memory;
}

/* ------------------------------------------------------------- shards */

/* Where the row callback stores the rows it is handed: indices and
   values, row-major, at most capacity rows. */
struct shard_rows {
    int64_t *index;
    double *values;
    int64_t capacity;
    int64_t count;
    int32_t n_edges;
};

void store_shard_row(void *ctx, int64_t row, const double *values) {
    shard_rows *rows = static_cast<shard_rows *>(ctx);
    if (rows->count >= rows->capacity)
        return; /* cannot happen: the capacity bounds the processed sets */
    rows->index[rows->count] = row;
    if (rows->n_edges > 0)
        memcpy(rows->values + rows->count * rows->n_edges, values,
               static_cast<size_t>(rows->n_edges) * sizeof(double));
    rows->count += 1;
}

/* Where a shard that writes its rows to a file delivers them: straight to
   the file's writer, record by record, so no row is held in memory. The
   first failed append (a full disk, a quota, a file size limit) is kept
   here, and the shard's hook (poll_rows_sink, wrapping the progress bar's)
   then asks the sweep to stop at its next check, right after this set: a
   shard never fits its remaining sets for a file that can no longer take
   their rows. Plain data, like the r_progress it wraps. */
struct rows_sink {
    orvik_store_rows_writer_t *writer;
    int status; /* ORVIK_STORE_OK until an append fails */
    orvik_progress_t hook;
    const orvik_progress_t *inner; /* the progress bar's hook */
};

void write_shard_row(void *ctx, int64_t row, const double *values) {
    rows_sink *sink = static_cast<rows_sink *>(ctx);
    if (sink->status != ORVIK_STORE_OK) return;
    sink->status = orvik_store_rows_append(sink->writer, row, values);
}

int poll_rows_sink(void *ctx, int64_t done) {
    const rows_sink *sink = static_cast<const rows_sink *>(ctx);
    if (sink->status != ORVIK_STORE_OK) return 1;
    return sink->inner->poll != nullptr ? sink->inner->poll(sink->inner->ctx, done) : 0;
}

void begin_rows_sink(rows_sink *sink, orvik_store_rows_writer_t *writer,
                     const r_progress *progress) {
    sink->writer = writer;
    sink->status = ORVIK_STORE_OK;
    sink->inner = &progress->hook;
    sink->hook.poll = poll_rows_sink;
    sink->hook.ctx = sink;
}

/* The rows file a shard writes: its final name and header (n_rows is
   counted by the writer). */
struct rows_target {
    const char *path;
    orvik_store_rows_header_t header;
    const char *hist_path; /* the shard's histogram file, written with the rows */
};

/* A shard as read from its arguments: the kind, the sweep, its stride
   class, the histogram entry limit, whether the list ends with the run's
   status, and where its rows go (kept in R: keep; to a file: file). */
struct shard_job {
    const kind_traits *kind;
    const binding_labels *labels;
    sweep_args args;
    int32_t offset;
    int32_t stride;
    int64_t max_entries;
    bool with_status;
    bool keep;
    int64_t bound; /* the rows a kept shard can have */
    rows_target *file;
    bool parallel;   /* the class runs with a team (rows still in order here) */
    int32_t threads; /* its size, 0 for OpenMP's default */
    bool summaries; /* the edges' and vertices' summaries are kept */
    bool digests;    /* the list ends with the sets' digests */
    orvik_internal::candidate_list candidates; /* every vertex unless given */
};

/* The number of sets of the whole sweep a job is a class of. */
int64_t job_total(const shard_job &job) {
    return job.kind->count(job.candidates.pool(job.args.edges.n_vertices), job.args.k);
}

struct shard_outcome {
    owned_buffers owned; /* pairs: flat pair array; rows, multisets: the shard's rows */
    int32_t hist_size;
    int64_t total;
    int64_t n_rows;
    int32_t n_edges;
    bool keep_multisets;
    const char *count_name;
    int32_t status;   /* the orvik_internal::status of the run */
    bool with_status; /* the list ends with it */
    bool to_file;     /* the rows went to a file: the list ends with rows_file, hist_file */
    int rows_status;  /* the rows file's ORVIK_STORE_* status */
    int hist_status;  /* the histogram file's ORVIK_STORE_* status */
    orvik_sweep::convergence_tally convergence;
    SEXP summary;     /* the edges' and vertices' summary records (protected), or R NULL */
    double summary_sets; /* the sets they counted */
    bool digests;     /* the list ends with digest_sets and digests */
    int64_t n_digests;
};

/* A shard's list with its summary records appended when it kept them
   (lists with a status only: the routines that take summaries). */
SEXP with_summary(SEXP list, const shard_outcome *shard) {
    if (shard->summary == R_NilValue) return list;
    PROTECT(list);
    const R_xlen_t n = XLENGTH(list);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n + 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n + 1));
    SEXP old = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < n; ++i) {
        SET_VECTOR_ELT(out, i, VECTOR_ELT(list, i));
        SET_STRING_ELT(names, i, STRING_ELT(old, i));
    }
    if (shard->status == orvik_internal::status_ok) {
        set_summary_sets(shard->summary, shard->summary_sets);
        SET_VECTOR_ELT(out, n, shard->summary);
    }
    SET_STRING_ELT(names, n, Rf_mkChar("summary"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(3);
    return out;
}

SEXP build_shard_lists(const shard_outcome *shard);

SEXP build_shard_list(void *data) {
    const shard_outcome *shard = static_cast<const shard_outcome *>(data);
    SEXP list = with_summary(build_shard_lists(shard), shard);
    return shard->digests ? append_digest_fields(list, shard->owned.digests, shard->n_digests)
                          : list;
}

SEXP build_shard_lists(const shard_outcome *shard) {
    const int32_t n_pairs = shard->hist_size / 2;
    if (shard->to_file) {
        const char *const names[] = {"histogram", shard->count_name, "status",    "rows_file",
                                     "hist_file", "unconverged",     "max_passes"};
        SEXP list = PROTECT(alloc_named_list(names, 7));
        set_convergence(list, 5, shard->convergence);
        SET_VECTOR_ELT(list, 0, histogram_frame(n_pairs, fill_from_flat, shard->owned.pairs));
        SET_VECTOR_ELT(list, 1, Rf_ScalarReal(static_cast<double>(shard->total)));
        SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(shard->status));
        if (shard->rows_status != ORVIK_STORE_OK)
            SET_VECTOR_ELT(list, 3, Rf_mkString(orvik_store_status_message(shard->rows_status)));
        if (shard->hist_status != ORVIK_STORE_OK)
            SET_VECTOR_ELT(list, 4, Rf_mkString(orvik_store_status_message(shard->hist_status)));
        UNPROTECT(1);
        return list;
    }
    /* a list with its status ends with the convergence count */
    if (!shard->keep_multisets) {
        const char *const names[] = {"histogram", shard->count_name, "status", "unconverged",
                                     "max_passes"};
        SEXP list = PROTECT(alloc_named_list(names, shard->with_status ? 5 : 2));
        SET_VECTOR_ELT(list, 0, histogram_frame(n_pairs, fill_from_flat, shard->owned.pairs));
        SET_VECTOR_ELT(list, 1, Rf_ScalarReal(static_cast<double>(shard->total)));
        if (shard->with_status) SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(shard->status));
        if (shard->with_status) set_convergence(list, 3, shard->convergence);
        UNPROTECT(1);
        return list;
    }
    const char *const names[] = {"histogram", "rows",        "multisets", shard->count_name,
                                 "status",    "unconverged", "max_passes"};
    SEXP list = PROTECT(alloc_named_list(names, shard->with_status ? 7 : 4));
    SET_VECTOR_ELT(list, 0, histogram_frame(n_pairs, fill_from_flat, shard->owned.pairs));
    SEXP rows = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(shard->n_rows));
    SET_VECTOR_ELT(list, 1, rows);
    for (int64_t i = 0; i < shard->n_rows; ++i)
        REAL(rows)[i] = static_cast<double>(shard->owned.rows[i]);
    SET_VECTOR_ELT(list, 2,
                   transposed_matrix(shard->owned.multisets, shard->n_rows, shard->n_edges));
    SET_VECTOR_ELT(list, 3, Rf_ScalarReal(static_cast<double>(shard->total)));
    if (shard->with_status) SET_VECTOR_ELT(list, 4, Rf_ScalarInteger(shard->status));
    if (shard->with_status) set_convergence(list, 5, shard->convergence);
    UNPROTECT(1);
    return list;
}

/* Read: the vertices a sweep takes its sets from: R NULL for every vertex,
   or 0-based ids, ascending and distinct, within 0..n-1. The list points
   into the argument, which stays protected for the whole call and which the
   library only reads. */
orvik_internal::candidate_list read_candidates(SEXP vids, int32_t n_vertices,
                                               const binding_labels &labels) {
    orvik_internal::candidate_list list;
    if (vids == R_NilValue) return list;
    if (TYPEOF(vids) != INTSXP || XLENGTH(vids) > n_vertices)
        fail_argument(labels, "vids", "must be NULL or an integer vector of vertex ids");
    const int32_t count = static_cast<int32_t>(XLENGTH(vids));
    const int *ids = INTEGER(vids);
    for (int32_t i = 0; i < count; ++i) {
        if (ids[i] == NA_INTEGER || ids[i] < 0 || ids[i] >= n_vertices)
            fail_argument(labels, "vids", "must hold vertex ids from 0 to n_vertices - 1");
        if (i > 0 && ids[i] <= ids[i - 1])
            fail_argument(labels, "vids", "must be ascending and distinct");
    }
    list.ids = ids;
    list.count = count;
    return list;
}

/* Read: the stride class of a shard, 0 <= offset < stride. */
void read_stride_class(SEXP offset_arg, SEXP stride_arg, const binding_labels &labels,
                       int32_t *offset, int32_t *stride) {
    *offset = read_int(offset_arg, labels, "offset");
    *stride = read_int(stride_arg, labels, "stride");
    if (*stride < 1) fail_argument(labels, "stride", "must be at least 1");
    if (*offset < 0 || *offset >= *stride)
        fail_argument(labels, "offset", "must lie in 0..stride-1");
}

/* Admit: the sizes a shard's result must fit, checked before it runs: the
   rows file's header, or the rows kept in R. */
void admit_shard(shard_job *job) {
    const binding_labels &labels = *job->labels;
    const int64_t total = job_total(*job);
    if (job->file) {
        orvik_store_rows_header_t &header = job->file->header;
        header.m = job->args.edges.n_edges;
        header.n_sets = total;
        header.k = job->args.k;
        header.shard = job->offset + 1;
        header.shards = job->stride;
        if (total < 0) fail_argument(labels, job->kind->count_words, "exceeds the 64-bit range");
    }
    if (job->keep) {
        if (total < 0) fail_argument(labels, job->kind->count_words, "exceeds the 64-bit range");
        job->bound =
            orvik_internal::sets_of_class(total, job->args.n_samples, job->offset, job->stride);
        check_multisets_limits(job->bound, job->args.edges.n_edges, true, labels,
                               "number of shard rows");
    }
}

/* A shard of several shows its number in its bar's name, and the first one
   gives the estimate for all of them (in-process shards run one after
   another); R hands each shard about n_samples / stride draws. */
void begin_shard_progress(const shard_job &job, r_progress *progress) {
    const int64_t whole = job_total(job);
    char name[96];
    if (job.stride > 1)
        snprintf(name, sizeof name, "%s, shard %d of %d", job.kind->title, job.offset + 1,
                 job.stride);
    else
        snprintf(name, sizeof name, "%s", job.kind->title);
    double all_units = progress_units(whole, 0, 0, 1);
    if (job.args.n_samples > 0 && static_cast<double>(job.args.n_samples) * job.stride < all_units)
        all_units = static_cast<double>(job.args.n_samples) * job.stride;
    r_progress_begin(progress, name, job.kind->units,
                     progress_units(whole, job.args.n_samples, job.offset, job.stride), all_units,
                     job.args.k > 0 && job.offset == 0);
}

/* Run: the shard's class, serially or with the job's team; its rows
   reach the kept buffers or the file's writer (sink, with its own hook;
   NULL without a file) on the calling thread, in increasing order. */
void run_shard_class(const shard_job &job, shard_outcome *shard, shard_rows *rows,
                     rows_sink *sink, r_progress *progress) {
    orvik_internal::sweep_request q;
    q.kind = job.kind->kind;
    q.graph = shard->owned.graph;
    q.k = job.args.k;
    q.max_iterations = job.args.max_iterations;
    q.epsilon = job.args.epsilon;
    q.n_samples = job.args.n_samples;
    q.seed = job.args.seed;
    q.one_class = true;
    q.offset = job.offset;
    q.stride = job.stride;
    q.parallel = job.parallel;
    q.threads = job.threads;
    q.want_hist = job.args.compute_histogram != 0;
    q.rows = job.keep ? store_shard_row : (sink ? write_shard_row : nullptr);
    q.ctx = job.keep ? static_cast<void *>(rows) : static_cast<void *>(sink);
    q.max_entries = job.max_entries;
    q.progress = sink ? &sink->hook : &progress->hook;
    q.wants.edge_summaries = job.summaries;
    q.wants.vertex_summaries = job.summaries;
    q.wants.digests = job.digests;
    q.candidates = job.candidates;
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    shard->owned.pairs = r.flat;
    shard->hist_size = r.length;
    shard->total = r.total;
    shard->status = r.status;
    shard->convergence = r.tally.convergence;
    if (shard->summary != R_NilValue && r.status == orvik_internal::status_ok) {
        encode_summaries(r.tally, job.args.edges.n_edges, job.args.edges.n_vertices,
                         RAW(shard->summary));
        shard->summary_sets = static_cast<double>(r.tally.summaries.edges.sets);
    }
    if (shard->status == orvik_internal::status_ok &&
        !take_digests(r.tally.digests, &shard->owned, &shard->n_digests))
        shard->status = orvik_internal::status_memory;
}

/* Publish: R NULL for a stopped shard; a failed one is an error unless the
   list reports its status; otherwise the result list. */
SEXP publish_shard(const shard_job &job, shard_outcome *shard, SEXP token) {
    if (shard->status == orvik_internal::status_stopped) {
        release_owned(&shard->owned, FALSE);
        return R_NilValue;
    }
    if (shard->status != orvik_internal::status_ok && !job.with_status) {
        release_owned(&shard->owned, FALSE);
        if (shard->status == orvik_internal::status_too_many_values)
            fail_too_many_values(*job.labels);
        fail_allocation(*job.labels);
    }
    return build_then_release(build_shard_list, shard, &shard->owned, token);
}

/* The histogram file of a shard whose rows file was just committed: the
   two files are the shard's, both or neither. Its header is the rows
   file's sweep (kind, k, shard, shards, fingerprint, sets). When it cannot
   be written the rows file goes too, so that no shard is ever left with
   rows and no histogram; R reports hist_status and writes nothing. */
void commit_shard_histogram(const shard_job &job, shard_outcome *shard) {
    const orvik_store_rows_header_t &rows = job.file->header;
    orvik_store_header_t h;
    memset(&h, 0, sizeof h);
    memcpy(h.kind, rows.kind, sizeof h.kind);
    memcpy(h.fingerprint, rows.fingerprint, sizeof h.fingerprint);
    h.k = rows.k;
    h.shard = rows.shard;
    h.shards = rows.shards;
    h.n_sets = rows.n_sets;
    h.flags = ORVIK_STORE_FLAG_SETS_KNOWN;
    h.convergence_known = 1;
    h.unconverged = shard->convergence.unconverged;
    h.max_passes = shard->convergence.max_passes;
    const orvik_hist_pair_t *pairs = static_cast<const orvik_hist_pair_t *>(shard->owned.pairs);
    shard->hist_status = orvik_store_write_pairs(job.file->hist_path, &h, pairs, shard->hist_size / 2);
    if (shard->hist_status != ORVIK_STORE_OK) remove(job.file->path);
}

/* The common body of the shard routines, once its job is read and
   admitted. The rows file, when there is one, is opened last: from there
   to its commit or discard nothing can raise an R error, so the writer
   (plain malloc'd memory and a FILE) never leaks. It is committed only
   when the run completed, discarded otherwise. */
SEXP shard_sweep(const shard_job &job) {
    r_progress progress;
    begin_shard_progress(job, &progress);
    SEXP token = PROTECT(R_MakeUnwindCont());
    shard_outcome shard = {{nullptr, nullptr, nullptr, nullptr, nullptr},
                           0,
                           0,
                           0,
                           job.args.edges.n_edges,
                           job.keep,
                           job.kind->count_name,
                           orvik_internal::status_ok,
                           job.with_status,
                           job.file != nullptr,
                           ORVIK_STORE_OK,
                           ORVIK_STORE_OK,
                           orvik_sweep::convergence_tally(),
                           R_NilValue,
                           0,
                           job.digests,
                           0};
    shard.summary = job.summaries
                        ? alloc_summary(job.args.edges.n_edges, job.args.edges.n_vertices)
                        : R_NilValue;
    PROTECT(shard.summary);
    shard.owned.graph =
        build_graph(job.args.edges, job.args.variant, job.args.precompute, *job.labels);
    orvik_store_rows_writer_t *writer = nullptr;
    if (job.file) {
        shard.rows_status = orvik_store_rows_begin(job.file->path, &job.file->header, &writer);
        if (shard.rows_status != ORVIK_STORE_OK) {
            r_progress_end(&progress);
            SEXP result = build_then_release(build_shard_list, &shard, &shard.owned, token);
            UNPROTECT(2);
            return result;
        }
    }
    shard_rows rows = {nullptr, nullptr, job.bound, 0, job.args.edges.n_edges};
    if (job.keep) {
        const size_t bound = static_cast<size_t>(job.bound);
        rows.index = static_cast<int64_t *>(malloc_elements(bound, sizeof(int64_t)));
        rows.values = static_cast<double *>(
            malloc_elements(bound * static_cast<size_t>(rows.n_edges), sizeof(double)));
        shard.owned.rows = rows.index;
        shard.owned.multisets = rows.values;
        if (rows.index == nullptr || rows.values == nullptr) {
            release_owned(&shard.owned, FALSE);
            fail_allocation(*job.labels);
        }
    }
    rows_sink sink;
    if (writer) begin_rows_sink(&sink, writer, &progress);
    run_shard_class(job, &shard, &rows, writer ? &sink : nullptr, &progress);
    if (writer) {
        if (sink.status != ORVIK_STORE_OK) {
            /* stopped by the failed write, not by an interrupt: the list
               reports the file's fault (R raises it and writes nothing of
               the shard); the partial histogram is dropped */
            orvik_store_rows_discard(writer);
            shard.rows_status = sink.status;
            free(shard.owned.pairs);
            shard.owned.pairs = nullptr;
            shard.hist_size = 0;
            shard.status = orvik_internal::status_ok;
        } else if (shard.status != orvik_internal::status_ok) {
            orvik_store_rows_discard(writer);
        } else {
            orvik_store_internal::rows_set_convergence(writer, shard.convergence.unconverged,
                                                       shard.convergence.max_passes);
            shard.rows_status = orvik_store_rows_commit(writer);
            if (shard.rows_status == ORVIK_STORE_OK) commit_shard_histogram(job, &shard);
        }
    }
    r_progress_end(&progress);
    shard.n_rows = rows.count;
    SEXP result = publish_shard(job, &shard, token);
    UNPROTECT(2);
    return result;
}

/* Reads the sixteen arguments every shard routine shares into a job (its
   candidates: every vertex, until read_shard_candidates). */
shard_job read_shard(const kind_traits &kind, const binding_labels &labels, SEXP n_vertices,
                     SEXP sources, SEXP targets, SEXP weights, SEXP vertex_weights, SEXP k,
                     SEXP variant, SEXP max_iterations, SEXP epsilon, SEXP n_samples, SEXP seed,
                     SEXP precompute, SEXP keep_multisets, SEXP compute_histogram, SEXP offset,
                     SEXP stride) {
    shard_job job;
    job.kind = &kind;
    job.labels = &labels;
    job.args = read_sweep_args(n_vertices, sources, targets, weights, vertex_weights, k, variant,
                               max_iterations, epsilon, n_samples, seed, precompute, keep_multisets,
                               compute_histogram, labels);
    read_stride_class(offset, stride, labels, &job.offset, &job.stride);
    job.max_entries = orvik_limits::kMaxHistogramEntries;
    job.with_status = false;
    job.keep = job.args.keep_multisets != 0;
    job.bound = 0;
    job.file = nullptr;
    job.parallel = false;
    job.threads = 0;
    job.summaries = false;
    job.digests = false;
    return job;
}

/* The files of C_orvik_shard_run_rows: the rows file's and the histogram
   file's expanded paths and the header's fingerprint and kind. */
void read_rows_target(SEXP rows_path, SEXP hist_path, SEXP fingerprint, const kind_traits &kind,
                      const binding_labels &labels, rows_target *file) {
    memset(file, 0, sizeof *file);
    file->path = read_file_name(rows_path, labels, "rows_path");
    file->hist_path = read_file_name(hist_path, labels, "hist_path");
    if (TYPEOF(fingerprint) != STRSXP || XLENGTH(fingerprint) != 1 ||
        STRING_ELT(fingerprint, 0) == NA_STRING || strlen(CHAR(STRING_ELT(fingerprint, 0))) != 32)
        fail_argument(labels, "fingerprint", "must be 32 hex digits");
    strcpy(file->header.fingerprint, CHAR(STRING_ELT(fingerprint, 0)));
    strcpy(file->header.kind, kind.name);
}

}  // namespace

/* ------------------------------------------------------------- routines */

extern "C" {

attribute_hidden SEXP C_delta_orvik_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                        SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram) {
    return whole_sweep(delta_kind, false, delta_labels, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_nabla_orvik_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                        SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram) {
    return whole_sweep(nabla_kind, false, nabla_labels, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_delta_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                            SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                            SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                            SEXP seed, SEXP precompute, SEXP keep_multisets,
                                            SEXP compute_histogram) {
    return whole_sweep(delta_kind, true, delta_omp_labels, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_nabla_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                            SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                            SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                            SEXP seed, SEXP precompute, SEXP keep_multisets,
                                            SEXP compute_histogram) {
    return whole_sweep(nabla_kind, true, nabla_omp_labels, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_delta_orvik_fit_strided(SEXP n_vertices, SEXP sources, SEXP targets,
                                                SEXP weights, SEXP vertex_weights, SEXP k,
                                                SEXP variant, SEXP max_iterations, SEXP epsilon,
                                                SEXP n_samples, SEXP seed, SEXP precompute,
                                                SEXP keep_multisets, SEXP compute_histogram,
                                                SEXP offset, SEXP stride) {
    shard_job job =
        read_shard(delta_kind, delta_strided_labels, n_vertices, sources, targets, weights,
                   vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed, precompute,
                   keep_multisets, compute_histogram, offset, stride);
    admit_shard(&job);
    return shard_sweep(job);
}

attribute_hidden SEXP C_nabla_orvik_fit_strided(SEXP n_vertices, SEXP sources, SEXP targets,
                                                SEXP weights, SEXP vertex_weights, SEXP k,
                                                SEXP variant, SEXP max_iterations, SEXP epsilon,
                                                SEXP n_samples, SEXP seed, SEXP precompute,
                                                SEXP keep_multisets, SEXP compute_histogram,
                                                SEXP offset, SEXP stride) {
    shard_job job =
        read_shard(nabla_kind, nabla_strided_labels, n_vertices, sources, targets, weights,
                   vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed, precompute,
                   keep_multisets, compute_histogram, offset, stride);
    admit_shard(&job);
    return shard_sweep(job);
}

/* Reads the candidates of a shard routine (vids: R NULL for every vertex,
   or 0-based ids, ascending) into its job. */
void read_shard_candidates(SEXP vids, shard_job *job) {
    job->candidates = read_candidates(vids, job->args.edges.n_vertices, *job->labels);
}

/* Reads the team of a shard routine: parallel (a flag) and threads (0:
   the team OpenMP offers). */
void read_shard_team(SEXP parallel, SEXP threads, shard_job *job) {
    job->parallel = read_flag(parallel, *job->labels, "parallel") != 0;
    job->threads = read_threads(threads, *job->labels);
}

/* One shard of either kind, as C_delta_orvik_fit_strided with the kind
   first, then a histogram entry limit, parallel, threads, summaries and
   classes (flags) and the candidates (vids: R NULL for every vertex, or
   0-based ids, ascending) last; the list ends with "status", the run's
   status (0 when it ran to the end), then "summary" when summaries were
   asked and "digest_sets", "digests" when classes were. */
attribute_hidden SEXP C_orvik_shard_run(SEXP kind, SEXP n_vertices, SEXP sources, SEXP targets,
                                        SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram, SEXP offset, SEXP stride,
                                        SEXP max_entries, SEXP parallel, SEXP threads,
                                        SEXP summaries, SEXP classes, SEXP vids) {
    const binding_labels &labels = shard_run_labels;
    const kind_traits &traits = read_kind(kind, labels);
    const int64_t limit = read_entry_limit(max_entries, labels);
    shard_job job = read_shard(traits, labels, n_vertices, sources, targets, weights,
                               vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                               precompute, keep_multisets, compute_histogram, offset, stride);
    job.max_entries = limit;
    job.with_status = true;
    read_shard_team(parallel, threads, &job);
    job.summaries = read_flag(summaries, labels, "summaries") != 0;
    job.digests = read_classes_flag(classes, labels);
    read_shard_candidates(vids, &job);
    admit_shard(&job);
    return shard_sweep(job);
}

/* C_orvik_shard_run whose kept rows go to the rows file rows_path (with
   the sweep's fingerprint in its header) as they are fitted, not into R,
   and whose histogram goes to hist_path once the rows file is complete:
   both files or neither. The list holds histogram, the count, status,
   rows_file and hist_file (each NULL once its file is complete, else the
   message of its fault), unconverged and max_passes. keep_multisets is
   implied; parallel, threads, summaries, classes and vids as for
   C_orvik_shard_run. */
attribute_hidden SEXP C_orvik_shard_run_rows(SEXP kind, SEXP n_vertices, SEXP sources, SEXP targets,
                                             SEXP weights, SEXP vertex_weights, SEXP k,
                                             SEXP variant, SEXP max_iterations, SEXP epsilon,
                                             SEXP n_samples, SEXP seed, SEXP precompute,
                                             SEXP compute_histogram, SEXP offset, SEXP stride,
                                             SEXP max_entries, SEXP rows_path, SEXP hist_path,
                                             SEXP fingerprint, SEXP parallel, SEXP threads,
                                             SEXP summaries, SEXP classes, SEXP vids) {
    const binding_labels &labels = shard_run_labels;
    const kind_traits &traits = read_kind(kind, labels);
    const int64_t limit = read_entry_limit(max_entries, labels);
    rows_target file;
    read_rows_target(rows_path, hist_path, fingerprint, traits, labels, &file);
    SEXP keep = PROTECT(Rf_ScalarInteger(1));
    shard_job job = read_shard(traits, labels, n_vertices, sources, targets, weights,
                               vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                               precompute, keep, compute_histogram, offset, stride);
    job.max_entries = limit;
    job.with_status = true;
    job.keep = false;
    job.file = &file;
    read_shard_team(parallel, threads, &job);
    job.summaries = read_flag(summaries, labels, "summaries") != 0;
    job.digests = read_classes_flag(classes, labels);
    read_shard_candidates(vids, &job);
    admit_shard(&job);
    SEXP result = shard_sweep(job);
    UNPROTECT(1);
    return result;
}

/* A whole sweep of either kind as R runs it: the fourteen arguments of
   a sweep routine after the kind, then parallel (a flag), threads (0: the
   team OpenMP offers), max_entries (the histogram's entry limit, a
   double), summaries and classes (flags) and vids (R NULL for every
   vertex, or the 0-based candidate ids, ascending: the sets are made of
   them, counted and indexed among them). A kept multisets matrix is allocated first, total x m in R's
   column-major order, and filled by the library in place; when it cannot
   be had nothing runs; a sampled sweep's matrix has a row per drawn set
   only (drawn_sets()), in enumeration order. A sampled parallel sweep fits
   exactly the sets the serial one fits. Returns list(histogram, multisets,
   total, status, set_index, unconverged, max_passes, summary, digest_sets,
   digests), the status one of
   orvik_internal::status (0 ran to the end, 1 a working allocation failed,
   2 more histogram entries than max_entries, 3 the matrix could not be
   allocated); set_index the 1-based set of each kept row (a double
   vector), unconverged the sets that did not converge (a double) and
   max_passes the most passes a set took; every field but total and status
   is NULL unless status is 0 (histogram also without compute_histogram,
   set_index and multisets without keep_multisets). The sweep runs
   under a progress bar; R NULL when an interrupt stopped it (the library
   and this routine have freed what they held). */
attribute_hidden SEXP C_orvik_sweep_run(SEXP kind, SEXP n_vertices, SEXP sources, SEXP targets,
                                        SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram, SEXP parallel, SEXP threads,
                                        SEXP max_entries, SEXP summaries,
                                        SEXP classes, SEXP vids) {
    const binding_labels &labels = sweep_run_labels;
    const kind_traits &traits = read_kind(kind, labels);
    const sweep_args args = read_sweep_args(n_vertices, sources, targets, weights, vertex_weights,
                                            k, variant, max_iterations, epsilon, n_samples, seed,
                                            precompute, keep_multisets, compute_histogram, labels);
    const bool run_parallel = read_flag(parallel, labels, "parallel") != 0;
    const int32_t team = read_threads(threads, labels);
    const int64_t limit = read_entry_limit(max_entries, labels);
    const bool summarise = read_flag(summaries, labels, "summaries") != 0;
    const bool digests = read_classes_flag(classes, labels);
    const orvik_internal::candidate_list candidates =
        read_candidates(vids, args.edges.n_vertices, labels);
    const bool keep = args.keep_multisets != 0;
    const int32_t m = args.edges.n_edges;
    const int64_t total = traits.count(candidates.pool(args.edges.n_vertices), args.k);
    if (total < 0) fail_argument(labels, traits.count_words, "exceeds the 64-bit range");
    /* the rows kept: every set, or the sets a sampled sweep draws */
    const int64_t rows = keep ? orvik_internal::drawn_sets(total, args.n_samples, args.seed, nullptr) : 0;
    if (rows < 0) fail_allocation(labels);
    if (keep) check_multisets_limits(rows, m, true, labels, traits.count_words);

    const double units = progress_units(total, args.n_samples, 0, 1);
    r_progress progress;
    r_progress_begin(&progress, traits.title, traits.units, units, units, args.k > 0);

    SEXP token = PROTECT(R_MakeUnwindCont());
    run_outcome run = {{nullptr, nullptr, nullptr, nullptr, nullptr},
                       0,
                       total,
                       orvik_internal::status_ok,
                       args.compute_histogram != 0,
                       R_NilValue,
                       R_NilValue,
                       orvik_sweep::convergence_tally(),
                       R_NilValue,
                       0,
                       0};
    if (keep) {
        matrix_request q = {static_cast<int>(rows), m};
        run.multisets = R_tryCatchError(alloc_multisets, &q, refuse_allocation, nullptr);
        if (run.multisets == R_NilValue) {
            r_progress_end(&progress);
            run.status = orvik_internal::status_matrix_memory;
            SEXP result = build_run_list(&run);
            UNPROTECT(1);
            return result;
        }
    }
    PROTECT(run.multisets);
    if (keep) run.set_index = new_set_index(total, rows, args.n_samples, args.seed, labels);
    PROTECT(run.set_index);
    run.summary = summarise ? alloc_summary(m, args.edges.n_vertices) : R_NilValue;
    PROTECT(run.summary);
    run.owned.graph = build_graph(args.edges, args.variant, args.precompute, labels);
    orvik_internal::sweep_request q;
    q.kind = traits.kind;
    q.graph = run.owned.graph;
    q.k = args.k;
    q.max_iterations = args.max_iterations;
    q.epsilon = args.epsilon;
    q.n_samples = args.n_samples;
    q.seed = args.seed;
    q.want_hist = run.want_hist;
    q.parallel = run_parallel;
    q.threads = team;
    q.columns = keep && rows > 0 && m > 0 ? REAL(run.multisets) : nullptr;
    q.rows_drawn = true;
    q.max_entries = limit;
    q.progress = &progress.hook;
    q.wants.edge_summaries = summarise;
    q.wants.vertex_summaries = summarise;
    q.wants.digests = digests;
    q.candidates = candidates;
    run_library_sweep(q, &run);
    r_progress_end(&progress);
    if (run.status == orvik_internal::status_stopped) {
        /* the library kept nothing; the matrix is dropped with its protection */
        release_owned(&run.owned, FALSE);
        UNPROTECT(4);
        return R_NilValue;
    }
    SEXP result = build_then_release(build_run_list, &run, &run.owned, token);
    UNPROTECT(4);
    return result;
}

/* The number of sets a whole sweep of the kind runs on n vertices, as the
   sweep routines report it (sampling and strides do not change it): the
   library's count as a double, exact below 2^53, -1 past the int64 range. */
attribute_hidden SEXP C_orvik_sweep_count(SEXP kind, SEXP n_vertices, SEXP k) {
    const kind_traits &traits = read_kind(kind, count_labels);
    const int32_t n = read_int(n_vertices, count_labels, "n_vertices");
    const int32_t size = read_int(k, count_labels, "k");
    if (n < 0) fail_argument(count_labels, "n_vertices", "must not be negative");
    return Rf_ScalarReal(static_cast<double>(traits.count(n, size)));
}

} /* extern "C" */
