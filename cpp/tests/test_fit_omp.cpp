// Parallel fit: orvik_fit_omp leaves the same bytes as orvik_fit
// (edge_orvik, edge_orvik_next, vertex_orvik, iterations, delta) at every
// thread count, and precomputed common neighbours give the same bytes as
// the merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "orvik_test_util.h"

#ifdef _OPENMP
#  include <omp.h>
#endif

using namespace orvik_test;

namespace {

struct FitResult {
    std::vector<double> edges, previous, norms;  // previous: edge_orvik_next
    int32_t iterations = -1;
    double delta = -1;
};

FitResult run_fit(const EdgeInput &in, int32_t variant, int32_t precompute, orvik_fit_fn fit,
                  int32_t max_iterations, double epsilon) {
    GraphPtr g = build_graph(in, variant, precompute);
    EXPECT_TRUE(g);
    FitResult r;
    if (!g) return r;
    fit(g.get(), max_iterations, epsilon, &r.iterations, &r.delta);
    r.edges = edge_values(g.get());
    r.previous.assign(g->edge_orvik_next, g->edge_orvik_next + g->n_edges);
    r.norms = vertex_norms(g.get());
    return r;
}

void expect_same(const FitResult &a, const FitResult &b) {
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_TRUE(same_bits(&a.delta, &b.delta, 1)) << a.delta << " vs " << b.delta;
    ASSERT_EQ(a.edges.size(), b.edges.size());
    ASSERT_EQ(a.norms.size(), b.norms.size());
    EXPECT_TRUE(same_bits(a.edges.data(), b.edges.data(), a.edges.size()));
    EXPECT_TRUE(same_bits(a.previous.data(), b.previous.data(), a.previous.size()));
    EXPECT_TRUE(same_bits(a.norms.data(), b.norms.data(), a.norms.size()));
}

// The team sizes to try inside one process: the one the test runs under
// (ctest registers OMP_NUM_THREADS 1, 2, 3 and 8), an odd one that leaves
// uneven shares, and one thread per processor.
std::vector<int> team_sizes() {
#ifdef _OPENMP
    std::vector<int> sizes{omp_get_max_threads()};
    for (int t : {5, omp_get_num_procs()})
        if (std::find(sizes.begin(), sizes.end(), t) == sizes.end()) sizes.push_back(t);
    return sizes;
#else
    return {1};
#endif
}

void set_team_size(int t) {
#ifdef _OPENMP
    omp_set_num_threads(t);
#else
    (void)t;
#endif
}

class TeamSizeRestorer : public ::testing::Test {
protected:
    void SetUp() override { saved_ = team_sizes()[0]; }
    void TearDown() override { set_team_size(saved_); }
    int saved_ = 1;
};

using ParallelFit = TeamSizeRestorer;

// Graphs big enough to open a thread team, in every feature combination.
TEST_F(ParallelFit, EqualsSerialOnEveryFeatureAndVariant) {
    for (const RandomGraphOptions &o : feature_grid(400, 2200, 3)) {
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants) {
            for (int32_t precompute : {0, 1}) {
                SCOPED_TRACE(describe(o) + " variant " + std::to_string(variant) + " precompute " +
                             std::to_string(precompute));
                FitResult serial = run_fit(in, variant, precompute, orvik_fit, 12, 1e-10);
                for (int t : team_sizes()) {
                    SCOPED_TRACE("threads " + std::to_string(t));
                    set_team_size(t);
                    expect_same(serial, run_fit(in, variant, precompute, orvik_fit_omp, 12, 1e-10));
                }
            }
        }
    }
}

// Small graphs run without a team; sizes around the threshold either way.
TEST_F(ParallelFit, EqualsSerialOnSmallAndThresholdGraphs) {
    const int32_t sizes[][2] = {{0, 0}, {1, 0}, {5, 0}, {3, 2}, {30, 60}, {200, 1300}, {300, 1400}};
    for (const auto &size : sizes) {
        RandomGraphOptions o;
        o.n_vertices = size[0];
        o.n_edges = size[1];
        o.weights = o.duplicates = o.self_loops = o.mutual = size[1] > 0;
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants) {
            SCOPED_TRACE(describe(o) + " variant " + std::to_string(variant));
            FitResult serial = run_fit(in, variant, 0, orvik_fit, 40, 1e-9);
            for (int t : team_sizes()) {
                set_team_size(t);
                expect_same(serial, run_fit(in, variant, 0, orvik_fit_omp, 40, 1e-9));
            }
        }
    }
}

// More threads than edges: idle threads leave the largest real change.
TEST_F(ParallelFit, IdleThreadsLeaveTheDelta) {
    EdgeInput in = edges(3, {{0, 1}, {1, 2}});
    for (int t : team_sizes()) {
        set_team_size(t);
        FitResult r = run_fit(in, ORVIK_UNDIRECTED, 0, orvik_fit_omp, 100, 1e-6);
        EXPECT_EQ(r.iterations, 6);
        EXPECT_NEAR(r.edges[0], 1.658967, 1e-6);
    }
    EdgeInput empty = edges(4, {});
    FitResult r = run_fit(empty, ORVIK_UNDIRECTED, 0, orvik_fit_omp, 10, 1e-6);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.delta, 0.0);
}

TEST_F(ParallelFit, NonPositiveLimitRunsNoPass) {
    RandomGraphOptions o;
    o.n_vertices = 400;
    o.n_edges = 3000;
    EdgeInput in = random_graph(o);
    for (int32_t limit : {0, -3}) {
        GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
        int32_t it = 99;
        double delta = 7.0;
        orvik_fit_omp(g.get(), limit, 1e-6, &it, &delta);
        EXPECT_EQ(it, limit);
        EXPECT_EQ(delta, 7.0);
        EXPECT_EQ(g->edge_orvik[0], 1.0);
        EXPECT_EQ(g->vertex_orvik[0], 0.0);
    }
}

// Hubs with runs and common-neighbour lists past the local scratch array,
// plus a power-law-like tail, so the cost-balanced split is uneven.
TEST_F(ParallelFit, EqualsSerialWithLongRuns) {
    EdgeInput in;
    in.n_vertices = 6000;
    for (int32_t leaf = 2; leaf < 5200; ++leaf) {
        in.sources.push_back(leaf % 3 ? 0 : leaf);
        in.targets.push_back(leaf % 3 ? leaf : 0);
        in.sources.push_back(leaf);
        in.targets.push_back(1);
    }
    Rng rng(5);
    for (int32_t k = 0; k < 4000; ++k) {
        in.sources.push_back(static_cast<int32_t>(rng.below(6000)));
        in.targets.push_back(static_cast<int32_t>(rng.below(6000)));
    }
    for (int32_t variant : kVariants) {
        for (int32_t precompute : {0, 1}) {
            SCOPED_TRACE("variant " + std::to_string(variant) + " precompute " +
                         std::to_string(precompute));
            FitResult serial = run_fit(in, variant, precompute, orvik_fit, 8, 1e-12);
            for (int t : team_sizes()) {
                set_team_size(t);
                expect_same(serial, run_fit(in, variant, precompute, orvik_fit_omp, 8, 1e-12));
            }
        }
    }
}

#ifdef _OPENMP
int next_team_size() {
    int team = 0;
#  pragma omp parallel
    {
#  pragma omp single
        team = omp_get_num_threads();
    }
    return team;
}

// A fit must leave the caller's next parallel region its full team; a
// clause that asks for one thread on a serialised region would stick to it
// under libomp, and every later sweep or fit would run on one thread.
TEST_F(ParallelFit, FitsLeaveTheNextRegionItsTeam) {
    RandomGraphOptions o;
    o.n_vertices = 400;
    o.n_edges = 3000;
    const EdgeInput in = random_graph(o);
    set_team_size(3);
    for (orvik_fit_fn fit : {orvik_fit, orvik_fit_omp}) {
        for (int32_t precompute : {0, 1}) {
            GraphPtr g = build_graph(in, ORVIK_UNDIRECTED, precompute);
            ASSERT_TRUE(g);
            fit(g.get(), 3, 1e-9, nullptr, nullptr);
            EXPECT_EQ(next_team_size(), 3) << "precompute " << precompute;
        }
    }
}
#endif

// Precomputed pairs and the merge give the same terms, so the same bytes.
TEST(Precompute, SameResultsAsMerge) {
    for (const RandomGraphOptions &o : feature_grid(60, 300, 17)) {
        EdgeInput in = random_graph(o);
        for (int32_t variant : kVariants) {
            SCOPED_TRACE(describe(o) + " variant " + std::to_string(variant));
            expect_same(run_fit(in, variant, 0, orvik_fit, 50, 1e-10),
                        run_fit(in, variant, 1, orvik_fit, 50, 1e-10));
        }
    }
}

}  // namespace
