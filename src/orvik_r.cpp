/*
 * orvik_r.cpp - the fit and graph-handle .Call routines of orvik.graph,
 * the one-shot fit they share with orvik_r_omp.cpp, the graph handle's
 * finalizer, the routine table and R_init_orvik_graph. The sweep routines
 * are in orvik_r_sweep.cpp, the files' in orvik_r_store.cpp and
 * orvik_r_merge.cpp.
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
#include "orvik_r.h"
#include "orvik_r_progress.h"

#include <R_ext/Rdynload.h>

using namespace orvik_r;

namespace {

const char kAllocReason[] = "memory allocation failed";

const binding_labels fit_labels = {"orvik_fit", kAllocReason};
const binding_labels init_labels = {"orvik_init", kAllocReason};
const binding_labels fit_obj_labels = {"orvik_fit_obj", kAllocReason};
const binding_labels get_obj_labels = {"orvik_get_obj", kAllocReason};
const binding_labels result_labels = {"orvik_result", kAllocReason};
const binding_labels close_labels = {"orvik_close", kAllocReason};
const binding_labels is_open_labels = {"orvik_is_open", kAllocReason};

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

/* -------------------------------------------------------- one-shot fits */

/* A fitted one-shot record and what its fit reported. */
struct fit_outcome {
    owned_buffers owned;
    int32_t iterations;
    double delta;
};

/* The one-shot fit list: 8 elements, or 7 when the record holds no vertex
   weights (the constructor always gives it some). Sized by the record. */
SEXP build_fit_list(void *data) {
    static const char *const names[] = {"sources",     "targets",       "edge_orvik",
                                        "edge_weight", "vertex_orvik",  "iterations",
                                        "delta",       "vertex_weights"};
    const fit_outcome *fit = static_cast<const fit_outcome *>(data);
    const orvik_graph_t *graph = fit->owned.graph;
    const R_xlen_t n = graph->n_vertices;
    const R_xlen_t m = graph->n_edges;
    const bool has_vertex_weights = graph->vertex_weights != nullptr;
    SEXP list = PROTECT(alloc_named_list(names, has_vertex_weights ? 8 : 7));
    /* each element goes into the protected list at once */
    SET_VECTOR_ELT(list, 0, copy_int_vector(graph->sources, m));
    SET_VECTOR_ELT(list, 1, copy_int_vector(graph->targets, m));
    SET_VECTOR_ELT(list, 2, copy_double_vector(graph->edge_orvik, m));
    SET_VECTOR_ELT(list, 3, copy_double_vector(graph->edge_weight, m));
    SET_VECTOR_ELT(list, 4, copy_double_vector(graph->vertex_orvik, n));
    SET_VECTOR_ELT(list, 5, Rf_ScalarInteger(fit->iterations));
    SET_VECTOR_ELT(list, 6, Rf_ScalarReal(fit->delta));
    if (has_vertex_weights) SET_VECTOR_ELT(list, 7, copy_double_vector(graph->vertex_weights, n));
    UNPROTECT(1);
    return list;
}

}  // namespace

namespace orvik_r ORVIK_HIDDEN {

/* The common body of the one-shot fits: marshal the nine arguments, build,
   fit (serially, or with the team) under a progress bar (one unit a pass),
   return the fit list, or R NULL when an interrupt stopped the fit (the
   record is freed). */
SEXP one_shot_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights, SEXP vertex_weights,
                  SEXP variant, SEXP max_iterations, SEXP epsilon, SEXP precompute,
                  const fit_team &team, const binding_labels &labels) {
    const edge_args edges =
        read_edge_args(n_vertices, sources, targets, weights, vertex_weights, labels);
    const int32_t variant_code = read_variant(variant, labels);
    const int32_t iteration_limit = read_int(max_iterations, labels, "max_iterations");
    const double threshold = read_double(epsilon, labels, "epsilon");
    const int32_t precompute_flag = read_flag(precompute, labels, "precompute");
    check_edge_ids(edges, labels);
    r_progress progress;
    r_progress_begin(&progress, "Fit", "passes", iteration_limit > 0 ? iteration_limit : 0, 0,
                     false);

    SEXP token = PROTECT(R_MakeUnwindCont());
    fit_outcome fit = {{nullptr, nullptr, nullptr, nullptr}, 0, 0.0};
    fit.owned.graph = build_graph(edges, variant_code, precompute_flag, labels);
    const int32_t status =
        team.parallel ? orvik_internal::fit_parallel(fit.owned.graph, iteration_limit, threshold,
                                                     &fit.iterations, &fit.delta, &progress.hook,
                                                     team.threads)
                      : orvik_fit_progress(fit.owned.graph, iteration_limit, threshold,
                                           &fit.iterations, &fit.delta, &progress.hook);
    r_progress_end(&progress);
    if (status == ORVIK_STOPPED) {
        release_owned(&fit.owned, FALSE);
        UNPROTECT(1);
        return R_NilValue;
    }
    SEXP result = build_then_release(build_fit_list, &fit, &fit.owned, token);
    UNPROTECT(1);
    return result;
}

}  // namespace ORVIK_HIDDEN

/* ------------------------------------------------------------- routines */

extern "C" {

attribute_hidden SEXP C_orvik_version(void) {
    return Rf_ScalarString(Rf_mkChar(ORVIK_VERSION_STRING));
}

attribute_hidden SEXP C_orvik_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                  SEXP vertex_weights, SEXP variant, SEXP max_iterations,
                                  SEXP epsilon, SEXP precompute) {
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights, variant,
                        max_iterations, epsilon, precompute, fit_team{false, 0}, fit_labels);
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

/* Whether a graph handle still holds its record: FALSE once it was closed
   or restored by readRDS (R resets a restored address to null). */
attribute_hidden SEXP C_orvik_is_open(SEXP graph) {
    if (!is_graph_handle(graph))
        fail_argument(is_open_labels, "graph", "is not a graph handle made by orvik_init");
    return Rf_ScalarLogical(R_ExternalPtrAddr(graph) != nullptr);
}

/* The memory the process can still take, as the routines that build a
   graph check it: list(available = bytes or NA, limit = what bounds it). */
attribute_hidden SEXP C_orvik_memory(void) {
    static const char *const names[] = {"available", "limit"};
    const orvik_internal::memory_probe memory = orvik_internal::process_memory();
    SEXP list = PROTECT(alloc_named_list(names, 2));
    SET_VECTOR_ELT(list, 0, Rf_ScalarReal(memory.available >= 0 ? memory.available : NA_REAL));
    SET_VECTOR_ELT(list, 1, Rf_mkString(memory.limit));
    UNPROTECT(1);
    return list;
}

/* Defined in orvik_r_merge.cpp. */
attribute_hidden SEXP C_orvik_merge_histograms(SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_merge_histograms_team(SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_pack_histogram(SEXP, SEXP);
attribute_hidden SEXP C_orvik_unpack_histograms(SEXP, SEXP);
attribute_hidden SEXP C_orvik_unpack_histogram_pairs(SEXP, SEXP);
attribute_hidden SEXP C_orvik_merge_histogram_pairs(SEXP, SEXP);
attribute_hidden SEXP C_orvik_histogram_pairs_frame(SEXP);

/* Defined in orvik_r_store.cpp. */
attribute_hidden SEXP C_orvik_store_write(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                          SEXP);
attribute_hidden SEXP C_orvik_store_info(SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_read(SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_merge(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_open_file_limit(void);
attribute_hidden SEXP C_orvik_store_rows_write(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                               SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_rows_info(SEXP, SEXP);
attribute_hidden SEXP C_orvik_store_rows_read(SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_constants(void); /* orvik_r_constants.cpp */
attribute_hidden SEXP C_orvik_disk_free(SEXP);  /* orvik_r_admit.cpp */

/* Defined in orvik_r_sweep.cpp. */
attribute_hidden SEXP C_delta_orvik_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_nabla_orvik_fit(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_delta_orvik_fit_strided(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                                SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_nabla_orvik_fit_strided(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                                SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_shard_run(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_shard_run_rows(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                             SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                             SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_sweep_count(SEXP, SEXP, SEXP);

/* Defined in orvik_r_classes.cpp. */
attribute_hidden SEXP C_orvik_digest_classes(SEXP);
attribute_hidden SEXP C_orvik_rows_classes(SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_digest_write(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_digest_read(SEXP);
attribute_hidden SEXP C_orvik_digest_merge(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);

/* Defined in orvik_r_omp.cpp and orvik_r_sweep.cpp. */
attribute_hidden SEXP C_orvik_fit_omp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_delta_orvik_fit_omp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                            SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_nabla_orvik_fit_omp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                            SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_sweep_run(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                        SEXP);
attribute_hidden SEXP C_orvik_fit_omp_threads(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                              SEXP);
attribute_hidden SEXP C_orvik_omp_info(void);

/* Defined in orvik_r_summary_edges.cpp. */
attribute_hidden SEXP C_orvik_summary_stats(SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_summary_merge(SEXP);
attribute_hidden SEXP C_orvik_summary_write(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
attribute_hidden SEXP C_orvik_summary_info(SEXP, SEXP);
attribute_hidden SEXP C_orvik_summary_read(SEXP, SEXP);
attribute_hidden SEXP C_orvik_summary_merge_files(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                                                  SEXP);

/* Defined in orvik_r_lock.cpp. */
attribute_hidden SEXP C_orvik_store_lock(SEXP);
attribute_hidden SEXP C_orvik_store_unlock(SEXP);
attribute_hidden SEXP C_orvik_store_text_read(SEXP);
attribute_hidden SEXP C_orvik_store_text_write(SEXP, SEXP);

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
    {"C_orvik_sweep_run", (DL_FUNC)&C_orvik_sweep_run, 21},
    {"C_orvik_shard_run", (DL_FUNC)&C_orvik_shard_run, 23},
    {"C_orvik_shard_run_rows", (DL_FUNC)&C_orvik_shard_run_rows, 25},
    {"C_orvik_fit_omp_threads", (DL_FUNC)&C_orvik_fit_omp_threads, 10},
    {"C_orvik_omp_info", (DL_FUNC)&C_orvik_omp_info, 0},
    {"C_orvik_merge_histograms", (DL_FUNC)&C_orvik_merge_histograms, 3},
    {"C_orvik_merge_histograms_team", (DL_FUNC)&C_orvik_merge_histograms_team, 4},
    {"C_orvik_pack_histogram", (DL_FUNC)&C_orvik_pack_histogram, 2},
    {"C_orvik_unpack_histograms", (DL_FUNC)&C_orvik_unpack_histograms, 2},
    {"C_orvik_unpack_histogram_pairs", (DL_FUNC)&C_orvik_unpack_histogram_pairs, 2},
    {"C_orvik_merge_histogram_pairs", (DL_FUNC)&C_orvik_merge_histogram_pairs, 2},
    {"C_orvik_histogram_pairs_frame", (DL_FUNC)&C_orvik_histogram_pairs_frame, 1},
    {"C_orvik_store_write", (DL_FUNC)&C_orvik_store_write, 10},
    {"C_orvik_store_info", (DL_FUNC)&C_orvik_store_info, 2},
    {"C_orvik_store_read", (DL_FUNC)&C_orvik_store_read, 3},
    {"C_orvik_store_merge", (DL_FUNC)&C_orvik_store_merge, 7},
    {"C_orvik_open_file_limit", (DL_FUNC)&C_orvik_open_file_limit, 0},
    {"C_orvik_store_rows_write", (DL_FUNC)&C_orvik_store_rows_write, 10},
    {"C_orvik_store_rows_info", (DL_FUNC)&C_orvik_store_rows_info, 2},
    {"C_orvik_store_rows_read", (DL_FUNC)&C_orvik_store_rows_read, 4},
    {"C_orvik_constants", (DL_FUNC)&C_orvik_constants, 0},
    {"C_orvik_store_lock", (DL_FUNC)&C_orvik_store_lock, 1},
    {"C_orvik_store_unlock", (DL_FUNC)&C_orvik_store_unlock, 1},
    {"C_orvik_store_text_read", (DL_FUNC)&C_orvik_store_text_read, 1},
    {"C_orvik_store_text_write", (DL_FUNC)&C_orvik_store_text_write, 2},
    {"C_orvik_disk_free", (DL_FUNC)&C_orvik_disk_free, 1},
    {"C_orvik_summary_stats", (DL_FUNC)&C_orvik_summary_stats, 3},
    {"C_orvik_summary_merge", (DL_FUNC)&C_orvik_summary_merge, 1},
    {"C_orvik_summary_write", (DL_FUNC)&C_orvik_summary_write, 9},
    {"C_orvik_summary_info", (DL_FUNC)&C_orvik_summary_info, 2},
    {"C_orvik_summary_read", (DL_FUNC)&C_orvik_summary_read, 2},
    {"C_orvik_summary_merge_files", (DL_FUNC)&C_orvik_summary_merge_files, 9},
    {"C_orvik_digest_classes", (DL_FUNC)&C_orvik_digest_classes, 1},
    {"C_orvik_rows_classes", (DL_FUNC)&C_orvik_rows_classes, 3},
    {"C_orvik_digest_write", (DL_FUNC)&C_orvik_digest_write, 9},
    {"C_orvik_digest_read", (DL_FUNC)&C_orvik_digest_read, 1},
    {"C_orvik_digest_merge", (DL_FUNC)&C_orvik_digest_merge, 7},
    {NULL, NULL, 0}};

attribute_visible void R_init_orvik_graph(DllInfo *dll) {
    R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

} /* extern "C" */
