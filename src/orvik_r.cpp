/*
 * orvik_r.cpp - the serial .Call routines of orvik.graph, the graph
 * handle's finalizer, the routine table and R_init_orvik_graph.
 *
 * Every routine works in three steps: read and check all arguments (raising
 * "label: reason" before anything is allocated), run the library operation
 * on malloc'ed copies, then build fresh R objects inside R_UnwindProtect so
 * the record and the library's buffers are released on every exit. No R
 * object shares storage with a record, except that a graph handle's address
 * is the record it owns.
 *
 * A graph handle is an external pointer tagged with the symbol orvik_graph;
 * its record is released exactly once, by C_orvik_close or the finalizer,
 * which then clear the address; C_orvik_is_open tells R whether it is set.
 *
 * Every routine is hidden: R reaches them through the routine table, and
 * R_init_orvik_graph is the one symbol of the binding the shared object
 * exports. PROTECT and UNPROTECT balance inside every function.
 *
 * Thread safety: R calls these routines on its main thread, one at a time;
 * nothing here runs in a parallel region.
 */
#include "orvik_r_util.h"
#include "orvik_store.h"
#include "orvik_sweep.h"

#include <R_ext/Rdynload.h>

namespace {

const binding_labels fit_labels = {"orvik_fit", "memory allocation failed"};
const binding_labels init_labels = {"orvik_init", "memory allocation failed"};
const binding_labels fit_obj_labels = {"orvik_fit_obj", "memory allocation failed"};
const binding_labels get_obj_labels = {"orvik_get_obj", "memory allocation failed"};
const binding_labels result_labels = {"orvik_result", "memory allocation failed"};
const binding_labels close_labels = {"orvik_close", "memory allocation failed"};
const binding_labels is_open_labels = {"orvik_is_open", "memory allocation failed"};
const binding_labels count_labels = {"orvik_sweep_count", "memory allocation failed"};
const sweep_routine delta_routine = {&delta_family,
                                     {"orvik_delta_fit", "memory allocation failed"}};
const sweep_routine nabla_routine = {&nabla_family,
                                     {"orvik_nabla_fit", "memory allocation failed"}};
const sweep_routine delta_strided_routine = {
    &delta_family, {"orvik_delta_fit_strided", "memory allocation failed"}};
const sweep_routine nabla_strided_routine = {
    &nabla_family, {"orvik_nabla_fit_strided", "memory allocation failed"}};
const sweep_routine shard_run_routine = {&delta_family,
                                         {"orvik_shard_run", "memory allocation failed"}};

/* --------------------------------------------------------- graph handle */

void release_handle(SEXP handle) {
    orvik_graph_t *graph = static_cast<orvik_graph_t *>(R_ExternalPtrAddr(handle));
    if (graph != nullptr) {
        orvik_free_graph(graph);
        R_ClearExternalPtr(handle);
    }
}

void orvik_graph_finalizer(SEXP handle) {
    release_handle(handle);
}

/* ------------------------------------------------------- serial sweeps */

/* The row-major buffer as R's column-major count x m matrix. */
SEXP transposed_matrix(const double *buffer, int64_t count, int32_t n_edges) {
    const R_xlen_t rows = static_cast<R_xlen_t>(count);
    SEXP matrix = Rf_allocMatrix(REALSXP, static_cast<int>(rows), n_edges);
    double *out = REAL(matrix);
    for (R_xlen_t i = 0; i < rows; ++i) {
        const double *row = buffer + i * n_edges;
        for (int32_t j = 0; j < n_edges; ++j) out[i + static_cast<R_xlen_t>(j) * rows] = row[j];
    }
    return matrix;
}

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

const sweep_layout serial_layout = {false, build_serial_sweep_list};

/* ------------------------------------------------------- shard sweeps */

/* Where the strided row callback stores the rows it is handed: indices
   and values, row-major, at most capacity rows. */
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
   the file's writer, record by record, so no row is held in memory. A
   failed append sticks in the writer and is reported by its commit. */
void write_shard_row(void *ctx, int64_t row, const double *values) {
    (void)orvik_store_rows_append(static_cast<orvik_store_rows_writer_t *>(ctx), row, values);
}

/* The rows file a shard writes: its final name and header (n_rows is
   counted by the writer). */
struct rows_target {
    const char *path;
    orvik_store_rows_header_t header;
};

struct shard_outcome {
    owned_buffers owned; /* pairs: flat pair array; rows, multisets: the shard's rows */
    int32_t hist_size;
    int64_t total;
    int64_t n_rows;
    int32_t n_edges;
    bool keep_multisets;
    const char *count_name;
    int32_t status;   /* the sweep_status of the run */
    bool with_status; /* the list ends with it */
    bool to_file;     /* the rows went to a file: the list ends with rows_file */
    int rows_status;  /* the file's ORVIK_STORE_* status */
};

SEXP build_shard_list(void *data) {
    const shard_outcome *shard = static_cast<const shard_outcome *>(data);
    const int32_t n_pairs = shard->hist_size / 2;
    if (shard->to_file) {
        const char *const names[] = {"histogram", shard->count_name, "status", "rows_file"};
        SEXP list = PROTECT(alloc_named_list(names, 4));
        SET_VECTOR_ELT(list, 0, histogram_frame(n_pairs, fill_from_flat, shard->owned.pairs));
        SET_VECTOR_ELT(list, 1, Rf_ScalarReal(static_cast<double>(shard->total)));
        SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(shard->status));
        if (shard->rows_status != ORVIK_STORE_OK)
            SET_VECTOR_ELT(list, 3, Rf_mkString(orvik_store_status_message(shard->rows_status)));
        UNPROTECT(1);
        return list;
    }
    if (!shard->keep_multisets) {
        const char *const names[] = {"histogram", shard->count_name, "status"};
        SEXP list = PROTECT(alloc_named_list(names, shard->with_status ? 3 : 2));
        SET_VECTOR_ELT(list, 0, histogram_frame(n_pairs, fill_from_flat, shard->owned.pairs));
        SET_VECTOR_ELT(list, 1, Rf_ScalarReal(static_cast<double>(shard->total)));
        if (shard->with_status) SET_VECTOR_ELT(list, 2, Rf_ScalarInteger(shard->status));
        UNPROTECT(1);
        return list;
    }
    const char *const names[] = {"histogram", "rows", "multisets", shard->count_name, "status"};
    SEXP list = PROTECT(alloc_named_list(names, shard->with_status ? 5 : 4));
    SET_VECTOR_ELT(list, 0, histogram_frame(n_pairs, fill_from_flat, shard->owned.pairs));
    SEXP rows = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(shard->n_rows));
    SET_VECTOR_ELT(list, 1, rows);
    for (int64_t i = 0; i < shard->n_rows; ++i)
        REAL(rows)[i] = static_cast<double>(shard->owned.rows[i]);
    SET_VECTOR_ELT(list, 2,
                   transposed_matrix(shard->owned.multisets, shard->n_rows, shard->n_edges));
    SET_VECTOR_ELT(list, 3, Rf_ScalarReal(static_cast<double>(shard->total)));
    if (shard->with_status) SET_VECTOR_ELT(list, 4, Rf_ScalarInteger(shard->status));
    UNPROTECT(1);
    return list;
}

/* The number of sets one shard can process: its stride share, or fewer
   when sampling is on. */
int64_t shard_row_bound(int64_t total, int32_t n_samples, int32_t offset, int32_t stride) {
    const int64_t share = orvik_sweep::stride_share(total, offset, stride);
    return n_samples > 0 && n_samples < share ? n_samples : share;
}

/* The common body of the shard routines. A shard of several shows its
   number in its bar's name, and the first one gives the estimate for all of
   them (in-process shards run one after another). R NULL when an interrupt
   stopped the shard. A histogram of more than max_entries entries is
   refused; with_status, the result list ends with the run's sweep_status
   (whose failures R reports), otherwise a failed run is an error here.
   With a rows target the shard's rows go to that file as they are fitted
   (committed only when the run completed, discarded otherwise) and the
   list ends with rows_file, NULL or the message of the file's fault. */
SEXP shard_sweep(const sweep_routine &routine, orvik_sweep::strided_rows_fn run, SEXP n_vertices,
                 SEXP sources, SEXP targets, SEXP weights, SEXP vertex_weights, SEXP k,
                 SEXP variant, SEXP max_iterations, SEXP epsilon, SEXP n_samples, SEXP seed,
                 SEXP precompute, SEXP keep_multisets, SEXP compute_histogram, SEXP offset_arg,
                 SEXP stride_arg, int64_t max_entries = INT32_MAX / 2, bool with_status = false,
                 rows_target *file = nullptr) {
    const binding_labels &labels = routine.labels;
    const sweep_family &family = *routine.family;
    const sweep_args args = read_sweep_args(n_vertices, sources, targets, weights, vertex_weights,
                                            k, variant, max_iterations, epsilon, n_samples, seed,
                                            precompute, keep_multisets, compute_histogram, labels);
    const int32_t offset = read_int(offset_arg, labels, "offset");
    const int32_t stride = read_int(stride_arg, labels, "stride");
    if (stride < 1) fail_argument(labels, "stride", "must be at least 1");
    if (offset < 0 || offset >= stride) fail_argument(labels, "offset", "must lie in 0..stride-1");
    const bool keep = args.keep_multisets != 0 && file == nullptr;
    const int32_t m = args.edges.n_edges;

    int64_t bound = 0;
    if (file) {
        file->header.m = m;
        file->header.n_sets = family.count(args.edges.n_vertices, args.k);
        file->header.k = args.k;
        file->header.shard = offset + 1;
        file->header.shards = stride;
        if (file->header.n_sets < 0)
            fail_argument(labels, family.count_words, "exceeds the 64-bit range");
    }
    if (keep) {
        const int64_t total = family.count(args.edges.n_vertices, args.k);
        if (total < 0) fail_argument(labels, family.count_words, "exceeds the 64-bit range");
        bound = shard_row_bound(total, args.n_samples, offset, stride);
        check_multisets_limits(bound, m, true, labels, "number of shard rows");
    }

    const int64_t whole = family.count(args.edges.n_vertices, args.k);
    char name[96];
    if (stride > 1)
        snprintf(name, sizeof name, "%s, shard %d of %d", family.title, offset + 1, stride);
    else
        snprintf(name, sizeof name, "%s", family.title);
    /* the sets of all shards: R hands each shard about n_samples / stride draws */
    double all_units = progress_units(whole, 0, 0, 1);
    if (args.n_samples > 0 && static_cast<double>(args.n_samples) * stride < all_units)
        all_units = static_cast<double>(args.n_samples) * stride;
    r_progress progress;
    r_progress_begin(&progress, name, family.units,
                     progress_units(whole, args.n_samples, offset, stride), all_units,
                     args.k > 0 && offset == 0);

    SEXP token = PROTECT(R_MakeUnwindCont());
    shard_outcome shard = {{nullptr, nullptr, nullptr, nullptr},
                           0,
                           0,
                           0,
                           m,
                           keep,
                           family.count_name,
                           orvik_sweep::status_ok,
                           with_status,
                           file != nullptr,
                           ORVIK_STORE_OK};
    shard.owned.graph = build_graph(args.edges, args.variant, args.precompute, labels);
    /* Opened last: from here to its commit or discard nothing can raise an
       R error, so the writer (plain malloc'd memory and a FILE) never
       leaks. */
    orvik_store_rows_writer_t *writer = nullptr;
    if (file) {
        shard.rows_status = orvik_store_rows_begin(file->path, &file->header, &writer);
        if (shard.rows_status != ORVIK_STORE_OK) {
            r_progress_end(&progress);
            SEXP result = build_then_release(build_shard_list, &shard, &shard.owned, token);
            UNPROTECT(1);
            return result;
        }
    }
    shard_rows rows = {nullptr, nullptr, bound, 0, m};
    if (keep) {
        rows.index =
            static_cast<int64_t *>(malloc_elements(static_cast<size_t>(bound), sizeof(int64_t)));
        rows.values = static_cast<double *>(
            malloc_elements(static_cast<size_t>(bound) * static_cast<size_t>(m), sizeof(double)));
        shard.owned.rows = rows.index;
        shard.owned.multisets = rows.values;
        if (rows.index == nullptr || rows.values == nullptr) {
            release_owned(&shard.owned, FALSE);
            fail(labels, labels.alloc_reason);
        }
    }
    int32_t status = ORVIK_COMPLETED;
    shard.owned.pairs =
        run(shard.owned.graph, args.k, args.max_iterations, args.epsilon, args.n_samples, args.seed,
            args.compute_histogram ? &shard.hist_size : nullptr, &shard.total, offset, stride,
            keep ? store_shard_row : (writer ? write_shard_row : nullptr),
            keep ? static_cast<void *>(&rows) : static_cast<void *>(writer), &progress.hook,
            &status, &shard.status, max_entries);
    if (writer) {
        if (status == ORVIK_STOPPED || shard.status != orvik_sweep::status_ok)
            orvik_store_rows_discard(writer);
        else
            shard.rows_status = orvik_store_rows_commit(writer);
        writer = nullptr;
    }
    r_progress_end(&progress);
    if (status == ORVIK_STOPPED) {
        release_owned(&shard.owned, FALSE);
        UNPROTECT(1);
        return R_NilValue;
    }
    shard.n_rows = rows.count;
    if (shard.status != orvik_sweep::status_ok && !with_status) {
        release_owned(&shard.owned, FALSE);
        fail(labels, shard.status == orvik_sweep::status_too_many_values
                         ? "the histogram holds more distinct values than its array allows"
                         : labels.alloc_reason);
    }
    SEXP result = build_then_release(build_shard_list, &shard, &shard.owned, token);
    UNPROTECT(1);
    return result;
}

}  // namespace

/* ------------------------------------------------------------- routines */

extern "C" {

attribute_hidden SEXP C_orvik_version(void) {
    return Rf_ScalarString(Rf_mkChar(ORVIK_VERSION_STRING));
}

attribute_hidden SEXP C_orvik_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                  SEXP vertex_weights, SEXP variant, SEXP max_iterations,
                                  SEXP epsilon, SEXP precompute) {
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights, variant,
                        max_iterations, epsilon, precompute, orvik_fit_progress, fit_labels);
}

attribute_hidden SEXP C_delta_orvik_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                        SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram) {
    return whole_sweep(delta_routine, serial_layout, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_nabla_orvik_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                        SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram) {
    return whole_sweep(nabla_routine, serial_layout, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

/* The handle is made (with a null address and its finalizer) before the
   record exists, so an R allocation failure cannot strand a record. */
attribute_hidden SEXP C_orvik_init(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                   SEXP vertex_weights, SEXP variant, SEXP precompute) {
    const edge_args edges =
        read_edge_args(n_vertices, sources, targets, weights, vertex_weights, init_labels);
    const int32_t variant_code = read_variant(variant, init_labels);
    const int32_t precompute_flag = read_flag(precompute, init_labels, "precompute");
    check_edge_ids(edges, init_labels);

    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, graph_handle_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, orvik_graph_finalizer, TRUE);
    orvik_graph_t *graph = build_graph(edges, variant_code, precompute_flag, init_labels);
    R_SetExternalPtrAddr(handle, graph);
    UNPROTECT(1);
    return handle;
}

attribute_hidden SEXP C_orvik_fit_obj(SEXP graph, SEXP max_iterations, SEXP epsilon) {
    static const char *const names[] = {"iterations", "delta"};
    orvik_graph_t *record = graph_from_handle(graph, fit_obj_labels);
    const int32_t iteration_limit = read_int(max_iterations, fit_obj_labels, "max_iterations");
    const double threshold = read_double(epsilon, fit_obj_labels, "epsilon");
    int32_t iterations = 0;
    double delta = 0.0;
    r_progress progress;
    r_progress_begin(&progress, "Fit", "passes", iteration_limit > 0 ? iteration_limit : 0, 0,
                     false);
    /* a stopped fit leaves the record with its last complete pass */
    const int32_t status =
        orvik_fit_progress(record, iteration_limit, threshold, &iterations, &delta, &progress.hook);
    r_progress_end(&progress);
    if (status == ORVIK_STOPPED) return R_NilValue;
    SEXP list = PROTECT(alloc_named_list(names, 2));
    SET_VECTOR_ELT(list, 0, Rf_ScalarInteger(iterations));
    SET_VECTOR_ELT(list, 1, Rf_ScalarReal(delta));
    UNPROTECT(1);
    return list;
}

attribute_hidden SEXP C_orvik_get_obj(SEXP graph, SEXP u, SEXP v, SEXP max_iterations, SEXP epsilon,
                                      SEXP weight) {
    orvik_graph_t *record = graph_from_handle(graph, get_obj_labels);
    const int32_t from = read_int(u, get_obj_labels, "u");
    const int32_t to = read_int(v, get_obj_labels, "v");
    const int32_t iteration_limit = read_int(max_iterations, get_obj_labels, "max_iterations");
    const double threshold = read_double(epsilon, get_obj_labels, "epsilon");
    const double pair_weight = read_double(weight, get_obj_labels, "weight");
    if (from < 0 || from >= record->n_vertices)
        fail_argument(get_obj_labels, "u", "must lie in 0..n_vertices-1");
    if (to < 0 || to >= record->n_vertices)
        fail_argument(get_obj_labels, "v", "must lie in 0..n_vertices-1");
    return Rf_ScalarReal(orvik_get(record, from, to, iteration_limit, threshold, pair_weight));
}

attribute_hidden SEXP C_orvik_result(SEXP graph) {
    static const char *const names[] = {"sources", "targets", "edge_orvik", "edge_weight",
                                        "vertex_orvik"};
    const orvik_graph_t *record = graph_from_handle(graph, result_labels);
    const R_xlen_t n = record->n_vertices;
    const R_xlen_t m = record->n_edges;
    SEXP list = PROTECT(alloc_named_list(names, 5));
    SET_VECTOR_ELT(list, 0, copy_int_vector(record->sources, m));
    SET_VECTOR_ELT(list, 1, copy_int_vector(record->targets, m));
    SET_VECTOR_ELT(list, 2, copy_double_vector(record->edge_orvik, m));
    SET_VECTOR_ELT(list, 3, copy_double_vector(record->edge_weight, m));
    SET_VECTOR_ELT(list, 4, copy_double_vector(record->vertex_orvik, n));
    UNPROTECT(1);
    return list;
}

/* Closing twice is harmless; closing something that is not our handle is
   refused, since freeing its address would free another package's memory. */
attribute_hidden SEXP C_orvik_close(SEXP graph) {
    if (!is_graph_handle(graph))
        fail_argument(close_labels, "graph", "is not a graph handle made by orvik_init");
    release_handle(graph);
    return R_NilValue;
}

attribute_hidden SEXP C_delta_orvik_fit_strided(SEXP n_vertices, SEXP sources, SEXP targets,
                                                SEXP weights, SEXP vertex_weights, SEXP k,
                                                SEXP variant, SEXP max_iterations, SEXP epsilon,
                                                SEXP n_samples, SEXP seed, SEXP precompute,
                                                SEXP keep_multisets, SEXP compute_histogram,
                                                SEXP offset, SEXP stride) {
    return shard_sweep(delta_strided_routine, orvik_sweep::delta_strided_rows, n_vertices, sources,
                       targets, weights, vertex_weights, k, variant, max_iterations, epsilon,
                       n_samples, seed, precompute, keep_multisets, compute_histogram, offset,
                       stride);
}

attribute_hidden SEXP C_nabla_orvik_fit_strided(SEXP n_vertices, SEXP sources, SEXP targets,
                                                SEXP weights, SEXP vertex_weights, SEXP k,
                                                SEXP variant, SEXP max_iterations, SEXP epsilon,
                                                SEXP n_samples, SEXP seed, SEXP precompute,
                                                SEXP keep_multisets, SEXP compute_histogram,
                                                SEXP offset, SEXP stride) {
    return shard_sweep(nabla_strided_routine, orvik_sweep::nabla_strided_rows, n_vertices, sources,
                       targets, weights, vertex_weights, k, variant, max_iterations, epsilon,
                       n_samples, seed, precompute, keep_multisets, compute_histogram, offset,
                       stride);
}

/* One shard of either family, as C_delta_orvik_fit_strided with the kind
   first and a histogram entry limit last; the list ends with "status", the
   run's sweep_status (0 when it ran to the end). */
attribute_hidden SEXP C_orvik_shard_run(SEXP kind, SEXP n_vertices, SEXP sources, SEXP targets,
                                        SEXP weights, SEXP vertex_weights, SEXP k, SEXP variant,
                                        SEXP max_iterations, SEXP epsilon, SEXP n_samples,
                                        SEXP seed, SEXP precompute, SEXP keep_multisets,
                                        SEXP compute_histogram, SEXP offset, SEXP stride,
                                        SEXP max_entries) {
    const sweep_family &family = read_family(kind, shard_run_routine.labels);
    const sweep_routine routine = {&family, shard_run_routine.labels};
    const int64_t limit = read_entry_limit(max_entries, routine.labels);
    return shard_sweep(routine, family.strided, n_vertices, sources, targets, weights,
                       vertex_weights, k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram, offset, stride, limit, true);
}

/* C_orvik_shard_run whose kept rows go to the rows file rows_path (with
   the sweep's fingerprint in its header) as they are fitted, not into R:
   the list holds histogram, the count, status and rows_file (NULL once the
   file is complete, else the message of its fault). keep_multisets is
   implied. */
attribute_hidden SEXP C_orvik_shard_run_rows(SEXP kind, SEXP n_vertices, SEXP sources,
                                             SEXP targets, SEXP weights, SEXP vertex_weights,
                                             SEXP k, SEXP variant, SEXP max_iterations,
                                             SEXP epsilon, SEXP n_samples, SEXP seed,
                                             SEXP precompute, SEXP compute_histogram,
                                             SEXP offset, SEXP stride, SEXP max_entries,
                                             SEXP rows_path, SEXP fingerprint) {
    const sweep_family &family = read_family(kind, shard_run_routine.labels);
    const sweep_routine routine = {&family, shard_run_routine.labels};
    const binding_labels &labels = routine.labels;
    const int64_t limit = read_entry_limit(max_entries, labels);
    rows_target file;
    memset(&file, 0, sizeof file);
    if (TYPEOF(rows_path) != STRSXP || XLENGTH(rows_path) != 1 ||
        STRING_ELT(rows_path, 0) == NA_STRING)
        fail_argument(labels, "rows_path", "must be one file name");
    const char *expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(rows_path, 0)));
    const size_t len = strlen(expanded) + 1;
    char *path = R_alloc(len, 1);
    memcpy(path, expanded, len);
    file.path = path;
    if (TYPEOF(fingerprint) != STRSXP || XLENGTH(fingerprint) != 1 ||
        STRING_ELT(fingerprint, 0) == NA_STRING || strlen(CHAR(STRING_ELT(fingerprint, 0))) != 32)
        fail_argument(labels, "fingerprint", "must be 32 hex digits");
    strcpy(file.header.fingerprint, CHAR(STRING_ELT(fingerprint, 0)));
    /* read_family accepted it: "delta" or "nabla" */
    strcpy(file.header.kind, CHAR(STRING_ELT(kind, 0)));
    SEXP keep = PROTECT(Rf_ScalarInteger(1));
    SEXP result = shard_sweep(routine, family.strided, n_vertices, sources, targets, weights,
                              vertex_weights, k, variant, max_iterations, epsilon, n_samples,
                              seed, precompute, keep, compute_histogram, offset, stride, limit,
                              true, &file);
    UNPROTECT(1);
    return result;
}

/* Whether a graph handle still holds its record: FALSE once it was closed
   or restored by readRDS (R resets a restored address to null). */
attribute_hidden SEXP C_orvik_is_open(SEXP graph) {
    if (!is_graph_handle(graph))
        fail_argument(is_open_labels, "graph", "is not a graph handle made by orvik_init");
    return Rf_ScalarLogical(R_ExternalPtrAddr(graph) != nullptr);
}

/* The number of sets a whole sweep of the kind runs on n vertices, as the
   sweep routines report it (sampling and strides do not change it): the
   library's count as a double, exact below 2^53, -1 past the int64 range. */
attribute_hidden SEXP C_orvik_sweep_count(SEXP kind, SEXP n_vertices, SEXP k) {
    const sweep_family &family = read_family(kind, count_labels);
    const int32_t n = read_int(n_vertices, count_labels, "n_vertices");
    const int32_t size = read_int(k, count_labels, "k");
    if (n < 0) fail_argument(count_labels, "n_vertices", "must not be negative");
    return Rf_ScalarReal(static_cast<double>(family.count(n, size)));
}

/* The memory the process can still take, as the routines that build a
   graph check it: list(available = bytes or NA, limit = what bounds it). */
attribute_hidden SEXP C_orvik_memory(void) {
    static const char *const names[] = {"available", "limit"};
    const char *limit = nullptr;
    const double available = memory_available(&limit);
    SEXP list = PROTECT(alloc_named_list(names, 2));
    SET_VECTOR_ELT(list, 0, Rf_ScalarReal(available >= 0 ? available : NA_REAL));
    SET_VECTOR_ELT(list, 1, Rf_mkString(limit));
    UNPROTECT(1);
    return list;
}
/* Defined in orvik_r_merge.cpp. */
attribute_hidden SEXP C_orvik_merge_histograms(SEXP, SEXP, SEXP);

/* Defined in orvik_r_store.cpp. */
attribute_hidden SEXP C_orvik_store_write(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_info(SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_read(SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_merge(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_open_file_limit(void);
attribute_hidden SEXP C_orvik_store_rows_write(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                               SEXP);
attribute_hidden SEXP C_orvik_store_rows_info(SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_rows_read(SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_constants(void); /* orvik_r_constants.cpp */

/* Defined in orvik_r_omp.cpp. */
attribute_hidden SEXP C_orvik_fit_omp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_delta_orvik_fit_omp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                            SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_nabla_orvik_fit_omp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                            SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_sweep_run(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_fit_omp_threads(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                              SEXP);
attribute_hidden SEXP C_orvik_omp_info(void);

static const R_CallMethodDef call_methods[] = {
    {"C_orvik_fit", (DL_FUNC)&C_orvik_fit, 9},
    {"C_delta_orvik_fit", (DL_FUNC)&C_delta_orvik_fit, 14},
    {"C_nabla_orvik_fit", (DL_FUNC)&C_nabla_orvik_fit, 14},
    {"C_orvik_version", (DL_FUNC)&C_orvik_version, 0},
    {"C_orvik_init", (DL_FUNC)&C_orvik_init, 7},
    {"C_orvik_fit_obj", (DL_FUNC)&C_orvik_fit_obj, 3},
    {"C_orvik_get_obj", (DL_FUNC)&C_orvik_get_obj, 6},
    {"C_orvik_result", (DL_FUNC)&C_orvik_result, 1},
    {"C_orvik_close", (DL_FUNC)&C_orvik_close, 1},
    {"C_orvik_fit_omp", (DL_FUNC)&C_orvik_fit_omp, 9},
    {"C_delta_orvik_fit_omp", (DL_FUNC)&C_delta_orvik_fit_omp, 14},
    {"C_nabla_orvik_fit_omp", (DL_FUNC)&C_nabla_orvik_fit_omp, 14},
    {"C_delta_orvik_fit_strided", (DL_FUNC)&C_delta_orvik_fit_strided, 16},
    {"C_nabla_orvik_fit_strided", (DL_FUNC)&C_nabla_orvik_fit_strided, 16},
    {"C_orvik_is_open", (DL_FUNC)&C_orvik_is_open, 1},
    {"C_orvik_sweep_count", (DL_FUNC)&C_orvik_sweep_count, 3},
    {"C_orvik_memory", (DL_FUNC)&C_orvik_memory, 0},
    {"C_orvik_sweep_run", (DL_FUNC)&C_orvik_sweep_run, 18},
    {"C_orvik_shard_run", (DL_FUNC)&C_orvik_shard_run, 18},
    {"C_orvik_shard_run_rows", (DL_FUNC)&C_orvik_shard_run_rows, 19},
    {"C_orvik_fit_omp_threads", (DL_FUNC)&C_orvik_fit_omp_threads, 10},
    {"C_orvik_omp_info", (DL_FUNC)&C_orvik_omp_info, 0},
    {"C_orvik_merge_histograms", (DL_FUNC)&C_orvik_merge_histograms, 3},
    {"C_orvik_store_write", (DL_FUNC)&C_orvik_store_write, 9},
    {"C_orvik_store_info", (DL_FUNC)&C_orvik_store_info, 2},
    {"C_orvik_store_read", (DL_FUNC)&C_orvik_store_read, 3},
    {"C_orvik_store_merge", (DL_FUNC)&C_orvik_store_merge, 7},
    {"C_orvik_open_file_limit", (DL_FUNC)&C_orvik_open_file_limit, 0},
    {"C_orvik_store_rows_write", (DL_FUNC)&C_orvik_store_rows_write, 9},
    {"C_orvik_store_rows_info", (DL_FUNC)&C_orvik_store_rows_info, 2},
    {"C_orvik_store_rows_read", (DL_FUNC)&C_orvik_store_rows_read, 4},
    {"C_orvik_constants", (DL_FUNC)&C_orvik_constants, 0},
    {NULL, NULL, 0}};

attribute_visible void R_init_orvik_graph(DllInfo *dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

} /* extern "C" */
