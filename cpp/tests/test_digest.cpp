// The digest of a set's values: a function of the multiset of bit
// patterns alone (any input order gives it), telling apart multisets that
// differ by one value, one occurrence, the sign of a zero or a NaN's
// payload, and pinned to fixed values, since files keep digests across runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "orvik_digest.h"
#include "orvik_test_util.h"

namespace {

using orvik_digest::digest;
using orvik_digest::digest_of;
using orvik_test::from_bits;

const double kNanA = from_bits(0x7ff8000000000000ULL);
const double kNanB = from_bits(0xfff8000000000001ULL);
const double kInf = INFINITY;

digest of(std::vector<double> v) {
    return digest_of(v.data(), static_cast<int32_t>(v.size()));
}

TEST(Digest, AnyOrderOfTheSameMultisetGivesOneDigest) {
    std::vector<double> v = {1.5, -0.0, 0.0, kNanA, 3.25, 1.5, kNanB, -kInf, kInf, -2.0, kNanA,
                             1e-300, -1e-300, 0.0};
    const digest first = of(v);
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::shuffle(v.begin(), v.end(), rng);
        ASSERT_EQ(first, of(v)) << "trial " << trial;
    }
}

TEST(Digest, MultisetsThatDifferGetDifferentDigests) {
    struct pair_case {
        const char *what;
        std::vector<double> a, b;
    };
    const std::vector<pair_case> cases = {
        {"the sign of a zero", {0.0}, {-0.0}},
        {"zeros of both signs against two of one", {-0.0, 0.0}, {0.0, 0.0}},
        {"a NaN's payload", {kNanA}, {kNanB}},
        {"a NaN against no value", {1.0, kNanA}, {1.0}},
        {"the empty multiset against one zero", {}, {0.0}},
        {"one occurrence more", {1.0}, {1.0, 1.0}},
        {"which value repeats", {1.0, 1.0, 2.0}, {1.0, 2.0, 2.0}},
        {"one ulp", {0.1, 0.2}, {0.1, std::nextafter(0.2, 1.0)}},
        {"a value's sign", {-3.0, 3.0}, {3.0, 3.0}},
        {"infinities", {-kInf}, {kInf}},
        {"a swapped word pair summing alike", {1.0, 4.0}, {2.0, 3.0}},
    };
    for (const pair_case &c : cases) EXPECT_NE(of(c.a), of(c.b)) << c.what;
}

// Many multisets a sweep of a symmetric graph produces are nearly alike:
// the same few values with shifted multiplicities, or one ulp apart. None of
// them may share a digest, in either half.
TEST(Digest, NearlyAlikeMultisetsNeverShareAHalf) {
    std::set<uint64_t> los, his;
    std::set<std::pair<uint64_t, uint64_t>> both;
    int64_t made = 0;
    const double base[] = {0.25, 0.5, 0.75};
    for (int a = 0; a < 40; ++a)
        for (int b = 0; b < 40; ++b)
            for (int c = 0; c < 40; ++c) {
                std::vector<double> v;
                v.insert(v.end(), a, base[0]);
                v.insert(v.end(), b, base[1]);
                v.insert(v.end(), c, base[2]);
                const digest d = of(v);
                los.insert(d.lo);
                his.insert(d.hi);
                both.insert({d.lo, d.hi});
                ++made;
            }
    double x = 1.0;
    for (int i = 0; i < 20000; ++i, x = std::nextafter(x, 2.0)) {
        const digest d = of({0.5, x});
        los.insert(d.lo);
        his.insert(d.hi);
        ++made;
    }
    EXPECT_EQ(static_cast<int64_t>(los.size()), made);
    EXPECT_EQ(static_cast<int64_t>(his.size()), made);
}

TEST(Digest, EncodingIsLowWordFirstLittleEndianAndRoundTrips) {
    const digest d{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    unsigned char bytes[orvik_digest::kDigestBytes];
    orvik_digest::encode_digest(d, bytes);
    EXPECT_EQ(bytes[0], 0xef);
    EXPECT_EQ(bytes[7], 0x01);
    EXPECT_EQ(bytes[8], 0x10);
    EXPECT_EQ(bytes[15], 0xfe);
    EXPECT_EQ(orvik_digest::decode_digest(bytes), d);
}

// Digests written to files by one build are compared with digests of
// another: the function may never change. The values agree with an
// independent reading of the algorithm in docs/file-format.md.
TEST(Digest, PinnedValues) {
    struct golden {
        std::vector<double> values;
        uint64_t lo, hi;
    };
    const std::vector<golden> cases = {
        {{}, 0x9474f0eb06d79fd8ULL, 0x9f274203c8e2cc27ULL},
        {{1.0, -0.0, kNanA, 2.5}, 0xff94c281dc5307f3ULL, 0xf25ae33161a5f719ULL},
        {{0.1, 0.1, 0.1}, 0xdf1640b22b05fc14ULL, 0x1e6dac1d4db09b68ULL},
    };
    for (const golden &g : cases) {
        const digest d = of(g.values);
        EXPECT_EQ(d.lo, g.lo) << std::hex << d.lo;
        EXPECT_EQ(d.hi, g.hi) << std::hex << d.hi;
    }
}

}  // namespace
