/*
 * orvik_digest.h - the digest of a set's values: a 128-bit hash of the
 * multiset of the values a fitted set leaves (its surviving edges'
 * values), taken by their bit patterns, so that two sets get one digest
 * exactly when, but for a hash collision, their values are the same
 * multiset by bits (+0 and -0 apart, every NaN by its pattern; the order
 * of the values never matters). Sweeps that group sets into classes keep
 * one digest per set instead of its m values.
 *
 * The hash: an additive hash of the multiset, so no sort is needed. Each
 * value's 64-bit pattern is mixed by two independent bijective mixers,
 * each result reduced modulo the prime p = 2^61 - 1 and summed modulo p;
 * the two sums and the number of values, mixed once more, are the digest's
 * low and high words. For two different multisets the sums differ in at
 * least one value's coefficient, a nonzero multiplicity difference below
 * p (a set has fewer than 2^31 values), so, treating the mixers as random
 * functions, both sums agree with probability
 * about p^-2 = 2^-122 (whatever the multiplicities: a modulus of 2^64 would
 * weaken this for multiplicities with many factors of 2); among N sets some
 * two collide with probability about N^2 / 2^123: 10^-19 for N = 10^9. A
 * sorted multiset hashed as a sequence would cost a sort of every set's
 * values; this costs two mixes a value. Files and the binding store a
 * digest as 16 bytes, the low word first, each little-endian.
 *
 * Changing the mixers, the modulus or their constants changes every digest
 * written so far, and files of the digests would no longer agree with new
 * runs: the golden values in cpp/tests/test_digest.cpp pin them.
 *
 * Internal header (C++ only, not installed); hidden visibility. Pure
 * functions: safe from any thread.
 */
#ifndef ORVIK_DIGEST_H
#define ORVIK_DIGEST_H

#include <cstdint>

#include "orvik_common.h"

namespace orvik_digest ORVIK_HIDDEN {

constexpr int kDigestBytes = 16;

struct digest {
    uint64_t lo;
    uint64_t hi;
};

inline bool operator==(const digest &a, const digest &b) { return a.lo == b.lo && a.hi == b.hi; }
inline bool operator!=(const digest &a, const digest &b) { return !(a == b); }

// The byte order of digests everywhere: lo then hi, least significant
// byte first; memcmp of two encodings orders nothing in particular, but
// tells equal digests from unequal ones.
inline void encode_digest(const digest &d, unsigned char *out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(d.lo >> (8 * i));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>(d.hi >> (8 * i));
}

inline digest decode_digest(const unsigned char *in) {
    digest d{0, 0};
    for (int i = 7; i >= 0; --i) d.lo = (d.lo << 8) | in[i];
    for (int i = 7; i >= 0; --i) d.hi = (d.hi << 8) | in[8 + i];
    return d;
}

// The digest of the multiset values[0..n-1]. n may be 0 (the empty
// multiset has a digest of its own). Allocates nothing, never throws.
digest digest_of(const double *values, int32_t n) noexcept;

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_DIGEST_H */
