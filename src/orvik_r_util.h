/*
 * orvik_r_util.h - what the two R binding files share: reading and checking
 * .Call arguments, copying an edge list into a graph record, the two sweep
 * families and the common body of the whole-sweep routines, the graph
 * handle's tag, the histogram data frame, and the release of a routine's
 * buffers when its result is built.
 *
 * Invariants:
 *  - every reader checks type, length and range before anything is
 *    allocated, and reports a fault as an R error "label: reason";
 *  - nothing here holds an object with a destructor, so an Rf_error (or an
 *    R allocation failure) that jumps out of any helper skips no cleanup;
 *  - a routine owns at most one record and two library buffers at a time
 *    (owned_buffers); once they exist, R objects are built only inside
 *    R_UnwindProtect, whose cleanup releases them on every exit.
 *
 * Everything lives in an anonymous namespace: each binding file gets its
 * own copy and the package library exports none of it.
 *
 * Thread safety: R's main thread only, never inside a parallel region.
 */
#ifndef ORVIK_R_UTIL_H
#define ORVIK_R_UTIL_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <math.h>
#if defined(__unix__) || defined(__APPLE__)
#  include <sys/resource.h>
#  include <unistd.h>
#endif

#include "orvik.h"
#include "orvik_construct.h"
#include "orvik_r_progress.h"
#include "orvik_sweep.h"

namespace {

/* ---------------------------------------------------------------- labels */

/* The label of a routine's messages and the wording of its allocation
   failure; the other fixed reasons are the same for every routine. */
struct binding_labels {
    const char *label;
    const char *alloc_reason;
};

[[noreturn]] inline void fail(const binding_labels &labels, const char *reason) {
    Rf_error("%s: %s", labels.label, reason);
}

[[noreturn]] inline void fail_argument(const binding_labels &labels, const char *name,
                                       const char *reason) {
    Rf_error("%s: %s %s", labels.label, name, reason);
}

/* ----------------------------------------------------------- scalar reads */

/* Integer arguments must be integer vectors: a logical would pass R's
   INTEGER() accessor, but as a count, id or seed it is a caller's slip. */
inline int32_t read_int(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != INTSXP) fail_argument(labels, name, "must be an integer vector");
    if (XLENGTH(x) < 1) fail_argument(labels, name, "has length 0");
    return INTEGER(x)[0];
}

/* Flags take logicals as well: the storage is the same and TRUE/FALSE say
   what is meant. Any non-zero value (NA included) is on. */
inline int32_t read_flag(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
        fail_argument(labels, name, "must be an integer or logical vector");
    if (XLENGTH(x) < 1) fail_argument(labels, name, "has length 0");
    return INTEGER(x)[0];
}

inline double read_double(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != REALSXP) fail_argument(labels, name, "must be a double vector");
    if (XLENGTH(x) < 1) fail_argument(labels, name, "has length 0");
    return REAL(x)[0];
}

inline int32_t read_variant(SEXP x, const binding_labels &labels) {
    const int32_t variant = read_int(x, labels, "variant");
    if (variant < ORVIK_UNDIRECTED || variant > ORVIK_BACKWARD)
        fail_argument(labels, "variant", "must be 0, 1, 2 or 3");
    return variant;
}

/* --------------------------------------------------------------- edge list */

/* Arguments 1 to 5 of every routine that builds a graph, checked, with the
   storage of every vector fetched; nothing is allocated yet. */
struct edge_args {
    int32_t n_vertices;
    int32_t n_edges;
    const int *sources;
    const int *targets;
    const double *weights;        /* null for R NULL */
    const double *vertex_weights; /* null for R NULL */
};

inline edge_args read_edge_args(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                SEXP vertex_weights, const binding_labels &labels) {
    edge_args args;
    args.n_vertices = read_int(n_vertices, labels, "n_vertices");
    if (args.n_vertices < 0) fail_argument(labels, "n_vertices", "must not be negative");

    if (TYPEOF(sources) != INTSXP) fail_argument(labels, "sources", "must be an integer vector");
    const R_xlen_t m = XLENGTH(sources);
    if (m > INT32_MAX) fail_argument(labels, "sources", "holds more than 2^31 - 1 edges");
    args.n_edges = static_cast<int32_t>(m);
    if (TYPEOF(targets) != INTSXP) fail_argument(labels, "targets", "must be an integer vector");
    if (XLENGTH(targets) != m) fail_argument(labels, "targets", "must have the length of sources");

    args.weights = nullptr;
    if (!Rf_isNull(weights)) {
        if (TYPEOF(weights) != REALSXP)
            fail_argument(labels, "weights", "must be a double vector or NULL");
        if (XLENGTH(weights) != m)
            fail_argument(labels, "weights", "must have the length of sources");
        args.weights = REAL(weights);
    }
    args.vertex_weights = nullptr;
    if (!Rf_isNull(vertex_weights)) {
        if (TYPEOF(vertex_weights) != REALSXP)
            fail_argument(labels, "vertex_weights", "must be a double vector or NULL");
        if (XLENGTH(vertex_weights) != args.n_vertices)
            fail(labels, "vertex_weights length mismatch");
        args.vertex_weights = REAL(vertex_weights);
    }
    args.sources = INTEGER(sources);
    args.targets = INTEGER(targets);
    return args;
}

/* The record indexes its arrays with the ids, so every id must be a vertex;
   R's NA (the most negative int) falls outside as well. */
inline void check_ids(const int *ids, int32_t count, int32_t n_vertices,
                      const binding_labels &labels, const char *name) {
    const uint32_t limit = static_cast<uint32_t>(n_vertices);
    for (int32_t e = 0; e < count; ++e)
        if (static_cast<uint32_t>(ids[e]) >= limit)
            fail_argument(labels, name, "holds an id outside 0..n_vertices-1 (or NA)");
}

inline void check_edge_ids(const edge_args &args, const binding_labels &labels) {
    check_ids(args.sources, args.n_edges, args.n_vertices, labels, "sources");
    check_ids(args.targets, args.n_edges, args.n_vertices, labels, "targets");
}

/* malloc of count elements; an empty array still gets a valid pointer so
   that a null result always means the allocation failed. */
inline void *malloc_elements(size_t count, size_t size) {
    return malloc(count > 0 ? count * size : 1);
}

/* ------------------------------------------------------------ sizes */

/* The memory this process can still take: physical memory, or what is left
   of the address space limit (RLIMIT_AS, as `ulimit -v` sets it) when that
   is smaller. *limit names which one it is. Negative when neither is
   known. Physical memory rather than what is free now: on a shared machine
   the free figure changes from one call to the next, and a graph that fits
   in memory at all is for the user to place. */
inline double memory_available(const char **limit) {
    double available = -1.0;
    *limit = "physical memory";
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) available = static_cast<double>(pages) * static_cast<double>(page);
#endif
#if defined(RLIMIT_AS)
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        double left = static_cast<double>(rl.rlim_cur);
        /* the address space already in use, first field of statm (pages) */
        FILE *statm = fopen("/proc/self/statm", "r");
        if (statm != nullptr) {
            unsigned long used_pages = 0;
            const long page = sysconf(_SC_PAGESIZE);
            if (fscanf(statm, "%lu", &used_pages) == 1 && page > 0)
                left -= static_cast<double>(used_pages) * static_cast<double>(page);
            fclose(statm);
        }
        if (left < 0) left = 0;
        if (available < 0 || left < available) {
            available = left;
            *limit = "address space left under ulimit -v";
        }
    }
#endif
    return available;
}

/* Raises an R error of class c(cls, "orvik_error_memory", "orvik_error")
   whose message is "label: reason" and whose fields needed, available (bytes,
   NA when not known), limit (what the available figure is) and pairs (the
   common-neighbour pairs, NA when they do not matter) let the R functions
   restate it. Nothing is owned when this is called. */
[[noreturn]] inline void fail_size(const binding_labels &labels, const char *cls,
                                   const char *reason, double needed, double available,
                                   const char *limit, double pairs) {
    static const char *const names[] = {"message", "call", "needed", "available", "limit", "pairs"};
    char message[512];
    snprintf(message, sizeof message, "%s: %s", labels.label, reason);
    SEXP cond = PROTECT(Rf_allocVector(VECSXP, 6));
    SEXP cond_names = PROTECT(Rf_allocVector(STRSXP, 6));
    for (int i = 0; i < 6; ++i) SET_STRING_ELT(cond_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(cond, R_NamesSymbol, cond_names);
    SET_VECTOR_ELT(cond, 0, Rf_mkString(message));
    SET_VECTOR_ELT(cond, 2, Rf_ScalarReal(needed));
    SET_VECTOR_ELT(cond, 3, Rf_ScalarReal(available >= 0 ? available : NA_REAL));
    SET_VECTOR_ELT(cond, 4, Rf_mkString(limit));
    SET_VECTOR_ELT(cond, 5, Rf_ScalarReal(pairs >= 0 ? pairs : NA_REAL));
    const bool sub = cls != nullptr;
    SEXP cond_class = PROTECT(Rf_allocVector(STRSXP, sub ? 5 : 4));
    int at = 0;
    if (sub) SET_STRING_ELT(cond_class, at++, Rf_mkChar(cls));
    SET_STRING_ELT(cond_class, at++, Rf_mkChar("orvik_error_memory"));
    SET_STRING_ELT(cond_class, at++, Rf_mkChar("orvik_error"));
    SET_STRING_ELT(cond_class, at++, Rf_mkChar("error"));
    SET_STRING_ELT(cond_class, at++, Rf_mkChar("condition"));
    Rf_setAttrib(cond, R_ClassSymbol, cond_class);
    SEXP stop_call = PROTECT(Rf_lang2(Rf_install("stop"), cond));
    Rf_eval(stop_call, R_BaseEnv);
    UNPROTECT(4);
    Rf_error("%s", message); /* not reached: stop() does not return */
}

[[noreturn]] inline void fail_memory(const binding_labels &labels, double needed, double available,
                                     const char *limit, double pairs) {
    char reason[256];
    snprintf(reason, sizeof reason, "the graph needs about %.0f bytes, more than %s (%.0f bytes)",
             needed, limit, available);
    fail_size(labels, nullptr, reason, needed, available, limit, pairs);
}

[[noreturn]] inline void fail_pairs(const binding_labels &labels, double pairs) {
    char reason[256];
    snprintf(reason, sizeof reason,
             "%.0f common-neighbour pairs pass the limit of 2^31 - 1; "
             "precompute = 0 fits without them",
             pairs);
    fail_size(labels, "orvik_error_precompute", reason, NA_REAL, -1.0, "common-neighbour pairs",
              pairs);
}

/* Copies the checked edge list into malloc'ed arrays and builds the record,
   which takes them over. Before anything large is allocated the record's
   size is set against the memory the process can take, and with precompute
   on the common-neighbour pairs against their limit and the memory, so a
   graph past the machine is refused instead of being touched by the OOM
   killer: first with a cheap bound of the pairs, and only when the bound
   does not fit with their exact count, on a record built without them
   (which then gets them). On failure the copies are freed (or already
   owned and freed by the constructor) and the routine's message is raised. */
inline orvik_graph_t *build_graph(const edge_args &args, int32_t variant, int32_t precompute,
                                  const binding_labels &labels) {
    const size_t m = static_cast<size_t>(args.n_edges);
    const size_t n = static_cast<size_t>(args.n_vertices);
    const bool weighted = args.weights != nullptr;
    const bool vertex_weighted = args.vertex_weights != nullptr;
    const char *limit = nullptr;
    const double available = memory_available(&limit);
    const double plain = static_cast<double>(orvik_core::record_bytes(
        args.n_vertices, args.n_edges, variant, weighted, vertex_weighted, false, 0));
    if (available >= 0 && plain > available) fail_memory(labels, plain, available, limit, -1.0);
    bool count_pairs = false;
    if (precompute != 0) {
        const int64_t bound = orvik_core::common_pair_bound(args.n_vertices, args.n_edges,
                                                            args.sources, args.targets, variant);
        if (bound < 0) fail(labels, labels.alloc_reason);
        const double bytes = static_cast<double>(orvik_core::record_bytes(
            args.n_vertices, args.n_edges, variant, weighted, vertex_weighted, true, bound));
        count_pairs = bound > orvik_core::kMaxCommonPairs || (available >= 0 && bytes > available);
    }
    int32_t *sources = static_cast<int32_t *>(malloc_elements(m, sizeof(int32_t)));
    int32_t *targets = static_cast<int32_t *>(malloc_elements(m, sizeof(int32_t)));
    double *weights = nullptr;
    double *vertex_weights = nullptr;
    bool ok = sources != nullptr && targets != nullptr;
    if (ok && args.weights != nullptr) {
        weights = static_cast<double *>(malloc_elements(m, sizeof(double)));
        ok = weights != nullptr;
    }
    if (ok && args.vertex_weights != nullptr) {
        vertex_weights = static_cast<double *>(malloc_elements(n, sizeof(double)));
        ok = vertex_weights != nullptr;
    }
    if (!ok) {
        free(sources);
        free(targets);
        free(weights);
        free(vertex_weights);
        fail(labels, labels.alloc_reason);
    }
    if (m > 0) {
        memcpy(sources, args.sources, m * sizeof(int32_t));
        memcpy(targets, args.targets, m * sizeof(int32_t));
        if (weights != nullptr) memcpy(weights, args.weights, m * sizeof(double));
    }
    if (vertex_weights != nullptr && n > 0)
        memcpy(vertex_weights, args.vertex_weights, n * sizeof(double));

    orvik_graph_t *graph =
        orvik_init_graph(args.n_vertices, args.n_edges, sources, targets, weights, vertex_weights,
                         variant, count_pairs ? 0 : precompute);
    if (graph == nullptr) fail(labels, "orvik_init_graph returned NULL");
    if (count_pairs) {
        const int64_t pairs = orvik_core::common_pair_total(graph);
        if (pairs < 0) {
            orvik_free_graph(graph);
            fail(labels, labels.alloc_reason);
        }
        if (pairs > orvik_core::kMaxCommonPairs) {
            orvik_free_graph(graph);
            fail_pairs(labels, static_cast<double>(pairs));
        }
        const double bytes = static_cast<double>(orvik_core::record_bytes(
            args.n_vertices, args.n_edges, variant, weighted, vertex_weighted, true, pairs));
        if (available >= 0 && bytes > available) {
            orvik_free_graph(graph);
            fail_memory(labels, bytes, available, limit, static_cast<double>(pairs));
        }
        if (!orvik_core::add_common_pairs(graph)) {
            orvik_free_graph(graph);
            fail(labels, labels.alloc_reason);
        }
    }
    /* finite weights whose effective weight (2w, or w + w' for a mutual
       pair) overflows would fit every value to 0 and pass for converged */
    if (weighted) {
        bool finite = true;
        for (size_t e = 0; e < m && finite; ++e) finite = isfinite(args.weights[e]) != 0;
        for (size_t e = 0; e < m && finite; ++e) {
            if (!isfinite(graph->edge_weight[e])) {
                orvik_free_graph(graph);
                fail_argument(
                    labels, "weights",
                    "give an effective weight that is not finite (2w or w + w' overflows)");
            }
        }
    }
    return graph;
}

/* ---------------------------------------------------------- sweep inputs */

/* The fourteen arguments of a sweep routine, checked. */
struct sweep_args {
    edge_args edges;
    int32_t k;
    int32_t variant;
    int32_t max_iterations;
    double epsilon;
    int32_t n_samples;
    int32_t seed;
    int32_t precompute;
    int32_t keep_multisets;
    int32_t compute_histogram;
};

inline sweep_args read_sweep_args(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                  SEXP vertex_weights, SEXP k, SEXP variant, SEXP max_iterations,
                                  SEXP epsilon, SEXP n_samples, SEXP seed, SEXP precompute,
                                  SEXP keep_multisets, SEXP compute_histogram,
                                  const binding_labels &labels) {
    sweep_args args;
    args.edges = read_edge_args(n_vertices, sources, targets, weights, vertex_weights, labels);
    args.k = read_int(k, labels, "k");
    args.variant = read_variant(variant, labels);
    args.max_iterations = read_int(max_iterations, labels, "max_iterations");
    args.epsilon = read_double(epsilon, labels, "epsilon");
    args.n_samples = read_int(n_samples, labels, "n_samples");
    args.seed = read_int(seed, labels, "seed");
    args.precompute = read_flag(precompute, labels, "precompute");
    args.keep_multisets = read_flag(keep_multisets, labels, "keep_multisets");
    args.compute_histogram = read_flag(compute_histogram, labels, "compute_histogram");
    check_edge_ids(args.edges, labels);
    return args;
}

/* A whole sweep of one family, as the library runs it (offset 0, stride 1). */
typedef orvik_hist_pair_t *(*whole_sweep_fn)(orvik_graph_t *graph, int32_t k,
                                             int32_t max_iterations, double epsilon,
                                             int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                             int32_t keep_multisets, double **multisets,
                                             int64_t *count);

/* A strided flat sweep with a progress hook (orvik.h). */
typedef double *(*progress_sweep_fn)(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                     double epsilon, int32_t n_samples, int32_t seed,
                                     int32_t *hist_size, int32_t keep_multisets, double **multisets,
                                     int64_t *count, int32_t offset, int32_t stride,
                                     const orvik_progress_t *progress, int32_t *status);

/* What tells the two sweep families apart in the binding: how many sets
   they run (the library's count, -1 past int64), how the result list names
   that count and how a message speaks of it, and their serial and parallel
   routines; how the progress bar and the estimate name the sweep and its
   sets, and the routines with a progress hook the whole-sweep routines of
   the library's layout run; the engine's family (for the whole-sweep
   driver) and its strided row core. */
struct sweep_family {
    int64_t (*count)(int32_t n, int32_t k);
    const char *count_name;
    const char *count_words;
    whole_sweep_fn serial;
    whole_sweep_fn parallel;
    const char *title;
    const char *units;
    progress_sweep_fn serial_progress;
    progress_sweep_fn parallel_progress;
    const orvik_sweep::family &(*engine)();
    orvik_sweep::strided_rows_fn strided;
};

/* orvik_delta_fit is orvik_delta_fit_strided with offset 0 and stride 1. */
const sweep_family delta_family = {orvik_delta_binom,
                                   "num_subgraphs",
                                   "number of subgraphs",
                                   orvik_delta_fit,
                                   orvik_delta_fit_omp,
                                   "Delta sweep",
                                   "deletion sets",
                                   orvik_delta_fit_strided_flat_progress,
                                   orvik_delta_fit_omp_strided_flat_progress,
                                   orvik_sweep::delta_engine,
                                   orvik_sweep::delta_strided_rows};
const sweep_family nabla_family = {orvik_nabla_perm_count,
                                   "num_tuples",
                                   "number of tuples",
                                   orvik_nabla_fit,
                                   orvik_nabla_fit_omp,
                                   "Nabla sweep",
                                   "tuples",
                                   orvik_nabla_fit_strided_flat_progress,
                                   orvik_nabla_fit_omp_strided_flat_progress,
                                   orvik_sweep::nabla_engine,
                                   orvik_sweep::nabla_strided_rows};

/* The sets a call of the class offset mod stride processes, as a progress
   bar counts them: its share of total, or the draws when fewer. */
inline double progress_units(int64_t total, int32_t n_samples, int32_t offset, int32_t stride) {
    if (total <= offset || stride < 1) return 0.0;
    const int64_t share = (total - offset - 1) / stride + 1;
    return static_cast<double>(n_samples > 0 && n_samples < share ? n_samples : share);
}

/* The sweep family a kind names: "delta" or "nabla". */
inline const sweep_family &read_family(SEXP kind, const binding_labels &labels) {
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING)
        fail_argument(labels, "kind", "must be \"delta\" or \"nabla\"");
    const char *name = CHAR(STRING_ELT(kind, 0));
    if (strcmp(name, "delta") == 0) return delta_family;
    if (strcmp(name, "nabla") == 0) return nabla_family;
    fail_argument(labels, "kind", "must be \"delta\" or \"nabla\"");
}

/* A histogram entry limit from R: a positive double, at most the flat
   array's INT32_MAX / 2 (larger values mean that). */
inline int64_t read_entry_limit(SEXP x, const binding_labels &labels) {
    const double limit = read_double(x, labels, "max_entries");
    if (!(limit >= 1)) fail_argument(labels, "max_entries", "must be at least 1");
    return limit >= static_cast<double>(INT32_MAX / 2) ? INT32_MAX / 2
                                                       : static_cast<int64_t>(limit);
}

/* A sweep .Call routine: its family and the labels of its messages. */
struct sweep_routine {
    const sweep_family *family;
    binding_labels labels;
};

/* Refuses, before the sweep runs, a multisets result that R cannot hold:
   more than 2^31 - 1 values, or a count past int32 (the matrix has one row
   or column per set, and R's dimensions are int). The serial layout also
   reports the count as an integer, so there the count is checked first. A
   count of -1 is one that overflowed int64. */
inline void check_multisets_limits(int64_t count, int32_t n_edges, bool count_is_int32,
                                   const binding_labels &labels, const char *what) {
    if (count < 0) fail_argument(labels, what, "exceeds the 64-bit range");
    if (count_is_int32 && count > INT32_MAX)
        fail_argument(labels, what, "exceeds R's integer range");
    if (n_edges > 0 && count > INT32_MAX / n_edges)
        fail(labels, "multisets would hold more than 2^31 - 1 values");
    if (count > INT32_MAX) fail_argument(labels, what, "exceeds R's integer range");
}

/* The limits of a whole sweep's multisets result, when one is kept. */
inline void check_sweep_multisets(const sweep_args &args, const sweep_family &family,
                                  bool count_is_int32, const binding_labels &labels) {
    if (args.keep_multisets != 0)
        check_multisets_limits(family.count(args.edges.n_vertices, args.k), args.edges.n_edges,
                               count_is_int32, labels, family.count_words);
}

/* ----------------------------------------------------------- graph handle */

/* Our handles carry this symbol as their tag, so another package's external
   pointer (or a stray one made in R) is never taken for a graph record. */
inline SEXP graph_handle_tag() {
    return Rf_install("orvik_graph");
}

inline bool is_graph_handle(SEXP x) {
    return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == graph_handle_tag();
}

/* The record behind a handle; a closed handle (or one restored by readRDS,
   whose address R resets to null) raises "label: graph already closed". */
inline orvik_graph_t *graph_from_handle(SEXP handle, const binding_labels &labels) {
    if (!is_graph_handle(handle))
        fail_argument(labels, "graph", "is not a graph handle made by orvik_init");
    orvik_graph_t *graph = static_cast<orvik_graph_t *>(R_ExternalPtrAddr(handle));
    if (graph == nullptr) fail(labels, "graph already closed");
    return graph;
}

/* -------------------------------------------------------- result building */

/* What a routine owns once its operation has run. release_owned frees all
   of it, on the normal path and on a long jump alike. */
struct owned_buffers {
    orvik_graph_t *graph;
    void *pairs;       /* pair array or flat pair array, or null */
    double *multisets; /* multisets matrix or shard rows, or null */
    int64_t *rows;     /* shard row indices, or null */
};

inline void release_owned(void *data, Rboolean /* jump */) {
    owned_buffers *owned = static_cast<owned_buffers *>(data);
    free(owned->pairs);
    free(owned->multisets);
    free(owned->rows);
    orvik_free_graph(owned->graph);
    owned->pairs = nullptr;
    owned->multisets = nullptr;
    owned->rows = nullptr;
    owned->graph = nullptr;
}

/* Runs build(data) with R_UnwindProtect, so owned is released whether R
   completes the result or fails while making it. token must be a protected
   continuation made before any buffer was owned. */
inline SEXP build_then_release(SEXP (*build)(void *), void *data, owned_buffers *owned,
                               SEXP token) {
    return R_UnwindProtect(build, data, release_owned, owned, token);
}

/* A named list of fixed length with its names attached. Returned
   unprotected, as R's allocators return their objects. */
inline SEXP alloc_named_list(const char *const *names, R_xlen_t length) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, length));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, length));
    for (R_xlen_t i = 0; i < length; ++i) SET_STRING_ELT(list_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}

inline SEXP copy_int_vector(const int32_t *values, R_xlen_t length) {
    SEXP x = Rf_allocVector(INTSXP, length);
    if (length > 0) memcpy(INTEGER(x), values, static_cast<size_t>(length) * sizeof(int32_t));
    return x;
}

inline SEXP copy_double_vector(const double *values, R_xlen_t length) {
    SEXP x = Rf_allocVector(REALSXP, length);
    if (length > 0) memcpy(REAL(x), values, static_cast<size_t>(length) * sizeof(double));
    return x;
}

/* The histogram data frame: double columns "value" and "count", compact
   row names, class "data.frame". Fills the columns through fill(value,
   count, n, source), so both pair arrays and flat pair arrays feed it
   without a converted copy. Returns the frame unprotected. */
inline SEXP histogram_frame(int32_t n_rows, void (*fill)(double *, double *, int32_t, const void *),
                            const void *source) {
    const int32_t n = n_rows > 0 ? n_rows : 0;
    SEXP frame = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("value"));
    SET_STRING_ELT(names, 1, Rf_mkChar("count"));
    SEXP value = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP count = PROTECT(Rf_allocVector(REALSXP, n));
    if (n > 0) fill(REAL(value), REAL(count), n, source);
    SET_VECTOR_ELT(frame, 0, value);
    SET_VECTOR_ELT(frame, 1, count);
    Rf_setAttrib(frame, R_NamesSymbol, names);
    SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = R_NaInt;
    INTEGER(row_names)[1] = -n;
    Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
    SEXP frame_class = PROTECT(Rf_mkString("data.frame"));
    Rf_setAttrib(frame, R_ClassSymbol, frame_class);
    UNPROTECT(6);
    return frame;
}

/* Counts become doubles: exact up to 2^53. */
inline void fill_from_pairs(double *value, double *count, int32_t n, const void *source) {
    const orvik_hist_pair_t *pairs = static_cast<const orvik_hist_pair_t *>(source);
    for (int32_t i = 0; i < n; ++i) {
        value[i] = pairs[i].value;
        count[i] = static_cast<double>(pairs[i].count);
    }
}

/* The odd words of a flat pair array hold int64 counts: read by memcpy. */
inline void fill_from_flat(double *value, double *count, int32_t n, const void *source) {
    const double *flat = static_cast<const double *>(source);
    for (int32_t i = 0; i < n; ++i) {
        int64_t c;
        memcpy(&c, &flat[2 * static_cast<size_t>(i) + 1], sizeof c);
        value[i] = flat[2 * static_cast<size_t>(i)];
        count[i] = static_cast<double>(c);
    }
}

/* The histogram data frame of a pair array; the array is neither read when
   n_pairs <= 0 nor kept or freed. Returned unprotected. */
inline SEXP pairs_to_data_frame(const orvik_hist_pair_t *pairs, int32_t n_pairs) {
    return histogram_frame(n_pairs, fill_from_pairs, pairs);
}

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

/* How a whole sweep's result is laid out. The serial routines report the
   count only when multisets are kept, as an integer, and lay one set per
   row; the parallel routines always report it, as a double, and lay one
   set per column. build makes the result list from a sweep_outcome. */
struct sweep_layout {
    bool parallel;
    SEXP (*build)(void *);
};

/* The common body of the four whole-sweep routines: marshal the fourteen
   arguments, build the source graph, run the family's serial or parallel
   sweep (offset 0, stride 1) under a progress bar, return the layout's
   result list, or R NULL when an interrupt stopped the sweep (the library
   has freed its histogram and matrix; the record is freed here). */
inline SEXP whole_sweep(const sweep_routine &routine, const sweep_layout &layout, SEXP n_vertices,
                        SEXP sources, SEXP targets, SEXP weights, SEXP vertex_weights, SEXP k,
                        SEXP variant, SEXP max_iterations, SEXP epsilon, SEXP n_samples, SEXP seed,
                        SEXP precompute, SEXP keep_multisets, SEXP compute_histogram) {
    const binding_labels &labels = routine.labels;
    const sweep_family &family = *routine.family;
    const sweep_args args = read_sweep_args(n_vertices, sources, targets, weights, vertex_weights,
                                            k, variant, max_iterations, epsilon, n_samples, seed,
                                            precompute, keep_multisets, compute_histogram, labels);
    const bool keep = args.keep_multisets != 0;
    check_sweep_multisets(args, family, !layout.parallel, labels);
    const int64_t total = family.count(args.edges.n_vertices, args.k);
    r_progress progress;
    r_progress_begin(&progress, family.title, family.units,
                     progress_units(total, args.n_samples, 0, 1),
                     progress_units(total, args.n_samples, 0, 1), args.k > 0);

    SEXP token = PROTECT(R_MakeUnwindCont());
    sweep_outcome sweep = {
        {nullptr, nullptr, nullptr, nullptr}, 0, 0, args.edges.n_edges, keep, family.count_name};
    sweep.owned.graph = build_graph(args.edges, args.variant, args.precompute, labels);
    const progress_sweep_fn run =
        layout.parallel ? family.parallel_progress : family.serial_progress;
    int32_t hist_size = 0;
    int32_t status = ORVIK_COMPLETED;
    double *flat =
        run(sweep.owned.graph, args.k, args.max_iterations, args.epsilon, args.n_samples, args.seed,
            args.compute_histogram ? &hist_size : nullptr, args.keep_multisets,
            keep ? &sweep.owned.multisets : nullptr,
            keep || layout.parallel ? &sweep.count : nullptr, 0, 1, &progress.hook, &status);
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
    SEXP result = build_then_release(layout.build, &sweep, &sweep.owned, token);
    UNPROTECT(1);
    return result;
}

/* ------------------------------------------------------------- fit list */

/* A fitted one-shot record and what its fit reported. */
struct fit_outcome {
    owned_buffers owned;
    int32_t iterations;
    double delta;
};

/* The one-shot fit list: 8 elements, or 7 when the record holds no vertex
   weights (the constructor always gives it some). Sized by the record. */
inline SEXP build_fit_list(void *data) {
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

/* A fit with a progress hook (orvik.h). */
typedef int32_t (*progress_fit_fn)(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                                   int32_t *iterations, double *delta,
                                   const orvik_progress_t *progress);

/* The common body of the two one-shot fits: marshal the nine arguments,
   build, fit with fit_fn under a progress bar (one unit a pass), return the
   fit list, or R NULL when an interrupt stopped the fit (the record is
   freed). */
inline SEXP one_shot_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                         SEXP vertex_weights, SEXP variant, SEXP max_iterations, SEXP epsilon,
                         SEXP precompute, progress_fit_fn fit_fn, const binding_labels &labels) {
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
    const int32_t status = fit_fn(fit.owned.graph, iteration_limit, threshold, &fit.iterations,
                                  &fit.delta, &progress.hook);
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

}  // namespace

#endif /* ORVIK_R_UTIL_H */
