/*
 * Tests orvik_get in two ways: small graphs with known answers, and a plain reference query that
 * has to agree bit for bit. A query searches the run of u for v and returns the stored edge value
 * on a hit; on a miss it sums the fixed terms and iterates on a virtual edge of the given weight.
 * Graphs are fitted before they are queried, since zero norms turn a miss into 0.0. Contraction is
 * switched off because a fused multiply-add in the reference could change the last bit and fail
 * the comparison.
 */
#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
// Pair query: stored values for edges, the virtual-edge iteration for
// other pairs, and its guards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "orvik_test_util.h"

using namespace orvik_test;

namespace {

// The query written out plainly: the binary search for the stored value
// (with repeated pairs it decides which entry answers), else the merge, the
// fixed part and the virtual-edge iteration.
double reference_get(const orvik_graph_t *g, int32_t u, int32_t v, int32_t max_iterations,
                     double epsilon, double weight) {
    // Both bounds are inclusive, so an empty run starts with hi one below lo and skips the loop.
    int32_t lo = g->adj_offset[u], hi = g->adj_offset[u + 1] - 1;
    while (lo <= hi) {
        // The choice of midpoint matters with repeated neighbours: in a run of targets 4, 4, 4 the
        // middle entry answers, not the first. Another rounding of mid could pick a different edge
        // id and so a different stored value.
        int32_t mid = lo + (hi - lo) / 2;
        if (g->adj_target[mid] == v) return g->edge_orvik[g->adj_edge[mid]];
        if (v > g->adj_target[mid])
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    const double *VW = g->vertex_weights;
    std::vector<double> t = reference_pair_terms(g, g->edge_orvik, u, v);
    bool single = is_one_sided(g->variant);
    // The vertex-weight term goes in last and one-sided variants leave out v. The order of the
    // terms is part of the result where the sum is compared by bits.
    t.push_back(single ? 4.0 * VW[u] : (4.0 * VW[u]) + (4.0 * VW[v]));
    double s = reference_sum(t);
    double gain = single ? 1.0 : 2.0;
    // Doubled for undirected graphs just as the record's edge_weight is, so the virtual edge
    // counts like a real one.
    double w = g->variant == ORVIK_UNDIRECTED ? weight + weight : weight;
    // The order of these guards is visible to callers: a zero norm wins over a non-positive limit,
    // which in turn gives the starting value 1.0.
    double h = g->vertex_orvik[u] * g->vertex_orvik[u];
    if (h <= 0) return 0.0;
    double m = g->vertex_orvik[v] * g->vertex_orvik[v];
    if (m <= 0) return 0.0;
    if (max_iterations <= 0) return 1.0;
    double d = 1.0, next = 1.0;
    for (int32_t k = 0; k < max_iterations; ++k) {
        double tt = w * d;
        // Two roots multiplied, not one root of the product, as the two forms can round
        // differently.
        double q = std::sqrt(m + tt) * std::sqrt(h + tt);
        if (q <= 0) return 0.0;
        next = (tt * gain + s) / q;
        // Convergence returns the new value, not the one it was compared with; running out of
        // passes likewise returns the latest.
        if (std::fabs(next - d) <= epsilon) return next;
        d = next;
    }
    return next;
}

GraphPtr fitted_path() {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    orvik_fit(g.get(), 100, 1e-6, nullptr, nullptr);
    return g;
}

TEST(PairQuery, PathExample) {
    GraphPtr g = fitted_path();
    ASSERT_TRUE(g);
    // Vertices 0 and 2 have no edge but share neighbour 1, so this takes the iteration. The
    // tolerance is wider than epsilon because stopping on a small step does not bound the
    // remaining error by that step.
    EXPECT_NEAR(orvik_get(g.get(), 0, 2, 100, 1e-6, 1.0), 2.0, 1e-5);
    EXPECT_EQ(orvik_get(g.get(), 0, 1, 100, 1e-6, 1.0), g->edge_orvik[0]);
    EXPECT_NEAR(orvik_get(g.get(), 0, 1, 100, 1e-6, 1.0), 1.658967, 1e-6);
}

// A hit returns the stored value whatever the other three arguments are.
TEST(PairQuery, EdgeReturnsStoredValue) {
    GraphPtr g = fitted_path();
    ASSERT_TRUE(g);
    for (int32_t it : {-1, 0, 1, 100})
        for (double w : {-2.0, 0.0, 7.0}) {
            // The ids are given against the input order; an undirected edge sits in the runs of
            // both ends, so the search still hits.
            EXPECT_EQ(orvik_get(g.get(), 1, 0, it, 0.5, w), g->edge_orvik[0]);
            EXPECT_EQ(orvik_get(g.get(), 2, 1, it, 0.5, w), g->edge_orvik[1]);
        }
}

TEST(PairQuery, NonEdgeGuards) {
    GraphPtr g = fitted_path();
    ASSERT_TRUE(g);
    EXPECT_EQ(orvik_get(g.get(), 0, 2, 0, 1e-6, 1.0), 1.0);
    EXPECT_EQ(orvik_get(g.get(), 0, 2, -4, 1e-6, 1.0), 1.0);
    // A zero norm answers 0.0 before the iteration limit is looked at: an
    // unfitted record has norms 0.0.
    GraphPtr unfitted = build_graph(edges(3, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    EXPECT_EQ(orvik_get(unfitted.get(), 0, 2, 0, 1e-6, 1.0), 0.0);
    EXPECT_EQ(orvik_get(unfitted.get(), 0, 2, 100, 1e-6, 1.0), 0.0);
}

TEST(PairQuery, ForwardPairIsOrdered) {
    GraphPtr g = build_graph(edges(2, {{0, 1}}), ORVIK_FORWARD);
    orvik_fit(g.get(), 50, 1e-9, nullptr, nullptr);
    EXPECT_EQ(orvik_get(g.get(), 0, 1, 100, 1e-9, 1.0), g->edge_orvik[0]);
    // The forward run of vertex 1 is empty, so the reversed pair misses and is computed as a
    // virtual edge.
    double reverse = orvik_get(g.get(), 1, 0, 100, 1e-9, 1.0);
    EXPECT_EQ(reverse, reference_get(g.get(), 1, 0, 100, 1e-9, 1.0));
    EXPECT_NE(reverse, g->edge_orvik[0]);
}

TEST(PairQuery, DirectedHitPrefersTheForwardEdge) {
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 0}, {2, 1}}), ORVIK_DIRECTED);
    orvik_fit(g.get(), 3, 0.0, nullptr, nullptr);
    EXPECT_EQ(orvik_get(g.get(), 0, 1, 10, 1e-9, 1.0), g->edge_orvik[0]);
    EXPECT_EQ(orvik_get(g.get(), 1, 0, 10, 1e-9, 1.0), g->edge_orvik[1]);
    EXPECT_EQ(orvik_get(g.get(), 1, 2, 10, 1e-9, 1.0), g->edge_orvik[2]);  // no 1 -> 2: v -> u
}

TEST(PairQuery, IdsOutsideTheGraphGiveNaN) {
    GraphPtr g = fitted_path();
    // 3 is the first id past the end, and INT32_MAX would overflow in a check that adds one to the
    // id.
    for (auto uv : {std::pair<int32_t, int32_t>{-1, 0}, {0, -1}, {3, 0}, {0, 3}, {INT32_MAX, 1}})
        EXPECT_TRUE(std::isnan(orvik_get(g.get(), uv.first, uv.second, 10, 1e-6, 1.0)));
    EXPECT_TRUE(std::isnan(orvik_get(nullptr, 0, 0, 10, 1e-6, 1.0)));
}

// Every ordered pair of random fitted graphs, against the plain query.
TEST(PairQuery, MatchesReferenceOnEveryPair) {
    for (const RandomGraphOptions &o : feature_grid(14, 30, 71)) {
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants) {
            SCOPED_TRACE(describe(o) + " variant " + std::to_string(variant));
            GraphPtr g = build_graph(in, variant);
            ASSERT_TRUE(g);
            orvik_fit(g.get(), 30, 1e-9, nullptr, nullptr);
            // Covers u equal to v and existing edges too, so both the hit and the miss path are
            // compared.
            for (int32_t u = 0; u < in.n_vertices; ++u)
                for (int32_t v = 0; v < in.n_vertices; ++v)
                    for (int32_t it : {1, 3, 50}) {
                        double got = orvik_get(g.get(), u, v, it, 1e-7, 0.75);
                        double want = reference_get(g.get(), u, v, it, 1e-7, 0.75);
                        ASSERT_TRUE(same_bits(&got, &want, 1))
                            << u << "," << v << " " << got << " vs " << want;
                    }
        }
    }
}

// Vertices 0 and 1 share 5000 leaves but no edge, so the query misses and has to merge two runs of
// 5000 entries.
TEST(PairQuery, LongRunsUseHeapScratch) {
    EdgeInput in;
    in.n_vertices = 5002;
    for (int32_t leaf = 2; leaf < 5002; ++leaf) {
        in.sources.push_back(0);
        in.targets.push_back(leaf);
        in.sources.push_back(1);
        in.targets.push_back(leaf);
    }
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    orvik_fit(g.get(), 5, 0.0, nullptr, nullptr);
    double got = orvik_get(g.get(), 0, 1, 100, 1e-9, 1.0);
    double want = reference_get(g.get(), 0, 1, 100, 1e-9, 1.0);
    EXPECT_TRUE(same_bits(&got, &want, 1)) << got << " vs " << want;
}

}  // namespace
