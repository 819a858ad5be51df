/*
 * orvik_r_args.cpp - reading and checking the arguments of the .Call
 * routines, one reader per argument kind, and what follows from them
 * before anything is fitted: the limits of a multisets result, the graph a
 * routine builds from its edge list (admitted by the library against the
 * process's memory first), and the graph handle's record.
 *
 * Invariants: every reader checks type, length and range before anything
 * is allocated and raises "label: reason" through orvik_r_conditions.cpp;
 * no function here holds an object with a destructor.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_r.h"

#include <stdlib.h>
#include <string.h>

namespace orvik_r ORVIK_HIDDEN {

/* ------------------------------------------------------------ scalars */

/* Integer arguments must be integer vectors: a logical would pass R's
   INTEGER() accessor, but as a count, id or seed it is a caller's slip. */
int32_t read_int(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != INTSXP) fail_argument(labels, name, "must be an integer vector");
    if (XLENGTH(x) < 1) fail_argument(labels, name, "has length 0");
    return INTEGER(x)[0];
}

/* Flags take logicals as well: the storage is the same and TRUE/FALSE say
   what is meant. Any non-zero value (NA included) is on. */
int32_t read_flag(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
        fail_argument(labels, name, "must be an integer or logical vector");
    if (XLENGTH(x) < 1) fail_argument(labels, name, "has length 0");
    return INTEGER(x)[0];
}

const char *expanded_path(SEXP name) {
    const char *expanded = R_ExpandFileName(Rf_translateChar(name));
    const size_t len = strlen(expanded) + 1;
    char *copy = R_alloc(len, 1);
    memcpy(copy, expanded, len);
    return copy;
}

const char *read_file_name(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
        fail_argument(labels, name, "must be one file name");
    return expanded_path(STRING_ELT(x, 0));
}

double read_double(SEXP x, const binding_labels &labels, const char *name) {
    if (TYPEOF(x) != REALSXP) fail_argument(labels, name, "must be a double vector");
    if (XLENGTH(x) < 1) fail_argument(labels, name, "has length 0");
    return REAL(x)[0];
}

int32_t read_variant(SEXP x, const binding_labels &labels) {
    const int32_t variant = read_int(x, labels, "variant");
    if (variant < ORVIK_UNDIRECTED || variant > ORVIK_BACKWARD)
        fail_argument(labels, "variant", "must be 0, 1, 2 or 3");
    return variant;
}

int32_t read_threads(SEXP x, const binding_labels &labels) {
    const int32_t threads = read_int(x, labels, "threads");
    if (threads < 0) fail_argument(labels, "threads", "must not be negative");
    return threads;
}

const orvik_internal::kind_traits &read_kind(SEXP kind, const binding_labels &labels) {
    const orvik_internal::kind_traits *traits = nullptr;
    if (TYPEOF(kind) == STRSXP && XLENGTH(kind) == 1 && STRING_ELT(kind, 0) != NA_STRING)
        traits = orvik_internal::kind_named(CHAR(STRING_ELT(kind, 0)));
    if (traits == nullptr) fail_argument(labels, "kind", "must be \"delta\" or \"nabla\"");
    return *traits;
}

/* ---------------------------------------------------------- edge list */

edge_args read_edge_args(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                         SEXP vertex_weights, const binding_labels &labels) {
    edge_args args;
    args.n_vertices = read_int(n_vertices, labels, "n_vertices");
    if (args.n_vertices < 0) fail_argument(labels, "n_vertices", "must not be negative");

    if (TYPEOF(sources) != INTSXP) fail_argument(labels, "sources", "must be an integer vector");
    const R_xlen_t m = XLENGTH(sources);
    if (m > orvik_limits::kMaxEdges)
        fail_argument(labels, "sources", "holds more than 2^31 - 1 edges");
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

namespace {

/* The record indexes its arrays with the ids, so every id must be a vertex;
   R's NA (the most negative int) falls outside as well. */
void check_ids(const int *ids, int32_t count, int32_t n_vertices, const binding_labels &labels,
               const char *name) {
    const uint32_t limit = static_cast<uint32_t>(n_vertices);
    for (int32_t e = 0; e < count; ++e)
        if (static_cast<uint32_t>(ids[e]) >= limit)
            fail_argument(labels, name, "holds an id outside 0..n_vertices-1 (or NA)");
}

}  // namespace

void check_edge_ids(const edge_args &args, const binding_labels &labels) {
    check_ids(args.sources, args.n_edges, args.n_vertices, labels, "sources");
    check_ids(args.targets, args.n_edges, args.n_vertices, labels, "targets");
}

sweep_args read_sweep_args(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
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

/* ------------------------------------------------------ sweep limits */

/* A histogram entry limit from R: a positive double, at most the flat
   array's INT32_MAX / 2 (larger values mean that). */
int64_t read_entry_limit(SEXP x, const binding_labels &labels) {
    const double limit = read_double(x, labels, "max_entries");
    if (!(limit >= 1)) fail_argument(labels, "max_entries", "must be at least 1");
    const int64_t most = orvik_limits::kMaxHistogramEntries;
    return limit >= static_cast<double>(most) ? most : static_cast<int64_t>(limit);
}

/* Refuses, before the sweep runs, a multisets result that R cannot hold:
   more than 2^31 - 1 values, or a count past int32 (the matrix has one row
   or column per set, and R's dimensions are int). The serial layout also
   reports the count as an integer, so there the count is checked first. A
   count of -1 is one that overflowed int64. */
void check_multisets_limits(int64_t count, int32_t n_edges, bool count_is_int32,
                            const binding_labels &labels, const char *what) {
    if (count < 0) fail_argument(labels, what, "exceeds the 64-bit range");
    if (count_is_int32 && count > orvik_limits::kMaxRDimension)
        fail_argument(labels, what, "exceeds R's integer range");
    if (n_edges > 0 && count > orvik_limits::kMaxRMatrixValues / n_edges)
        fail(labels, "multisets would hold more than 2^31 - 1 values");
    if (count > orvik_limits::kMaxRDimension)
        fail_argument(labels, what, "exceeds R's integer range");
}

/* --------------------------------------------------------------- graph */

void *malloc_elements(size_t count, size_t size) {
    return malloc(count > 0 ? count * size : 1);
}

namespace {

/* The caller's copies of the edge list, which the record takes over. */
struct edge_copies {
    int32_t *sources;
    int32_t *targets;
    double *weights;
    double *vertex_weights;
};

void free_copies(edge_copies *c) {
    free(c->sources);
    free(c->targets);
    free(c->weights);
    free(c->vertex_weights);
}

/* Copies of the checked edge list; every pointer is null after a failure
   (the partial copies are freed). */
edge_copies copy_edges(const edge_args &args) {
    const size_t m = static_cast<size_t>(args.n_edges);
    const size_t n = static_cast<size_t>(args.n_vertices);
    edge_copies c = {static_cast<int32_t *>(malloc_elements(m, sizeof(int32_t))),
                     static_cast<int32_t *>(malloc_elements(m, sizeof(int32_t))), nullptr, nullptr};
    bool ok = c.sources != nullptr && c.targets != nullptr;
    if (ok && args.weights != nullptr) {
        c.weights = static_cast<double *>(malloc_elements(m, sizeof(double)));
        ok = c.weights != nullptr;
    }
    if (ok && args.vertex_weights != nullptr) {
        c.vertex_weights = static_cast<double *>(malloc_elements(n, sizeof(double)));
        ok = c.vertex_weights != nullptr;
    }
    if (!ok) {
        free_copies(&c);
        return edge_copies{nullptr, nullptr, nullptr, nullptr};
    }
    if (m > 0) {
        memcpy(c.sources, args.sources, m * sizeof(int32_t));
        memcpy(c.targets, args.targets, m * sizeof(int32_t));
        if (c.weights != nullptr) memcpy(c.weights, args.weights, m * sizeof(double));
    }
    if (c.vertex_weights != nullptr && n > 0)
        memcpy(c.vertex_weights, args.vertex_weights, n * sizeof(double));
    return c;
}

/* Frees the record and raises: the record must not outlive a refusal. */
[[noreturn]] void refuse_built(orvik_graph_t *graph, const binding_labels &labels,
                               const orvik_internal::admission &refusal) {
    orvik_free_graph(graph);
    fail_admission(labels, refusal);
}

}  // namespace

/* First the record's size against the memory the process can take, and
   with precompute the common-neighbour pairs against their limit and the
   memory, so a graph past the machine is refused instead of being touched
   by the OOM killer: a cheap bound of the pairs first, and only when the
   bound does not fit their exact count, on a record built without them
   (which then gets them). */
orvik_graph_t *build_graph(const edge_args &args, int32_t variant, int32_t precompute,
                           const binding_labels &labels) {
    using orvik_internal::verdict;
    const bool weighted = args.weights != nullptr;
    const bool vertex_weighted = args.vertex_weights != nullptr;
    const orvik_internal::admission first =
        orvik_internal::admit_graph(args.n_vertices, args.n_edges, args.sources, args.targets,
                                    variant, weighted, vertex_weighted, precompute);
    if (first.outcome != verdict::admitted) fail_admission(labels, first);
    edge_copies c = copy_edges(args);
    if (c.sources == nullptr) fail_allocation(labels);
    orvik_graph_t *graph =
        orvik_init_graph(args.n_vertices, args.n_edges, c.sources, c.targets, c.weights,
                         c.vertex_weights, variant, first.count_pairs ? 0 : precompute);
    if (graph == nullptr) fail(labels, "orvik_init_graph returned NULL");
    if (first.count_pairs) {
        const orvik_internal::admission second =
            orvik_internal::admit_pairs(graph, weighted, vertex_weighted, first);
        if (second.outcome != verdict::admitted) refuse_built(graph, labels, second);
    }
    if (!orvik_internal::effective_weights_finite(graph, args.weights)) {
        orvik_free_graph(graph);
        fail_argument(labels, "weights",
                      "give an effective weight that is not finite (2w or w + w' overflows)");
    }
    return graph;
}

/* ------------------------------------------------------- graph handle */

/* Our handles carry this symbol as their tag, so another package's external
   pointer (or a stray one made in R) is never taken for a graph record. */
SEXP graph_handle_tag() {
    return Rf_install("orvik_graph");
}

bool is_graph_handle(SEXP x) {
    return TYPEOF(x) == EXTPTRSXP && R_ExternalPtrTag(x) == graph_handle_tag();
}

/* The record behind a handle; a closed handle (or one restored by readRDS,
   whose address R resets to null) raises "label: graph already closed" (fail_closed). */
orvik_graph_t *graph_from_handle(SEXP handle, const binding_labels &labels) {
    if (!is_graph_handle(handle))
        fail_argument(labels, "graph", "is not a graph handle made by orvik_init");
    orvik_graph_t *graph = static_cast<orvik_graph_t *>(R_ExternalPtrAddr(handle));
    if (graph == nullptr) fail_closed(labels);
    return graph;
}

/* The sets a call of the class offset mod stride processes, as a progress
   bar counts them: its share of total, or the draws when fewer. */
double progress_units(int64_t total, int32_t n_samples, int32_t offset, int32_t stride) {
    return static_cast<double>(orvik_internal::sets_of_class(total, n_samples, offset, stride));
}

}  // namespace ORVIK_HIDDEN
