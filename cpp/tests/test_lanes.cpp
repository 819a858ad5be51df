// The lane fit against the scalar fit, bit for bit, on every vector target
// this CPU runs: lane by lane on random graphs of every variant (weights,
// vertex weights, hubs whose sums pass the sorting networks, isolated
// vertices, zero, negative, infinite and NaN weights, lanes that converge
// on very different passes), and whole nabla sweeps (histogram and rows,
// sampled and strided, serial and parallel) against the sweep that builds
// every tuple graph afresh and fits it with orvik_fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orvik_lanes.h"
#include "orvik_test_util.h"
#include "test_engine_state.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;
using orvik_core::kLanes;
using orvik_core::LaneFit;
using orvik_core::LaneTarget;

namespace {

constexpr LaneTarget kVectorTargets[] = {LaneTarget::sse2, LaneTarget::avx2, LaneTarget::avx512};

// Runs body once per vector target the CPU has, with that target chosen,
// and puts the process's choice back after.
template <class Body>
void for_each_target(Body &&body) {
    const EngineState saved;
    for (LaneTarget t : kVectorTargets) {
        if (!orvik_core::set_lane_target(t)) continue;
        SCOPED_TRACE(orvik_core::lane_target_name(t));
        body(t);
    }
}

// Vertex weights a lane may get: ordinary ones, and the corners where a
// norm is zero, negative under the root, infinite or NaN.
double lane_weight(Rng &rng) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    static const double special[] = {0.0, -0.0, -1.0, -0.25, 1e-300, 1e300, inf, -inf, nan, 1.0};
    if (rng.chance(0.85)) return uniform_weight(rng);
    return special[rng.below(sizeof special / sizeof special[0])];
}

// Edge weights with the same corners, on a few edges of a graph.
void spoil_edge_weights(EdgeInput &in, Rng &rng) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    static const double special[] = {0.0, -0.0, -2.0, 1e300, nan};
    in.has_weights = true;
    in.weights.resize(in.sources.size(), 1.0);
    for (double &w : in.weights)
        if (rng.chance(0.05)) w = special[rng.below(sizeof special / sizeof special[0])];
}

// A star around vertex 0 with more leaves than the sorting networks take,
// some leaves linked in pairs, and a few isolated vertices at the end.
EdgeInput hub_graph(int32_t leaves) {
    EdgeInput in;
    in.n_vertices = leaves + 4;
    for (int32_t v = 1; v <= leaves; ++v) {
        in.sources.push_back(0);
        in.targets.push_back(v);
        if (v % 3 == 0) {
            in.sources.push_back(v);
            in.targets.push_back(v - 1);
        }
    }
    return in;
}

struct FitCase {
    int32_t max_iterations;
    double epsilon;
};

// Fits kLanes weight vectors of the structure of in by the lane fit and
// each one by orvik_fit on its own record; expects the same bits.
void expect_lanes_match(const EdgeInput &in, int32_t variant, int32_t precompute, Rng &rng,
                        const FitCase &fc, const std::string &what) {
    GraphPtr structure = build_graph(in, variant, precompute);
    if (!structure) return;  // an input the graph core refuses has no fit to compare
    std::vector<std::vector<double>> weights(kLanes);
    for (auto &w : weights) {
        w.resize(static_cast<size_t>(in.n_vertices));
        // Some lanes are the record's own weights, so lanes converge apart.
        const bool plain = rng.chance(0.3);
        for (int32_t v = 0; v < in.n_vertices; ++v)
            w[v] = plain ? structure->vertex_weights[v] : lane_weight(rng);
    }
    const int32_t lanes = 1 + static_cast<int32_t>(rng.below(kLanes));
    LaneFit fit;
    ASSERT_TRUE(fit.prepare(structure.get()));
    fit.reset_weights();
    for (int32_t l = 0; l < lanes; ++l)
        for (int32_t v = 0; v < in.n_vertices; ++v) fit.set_weight(l, v, weights[l][v]);
    fit.fit(lanes, fc.max_iterations, fc.epsilon);
    for (int32_t l = 0; l < lanes; ++l) {
        EdgeInput own = in;
        own.has_vertex_weights = true;
        own.vertex_weights = weights[l];
        GraphPtr g = build_graph(own, variant, precompute);
        ASSERT_TRUE(g);
        orvik_fit(g.get(), fc.max_iterations, fc.epsilon, nullptr, nullptr);
        std::vector<double> row(static_cast<size_t>(g->n_edges));
        fit.copy_row(l, row.data());
        ASSERT_TRUE(same_bits(row.data(), g->edge_orvik, row.size()))
            << what << " lane " << l << " of " << lanes;
    }
}

const FitCase kFitCases[] = {{100, 1e-9}, {1, 1e-9}, {4, 0.0}, {100, 1e-3}, {30, 0.5}};

TEST(LaneFit, EveryLaneIsTheScalarFitOnRandomGraphs) {
    for_each_target([](LaneTarget) {
        Rng rng(2024);
        for (const int32_t variant : kVariants) {
            for (const int32_t precompute : {0, 1}) {
                for (const auto &o : feature_grid(24, 60, 11 + variant)) {
                    EdgeInput in = random_graph(o);
                    const FitCase &fc = kFitCases[rng.below(5)];
                    const std::string what = describe(o) + " variant " + std::to_string(variant) +
                                             " pc " + std::to_string(precompute);
                    expect_lanes_match(in, variant, precompute, rng, fc, what);
                    if (rng.chance(0.5)) {
                        spoil_edge_weights(in, rng);
                        expect_lanes_match(in, variant, precompute, rng, fc, what + " spoiled");
                    }
                }
            }
        }
    });
}

TEST(LaneFit, SumsLongerThanTheNetworksAndIsolatedVertices) {
    for_each_target([](LaneTarget) {
        Rng rng(7);
        for (const int32_t leaves : {62, 63, 64, 65, 130}) {
            for (const int32_t variant : kVariants) {
                for (const int32_t precompute : {0, 1}) {
                    expect_lanes_match(hub_graph(leaves), variant, precompute, rng, kFitCases[0],
                                       "hub " + std::to_string(leaves));
                }
            }
        }
    });
}

TEST(LaneFit, DenseGraphsOfManySizes) {
    for_each_target([](LaneTarget) {
        Rng rng(99);
        for (int32_t n = 1; n <= 28; ++n) {
            RandomGraphOptions o;
            o.n_vertices = n;
            o.n_edges = n * (n - 1) / 3;
            o.seed = static_cast<uint64_t>(n);
            o.weights = n % 2 == 0;
            for (const int32_t variant : kVariants)
                expect_lanes_match(random_graph(o), variant, n % 3 == 0, rng, kFitCases[0],
                                   describe(o));
        }
    });
}

// ----------------------------------------------------------- whole sweeps

// The reference sweeps: a fresh record per set, fitted by orvik_fit (a fit
// routine other than orvik_fit itself keeps a sweep off the lane fit).
void literal_fit(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *it, double *d) {
    orvik_fit(g, max_iterations, epsilon, it, d);
}

double *nabla_reference(orvik_graph_t *g, int32_t k, int32_t mi, double eps, int32_t ns,
                        int32_t seed, int32_t *hs, int32_t keep, double **ms, int64_t *num,
                        int32_t offset, int32_t stride) {
    return orvik_nabla_fit_impl_flat(g, k, mi, eps, ns, seed, hs, keep, ms, num, literal_fit,
                                     offset, stride);
}

double *delta_reference(orvik_graph_t *g, int32_t k, int32_t mi, double eps, int32_t ns,
                        int32_t seed, int32_t *hs, int32_t keep, double **ms, int64_t *num,
                        int32_t offset, int32_t stride) {
    return orvik_delta_fit_impl_flat(g, k, mi, eps, ns, seed, hs, keep, ms, num, literal_fit,
                                     offset, stride);
}

struct Family {
    const char *name;
    flat_sweep_fn serial, parallel, reference;
};

const Family kFamilies[] = {
    {"delta", orvik_delta_fit_strided_flat, orvik_delta_fit_omp_strided_flat, delta_reference},
    {"nabla", orvik_nabla_fit_strided_flat, orvik_nabla_fit_omp_strided_flat, nabla_reference},
};

// k, samples, seed, offset, stride, histogram, matrix.
const Call kSweepCalls[] = {
    {1, 0, 0, 0, 1, true, true},  {2, 0, 0, 0, 1, true, true},  {2, 0, 0, 1, 3, true, true},
    {2, 13, 5, 0, 1, true, true}, {3, 0, 0, 0, 1, true, false}, {2, 9, 1, 2, 4, true, true},
};

// The parallel routine's reference is the same routine fitting one set at
// a time: with sampling, its threads draw their own classes' samples.
Result one_at_a_time(flat_sweep_fn fn, orvik_graph_t *g, const Call &c, LaneTarget restore) {
    orvik_core::set_lane_target(LaneTarget::scalar);
    Result r = run(fn, g, c);
    orvik_core::set_lane_target(restore);
    return r;
}

void expect_sweeps_match(orvik_graph_t *g, const Call &c, LaneTarget t, const std::string &what) {
    for (const Family &f : kFamilies) {
        const std::string name = what + " " + f.name + " k" + std::to_string(c.k);
        const Result want = run(f.reference, g, c);
        expect_same(run(f.serial, g, c), want, (name + " serial").c_str());
        expect_same(run(f.parallel, g, c), one_at_a_time(f.parallel, g, c, t),
                    (name + " parallel").c_str());
        if (c.n_samples == 0)
            expect_same(run(f.parallel, g, c), want, (name + " parallel, every set").c_str());
    }
}

TEST(LaneSweep, RowsAndHistogramsAreTheScalarOnesOnRandomGraphs) {
    for_each_target([](LaneTarget t) {
        Rng rng(31);
        for (const int32_t variant : kVariants) {
            for (const int32_t precompute : {0, 1}) {
                for (const auto &o : feature_grid(9, 18, 40 + variant)) {
                    EdgeInput in = random_graph(o);
                    if (rng.chance(0.3)) spoil_edge_weights(in, rng);
                    GraphPtr g = build_graph(in, variant, precompute);
                    if (!g) continue;
                    const Call &c = kSweepCalls[rng.below(sizeof kSweepCalls / sizeof(Call))];
                    expect_sweeps_match(g.get(), c, t,
                                        describe(o) + " variant " + std::to_string(variant) +
                                            " pc " + std::to_string(precompute));
                }
            }
        }
    });
}

// Small graphs whose weights overflow, are infinite, zero, negative,
// subnormal or NaN: a deleted edge's +0.0 term turns some of their sums
// into NaN (inf - inf in the compensation), so those sets must be fitted
// on their own. Without that fallback this finds mismatches within a few
// hundred graphs.
constexpr int32_t kSpecialGraphs = 1500;

TEST(LaneSweep, SpecialWeightsAreFittedExactly) {
    const double inf = std::numeric_limits<double>::infinity();
    const double special[] = {-inf, -1e308, 2.0, 0.5, -1.0, 1e308, inf, 0.0, -0.0, 1e-310,
                              std::numeric_limits<double>::quiet_NaN()};
    for_each_target([&](LaneTarget t) {
        Rng rng(5);
        for (int32_t it = 0; it < kSpecialGraphs; ++it) {
            RandomGraphOptions o;
            o.n_vertices = 5 + static_cast<int32_t>(rng.below(4));
            o.n_edges = 4 + static_cast<int32_t>(rng.below(10));
            o.seed = static_cast<uint64_t>(it);
            o.mutual = rng.chance(0.3);
            o.self_loops = rng.chance(0.3);
            EdgeInput in = random_graph(o);
            in.has_weights = true;
            in.weights.assign(in.sources.size(), 1.0);
            for (double &w : in.weights)
                if (rng.chance(0.4)) w = special[rng.below(sizeof special / sizeof special[0])];
            const int32_t variant = kVariants.codes[rng.below(kVariantCount)];
            GraphPtr g = build_graph(in, variant, it % 2);
            if (!g) continue;
            const Call c{1 + static_cast<int32_t>(rng.below(2)), 0, 0, 0, 1, true, true};
            const std::string what = describe(o) + " variant " + std::to_string(variant);
            for (const Family &f : kFamilies) {
                expect_same(run(f.serial, g.get(), c), run(f.reference, g.get(), c),
                            (what + " " + f.name).c_str());
            }
        }
        (void)t;
    });
}

TEST(LaneSweep, SumsLongerThanTheNetworks) {
    for_each_target([](LaneTarget t) {
        for (const int32_t variant : kVariants) {
            GraphPtr hub = build_graph(hub_graph(66), variant, 1);
            ASSERT_TRUE(hub);
            expect_sweeps_match(hub.get(), kSweepCalls[0], t, "hub");
            expect_sweeps_match(hub.get(), kSweepCalls[3], t, "hub");
        }
    });
}

// ------------------------------------------------------------- dispatch

TEST(LaneTargets, OnlyWhatTheCpuRunsIsChosen) {
    EXPECT_TRUE(orvik_core::lane_target_supported(orvik_core::lane_target()));
    EXPECT_TRUE(orvik_core::lane_target_supported(LaneTarget::scalar));
    EXPECT_TRUE(orvik_core::lane_target_supported(LaneTarget::sse2));
    const EngineState saved;
    const LaneTarget before = saved.target;
    for (LaneTarget t : kVectorTargets) {
        EXPECT_EQ(orvik_core::set_lane_target(t), orvik_core::lane_target_supported(t));
        EXPECT_TRUE(orvik_core::lane_target_supported(orvik_core::lane_target()));
    }
    // ORVIK_LANES, when set, names the target the process started with.
    const char *asked = std::getenv("ORVIK_LANES");
    if (asked) {
        for (LaneTarget t : {LaneTarget::scalar, LaneTarget::sse2, LaneTarget::avx2,
                             LaneTarget::avx512}) {
            if (std::strcmp(asked, orvik_core::lane_target_name(t)) == 0 &&
                orvik_core::lane_target_supported(t))
                EXPECT_EQ(before, t);
        }
    }
    std::printf("lane target: %s\n", orvik_core::lane_target_name(before));
}

}  // namespace

// Sweeps with enough sets that the parallel driver cuts them into more
// classes than threads, which the threads take as they come: every set is
// still fitted once, its row lands in its own place and the histogram has
// the serial bytes, whole and strided, at every team size of the run.
TEST(LaneSweep, SweepsCutIntoMoreClassesThanThreadsKeepTheSerialBytes) {
    RandomGraphOptions o;
    o.n_vertices = 40;
    o.n_edges = 110;
    o.seed = 12;
    o.weights = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED, 1);
    ASSERT_TRUE(g);
    // k, samples, seed, offset, stride, histogram, matrix.
    const Call calls[] = {{2, 0, 0, 0, 1, true, true}, {2, 0, 0, 1, 3, true, true}};
    for_each_target([&](LaneTarget t) {
        for (const Family &f : kFamilies) {
            for (const Call &c : calls) {
                const std::string name = std::string(f.name) + " on " +
                                         orvik_core::lane_target_name(t) + " stride " +
                                         std::to_string(c.stride);
                expect_same(run(f.parallel, g.get(), c), run(f.serial, g.get(), c), name.c_str());
            }
        }
    });
}
