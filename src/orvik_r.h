/*
 * orvik_r.h - what the files of the R binding share: the labels of a
 * routine's messages, the conditions it raises, one reader per argument
 * kind, the graph a routine builds and the handle that keeps one, and the
 * builders of result lists, and the one-shot fit. Defined in
 * orvik_r_conditions.cpp, orvik_r_args.cpp, orvik_r_result.cpp and
 * orvik_r.cpp.
 *
 * Invariants:
 *  - every reader checks type, length and range before anything is
 *    allocated, and reports a fault through the package's one condition
 *    constructor (stop_compiled in R) as "label: reason";
 *  - nothing here holds an object with a destructor, so a condition (or an
 *    R allocation failure) that jumps out of any helper skips no cleanup;
 *  - a routine owns at most one record and three library buffers at a time
 *    (owned_buffers); once they exist, R objects are built only inside
 *    R_UnwindProtect, whose cleanup releases them on every exit.
 *
 * Everything is in the namespace orvik_r with hidden visibility: the
 * package library exports R_init_orvik_graph alone. The binding reaches
 * the library through orvik.h, orvik_store.h and orvik_internal.h only.
 *
 * Thread safety: R's main thread only, never inside a parallel region.
 */
#ifndef ORVIK_R_H
#define ORVIK_R_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#include <stdint.h>
#include <stddef.h>

#include "orvik.h"
#include "orvik_edge_summary.h"
#include "orvik_internal.h"

namespace orvik_r ORVIK_HIDDEN {

/* ------------------------------------------------------------- labels */

// The label of a routine's messages and the wording of its allocation
// failure; the other fixed reasons are the same for every routine.
struct binding_labels {
    const char *label;
    const char *alloc_reason;
};

/* --------------------------------------------------------- conditions */

// Every error the binding raises goes through stop_compiled(message,
// class, data) in the package namespace, which adds the package's base
// class; the message is "label: reason" (or "label: name reason").
// class "orvik_error_argument": a fault of the routine's arguments.
[[noreturn]] void fail(const binding_labels &labels, const char *reason);
[[noreturn]] void fail_argument(const binding_labels &labels, const char *name, const char *reason);
// class "orvik_error_closed": "label: graph already closed".
[[noreturn]] void fail_closed(const binding_labels &labels);
// class "orvik_error_allocation": a library allocation failed.
[[noreturn]] void fail_allocation(const binding_labels &labels);
// class "orvik_error_histogram": more distinct values than one array holds.
[[noreturn]] void fail_too_many_values(const binding_labels &labels);
// A refused graph (an admission whose verdict is too_large or
// too_many_pairs): class "orvik_error_memory" (with "orvik_error_precompute"
// first for the pairs), fields needed, available, limit and pairs.
[[noreturn]] void fail_admission(const binding_labels &labels,
                                 const orvik_internal::admission &refusal);

/* ------------------------------------------------------------ readers */

// Integers must be integer vectors (a logical as a count, id or seed is a
// caller's slip); flags take logicals as well, any non-zero value is on.
int32_t read_int(SEXP x, const binding_labels &labels, const char *name);
int32_t read_flag(SEXP x, const binding_labels &labels, const char *name);
// A file name expanded (~ and the like), R_alloc'ed: R_ExpandFileName
// answers in static storage, and R frees the copy after the .Call.
const char *expanded_path(SEXP name);
// One file name: a character vector of length 1, not NA; expanded.
const char *read_file_name(SEXP x, const binding_labels &labels, const char *name);
double read_double(SEXP x, const binding_labels &labels, const char *name);
int32_t read_variant(SEXP x, const binding_labels &labels);
// A team size: 0 leaves OpenMP's own, any other is the size.
int32_t read_threads(SEXP x, const binding_labels &labels);
// The sweep kind a name gives: "delta" or "nabla".
const orvik_internal::kind_traits &read_kind(SEXP kind, const binding_labels &labels);
// A histogram entry limit: a double of at least 1, capped at the flat
// array's limit.
int64_t read_entry_limit(SEXP x, const binding_labels &labels);

// Arguments 1 to 5 of every routine that builds a graph, checked, with
// the storage of every vector fetched; nothing is allocated yet.
struct edge_args {
    int32_t n_vertices;
    int32_t n_edges;
    const int *sources;
    const int *targets;
    const double *weights;        /* null for R NULL */
    const double *vertex_weights; /* null for R NULL */
};
edge_args read_edge_args(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                         SEXP vertex_weights, const binding_labels &labels);
// Every id must be a vertex; R's NA falls outside as well.
void check_edge_ids(const edge_args &args, const binding_labels &labels);

// The fourteen arguments of a sweep routine, checked.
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
sweep_args read_sweep_args(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                           SEXP vertex_weights, SEXP k, SEXP variant, SEXP max_iterations,
                           SEXP epsilon, SEXP n_samples, SEXP seed, SEXP precompute,
                           SEXP keep_multisets, SEXP compute_histogram,
                           const binding_labels &labels);

// Refuses, before a sweep runs, a multisets result R cannot hold: a count
// of -1 (past int64), past int32 when count_is_int32, or more than 2^31 - 1
// values. what is how the message speaks of the count.
void check_multisets_limits(int64_t count, int32_t n_edges, bool count_is_int32,
                            const binding_labels &labels, const char *what);

/* --------------------------------------------------------------- graph */

// malloc of count elements; an empty array still gets a valid pointer so
// that a null result always means the allocation failed.
void *malloc_elements(size_t count, size_t size);

// Copies the checked edge list into malloc'ed arrays and builds the record
// (which takes them over), once the library has admitted it against the
// process's memory; refusals and failures raise the routine's condition.
orvik_graph_t *build_graph(const edge_args &args, int32_t variant, int32_t precompute,
                           const binding_labels &labels);

// A graph handle is an external pointer tagged with the symbol orvik_graph.
SEXP graph_handle_tag();
bool is_graph_handle(SEXP x);
// The record behind a handle; a closed handle (or one restored by readRDS)
// raises fail_closed.
orvik_graph_t *graph_from_handle(SEXP handle, const binding_labels &labels);

/* -------------------------------------------------------------- results */

// What a routine owns once its operation has run; release_owned frees all
// of it, on the normal path and on a long jump alike.
struct owned_buffers {
    orvik_graph_t *graph;
    void *pairs;       /* pair array or flat pair array, or null */
    double *multisets; /* multisets matrix or shard rows, or null */
    int64_t *rows;     /* shard row indices, or null */
    void *digests;     /* the sets' digest records (take_digests), or null */
};
void release_owned(void *data, Rboolean jump);

// Runs build(data) with R_UnwindProtect, so owned is released whether R
// completes the result or fails while making it. token must be a protected
// continuation made before any buffer was owned.
SEXP build_then_release(SEXP (*build)(void *), void *data, owned_buffers *owned, SEXP token);

// A named list of fixed length with its names attached; the vectors below
// copy library arrays. All returned unprotected, as R's allocators do.
SEXP alloc_named_list(const char *const *names, R_xlen_t length);
SEXP copy_int_vector(const int32_t *values, R_xlen_t length);
SEXP copy_double_vector(const double *values, R_xlen_t length);
// The row-major buffer as R's column-major count x m matrix.
SEXP transposed_matrix(const double *buffer, int64_t count, int32_t n_edges);

// The histogram data frame: double columns "value" and "count", filled by
// fill(value, count, n, source), so pair arrays and flat pair arrays feed
// it without a converted copy. Returned unprotected.
SEXP histogram_frame(int32_t n_rows, void (*fill)(double *, double *, int32_t, const void *),
                     const void *source);
void fill_from_pairs(double *value, double *count, int32_t n, const void *source);
void fill_from_flat(double *value, double *count, int32_t n, const void *source);
SEXP pairs_to_data_frame(const orvik_hist_pair_t *pairs, int32_t n_pairs);

/* ------------------------------------------------------------ digests */

// Defined in orvik_r_classes.cpp. take_digests moves a sweep's digest
// records into malloc'ed memory for owned->digests (the tally's vectors
// must not outlive the frame that ran the sweep, which R may leave by a
// long jump): false when that memory cannot be had. set_digest_fields
// puts them into list elements at and at + 1: the sets' 1-based indices
// (double) and their digests (raw matrix, 16 rows, one column per set);
// R NULL twice without digests (records null).
bool take_digests(orvik_sweep::digest_tally &tally, owned_buffers *owned, int64_t *n);
void set_digest_fields(SEXP list, R_xlen_t at, const void *records, int64_t n);
// list with the two fields above appended (names "digest_sets",
// "digests"); returned unprotected.
SEXP append_digest_fields(SEXP list, const void *records, int64_t n);
// A .Call argument asking for digests: a flag.
bool read_classes_flag(SEXP classes, const binding_labels &labels);

/* ------------------------------------------------------------ the fit */

// How a one-shot fit runs: serially, or with a team of threads (0: the
// team OpenMP offers), set for the fit alone.
struct fit_team {
    bool parallel;
    int32_t threads;
};

// The body of the one-shot fit routines: marshal the nine arguments,
// build, fit under a progress bar and return the fit list, or R NULL when
// an interrupt stopped the fit. Defined in orvik_r.cpp.
SEXP one_shot_fit(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights, SEXP vertex_weights,
                  SEXP variant, SEXP max_iterations, SEXP epsilon, SEXP precompute,
                  const fit_team &team, const binding_labels &labels);

/* ------------------------------------------------------ edge summaries */

// A raw vector for the summary records of m edges and then n vertices
// (unprotected, zeroed); a tally's edge and vertex records written into
// one (allocates nothing, so it may run where the library's result is
// alive); the sets it counted set as the vector's attribute "sets"
// (orvik_r_summary_edges.cpp).
SEXP alloc_summary(int32_t m, int32_t n);
void encode_summaries(const orvik_sweep::set_tally &t, int32_t m, int32_t n, unsigned char *out);
void set_summary_sets(SEXP summary, double sets);

// The sets a call of the class processes, as a progress bar counts them.
double progress_units(int64_t total, int32_t n_samples, int32_t offset, int32_t stride);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_R_H */
