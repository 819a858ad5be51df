/*
 * orvik_value_order.h - when two counted doubles are one histogram value,
 * the order in which values leave the library, and the (key, count) pairs
 * and the radix sort that put them in that order. The histogram, the
 * sweeps' sorted-run counter and the merge of per-thread pair arrays all
 * read these rules from here.
 *
 * Invariants: the order is total on (bits, count): numbers ascending with
 * -0.0 before +0.0, then every NaN by bit pattern, then by count. A key
 * made by order_key sorts as unsigned 64-bit integers in that order and
 * bits_of_order_key undoes it exactly.
 *
 * Internal header (C++ only, not installed); every name has hidden
 * visibility. Pure functions: safe from any thread.
 */
#ifndef ORVIK_VALUE_ORDER_H
#define ORVIK_VALUE_ORDER_H

#include <algorithm>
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

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_VALUE_ORDER_H */
