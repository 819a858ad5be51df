#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_graph.cpp - the graph core: the graph record and its construction
 * from edge lists, the fixed-point fit (serial and OpenMP), and the pair
 * query.
 *
 * Invariants of a record built here:
 *  - every adjacency run is sorted by neighbour id; entries with the same
 *    neighbour stand in ascending edge id (a self loop's two undirected
 *    entries stand side by side), so a record is the same bytes whatever
 *    the thread count;
 *  - every entry of vertex x names a neighbour n and an edge whose
 *    endpoints are x and n, and carries the weight edge_weight[edge];
 *  - the common neighbours of an edge are those of the merge over the two
 *    sorted runs of its endpoints: the i-th entry naming a neighbour in
 *    one run is paired with the i-th entry naming it in the other.
 *
 * Every sum of a fit and of the pair query goes through
 * sorted_compensated_sum, so no result depends on the order in which its
 * terms were gathered; each new edge value reads only the previous pass's
 * values. That is what makes the parallel fit equal the serial one bit for
 * bit, whatever the partition of the work.
 *
 * Thread safety: records share no state. One record is used by one thread
 * at a time (orvik_fit_omp uses its own team internally); concurrent
 * orvik_get calls on one record are safe.
 */
#include "orvik.h"
#include "orvik_omp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr int32_t kLocalTerms = 4096;
constexpr int64_t kInt32Limit = int64_t(1) << 31;

// ------------------------------------------------------------------ memory

// malloc that never returns NULL for a successful zero-size request, so a
// NULL result always means failure.
template <class T>
T *alloc_array(int64_t count) {
    size_t bytes = sizeof(T) * static_cast<size_t>(count > 0 ? count : 1);
    return static_cast<T *>(std::malloc(bytes));
}

void free_record(orvik_graph_t *g) {
    std::free(g->sources);
    std::free(g->targets);
    std::free(g->adj_offset);
    std::free(g->adj_target);
    std::free(g->adj_edge);
    std::free(g->weights);
    std::free(g->edge_weight);
    std::free(g->edge_orvik);
    std::free(g->edge_orvik_next);
    std::free(g->vertex_weights);
    std::free(g->vertex_orvik);
    std::free(g->cn_offset);
    std::free(g->cn_source_edge);
    std::free(g->cn_target_edge);
    std::free(g);
}

// ----------------------------------------------------------------- summing

// Ascending order for small arrays without a comparator call. The caller
// has ruled out NaN, so < is a strict weak order here.
inline void insertion_sort(double *t, int32_t n) {
    for (int32_t i = 1; i < n; ++i) {
        double x = t[i];
        int32_t j = i - 1;
        while (j >= 0 && x < t[j]) {
            t[j + 1] = t[j];
            --j;
        }
        t[j + 1] = x;
    }
}

/*
 * Sorts the terms ascending and adds them with Neumaier's compensated
 * summation, so the sum depends only on the multiset of terms. A sum with
 * a NaN term is NaN whatever the order, so NaN is answered before sorting:
 * ordering NaN "equal to everything" is not a strict weak order.
 *
 * Warning: the sort and the grouping of the compensation below fix every
 * bit of every result; adding in gathering order, or "simplifying" the
 * compensation, changes them.
 */
double sorted_compensated_sum(double *t, int32_t n) {
    if (n == 0) return 0.0;
    bool has_nan = false;
    for (int32_t i = 0; i < n; ++i) has_nan |= (t[i] != t[i]);
    if (has_nan) return std::numeric_limits<double>::quiet_NaN();
    if (n <= 24)
        insertion_sort(t, n);
    else
        std::sort(t, t + n);
    double s = t[0];
    double c = 0.0;
    if (n == 1) return s + 0.0;
    for (int32_t i = 1; i < n; ++i) {
        double x = t[i];
        double sum = s + x;
        if (std::fabs(s) >= std::fabs(x))
            c = c + ((s - sum) + x);
        else
            c = c + ((x - sum) + s);
        s = sum;
    }
    return s + c;
}

// ------------------------------------------------------------------- merge

// Walks two sorted runs [i, iend) and [j, jend) and calls pair(a, b) with
// the edge ids of each common neighbour, in ascending neighbour id; equal
// neighbours advance both sides, so the k-th entry naming a neighbour on
// one side meets the k-th entry naming it on the other.
template <class Pair>
inline void merge_runs(const int32_t *target, const int32_t *edge, int32_t i,
                       int32_t iend, int32_t j, int32_t jend, Pair &&pair) {
    while (i < iend && j < jend) {
        int32_t a = target[i];
        int32_t b = target[j];
        if (a == b) pair(edge[i], edge[j]);
        if (a <= b) ++i;
        if (a >= b) ++j;
    }
}

inline int32_t merge_count(const orvik_graph_t *g, int32_t u, int32_t v) {
    int32_t count = 0;
    merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1],
               g->adj_offset[v], g->adj_offset[v + 1],
               [&](int32_t, int32_t) { ++count; });
    return count;
}

// ------------------------------------------------------------ construction

inline double edge_w(const double *weights, int32_t e) {
    return weights ? weights[e] : 1.0;
}

bool ids_valid(int32_t n, int32_t m, const int32_t *src, const int32_t *dst) {
    for (int32_t e = 0; e < m; ++e) {
        if (src[e] < 0 || src[e] >= n || dst[e] < 0 || dst[e] >= n) return false;
    }
    return true;
}

// Turns counts[0..n) into start offsets in offset[0..n], checking that the
// total stays below 2^31. Returns false past the limit.
bool prefix_offsets(const std::vector<int64_t> &counts, int32_t *offset) {
    int64_t run = 0;
    offset[0] = 0;
    for (size_t x = 0; x < counts.size(); ++x) {
        run += counts[x];
        if (run >= kInt32Limit) return false;
        offset[x + 1] = static_cast<int32_t>(run);
    }
    return true;
}

/*
 * Groups edge ids by a key vertex (key_of(e)), in ascending edge id within
 * each group: a counting sort. group_offset has n + 1 entries.
 */
template <class Key>
void group_edges(int32_t n, int32_t m, Key &&key_of, std::vector<int32_t> &group_offset,
                 std::vector<int32_t> &group_edge) {
    group_offset = std::vector<int32_t>(static_cast<size_t>(n) + 1, 0);
    for (int32_t e = 0; e < m; ++e) ++group_offset[key_of(e) + 1];
    for (int32_t x = 0; x < n; ++x) group_offset[x + 1] += group_offset[x];
    group_edge = std::vector<int32_t>(static_cast<size_t>(m > 0 ? m : 0));
    std::vector<int32_t> fill(group_offset.begin(), group_offset.end() - 1);
    for (int32_t e = 0; e < m; ++e) group_edge[fill[key_of(e)]++] = e;
}

/*
 * The adjacency of the record, built by two counting sorts: the entries are
 * first grouped by neighbour, then dealt out to their owners' runs in
 * ascending neighbour order, so every run comes out sorted, with equal
 * neighbours in ascending edge id. reverse[e] (ORVIK_DIRECTED only) is the
 * lowest edge id of an edge targets[e] -> sources[e], or -1.
 * Returns false when the entry total reaches 2^31 or memory runs out (the
 * record's arrays are then released by the caller).
 */
bool build_adjacency(orvik_graph_t *g, std::vector<int32_t> &reverse) {
    const int32_t n = g->n_vertices, m = g->n_edges, variant = g->variant;
    const int32_t *src = g->sources, *dst = g->targets;

    // Reverse edges: mark each vertex's successors with the lowest edge id
    // leading there, then look every in-edge up.
    if (variant == ORVIK_DIRECTED) {
        std::vector<int32_t> out_offset, out_edge;
        group_edges(n, m, [&](int32_t e) { return src[e]; }, out_offset, out_edge);
        std::vector<int32_t> in_offset, in_edge;
        group_edges(n, m, [&](int32_t e) { return dst[e]; }, in_offset, in_edge);
        std::vector<int32_t> mark_owner(static_cast<size_t>(n), -1), mark_edge(static_cast<size_t>(n), -1);
        reverse = std::vector<int32_t>(static_cast<size_t>(m), -1);
        for (int32_t v = 0; v < n; ++v) {
            for (int32_t k = out_offset[v]; k < out_offset[v + 1]; ++k) {
                int32_t e = out_edge[k];
                if (mark_owner[dst[e]] != v) {
                    mark_owner[dst[e]] = v;
                    mark_edge[dst[e]] = e;
                }
            }
            for (int32_t k = in_offset[v]; k < in_offset[v + 1]; ++k) {
                int32_t e = in_edge[k];  // src[e] -> v; its reverse is v -> src[e]
                if (mark_owner[src[e]] == v) reverse[e] = mark_edge[src[e]];
            }
        }
    }

    // Run lengths per owner.
    std::vector<int64_t> run_length(static_cast<size_t>(n), 0);
    for (int32_t e = 0; e < m; ++e) {
        switch (variant) {
        case ORVIK_UNDIRECTED: ++run_length[src[e]]; ++run_length[dst[e]]; break;
        case ORVIK_DIRECTED:
            ++run_length[src[e]];
            if (reverse[e] < 0) ++run_length[dst[e]];
            break;
        case ORVIK_FORWARD: ++run_length[src[e]]; break;
        default: ++run_length[dst[e]]; break;
        }
    }
    g->adj_offset = alloc_array<int32_t>(int64_t(n) + 1);
    if (!g->adj_offset) return false;
    if (!prefix_offsets(run_length, g->adj_offset)) return false;
    const int32_t total = g->adj_offset[n];
    int32_t max_degree = 0;
    for (int32_t x = 0; x < n; ++x)
        max_degree = std::max(max_degree, static_cast<int32_t>(run_length[x]));
    g->max_degree = max_degree;

    g->adj_target = alloc_array<int32_t>(total);
    g->adj_edge = alloc_array<int32_t>(total);
    if (!g->adj_target || !g->adj_edge) return false;

    // Group the entries by neighbour: an entry (owner x, neighbour y, e) goes
    // to group y. The group of y, in edge id order, lists its entries.
    std::vector<int32_t> by_nbr_offset(static_cast<size_t>(n) + 1, 0);
    auto count_nbr = [&](int32_t y) { ++by_nbr_offset[y + 1]; };
    for (int32_t e = 0; e < m; ++e) {
        switch (variant) {
        case ORVIK_UNDIRECTED: count_nbr(dst[e]); count_nbr(src[e]); break;
        case ORVIK_DIRECTED:
            count_nbr(dst[e]);
            if (reverse[e] < 0) count_nbr(src[e]);
            break;
        case ORVIK_FORWARD: count_nbr(dst[e]); break;
        default: count_nbr(src[e]); break;
        }
    }
    for (int32_t y = 0; y < n; ++y) by_nbr_offset[y + 1] += by_nbr_offset[y];
    // Each grouped entry records its owner and edge.
    std::vector<int32_t> by_nbr_owner(static_cast<size_t>(total)), by_nbr_edge(static_cast<size_t>(total));
    {
        std::vector<int32_t> fill(by_nbr_offset.begin(), by_nbr_offset.end() - 1);
        auto put = [&](int32_t y, int32_t owner, int32_t e) {
            int32_t k = fill[y]++;
            by_nbr_owner[k] = owner;
            by_nbr_edge[k] = e;
        };
        for (int32_t e = 0; e < m; ++e) {
            switch (variant) {
            case ORVIK_UNDIRECTED: put(dst[e], src[e], e); put(src[e], dst[e], e); break;
            case ORVIK_DIRECTED:
                put(dst[e], src[e], e);
                if (reverse[e] < 0) put(src[e], dst[e], e);
                break;
            case ORVIK_FORWARD: put(dst[e], src[e], e); break;
            default: put(src[e], dst[e], e); break;
            }
        }
    }
    // Deal the entries out to their owners in ascending neighbour order.
    {
        std::vector<int32_t> fill(g->adj_offset, g->adj_offset + n);
        for (int32_t y = 0; y < n; ++y) {
            for (int32_t k = by_nbr_offset[y]; k < by_nbr_offset[y + 1]; ++k) {
                int32_t pos = fill[by_nbr_owner[k]]++;
                g->adj_target[pos] = y;
                g->adj_edge[pos] = by_nbr_edge[k];
            }
        }
    }
    return true;
}

// One pass over the edges, so every effective weight is stored exactly once.
void build_edge_weights(orvik_graph_t *g, const std::vector<int32_t> &reverse) {
    const int32_t m = g->n_edges;
    for (int32_t e = 0; e < m; ++e) {
        double w = edge_w(g->weights, e);
        switch (g->variant) {
        case ORVIK_UNDIRECTED: g->edge_weight[e] = w + w; break;
        case ORVIK_DIRECTED:
            g->edge_weight[e] = reverse[e] >= 0 ? w + edge_w(g->weights, reverse[e]) : w;
            break;
        default: g->edge_weight[e] = w; break;
        }
    }
}

// The common-neighbour pairs of every edge, in merge order.
bool build_common_neighbours(orvik_graph_t *g) {
    const int32_t m = g->n_edges;
    g->cn_offset = alloc_array<int32_t>(int64_t(m) + 1);
    if (!g->cn_offset) return false;
    std::vector<int64_t> counts(static_cast<size_t>(m));
    const int64_t work = g->adj_offset[g->n_vertices];
#pragma omp parallel for schedule(static) if (work >= ORVIK_OMP_MIN_WORK)
    for (int32_t e = 0; e < m; ++e) counts[e] = merge_count(g, g->sources[e], g->targets[e]);
    if (!prefix_offsets(counts, g->cn_offset)) return false;
    const int32_t total = g->cn_offset[m];
    g->cn_source_edge = alloc_array<int32_t>(total);
    g->cn_target_edge = alloc_array<int32_t>(total);
    if (!g->cn_source_edge || !g->cn_target_edge) return false;
#pragma omp parallel for schedule(static) if (work >= ORVIK_OMP_MIN_WORK)
    for (int32_t e = 0; e < m; ++e) {
        int32_t k = g->cn_offset[e];
        int32_t u = g->sources[e], v = g->targets[e];
        merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1],
                   g->adj_offset[v], g->adj_offset[v + 1], [&](int32_t a, int32_t b) {
                       g->cn_source_edge[k] = a;
                       g->cn_target_edge[k] = b;
                       ++k;
                   });
    }
    return true;
}

orvik_graph_t *build_graph(orvik_graph_t *g, double *vertex_weights) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    g->vertex_orvik = alloc_array<double>(n);
    if (!g->vertex_orvik) return nullptr;
    for (int32_t x = 0; x < n; ++x) g->vertex_orvik[x] = 0.0;
    if (vertex_weights) {
        g->vertex_weights = vertex_weights;
    } else {
        g->vertex_weights = alloc_array<double>(n);
        if (!g->vertex_weights) return nullptr;
        for (int32_t x = 0; x < n; ++x) g->vertex_weights[x] = 1.0;
    }
    std::vector<int32_t> reverse;
    if (!build_adjacency(g, reverse)) return nullptr;
    g->edge_weight = alloc_array<double>(m);
    g->edge_orvik = alloc_array<double>(m);
    g->edge_orvik_next = alloc_array<double>(m);
    if (!g->edge_weight || !g->edge_orvik || !g->edge_orvik_next) return nullptr;
    build_edge_weights(g, reverse);
    for (int32_t e = 0; e < m; ++e) {
        g->edge_orvik[e] = 1.0;
        g->edge_orvik_next[e] = 1.0;
    }
    if (g->precompute && !build_common_neighbours(g)) return nullptr;
    return g;
}

// ---------------------------------------------------------------- fit pass

// Heap scratch for sums longer than the local array, sized once per fit
// from max_degree (every sum has at most max_degree + 1 terms).
struct Scratch {
    double local[kLocalTerms];
    double *heap = nullptr;
    bool init(int32_t max_degree) {
        if (int64_t(max_degree) + 1 <= kLocalTerms) return true;
        heap = alloc_array<double>(int64_t(max_degree) + 1);
        return heap != nullptr;
    }
    double *terms(int64_t count) { return count <= kLocalTerms ? local : heap; }
    ~Scratch() { std::free(heap); }
};

inline void vertex_norm(const orvik_graph_t *g, int32_t x, Scratch &scratch) {
    const double *W = g->edge_weight, *X = g->edge_orvik;
    int32_t begin = g->adj_offset[x], end = g->adj_offset[x + 1];
    double *t = scratch.terms(int64_t(end - begin) + 1);
    int32_t c = 0;
    t[c++] = 4.0 * g->vertex_weights[x];
    for (int32_t k = begin; k < end; ++k) {
        int32_t e = g->adj_edge[k];
        t[c++] = W[e] * X[e];
    }
    g->vertex_orvik[x] = std::sqrt(sorted_compensated_sum(t, c));
}

// New value of edge e from the previous pass's values and this pass's
// norms; returns the change (NaN when the value is NaN).
inline double edge_update(const orvik_graph_t *g, int32_t e, Scratch &scratch) {
    const double *W = g->edge_weight, *X = g->edge_orvik, *VW = g->vertex_weights;
    int32_t u = g->sources[e], v = g->targets[e];
    double *t;
    int32_t c = 0;
    if (g->precompute) {
        int32_t begin = g->cn_offset[e], end = g->cn_offset[e + 1];
        t = scratch.terms(int64_t(end - begin) + 1);
        for (int32_t k = begin; k < end; ++k) {
            int32_t a = g->cn_source_edge[k], b = g->cn_target_edge[k];
            t[c++] = W[a] * X[a] + W[b] * X[b];
        }
    } else {
        int32_t lu = g->adj_offset[u + 1] - g->adj_offset[u];
        int32_t lv = g->adj_offset[v + 1] - g->adj_offset[v];
        t = scratch.terms(int64_t(std::min(lu, lv)) + 1);
        merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1],
                   g->adj_offset[v], g->adj_offset[v + 1],
                   [&](int32_t a, int32_t b) { t[c++] = W[a] * X[a] + W[b] * X[b]; });
    }
    double self = X[e] * W[e];
    if (g->variant == ORVIK_FORWARD || g->variant == ORVIK_BACKWARD)
        t[c++] = self + 4.0 * VW[u];
    else
        t[c++] = (self + self) + (4.0 * VW[v] + 4.0 * VW[u]);
    double s = sorted_compensated_sum(t, c);
    double p = g->vertex_orvik[u] * g->vertex_orvik[v];
    double next, change;
    if (p > 0) {
        next = s / p;
        change = std::fabs(X[e] - next);
    } else {
        next = 0.0;
        change = std::fabs(X[e]);
    }
    g->edge_orvik_next[e] = next;
    return change;
}

double serial_pass(orvik_graph_t *g, Scratch &scratch) {
    for (int32_t x = 0; x < g->n_vertices; ++x) vertex_norm(g, x, scratch);
    double delta = 0.0;
    for (int32_t e = 0; e < g->n_edges; ++e) {
        double change = edge_update(g, e, scratch);
        if (change > delta) delta = change;  // a NaN change never enters
    }
    std::swap(g->edge_orvik, g->edge_orvik_next);
    return delta;
}

// Folds a thread's maximum into the shared delta, keeping the larger (a
// compare-and-swap loop: the one atomic read-modify-write of the library).
void atomic_max(std::atomic<double> &shared, double value) {
    double seen = shared.load(std::memory_order_relaxed);
    while (value > seen &&
           !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

double parallel_pass(orvik_graph_t *g, std::vector<double *> &thread_heap, bool heap_needed) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    const int64_t work = g->adj_offset[n] + int64_t(m);
    const bool team = work >= ORVIK_OMP_MIN_WORK;
#pragma omp parallel if (team)
    {
        Scratch scratch;
        if (heap_needed) scratch.heap = thread_heap[omp_get_thread_num()];
#pragma omp for schedule(static)
        for (int32_t x = 0; x < n; ++x) vertex_norm(g, x, scratch);
        scratch.heap = nullptr;
    }
    std::atomic<double> delta{0.0};
#pragma omp parallel if (team)
    {
        Scratch scratch;
        if (heap_needed) scratch.heap = thread_heap[omp_get_thread_num()];
        double local_max = -std::numeric_limits<double>::infinity();
#pragma omp for schedule(static)
        for (int32_t e = 0; e < m; ++e) {
            double change = edge_update(g, e, scratch);
            if (change > local_max) local_max = change;
        }
        atomic_max(delta, local_max);
        scratch.heap = nullptr;
    }
    std::swap(g->edge_orvik, g->edge_orvik_next);
    return delta.load();
}

template <class Pass>
void drive(int32_t max_iterations, double epsilon, int32_t *iterations, double *delta,
           Pass &&pass) {
    for (int32_t k = 0; k < max_iterations; ++k) {
        double d = pass();
        if (delta) *delta = d;
        if (d < epsilon) {
            if (iterations) *iterations = k;
            return;
        }
    }
    if (iterations) *iterations = max_iterations;
}

void report_no_scratch(int32_t max_iterations, int32_t *iterations, double *delta) {
    if (iterations) *iterations = max_iterations;
    if (delta) *delta = std::numeric_limits<double>::quiet_NaN();
}

// -------------------------------------------------------------- pair query

double pair_value(const orvik_graph_t *g, int32_t u, int32_t v, int32_t max_iterations,
                  double epsilon, double weight) {
    int32_t lo = g->adj_offset[u], hi = g->adj_offset[u + 1] - 1;
    while (lo <= hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int32_t y = g->adj_target[mid];
        if (y == v) return g->edge_orvik[g->adj_edge[mid]];
        if (v > y)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    Scratch scratch;
    if (!scratch.init(g->max_degree)) return std::numeric_limits<double>::quiet_NaN();
    const double *W = g->edge_weight, *X = g->edge_orvik, *VW = g->vertex_weights;
    int32_t lu = g->adj_offset[u + 1] - g->adj_offset[u];
    int32_t lv = g->adj_offset[v + 1] - g->adj_offset[v];
    double *t = scratch.terms(int64_t(std::min(lu, lv)) + 1);
    int32_t c = 0;
    merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1],
               g->adj_offset[v], g->adj_offset[v + 1],
               [&](int32_t a, int32_t b) { t[c++] = W[a] * X[a] + W[b] * X[b]; });
    const bool one_sided = g->variant == ORVIK_FORWARD || g->variant == ORVIK_BACKWARD;
    t[c++] = one_sided ? 4.0 * VW[u] : (4.0 * VW[u]) + (4.0 * VW[v]);
    const double s = sorted_compensated_sum(t, c);
    const double gain = one_sided ? 1.0 : 2.0;
    const double w_eff = g->variant == ORVIK_UNDIRECTED ? weight + weight : weight;
    const double h = g->vertex_orvik[u] * g->vertex_orvik[u];
    if (h <= 0) return 0.0;
    const double mm = g->vertex_orvik[v] * g->vertex_orvik[v];
    if (mm <= 0) return 0.0;
    if (max_iterations <= 0) return 1.0;
    double d = 1.0, next = 1.0;
    for (int32_t k = 0; k < max_iterations; ++k) {
        double tt = w_eff * d;
        double q = std::sqrt(mm + tt) * std::sqrt(h + tt);
        if (q <= 0) return 0.0;
        next = (tt * gain + s) / q;
        if (std::fabs(next - d) <= epsilon) return next;
        d = next;
    }
    return next;
}

}  // namespace

// ================================================================= exports

extern "C" {

ORVIK_API orvik_graph_t *orvik_init_graph(int32_t n_vertices, int32_t n_edges,
                                          int32_t *sources, int32_t *targets,
                                          double *weights, double *vertex_weights,
                                          int32_t variant, int32_t precompute) {
    auto reject = [&]() -> orvik_graph_t * {
        std::free(sources);
        std::free(targets);
        std::free(weights);
        std::free(vertex_weights);
        return nullptr;
    };
    if (n_vertices < 0 || n_edges < 0 || variant < ORVIK_UNDIRECTED ||
        variant > ORVIK_BACKWARD)
        return reject();
    if (n_edges > 0 && (!sources || !targets)) return reject();
    if (!ids_valid(n_vertices, n_edges, sources, targets)) return reject();

    orvik_graph_t *g = static_cast<orvik_graph_t *>(std::calloc(1, sizeof(orvik_graph_t)));
    if (!g) return reject();
    g->variant = variant;
    g->n_vertices = n_vertices;
    g->n_edges = n_edges;
    g->sources = sources;
    g->targets = targets;
    g->weights = weights;
    g->precompute = precompute;
    orvik_graph_t *built = nullptr;
    try {
        built = build_graph(g, vertex_weights);
    } catch (...) {
        built = nullptr;
    }
    if (!built) {
        // The record owns the caller's arrays from here on; vertex_weights
        // only once build_graph stored it.
        if (g->vertex_weights != vertex_weights) std::free(vertex_weights);
        free_record(g);
        return nullptr;
    }
    return built;
}

ORVIK_API void orvik_free_graph(orvik_graph_t *graph) {
    if (graph) free_record(graph);
}

ORVIK_API void orvik_fit(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                         int32_t *iterations, double *delta) {
    if (!graph) return;
    if (max_iterations <= 0) {
        if (iterations) *iterations = max_iterations;
        return;
    }
    Scratch scratch;
    if (!scratch.init(graph->max_degree)) {
        report_no_scratch(max_iterations, iterations, delta);
        return;
    }
    drive(max_iterations, epsilon, iterations, delta,
          [&]() { return serial_pass(graph, scratch); });
}

ORVIK_API double orvik_get(orvik_graph_t *graph, int32_t u, int32_t v,
                           int32_t max_iterations, double epsilon, double weight) {
    if (!graph || u < 0 || v < 0 || u >= graph->n_vertices || v >= graph->n_vertices)
        return std::numeric_limits<double>::quiet_NaN();
    return pair_value(graph, u, v, max_iterations, epsilon, weight);
}

ORVIK_API void orvik_fit_omp(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                             int32_t *iterations, double *delta) {
    if (!graph) return;
    if (max_iterations <= 0) {
        if (iterations) *iterations = max_iterations;
        return;
    }
    const bool heap_needed = int64_t(graph->max_degree) + 1 > kLocalTerms;
    std::vector<double *> thread_heap;
    bool ok = true;
    try {
        thread_heap = std::vector<double *>(static_cast<size_t>(omp_get_max_threads()), nullptr);
        if (heap_needed) {
            for (double *&h : thread_heap) {
                h = alloc_array<double>(int64_t(graph->max_degree) + 1);
                if (!h) ok = false;
            }
        }
    } catch (...) {
        ok = false;
    }
    if (ok) {
        drive(max_iterations, epsilon, iterations, delta,
              [&]() { return parallel_pass(graph, thread_heap, heap_needed); });
    } else {
        report_no_scratch(max_iterations, iterations, delta);
    }
    for (double *h : thread_heap) std::free(h);
}

}  // extern "C"
