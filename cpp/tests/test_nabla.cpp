// Nabla sweep, serial: tuple counts and order, position weights, the
// stride split and sampler on tuples, the k = 0 / k > n / k < 0 cases, the
// matrix (NaN-free fitted rows, NULL on refusal), the reused tuple record
// against a fresh build per tuple, and the pair routine's own rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

// The sweep engine is hidden inside liborvik; this program checks the
// sampler directly, linked with the static library.
#include "orvik_internal.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"
#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;

namespace {

Result nabla(orvik_graph_t *g, Call c) {
    return run(orvik_nabla_fit_strided_flat, g, c);
}

// The same core with a fit routine other than orvik_fit, which makes it
// build every tuple graph afresh instead of reusing one record.
void literal_fit(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *it, double *d) {
    // The call goes straight to orvik_fit, so when a result differs from the reused-record path,
    // the cause lies in how the tuple graph was built and not in the fit itself. What matters to
    // the core is that the function pointer is not orvik_fit.
    orvik_fit(g, max_iterations, epsilon, it, d);
}

// Takes the same parameters in the same order as orvik_nabla_fit_strided_flat, so run() accepts
// either one and a test can compare the two paths with one Call. Ownership is the same as well:
// the caller frees the returned array and the matrix.
double *nabla_literal(orvik_graph_t *g, int32_t k, int32_t mi, double eps, int32_t ns, int32_t seed,
                      int32_t *hs, int32_t keep, double **ms, int64_t *num, int32_t offset,
                      int32_t stride) {
    return orvik_nabla_fit_impl_flat(g, k, mi, eps, ns, seed, hs, keep, ms, num, literal_fit,
                                     offset, stride);
}

// The edge values of in fitted with the given vertex weights.
std::vector<double> weighted_fit(EdgeInput in, const std::vector<std::pair<int32_t, double>> &w,
                                 int32_t variant = ORVIK_UNDIRECTED) {
    // The input is taken by value, so switching weights on here leaves the caller's graph, often
    // the shared static one, as it was.
    in.has_vertex_weights = true;
    // Vertices outside the tuple weigh 1.0. The listed weights are used as given, so callers pass
    // the square root themselves, for example sqrt(2) for position 0.
    in.vertex_weights.assign(static_cast<size_t>(in.n_vertices), 1.0);
    for (const auto &vw : w) in.vertex_weights[vw.first] = vw.second;
    return reference_fit(in, variant);
}

// Five edges, numbered in list order, which is where the row width of 5 in the tests below comes
// from. With four vertices, k = 2 gives 4 * 3 = 12 ordered tuples.
const EdgeInput &square_with_diagonal() {
    static const EdgeInput in = edges(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}});
    return in;
}

// The count is n * (n - 1) * ... over k factors, such as 60 * 59 = 3540. An empty tuple counts
// once, even with no vertices, while k above n or below zero gives 0. An overflow gives -1, which
// keeps it apart from "no tuples": 20! still fits in int64, and 21! does not. For k = 20 of 21 the
// product is also 21!, so it is refused too.
TEST(NablaCount, PermutationCounts) {
    const struct {
        int32_t n, k;
        int64_t expect;
    } cases[] = {{4, 2, 12},   {3, 2, 6},     {5, 0, 1},
                 {0, 0, 1},    {5, 6, 0},     {5, -1, 0},
                 {5, 5, 120},  {60, 2, 3540}, {20, 20, 2432902008176640000LL},
                 {21, 21, -1}, {21, 20, -1},  {1000, 7, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(orvik_nabla_perm_count(c.n, c.k), c.expect) << c.n << " " << c.k;
}

TEST(NablaTuples, SingleVertexTuplesWeightVertexJBySqrtTwo) {
    const EdgeInput &in = square_with_diagonal();
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    Call c;
    c.k = 1;
    const Result r = nabla(g.get(), c);
    ASSERT_EQ(r.total, 4);
    for (int32_t j = 0; j < 4; ++j) {
        // With k = 1 the tuple index is the vertex itself, so row j must equal a separate fit in
        // which vertex j alone has the weight of position 0. The comparison is by bits, with no
        // tolerance.
        const std::vector<double> ref = weighted_fit(in, {{j, std::sqrt(2.0)}});
        EXPECT_TRUE(same_bits(r.row(j, 5), ref.data(), 5)) << "tuple " << j;
    }
    EXPECT_EQ(r.count_sum(), 4 * 5);
}

TEST(NablaTuples, OrderedPairsOnThreeVerticesInLexicographicOrder) {
    const EdgeInput in = edges(3, {{0, 1}, {1, 2}});
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    const Result r = nabla(g.get(), c);
    ASSERT_EQ(r.total, 6);
    // Row j of the matrix belongs to the j-th tuple in this order: the first vertex changes
    // slowest, and the second runs over the remaining vertices in ascending order.
    const int32_t order[6][2] = {{0, 1}, {0, 2}, {1, 0}, {1, 2}, {2, 0}, {2, 1}};
    for (int32_t j = 0; j < 6; ++j) {
        const std::vector<double> ref =
            weighted_fit(in, {{order[j][0], std::sqrt(2.0)}, {order[j][1], std::sqrt(3.0)}});
        EXPECT_TRUE(same_bits(r.row(j, 2), ref.data(), 2)) << "tuple " << j;
    }
    // (0,1) and (1,0) weight the same vertices differently.
    EXPECT_FALSE(same_bits(r.row(0, 2), r.row(2, 2), 2));
}

TEST(NablaTuples, AllOrderingsForKEqualToN) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}, {0, 2}}), ORVIK_UNDIRECTED);
    Call c;
    c.k = 3;
    const Result r = nabla(g.get(), c);
    EXPECT_EQ(r.total, 6);
    // Every fit adds one count per edge, so the counts sum to tuples times edges, whatever values
    // coincide.
    EXPECT_EQ(r.count_sum(), 6 * 3);
    for (int64_t j = 0; j < 6; ++j)
        for (int e = 0; e < 3; ++e) EXPECT_FALSE(std::isnan(r.row(j, 3)[e]));
}

TEST(NablaTuples, SourceVertexWeightsAreIgnored) {
    RandomGraphOptions o;
    o.n_vertices = 7;
    o.n_edges = 14;
    o.seed = 3;
    o.vertex_weights = true;
    o.weights = true;
    const EdgeInput in = random_graph(o);
    // Only the flag is cleared. Edges and edge weights stay equal, so the vertex weights are the
    // one difference between the two graphs.
    EdgeInput plain = in;
    plain.has_vertex_weights = false;
    GraphPtr a = build_graph(in, ORVIK_DIRECTED), b = build_graph(plain, ORVIK_DIRECTED);
    Call c;
    c.k = 2;
    expect_same(nabla(a.get(), c), nabla(b.get(), c), "source vertex weights");
}

// Captures the vertex weights of the first tuple graph it is given.
std::vector<double> g_seen_weights;
// The fit signature has no room for a context argument, so the weights go out through the global.
// Only the first call stores them, which means a test must clear g_seen_weights before its sweep.
// The real fit still runs, so the histogram stays meaningful.
void capture_weights_fit(orvik_graph_t *g, int32_t mi, double eps, int32_t *it, double *d) {
    if (g_seen_weights.empty())
        g_seen_weights.assign(g->vertex_weights, g->vertex_weights + g->n_vertices);
    orvik_fit(g, mi, eps, it, d);
}

TEST(NablaTuples, SeventeenPositionsUseSixteenPrimesThenTwoPPlusThree) {
    // 17! tuples: a seed whose first draw is position 0 fits only the
    // first tuple (0, 1, ..., 16) and stops right after it.
    std::vector<std::pair<int32_t, int32_t>> ring;
    // A ring of 17 vertices has 17 edges, so a total count of 17 below proves that exactly one
    // tuple was fitted.
    for (int32_t v = 0; v < 17; ++v) ring.push_back({v, (v + 1) % 17});
    GraphPtr g = build_graph(edges(17, ring), ORVIK_UNDIRECTED);
    const int32_t seed = 225070530;
    orvik_sweep::sampler gen(orvik_sweep::sampler_seed(seed, 0));
    // The seed is useful only while its first draw is 0. This assertion stops the test if the
    // sampler ever changes, before the sweep picks some other tuple far into the 17! and walks
    // towards it.
    ASSERT_EQ(gen.draw(), 0);
    g_seen_weights.clear();
    int32_t length = 0;
    double *flat = orvik_nabla_fit_impl_flat(g.get(), 17, kMaxIter, kEps, 1, seed, &length, 0,
                                             nullptr, nullptr, capture_weights_fit, 0, 1);
    int64_t counted = 0;
    for (int32_t i = 1; i < length; i += 2) {
        int64_t count;
        // The flat array alternates value and count, and the count is an int64 stored in the bytes
        // of a double. It has to be copied out by bytes; a numeric conversion would give a wrong
        // number.
        std::memcpy(&count, &flat[i], sizeof count);
        counted += count;
    }
    std::free(flat);
    EXPECT_EQ(counted, 17) << "exactly one tuple graph of 17 edges";
    const int primes[16] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53};
    ASSERT_EQ(g_seen_weights.size(), 17u);
    // The first tuple is (0, 1, ..., 16), so vertex p sits at position p and its weight can be
    // read by vertex number.
    for (int p = 0; p < 16; ++p) EXPECT_EQ(g_seen_weights[p], std::sqrt(double(primes[p]))) << p;
    // Past the table of sixteen primes, the zero-based position p gives 2p + 3, here 2 * 16 + 3 =
    // 35. The rule does not continue the primes, as the next one would be 59.
    EXPECT_EQ(g_seen_weights[16], std::sqrt(35.0));

    // The reused record gives the same first row.
    int32_t l1 = 0, l2 = 0;
    double *f1 =
        orvik_nabla_fit_flat(g.get(), 17, kMaxIter, kEps, 1, seed, &l1, 0, nullptr, nullptr);
    double *f2 =
        nabla_literal(g.get(), 17, kMaxIter, kEps, 1, seed, &l2, 0, nullptr, nullptr, 0, 1);
    ASSERT_EQ(l1, l2);
    EXPECT_GT(l1, 0);
    EXPECT_TRUE(same_bits(f1, f2, static_cast<size_t>(l1)));
    std::free(f1);
    std::free(f2);
}

TEST(NablaStride, FourVerticesPairsStrideThreeOffsetOne) {
    const EdgeInput &in = square_with_diagonal();
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    c.offset = 1;
    c.stride = 3;
    const Result r = nabla(g.get(), c);
    ASSERT_EQ(r.total, 12);
    // Row j has first vertex j / 3, and j % 3 picks the second from the other vertices in
    // ascending order. For j = 7 the first is 2, and index 1 of {0, 1, 3} is 1, giving (2, 1).
    const struct {
        int64_t row;
        int32_t a, b;
    } fitted[] = {{1, 0, 2}, {4, 1, 2}, {7, 2, 1}, {10, 3, 1}};
    for (int64_t j = 0; j < 12; ++j) {
        bool expected = false;
        for (const auto &f : fitted) expected = expected || f.row == j;
        // A row the stride passes over keeps its NaN fill, so an all-NaN row marks a tuple that
        // was not fitted. The matrix always has all 12 rows, whichever share is computed.
        EXPECT_EQ(!r.row_all_nan(j, 5), expected) << j;
    }
    for (const auto &f : fitted) {
        const std::vector<double> ref =
            weighted_fit(in, {{f.a, std::sqrt(2.0)}, {f.b, std::sqrt(3.0)}});
        EXPECT_TRUE(same_bits(r.row(f.row, 5), ref.data(), 5)) << f.row;
    }
}

TEST(NablaStride, ThreeOffsetsFitEveryTupleOnce) {
    const EdgeInput &in = square_with_diagonal();
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    const Result all = nabla(g.get(), c);
    std::vector<double> union_matrix(all.matrix.size(), 0.0);
    std::vector<std::vector<double>> parts;
    for (int32_t offset = 0; offset < 3; ++offset) {
        c.offset = offset;
        c.stride = 3;
        const Result r = nabla(g.get(), c);
        // Each share uses the row numbers of the full sweep, so its rows can be copied to the same
        // place without renumbering. Offset 1, for instance, supplies rows 1, 4, 7 and 10.
        for (int64_t j = offset; j < 12; j += 3)
            std::memcpy(&union_matrix[j * 5], r.row(j, 5), 5 * sizeof(double));
        parts.push_back(r.flat);
    }
    EXPECT_TRUE(same_bytes(union_matrix, all.matrix));
    // The shares split the tuples without overlap, so adding their counts value by value must give
    // the full histogram.
    EXPECT_TRUE(same_pairs(add_histograms(parts), pairs_of(all.flat)));
    EXPECT_EQ(all.count_sum(), 12 * 5);
}

TEST(NablaSampling, WorkedExampleFitsTuplesTwoThreeSeven) {
    orvik_sweep::sampler gen(orvik_sweep::sampler_seed(1, 0));
    std::vector<int64_t> draws;
    // A draw is reduced modulo the tuple count to get a tuple index. Here 2, 7, 7, 3 come out, so
    // the set to fit is {2, 3, 7}, and each is fitted once, in index order.
    for (int i = 0; i < 4; ++i) draws.push_back(gen.draw() % 12);
    EXPECT_EQ(draws, (std::vector<int64_t>{2, 7, 7, 3}));

    const EdgeInput &in = square_with_diagonal();
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    c.seed = 1;
    c.n_samples = 4;
    const Result r = nabla(g.get(), c);
    for (int64_t j = 0; j < 12; ++j)
        EXPECT_EQ(!r.row_all_nan(j, 5), j == 2 || j == 3 || j == 7) << j;
    const struct {
        int64_t row;
        int32_t a, b;
    } fitted[] = {{2, 0, 3}, {3, 1, 0}, {7, 2, 1}};
    for (const auto &f : fitted) {
        const std::vector<double> ref =
            weighted_fit(in, {{f.a, std::sqrt(2.0)}, {f.b, std::sqrt(3.0)}});
        EXPECT_TRUE(same_bits(r.row(f.row, 5), ref.data(), 5)) << f.row;
    }
    EXPECT_EQ(r.count_sum(), 3 * 5);  // repeated draws: fewer than four tuples
}

TEST(NablaSampling, SampleCountsThatLeaveSamplingOffFitEverything) {
    GraphPtr g = build_graph(square_with_diagonal(), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    const Result all = nabla(g.get(), c);
    // Sampling needs a count that is positive and below the number of tuples. 12 equals the total,
    // 13 exceeds it and -1 is negative, so all three fit everything and the seed has no effect.
    for (int32_t n_samples : {12, 13, -1}) {
        c.n_samples = n_samples;
        c.seed = 9;
        expect_same(nabla(g.get(), c), all, "sampling off");
    }
}

TEST(NablaSpecialK, ZeroRefitsInPlaceOtherOffsetsDoNothing) {
    const EdgeInput &in = square_with_diagonal();
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    Call c;
    c.k = 0;
    // With k = 0 the single empty tuple has index 0, which offset 1 of stride 2 does not select.
    c.offset = 1;
    c.stride = 2;
    Result r = nabla(g.get(), c);
    EXPECT_EQ(r.total, 1);
    EXPECT_FALSE(r.has_flat);
    EXPECT_EQ(r.length, 0);
    EXPECT_TRUE(r.row_all_nan(0, 5));
    // The edge values are still those from the build. This has to be checked before the offset 0
    // call, which overwrites them.
    EXPECT_EQ(g->edge_orvik[0], 1.0);

    // Offset 0 selects the empty tuple. No vertex is weighted, so the fit runs on the caller's own
    // graph and its result appears both in edge_orvik and in row 0.
    c.offset = 0;
    r = nabla(g.get(), c);
    const std::vector<double> ref = reference_fit(in, ORVIK_UNDIRECTED);
    EXPECT_TRUE(same_bits(g->edge_orvik, ref.data(), 5));
    EXPECT_TRUE(same_bits(r.row(0, 5), ref.data(), 5));
    EXPECT_EQ(r.count_sum(), 5);
}

TEST(NablaSpecialK, PastTheVertexCountOrNegative) {
    GraphPtr g = build_graph(square_with_diagonal(), ORVIK_UNDIRECTED);
    for (int32_t k : {5, 40, -1}) {
        Call c;
        c.k = k;
        const Result r = nabla(g.get(), c);
        EXPECT_EQ(r.total, 0) << k;
        EXPECT_FALSE(r.has_flat);
        EXPECT_EQ(r.length, 0);
        // No tuples still yields a non-null matrix pointer, which the caller must free. NULL is
        // kept for sizes that are refused.
        EXPECT_TRUE(r.has_matrix) << "zero-size allocation";
    }
}

TEST(NablaSpecialK, EdgelessTuplesAreFittedButCountNothing) {
    GraphPtr g = build_graph(edges(3, {}), ORVIK_UNDIRECTED);
    // The counter is shared between tests, so it is reset before each sweep that reads it.
    fit_calls() = 0;
    int32_t length = -1;
    double *matrix = nullptr;
    int64_t total = 0;
    double *flat = orvik_nabla_fit_impl_flat(g.get(), 2, kMaxIter, kEps, 0, 0, &length, 1, &matrix,
                                             &total, counting_fit, 0, 1);
    // Six tuples are fitted (3 * 2), but without edges there are no values to count, so the
    // histogram is NULL with length 0 while the matrix pointer is still set.
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(total, 6);
    EXPECT_EQ(fit_calls(), 6);
    EXPECT_NE(matrix, nullptr);
    std::free(matrix);
}

TEST(NablaSpecialK, NoHistogramNoMatrixStillFitsAndCounts) {
    GraphPtr g = build_graph(square_with_diagonal(), ORVIK_UNDIRECTED);
    fit_calls() = 0;
    int64_t total = 0;
    // With a null length pointer the flat routine builds no histogram, and with keep at 0 no
    // matrix. The fits themselves are not skipped, which the counting fit shows.
    double *flat = orvik_nabla_fit_impl_flat(g.get(), 2, kMaxIter, kEps, 0, 0, nullptr, 0, nullptr,
                                             &total, counting_fit, 0, 1);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(total, 12);
    EXPECT_EQ(fit_calls(), 12);
}

TEST(NablaMatrix, FittedRowsHaveNoNaNOthersAreTheExactQuietNaN) {
    RandomGraphOptions o;
    o.n_vertices = 6;
    o.n_edges = 10;
    o.seed = 8;
    o.weights = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_FORWARD);
    const int32_t m = g->n_edges;
    Call c;
    c.k = 2;
    c.offset = 2;
    c.stride = 5;
    const Result r = nabla(g.get(), c);
    ASSERT_EQ(r.total, 30);
    for (int64_t j = 0; j < 30; ++j) {
        for (int32_t e = 0; e < m; ++e) {
            const double x = r.row(j, m)[e];
            // Offset 2 of stride 5 selects rows 2, 7, 12, 17, 22 and 27 out of the 30.
            if (j % 5 == 2) {
                EXPECT_FALSE(std::isnan(x)) << j << " " << e;
            } else {
                // Compared by bits, because NaN never equals itself and isnan would accept any NaN
                // pattern.
                EXPECT_EQ(bits(x), kNanBits);
            }
        }
    }
}

TEST(NablaMatrix, RefusedSizesSetThePointerToNull) {
    // 21! overflows int64; 20! x 4 edges overflows the matrix size. An
    // offset outside the stride keeps the walk empty.
    const struct {
        int32_t n, k;
        int64_t total;
    } cases[] = {{21, 21, -1}, {20, 20, 2432902008176640000LL}};
    for (const auto &sc : cases) {
        GraphPtr g = build_graph(edges(sc.n, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}), ORVIK_UNDIRECTED);
        double sentinel = 0;
        // Starting from a non-null pointer shows that the routine itself writes NULL on refusal
        // and does not merely leave the variable alone.
        double *matrix = &sentinel;
        int32_t length = -1;
        int64_t total = 0;
        double *flat = orvik_nabla_fit_strided_flat(g.get(), sc.k, kMaxIter, kEps, 0, 0, &length, 1,
                                                    &matrix, &total, 3, 2);
        // The total is reported even when the matrix is refused: -1 if the count itself overflows,
        // otherwise the true count. For 20! the count fits, but 20! * 4 is about 9.7e18, above the
        // int64 limit of about 9.2e18.
        EXPECT_EQ(total, sc.total);
        EXPECT_EQ(matrix, nullptr);
        EXPECT_EQ(flat, nullptr);
        EXPECT_EQ(length, 0);
    }
}

TEST(NablaRefusals, OffsetsOutsideTheStrideMatchNothing) {
    GraphPtr g = build_graph(square_with_diagonal(), ORVIK_UNDIRECTED);
    const struct {
        // An offset must lie in [0, stride) and the stride must be positive. The cases cover an
        // offset below zero, one equal to the stride, and zero and negative strides; k = 0 follows
        // the same rule.
        int32_t k, offset, stride;
    } cases[] = {{2, -1, 3}, {2, 3, 3}, {2, 0, 0}, {2, 0, -1}, {0, -2, 4}, {0, 0, 0}};
    for (const auto &oc : cases) {
        Call c;
        c.k = oc.k;
        c.offset = oc.offset;
        c.stride = oc.stride;
        const Result r = nabla(g.get(), c);
        EXPECT_FALSE(r.has_flat) << oc.offset << "/" << oc.stride;
        EXPECT_EQ(r.length, 0);
        for (int64_t j = 0; j < r.total; ++j) EXPECT_TRUE(r.row_all_nan(j, 5));
    }
    // All cases share this graph, so unchanged edge values show that neither k = 0 case refitted
    // it in place.
    EXPECT_EQ(g->edge_orvik[0], 1.0);
}

TEST(NablaReuse, ReusedRecordMatchesAFreshBuildPerTupleBitForBit) {
    // Every input feature and variant, with and without precompute: the
    // record reset between tuples must give exactly a fresh build's fit.
    for (const RandomGraphOptions &o : feature_grid(7, 13, 40)) {
        const EdgeInput in = random_graph(o);
        for (int32_t variant = 0; variant < 4; ++variant) {
            for (int32_t precompute = 0; precompute < 2; ++precompute) {
                GraphPtr g = build_graph(in, variant, precompute);
                ASSERT_TRUE(g);
                Call c;
                c.k = 2;
                const Result reused = nabla(g.get(), c);
                const Result fresh = run(nabla_literal, g.get(), c);
                expect_same(reused, fresh, describe(o).c_str());
                // The second round takes every fourth tuple, so the record moves between tuples
                // that are not neighbours, and a reset that relied on the previous index being one
                // lower would show up here.
                c.k = 3;
                c.offset = 1;
                c.stride = 4;
                expect_same(nabla(g.get(), c), run(nabla_literal, g.get(), c), describe(o).c_str());
            }
        }
    }
}

TEST(NablaPairs, PairRoutineBuildsTheHistogramEvenWithoutNPairs) {
    GraphPtr g = build_graph(square_with_diagonal(), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    const Result flat = nabla(g.get(), c);
    int32_t n = -1;
    double *matrix = nullptr;
    int64_t total = 0;
    orvik_hist_pair_t *pairs =
        orvik_nabla_fit(g.get(), 2, kMaxIter, kEps, 0, 0, &n, 1, &matrix, &total);
    // The pair routine reports pairs, whereas the flat one reports doubles, two for each pair.
    ASSERT_EQ(2 * n, flat.length);
    // The byte comparison relies on a pair being laid out as a value followed by its 8-byte count,
    // exactly like two slots of the flat array.
    EXPECT_EQ(std::memcmp(pairs, flat.flat.data(), sizeof(double) * flat.length), 0);
    EXPECT_TRUE(same_bits(matrix, flat.matrix.data(), flat.matrix.size()));
    EXPECT_EQ(total, 12);
    std::free(pairs);
    std::free(matrix);

    // Unlike the flat routine, which returns NULL when its length pointer is null, this one still
    // builds and returns the histogram. The caller then has no length from it, so the comparison
    // takes the size from the earlier flat result.
    pairs = orvik_nabla_fit(g.get(), 2, kMaxIter, kEps, 0, 0, nullptr, 0, nullptr, nullptr);
    ASSERT_NE(pairs, nullptr);
    EXPECT_EQ(std::memcmp(pairs, flat.flat.data(), sizeof(double) * flat.length), 0);
    std::free(pairs);
}

}  // namespace
