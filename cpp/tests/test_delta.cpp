// Delta sweep, serial: set counts, the deletion and renumbering of one set,
// the stride split, the sampler, the k = 0 / k = n / k > n / k < 0 cases,
// the matrix and its NaN rows, and the refusals (offsets, sizes).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// The sweep engine is hidden inside liborvik; this program checks the
// sampler and the stride split directly, linked with the static library.
#include "orvik_internal.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"
#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;

namespace {

// Shared entry for the tests that need a whole result: it hands the strided flat routine to run.
// The graph stays owned by the caller's GraphPtr, and c is passed by value, so a test can change
// one field of its own Call and run again.
Result delta(orvik_graph_t *g, Call c) {
    return run(orvik_delta_fit_strided_flat, g, c);
}

// The table covers both ends of the valid range (k = 0 and k = n give 1, even for n = 0) and both
// sides outside it (k = 6 of 5 and k = -1 give 0). C(66, 33) = 7219428434016265740 still fits
// int64, whose maximum is about 9.22e18.
TEST(DeltaBinom, SmallValuesAndEdges) {
    const struct {
        int32_t n, k;
        int64_t expect;
    } cases[] = {{5, 2, 10},          {5, 0, 1},
                 {5, 5, 1},           {5, 6, 0},
                 {5, -1, 0},          {0, 0, 1},
                 {30, 15, 155117520}, {60, 2, 1770},
                 {100, 98, 4950},     {66, 33, 7219428434016265740LL}};
    for (const auto &c : cases)
        EXPECT_EQ(orvik_delta_binom(c.n, c.k), c.expect) << c.n << " " << c.k;
}

TEST(DeltaBinom, PastInt64IsMinusOneWithoutIntermediateOverflow) {
    // C(67, 33) exceeds int64; C(66, 33) does not though 33 * C(66, 33)
    // would overflow a 64-bit intermediate product.
    EXPECT_EQ(orvik_delta_binom(67, 33), -1);
    EXPECT_EQ(orvik_delta_binom(1000, 500), -1);
    // C(1000, 998) equals C(1000, 2) = 1000 * 999 / 2 = 499500. A large n or k alone must not give
    // -1; only a result that does not fit does.
    EXPECT_EQ(orvik_delta_binom(1000, 998), 499500);
}

// Pins the generator's exact output, because the sampled sets depend on it. The first draw,
// 36159329670782, gives position 2 modulo 10, and five more give 9, 5, 9, 2, 9. The list routine
// must return the same positions sorted and without repeats, so six draws leave three entries.
TEST(DeltaSampler, WorkedExampleDraws) {
    orvik_sweep::sampler gen(orvik_sweep::sampler_seed(1, 0));
    const int64_t first = gen.draw();
    EXPECT_EQ(first, 36159329670782LL);
    std::vector<int64_t> positions{first % 10};
    for (int i = 0; i < 5; ++i) positions.push_back(gen.draw() % 10);
    EXPECT_EQ(positions, (std::vector<int64_t>{2, 9, 5, 9, 2, 9}));
    EXPECT_EQ(orvik_sweep::draw_sample_list(6, 1, 0, 10), (std::vector<int64_t>{2, 5, 9}));
}

// stride_share(total, offset, stride) counts the indices in 0..total-1 that leave remainder offset
// when divided by stride. For 10 and stride 3, offset 0 holds 0, 3, 6, 9 and offset 1 holds 1, 4,
// 7.
TEST(DeltaStrideShare, ClassSizes) {
    using orvik_sweep::stride_share;
    EXPECT_EQ(stride_share(10, 0, 3), 4);
    EXPECT_EQ(stride_share(10, 1, 3), 3);
    EXPECT_EQ(stride_share(10, 2, 3), 3);
    EXPECT_EQ(stride_share(10, 0, 1), 10);
    // A valid offset can still lie past the last index: class 5 of 8 has no member among indices 0
    // and 1.
    EXPECT_EQ(stride_share(2, 5, 8), 0);
    EXPECT_EQ(stride_share(0, 0, 1), 0);
    // An offset outside 0..stride-1, or a stride of 0, gives an empty class, not an error or a
    // division by zero.
    EXPECT_EQ(stride_share(10, -1, 3), 0);
    EXPECT_EQ(stride_share(10, 3, 3), 0);
    EXPECT_EQ(stride_share(10, 0, 0), 0);
    // With stride 1 the class is the full range. Rounding up by adding the stride to the total
    // first would overflow int64 here.
    EXPECT_EQ(stride_share(INT64_MAX, 0, 1), INT64_MAX);
}

TEST(DeltaSets, FourCycleWithoutVertexOneRenumbersSurvivors) {
    const EdgeInput cycle = edges(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
    GraphPtr g = build_graph(cycle, ORVIK_UNDIRECTED);
    Call c;
    c.k = 1;
    const Result r = delta(g.get(), c);
    ASSERT_EQ(r.total, 4);
    ASSERT_TRUE(r.has_matrix);
    // Set {1} is subset index 1: vertices 0, 2, 3 become 0, 1, 2, so the
    // edges (2,3) and (3,0) become (1,2) and (2,0).
    const std::vector<double> sub = reference_fit(edges(3, {{1, 2}, {2, 0}}), ORVIK_UNDIRECTED);
    // A row keeps one column per edge of the full graph, in input order. Edges 0 and 1 touch
    // vertex 1, so their columns hold the marker, while columns 2 and 3 take the subgraph's edges
    // 0 and 1.
    const double *row = r.row(1, 4);
    EXPECT_TRUE(is_marker_nan(row[0]));
    EXPECT_TRUE(is_marker_nan(row[1]));
    EXPECT_EQ(bits(row[2]), bits(sub[0]));
    EXPECT_EQ(bits(row[3]), bits(sub[1]));
    // Deleting any one vertex of the cycle removes two of its four edges, so four sets contribute
    // two values each, 8 in total.
    EXPECT_EQ(r.count_sum(), 4 * 2);
}

// Deleting an end vertex leaves a single edge, and deleting the middle one leaves none. Rows 0 and
// 2 therefore hold the same value v in different columns, and the histogram merges them into one
// pair with count 2.
TEST(DeltaSets, PathWithOneVertexDeleted) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    Call c;
    c.k = 1;
    const Result r = delta(g.get(), c);
    ASSERT_EQ(r.total, 3);
    const double v = reference_fit(edges(2, {{0, 1}}), ORVIK_UNDIRECTED)[0];
    EXPECT_TRUE(is_marker_nan(r.row(0, 2)[0]));
    EXPECT_EQ(bits(r.row(0, 2)[1]), bits(v));
    EXPECT_TRUE(r.row_all_nan(1, 2));  // {1} leaves no edge
    EXPECT_EQ(bits(r.row(2, 2)[0]), bits(v));
    EXPECT_TRUE(is_marker_nan(r.row(2, 2)[1]));
    const std::vector<Pair> pairs = pairs_of(r.flat);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(bits(pairs[0].value), bits(v));
    EXPECT_EQ(pairs[0].count, 2);
}

// Two graphs that differ only in vertex weights must sweep to identical results, since subgraphs
// are built without those weights. Edge weights and the variant do carry over, which the
// hand-built subgraph checks for each variant.
TEST(DeltaSets, WeightsAndVariantCarryOverVertexWeightsDoNot) {
    RandomGraphOptions o;
    o.n_vertices = 9;
    o.n_edges = 20;
    o.seed = 5;
    o.weights = true;
    o.vertex_weights = true;
    o.mutual = true;
    const EdgeInput in = random_graph(o);
    EdgeInput plain = in;
    plain.has_vertex_weights = false;
    for (int32_t variant = 0; variant < 4; ++variant) {
        GraphPtr a = build_graph(in, variant), b = build_graph(plain, variant);
        Call c;
        c.k = 2;
        const Result ra = delta(a.get(), c), rb = delta(b.get(), c);
        expect_same(ra, rb, "vertex weights must not matter");
        // Row of set {0, 1} (index 0) against the induced subgraph built by hand.
        EdgeInput sub;
        sub.n_vertices = 7;
        sub.has_weights = true;
        std::vector<int32_t> at;
        for (int32_t e = 0; e < in.n_edges(); ++e) {
            // Dropping every edge that touches vertex 0 or 1 and subtracting 2 from the other ids
            // repeats the renumbering by hand: 2..8 become 0..6. The surviving edges must stay in
            // input order.
            if (in.sources[e] < 2 || in.targets[e] < 2) continue;
            sub.sources.push_back(in.sources[e] - 2);
            sub.targets.push_back(in.targets[e] - 2);
            sub.weights.push_back(in.weights[e]);
            // Remembers the original index of each kept edge, because the reference fit numbers
            // edges within the subgraph while the matrix row uses the full graph's columns.
            at.push_back(e);
        }
        const std::vector<double> ref = reference_fit(sub, variant);
        for (size_t i = 0; i < at.size(); ++i)
            EXPECT_EQ(bits(ra.row(0, in.n_edges())[at[i]]), bits(ref[i]));
    }
}

// The precompute setting may change how the fits reach their values but not the values themselves,
// so both sweeps must agree.
TEST(DeltaSets, PrecomputeCarriesIntoSubgraphsWithTheSameValues) {
    RandomGraphOptions o;
    o.n_vertices = 10;
    o.n_edges = 25;
    o.seed = 11;
    o.weights = true;
    const EdgeInput in = random_graph(o);
    GraphPtr a = build_graph(in, ORVIK_UNDIRECTED, 0), b = build_graph(in, ORVIK_UNDIRECTED, 1);
    Call c;
    c.k = 2;
    expect_same(delta(a.get(), c), delta(b.get(), c), "precompute");
}

TEST(DeltaSets, CoreRunsTheGivenFitOncePerSubgraphWithEdges) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    // The counter outlives a single test, so it has to be cleared before the sweep.
    fit_calls() = 0;
    int32_t length = 0;
    double *flat = orvik_delta_fit_impl_flat(g.get(), 1, kMaxIter, kEps, 0, 0, &length, 0, nullptr,
                                             nullptr, counting_fit, 0, 1);
    EXPECT_EQ(fit_calls(), 2);  // {1} leaves no edge: not fitted
    // The length counts doubles, not pairs. Both fitted subgraphs are a single edge with the same
    // value, so there is one pair, stored as two doubles.
    EXPECT_EQ(length, 2);
    std::free(flat);
}

// Three runs with offsets 0, 1 and 2 must together equal one full run. Each set belongs to exactly
// one class, the one given by its index modulo 3, so matrix rows can be copied together and
// histogram counts added.
TEST(DeltaStride, TotalTenStrideThreeSplitsTheSetsAndTheHistogram) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    const int32_t m = g->n_edges;
    Call c;
    c.k = 2;
    const Result all = delta(g.get(), c);
    ASSERT_EQ(all.total, 10);
    const std::vector<std::vector<int64_t>> expected = {{0, 3, 6, 9}, {1, 4, 7}, {2, 5, 8}};
    std::vector<std::vector<double>> parts;
    std::vector<double> union_matrix(all.matrix.size(), 0.0);
    for (int32_t offset = 0; offset < 3; ++offset) {
        c.offset = offset;
        c.stride = 3;
        const Result r = delta(g.get(), c);
        // The total is the number of sets in the whole sweep, not in this class, and the matrix
        // keeps all ten rows, so row numbers mean the same in every part.
        EXPECT_EQ(r.total, 10);
        for (int64_t row = 0; row < 10; ++row) {
            const bool mine = row % 3 == offset;
            EXPECT_EQ(!r.row_all_nan(row, m), mine) << "offset " << offset << " row " << row;
            if (mine) std::memcpy(&union_matrix[row * m], r.row(row, m), sizeof(double) * m);
        }
        // Deleting two vertices from the complete graph on five leaves a triangle, so each
        // processed set adds three values: 12, 9 and 9 for the three offsets.
        EXPECT_EQ(r.count_sum(), static_cast<int64_t>(expected[offset].size()) * 3);
        parts.push_back(r.flat);
    }
    // The union began as zeros, and every full row contains NaN markers for deleted edges, so a
    // row that no class supplied would show up as a difference.
    EXPECT_TRUE(same_bytes(union_matrix, all.matrix));
    EXPECT_TRUE(same_pairs(add_histograms(parts), pairs_of(all.flat)));
}

// Uses the draws pinned above: 2, 9, 5, 9, 2, 9 select rows 2, 5 and 9. Repeated draws must
// neither refit a set nor count it again, so the histogram holds 3 * 3 values, not 6 * 3.
TEST(DeltaSampling, WorkedExampleProcessesThreeSetsAndStops) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    c.seed = 1;
    c.n_samples = 6;
    const Result r = delta(g.get(), c);
    for (int64_t row = 0; row < 10; ++row)
        EXPECT_EQ(!r.row_all_nan(row, 10), row == 2 || row == 5 || row == 9) << row;
    EXPECT_EQ(r.count_sum(), 3 * 3);
}

TEST(DeltaSampling, SampleWithinAStrideClassUsesClassPositions) {
    // Class offset 1 of stride 2 holds rows 1, 3, 5, 7, 9 (h = 5); the
    // generator starts at seed + offset.
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    c.seed = 4;
    c.n_samples = 2;
    c.offset = 1;
    c.stride = 2;
    const std::vector<int64_t> positions = orvik_sweep::draw_sample_list(2, 4, 1, 5);
    const Result r = delta(g.get(), c);
    for (int64_t row = 0; row < 10; ++row) {
        bool sampled = false;
        // Positions count within the class, so position q means row offset + stride * q; position
        // 3, for example, is row 7.
        for (int64_t q : positions) sampled = sampled || row == 1 + 2 * q;
        EXPECT_EQ(!r.row_all_nan(row, 10), sampled) << row;
    }
}

// A sample count equal to the number of sets, above it, or negative turns sampling off, and the
// seed then has no effect. Ten draws with repeats could miss sets, so 10 of 10 must mean a full
// sweep.
TEST(DeltaSampling, SampleCountsThatLeaveSamplingOffProcessEverything) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    const Result all = delta(g.get(), c);
    for (int32_t n_samples : {10, 11, -1, -100}) {
        for (int32_t seed : {0, 7}) {
            c.n_samples = n_samples;
            c.seed = seed;
            expect_same(delta(g.get(), c), all, "sampling off");
        }
    }
}

// With k = 0 the only set is the empty one. The fit runs on the caller's graph, so edge_orvik
// changes as well as the matrix row.
TEST(DeltaSpecialK, ZeroRefitsTheGraphInPlace) {
    const EdgeInput tri = edges(3, {{0, 1}, {1, 2}, {0, 2}});
    GraphPtr g = build_graph(tri, ORVIK_UNDIRECTED);
    Call c;
    c.k = 0;
    const Result r = delta(g.get(), c);
    EXPECT_EQ(r.total, 1);
    const std::vector<double> ref = reference_fit(tri, ORVIK_UNDIRECTED);
    EXPECT_TRUE(same_bits(g->edge_orvik, ref.data(), 3));
    EXPECT_TRUE(same_bits(r.row(0, 3), ref.data(), 3));
    EXPECT_EQ(r.count_sum(), 3);
}

// The single empty set has index 0 and belongs to offset 0. Offset 1 must skip it, still report a
// total of 1, and leave the edge values at the 1.0 they had after building.
TEST(DeltaSpecialK, ZeroWithAnotherOffsetLeavesTheGraphAlone) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}, {0, 2}}), ORVIK_UNDIRECTED);
    Call c;
    c.k = 0;
    c.offset = 1;
    c.stride = 2;
    const Result r = delta(g.get(), c);
    EXPECT_EQ(r.total, 1);
    EXPECT_FALSE(r.has_flat);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.row_all_nan(0, 3));
    for (int e = 0; e < 3; ++e) EXPECT_EQ(g->edge_orvik[e], 1.0);
}

// k = n has one set, which deletes everything, so there is one row of six NaNs. A k above n or
// below zero has no set at all, so the matrix has no rows. Neither case produces a histogram.
TEST(DeltaSpecialK, AllVerticesOrMoreOrNegativeProcessNothing) {
    GraphPtr g = build_graph(complete_graph(4), ORVIK_UNDIRECTED);
    const struct {
        int32_t k;
        int64_t total;
    } cases[] = {{4, 1}, {5, 0}, {-1, 0}, {-100, 0}};
    for (const auto &kc : cases) {
        Call c;
        c.k = kc.k;
        const Result r = delta(g.get(), c);
        EXPECT_EQ(r.total, kc.total) << kc.k;
        EXPECT_FALSE(r.has_flat) << kc.k;
        EXPECT_EQ(r.length, 0) << kc.k;
        EXPECT_TRUE(r.has_matrix) << "a zero-size matrix is still a matrix, k " << kc.k;
        EXPECT_EQ(static_cast<int64_t>(r.matrix.size()), kc.total * 6);
        if (kc.total) EXPECT_TRUE(r.row_all_nan(0, 6));
    }
}

// Four sets exist but each row has zero columns, so the matrix is still returned although nothing
// is fitted or counted.
TEST(DeltaSpecialK, EdgelessGraph) {
    GraphPtr g = build_graph(edges(4, {}), ORVIK_UNDIRECTED);
    Call c;
    c.k = 1;
    const Result r = delta(g.get(), c);
    EXPECT_EQ(r.total, 4);
    EXPECT_FALSE(r.has_flat);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.has_matrix);
}

TEST(DeltaMatrix, UnprocessedEntriesHoldTheExactQuietNaN) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    c.offset = 1;
    c.stride = 4;
    const Result r = delta(g.get(), c);
    ASSERT_EQ(r.matrix.size(), 100u);
    for (int64_t row = 0; row < 10; ++row) {
        for (int32_t e = 0; e < 10; ++e) {
            const double x = r.row(row, 10)[e];
            // Rows 1, 5 and 9 are the processed ones. The others are compared by bit pattern
            // because any NaN would pass an isnan check, while merging parts byte for byte needs
            // one fixed pattern.
            if (row % 4 != 1) EXPECT_EQ(bits(x), kNanBits);
        }
    }
}

// The matrix pointer starts at a local variable, so any write to it by the library is visible. The
// request flag and the pointer must both be given before a matrix is stored.
TEST(DeltaMatrix, NoRequestLeavesThePointerAlone) {
    GraphPtr g = build_graph(complete_graph(4), ORVIK_UNDIRECTED);
    double sentinel = 0;
    double *matrix = &sentinel;
    int32_t length = 0;
    double *flat =
        orvik_delta_fit_flat(g.get(), 1, kMaxIter, kEps, 0, 0, &length, 0, &matrix, nullptr);
    EXPECT_EQ(matrix, &sentinel);
    EXPECT_GT(length, 0);
    std::free(flat);
    // keep_multisets set, multisets NULL: no matrix, no crash.
    flat = orvik_delta_fit_flat(g.get(), 1, kMaxIter, kEps, 0, 0, &length, 1, nullptr, nullptr);
    EXPECT_GT(length, 0);
    std::free(flat);
}

// A refused offset or stride still reports the true total and returns a matrix with only NaN rows.
// The graph is shared by all cases, so the check after the loop covers each k = 0 entry.
TEST(DeltaRefusals, OffsetsOutsideTheStrideMatchNothing) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    const struct {
        int32_t k, offset, stride;
    } cases[] = {{2, -1, 3}, {2, 3, 3},  {2, 7, 3}, {2, INT32_MIN, 1}, {2, 0, 0},
                 {2, 0, -3}, {0, -1, 1}, {0, 1, 1}, {0, 0, 0}};
    for (const auto &oc : cases) {
        Call c;
        c.k = oc.k;
        c.offset = oc.offset;
        c.stride = oc.stride;
        const Result r = delta(g.get(), c);
        EXPECT_EQ(r.total, oc.k == 0 ? 1 : 10);
        EXPECT_FALSE(r.has_flat) << oc.offset << "/" << oc.stride;
        EXPECT_EQ(r.length, 0);
        for (int64_t row = 0; row < r.total; ++row) EXPECT_TRUE(r.row_all_nan(row, 10));
    }
    for (int e = 0; e < 10; ++e) EXPECT_EQ(g->edge_orvik[e], 1.0) << "k = 0 must not have refitted";
}

// C(64, 32) = 1832624140942590534 is a valid total, but two columns of 8 bytes each would need
// about 2.9e19 bytes, beyond a 64-bit size_t. The total is still reported; only the matrix is
// refused.
TEST(DeltaRefusals, SizesThatOverflowGiveNoMatrixAndNoCrash) {
    // C(70, 35) overflows int64; C(64, 32) x 2 edges fits int64 but not
    // SIZE_MAX / 8 doubles. An offset outside the stride keeps the walk
    // empty, so only the sizing is exercised.
    const struct {
        int32_t n, k;
        int64_t total;
    } cases[] = {{70, 35, -1}, {64, 32, 1832624140942590534LL}};
    for (const auto &sc : cases) {
        GraphPtr g = build_graph(edges(sc.n, {{0, 1}, {2, 3}}), ORVIK_UNDIRECTED);
        double sentinel = 0;
        double *matrix = &sentinel;
        int32_t length = -1;
        int64_t total = 0;
        double *flat = orvik_delta_fit_strided_flat(g.get(), sc.k, kMaxIter, kEps, 0, 0, &length, 1,
                                                    &matrix, &total, -1, 1);
        EXPECT_EQ(total, sc.total);
        EXPECT_EQ(matrix, &sentinel);
        EXPECT_EQ(flat, nullptr);
        EXPECT_EQ(length, 0);
    }
    // An overflowing total processes nothing, whatever the class.
    GraphPtr g = build_graph(edges(70, {{0, 1}}), ORVIK_UNDIRECTED);
    int32_t length = -1;
    double *flat =
        orvik_delta_fit_flat(g.get(), 35, kMaxIter, kEps, 1, 1, &length, 0, nullptr, nullptr);
    // The length must be written as 0 even when nothing runs; it starts at -1 to show that.
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(DeltaPairs, PairRoutinesMatchTheFlatOnesAndNullPairsSkipsTheHistogram) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    c.offset = 1;
    c.stride = 2;
    const Result flat = delta(g.get(), c);
    int32_t n = -1;
    double *matrix = nullptr;
    int64_t total = 0;
    orvik_hist_pair_t *pairs =
        orvik_delta_fit_strided(g.get(), 2, kMaxIter, kEps, 0, 0, &n, 1, &matrix, &total, 1, 2);
    // n counts pairs and the flat length counts doubles, two per pair. This has to hold before the
    // memcmp, which reads flat.length doubles from the pair array.
    ASSERT_EQ(2 * n, flat.length);
    EXPECT_EQ(std::memcmp(pairs, flat.flat.data(), sizeof(double) * flat.length), 0);
    EXPECT_TRUE(same_bits(matrix, flat.matrix.data(), flat.matrix.size()));
    std::free(pairs);
    std::free(matrix);

    // Clears the freed pointer so that the later non-null check proves this call stored a new
    // matrix.
    matrix = nullptr;
    total = 0;
    pairs = orvik_delta_fit(g.get(), 2, kMaxIter, kEps, 0, 0, nullptr, 1, &matrix, &total);
    EXPECT_EQ(pairs, nullptr);
    EXPECT_EQ(total, 10);
    ASSERT_NE(matrix, nullptr);
    EXPECT_FALSE(is_marker_nan(matrix[9]));  // set {0, 1} keeps edge (3, 4)
    std::free(matrix);

    n = -1;
    pairs = orvik_delta_fit(g.get(), 2, kMaxIter, kEps, 0, 0, &n, 0, nullptr, nullptr);
    const Result whole = delta(g.get(), Call{2, 0, 0, 0, 1, true, false});
    ASSERT_EQ(2 * n, whole.length);
    EXPECT_EQ(std::memcmp(pairs, whole.flat.data(), sizeof(double) * whole.length), 0);
    std::free(pairs);
}

// Without a place for the length no histogram is returned, but the fits must still run to fill the
// matrix. Entry 5 of row 0 is the last edge, which survives deleting vertex 0, so it must hold a
// real value.
TEST(DeltaPairs, NullHistSizeBuildsNoHistogramButStillFits) {
    GraphPtr g = build_graph(complete_graph(4), ORVIK_UNDIRECTED);
    double *matrix = nullptr;
    int64_t total = 0;
    double *flat =
        orvik_delta_fit_flat(g.get(), 1, kMaxIter, kEps, 0, 0, nullptr, 1, &matrix, &total);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(total, 4);
    ASSERT_NE(matrix, nullptr);
    EXPECT_FALSE(is_marker_nan(matrix[6 * 0 + 5]));
    std::free(matrix);
}

}  // namespace
