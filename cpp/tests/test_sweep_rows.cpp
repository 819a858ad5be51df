// The row-callback cores (orvik_sweep::delta_strided_rows and
// nabla_strided_rows, which the R binding's shard routines use) against
// the public routines: the same rows, in increasing order, only for the
// processed sets, the same histogram bytes and counts.
//
// These cores (and the sorted-run counter the sweeps count into) are
// hidden inside liborvik, so this program is linked with the static
// library that holds the same sources.
#include "orvik_internal.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;

namespace {

struct Collected {
    int32_t m = 0;
    std::vector<int64_t> order;
    std::map<int64_t, std::vector<double>> rows;
};

void collect(void *ctx, int64_t row, const double *values) {
    Collected *c = static_cast<Collected *>(ctx);
    c->order.push_back(row);
    c->rows[row].assign(values, values + c->m);
}

using rows_fn = orvik_sweep::strided_rows_fn;

struct Family {
    const char *name;
    rows_fn rows;
    flat_sweep_fn flat;
};

const Family kFamilies[] = {
    {"delta", orvik_sweep::delta_strided_rows, orvik_delta_fit_strided_flat},
    {"nabla", orvik_sweep::nabla_strided_rows, orvik_nabla_fit_strided_flat},
};

// Runs the row core and the matrix routine with the same arguments and
// expects the same results; returns the rows delivered.
Collected expect_rows_match(const Family &f, orvik_graph_t *g, const Call &c) {
    Collected got;
    got.m = g->n_edges;
    int32_t length = -1;
    int64_t total = -7;
    int32_t status = -1;
    double *flat =
        f.rows(g, c.k, kMaxIter, kEps, c.n_samples, c.seed, c.hist ? &length : nullptr, &total,
               c.offset, c.stride, collect, &got, nullptr, nullptr, &status, INT32_MAX / 2);
    EXPECT_EQ(status, orvik_sweep::status_ok) << f.name;
    const Result rows_result = capture(flat, length, nullptr, total, g->n_edges);
    const Result matrix_result = run(f.flat, g, c);
    EXPECT_EQ(rows_result.total, matrix_result.total) << f.name;
    EXPECT_EQ(rows_result.length, matrix_result.length) << f.name;
    EXPECT_TRUE(same_bytes(rows_result.flat, matrix_result.flat)) << f.name;
    for (size_t i = 1; i < got.order.size(); ++i)
        EXPECT_LT(got.order[i - 1], got.order[i]) << f.name;
    for (int64_t r = 0; r < matrix_result.total; ++r) {
        auto it = got.rows.find(r);
        if (it == got.rows.end()) {
            EXPECT_TRUE(matrix_result.row_all_nan(r, g->n_edges)) << f.name << " row " << r;
        } else {
            EXPECT_TRUE(same_bits(it->second.data(), matrix_result.row(r, g->n_edges), g->n_edges))
                << f.name << " row " << r;
        }
    }
    return got;
}

TEST(SweepRows, RowsMatchTheMatrixOverClassesAndSampling) {
    RandomGraphOptions o;
    o.n_vertices = 7;
    o.n_edges = 13;
    o.seed = 21;
    o.weights = true;
    o.mutual = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_DIRECTED);
    const struct {
        int32_t k, offset, stride, n_samples, seed;
    } cases[] = {{1, 0, 1, 0, 0}, {2, 0, 1, 0, 0},  {2, 1, 3, 0, 0}, {2, 0, 1, 4, 1},
                 {3, 2, 4, 3, 5}, {2, -1, 3, 0, 0}, {2, 3, 3, 0, 0}, {9, 0, 1, 0, 0}};
    for (const Family &f : kFamilies) {
        for (const auto &cc : cases) {
            Call c;
            c.k = cc.k;
            c.offset = cc.offset;
            c.stride = cc.stride;
            c.n_samples = cc.n_samples;
            c.seed = cc.seed;
            expect_rows_match(f, g.get(), c);
            c.hist = false;
            expect_rows_match(f, g.get(), c);
        }
    }
}

TEST(SweepRows, EveryProcessedSetIsDeliveredEvenWithoutValues) {
    // Delta on the path 0-1-2, k = 1: set {1} leaves no edge, yet it was
    // processed, so its all-NaN row is delivered too.
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    Call c;
    c.k = 1;
    const Collected got = expect_rows_match(kFamilies[0], g.get(), c);
    EXPECT_EQ(got.order, (std::vector<int64_t>{0, 1, 2}));
    EXPECT_TRUE(is_marker_nan(got.rows.at(1)[0]));
    EXPECT_TRUE(is_marker_nan(got.rows.at(1)[1]));
}

TEST(SweepRows, KZeroDeliversTheRefittedGraph) {
    for (const Family &f : kFamilies) {
        GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}, {0, 2}}), ORVIK_UNDIRECTED);
        Collected got;
        got.m = 3;
        int32_t length = 0;
        int64_t total = 0;
        double *flat = f.rows(g.get(), 0, kMaxIter, kEps, 0, 0, &length, &total, 0, 1, collect,
                              &got, nullptr, nullptr, nullptr, INT32_MAX / 2);
        std::free(flat);
        EXPECT_EQ(total, 1);
        ASSERT_EQ(got.order, (std::vector<int64_t>{0}));
        EXPECT_TRUE(same_bits(got.rows.at(0).data(), g->edge_orvik, 3)) << f.name;
    }
}

TEST(SweepRows, NullCallbackAndNullCountAreAllowed) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    for (const Family &f : kFamilies) {
        int32_t length = 0;
        double *flat = f.rows(g.get(), 2, kMaxIter, kEps, 0, 0, &length, nullptr, 0, 1, nullptr,
                              nullptr, nullptr, nullptr, nullptr, INT32_MAX / 2);
        const Result expected = run(f.flat, g.get(), Call{2, 0, 0, 0, 1, true, false});
        ASSERT_EQ(length, expected.length);
        EXPECT_TRUE(same_bits(flat, expected.flat.data(), static_cast<size_t>(length)));
        std::free(flat);
    }
}

// The sweeps count into sorted runs; the result must be the bytes of a
// histogram that counted the same values and was flattened.
TEST(SweepCounting, SortedRunsGiveTheHistogramsBytes) {
    const double nan = std::nan(""), other_nan = -std::nan("1");
    Rng rng(99);
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(40000), size_t(300000)}) {
        std::vector<double> values;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t pick = rng.below(100);
            if (pick < 40) {
                values.push_back(1.0 + rng.below(5000) * 0.001);  // many repeats
            } else if (pick < 95) {
                values.push_back(rng.unit() * 8.0 - 4.0);  // mostly distinct
            } else {
                const double special[] = {0.0, -0.0, nan, other_nan, INFINITY, -INFINITY, 1e-310};
                values.push_back(special[rng.below(7)]);
            }
        }
        orvik_hist_t h{};
        orvik_hist_init(&h, 16);
        orvik_sweep::value_runs runs;
        size_t at = 0;
        while (at < values.size()) {
            const int32_t batch =
                static_cast<int32_t>(std::min<size_t>(values.size() - at, 1 + rng.below(700)));
            runs.add(values.data() + at, batch);
            for (int32_t i = 0; i < batch; ++i) orvik_hist_add(&h, values[at + i]);
            at += static_cast<size_t>(batch);
        }
        int32_t expected_length = -1, length = -1;
        double *expected = orvik_hist_flatten(&h, &expected_length);
        double *got = nullptr;
        ASSERT_TRUE(runs.finish(&got, &length));
        ASSERT_EQ(length, expected_length) << n;
        EXPECT_TRUE(same_bits(got, expected, static_cast<size_t>(length))) << n;
        std::free(got);
        std::free(expected);
        orvik_hist_free(&h);
    }
}

TEST(SweepRows, StrideShareCountsTheClass) {
    EXPECT_EQ(orvik_sweep::stride_share(12, 1, 3), 4);
    EXPECT_EQ(orvik_sweep::stride_share(11, 2, 3), 3);
    EXPECT_EQ(orvik_sweep::stride_share(11, 3, 3), 0);
    EXPECT_EQ(orvik_sweep::stride_share(11, 0, -1), 0);
}

}  // namespace

// A shard's histogram past its entry limit is reported as such (no array,
// rows still delivered); memory is reported apart from it, and a run that
// fits says so.
TEST(SweepRows, StatusTellsTheEntryLimitApart) {
    RandomGraphOptions o;
    o.n_vertices = 8;
    o.n_edges = 16;
    o.seed = 3;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    for (const Family &f : kFamilies) {
        int32_t length = 0, status = -1;
        double *flat = f.rows(g.get(), 2, kMaxIter, kEps, 0, 0, &length, nullptr, 1, 3, nullptr,
                              nullptr, nullptr, nullptr, &status, INT32_MAX / 2);
        ASSERT_EQ(status, orvik_sweep::status_ok) << f.name;
        ASSERT_GT(length, 4) << f.name;
        std::free(flat);
        const int64_t entries = length / 2;
        Collected got;
        got.m = g->n_edges;
        int32_t refused_length = -1;
        flat = f.rows(g.get(), 2, kMaxIter, kEps, 0, 0, &refused_length, nullptr, 1, 3, collect,
                      &got, nullptr, nullptr, &status, entries - 1);
        EXPECT_EQ(flat, nullptr) << f.name;
        EXPECT_EQ(refused_length, 0) << f.name;
        EXPECT_EQ(status, orvik_sweep::status_too_many_values) << f.name;
        EXPECT_FALSE(got.order.empty()) << f.name;
    }
}
