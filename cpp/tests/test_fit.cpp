#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
// Fixed-point fit: the worked examples, the driver's reporting rules, and
// bit-for-bit agreement with a plain reference pass (merge over the sorted
// runs in edge order, qsort, Neumaier) on every kind of graph.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "orvik_test_util.h"

using namespace orvik_test;

namespace {

// ------------------------------------------------------- reference pass

// One pass of the fit over the record's runs, written out plainly; works on
// copies of the record's values.
struct ReferenceFit {
    const orvik_graph_t *g;
    std::vector<double> X, previous, norms;  // previous: the values before the last pass
    double delta = 0;

    explicit ReferenceFit(const orvik_graph_t *graph)
        : g(graph), X(edge_values(graph)), norms(vertex_norms(graph)) {}

    void pass() {
        const double *W = g->edge_weight, *VW = g->vertex_weights;
        for (int32_t x = 0; x < g->n_vertices; ++x) {
            std::vector<double> t{4.0 * VW[x]};
            for (int32_t k = g->adj_offset[x]; k < g->adj_offset[x + 1]; ++k)
                t.push_back(W[g->adj_edge[k]] * X[g->adj_edge[k]]);
            norms[x] = std::sqrt(reference_sum(t));
        }
        std::vector<double> next(X.size());
        delta = 0.0;
        for (int32_t e = 0; e < g->n_edges; ++e) {
            int32_t u = g->sources[e], v = g->targets[e];
            std::vector<double> t = reference_pair_terms(g, X.data(), u, v);
            double self = X[e] * W[e];
            if (is_one_sided(g->variant))
                t.push_back(self + 4.0 * VW[u]);
            else
                t.push_back((self + self) + (4.0 * VW[v] + 4.0 * VW[u]));
            double s = reference_sum(t), p = norms[u] * norms[v], change;
            if (p > 0) {
                next[e] = s / p;
                change = std::fabs(X[e] - s / p);
            } else {
                next[e] = 0.0;
                change = std::fabs(X[e]);
            }
            if (change > delta) delta = change;
        }
        previous = X;
        X = next;
    }
};

// Runs exactly `passes` passes of orvik_fit and of the reference and
// compares every bit.
void expect_matches_reference(const EdgeInput &in, int32_t variant, int32_t precompute,
                              int32_t passes, const std::string &label) {
    SCOPED_TRACE(label + " variant " + std::to_string(variant) + " precompute " +
                 std::to_string(precompute));
    GraphPtr g = build_graph(in, variant, precompute);
    ASSERT_TRUE(g);
    ReferenceFit ref(g.get());
    int32_t it = -1;
    double delta = -1;
    const double *first = g->edge_orvik, *second = g->edge_orvik_next;
    orvik_fit(g.get(), passes, 0.0, &it, &delta);  // epsilon 0: every pass runs
    for (int32_t k = 0; k < passes; ++k) ref.pass();
    EXPECT_EQ(it, passes);
    // Each pass swaps the two arrays once.
    EXPECT_EQ(g->edge_orvik, passes % 2 ? second : first);
    EXPECT_TRUE(same_bits(g->edge_orvik, ref.X.data(), ref.X.size()));
    // The two value arrays trade places each pass, so the other one holds
    // the values before the last pass.
    if (passes > 0)
        EXPECT_TRUE(same_bits(g->edge_orvik_next, ref.previous.data(), ref.previous.size()));
    EXPECT_TRUE(same_bits(g->vertex_orvik, ref.norms.data(), ref.norms.size()));
    EXPECT_TRUE(same_bits(&delta, &ref.delta, 1)) << delta << " vs " << ref.delta;
    EXPECT_FALSE(std::isnan(delta));
}

// ------------------------------------------------------- worked examples

TEST(FitExamples, SingleEdgeReachesTwoInTwoPasses) {
    GraphPtr g = build_graph(edges(2, {{0, 1}}), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    int32_t it = -1;
    double delta = -1;
    orvik_fit(g.get(), 1, 1e-6, &it, &delta);
    EXPECT_EQ(it, 1);  // the limit, not convergence
    EXPECT_NEAR(g->vertex_orvik[0], std::sqrt(6.0), 1e-15);
    EXPECT_NEAR(g->edge_orvik[0], 2.0, 1e-15);
    EXPECT_NEAR(delta, 1.0, 1e-15);
    orvik_fit(g.get(), 100, 1e-6, &it, &delta);
    EXPECT_EQ(it, 0);
    EXPECT_NEAR(g->vertex_orvik[0], std::sqrt(8.0), 1e-15);
    EXPECT_LT(delta, 1e-15);

    GraphPtr fresh = build_graph(edges(2, {{0, 1}}), ORVIK_UNDIRECTED);
    orvik_fit(fresh.get(), 100, 1e-6, &it, nullptr);
    EXPECT_EQ(it, 1);
}

TEST(FitExamples, TriangleConvergesToTwo) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}, {0, 2}}), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    orvik_fit(g.get(), 100, 1e-9, nullptr, nullptr);
    for (int32_t e = 0; e < 3; ++e) EXPECT_NEAR(g->edge_orvik[e], 2.0, 1e-9);
    for (int32_t x = 0; x < 3; ++x) EXPECT_NEAR(g->vertex_orvik[x], std::sqrt(12.0), 1e-9);
}

TEST(FitExamples, PathConvergesOnSeventhPass) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    int32_t it = -1;
    double delta = -1;
    orvik_fit(g.get(), 100, 1e-6, &it, &delta);
    EXPECT_EQ(it, 6);
    EXPECT_LT(delta, 1e-6);
    EXPECT_NEAR(g->edge_orvik[0], 1.658967, 1e-6);
    EXPECT_NEAR(g->edge_orvik[1], 1.658967, 1e-6);
    EXPECT_NEAR(g->vertex_orvik[0], 2.705168, 1e-6);
    EXPECT_NEAR(g->vertex_orvik[1], 3.261268, 1e-6);
    EXPECT_NEAR(g->vertex_orvik[2], 2.705168, 1e-6);
    // A converged record refitted stops after its first pass.
    orvik_fit(g.get(), 100, 1e-6, &it, &delta);
    EXPECT_EQ(it, 0);
}

// ORVIK_FORWARD and ORVIK_BACKWARD add four times the source's weight, never
// the target's, and do not double the edge's own product.
TEST(FitExamples, OneSidedVariantsUseTheSourceWeight) {
    const double a = 1.5, b = 0.25;  // vertex weights of 0 and 1
    EdgeInput in = edges(2, {{0, 1}});
    in.has_vertex_weights = true;
    in.vertex_weights = {a, b};
    struct Case {
        int32_t variant;
        double norm0, norm1;
    } cases[] = {
        {ORVIK_FORWARD, std::sqrt(4.0 * a + 1.0), std::sqrt(4.0 * b)},
        {ORVIK_BACKWARD, std::sqrt(4.0 * a), std::sqrt(4.0 * b + 1.0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variant);
        GraphPtr g = build_graph(in, c.variant);
        ASSERT_TRUE(g);
        orvik_fit(g.get(), 1, 0.0, nullptr, nullptr);
        EXPECT_EQ(g->vertex_orvik[0], c.norm0);
        EXPECT_EQ(g->vertex_orvik[1], c.norm1);
        EXPECT_EQ(g->edge_orvik[0], (1.0 + 4.0 * a) / (c.norm0 * c.norm1));
    }
}

// ------------------------------------------------------- driver rules

TEST(FitDriver, NonPositiveLimitRunsNoPass) {
    for (int32_t limit : {0, -1, -7}) {
        GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
        ASSERT_TRUE(g);
        int32_t it = 99;
        double delta = 42.0;
        orvik_fit(g.get(), limit, 1e-6, &it, &delta);
        EXPECT_EQ(it, limit);
        EXPECT_EQ(delta, 42.0);
        EXPECT_EQ(g->edge_orvik[0], 1.0);
        EXPECT_EQ(g->edge_orvik[1], 1.0);
        EXPECT_EQ(g->vertex_orvik[1], 0.0);
    }
}

TEST(FitDriver, EdgelessGraphConvergesOnFirstPass) {
    EdgeInput in = edges(3, {});
    in.has_vertex_weights = true;
    in.vertex_weights = {1.0, 2.25, 0.0};
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    int32_t it = -1;
    double delta = -1;
    orvik_fit(g.get(), 10, 1e-6, &it, &delta);
    EXPECT_EQ(it, 0);
    EXPECT_EQ(delta, 0.0);
    EXPECT_EQ(g->vertex_orvik[0], 2.0);
    EXPECT_EQ(g->vertex_orvik[1], 3.0);
    EXPECT_EQ(g->vertex_orvik[2], 0.0);
}

TEST(FitDriver, NonPositiveEpsilonRunsEveryPass) {
    for (double eps : {0.0, -1.0}) {
        GraphPtr g = build_graph(edges(2, {{0, 1}}), ORVIK_UNDIRECTED);
        int32_t it = -1;
        orvik_fit(g.get(), 5, eps, &it, nullptr);
        EXPECT_EQ(it, 5);
    }
}

// A refit continues from the record's values: splitting a fit in two gives
// the same bits and the same total number of passes.
TEST(FitDriver, RefitContinuesFromCurrentValues) {
    RandomGraphOptions o;
    o.n_vertices = 40;
    o.n_edges = 120;
    o.weights = true;
    EdgeInput in = random_graph(o);
    GraphPtr whole = build_graph(in, ORVIK_UNDIRECTED), split = build_graph(in, ORVIK_UNDIRECTED);
    int32_t it_whole = -1, it_first = -1, it_second = -1;
    orvik_fit(whole.get(), 200, 1e-12, &it_whole, nullptr);
    orvik_fit(split.get(), 3, 1e-12, &it_first, nullptr);
    orvik_fit(split.get(), 200, 1e-12, &it_second, nullptr);
    ASSERT_EQ(it_first, 3);
    EXPECT_EQ(it_whole, 3 + it_second);
    EXPECT_TRUE(same_bits(whole->edge_orvik, split->edge_orvik, in.sources.size()));
    EXPECT_TRUE(same_bits(whole->vertex_orvik, split->vertex_orvik, in.n_vertices));
}

TEST(FitDriver, NullGraphIsIgnored) {
    int32_t it = 5;
    double delta = 1.0;
    orvik_fit(nullptr, 10, 1e-6, &it, &delta);
    EXPECT_EQ(it, 5);
    EXPECT_EQ(delta, 1.0);
}

// ------------------------------------------------------- reference

TEST(FitReference, EveryFeatureEveryVariant) {
    for (const RandomGraphOptions &o : feature_grid(40, 150, 11)) {
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants)
            for (int32_t precompute : {0, 1})
                expect_matches_reference(in, variant, precompute, 4, describe(o));
    }
}

TEST(FitReference, DenseAndLargerGraphs) {
    RandomGraphOptions dense;
    dense.n_vertices = 25;
    dense.n_edges = 250;
    dense.duplicates = dense.mutual = dense.self_loops = dense.weights = true;
    RandomGraphOptions large;
    large.n_vertices = 2000;
    large.n_edges = 9000;
    large.weights = large.vertex_weights = large.duplicates = large.self_loops = true;
    for (const RandomGraphOptions &o : {dense, large}) {
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants)
            for (int32_t precompute : {0, 1})
                expect_matches_reference(in, variant, precompute, 3, describe(o));
    }
}

// Negative and NaN weights: negative sums give NaN norms, non-positive or
// NaN norm products give 0.0, NaN changes never enter the delta.
TEST(FitReference, NumericTroubleIsAbsorbed) {
    RandomGraphOptions o;
    o.n_vertices = 30;
    o.n_edges = 100;
    o.weights = o.vertex_weights = o.duplicates = true;
    EdgeInput in = random_graph(o);
    for (size_t e = 0; e < in.weights.size(); e += 3) in.weights[e] = -in.weights[e] * 3.0;
    in.weights[5] = std::numeric_limits<double>::quiet_NaN();
    in.weights[8] = std::numeric_limits<double>::infinity();
    in.vertex_weights[2] = -1.0;
    in.vertex_weights[3] = 0.0;
    for (int32_t variant : kVariants)
        for (int32_t precompute : {0, 1})
            expect_matches_reference(in, variant, precompute, 3, "trouble");
}

// Runs and common-neighbour lists longer than the local scratch array.
TEST(FitReference, LongRunsUseHeapScratch) {
    EdgeInput in;
    in.n_vertices = 5003;
    for (int32_t leaf = 2; leaf < 5003; ++leaf) {
        in.sources.push_back(0);  // two hubs sharing 5001 neighbours
        in.targets.push_back(leaf);
        in.sources.push_back(leaf);
        in.targets.push_back(1);
    }
    in.sources.push_back(0);
    in.targets.push_back(1);
    for (int32_t variant : kVariants)
        for (int32_t precompute : {0, 1})
            expect_matches_reference(in, variant, precompute, 2, "two hubs");
}

// Long sums of mixed signs, zeros and repeated values, so every branch of
// the per-sum sort meets the plain qsort.
TEST(FitReference, LongMixedSums) {
    EdgeInput in;
    in.n_vertices = 1200;
    Rng rng(23);
    for (int32_t leaf = 2; leaf < 1200; ++leaf) {
        in.sources.push_back(0);
        in.targets.push_back(leaf);
        in.sources.push_back(leaf);
        in.targets.push_back(1);
        if (leaf % 4 == 0) {
            in.sources.push_back(leaf);
            in.targets.push_back(static_cast<int32_t>(2 + rng.below(1198)));
        }
    }
    in.has_weights = true;
    for (size_t e = 0; e < in.sources.size(); ++e) {
        uint32_t kind = rng.below(6);
        in.weights.push_back(kind == 0   ? 0.0
                             : kind == 1 ? -0.0
                             : kind == 2 ? 1.0
                                         : -1.5 + 4.0 * rng.unit());
    }
    for (int32_t variant : kVariants)
        for (int32_t precompute : {0, 1})
            expect_matches_reference(in, variant, precompute, 3, "mixed sums");
}

}  // namespace
