/*
 * orvik.h - the public C interface of liborvik, the compiled core of the
 * orvik.graph R package.
 *
 * The library fits a self-consistent similarity value (the orvik value) to
 * every edge of a graph and a norm to every vertex by fixed-point iteration,
 * and runs two sweeps on top of the fit: the delta sweep (delete every
 * k-vertex subset, refit, count the exact edge values) and the nabla sweep
 * (single out every ordered k-tuple of vertices by position weights, refit,
 * count).
 *
 * Conventions shared by every function below:
 *  - vertex and edge ids are 0-based int32; an edge's id is its position in
 *    the caller's arrays;
 *  - every array handed in or out is allocated with malloc and released with
 *    free; optional outputs are pointers that may be null, and a null pointer
 *    is never written;
 *  - there are no error codes and nothing is printed; how each function
 *    reports trouble is written above it;
 *  - different records may be used on different threads at the same time;
 *    one record is never used by two threads at once;
 *  - results are bit-for-bit the same at every thread count and with or
 *    without OpenMP (where no sampling is involved).
 */
#ifndef ORVIK_H
#define ORVIK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The single source of the library's version. */
#define ORVIK_VERSION_STRING "0.8.3"

/* ORVIK_STATIC: the library is compiled into one shared object with its
   caller (the R package), which exports none of its functions. */
#if defined(ORVIK_STATIC)
#  define ORVIK_API
#elif defined(_WIN32) && defined(ORVIK_BUILDING_DLL)
#  define ORVIK_API __declspec(dllexport)
#elif defined(__GNUC__) || defined(__clang__)
#  define ORVIK_API __attribute__((visibility("default")))
#else
#  define ORVIK_API
#endif

/* ------------------------------------------------------------------------ */
/*                             Variant codes                                */
/* ------------------------------------------------------------------------ */

/* How edge direction is read. Only the graph core interprets them. */
#define ORVIK_UNDIRECTED 0 /* both endpoints list each other; weight 2w     */
#define ORVIK_DIRECTED 1   /* mutual pairs merged; weight w + w(reverse)    */
#define ORVIK_FORWARD 2    /* successors only; weight w                     */
#define ORVIK_BACKWARD 3   /* predecessors only; weight w                   */

/* ------------------------------------------------------------------------ */
/*                                 Types                                    */
/* ------------------------------------------------------------------------ */

/*
 * The graph record. N = n_vertices, E = n_edges. Built by orvik_init_graph,
 * released by orvik_free_graph. Only the fits write edge_orvik,
 * edge_orvik_next and vertex_orvik; nothing else changes after construction.
 */
typedef struct orvik_graph_t {
    int32_t variant;         /* ORVIK_UNDIRECTED .. ORVIK_BACKWARD          */
    int32_t n_vertices;      /* N                                           */
    int32_t n_edges;         /* E                                           */
    int32_t *sources;        /* E source ids (taken over from the caller)   */
    int32_t *targets;        /* E target ids (taken over from the caller)   */
    int32_t *adj_offset;     /* N + 1 run offsets, adj_offset[0] = 0        */
    int32_t *adj_target;     /* neighbour of each entry, sorted per run     */
    int32_t *adj_edge;       /* edge id of each entry                       */
    int32_t max_degree;      /* longest run (0 when N <= 0)                 */
    double *weights;         /* E caller weights or NULL, never changed     */
    double *edge_weight;     /* E effective weights under the variant       */
    double *edge_orvik;      /* E current edge values (1.0 after build)     */
    double *edge_orvik_next; /* E values of the next pass (1.0 after build) */
    double *vertex_weights;  /* N vertex weights (caller's, or built 1.0)   */
    double *vertex_orvik;    /* N vertex norms of the last pass (0.0 after
                                 build)                                      */
    int32_t precompute;      /* non-zero: common-neighbour pairs are built  */
    int32_t *cn_offset;      /* E + 1 pair-run offsets (precompute only)    */
    int32_t *cn_source_edge; /* edge id on the source's side (precompute)   */
    int32_t *cn_target_edge; /* edge id on the target's side (precompute)   */
} orvik_graph_t;

/*
 * A fit routine: refits graph->edge_orvik in place. orvik_fit and
 * orvik_fit_omp have this type; the sweeps' core routines take one.
 */
typedef void (*orvik_fit_fn)(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                             int32_t *iterations, double *delta);

/* One slot of the value histogram; an all-zero slot is empty. */
typedef struct orvik_hist_entry_t {
    double value;     /* the key                                */
    int64_t count;    /* number of times the key was added      */
    int32_t occupied; /* 0 = empty, 1 = holds value             */
} orvik_hist_entry_t;

/*
 * The value histogram: exact counts of doubles in an open-addressing table.
 * The caller owns the record (usually a local variable); the routines own
 * the slot array. An all-zero record is safe to free but not to add to.
 */
typedef struct orvik_hist_t {
    orvik_hist_entry_t *entries; /* capacity slots                          */
    uint64_t capacity;           /* a power of two, at least 16, once
                                    initialised                             */
    uint64_t size;               /* number of distinct values held          */
} orvik_hist_t;

/*
 * One (value, count) output pair. An array of k pairs has the same bytes as
 * a flat pair array of 2k 64-bit words: word 2i is the value (a double),
 * word 2i + 1 its count (an int64, the integer itself). The flat form is
 * typed double * below; read its odd words with memcpy into an int64_t, or
 * convert it with orvik_hist_flat_to_pairs.
 */
typedef struct orvik_hist_pair_t {
    double value;
    int64_t count;
} orvik_hist_pair_t;

/* ------------------------------------------------------------------------ */
/*                               Graph core                                 */
/* ------------------------------------------------------------------------ */

/*
 * Builds a graph record from n_edges edges sources[e] -> targets[e].
 *
 * Takes over sources, targets, weights and vertex_weights (each malloc'ed,
 * weights and vertex_weights may be NULL; sources and targets may be NULL
 * only when n_edges is 0): on success the record owns them and
 * orvik_free_graph releases them; on failure (a NULL result) they have
 * already been freed. Either way the caller must neither free nor reuse
 * them.
 *
 * weights NULL means every edge has weight 1.0; vertex_weights NULL means
 * every vertex has weight 1.0 (the record builds that array itself).
 * precompute non-zero stores the common-neighbour pairs of every edge.
 *
 * Adjacency runs are sorted by neighbour id; entries naming the same
 * neighbour (repeated pairs, self loops) stand in ascending edge id, so the
 * record, and every fit of it, is a function of the input alone. Under
 * ORVIK_DIRECTED an edge u -> v with several edges v -> u takes its
 * effective weight from the one with the lowest id.
 *
 * Returns NULL, and builds nothing, on invalid input: a negative count, an
 * id outside 0..n_vertices-1, a variant outside 0..3, a NULL id array with
 * n_edges > 0, or an entry total or common-neighbour total of 2^31 or more;
 * and when memory runs out. Every edge_orvik and edge_orvik_next entry is
 * 1.0 and every vertex_orvik entry 0.0 after construction.
 *
 * Thread safety: different records may be built at the same time. With
 * precompute on a large graph, construction opens OpenMP regions of the
 * runtime's default team size.
 */
ORVIK_API orvik_graph_t *orvik_init_graph(int32_t n_vertices, int32_t n_edges, int32_t *sources,
                                          int32_t *targets, double *weights, double *vertex_weights,
                                          int32_t variant, int32_t precompute);

/* Releases the record and every array it owns. NULL does nothing. */
ORVIK_API void orvik_free_graph(orvik_graph_t *graph);

/*
 * Runs fixed-point passes on graph until the largest change of a pass is
 * strictly below epsilon or max_iterations passes have run. Continues from
 * the current edge_orvik (1.0 on a new record). A NULL graph does nothing.
 *
 * iterations (may be NULL) receives the zero-based index of the converging
 * pass, or max_iterations when the limit is reached; with max_iterations
 * <= 0 no pass runs, it receives max_iterations and delta is not written.
 * delta (may be NULL) receives the largest change of the last pass; it is
 * never NaN after a completed pass.
 *
 * Every sum is taken over its terms sorted ascending with Neumaier's
 * compensation, so results do not depend on the order of the edges; a sum
 * with a NaN term is the default quiet NaN.
 *
 * Each pass writes the new values to edge_orvik_next and then swaps the two
 * pointers, so on return edge_orvik_next holds the values before the last
 * pass. During the call both arrays may hold the values in another order,
 * which is why nothing else may read the record meanwhile.
 *
 * Out of memory: vertices with more than 4095 neighbours need heap scratch,
 * obtained once per call. When it cannot be had, no pass runs, the record
 * is unchanged and valid, *iterations receives max_iterations and *delta
 * receives NaN - the one way a fit reports failure. Other working memory
 * (also obtained once per call) only speeds the passes up; without it they
 * give the same results more slowly.
 *
 * Thread safety: different records may be fitted at the same time.
 */
ORVIK_API void orvik_fit(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                         int32_t *iterations, double *delta);

/*
 * The value of the ordered vertex pair (u, v). When u's adjacency lists v
 * this is the current value of that edge; otherwise the pair is treated as
 * a virtual edge of the given weight and solved by a small fixed-point
 * iteration (at most max_iterations steps, stopping at a change <= epsilon)
 * holding every real edge value and the stored norms fixed. The record is
 * only read; vertex_orvik should hold the norms of a completed fit pass
 * (before any fit they are 0.0 and a non-edge gives 0.0).
 *
 * With repeated pairs, which of the entries naming v answers is decided by
 * the binary search in u's run.
 *
 * Returns NaN when graph is NULL, when u or v lies outside
 * 0..n_vertices-1, or when scratch memory (needed only for runs longer than
 * 4095 entries) cannot be had.
 *
 * Thread safety: concurrent queries of one record are safe; a query must
 * not overlap a fit or a free of the same record.
 */
ORVIK_API double orvik_get(orvik_graph_t *graph, int32_t u, int32_t v, int32_t max_iterations,
                           double epsilon, double weight);

/*
 * The parallel form of orvik_fit (OpenMP, the runtime's default team
 * size): the same arguments, the same results bit for bit (edge_orvik,
 * edge_orvik_next, vertex_orvik, iterations, delta) at every thread count,
 * the same failure report (each thread needs its own heap scratch). The
 * work of each pass is cut into contiguous pieces of about equal cost, 16
 * per thread and fixed for the call, which the threads take as they come
 * free; graphs of fewer than a few thousand adjacency entries and edges run
 * serially without waking a team. Without OpenMP it runs serially.
 */
ORVIK_API void orvik_fit_omp(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                             int32_t *iterations, double *delta);

/* ------------------------------------------------------------------------ */
/*                            Value histogram                               */
/* ------------------------------------------------------------------------ */

/*
 * Exact counts of doubles in an open-addressing table. Two keys are one
 * value when their bit patterns agree and they are not NaN: every NaN
 * added takes an entry of its own, and +0.0 and -0.0 are two values.
 *
 * Output order, for every array of this library: ascending value, -0.0
 * before +0.0, then every NaN entry (by bit pattern, then count). This is
 * a total order, so the output depends only on what was counted.
 *
 * Out of memory, for every routine of this family: a histogram whose table
 * cannot be allocated or grown releases its table and stays empty for good
 * (entries NULL, capacity 0, size 0); later adds do nothing and flattening
 * returns NULL. A caller tells this apart from an empty histogram by
 * entries == NULL. An output array that cannot be allocated, or whose
 * length in words would not fit in int32, gives a NULL result and a
 * reported length of 0.
 *
 * Counts are int64 and are not guarded against overflow (they wrap).
 * A histogram is used by one thread at a time.
 */

/* Sets up an empty table of the smallest power of two >= max(16, hint). */
ORVIK_API void orvik_hist_init(orvik_hist_t *hist, size_t hint);

/* Releases the table; the record becomes all-zero. Safe on all-zero. */
ORVIK_API void orvik_hist_free(orvik_hist_t *hist);

/* Counts one occurrence of value. The table doubles when it would pass
   three quarters full, tested before the lookup (so even a value already
   present can trigger it). */
ORVIK_API void orvik_hist_add(orvik_hist_t *hist, double value);

/* Counts count occurrences of value; count <= 0 does nothing at all. */
ORVIK_API void orvik_hist_add_count(orvik_hist_t *hist, double value, int64_t count);

/*
 * The histogram as a flat pair array of 2k words in ascending value; the
 * length in words goes to *length (may be NULL). NULL and 0 when empty.
 * The histogram is unchanged. The caller frees the result with free.
 */
ORVIK_API double *orvik_hist_flatten(const orvik_hist_t *hist, int32_t *length);

/* As orvik_hist_flatten, as k pairs; *n_pairs (may be NULL) receives k. */
ORVIK_API orvik_hist_pair_t *orvik_hist_pairs(const orvik_hist_t *hist, int32_t *n_pairs);

/*
 * Copies the first 2 * (length / 2) words of a flat pair array into a new
 * pair array; *n_pairs (may be NULL) receives length / 2. NULL and 0 when
 * flat is NULL or length <= 0; a length of 1 gives a zero-size allocation
 * and 0. flat is not freed. The caller frees the result with free.
 */
ORVIK_API orvik_hist_pair_t *orvik_hist_flat_to_pairs(const double *flat, int32_t length,
                                                      int32_t *n_pairs);

/* ------------------------------------------------------------------------ */
/*                                Delta sweep                               */
/* ------------------------------------------------------------------------ */

/*
 * For every set of k vertices of graph (n vertices, m edges), in
 * lexicographic order of the ascending k-tuples, delete those vertices,
 * refit the induced subgraph (survivors renumbered in order, edges in the
 * source's order, vertex weights 1.0 whatever the source's, the source's
 * edge weights, variant and precompute flag) and count its edge values.
 *
 * Arguments shared by the whole family:
 *  k               number of vertices deleted per set; k = 0 refits graph
 *                  itself in place (the only case that writes graph); k = n
 *                  has one set that leaves no edge; k > n and k < 0 none
 *  max_iterations, epsilon   handed to every fit
 *  n_samples, seed with 0 < n_samples < h (the sets of this call's class),
 *                  only the stride positions drawn by n_samples draws of a
 *                  32-bit linear congruential generator started at
 *                  seed + offset are processed (repeats count once), and
 *                  the walk stops after the last of them; any other
 *                  n_samples processes the whole class
 *  hist_size       not NULL: build the histogram, return it, and store its
 *                  length in words here; NULL: no histogram, NULL result
 *  keep_multisets, multisets   both set: *multisets receives a malloc'ed
 *                  total x m row-major matrix, row r for set r, column e for
 *                  source edge e, the quiet NaN 0x7ff8000000000000 wherever
 *                  no value was written (deleted edges, sets not processed,
 *                  sets without edges). A zero size is still a (non-NULL)
 *                  allocation. When it cannot be allocated, or total x m
 *                  does not fit in int64 or in SIZE_MAX bytes, *multisets is
 *                  left as it was
 *  num_subgraphs   not NULL: receives the total number of sets (-1 when it
 *                  exceeds int64; then nothing is processed)
 *  offset, stride  only the sets with index r % stride == offset. An
 *                  offset outside 0..stride-1, or a stride below 1, matches
 *                  no set (also for k = 0); the total, the matrix and the
 *                  count are produced as usual
 *
 * Results: the flat pair array (or pair array) of the histogram, NULL when
 * none was asked for or no value was counted; the caller frees it and the
 * matrix with free. A working allocation that fails ends the call with no
 * histogram (NULL result, length 0) and nothing leaked; rows not yet
 * written stay NaN. That includes a subgraph the graph core cannot build
 * (its input is valid, so only memory can be short): a histogram never
 * silently lacks a processed set.
 *
 * Thread safety: for k > 0 the source graph is only read, so calls on one
 * graph may run at the same time; a call with k = 0 must have the graph
 * to itself.
 */

/* The number of k-subsets of n vertices (0 for k < 0 or k > n, 1 for k = 0
   or k = n), or -1 when it exceeds the int64 range. No intermediate
   product overflows where the result fits. */
ORVIK_API int64_t orvik_delta_binom(int32_t n, int32_t k);

/* The core routine: as described above, with the fit routine to run on
   every subgraph (NULL means orvik_fit); it is called as
   fit(subgraph, max_iterations, epsilon, &iterations, NULL) (a routine may
   leave iterations as it is). */
ORVIK_API double *orvik_delta_fit_impl_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                            double epsilon, int32_t n_samples, int32_t seed,
                                            int32_t *hist_size, int32_t keep_multisets,
                                            double **multisets, int64_t *num_subgraphs,
                                            orvik_fit_fn fit, int32_t offset, int32_t stride);

/* The core routine with orvik_fit, offset 0, stride 1. */
ORVIK_API double *orvik_delta_fit_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                       double epsilon, int32_t n_samples, int32_t seed,
                                       int32_t *hist_size, int32_t keep_multisets,
                                       double **multisets, int64_t *num_subgraphs);

/* The core routine with orvik_fit. */
ORVIK_API double *orvik_delta_fit_strided_flat(orvik_graph_t *graph, int32_t k,
                                               int32_t max_iterations, double epsilon,
                                               int32_t n_samples, int32_t seed, int32_t *hist_size,
                                               int32_t keep_multisets, double **multisets,
                                               int64_t *num_subgraphs, int32_t offset,
                                               int32_t stride);

/* The pair-array form, offset 0, stride 1. A NULL n_pairs builds no
   histogram and returns NULL; the matrix and count are still produced. */
ORVIK_API orvik_hist_pair_t *orvik_delta_fit(orvik_graph_t *graph, int32_t k,
                                             int32_t max_iterations, double epsilon,
                                             int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                             int32_t keep_multisets, double **multisets,
                                             int64_t *num_subgraphs);

/* As orvik_delta_fit, for one stride class. */
ORVIK_API orvik_hist_pair_t *orvik_delta_fit_strided(orvik_graph_t *graph, int32_t k,
                                                     int32_t max_iterations, double epsilon,
                                                     int32_t n_samples, int32_t seed,
                                                     int32_t *n_pairs, int32_t keep_multisets,
                                                     double **multisets, int64_t *num_subgraphs,
                                                     int32_t offset, int32_t stride);

/*
 * The parallel forms (OpenMP, one region with the runtime's default team
 * size; orvik_fit runs serially inside each thread). Thread t of P handles
 * the finer class offset + stride * t modulo stride * P, writes its rows
 * straight into the one shared matrix (rows are disjoint between threads,
 * so peak memory is one matrix plus per-thread scratch of O(m)), and the
 * threads' sorted pair arrays are merged after the region, adding equal
 * values. Without sampling the results (histogram bytes, matrix, count)
 * equal the serial ones with the same offset and stride, at every team
 * size. With sampling each thread samples its own class (generator seeded
 * with seed + its offset, share from its class), so up to P * n_samples
 * sets are processed and which ones depends on P (the _omp_sampled
 * routines below do not: they fit the serial routine's draws). The serial routine runs
 * instead (sampling included) when omp_get_max_threads() <= 1, for k = 0
 * (which refits graph in place), k <= 0 or k >= n, and for a class that
 * matches nothing. Failures as for the serial routines: if any thread runs
 * out of memory the call returns no histogram.
 *
 * The pair forms pass a NULL hist_size when n_pairs is NULL: no histogram,
 * a NULL result; the matrix and count are still produced.
 */
ORVIK_API double *orvik_delta_fit_omp_strided_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_subgraphs,
                                                   int32_t offset, int32_t stride);

ORVIK_API orvik_hist_pair_t *orvik_delta_fit_omp(orvik_graph_t *graph, int32_t k,
                                                 int32_t max_iterations, double epsilon,
                                                 int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                                 int32_t keep_multisets, double **multisets,
                                                 int64_t *num_subgraphs);

ORVIK_API orvik_hist_pair_t *orvik_delta_fit_omp_strided(orvik_graph_t *graph, int32_t k,
                                                         int32_t max_iterations, double epsilon,
                                                         int32_t n_samples, int32_t seed,
                                                         int32_t *n_pairs, int32_t keep_multisets,
                                                         double **multisets, int64_t *num_subgraphs,
                                                         int32_t offset, int32_t stride);

/*
 * The parallel sweep whose result never depends on the team: the sets it
 * fits are those orvik_delta_fit_flat fits with the same n_samples and
 * seed (drawn once, on the calling thread, by the serial routine's
 * generator, and dealt out to the team), and its histogram bytes, matrix
 * and count equal that routine's at every team size, sampled or not.
 * Arguments and results as orvik_delta_fit_flat; the serial routine runs
 * in the cases the parallel forms above name.
 */
ORVIK_API double *orvik_delta_fit_omp_sampled_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_subgraphs);

/* ------------------------------------------------------------------------ */
/*                                Nabla sweep                               */
/* ------------------------------------------------------------------------ */

/*
 * For every ordered k-tuple of distinct vertices of graph, in lexicographic
 * order, refit the whole graph with the tuple's vertex at position p
 * weighted sqrt(q_p) (q_p the first sixteen primes 2, 3, 5, ..., 53, then
 * 2p + 3 for p >= 16) and every other vertex weighted 1.0 (the source's
 * vertex weights are ignored), and count its edge values. Nothing is
 * removed, so a fitted row of the matrix has no NaN.
 *
 * Arguments and results as for the delta sweep, with the tuple count
 * num_tuples (n! / (n - k)!, 1 for k = 0, 0 for k < 0 or k > n, -1 past
 * int64) in place of num_subgraphs, and these differences: whenever the
 * matrix is requested *multisets is written, with NULL when it cannot be
 * allocated or its size does not fit; k equal to the vertex count fits all
 * n! orderings; an edgeless graph's tuples are fitted but count nothing;
 * orvik_nabla_fit builds the histogram even with a NULL n_pairs (and
 * returns it, for the caller to free).
 *
 * With orvik_fit as the fit routine one record is built per call and
 * brought back, tuple by tuple, to the state a fresh build has (values
 * 1.0, norms 0.0, the tuple's weights): the same bits as building every
 * tuple graph anew, which is what happens with any other fit routine.
 *
 * Thread safety as for the delta sweep.
 */

/* The number of ordered k-tuples of n vertices (1 for k = 0, 0 for k < 0
   or k > n), or -1 when it exceeds the int64 range. */
ORVIK_API int64_t orvik_nabla_perm_count(int32_t n, int32_t k);

/* The core routine, with the fit routine to run on every tuple graph
   (NULL means orvik_fit). */
ORVIK_API double *orvik_nabla_fit_impl_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                            double epsilon, int32_t n_samples, int32_t seed,
                                            int32_t *hist_size, int32_t keep_multisets,
                                            double **multisets, int64_t *num_tuples,
                                            orvik_fit_fn fit, int32_t offset, int32_t stride);

ORVIK_API double *orvik_nabla_fit_flat(orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                                       double epsilon, int32_t n_samples, int32_t seed,
                                       int32_t *hist_size, int32_t keep_multisets,
                                       double **multisets, int64_t *num_tuples);

ORVIK_API double *orvik_nabla_fit_strided_flat(orvik_graph_t *graph, int32_t k,
                                               int32_t max_iterations, double epsilon,
                                               int32_t n_samples, int32_t seed, int32_t *hist_size,
                                               int32_t keep_multisets, double **multisets,
                                               int64_t *num_tuples, int32_t offset, int32_t stride);

ORVIK_API orvik_hist_pair_t *orvik_nabla_fit(orvik_graph_t *graph, int32_t k,
                                             int32_t max_iterations, double epsilon,
                                             int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                             int32_t keep_multisets, double **multisets,
                                             int64_t *num_tuples);

/* The parallel forms, as for the delta sweep (the serial routine runs for
   k = 0, k < 0, k > n, a single tuple, a class that matches nothing, or one
   thread). A NULL n_pairs builds no histogram and returns NULL. */
ORVIK_API double *orvik_nabla_fit_omp_strided_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_tuples,
                                                   int32_t offset, int32_t stride);

/* As orvik_delta_fit_omp_sampled_flat: orvik_nabla_fit_flat's result at
   every team size, sampled or not. */
ORVIK_API double *orvik_nabla_fit_omp_sampled_flat(orvik_graph_t *graph, int32_t k,
                                                   int32_t max_iterations, double epsilon,
                                                   int32_t n_samples, int32_t seed,
                                                   int32_t *hist_size, int32_t keep_multisets,
                                                   double **multisets, int64_t *num_tuples);

ORVIK_API orvik_hist_pair_t *orvik_nabla_fit_omp_strided(orvik_graph_t *graph, int32_t k,
                                                         int32_t max_iterations, double epsilon,
                                                         int32_t n_samples, int32_t seed,
                                                         int32_t *n_pairs, int32_t keep_multisets,
                                                         double **multisets, int64_t *num_tuples,
                                                         int32_t offset, int32_t stride);

ORVIK_API orvik_hist_pair_t *orvik_nabla_fit_omp(orvik_graph_t *graph, int32_t k,
                                                 int32_t max_iterations, double epsilon,
                                                 int32_t n_samples, int32_t seed, int32_t *n_pairs,
                                                 int32_t keep_multisets, double **multisets,
                                                 int64_t *num_tuples);

/* ------------------------------------------------------------------------ */
/*                          Progress and stopping                           */
/* ------------------------------------------------------------------------ */

/*
 * A caller's progress and cancel hook for the long calls below (the fits
 * and the strided flat sweeps, serial and parallel). A NULL hook, or one
 * whose poll is NULL, gives exactly the function without the _progress
 * suffix, at its cost.
 *
 * Contract:
 *  - poll(ctx, done) is called only on the thread that called the
 *    function (inside a parallel region: thread 0 of the call's own team,
 *    which is that thread), so it may use whatever that thread may use;
 *  - it is called often: after every processed set of a sweep (and every
 *    65536 sets a sweep passes over), after every slice of a few thousand
 *    vertices or edges of a fit pass (for a team: after every piece thread
 *    0 finishes), and before every pass of a fit. It must be cheap when nothing is due, and must not throw
 *    or jump out of the call;
 *  - done is the number of units finished so far: processed sets for a
 *    sweep (counted by every thread), complete passes for a fit;
 *  - a nonzero result asks the call to stop. poll is then not called again;
 *    every thread leaves its work at its next check (between two sets,
 *    between two pieces of a pass), and the call frees everything it made.
 *
 * Status codes of a call with a hook.
 */
typedef struct orvik_progress_t {
    int (*poll)(void *ctx, int64_t done);
    void *ctx;
} orvik_progress_t;

#define ORVIK_COMPLETED 0 /* the call ran to its end                        */
#define ORVIK_STOPPED 1   /* poll asked the call to stop                    */

/*
 * orvik_fit and orvik_fit_omp with a hook; they return ORVIK_COMPLETED or
 * ORVIK_STOPPED. A completed call is the plain one bit for bit. A stopped
 * fit leaves the record as a fit limited to the passes it completed would
 * (say j): edge_orvik and vertex_orvik hold the same bits as after
 * orvik_fit(graph, j, ...) on the same record (with j = 0: as they were),
 * so a later fit continues from there; edge_orvik_next is unspecified.
 * *iterations receives j and *delta the change of pass j (NaN when j is 0).
 * The out-of-memory report is the plain one's (ORVIK_COMPLETED).
 */
ORVIK_API int32_t orvik_fit_progress(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                                     int32_t *iterations, double *delta,
                                     const orvik_progress_t *progress);

ORVIK_API int32_t orvik_fit_omp_progress(orvik_graph_t *graph, int32_t max_iterations,
                                         double epsilon, int32_t *iterations, double *delta,
                                         const orvik_progress_t *progress);

/*
 * The strided flat sweeps with a hook. *status (may be NULL) receives
 * ORVIK_COMPLETED or ORVIK_STOPPED. A completed call is the plain one bit
 * for bit. A stopped call returns NULL with *hist_size 0, frees the
 * multisets matrix it made and sets *multisets to NULL (when multisets is
 * not NULL and a matrix was asked for); *num_sets still receives the
 * total. With k = 0 the one refit is not interrupted.
 */
ORVIK_API double *orvik_delta_fit_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_subgraphs, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status);

ORVIK_API double *orvik_delta_fit_omp_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_subgraphs, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status);

ORVIK_API double *orvik_nabla_fit_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_tuples, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status);

ORVIK_API double *orvik_nabla_fit_omp_strided_flat_progress(
    orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples,
    int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets,
    int64_t *num_tuples, int32_t offset, int32_t stride, const orvik_progress_t *progress,
    int32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* ORVIK_H */
