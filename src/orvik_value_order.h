/*
 * orvik_value_order.h - when two counted doubles are one histogram value,
 * the order in which values leave the library, which entry may follow
 * which in a sorted histogram, the (key, count) pairs and the radix sort
 * that put them in that order, and the one k-way merge of sorted runs. The
 * histogram, the sweeps' sorted-run counter, the merges of per-thread pair
 * arrays and the store's files all read these rules from here.
 *
 * Invariants: the order is total on (bits, count): numbers ascending with
 * -0.0 before +0.0, then every NaN by bit pattern, then by count. A key
 * made by order_key sorts as unsigned 64-bit integers in that order and
 * bits_of_order_key undoes it exactly. A merge of runs in that order gives
 * entries in that order, each number once with the sum of its counts, and
 * every NaN entry apart.
 *
 * Internal header (C++ only, not installed); every name has hidden
 * visibility. Pure functions: safe from any thread.
 */
#ifndef ORVIK_VALUE_ORDER_H
#define ORVIK_VALUE_ORDER_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvik_common.h"

namespace orvik_value_order ORVIK_HIDDEN {

using orvik_common::bits_of;

inline bool is_nan_bits(uint64_t b) {
    return (b & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (b & 0x000fffffffffffffULL) != 0;
}

// Two keys are one histogram value when their bit patterns agree and they
// are not NaN. For every value but the zeros this is IEEE equality; +0.0
// and -0.0 are kept as two values so that which entries a histogram holds
// never depends on the order of insertion or the table's size.
inline bool same_key(double a, double b) {
    const uint64_t x = bits_of(a);
    return x == bits_of(b) && !is_nan_bits(x);
}

// A strict total order on (value, count): numbers ascending with -0.0
// before +0.0, then every NaN, by bit pattern, then by count. Plain value
// comparison treats a NaN as equal to everything, which is no ordering at
// all and lets a sort leave numbers out of order around a NaN; this order
// agrees with it wherever it is one, and makes the sorted output a function
// of the multiset of entries alone (the parallel merge relies on that).
inline uint64_t order_key(uint64_t b) {
    return (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
}

inline uint64_t bits_of_order_key(uint64_t key) {
    return (key >> 63) ? (key & 0x7fffffffffffffffULL) : ~key;
}

// The order on raw bit patterns and counts; everything that sorts or
// merges pairs comes down to it.
inline int bits_compare(uint64_t x, int64_t cx, uint64_t y, int64_t cy) {
    const bool nx = is_nan_bits(x), ny = is_nan_bits(y);
    if (nx != ny) return nx ? 1 : -1;
    const uint64_t kx = nx ? x : order_key(x), ky = ny ? y : order_key(y);
    if (kx != ky) return kx < ky ? -1 : 1;
    if (cx != cy) return cx < cy ? -1 : 1;
    return 0;
}

// Orders values alone (not counts) as bits_compare does: numbers by order
// key, then NaNs by bit pattern.
inline bool value_less(uint64_t a, uint64_t b) {
    const bool na = is_nan_bits(a), nb = is_nan_bits(b);
    if (na != nb) return nb;
    return na ? a < b : order_key(a) < order_key(b);
}

// Two bit patterns are one histogram value: same bits, not a NaN.
inline bool same_number(uint64_t x, uint64_t y) {
    return x == y && !is_nan_bits(x);
}

// Whether entry (bits, count) may follow (last_bits, last_count) in a
// sorted histogram: not before it in the order, and not the same number
// again (a histogram holds each number once; NaN entries may repeat).
inline bool may_follow(uint64_t last_bits, int64_t last_count, uint64_t bits, int64_t count) {
    return bits_compare(last_bits, last_count, bits, count) <= 0 && !same_number(last_bits, bits);
}

// Whether a count handed over as a double is a whole number from 0 to
// 2^63 - 1, so that it converts to int64 exactly.
inline bool whole_count(double c) {
    return c >= 0 && c < 9223372036854775808.0 /* 2^63 */ && c == std::floor(c);
}

// Counts are not guarded against overflow; add them with wrap-around
// instead of undefined behaviour.
inline int64_t add_counts(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// A (key, count) pair while sorting counted values: the value's order_key
// or its bits (every NaN keeps its bits), and its count. The same layout as
// an orvik_hist_pair_t.
struct keyed_pair {
    uint64_t key;
    int64_t count;
};

// The order on pairs whose key holds the value's bits.
inline bool bits_pair_less(const keyed_pair &x, const keyed_pair &y) {
    return bits_compare(x.key, x.count, y.key, y.count) < 0;
}

// Least-significant-digit radix sort of n items by a 64-bit key (11-bit
// digits; a pass over a digit that every key shares is skipped), through
// buffer (n items). Stable, so equal keys keep their order.
template <class T, class Key>
void radix_sort(T *a, T *buffer, uint64_t n, Key key) {
    constexpr int bits = 11;
    constexpr uint64_t buckets = uint64_t(1) << bits;
    uint64_t count[buckets];
    T *from = a, *to = buffer;
    for (int shift = 0; shift < 64; shift += bits) {
        std::fill(count, count + buckets, 0);
        for (uint64_t i = 0; i < n; ++i) ++count[(key(from[i]) >> shift) & (buckets - 1)];
        if (n == 0 || count[(key(from[0]) >> shift) & (buckets - 1)] == n) continue;
        uint64_t start = 0;
        for (uint64_t &c : count) {
            const uint64_t here = c;
            c = start;
            start += here;
        }
        for (uint64_t i = 0; i < n; ++i)
            to[count[(key(from[i]) >> shift) & (buckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != a) std::memcpy(static_cast<void *>(a), from, static_cast<size_t>(n) * sizeof(T));
}

/* ------------------------------------------------------------ merge */

// One run's current entry in the merge's heap. The heap holds the entry
// itself: comparing through the runs would touch every run's memory (a
// file's block buffer) on the way down, a cache miss a comparison when
// there are many runs.
struct merge_head {
    uint64_t key;  // merge_key(bits): one comparison orders most heads
    uint64_t bits;
    int64_t count;
    size_t run;
};

// An unsigned key in the order of bits_compare wherever two keys differ:
// a number's order_key, and for every NaN the largest key (which no number
// has: order_key is all ones for a NaN pattern alone). Equal keys (the same
// number, or two NaNs) are ordered by bits_compare itself.
inline uint64_t merge_key(uint64_t bits) {
    return is_nan_bits(bits) ? ~uint64_t(0) : order_key(bits);
}

// Up to this many runs the merge finds the least head by a scan whose
// comparisons select without branching; past it, by a heap. With runs
// interleaving at random a heap's branches are mispredicted on most
// entries.
constexpr size_t kScanRuns = 8;

// Merges n runs sorted in the value order (bits_compare) into one: the
// least (value, count) first, ties to the lower run, the counts of equal
// numbers added (never of NaNs), emit(bits, count) called once per merged
// entry. heap has room for n heads.
//
// Run is a cursor over one sorted run: bool empty() const, uint64_t
// bits() const and int64_t count() const of its current entry, and
// int next() that moves past it and returns 0 or a status that stops the
// merge (an in-memory run always returns 0; a file's block reader reports
// a failed read or an entry out of order). emit returns 0 or a status
// that stops the merge. Returns 0 or the first status.
//
// The tie rule does not change the output (tied entries are equal), but
// it fixes the order in which runs are advanced, so a faulty input is
// found at the same entry every time.
template <class Run, class Emit>
int merge_runs(Run *runs, size_t n, merge_head *heap, Emit &&emit) {
    // Keys decide unless they are equal, which is rare but for NaNs; the
    // order is bits_compare's, then the run, either way.
    auto before = [](const merge_head &a, const merge_head &b) {
        if (a.key != b.key) return a.key < b.key;
        const int c = bits_compare(a.bits, a.count, b.bits, b.count);
        return c != 0 ? c < 0 : a.run < b.run;
    };
    auto head_of = [](Run &r, size_t i) {
        const uint64_t bits = r.bits();
        return merge_head{merge_key(bits), bits, r.count(), i};
    };
    size_t live = 0;
    for (size_t i = 0; i < n; ++i)
        if (!runs[i].empty()) heap[live++] = head_of(runs[i], i);
    auto sift_down = [&](size_t at) {
        for (;;) {
            size_t least = at;
            const size_t l = 2 * at + 1, r = l + 1;
            if (l < live && before(heap[l], heap[least])) least = l;
            if (r < live && before(heap[r], heap[least])) least = r;
            if (least == at) return;
            std::swap(heap[at], heap[least]);
            at = least;
        }
    };
    const bool scan = live <= kScanRuns;
    if (!scan)
        for (size_t i = live / 2; i-- > 0;) sift_down(i);

    bool pending = false;
    uint64_t key = 0;
    int64_t sum = 0;
    int status = 0;
    // Holds back each entry until the next one shows whether it continues.
    auto take = [&](uint64_t bits, int64_t count) {
        if (pending && same_number(key, bits)) {
            sum = add_counts(sum, count);
            return 0;
        }
        const int s = pending ? emit(key, sum) : 0;
        pending = true;
        key = bits;
        sum = count;
        return s;
    };
    // Few runs: the least head by a scan (heads in any order; the order of
    // the scan does not matter, before() is a total order).
    while (scan && live > 2) {
        size_t least = 0;
        for (size_t i = 1; i < live; ++i) least = before(heap[i], heap[least]) ? i : least;
        merge_head &top = heap[least];
        if ((status = take(top.bits, top.count)) != 0) return status;
        Run &r = runs[top.run];
        if ((status = r.next()) != 0) return status;
        if (r.empty())
            top = heap[--live];
        else
            top = head_of(r, top.run);
    }
    while (live > 2) {
        merge_head &top = heap[0];
        if ((status = take(top.bits, top.count)) != 0) return status;
        Run &r = runs[top.run];
        if ((status = r.next()) != 0) return status;
        if (r.empty()) {
            heap[0] = heap[--live];
        } else {
            top = head_of(r, top.run);
        }
        sift_down(0);
    }
    // The last two runs (most merges have only two) without the heap: one
    // comparison an entry, ties to the lower run as above. (Keys measured
    // slower here: their upkeep costs more than the one comparison saves.)
    if (live == 2) {
        merge_head x = heap[0].run < heap[1].run ? heap[0] : heap[1];
        merge_head y = heap[0].run < heap[1].run ? heap[1] : heap[0];
        for (;;) {
            const bool from_x = bits_compare(x.bits, x.count, y.bits, y.count) <= 0;
            merge_head &h = from_x ? x : y;
            if ((status = take(h.bits, h.count)) != 0) return status;
            Run &r = runs[h.run];
            if ((status = r.next()) != 0) return status;
            if (r.empty()) {
                heap[0] = from_x ? y : x;
                break;
            }
            h.bits = r.bits();
            h.count = r.count();
        }
        live = 1;
    }
    if (live == 1) {
        for (Run &r = runs[heap[0].run]; !r.empty();) {
            if ((status = take(r.bits(), r.count())) != 0) return status;
            if ((status = r.next()) != 0) return status;
        }
    }
    return pending ? emit(key, sum) : 0;
}


// merge_runs for up to kScanRuns runs that hold mostly numbers, the same
// emit calls in the same order: while some head is a number, heads are
// ordered by merge key alone (equal keys are one number, whose counts add
// up the same in any order) and the least is found by a scan of keys that
// selects without branching; the runs' NaN tails, where keys tie, then go
// to merge_runs. Past kScanRuns runs it is merge_runs. A run out of order
// still ends the merge (every step advances one run).
template <class Run, class Emit>
int merge_number_runs(Run *runs, size_t n, merge_head *heap, Emit &&emit) {
    if (n > kScanRuns) return merge_runs(runs, n, heap, emit);
    constexpr uint64_t kNoNumber = ~uint64_t(0);  // a NaN's merge key, or a run's end
    uint64_t keys[kScanRuns];
    for (size_t i = 0; i < n; ++i) keys[i] = runs[i].empty() ? kNoNumber : merge_key(runs[i].bits());
    bool pending = false;
    uint64_t key = 0;
    int64_t sum = 0;
    int status = 0;
    for (;;) {
        size_t least = 0;
        for (size_t i = 1; i < n; ++i) least = keys[i] < keys[least] ? i : least;
        const uint64_t k = keys[least];
        if (k == kNoNumber) break;
        Run &r = runs[least];
        const int64_t c = r.count();
        if (pending && k == key) {
            sum = add_counts(sum, c);
        } else {
            if (pending && (status = emit(bits_of_order_key(key), sum)) != 0) return status;
            pending = true;
            key = k;
            sum = c;
        }
        if ((status = r.next()) != 0) return status;
        keys[least] = r.empty() ? kNoNumber : merge_key(r.bits());
    }
    if (pending && (status = emit(bits_of_order_key(key), sum)) != 0) return status;
    return merge_runs(runs, n, heap, emit);
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_VALUE_ORDER_H */
