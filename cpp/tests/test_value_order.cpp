// The value order's k-way merge on in-memory runs: that it gives the
// entries of "sort everything, add equal numbers" (a reference written here
// from the order's rules, not from the merge), that a run's or the
// receiver's failure stops it, and which entry may follow which in a sorted
// histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "orvik_test_util.h"
#include "orvik_value_order.h"

namespace {

// One sorted-histogram entry, its value held as the raw bits of a double. Equality compares those
// bits, so two NaNs of the same pattern are equal and -0 differs from +0; comparing as doubles
// would give the opposite in both cases.
struct entry {
    uint64_t bits;
    int64_t count;
    bool operator==(const entry &o) const { return bits == o.bits && count == o.count; }
};
using Entries = std::vector<entry>;
using orvik_test::bits;

// As unsigned integers kNanA is below kNanB, so A sorts first even though B carries the negative
// sign.
constexpr uint64_t kNanA = 0x7ff8000000000000ULL;
constexpr uint64_t kNanB = 0xfff8000000000001ULL;  // negative sign, other payload
const uint64_t kMinusZero = bits(-0.0), kPlusZero = bits(0.0);

// A NaN has all exponent bits set and a nonzero mantissa. The second test keeps the infinities
// out, since their mantissa is zero, so they order as numbers.
bool nan_bits(uint64_t b) {
    return (b & 0x7ff0000000000000ULL) == 0x7ff0000000000000ULL && (b & 0x000fffffffffffffULL);
}

// Numbers ascending with -0 before +0, then NaNs by bit pattern, then count.
bool entry_less(const entry &x, const entry &y) {
    const bool nx = nan_bits(x.bits), ny = nan_bits(y.bits);
    // Exactly one of the two is a NaN: x comes first only when y is that one.
    if (nx != ny) return ny;
    if (nx) return x.bits != y.bits ? x.bits < y.bits : x.count < y.count;
    double a, b;
    std::memcpy(&a, &x.bits, sizeof a);
    std::memcpy(&b, &y.bits, sizeof b);
    if (a != b) return a < b;
    // Both are numbers that compare equal with different bits, which only the two zeros do; a set
    // sign bit means x is -0.
    if (x.bits != y.bits) return (x.bits >> 63) != 0;  // -0 before +0
    return x.count < y.count;
}

// Sorting puts equal numbers next to each other, so one look at the last output entry is enough to
// add them: {1.0, 2} and {1.0, 3} become {1.0, 5}. NaN entries are kept one by one, and the two
// zeros stay apart because their bits differ.
Entries reference_merge(const std::vector<Entries> &runs) {
    Entries all;
    for (const Entries &r : runs) all.insert(all.end(), r.begin(), r.end());
    std::stable_sort(all.begin(), all.end(), entry_less);
    Entries out;
    for (const entry &e : all) {
        if (!out.empty() && out.back().bits == e.bits && !nan_bits(e.bits))
            out.back().count += e.count;
        else
            out.push_back(e);
    }
    return out;
}

// A cursor over one in-memory run; fail_at makes next() fail on that entry.
struct run_cursor {
    // Pointers into a run owned by the caller, which must outlive the cursor and not be resized
    // meanwhile.
    const entry *at;
    const entry *end;
    const entry *fail_at = nullptr;
    bool empty() const { return at == end; }
    uint64_t bits() const { return at->bits; }
    int64_t count() const { return at->count; }
    // Compares the position before the increment, so the failing entry can still be read and the
    // status 7 comes when the cursor leaves it. With fail_at left null, stepping off an entry
    // gives 0.
    int next() { return at++ == fail_at ? 7 : 0; }
};

// Runs the merge under test and appends what it delivers to out. The default fail_run is never
// below runs.size(), so no cursor fails; otherwise fail_entry must be an index within that run.
int merge(const std::vector<Entries> &runs, Entries *out, size_t fail_run = SIZE_MAX,
          size_t fail_entry = 0) {
    std::vector<run_cursor> cursors;
    for (const Entries &r : runs) cursors.push_back(run_cursor{r.data(), r.data() + r.size()});
    if (fail_run < runs.size()) cursors[fail_run].fail_at = runs[fail_run].data() + fail_entry;
    // One head per run; the extra one keeps the buffer from being empty when there are no runs.
    std::vector<orvik_value_order::merge_head> heap(runs.size() + 1);
    return orvik_value_order::merge_runs(cursors.data(), cursors.size(), heap.data(),
                                         [out](uint64_t b, int64_t c) {
                                             out->push_back(entry{b, c});
                                             return 0;
                                         });
}

Entries sorted(Entries r) {
    std::sort(r.begin(), r.end(), entry_less);
    return r;
}

// Sorted runs of random entries drawn from a small pool, so that runs share
// numbers, zeros of both signs and NaNs (each number once within a run).
std::vector<Entries> random_runs(size_t n, size_t length, uint32_t seed) {
    // The fixed seed and plain remainders, rather than a library distribution, give the same runs
    // with every standard library.
    std::mt19937_64 rng(seed);
    const uint64_t pool[] = {kMinusZero, kPlusZero, bits(-1.5), bits(0.25), bits(1e-300),
                             bits(2.0), bits(3.0), kNanA, kNanB, bits(1e300)};
    std::vector<Entries> runs(n);
    for (Entries &r : runs) {
        std::vector<uint64_t> taken;
        for (size_t i = 0; i < length; ++i) {
            const uint64_t b = pool[rng() % (sizeof pool / sizeof pool[0])];
            // Numbers already in the run are skipped, so a run can be shorter than length; NaNs
            // may repeat, as the order allows them to.
            if (!nan_bits(b) && std::find(taken.begin(), taken.end(), b) != taken.end()) continue;
            taken.push_back(b);
            // Counts run from 0 to 3, so zero counts are merged too.
            r.push_back(entry{b, static_cast<int64_t>(rng() % 4)});
        }
        r = sorted(r);
    }
    return runs;
}

struct merge_case {
    const char *name;
    std::vector<Entries> runs;
};

TEST(ValueOrderMerge, EqualsSortingEverythingAndAddingEqualNumbers) {
    // In the case where a run ends early, 5.0 has counts 1 and 9 in different runs and must come
    // out once with 10. The zeros give -0 with 6 and +0 with 1, while the NaN case keeps all five
    // entries, kNanA's counts in the order 0, 1, 1.
    const std::vector<merge_case> cases = {
        {"no runs", {}},
        {"only empty runs", {{}, {}, {}}},
        {"one run", {sorted({{kMinusZero, 1}, {kPlusZero, 2}, {kNanA, 1}, {kNanA, 1}})}},
        {"two runs share a number",
         {{{bits(1.0), 2}, {bits(2.0), 1}}, {{bits(1.0), 3}, {bits(3.0), 4}}}},
        {"zeros of both signs stay apart",
         {{{kMinusZero, 1}}, {{kPlusZero, 1}}, {{kMinusZero, 5}}}},
        {"NaN entries are never added",
         {{{kNanA, 1}}, {{kNanA, 1}}, {{kNanB, 2}, {kNanB, 2}}, {{kNanA, 0}}}},
        {"a run ends while others go on",
         {{{bits(5.0), 1}}, {}, {{bits(1.0), 1}, {bits(6.0), 1}, {bits(7.0), 1}},
          {{bits(2.0), 1}, {bits(5.0), 9}}}},
        {"many random runs", random_runs(37, 12, 1)},
        {"three random runs", random_runs(3, 40, 2)},
        {"two random runs", random_runs(2, 60, 3)},
    };
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        Entries got;
        EXPECT_EQ(merge(c.runs, &got), 0);
        EXPECT_EQ(got, reference_merge(c.runs));
    }
}

// Reversing the runs changes which cursor wins a tie between equal heads; that must not show in
// the output, not even among NaNs of one pattern, which are ordered by count.
TEST(ValueOrderMerge, InputOrderDoesNotChangeTheResult) {
    std::vector<Entries> runs = random_runs(9, 20, 4);
    Entries first;
    ASSERT_EQ(merge(runs, &first), 0);
    std::reverse(runs.begin(), runs.end());
    Entries reversed;
    ASSERT_EQ(merge(runs, &reversed), 0);
    EXPECT_EQ(first, reversed);
}

TEST(ValueOrderMerge, AFailingRunStopsTheMergeWithItsStatus) {
    // The failure is met on the heap (many runs) and in the two-run tail.
    for (size_t n : {2u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(n) + " runs");
        std::vector<Entries> runs = random_runs(n, 30, 5);
        // The failure is placed on entry 2 of run 1, so that entry must exist and have at least
        // one more behind it for the size check below to mean anything.
        ASSERT_GT(runs[1].size(), 3u);
        Entries got;
        EXPECT_EQ(merge(runs, &got, 1, 2), 7);
        // It stops there: the entries after the failure are never given on.
        const Entries all = reference_merge(runs);
        EXPECT_LT(got.size(), all.size());
    }
}

// Calls merge_runs directly because the receiver inside merge() always returns 0. Status 9 differs
// from a cursor's 7, so the two sources of failure can't be confused.
TEST(ValueOrderMerge, AFailingReceiverStopsTheMergeWithItsStatus) {
    const std::vector<Entries> runs = random_runs(5, 30, 6);
    std::vector<run_cursor> cursors;
    for (const Entries &r : runs) cursors.push_back(run_cursor{r.data(), r.data() + r.size()});
    std::vector<orvik_value_order::merge_head> heap(runs.size());
    int calls = 0;
    const int status = orvik_value_order::merge_runs(
        cursors.data(), cursors.size(), heap.data(),
        [&calls](uint64_t, int64_t) { return ++calls == 3 ? 9 : 0; });
    EXPECT_EQ(status, 9);
    // The third call fails, and the count staying at 3 shows that nothing is delivered after it.
    EXPECT_EQ(calls, 3);
}

TEST(ValueOrder, WhichEntryMayFollowWhichInASortedHistogram) {
    struct follow_case {
        const char *name;
        entry before, after;
        bool may;
    };
    // Counts matter only between NaNs of the same pattern: 2.0 may follow 1.0 although the count
    // drops from 5 to 1, but 1.0 may not follow itself even with a larger count, since equal
    // numbers should have been added.
    const follow_case cases[] = {
        {"a larger number", {bits(1.0), 5}, {bits(2.0), 1}, true},
        {"a smaller number", {bits(2.0), 1}, {bits(1.0), 5}, false},
        {"the same number again", {bits(1.0), 1}, {bits(1.0), 2}, false},
        {"+0 after -0", {kMinusZero, 1}, {kPlusZero, 1}, true},
        {"-0 after +0", {kPlusZero, 1}, {kMinusZero, 1}, false},
        {"a NaN after a number", {bits(1e300), 1}, {kNanB, 1}, true},
        {"a number after a NaN", {kNanA, 1}, {bits(1.0), 1}, false},
        {"the same NaN again, count not smaller", {kNanA, 1}, {kNanA, 1}, true},
        {"the same NaN again, smaller count", {kNanA, 2}, {kNanA, 1}, false},
        {"NaNs by bit pattern", {kNanB, 1}, {kNanA, 1}, false},
    };
    for (const follow_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orvik_value_order::may_follow(c.before.bits, c.before.count, c.after.bits,
                                                c.after.count),
                  c.may);
    }
}

// Doubles just below 2^63 are 1024 apart, so the two large values are neighbours on either side of
// the limit; 2^63 itself is one more than int64_t can hold.
TEST(ValueOrder, WholeCountsAreExactlyThoseThatConvertToInt64) {
    EXPECT_TRUE(orvik_value_order::whole_count(0.0));
    EXPECT_TRUE(orvik_value_order::whole_count(9223372036854774784.0));  // largest below 2^63
    EXPECT_FALSE(orvik_value_order::whole_count(9223372036854775808.0));  // 2^63
    EXPECT_FALSE(orvik_value_order::whole_count(-1.0));
    EXPECT_FALSE(orvik_value_order::whole_count(0.5));
    double nan;
    // Every ordered comparison with a NaN is false, so a check that only rejects values below zero
    // or too large would let it through.
    std::memcpy(&nan, &kNanA, sizeof nan);
    EXPECT_FALSE(orvik_value_order::whole_count(nan));
}

}  // namespace
