#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_digest.cpp - the digest of a set's values (orvik_digest.h): two
 * sums modulo 2^61 - 1 of mixed bit patterns, and the count.
 *
 * Invariants: the digest is a function of the multiset of bit patterns
 * alone (addition modulo a prime commutes, so the order of the input never
 * matters), and of nothing else. Integer arithmetic only.
 *
 * Pure function over caller-owned memory: safe from any thread.
 */
#include "orvik_digest.h"

namespace orvik_digest ORVIK_HIDDEN {

namespace {

// The two streams' mixers: MurmurHash3's and splitmix64's finalisers,
// bijections of 64-bit words with full avalanche, each keyed by a constant
// of its own so that the streams are unrelated.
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

constexpr uint64_t kKeyLo = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kKeyHi = 0x6a09e667f3bcc909ULL;
constexpr uint64_t kPrime = (uint64_t(1) << 61) - 1;

// A number below 2^61 + 8 congruent to x modulo 2^61 - 1.
inline uint64_t fold(uint64_t x) { return (x & kPrime) + (x >> 61); }

// x modulo 2^61 - 1, for any 64-bit x.
inline uint64_t reduce(uint64_t x) {
    x = fold(x);
    return x >= kPrime ? x - kPrime : x;
}

// (a + b) modulo 2^61 - 1 for a, b below it.
inline uint64_t add_mod(uint64_t a, uint64_t b) {
    const uint64_t s = a + b;
    return s >= kPrime ? s - kPrime : s;
}

}  // namespace

digest digest_of(const double *values, int32_t n) noexcept {
    // Do not "simplify" the sums to plain 64-bit wrap-around: modulo 2^64 a
    // value repeated 2^j times loses j bits of its hash, and sets of a
    // symmetric graph repeat values by the thousand.
    // Exactly those sums, in blocks: a mixed word folded once is below
    // 2^61 + 8 and congruent to the word, so kBlock of them add up in 64
    // bits without overflow, and one reduce() of the block gives what
    // kBlock add_mod()s would.
    constexpr int32_t kBlock = 7;
    uint64_t lo = 0, hi = 0;
    for (int32_t start = 0; start < n; start += kBlock) {
        const int32_t end = n - start < kBlock ? n : start + kBlock;
        uint64_t block_lo = 0, block_hi = 0;
        for (int32_t i = start; i < end; ++i) {
            const uint64_t b = orvik_common::bits_of(values[i]);
            block_lo += fold(mix_lo(b ^ kKeyLo));
            block_hi += fold(mix_hi(b + kKeyHi));
        }
        lo = add_mod(lo, reduce(block_lo));
        hi = add_mod(hi, reduce(block_hi));
    }
    const uint64_t length = static_cast<uint64_t>(n);
    return digest{mix_lo(lo ^ mix_hi(length ^ kKeyLo)), mix_hi(hi ^ mix_lo(length + kKeyHi))};
}

}  // namespace ORVIK_HIDDEN
