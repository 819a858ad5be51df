#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_graph_common.cpp - the out-of-line parts of orvik_graph_common.h:
 * the quicksort behind long sums, the owner lists' counting sort and the
 * owner chunks of an edge step.
 *
 * Invariants: those of orvik_graph_common.h. The owner lists depend only
 * on the record, never on the team that builds them.
 *
 * Thread safety: reentrant; OwnerLists::build and owner_bounds may run a
 * team of their own and must not be called from inside one.
 */
#include "orvik_graph_common.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace orvik_core ORVIK_HIDDEN {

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

bool OwnerLists::build(const orvik_graph_t *g, bool team) {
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

void owner_bounds(const orvik_graph_t *g, const OwnerLists &owners, int32_t chunks,
                  int32_t *bounds) {
    balanced_bounds(
        g->n_vertices, chunks, [&](int32_t x) { return owner_cost(g, owners, x); }, bounds);
}

}  // namespace ORVIK_HIDDEN
