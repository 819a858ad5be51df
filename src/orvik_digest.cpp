#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_digest.cpp - the digest of a set's values (orvik_digest.h): the
 * values put in the value order, then hashed by two chains of mixers.
 *
 * Invariants: the digest is a function of the multiset of bit patterns
 * alone (the order of the input never matters), and of nothing else.
 *
 * Pure function over caller-owned memory: safe from any thread.
 */
#include "orvik_digest.h"

#include <algorithm>

#include "orvik_value_order.h"

namespace orvik_digest ORVIK_HIDDEN {

namespace {

using orvik_value_order::bits_of_order_key;
using orvik_value_order::is_nan_bits;
using orvik_value_order::order_key;

// The two streams' mixers: MurmurHash3's and splitmix64's finalisers, both
// bijections of 64-bit words, so two inputs that differ in one word only
// never meet in one stream.
inline uint64_t mix_lo(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t mix_hi(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

constexpr uint64_t kSeedLo = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kSeedHi = 0x6a09e667f3bcc909ULL;

// A comparator of this file's own, so the sort's instantiation stays
// hidden with everything else here.
struct ascending {
    bool operator()(uint64_t a, uint64_t b) const { return a < b; }
};

}  // namespace

digest digest_of(const double *values, int32_t n, uint64_t *scratch) noexcept {
    // Numbers go to the front as order keys, NaNs to the back as bit
    // patterns: two sorts of plain words give the value order, where one
    // sort would need a comparison that asks each word whether it is a NaN.
    int32_t numbers = 0, nans_from = n;
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t b = orvik_common::bits_of(values[i]);
        if (is_nan_bits(b)) scratch[--nans_from] = b;
        else scratch[numbers++] = order_key(b);
    }
    std::sort(scratch, scratch + numbers, ascending{});
    std::sort(scratch + numbers, scratch + n, ascending{});

    const uint64_t length = static_cast<uint64_t>(n);
    uint64_t lo = mix_lo(kSeedLo ^ length), hi = mix_hi(kSeedHi + length);
    for (int32_t i = 0; i < n; ++i) {
        const uint64_t w = i < numbers ? bits_of_order_key(scratch[i]) : scratch[i];
        lo = mix_lo(lo ^ w);
        hi = mix_hi(hi + w);
    }
    return digest{mix_lo(lo ^ length), mix_hi(hi + length)};
}

}  // namespace ORVIK_HIDDEN
