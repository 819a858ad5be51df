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
 *    entries side by side), so a record is the same bytes whatever the
 *    thread count;
 *  - every entry of vertex x names a neighbour n and an edge whose
 *    endpoints are x and n, and carries the weight edge_weight[edge];
 *  - the common neighbours of an edge are those of the merge over the two
 *    sorted runs of its endpoints: the i-th entry naming a neighbour in one
 *    run is paired with the i-th entry naming it in the other.
 *
 * Every sum of a fit and of the pair query goes through
 * sorted_compensated_sum, so no result depends on the order in which its
 * terms were gathered, and each new edge value reads only the previous
 * pass's values. That is what lets the fit visit edges grouped by endpoint,
 * find common neighbours by marking one run instead of merging, and split
 * the work between threads in any way, while every bit stays that of the
 * plain merge-and-sum in edge order.
 *
 * Thread safety: records share no state. A record is used by one thread at
 * a time (orvik_fit_omp runs its own team inside the call); concurrent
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
#include <memory>
#include <new>
#include <utility>

namespace {

constexpr int32_t kLocalTerms = 4096;
constexpr int64_t kInt32Limit = int64_t(1) << 31;

inline double quiet_nan() { return std::numeric_limits<double>::quiet_NaN(); }

// ------------------------------------------------------------------ memory

// malloc that never returns NULL for a successful zero-size request, so a
// NULL result always means failure.
template <class T>
T *alloc_array(int64_t count) {
    size_t bytes = sizeof(T) * static_cast<size_t>(count > 0 ? count : 1);
    return static_cast<T *>(std::malloc(bytes));
}

// A malloc'ed array owned by one scope; allocation failure is a false
// result, never an exception.
template <class T>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { std::free(p_); }
    bool allocate(int64_t count) {
        std::free(p_);
        p_ = alloc_array<T>(count);
        return p_ != nullptr;
    }
    bool allocate(int64_t count, T fill) {
        if (!allocate(count)) return false;
        std::fill(p_, p_ + (count > 0 ? count : 0), fill);
        return true;
    }
    T *get() const { return p_; }
    T &operator[](int64_t i) const { return p_[i]; }
    T *release() {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T *p_ = nullptr;
};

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

inline int32_t run_length(const orvik_graph_t *g, int32_t x) {
    return g->adj_offset[x + 1] - g->adj_offset[x];
}

inline void prefetch(const void *p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

inline bool one_sided(int32_t variant) {
    return variant == ORVIK_FORWARD || variant == ORVIK_BACKWARD;
}

// ----------------------------------------------------------------- summing

// Ascending order for small arrays without a comparator call. The caller
// has ruled out NaN, so < is a strict weak order here (+0.0 and -0.0 are
// equivalent; their relative order does not change the sum below).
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

inline void order3(double &a, double &b, double &c) {
    if (b < a) std::swap(a, b);
    if (c < b) std::swap(b, c);
    if (b < a) std::swap(a, b);
}

constexpr int32_t kInsertionSortMax = 24;

/*
 * Ascending order for longer arrays (no NaN): quicksort with a
 * median-of-three pivot and a branch-free Lomuto partition, whose
 * comparisons feed an index instead of a jump, so random terms cost no
 * mispredictions. A range without any value below its pivot drops every
 * copy of the pivot at once (terms are often all equal). Past twice the
 * expected depth it hands over to std::sort, so the worst case stays
 * n log n.
 */
void quicksort_terms(double *t, int32_t n) {
    int32_t depth = 0;
    for (int32_t k = n; k > 1; k >>= 1) depth += 2;
    while (n > kInsertionSortMax) {
        if (depth-- == 0) {
            std::sort(t, t + n);
            return;
        }
        order3(t[0], t[n / 2], t[n - 1]);
        std::swap(t[n / 2], t[n - 1]);
        const double pivot = t[n - 1];
        int32_t i = 0;
        for (int32_t j = 0; j < n - 1; ++j) {
            const double x = t[j];
            const bool below = x < pivot;
            t[j] = t[i];
            t[i] = x;
            i += below;
        }
        t[n - 1] = t[i];
        t[i] = pivot;
        if (i == 0) {
            int32_t k = 1;  // t[0] is the pivot; gather its copies behind it
            for (int32_t j = 1; j < n; ++j) {
                const double x = t[j];
                const bool equal = !(pivot < x);
                t[j] = t[k];
                t[k] = x;
                k += equal;
            }
            t += k;
            n -= k;
            continue;
        }
        const int32_t left = i, right = n - i - 1;
        if (left < right) {
            quicksort_terms(t, left);
            t += i + 1;
            n = right;
        } else {
            quicksort_terms(t + i + 1, right);
            n = left;
        }
    }
    insertion_sort(t, n);
}

/*
 * Sorts the terms ascending and adds them with Neumaier's compensated
 * summation, so the sum depends only on the multiset of terms. A sum with
 * a NaN term is NaN whatever the order, so NaN is answered before sorting
 * (ordering NaN "equal to everything" is not a strict weak order, and a
 * sort handed one is undefined).
 *
 * Warning: the ascending order and the grouping of the compensation fix
 * every bit of every result. Adding in gathering order, pairwise, or with
 * the compensation "simplified" changes them.
 */
double sorted_compensated_sum(double *t, int32_t n) {
    if (n == 0) return 0.0;
    bool has_nan = false;
    for (int32_t i = 0; i < n; ++i) has_nan |= (t[i] != t[i]);
    if (has_nan) return quiet_nan();
    if (n == 1) return t[0] + 0.0;
    if (n <= kInsertionSortMax)
        insertion_sort(t, n);
    else
        quicksort_terms(t, n);
    double s = t[0];
    double c = 0.0;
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

// ----------------------------------------------------- common neighbours

// The merge over two sorted runs [i, iend) and [j, jend): calls pair(a, b)
// with the edge ids of each common neighbour (a from the first run), in
// ascending neighbour id. Equal neighbours advance both sides, so the k-th
// entry naming a neighbour on one side meets the k-th entry naming it on
// the other.
template <class Pair>
inline void merge_runs(const int32_t *target, const int32_t *edge, int32_t i, int32_t iend,
                       int32_t j, int32_t jend, Pair &&pair) {
    while (i < iend && j < jend) {
        int32_t a = target[i];
        int32_t b = target[j];
        if (a == b) pair(edge[i], edge[j]);
        if (a <= b) ++i;
        if (a >= b) ++j;
    }
}

/*
 * One marked run: a bit per vertex says whether the run names it, and
 * first[n] (read only where the bit is set) gives the first position of n
 * in the run. The bits, N/8 bytes, stay in the nearest cache even when the
 * positions do not; most lookups of a sparse graph stop at a clear bit.
 * All bits are clear between runs.
 */
struct RunMarks {
    uint64_t *bits = nullptr;
    int32_t *first = nullptr;

    void mark(const int32_t *target, int32_t begin, int32_t end) const {
        for (int32_t k = end - 1; k >= begin; --k) {  // the first position wins
            const int32_t y = target[k];
            first[y] = k;
            bits[y >> 6] |= uint64_t(1) << (y & 63);
        }
    }
    // Every set bit belongs to the run, so whole words can be cleared.
    void unmark(const int32_t *target, int32_t begin, int32_t end) const {
        for (int32_t k = begin; k < end; ++k) bits[target[k] >> 6] = 0;
    }
    int32_t find(int32_t y) const { return (bits[y >> 6] >> (y & 63)) & 1 ? first[y] : -1; }
};

// The marks of every thread, allocated once per call.
struct MarkSpace {
    Buffer<uint64_t> bits;
    Buffer<int32_t> first;
    int64_t words = 0, n = 0;

    bool allocate(int32_t threads, int32_t n_vertices) {
        n = n_vertices;
        words = (int64_t(n_vertices) + 63) / 64;
        return bits.allocate(threads * words, 0) && first.allocate(threads * n);
    }
    RunMarks for_thread(int32_t t) const {
        return RunMarks{bits.get() + t * words, first.get() + t * n};
    }
};

/*
 * The same pairs as the merge, found by marking: the marked run ends at
 * mend, and the scanned run [sbegin, send) is walked once. Within a block
 * of equal neighbours the k-th scanned entry is paired with the k-th marked
 * one, as the merge pairs them. Calls pair(marked edge, scanned edge) in
 * ascending neighbour id. Costs the scanned run's length instead of both
 * lengths.
 */
template <class Pair>
inline void scan_marked(const int32_t *target, const int32_t *edge, const RunMarks &marks,
                        int32_t mend, int32_t sbegin, int32_t send, Pair &&pair) {
    int32_t j = sbegin;
    while (j < send) {
        const int32_t y = target[j];
        int32_t q = marks.find(y);
        if (q < 0) {
            ++j;
            continue;
        }
        do {
            pair(edge[q], edge[j]);
            ++q;
            ++j;
        } while (j < send && target[j] == y && q < mend && target[q] == y);
        while (j < send && target[j] == y) ++j;
    }
}

/*
 * Edges grouped by the endpoint whose run is marked (the one with the
 * longer run; the other, shorter run is scanned): offset[x] .. offset[x+1]-1
 * index edge (in ascending edge id) and other (the scanned endpoint). An
 * edge's place in the lists is its slot.
 */
struct OwnerLists {
    Buffer<int32_t> offset;  // N + 1
    Buffer<int32_t> edge;    // E
    Buffer<int32_t> other;   // E
    Buffer<int32_t> slot;    // E: slot[edge[k]] == k

    static int32_t owner_of(const orvik_graph_t *g, int32_t e) {
        int32_t u = g->sources[e], v = g->targets[e];
        return run_length(g, v) > run_length(g, u) ? v : u;
    }
    static int32_t other_of(const orvik_graph_t *g, int32_t e, int32_t owner) {
        return g->sources[e] == owner ? g->targets[e] : g->sources[e];
    }

    /*
     * The walk is bound by cache misses on the scanned runs, which lie at
     * random in memory: while edge k is processed, the offsets of the run
     * 16 edges ahead and the run itself 8 edges ahead are fetched, so the
     * misses overlap. A hint only; it changes no value.
     */
    void prefetch_ahead(const orvik_graph_t *g, int32_t k, const int32_t *per_entry = nullptr) const {
        const int32_t m = g->n_edges;
        if (k + 16 < m) prefetch(g->adj_offset + other[k + 16]);
        if (k + 8 < m) {
            const int32_t start = g->adj_offset[other[k + 8]];
            prefetch(g->adj_target + start);
            prefetch((per_entry ? per_entry : g->adj_edge) + start);
        }
    }

    /*
     * A counting sort over blocks of edges, one block per thread of a team
     * (a single block otherwise): each block counts the owners of its
     * edges, a slot's place is the owner's offset plus the counts of the
     * blocks before, and each block then fills its edges in edge order, so
     * each owner's edges stay ascending and the lists do not depend on the
     * team. Counting per block keeps hubs, which own many edges, from being
     * a shared counter; a serial sort would be the one part of a parallel
     * fit's set-up that grows with the edges and does not shrink with the
     * threads.
     */
    bool build(const orvik_graph_t *g, bool team) {
        const int32_t n = g->n_vertices, m = g->n_edges;
        const int32_t blocks = team ? omp_get_max_threads() : 1;
        Buffer<int32_t> owner, place;  // place: blocks rows of n, counts, then first slots
        if (!offset.allocate(int64_t(n) + 1, 0) || !edge.allocate(m) || !other.allocate(m) ||
            !slot.allocate(m) || !owner.allocate(m) || !place.allocate(int64_t(blocks) * n))
            return false;
        auto row = [&](int32_t b) { return place.get() + int64_t(b) * n; };
        auto block_begin = [&](int32_t b) { return static_cast<int32_t>(int64_t(m) * b / blocks); };
        // No num_threads clause: libomp keeps a num_threads pushed for a
        // region its if clause serialises and applies it to the caller's
        // next region, so every team after a serial fit would be one thread.
        // The loops share out the blocks, whatever the team's size.
#pragma omp parallel if (team)
        {
#pragma omp for schedule(static, 1)
            for (int32_t b = 0; b < blocks; ++b) {
                int32_t *count = row(b);
                std::fill(count, count + n, 0);
                for (int32_t e = block_begin(b); e < block_begin(b + 1); ++e) {
                    owner[e] = owner_of(g, e);
                    ++count[owner[e]];
                }
            }
#pragma omp for schedule(static)
            for (int32_t x = 0; x < n; ++x) {
                int32_t total = 0;
                for (int32_t b = 0; b < blocks; ++b) total += row(b)[x];
                offset[x + 1] = total;
            }
#pragma omp single
            for (int32_t x = 0; x < n; ++x) offset[x + 1] += offset[x];
#pragma omp for schedule(static)
            for (int32_t x = 0; x < n; ++x) {
                int32_t next = offset[x];
                for (int32_t b = 0; b < blocks; ++b) {
                    const int32_t c = row(b)[x];
                    row(b)[x] = next;
                    next += c;
                }
            }
#pragma omp for schedule(static, 1)
            for (int32_t b = 0; b < blocks; ++b) {
                int32_t *next_slot = row(b);
                for (int32_t e = block_begin(b); e < block_begin(b + 1); ++e) {
                    const int32_t x = owner[e];
                    const int32_t k = next_slot[x]++;
                    edge[k] = e;
                    other[k] = other_of(g, e, x);
                    slot[e] = k;
                }
            }
        }
        return true;
    }
};

// ------------------------------------------------------------ partitions

/*
 * A deterministic static partition of items 0..n-1 into `chunks` contiguous
 * ranges of about equal total cost(i); bounds gets chunks + 1 entries. Two
 * streaming passes, no per-item storage. The results of a fit never depend
 * on it, only the balance of the threads does.
 */
template <class Cost>
void cost_bounds(int32_t n, int32_t chunks, Cost &&cost, int32_t *bounds) {
    int64_t total = 0;
    for (int32_t i = 0; i < n; ++i) total += cost(i);
    bounds[0] = 0;
    int32_t c = 1;
    int64_t before = 0;
    for (int32_t i = 0; i <= n && c < chunks; ++i) {
        while (c < chunks && before * chunks >= total * c) bounds[c++] = i;
        if (i < n) before += cost(i);
    }
    while (c < chunks) bounds[c++] = n;
    bounds[chunks] = n;
}

inline int64_t floor_log2(int64_t k) {
    int64_t b = 0;
    while (k > 1) {
        k >>= 1;
        ++b;
    }
    return b;
}

// Rough cost of one sum of k terms, in units of one gathered term: the
// gather, then the sort (insertion sort up to 24 terms, n log n beyond).
inline int64_t sum_cost(int64_t k) {
    if (k <= kInsertionSortMax) return 2 * k + k * k / 8;
    return 2 * k + k * floor_log2(k);
}

// Cost of an owner's share of an edge step without precompute, before any
// pass has counted the pairs: marking and unmarking its run, scanning the
// other run of every edge it owns, and a one-term sum per edge.
inline int64_t owner_cost(const orvik_graph_t *g, const OwnerLists &owners, int32_t x) {
    const int32_t begin = owners.offset[x], end = owners.offset[x + 1];
    if (begin == end) return 0;
    int64_t cost = 2 * int64_t(run_length(g, x));
    for (int32_t k = begin; k < end; ++k) cost += 2 * int64_t(run_length(g, owners.other[k])) + sum_cost(1);
    return cost;
}

// cost_bounds with the costs taken in parallel first, when a team is to
// run the chunks: the split itself is a cheap stream over them.
template <class Cost>
void balanced_bounds(int32_t n, int32_t chunks, Cost &&cost_of, int32_t *bounds) {
    Buffer<int64_t> cost;
    if (chunks == 1 || !cost.allocate(n)) {  // the streaming split needs no memory
        cost_bounds(n, chunks, cost_of, bounds);
        return;
    }
#pragma omp parallel for schedule(static)
    for (int32_t i = 0; i < n; ++i) cost[i] = cost_of(i);
    cost_bounds(n, chunks, [&](int32_t i) { return cost[i]; }, bounds);
}

// The owner chunks of an edge step (each owner's cost reads the run
// lengths of its edges' other ends).
void owner_bounds(const orvik_graph_t *g, const OwnerLists &owners, int32_t chunks, int32_t *bounds) {
    balanced_bounds(g->n_vertices, chunks, [&](int32_t x) { return owner_cost(g, owners, x); }, bounds);
}

inline bool wants_team(const orvik_graph_t *g) {
    return int64_t(g->adj_offset[g->n_vertices]) + g->n_edges >= ORVIK_OMP_MIN_WORK &&
           omp_get_max_threads() > 1;
}

// ------------------------------------------------------------ construction

inline double edge_w(const double *weights, int32_t e) { return weights ? weights[e] : 1.0; }

bool ids_valid(int32_t n, int32_t m, const int32_t *src, const int32_t *dst) {
    for (int32_t e = 0; e < m; ++e) {
        if (src[e] < 0 || src[e] >= n || dst[e] < 0 || dst[e] >= n) return false;
    }
    return true;
}

// Groups edge ids by key_of(e) with a counting sort, ascending edge id
// within each group.
template <class Key>
bool group_edges(int32_t n, int32_t m, Key &&key_of, Buffer<int32_t> &offset,
                 Buffer<int32_t> &edge) {
    if (!offset.allocate(int64_t(n) + 1, 0) || !edge.allocate(m)) return false;
    for (int32_t e = 0; e < m; ++e) ++offset[key_of(e) + 1];
    for (int32_t x = 0; x < n; ++x) offset[x + 1] += offset[x];
    for (int32_t e = 0; e < m; ++e) edge[offset[key_of(e)]++] = e;
    for (int32_t x = n; x > 0; --x) offset[x] = offset[x - 1];  // back to starts
    offset[0] = 0;
    return true;
}

// reverse[e] for ORVIK_DIRECTED: the lowest edge id of an edge
// targets[e] -> sources[e], or -1. Each vertex marks its successors with the
// first edge leading there, then looks its in-edges up.
bool find_reverse_edges(const orvik_graph_t *g, Buffer<int32_t> &reverse) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    const int32_t *src = g->sources, *dst = g->targets;
    Buffer<int32_t> out_offset, out_edge, in_offset, in_edge, mark_owner, mark_edge;
    if (!group_edges(n, m, [&](int32_t e) { return src[e]; }, out_offset, out_edge) ||
        !group_edges(n, m, [&](int32_t e) { return dst[e]; }, in_offset, in_edge) ||
        !mark_owner.allocate(n, -1) || !mark_edge.allocate(n) || !reverse.allocate(m, -1))
        return false;
    for (int32_t v = 0; v < n; ++v) {
        for (int32_t k = out_offset[v]; k < out_offset[v + 1]; ++k) {
            const int32_t e = out_edge[k];
            if (mark_owner[dst[e]] != v) {
                mark_owner[dst[e]] = v;
                mark_edge[dst[e]] = e;
            }
        }
        for (int32_t k = in_offset[v]; k < in_offset[v + 1]; ++k) {
            const int32_t e = in_edge[k];  // src[e] -> v; its reverse is v -> src[e]
            if (mark_owner[src[e]] == v) reverse[e] = mark_edge[src[e]];
        }
    }
    return true;
}

// A layout for ORVIK_DIRECTED's build: the undirected entries, with ~e in
// the entry at the edge's target.
constexpr int32_t kUndirectedTaggingInEntries = -1;

/*
 * Calls entry(owner, neighbour, e) for every adjacency entry of the
 * variant `layout`, in edge id order (an undirected edge gives u's entry
 * first).
 */
template <class Entry>
inline void for_each_entry(const orvik_graph_t *g, int32_t layout, const int32_t *reverse, Entry &&entry) {
    const int32_t m = g->n_edges;
    const int32_t *src = g->sources, *dst = g->targets;
    switch (layout) {
    case kUndirectedTaggingInEntries:  // the target's entry carries ~e
        for (int32_t e = 0; e < m; ++e) {
            entry(src[e], dst[e], e);
            entry(dst[e], src[e], ~e);
        }
        break;
    case ORVIK_UNDIRECTED:
        for (int32_t e = 0; e < m; ++e) {
            entry(src[e], dst[e], e);
            entry(dst[e], src[e], e);
        }
        break;
    case ORVIK_DIRECTED:
        for (int32_t e = 0; e < m; ++e) {
            entry(src[e], dst[e], e);
            if (reverse[e] < 0) entry(dst[e], src[e], e);
        }
        break;
    case ORVIK_FORWARD:
        for (int32_t e = 0; e < m; ++e) entry(src[e], dst[e], e);
        break;
    default:
        for (int32_t e = 0; e < m; ++e) entry(dst[e], src[e], e);
        break;
    }
}

/*
 * The adjacency by two counting sorts: the entries are first grouped by
 * neighbour, then dealt out to their owners' runs in ascending neighbour
 * order, so every run comes out sorted with equal neighbours in ascending
 * edge id. Returns false when the entry total reaches 2^31 or memory runs
 * out.
 */
bool build_adjacency(orvik_graph_t *g, int32_t layout, const int32_t *reverse) {
    const int32_t n = g->n_vertices;
    g->adj_offset = alloc_array<int32_t>(int64_t(n) + 1);
    Buffer<int64_t> length;
    Buffer<int32_t> by_nbr_offset;
    if (!g->adj_offset || !length.allocate(n, 0) || !by_nbr_offset.allocate(int64_t(n) + 1, 0))
        return false;
    for_each_entry(g, layout, reverse, [&](int32_t owner, int32_t nbr, int32_t) {
        ++length[owner];
        ++by_nbr_offset[nbr + 1];
    });
    int64_t total = 0;
    int32_t max_degree = 0;
    g->adj_offset[0] = 0;
    for (int32_t x = 0; x < n; ++x) {
        total += length[x];
        if (total >= kInt32Limit) return false;
        g->adj_offset[x + 1] = static_cast<int32_t>(total);
        max_degree = std::max(max_degree, static_cast<int32_t>(length[x]));
    }
    g->max_degree = max_degree;
    for (int32_t y = 0; y < n; ++y) by_nbr_offset[y + 1] += by_nbr_offset[y];

    g->adj_target = alloc_array<int32_t>(total);
    g->adj_edge = alloc_array<int32_t>(total);
    Buffer<int32_t> by_nbr_owner, by_nbr_edge, fill;
    if (!g->adj_target || !g->adj_edge || !by_nbr_owner.allocate(total) ||
        !by_nbr_edge.allocate(total) || !fill.allocate(n))
        return false;
    std::copy(by_nbr_offset.get(), by_nbr_offset.get() + n, fill.get());
    for_each_entry(g, layout, reverse, [&](int32_t owner, int32_t nbr, int32_t e) {
        const int32_t k = fill[nbr]++;
        by_nbr_owner[k] = owner;
        by_nbr_edge[k] = e;
    });
    std::copy(g->adj_offset, g->adj_offset + n, fill.get());
    for (int32_t y = 0; y < n; ++y) {
        for (int32_t k = by_nbr_offset[y]; k < by_nbr_offset[y + 1]; ++k) {
            const int32_t pos = fill[by_nbr_owner[k]]++;
            g->adj_target[pos] = y;
            g->adj_edge[pos] = by_nbr_edge[k];
        }
    }
    return true;
}

/*
 * ORVIK_DIRECTED from the undirected adjacency, where every edge stands at
 * both ends and the entry at its target's end carries ~e: within v's block
 * of entries naming u, the out-edges v -> u and the in-edges u -> v stand
 * in ascending id, so the first out-edge is the reverse of each in-edge
 * there (a self loop's in-entry follows its out-entry). An in-edge keeps
 * its entry only when it has no reverse. Dropping entries from sorted runs
 * keeps them sorted, so the runs are those the directed entries would
 * give. One stream over the runs, compacting in place.
 */
void drop_reverse_entries(orvik_graph_t *g, int32_t *reverse) {
    const int32_t n = g->n_vertices;
    int32_t *target = g->adj_target, *edge = g->adj_edge;
    int32_t kept = 0, max_degree = 0;
    int32_t k = 0;
    for (int32_t v = 0; v < n; ++v) {
        const int32_t end = g->adj_offset[v + 1], run_start = kept;
        g->adj_offset[v] = kept;
        while (k < end) {
            const int32_t u = target[k];
            int32_t block_end = k, first_out = -1;
            for (; block_end < end && target[block_end] == u; ++block_end)
                if (first_out < 0 && edge[block_end] >= 0) first_out = edge[block_end];
            for (; k < block_end; ++k) {
                int32_t e = edge[k];
                if (e < 0) {
                    e = ~e;
                    reverse[e] = first_out;
                    if (first_out >= 0) continue;
                }
                target[kept] = u;
                edge[kept++] = e;
            }
        }
        max_degree = std::max(max_degree, kept - run_start);
    }
    g->adj_offset[n] = kept;
    g->max_degree = max_degree;
    // Shrinking cannot fail in practice; if it does the larger arrays stay.
    const size_t bytes = sizeof(int32_t) * static_cast<size_t>(kept > 0 ? kept : 1);
    if (void *t = std::realloc(g->adj_target, bytes)) g->adj_target = static_cast<int32_t *>(t);
    if (void *e = std::realloc(g->adj_edge, bytes)) g->adj_edge = static_cast<int32_t *>(e);
}

// The runs and reverse[e] (the lowest id of an edge targets[e] ->
// sources[e], or -1) of ORVIK_DIRECTED. When the undirected runs would
// pass the entry limit the directed ones may not: the reverse edges are
// then found first and only the directed entries are laid out.
bool build_directed_adjacency(orvik_graph_t *g, Buffer<int32_t> &reverse) {
    if (2 * int64_t(g->n_edges) >= kInt32Limit)
        return find_reverse_edges(g, reverse) && build_adjacency(g, ORVIK_DIRECTED, reverse.get());
    if (!reverse.allocate(g->n_edges) || !build_adjacency(g, kUndirectedTaggingInEntries, nullptr))
        return false;
    drop_reverse_entries(g, reverse.get());
    return true;
}

// One pass over the edges, so every effective weight is stored once, by
// one writer.
void build_edge_weights(orvik_graph_t *g, const int32_t *reverse) {
    const int32_t m = g->n_edges;
    for (int32_t e = 0; e < m; ++e) {
        const double w = edge_w(g->weights, e);
        switch (g->variant) {
        case ORVIK_UNDIRECTED: g->edge_weight[e] = w + w; break;
        case ORVIK_DIRECTED:
            g->edge_weight[e] = reverse[e] >= 0 ? w + edge_w(g->weights, reverse[e]) : w;
            break;
        default: g->edge_weight[e] = w; break;
        }
    }
}

// end_of_block[k]: one past the last position of the block of entries
// naming the same neighbour as entry k, within k's run.
void build_block_ends(const orvik_graph_t *g, int32_t *end_of_block) {
    for (int32_t x = 0; x < g->n_vertices; ++x) {
        const int32_t begin = g->adj_offset[x], end = g->adj_offset[x + 1];
        int32_t k = end;
        while (k > begin) {
            const int32_t y = g->adj_target[k - 1];
            const int32_t block_end = k;
            while (k > begin && g->adj_target[k - 1] == y) end_of_block[--k] = block_end;
        }
    }
}

// The shared setup of the pair builders: owner lists, the owner chunks of
// the team and their marks.
struct PairWalk {
    OwnerLists owners;
    MarkSpace space;
    Buffer<int32_t> bounds;
    int32_t chunks = 1;
    bool team = false;

    bool prepare(const orvik_graph_t *g) {
        const int32_t n = g->n_vertices;
        team = wants_team(g);
        chunks = team ? omp_get_max_threads() : 1;
        if (!owners.build(g, team) || !bounds.allocate(int64_t(chunks) + 1) || !space.allocate(chunks, n))
            return false;
        if (chunks == 1) {
            bounds[0] = 0;
            bounds[1] = n;
        } else {
            owner_bounds(g, owners, chunks, bounds.get());
        }
        return true;
    }

    // Calls visit(e, k, marks) for every edge e owned by a vertex of chunk
    // c (k its position in the owner lists), with the owner's run marked.
    template <class Visit>
    void walk_chunk(const orvik_graph_t *g, int32_t c, const RunMarks &marks, Visit &&visit) const {
        for (int32_t x = bounds[c]; x < bounds[c + 1]; ++x) {
            if (owners.offset[x] == owners.offset[x + 1]) continue;
            const int32_t xb = g->adj_offset[x], xe = g->adj_offset[x + 1];
            marks.mark(g->adj_target, xb, xe);
            for (int32_t k = owners.offset[x]; k < owners.offset[x + 1]; ++k) visit(owners.edge[k], k, x);
            marks.unmark(g->adj_target, xb, xe);
        }
    }
};

// Prefix sums of the pair counts stored in cn_offset[1..E], with the int32
// limit checked.
bool pair_offsets(orvik_graph_t *g) {
    int64_t total = 0;
    g->cn_offset[0] = 0;
    for (int32_t e = 0; e < g->n_edges; ++e) {
        total += g->cn_offset[e + 1];
        if (total >= kInt32Limit) return false;
        g->cn_offset[e + 1] = static_cast<int32_t>(total);
    }
    g->cn_source_edge = alloc_array<int32_t>(total);
    g->cn_target_edge = alloc_array<int32_t>(total);
    return g->cn_source_edge && g->cn_target_edge;
}

// Pairs of one chunk in walk order, grown by doubling.
struct ChunkPairs {
    int32_t *source_side = nullptr, *target_side = nullptr;
    int64_t size = 0, capacity = 0;
    bool failed = false;
    ChunkPairs() = default;
    ChunkPairs(const ChunkPairs &) = delete;
    ChunkPairs &operator=(const ChunkPairs &) = delete;
    ~ChunkPairs() {
        std::free(source_side);
        std::free(target_side);
    }
    void push(int32_t a, int32_t b) {
        if (size == capacity && !grow()) return;
        source_side[size] = a;
        target_side[size] = b;
        ++size;
    }

private:
    bool grow() {
        if (failed) return false;
        const int64_t wanted = capacity ? 2 * capacity : 1024;
        int32_t *s = static_cast<int32_t *>(std::realloc(source_side, sizeof(int32_t) * size_t(wanted)));
        if (s) source_side = s;
        int32_t *t = s ? static_cast<int32_t *>(std::realloc(target_side, sizeof(int32_t) * size_t(wanted))) : nullptr;
        if (t) target_side = t;
        if (!s || !t) {
            failed = true;
            return false;
        }
        capacity = wanted;
        return true;
    }
};

// The source's side of a pair goes to cn_source_edge: the marked run is the
// source's unless the target owns the edge.
template <class Store>
inline void walk_pairs(const orvik_graph_t *g, const OwnerLists &owners, const RunMarks &marks, int32_t e,
                       int32_t k, int32_t owner, Store &&store) {
    const int32_t o = owners.other[k];
    const bool owner_is_source = g->sources[e] == owner;
    scan_marked(g->adj_target, g->adj_edge, marks, g->adj_offset[owner + 1], g->adj_offset[o],
                g->adj_offset[o + 1], [&](int32_t a, int32_t b) {
                    if (owner_is_source)
                        store(a, b);
                    else
                        store(b, a);
                });
}

/*
 * One scan: every chunk keeps its pairs in walk order, then they are copied
 * to their edges' places. Used when the pairs are bounded by a modest
 * number (their count is at most the total length of the scanned runs), so
 * the copies never cost much memory. Returns false when memory runs out.
 */
bool pairs_in_one_scan(orvik_graph_t *g, const PairWalk &walk) {
    const int32_t m = g->n_edges, chunks = walk.chunks;
    Buffer<int32_t> start;
    std::unique_ptr<ChunkPairs[]> found(new (std::nothrow) ChunkPairs[static_cast<size_t>(chunks)]);
    if (!found || !start.allocate(m)) return false;
    int32_t *count = g->cn_offset + 1;
#pragma omp parallel if (walk.team)
    {
        const RunMarks marks = walk.space.for_thread(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t c = 0; c < chunks; ++c) {
            ChunkPairs &mine = found[c];
            walk.walk_chunk(g, c, marks, [&](int32_t e, int32_t k, int32_t owner) {
                walk.owners.prefetch_ahead(g, k);
                const int64_t before = mine.size;
                start[e] = static_cast<int32_t>(before);
                walk_pairs(g, walk.owners, marks, e, k, owner, [&](int32_t a, int32_t b) { mine.push(a, b); });
                count[e] = static_cast<int32_t>(mine.size - before);
            });
        }
    }
    for (int32_t c = 0; c < chunks; ++c)
        if (found[c].failed) return false;
    if (!pair_offsets(g)) return false;
#pragma omp parallel for schedule(static) if (walk.team)
    for (int32_t c = 0; c < chunks; ++c) {
        const ChunkPairs &mine = found[c];
        for (int32_t x = walk.bounds[c]; x < walk.bounds[c + 1]; ++x) {
            for (int32_t k = walk.owners.offset[x]; k < walk.owners.offset[x + 1]; ++k) {
                const int32_t e = walk.owners.edge[k];
                const int32_t to = g->cn_offset[e], n_pairs = g->cn_offset[e + 1] - to;
                std::copy(mine.source_side + start[e], mine.source_side + start[e] + n_pairs, g->cn_source_edge + to);
                std::copy(mine.target_side + start[e], mine.target_side + start[e] + n_pairs, g->cn_target_edge + to);
            }
        }
    }
    return true;
}

/*
 * Two scans, for graphs with many pairs: a count pass (block by block, so
 * repeated pairs cost one step per distinct neighbour, and a total past
 * the int32 limit is found before anything is written), the offsets, then
 * a fill pass straight into the record.
 */
bool pairs_in_two_scans(orvik_graph_t *g, const PairWalk &walk) {
    const int32_t n = g->n_vertices;
    const int32_t *target = g->adj_target;
    Buffer<int32_t> block_end;
    if (!block_end.allocate(g->adj_offset[n])) return false;
    build_block_ends(g, block_end.get());
    int32_t *count = g->cn_offset + 1;
#pragma omp parallel if (walk.team)
    {
        const RunMarks marks = walk.space.for_thread(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t c = 0; c < walk.chunks; ++c) {
            walk.walk_chunk(g, c, marks, [&](int32_t e, int32_t k, int32_t) {
                walk.owners.prefetch_ahead(g, k, block_end.get());
                const int32_t o = walk.owners.other[k];
                int32_t pairs = 0;
                for (int32_t j = g->adj_offset[o]; j < g->adj_offset[o + 1];) {
                    const int32_t q = marks.find(target[j]);
                    if (q >= 0) pairs += std::min(block_end[j] - j, block_end[q] - q);
                    j = block_end[j];
                }
                count[e] = pairs;
            });
        }
    }
    if (!pair_offsets(g)) return false;
#pragma omp parallel if (walk.team)
    {
        const RunMarks marks = walk.space.for_thread(omp_get_thread_num());
#pragma omp for schedule(static)
        for (int32_t c = 0; c < walk.chunks; ++c) {
            walk.walk_chunk(g, c, marks, [&](int32_t e, int32_t k, int32_t owner) {
                walk.owners.prefetch_ahead(g, k);
                int32_t at = g->cn_offset[e];
                walk_pairs(g, walk.owners, marks, e, k, owner, [&](int32_t a, int32_t b) {
                    g->cn_source_edge[at] = a;
                    g->cn_target_edge[at] = b;
                    ++at;
                });
            });
        }
    }
    return true;
}

// Past this many possible pairs the single scan's copies could cost too
// much memory, and the two-scan build is used.
constexpr int64_t kOneScanPairLimit = int64_t(1) << 26;

/*
 * The common-neighbour pairs of every edge, in merge order, found by the
 * marking walk and split over threads by owner cost.
 */
bool build_common_neighbours(orvik_graph_t *g) {
    const int32_t m = g->n_edges;
    g->cn_offset = alloc_array<int32_t>(int64_t(m) + 1);
    PairWalk walk;
    if (!g->cn_offset || !walk.prepare(g)) return false;
    int64_t possible = 0;  // each edge has at most its scanned run's length
    for (int32_t k = 0; k < m; ++k) possible += run_length(g, walk.owners.other[k]);
    if (possible <= kOneScanPairLimit && pairs_in_one_scan(g, walk)) return true;
    std::free(g->cn_source_edge);
    std::free(g->cn_target_edge);
    g->cn_source_edge = g->cn_target_edge = nullptr;
    return pairs_in_two_scans(g, walk);
}

orvik_graph_t *build_graph(orvik_graph_t *g, double *vertex_weights) {
    const int32_t n = g->n_vertices, m = g->n_edges;
    g->vertex_orvik = alloc_array<double>(n);
    if (!g->vertex_orvik) return nullptr;
    std::fill(g->vertex_orvik, g->vertex_orvik + n, 0.0);
    if (vertex_weights) {
        g->vertex_weights = vertex_weights;
    } else {
        g->vertex_weights = alloc_array<double>(n);
        if (!g->vertex_weights) return nullptr;
        std::fill(g->vertex_weights, g->vertex_weights + n, 1.0);
    }
    Buffer<int32_t> reverse;
    if (g->variant == ORVIK_DIRECTED) {
        if (!build_directed_adjacency(g, reverse)) return nullptr;
    } else if (!build_adjacency(g, g->variant, nullptr)) {
        return nullptr;
    }
    g->edge_weight = alloc_array<double>(m);
    g->edge_orvik = alloc_array<double>(m);
    g->edge_orvik_next = alloc_array<double>(m);
    if (!g->edge_weight || !g->edge_orvik || !g->edge_orvik_next) return nullptr;
    build_edge_weights(g, reverse.get());
    std::fill(g->edge_orvik, g->edge_orvik + m, 1.0);
    std::fill(g->edge_orvik_next, g->edge_orvik_next + m, 1.0);
    if (g->precompute && !build_common_neighbours(g)) return nullptr;
    return g;
}

// --------------------------------------------------------------- fit pass

// The terms of one sum: the local array, or (only for sums longer than it)
// heap scratch sized once per fit from max_degree; every sum of a fit has
// at most max_degree + 1 terms.
struct Terms {
    double local[kLocalTerms];
    double *heap = nullptr;  // not owned
    double *get(int64_t count) { return count <= kLocalTerms ? local : heap; }
};

inline bool needs_heap(const orvik_graph_t *g) { return int64_t(g->max_degree) + 1 > kLocalTerms; }

/*
 * A team's vertex and edge steps are cut into this many cost-balanced
 * pieces per thread, handed out as threads come free. The pieces are fixed
 * by the record alone and no value depends on which thread takes a piece;
 * handing them out absorbs threads that run slower than their share
 * predicts (cores that share caches or are busy with other work), which
 * one piece per thread leaves to the slowest.
 */
constexpr int32_t kPiecesPerThread = 16;

/*
 * What one fit call prepares once, so that no pass allocates: the products
 * W[e]·X[e] of the previous pass (each term reads one of them instead of
 * two loads and a multiply), for the marking walk the owner lists and one
 * vertex-indexed mark array per thread, and for a team the cost-balanced
 * chunk bounds of each step. A plan that cannot be had is not a failure:
 * the passes then gather terms by the plain merge, which needs nothing, and
 * give the same bits.
 *
 * Without precompute the size of each edge's sum is unknown until a pass
 * has counted its pairs, so the first parallel pass adds each owner's sums
 * to its cost in owner_costs and the edge bounds are balanced again from it.
 *
 * The marking walk visits the edges in owner-list order, which is random in
 * edge ids; for the length of the call it keeps the edge values in that
 * order instead (an edge's slot is its place in the owner lists), so the
 * edge step reads and writes them as streams and only the neighbours' runs
 * and norms lie at random. enter_slots puts the record's values in slot
 * order before the first pass and leave_slots puts them back after the
 * last; the record is the caller's alone during the call.
 */
struct FitPlan {
    bool fast = false;
    Buffer<double> product;  // E
    OwnerLists owners;       // without precompute
    MarkSpace marks;         // one per thread
    int32_t threads = 1;
    int32_t chunks = 1;      // pieces of the vertex and edge steps
    Buffer<int32_t> vertex_bounds, edge_bounds, product_bounds;  // chunks + 1
    Buffer<int64_t> owner_costs;  // N, while a pass is to count pairs
    bool counting = false;
    bool in_slots = false;        // the marking walk: values by slot
    Buffer<int32_t> entry_slot;   // entries: the slot of each entry's edge
    Buffer<double> slot_weight;   // E: edge_weight by slot

    // Where pass code finds the value of an adjacency entry's edge.
    const int32_t *entry_index(const orvik_graph_t *g) const {
        return in_slots ? entry_slot.get() : g->adj_edge;
    }
    const double *weights(const orvik_graph_t *g) const {
        return in_slots ? slot_weight.get() : g->edge_weight;
    }

    /*
     * Only around at least one pass, which writes every slot of
     * edge_orvik_next. The values go into slot order by one gather into
     * the other array and one swap more than the passes make; leave_slots
     * takes that swap back, so the arrays end where the plain passes leave
     * them.
     */
    void enter_slots(orvik_graph_t *g) {
        if (!in_slots) return;
        const int32_t m = g->n_edges;
        const int32_t *edge = owners.edge.get();
        const double *W = g->edge_weight, *X = g->edge_orvik;
        double *XS = g->edge_orvik_next;
#pragma omp parallel for schedule(static) if (threads > 1)
        for (int32_t k = 0; k < m; ++k) {
            slot_weight[k] = W[edge[k]];
            XS[k] = X[edge[k]];
        }
        std::swap(g->edge_orvik, g->edge_orvik_next);
    }
    void leave_slots(orvik_graph_t *g) {
        if (!in_slots) return;
        const int32_t m = g->n_edges;
        const int32_t *slot = owners.slot.get();
        double *last = g->edge_orvik, *before = g->edge_orvik_next, *tmp = product.get();
#pragma omp parallel if (threads > 1)
        {
#pragma omp for schedule(static)
            for (int32_t e = 0; e < m; ++e) tmp[e] = before[slot[e]];
#pragma omp for schedule(static)
            for (int32_t e = 0; e < m; ++e) before[e] = last[slot[e]];
#pragma omp for schedule(static)
            for (int32_t e = 0; e < m; ++e) last[e] = tmp[e];
        }
        std::swap(g->edge_orvik, g->edge_orvik_next);
    }

    void prepare(const orvik_graph_t *g, int32_t team_size) {
        threads = team_size;
        chunks = team_size > 1 ? team_size * kPiecesPerThread : 1;
        fast = try_prepare(g);
    }

    // After a pass that counted the pairs: balance the edge step by them.
    void rebalance(const orvik_graph_t *g) {
        if (!counting) return;
        counting = false;
        cost_bounds(g->n_vertices, chunks, [&](int32_t x) { return owner_costs[x]; }, edge_bounds.get());
    }

private:
    bool prepare_slots(const orvik_graph_t *g) {
        const int32_t m = g->n_edges;
        const int32_t entries = g->adj_offset[g->n_vertices];
        if (!entry_slot.allocate(entries) || !slot_weight.allocate(m)) return false;
        const int32_t *slot = owners.slot.get();
#pragma omp parallel for schedule(static) if (threads > 1)
        for (int32_t j = 0; j < entries; ++j) entry_slot[j] = slot[g->adj_edge[j]];
        return in_slots = true;
    }

    bool try_prepare(const orvik_graph_t *g) {
        const int32_t n = g->n_vertices, m = g->n_edges;
        if (!product.allocate(m)) return false;
        if (!vertex_bounds.allocate(int64_t(chunks) + 1) ||
            !edge_bounds.allocate(int64_t(chunks) + 1) ||
            !product_bounds.allocate(int64_t(chunks) + 1))
            return false;
        if (!g->precompute &&
            (!owners.build(g, threads > 1) || !marks.allocate(threads, n) || !prepare_slots(g)))
            return false;
        const int32_t edge_items = g->precompute ? m : n;  // edges, or owners
        if (chunks == 1) {
            vertex_bounds[0] = edge_bounds[0] = product_bounds[0] = 0;
            vertex_bounds[1] = n;
            edge_bounds[1] = edge_items;
            product_bounds[1] = m;
            return true;
        }
        balanced_bounds(n, chunks, [&](int32_t x) { return sum_cost(int64_t(run_length(g, x)) + 1); },
                        vertex_bounds.get());
        for (int32_t c = 0; c <= chunks; ++c) product_bounds[c] = static_cast<int32_t>(int64_t(m) * c / chunks);
        if (g->precompute) {
            balanced_bounds(m, chunks,
                            [&](int32_t e) {
                                const int64_t pairs = g->cn_offset[e + 1] - g->cn_offset[e];
                                return 2 * pairs + sum_cost(pairs + 1);
                            },
                            edge_bounds.get());
            return true;
        }
        counting = owner_costs.allocate(n);
        if (!counting) {  // the streaming split needs no memory
            owner_bounds(g, owners, chunks, edge_bounds.get());
            return true;
        }
#pragma omp parallel for schedule(static)
        for (int32_t x = 0; x < n; ++x) owner_costs[x] = owner_cost(g, owners, x);
        cost_bounds(n, chunks, [&](int32_t x) { return owner_costs[x]; }, edge_bounds.get());
        return true;
    }
};

// Terms read the products when the plan has them, the record otherwise;
// both are W[e]·X[e] with the same bits.
struct ProductOf {
    const double *product;
    const double *W, *X;
    double operator()(int32_t e) const { return product ? product[e] : W[e] * X[e]; }
};

inline ProductOf products(const orvik_graph_t *g, const FitPlan &plan) {
    return ProductOf{plan.fast ? plan.product.get() : nullptr, plan.weights(g), g->edge_orvik};
}

inline void vertex_norm(const orvik_graph_t *g, const ProductOf &P, const int32_t *entry_index, int32_t x,
                        Terms &terms) {
    const int32_t begin = g->adj_offset[x], end = g->adj_offset[x + 1];
    double *t = terms.get(int64_t(end - begin) + 1);
    int32_t c = 0;
    t[c++] = 4.0 * g->vertex_weights[x];
    for (int32_t k = begin; k < end; ++k) t[c++] = P(entry_index[k]);
    g->vertex_orvik[x] = std::sqrt(sorted_compensated_sum(t, c));
}

// Appends edge e's self term to its c common-neighbour terms, adds them up
// and stores the new value; returns the change (NaN when the value is NaN).
// The edge's values stand at index i (its id, or its slot). u and v are
// its endpoints, u the source when the variant is one-sided; elsewhere
// they may come either way round, since both variants then use them only
// in a sum or a product of the two, which are the same bits either way (a
// NaN term makes the edge's sum the default NaN whatever its payload).
inline double finish_sum(orvik_graph_t *g, const ProductOf &P, int32_t i, int32_t u, int32_t v, double *t,
                         int32_t c) {
    const double *VW = g->vertex_weights;
    const double self = P(i);  // X·W
    if (one_sided(g->variant))
        t[c++] = self + 4.0 * VW[u];
    else
        t[c++] = (self + self) + (4.0 * VW[v] + 4.0 * VW[u]);
    const double s = sorted_compensated_sum(t, c);
    const double p = g->vertex_orvik[u] * g->vertex_orvik[v];
    const double x = g->edge_orvik[i];
    double next, change;
    if (p > 0) {
        next = s / p;
        change = std::fabs(x - next);
    } else {
        next = 0.0;
        change = std::fabs(x);
    }
    g->edge_orvik_next[i] = next;
    return change;
}

inline double finish_edge(orvik_graph_t *g, const ProductOf &P, int32_t e, double *t, int32_t c) {
    return finish_sum(g, P, e, g->sources[e], g->targets[e], t, c);
}

inline double edge_by_merge(orvik_graph_t *g, const ProductOf &P, int32_t e, Terms &terms) {
    const int32_t u = g->sources[e], v = g->targets[e];
    double *t = terms.get(int64_t(std::min(run_length(g, u), run_length(g, v))) + 1);
    int32_t c = 0;
    merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1], g->adj_offset[v],
               g->adj_offset[v + 1], [&](int32_t a, int32_t b) { t[c++] = P(a) + P(b); });
    return finish_edge(g, P, e, t, c);
}

inline double edge_precomputed(orvik_graph_t *g, const ProductOf &P, int32_t e, Terms &terms) {
    const int32_t begin = g->cn_offset[e], end = g->cn_offset[e + 1];
    double *t = terms.get(int64_t(end - begin) + 1);
    int32_t c = 0;
    for (int32_t k = begin; k < end; ++k) t[c++] = P(g->cn_source_edge[k]) + P(g->cn_target_edge[k]);
    return finish_edge(g, P, e, t, c);
}

// The other end's norm and weight lie at random, like its run; fetched a
// few edges ahead (a hint only).
inline void prefetch_other_end(const orvik_graph_t *g, const OwnerLists &owners, int32_t k) {
    if (k >= g->n_edges) return;
    const int32_t o = owners.other[k];
    prefetch(g->vertex_orvik + o);
    prefetch(g->vertex_weights + o);
}

// Every edge owned by x, in slot order, with x's run marked once for all
// of them; when costs is not null, the cost of the sums found is added to
// x's.
inline double owner_edges(orvik_graph_t *g, const ProductOf &P, const FitPlan &plan, int32_t x,
                          const RunMarks &marks, int64_t *costs, Terms &terms) {
    double max_change = 0.0;
    const OwnerLists &owners = plan.owners;
    const int32_t first = owners.offset[x], last = owners.offset[x + 1];
    if (first == last) return max_change;
    const int32_t *target = g->adj_target, *slot = plan.entry_slot.get();
    const bool by_source = one_sided(g->variant);
    const int32_t xb = g->adj_offset[x], xe = g->adj_offset[x + 1];
    marks.mark(target, xb, xe);
    int64_t sums_cost = 0;
    for (int32_t k = first; k < last; ++k) {
        const int32_t o = owners.other[k];
        owners.prefetch_ahead(g, k, slot);
        prefetch_other_end(g, owners, k + 8);
        const int32_t ob = g->adj_offset[o], oe = g->adj_offset[o + 1];
        double *t = terms.get(int64_t(std::min(xe - xb, oe - ob)) + 1);
        int32_t c = 0;
        scan_marked(target, slot, marks, xe, ob, oe, [&](int32_t a, int32_t b) { t[c++] = P(a) + P(b); });
        sums_cost += sum_cost(int64_t(c) + 1) - sum_cost(1);
        const int32_t u = by_source ? g->sources[owners.edge[k]] : x;
        const double change = finish_sum(g, P, k, u, u == x ? o : x, t, c);
        if (change > max_change) max_change = change;  // a NaN change never enters
    }
    marks.unmark(target, xb, xe);
    if (costs) costs[x] += sums_cost;
    return max_change;
}

// The edge step over one range: edges [begin, end) for the merge and
// precompute paths, owners [begin, end) for the marking walk.
inline double edge_range(orvik_graph_t *g, const FitPlan &plan, const ProductOf &P, int32_t begin,
                         int32_t end, const RunMarks &marks, Terms &terms) {
    int64_t *costs = plan.counting ? plan.owner_costs.get() : nullptr;
    double max_change = 0.0;
    if (g->precompute) {
        for (int32_t e = begin; e < end; ++e) {
            const double change = edge_precomputed(g, P, e, terms);
            if (change > max_change) max_change = change;
        }
    } else if (plan.fast) {
        for (int32_t x = begin; x < end; ++x) {
            const double change = owner_edges(g, P, plan, x, marks, costs, terms);
            if (change > max_change) max_change = change;
        }
    } else {
        for (int32_t e = begin; e < end; ++e) {
            const double change = edge_by_merge(g, P, e, terms);
            if (change > max_change) max_change = change;
        }
    }
    return max_change;
}

// The range of chunk c of the edge step (the plain merge splits edges
// evenly; the other paths use the plan's balanced bounds).
inline std::pair<int32_t, int32_t> edge_chunk(const orvik_graph_t *g, const FitPlan &plan, int32_t c) {
    if (plan.fast) return {plan.edge_bounds[c], plan.edge_bounds[c + 1]};
    const int64_t m = g->n_edges;
    return {static_cast<int32_t>(m * c / plan.chunks), static_cast<int32_t>(m * (c + 1) / plan.chunks)};
}

inline std::pair<int32_t, int32_t> vertex_chunk(const orvik_graph_t *g, const FitPlan &plan, int32_t c) {
    if (plan.fast) return {plan.vertex_bounds[c], plan.vertex_bounds[c + 1]};
    const int64_t n = g->n_vertices;
    return {static_cast<int32_t>(n * c / plan.chunks), static_cast<int32_t>(n * (c + 1) / plan.chunks)};
}

void compute_products(const orvik_graph_t *g, const double *W, double *product, int32_t begin, int32_t end) {
    const double *X = g->edge_orvik;
    for (int32_t e = begin; e < end; ++e) product[e] = W[e] * X[e];
}

double serial_pass(orvik_graph_t *g, const FitPlan &plan, Terms &terms) {
    if (plan.fast) compute_products(g, plan.weights(g), plan.product.get(), 0, g->n_edges);
    const ProductOf P = products(g, plan);
    const int32_t *entry_index = plan.entry_index(g);
    for (int32_t x = 0; x < g->n_vertices; ++x) vertex_norm(g, P, entry_index, x, terms);
    const int32_t end = !g->precompute && plan.fast ? g->n_vertices : g->n_edges;
    const RunMarks marks = plan.fast && !g->precompute ? plan.marks.for_thread(0) : RunMarks{};
    const double delta = edge_range(g, plan, P, 0, end, marks, terms);
    std::swap(g->edge_orvik, g->edge_orvik_next);
    return delta;
}

// Folds a thread's maximum into the shared delta, keeping the larger: a
// compare-and-swap loop, the one atomic read-modify-write of the library.
void atomic_max(std::atomic<double> &shared, double value) {
    double seen = shared.load(std::memory_order_relaxed);
    while (value > seen && !shared.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

double parallel_pass(orvik_graph_t *g, FitPlan &plan, double *const *thread_heap) {
    const int32_t chunks = plan.chunks;
    const bool team = plan.threads > 1;  // the caller runs small graphs serially
#pragma omp parallel if (team)
    {
        Terms terms;
        terms.heap = thread_heap[omp_get_thread_num()];
        if (plan.fast) {
#pragma omp for schedule(static)
            for (int32_t c = 0; c < chunks; ++c)
                compute_products(g, plan.weights(g), plan.product.get(), plan.product_bounds[c],
                                 plan.product_bounds[c + 1]);
        }
        const ProductOf P = products(g, plan);
        const int32_t *entry_index = plan.entry_index(g);
#pragma omp for schedule(dynamic, 1)
        for (int32_t c = 0; c < chunks; ++c) {
            const auto range = vertex_chunk(g, plan, c);
            for (int32_t x = range.first; x < range.second; ++x) vertex_norm(g, P, entry_index, x, terms);
        }
    }
    std::atomic<double> delta{0.0};
#pragma omp parallel if (team)
    {
        Terms terms;
        terms.heap = thread_heap[omp_get_thread_num()];
        const RunMarks marks = plan.fast && !g->precompute ? plan.marks.for_thread(omp_get_thread_num()) : RunMarks{};
        const ProductOf P = products(g, plan);
        double local_max = -std::numeric_limits<double>::infinity();
#pragma omp for schedule(dynamic, 1) nowait
        for (int32_t c = 0; c < chunks; ++c) {
            const auto range = edge_chunk(g, plan, c);
            const double change = edge_range(g, plan, P, range.first, range.second, marks, terms);
            if (change > local_max) local_max = change;
        }
        atomic_max(delta, local_max);
    }
    plan.rebalance(g);
    std::swap(g->edge_orvik, g->edge_orvik_next);
    return delta.load(std::memory_order_relaxed);
}

template <class Pass>
void drive(int32_t max_iterations, double epsilon, int32_t *iterations, double *delta, Pass &&pass) {
    for (int32_t k = 0; k < max_iterations; ++k) {
        const double d = pass();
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
    if (delta) *delta = quiet_nan();
}

void fit_serial(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *iterations,
                double *delta) {
    Buffer<double> heap;
    if (needs_heap(g) && !heap.allocate(int64_t(g->max_degree) + 1)) {
        report_no_scratch(max_iterations, iterations, delta);
        return;
    }
    Terms terms;
    terms.heap = heap.get();
    FitPlan plan;
    plan.prepare(g, 1);
    if (max_iterations > 0) plan.enter_slots(g);
    drive(max_iterations, epsilon, iterations, delta, [&]() { return serial_pass(g, plan, terms); });
    if (max_iterations > 0) plan.leave_slots(g);
}

void fit_parallel(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *iterations,
                  double *delta) {
    const int32_t threads = omp_get_max_threads();
    Buffer<double *> thread_heap;
    if (!thread_heap.allocate(threads, nullptr)) {
        report_no_scratch(max_iterations, iterations, delta);
        return;
    }
    bool ok = true;
    if (needs_heap(g)) {
        for (int32_t t = 0; t < threads && ok; ++t) {
            thread_heap[t] = alloc_array<double>(int64_t(g->max_degree) + 1);
            ok = thread_heap[t] != nullptr;
        }
    }
    if (ok) {
        FitPlan plan;
        plan.prepare(g, threads);
        if (max_iterations > 0) plan.enter_slots(g);
        drive(max_iterations, epsilon, iterations, delta,
              [&]() { return parallel_pass(g, plan, thread_heap.get()); });
        if (max_iterations > 0) plan.leave_slots(g);
    } else {
        report_no_scratch(max_iterations, iterations, delta);
    }
    for (int32_t t = 0; t < threads; ++t) std::free(thread_heap[t]);
}

// -------------------------------------------------------------- pair query

double pair_value(const orvik_graph_t *g, int32_t u, int32_t v, int32_t max_iterations,
                  double epsilon, double weight) {
    int32_t lo = g->adj_offset[u], hi = g->adj_offset[u + 1] - 1;
    while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        const int32_t y = g->adj_target[mid];
        if (y == v) return g->edge_orvik[g->adj_edge[mid]];
        if (v > y)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    Buffer<double> heap;
    if (needs_heap(g) && !heap.allocate(int64_t(g->max_degree) + 1)) return quiet_nan();
    Terms terms;
    terms.heap = heap.get();
    const double *W = g->edge_weight, *X = g->edge_orvik, *VW = g->vertex_weights;
    double *t = terms.get(int64_t(std::min(run_length(g, u), run_length(g, v))) + 1);
    int32_t c = 0;
    merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1], g->adj_offset[v],
               g->adj_offset[v + 1], [&](int32_t a, int32_t b) { t[c++] = W[a] * X[a] + W[b] * X[b]; });
    const bool single = one_sided(g->variant);
    t[c++] = single ? 4.0 * VW[u] : (4.0 * VW[u]) + (4.0 * VW[v]);
    const double s = sorted_compensated_sum(t, c);
    const double gain = single ? 1.0 : 2.0;
    const double w_eff = g->variant == ORVIK_UNDIRECTED ? weight + weight : weight;
    const double h = g->vertex_orvik[u] * g->vertex_orvik[u];
    if (h <= 0) return 0.0;
    const double m = g->vertex_orvik[v] * g->vertex_orvik[v];
    if (m <= 0) return 0.0;
    if (max_iterations <= 0) return 1.0;
    double d = 1.0, next = 1.0;
    for (int32_t k = 0; k < max_iterations; ++k) {
        const double tt = w_eff * d;
        const double q = std::sqrt(m + tt) * std::sqrt(h + tt);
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

ORVIK_API orvik_graph_t *orvik_init_graph(int32_t n_vertices, int32_t n_edges, int32_t *sources,
                                          int32_t *targets, double *weights, double *vertex_weights,
                                          int32_t variant, int32_t precompute) {
    const orvik_omp::TeamScope team(precompute != 0);  // the pair build opens regions
    auto reject = [&]() -> orvik_graph_t * {
        std::free(sources);
        std::free(targets);
        std::free(weights);
        std::free(vertex_weights);
        return nullptr;
    };
    if (n_vertices < 0 || n_edges < 0 || variant < ORVIK_UNDIRECTED || variant > ORVIK_BACKWARD)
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
        // The record already owns sources, targets and weights; it owns
        // vertex_weights only once build_graph has stored it.
        if (g->vertex_weights != vertex_weights) std::free(vertex_weights);
        free_record(g);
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
    try {
        fit_serial(graph, max_iterations, epsilon, iterations, delta);
    } catch (...) {
        report_no_scratch(max_iterations, iterations, delta);
    }
}

ORVIK_API double orvik_get(orvik_graph_t *graph, int32_t u, int32_t v, int32_t max_iterations,
                           double epsilon, double weight) {
    if (!graph || u < 0 || v < 0 || u >= graph->n_vertices || v >= graph->n_vertices)
        return quiet_nan();
    try {
        return pair_value(graph, u, v, max_iterations, epsilon, weight);
    } catch (...) {
        return quiet_nan();
    }
}

ORVIK_API void orvik_fit_omp(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                             int32_t *iterations, double *delta) {
    if (!graph) return;
    const orvik_omp::TeamScope team;
    if (max_iterations <= 0) {
        if (iterations) *iterations = max_iterations;
        return;
    }
    try {
        // Small graphs never wake a thread team: the serial fit is the same
        // computation.
        if (wants_team(graph))
            fit_parallel(graph, max_iterations, epsilon, iterations, delta);
        else
            fit_serial(graph, max_iterations, epsilon, iterations, delta);
    } catch (...) {
        report_no_scratch(max_iterations, iterations, delta);
    }
}

}  // extern "C"
