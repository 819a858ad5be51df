/*
 * orvik_graph_common.h - what the files of the graph core share: the
 * sorted compensated sum, the scratch its terms go to, the two ways of
 * finding an edge's common neighbours (the merge over two sorted runs and
 * the marking of one run), the owner lists that group edges for the
 * marking walk, and the cost partition that splits work between threads.
 *
 * Invariants the helpers rely on (construction establishes them, see
 * orvik_construct.cpp): every adjacency run is sorted by neighbour id, with
 * entries naming the same neighbour in ascending edge id; a record never
 * changes after construction except for the values a fit writes.
 *
 * Every sum of a fit and of the pair query goes through
 * sorted_compensated_sum, so no result depends on the order in which its
 * terms were gathered, and each new edge value reads only the previous
 * pass's values. That is what lets the fit visit edges grouped by endpoint,
 * find common neighbours by marking one run instead of merging, and split
 * the work between threads in any way, while every bit stays that of the
 * plain merge-and-sum in edge order.
 *
 * Thread safety: everything here is reentrant. RunMarks, Terms and the
 * partition's output belong to one thread at a time; OwnerLists::build may
 * run its own team.
 *
 * Internal header (C++ only, not installed). The hot helpers are inline
 * here so every pass can inline them; the few out-of-line pieces live in
 * orvik_graph_common.cpp. Everything is in the namespace orvik_core with
 * hidden visibility, so liborvik exports none of it.
 */
#ifndef ORVIK_GRAPH_COMMON_H
#define ORVIK_GRAPH_COMMON_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_limits.h"
#include "orvik_omp.h"
#include "orvik_variant.h"

namespace orvik_core ORVIK_HIDDEN {

using orvik_common::alloc_array;
using orvik_common::Buffer;
using orvik_common::quiet_nan;

constexpr int32_t kLocalTerms = 4096;
constexpr int64_t kInt32Limit = orvik_limits::kOffsetTotalLimit;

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

// Variants: kVariants and its rules live in orvik_variant.h.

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
void quicksort_terms(double *t, int32_t n);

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
inline double sorted_compensated_sum(double *t, int32_t n) {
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

// ------------------------------------------------------------------- terms

// The terms of one sum: the local array, or (only for sums longer than it)
// heap scratch sized once per fit from max_degree; every sum of a fit has
// at most max_degree + 1 terms.
struct Terms {
    double local[kLocalTerms];
    double *heap = nullptr;  // not owned
    double *get(int64_t count) { return count <= kLocalTerms ? local : heap; }
};

inline bool needs_heap(const orvik_graph_t *g) {
    return int64_t(g->max_degree) + 1 > kLocalTerms;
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
    void prefetch_ahead(const orvik_graph_t *g, int32_t k,
                        const int32_t *per_entry = nullptr) const {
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
    bool build(const orvik_graph_t *g, bool team);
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
    for (int32_t k = begin; k < end; ++k)
        cost += 2 * int64_t(run_length(g, owners.other[k])) + sum_cost(1);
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
    cost_bounds(
        n, chunks, [&](int32_t i) { return cost[i]; }, bounds);
}

// The owner chunks of an edge step (each owner's cost reads the run
// lengths of its edges' other ends).
void owner_bounds(const orvik_graph_t *g, const OwnerLists &owners, int32_t chunks,
                  int32_t *bounds);

inline bool wants_team(const orvik_graph_t *g) {
    return int64_t(g->adj_offset[g->n_vertices]) + g->n_edges >= ORVIK_OMP_MIN_WORK &&
           omp_get_max_threads() > 1;
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_GRAPH_COMMON_H */
