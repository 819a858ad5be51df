// The merge of sorted histograms cut into parts for a team
// (plan_column_team / fill_column_team) against the one serial merge
// (merge_columns): the same entries, bit for bit, at every number of
// parts, where the cuts fall among repeated values, zeros of both signs
// and NaNs, in inputs of very different lengths.
//
// Linked with the static library that holds the engine's hidden sources.
#include "orvik_internal.h"
#include "orvik_value_order.h"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
