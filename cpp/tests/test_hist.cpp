// Value histogram: table sizing and growth, exact counting (NaN, zeros,
// add_count), the flat and pair arrays and their conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "orvik.h"
#include "test_sweep_util.h"

namespace {

// Owns one histogram record; frees it even when an assertion fails.
struct Hist {
    // Value-initialised, so each field is zero before orvik_hist_init runs on it.
    orvik_hist_t h{};
    explicit Hist(size_t hint = 0) { orvik_hist_init(&h, hint); }
    ~Hist() { orvik_hist_free(&h); }
    // Lets a test write &h and hand the C functions the inner record, so calls read as they would
    // on a bare orvik_hist_t.
    orvik_hist_t *operator&() { return &h; }
};

using sweep_test::bits;
using sweep_test::Pair;
using sweep_test::pairs_of;

TEST(HistInit, CapacityIsSmallestPowerOfTwoAtLeastSixteenAndHint) {
    const struct {
        size_t hint;
        // Hint 17 is past 16 and gives 32, while 1024 stays 1024: the hint counts slots and is not
        // padded for the load limit.
        uint64_t capacity;
    } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {1000, 1024}, {1024, 1024}};
    for (const auto &c : cases) {
        Hist h(c.hint);
        EXPECT_EQ(h.h.capacity, c.capacity) << "hint " << c.hint;
        EXPECT_EQ(h.h.size, 0u);
        // Fatal on failure, because the loop below reads through entries.
        ASSERT_NE(h.h.entries, nullptr);
        for (uint64_t i = 0; i < h.h.capacity; ++i) EXPECT_EQ(h.h.entries[i].occupied, 0);
    }
}

// The record is freed three times in all: twice in the body and once more by ~Hist, so free has to
// leave fields that a later free accepts.
TEST(HistInit, FreeZeroesTheRecordAndIsSafeTwiceAndOnAllZero) {
    orvik_hist_t zero{};
    orvik_hist_free(&zero);
    EXPECT_EQ(zero.entries, nullptr);
    Hist h(100);
    orvik_hist_add(&h, 1.0);
    orvik_hist_free(&h);
    EXPECT_EQ(h.h.entries, nullptr);
    EXPECT_EQ(h.h.capacity, 0u);
    EXPECT_EQ(h.h.size, 0u);
    orvik_hist_free(&h);
}

// An all-zero record has capacity 0 and so no slot to probe; an add must return without allocating
// a table. The length starts at -1, so reading 0 proves that flatten wrote it even while returning
// null.
TEST(HistInit, AddsToAnAllZeroRecordDoNothing) {
    orvik_hist_t zero{};
    orvik_hist_add(&zero, 1.0);
    orvik_hist_add_count(&zero, 2.0, 5);
    EXPECT_EQ(zero.entries, nullptr);
    EXPECT_EQ(zero.size, 0u);
    int32_t length = -1;
    EXPECT_EQ(orvik_hist_flatten(&zero, &length), nullptr);
    EXPECT_EQ(length, 0);
}

// The load limit is three quarters: 16 * 0.75 = 12 values fit, and the thirteenth add doubles the
// table before it is stored.
TEST(HistGrowth, ThirteenthDistinctValueDoublesSixteenSlots) {
    Hist h;
    for (int i = 0; i < 12; ++i) orvik_hist_add(&h, i + 0.5);
    EXPECT_EQ(h.h.capacity, 16u);
    orvik_hist_add(&h, 100.0);
    EXPECT_EQ(h.h.capacity, 32u);
    EXPECT_EQ(h.h.size, 13u);
}

// The table is at its limit of 12, so the next add doubles it even though 0.5 is found and nothing
// is inserted. Capacity therefore becomes 32 while size stays 12 and only the count of 0.5 rises
// to 2.
TEST(HistGrowth, GrowthTestRunsBeforeTheLookupOfAPresentValue) {
    Hist h;
    for (int i = 0; i < 12; ++i) orvik_hist_add(&h, i + 0.5);
    orvik_hist_add(&h, 0.5);  // already present
    EXPECT_EQ(h.h.capacity, 32u);
    EXPECT_EQ(h.h.size, 12u);
    int32_t n = 0;
    orvik_hist_pair_t *pairs = orvik_hist_pairs(&h, &n);
    ASSERT_EQ(n, 12);
    EXPECT_EQ(pairs[0].value, 0.5);
    EXPECT_EQ(pairs[0].count, 2);
    std::free(pairs);
}

// At a load of three quarters, 4096 slots hold 3072 values, so 5000 need 8192 and the table
// doubles repeatedly from 16. Rounds two and three must then find every value where rehashing put
// it, or size would pass 5000.
TEST(HistGrowth, ManyValuesSurviveRepeatedGrowth) {
    Hist h;
    const int distinct = 5000;
    for (int round = 0; round < 3; ++round) {
        // Added in descending order, so ascending output can't be left over from insertion.
        // Multiples of 0.25 are exact in binary, which lets the check below compare with ==.
        for (int i = distinct - 1; i >= 0; --i) orvik_hist_add(&h, i * 0.25 - 100.0);
    }
    EXPECT_EQ(h.h.size, static_cast<uint64_t>(distinct));
    EXPECT_LE(static_cast<double>(h.h.size), 0.75 * static_cast<double>(h.h.capacity));
    int32_t length = 0;
    double *flat = orvik_hist_flatten(&h, &length);
    // Each distinct value takes two words, the value and then its count.
    ASSERT_EQ(length, 2 * distinct);
    std::vector<Pair> pairs = pairs_of(flat, length);
    for (int i = 0; i < distinct; ++i) {
        EXPECT_EQ(pairs[i].value, i * 0.25 - 100.0);
        EXPECT_EQ(pairs[i].count, 3);
    }
    std::free(flat);
}

TEST(HistCount, RepeatedValuesAndAddCountAccumulate) {
    Hist h;
    orvik_hist_add(&h, 4.0);
    orvik_hist_add(&h, 4.0);
    orvik_hist_add(&h, 4.0);
    // The value is new here, so the entry must start at 2 rather than 1; the next call brings it
    // to 7.
    orvik_hist_add_count(&h, 7.0, 2);
    orvik_hist_add_count(&h, 7.0, 5);
    int32_t n = 0;
    orvik_hist_pair_t *pairs = orvik_hist_pairs(&h, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(pairs[0].value, 4.0);
    EXPECT_EQ(pairs[0].count, 3);
    EXPECT_EQ(pairs[1].value, 7.0);
    EXPECT_EQ(pairs[1].count, 7);
    std::free(pairs);
}

// Twelve entries sit exactly at the load limit, so an add that reached the growth test would
// double the table. Capacity 16 shows that the count is checked first, for an absent value (99.0)
// and a present one (0.5).
TEST(HistCount, NonPositiveCountNeitherInsertsNorGrows) {
    Hist h;
    for (int i = 0; i < 12; ++i) orvik_hist_add(&h, i + 0.5);
    orvik_hist_add_count(&h, 99.0, 0);
    orvik_hist_add_count(&h, 99.0, -1);
    orvik_hist_add_count(&h, 0.5, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(h.h.capacity, 16u);
    EXPECT_EQ(h.h.size, 12u);
}

// Both NaNs have identical bits yet stay apart with a count of 1 each, so matching keys by bit
// pattern alone would fail here.
TEST(HistCount, EachNaNTakesAnEntryOfItsOwn) {
    Hist h;
    const double nan = std::nan("");
    orvik_hist_add(&h, nan);
    orvik_hist_add(&h, nan);
    orvik_hist_add(&h, 1.0);
    int32_t length = 0;
    double *flat = orvik_hist_flatten(&h, &length);
    ASSERT_EQ(length, 6);
    std::vector<Pair> pairs = pairs_of(flat, length);
    // Numbers come first, every NaN after them.
    EXPECT_EQ(pairs[0].value, 1.0);
    EXPECT_TRUE(std::isnan(pairs[1].value));
    EXPECT_TRUE(std::isnan(pairs[2].value));
    EXPECT_EQ(pairs[1].count, 1);
    EXPECT_EQ(pairs[2].count, 1);
    std::free(flat);
}

TEST(HistCount, NaNsDoNotDisturbTheOrderOfNumbers) {
    // A comparison that calls NaN equal to everything lets a sort leave
    // numbers out of order around it; the output must still be ascending.
    Hist h;
    const double nan = std::nan("");
    for (int i = 0; i < 200; ++i) {
        // 37 and 200 share no factor, so i * 37 % 200 takes each of 0 to 199 once in scrambled
        // order: i = 0, 1, 6 give -50, -13, -28.
        orvik_hist_add(&h, (i * 37) % 200 - 50.0);
        // The multiples of 7 from 0 to 196 make 29 NaNs, the 29 in the size check below.
        if (i % 7 == 0) orvik_hist_add(&h, nan);
    }
    int32_t length = 0;
    double *flat = orvik_hist_flatten(&h, &length);
    std::vector<Pair> pairs = pairs_of(flat, length);
    ASSERT_EQ(pairs.size(), 200u + 29u);
    for (size_t i = 1; i < 200; ++i) EXPECT_LT(pairs[i - 1].value, pairs[i].value);
    for (size_t i = 200; i < pairs.size(); ++i) EXPECT_TRUE(std::isnan(pairs[i].value));
    std::free(flat);
}

// 0.0 == -0.0 is true, so a table or sort that used plain comparison would merge or misorder them;
// the checks compare bits for the same reason.
TEST(HistCount, SignedZerosAreTwoValuesNegativeFirst) {
    Hist h;
    orvik_hist_add(&h, 0.0);
    orvik_hist_add(&h, -0.0);
    orvik_hist_add(&h, 0.0);
    int32_t n = 0;
    orvik_hist_pair_t *pairs = orvik_hist_pairs(&h, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(bits(pairs[0].value), bits(-0.0));
    EXPECT_EQ(pairs[0].count, 1);
    EXPECT_EQ(bits(pairs[1].value), bits(0.0));
    EXPECT_EQ(pairs[1].count, 2);
    std::free(pairs);
}

TEST(HistFlatten, AscendingWordsAndLengths) {
    Hist h;
    for (double v : {2.0, 1.0, 3.0, 1.0}) orvik_hist_add(&h, v);
    int32_t length = 0;
    double *flat = orvik_hist_flatten(&h, &length);
    ASSERT_EQ(length, 6);
    const std::vector<Pair> pairs = pairs_of(flat, length);
    EXPECT_EQ(pairs[0].value, 1.0);
    EXPECT_EQ(pairs[0].count, 2);
    EXPECT_EQ(pairs[1].value, 2.0);
    EXPECT_EQ(pairs[1].count, 1);
    EXPECT_EQ(pairs[2].value, 3.0);
    EXPECT_EQ(pairs[2].count, 1);

    int32_t n = 0;
    orvik_hist_pair_t *as_pairs = orvik_hist_pairs(&h, &n);
    EXPECT_EQ(n, 3);
    // Three pairs are six 8-byte words, so a pair must have the layout of two flat words: value
    // first, then count, with no padding.
    EXPECT_EQ(std::memcmp(as_pairs, flat, sizeof(double) * 6), 0);
    // The histogram is unchanged by flattening.
    EXPECT_EQ(h.h.size, 3u);
    // The length pointer is optional.
    double *again = orvik_hist_flatten(&h, nullptr);
    EXPECT_EQ(std::memcmp(again, flat, sizeof(double) * 6), 0);
    std::free(again);
    std::free(as_pairs);
    std::free(flat);
}

TEST(HistFlatten, EmptyGivesNullAndZero) {
    // The table is allocated with 16 slots; it is size 0, not a missing table, that gives null
    // here.
    Hist h;
    int32_t length = -1, n = -1;
    EXPECT_EQ(orvik_hist_flatten(&h, &length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(orvik_hist_pairs(&h, &n), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(orvik_hist_flatten(&h, nullptr), nullptr);
}

TEST(HistFlatten, CountsAboveTwoToTheFiftyThirdPassUnchanged) {
    Hist h;
    // Converted to double this would round to 2^53, so the count has to travel as integer bits
    // inside its double-sized word.
    const int64_t big = (int64_t(1) << 53) + 1;  // not representable as a double
    orvik_hist_add_count(&h, 1.5, big);
    orvik_hist_add_count(&h, 1.5, 2);
    // Added in a single call, since INT64_MAX leaves no room for another count. Its value -2.0
    // sorts first, so it is pairs[0].
    orvik_hist_add_count(&h, -2.0, INT64_MAX);
    int32_t length = 0;
    double *flat = orvik_hist_flatten(&h, &length);
    ASSERT_EQ(length, 4);
    const std::vector<Pair> pairs = pairs_of(flat, length);
    EXPECT_EQ(pairs[0].count, INT64_MAX);
    EXPECT_EQ(pairs[1].count, big + 2);
    int32_t n = 0;
    orvik_hist_pair_t *p = orvik_hist_flat_to_pairs(flat, length, &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(p[1].count, big + 2);
    std::free(p);
    std::free(flat);
}

TEST(HistFlatToPairs, LengthsFiveOneZeroAndNull) {
    double flat[5] = {1.0, 0.0, 2.0, 0.0, 9.0};
    int64_t c1 = 3, c2 = 4;
    // Copies the integer's bits; assigning 3 to flat[1] would store the double 3.0, which reads
    // back as a different count.
    std::memcpy(&flat[1], &c1, 8);
    std::memcpy(&flat[3], &c2, 8);
    // The pair count is length / 2, so length 5 drops the trailing 9.0. Length 1 has no pair but
    // still returns an allocation, while zero or negative lengths and a null array return null.
    const struct {
        const double *flat;
        int32_t length;
        int32_t pairs;
        bool null_result;
    } cases[] = {{flat, 5, 2, false}, {flat, 4, 2, false}, {flat, 1, 0, false},
                 {flat, 0, 0, true},  {flat, -3, 0, true}, {nullptr, 4, 0, true}};
    for (const auto &c : cases) {
        int32_t n = -1;
        orvik_hist_pair_t *p = orvik_hist_flat_to_pairs(c.flat, c.length, &n);
        EXPECT_EQ(n, c.pairs) << "length " << c.length;
        EXPECT_EQ(p == nullptr, c.null_result) << "length " << c.length;
        if (c.pairs == 2) {
            EXPECT_EQ(p[0].value, 1.0);
            EXPECT_EQ(p[0].count, 3);
            EXPECT_EQ(p[1].value, 2.0);
            EXPECT_EQ(p[1].count, 4);
        }
        std::free(p);
    }
    orvik_hist_pair_t *p = orvik_hist_flat_to_pairs(flat, 5, nullptr);
    EXPECT_NE(p, nullptr);
    std::free(p);
}

}  // namespace
