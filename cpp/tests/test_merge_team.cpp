// The merges of sorted histograms split over a team, against one serial
// reference, bit for bit, where the cuts fall among repeated values, zeros
// of both signs and NaNs, in inputs of very different lengths:
//  - the column merge cut into parts (plan_column_team /
//    fill_column_team) against the serial merge_columns, at every number
//    of parts;
//  - the merge of the threads' pair arrays after a parallel sweep
//    (merge_sorted_flat) against one histogram that counted every value,
//    at every number of inputs (an odd one leaves a run without a partner
//    in some round of unions) and team sizes;
//  - the shards' pair arrays merged in the session (merge_flat_pairs)
//    against the column merge they replace, at several team sizes;
//  - the sorted-run counter each thread counts into (value_runs), whose
//    runs merge in each other's memory, against the same histogram, for
//    value streams that give its runs every shape.
//
// Linked with the static library that holds the engine's hidden sources.
#include "orvik_internal.h"
#include "orvik_omp.h"
#include "orvik_sweep_count.h"
#include "orvik_value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "orvik_test_util.h"

namespace {

struct Input {
    std::vector<double> values, counts;
};

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// A sorted histogram of `length` entries drawn from a small pool of values
// (so the inputs share many), with both zeros and two NaN patterns.
Input sorted_input(orvik_test::Rng &rng, int64_t length) {
    double nan_b;
    const uint64_t other_nan = 0x7ff8000000000001ULL;
    std::memcpy(&nan_b, &other_nan, sizeof nan_b);
    const double pool[] = {-2.5, -0.0, 0.0, 1e-300, 0.5, 1.0, 3.25,
                           std::numeric_limits<double>::quiet_NaN(), nan_b};
    std::vector<orvik_value_order::keyed_pair> pairs;
    for (int64_t i = 0; i < length; ++i) {
        const double v = rng.chance(0.7) ? rng.unit() * 4 - 2 : pool[rng.below(9)];
        pairs.push_back({orvik_value_order::order_key(bits(v)), 1 + int64_t(rng.below(3))});
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
        return a.key != b.key ? a.key < b.key : a.count < b.count;
    });
    Input in;
    for (const auto &p : pairs) {
        const uint64_t b = orvik_value_order::bits_of_order_key(p.key);
        double v;
        std::memcpy(&v, &b, sizeof v);
        in.values.push_back(v);
        in.counts.push_back(static_cast<double>(p.count));
    }
    return in;
}

std::vector<orvik_sweep::histogram_columns> views_of(const std::vector<Input> &inputs) {
    std::vector<orvik_sweep::histogram_columns> views;
    for (const Input &in : inputs)
        views.push_back({in.values.data(), in.counts.data(), false,
                         static_cast<int64_t>(in.values.size())});
    return views;
}

TEST(MergeTeam, EveryNumberOfPartsGivesTheSerialMergeBytes) {
    const std::vector<std::vector<int64_t>> shapes = {
        {300000, 300000}, {400000, 5, 0, 120000}, {1, 290000}, {70000, 70000, 70000, 70000, 70000}};
    orvik_test::Rng rng(3);
    for (const auto &shape : shapes) {
        std::vector<Input> inputs;
        for (int64_t length : shape) inputs.push_back(sorted_input(rng, length));
        const auto views = views_of(inputs);
        const size_t n = views.size();
        std::vector<unsigned char> scratch(orvik_sweep::column_merge_scratch(n) + 1);
        const int64_t length =
            orvik_sweep::merge_columns(views.data(), n, scratch.data(), nullptr, nullptr);
        std::vector<double> want_v(length), want_c(length);
        orvik_sweep::merge_columns(views.data(), n, scratch.data(), want_v.data(), want_c.data());
        for (int32_t threads : {1, 2, 3, 7, 64, 200}) {
            SCOPED_TRACE(testing::Message() << shape.size() << " inputs, " << threads << " threads");
            std::vector<unsigned char> memory(orvik_sweep::column_team_bytes(n, threads) + 1);
            orvik_sweep::column_team team;
            const int64_t got_length =
                orvik_sweep::plan_column_team(views.data(), n, threads, memory.data(), &team);
            ASSERT_EQ(got_length, length);
            std::vector<double> got_v(length), got_c(length);
            orvik_sweep::fill_column_team(team, got_v.data(), got_c.data());
            EXPECT_EQ(std::memcmp(got_v.data(), want_v.data(), sizeof(double) * length), 0);
            EXPECT_EQ(std::memcmp(got_c.data(), want_c.data(), sizeof(double) * length), 0);
            if (threads > 1) EXPECT_GT(team.parts, 1);
        }
    }
}

// One thread's pair array, as its counter flattens it, of `length` values
// drawn from a pool the threads share (so many numbers are in several
// arrays), both zeros, two NaN patterns, its random numbers moved by
// `shift` (so that arrays can hold ranges of their own); the values are
// counted into all too.
orvik_sweep::core_result thread_run(orvik_test::Rng &rng, int64_t length, orvik_hist_t *all,
                                    double shift = 0) {
    double nan_b;
    const uint64_t other_nan = 0x7ff8000000000001ULL;
    std::memcpy(&nan_b, &other_nan, sizeof nan_b);
    const double pool[] = {-2.5, -0.0, 0.0, 1e-300, 0.5, 1.0, 3.25,
                           std::numeric_limits<double>::quiet_NaN(), nan_b, -INFINITY};
    orvik_hist_t h{};
    orvik_hist_init(&h, 0);
    for (int64_t i = 0; i < length; ++i) {
        const double v = rng.chance(0.6)   ? rng.unit() * 4 - 2 + shift
                         : rng.chance(0.5) ? rng.below(20000) * 0.25
                                           : pool[rng.below(10)];
        orvik_hist_add(&h, v);
        orvik_hist_add(all, v);
    }
    orvik_sweep::core_result r;
    r.flat = orvik_hist_flatten(&h, &r.length);
    orvik_hist_free(&h);
    return r;
}

TEST(MergeTeam, ThreadsPairArraysMergeAsOneHistogramWouldFlatten) {
    // Values drawn per input (and where their random numbers lie); small
    // shapes stay below the size that splits the merge into value ranges.
    // Inputs whose numbers lie apart put the whole of one input into one
    // block of a range cut at another's values.
    struct Drawn {
        int64_t length;
        double shift;
    };
    const std::vector<std::vector<Drawn>> shapes = {
        {{40, 0}},
        {{3, 0}, {0, 0}, {7, 0}},
        {{90000, 0}, {90000, 0}},
        {{70000, 0}, {1, 0}, {50000, 0}},
        {{0, 0}, {60000, 0}, {3, 0}, {80000, 0}, {40000, 0}},
        {{30000, 0}, {30000, 0}, {30000, 0}, {30000, 0}, {30000, 0}, {30000, 0}, {30000, 0},
         {30000, 0}},
        {{120000, 0}, {20, 0}, {20, 0}, {20, 0}, {20, 0}, {20, 0}, {20, 0}, {20, 0}, {20, 0},
         {20, 0}, {20, 0}},
        {{90000, 0}, {80000, 10}},
        {{60000, 10}, {70000, 0}, {5000, 5}, {60000, -10}}};
    orvik_test::Rng rng(11);
    const int saved = omp_get_max_threads();
    for (const auto &shape : shapes) {
        orvik_hist_t all{};
        orvik_hist_init(&all, 0);
        std::vector<orvik_sweep::core_result> runs;
        for (const Drawn &d : shape) runs.push_back(thread_run(rng, d.length, &all, d.shift));
        int32_t want_length = 0;
        double *want = orvik_hist_flatten(&all, &want_length);
        orvik_hist_free(&all);
        for (int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message()
                         << shape.size() << " inputs, " << threads << " threads");
#ifdef _OPENMP
            omp_set_num_threads(threads);
#endif
            double *got = nullptr;
            int32_t got_length = -1;
            ASSERT_TRUE(orvik_sweep::merge_sorted_flat(runs, &got, &got_length));
            ASSERT_EQ(got_length, want_length);
            EXPECT_EQ(std::memcmp(got, want, sizeof(double) * want_length), 0);
            std::free(got);
            // One entry too many for the limit: refused, nothing handed out.
            int32_t why = -1;
            ASSERT_FALSE(orvik_sweep::merge_sorted_flat(runs, &got, &got_length,
                                                        want_length / 2 - 1, &why));
            EXPECT_EQ(why, orvik_sweep::status_too_many_values);
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(got_length, 0);
        }
        std::free(want);
        for (auto &r : runs) std::free(r.flat);
    }
#ifdef _OPENMP
    omp_set_num_threads(saved);
#endif
}

// The shards' histograms, decoded into pair arrays in the session, go
// through merge_flat_pairs: the column merge's bytes (the shards' merge
// before), at every team size, the limit kept, and the inputs untouched.
TEST(MergeTeam, ShardPairArraysMergeToTheColumnMergeBytes) {
    const std::vector<std::vector<int64_t>> shapes = {
        {0}, {40, 0, 7}, {90000, 90000}, {70000, 1, 50000, 0}, {30000, 30000, 30000, 30000, 30000}};
    orvik_test::Rng rng(5);
    for (const auto &shape : shapes) {
        orvik_hist_t all{};
        orvik_hist_init(&all, 0);
        std::vector<orvik_sweep::core_result> runs;
        for (int64_t length : shape) runs.push_back(thread_run(rng, length, &all));
        orvik_hist_free(&all);
        // The same inputs as value and count columns.
        std::vector<Input> columns;
        std::vector<const double *> flats;
        std::vector<int64_t> pairs;
        for (const auto &r : runs) {
            Input in;
            for (int32_t i = 0; i + 1 < r.length; i += 2) {
                int64_t c;
                std::memcpy(&c, &r.flat[i + 1], sizeof c);
                in.values.push_back(r.flat[i]);
                in.counts.push_back(static_cast<double>(c));
            }
            columns.push_back(in);
            flats.push_back(r.flat);
            pairs.push_back(r.length / 2);
        }
        const auto views = views_of(columns);
        std::vector<unsigned char> scratch(orvik_sweep::column_merge_scratch(views.size()) + 1);
        const int64_t length = orvik_sweep::merge_columns(views.data(), views.size(),
                                                          scratch.data(), nullptr, nullptr);
        std::vector<double> want_v(length), want_c(length);
        orvik_sweep::merge_columns(views.data(), views.size(), scratch.data(), want_v.data(),
                                   want_c.data());
        std::vector<std::vector<double>> before;
        for (const auto &r : runs) before.emplace_back(r.flat, r.flat + r.length);
        for (int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(testing::Message() << shape.size() << " inputs, " << threads << " threads");
            double *got = nullptr;
            int64_t got_pairs = -1;
            ASSERT_EQ(orvik_sweep::merge_flat_pairs(flats.data(), pairs.data(), flats.size(),
                                                    threads, orvik_limits::kMaxHistogramEntries,
                                                    &got, &got_pairs),
                      orvik_sweep::status_ok);
            ASSERT_EQ(got_pairs, length);
            for (int64_t i = 0; i < length; ++i) {
                int64_t c;
                std::memcpy(&c, &got[2 * i + 1], sizeof c);
                ASSERT_EQ(bits(got[2 * i]), bits(want_v[i])) << "entry " << i;
                ASSERT_EQ(static_cast<double>(c), want_c[i]) << "entry " << i;
            }
            std::free(got);
            if (length > 1) {
                ASSERT_EQ(orvik_sweep::merge_flat_pairs(flats.data(), pairs.data(), flats.size(),
                                                        threads, length - 1, &got, &got_pairs),
                          orvik_sweep::status_too_many_values);
                EXPECT_EQ(got, nullptr);
            }
            for (size_t r = 0; r < runs.size(); ++r)
                if (!before[r].empty())
                    EXPECT_EQ(std::memcmp(before[r].data(), runs[r].flat,
                                          sizeof(double) * before[r].size()),
                              0);
        }
        for (auto &r : runs) std::free(r.flat);
    }
}

// Streams of values whose sorted runs take every shape the counter meets:
// none but NaNs, exactly one buffer's worth, one value more, one value
// over and over (merged runs shrink), each buffer's values above or below
// all before (a run merges without meeting the other), and a window of
// values that rises (runs share keys, and the older run holds keys below
// all of the newer one's: the gaps that merged keys leave are closed).
TEST(MergeTeam, CounterRunsGiveTheHistogramsBytes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double nan_b;
    const uint64_t other_nan = 0x7ff8000000000001ULL;
    std::memcpy(&nan_b, &other_nan, sizeof nan_b);
    struct Stream {
        const char *name;
        int64_t length;
        double (*value)(int64_t i, double nan, double other_nan);
    };
    const Stream streams[] = {
        {"only NaNs", 7, [](int64_t i, double a, double b) { return i % 2 ? a : b; }},
        {"one buffer", 32768, [](int64_t i, double, double) { return 1.0 + double(i); }},
        {"one buffer and one", 32769, [](int64_t i, double, double) { return 1.0 - double(i); }},
        {"one value", 200000, [](int64_t, double, double) { return 0.5; }},
        {"rising", 300000, [](int64_t i, double, double) { return double(i); }},
        {"falling", 300000, [](int64_t i, double, double) { return -double(i) * 0.5; }},
        {"a rising window", 300000,
         [](int64_t i, double, double) { return double(i / 700 * 50 + i % 700); }},
        {"zeros and NaNs among repeats", 150000,
         [](int64_t i, double, double b) {
             return i % 97 == 0 ? (i % 2 ? -0.0 : b) : double(i % 40000);
         }},
    };
    for (const Stream &s : streams) {
        SCOPED_TRACE(s.name);
        orvik_hist_t h{};
        orvik_hist_init(&h, 16);
        orvik_sweep::value_runs runs;
        std::vector<double> batch;
        for (int64_t i = 0; i < s.length; ++i) {
            batch.push_back(s.value(i, nan, nan_b));
            orvik_hist_add(&h, batch.back());
            if (batch.size() == 700 || i + 1 == s.length) {
                runs.add(batch.data(), static_cast<int32_t>(batch.size()));
                batch.clear();
            }
        }
        int32_t want_length = -1, got_length = -1;
        double *want = orvik_hist_flatten(&h, &want_length);
        double *got = nullptr;
        ASSERT_TRUE(runs.finish(&got, &got_length));
        ASSERT_EQ(got_length, want_length);
        EXPECT_EQ(std::memcmp(got, want, sizeof(double) * static_cast<size_t>(want_length)), 0);
        std::free(got);
        std::free(want);
        orvik_hist_free(&h);
    }
}

}  // namespace
