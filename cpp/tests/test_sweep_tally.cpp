// The tally a sweep keeps of its sets: how many did not converge and the
// most passes one took, against a reference that refits every set pass by
// pass (each pass a call of orvik_fit with one pass, which continues from
// the values the last one left) and stops at the first whose change falls
// below the tolerance. The engine's paths (one set at a time or the lane
// fit, serial, parallel at 1, 2, 4 and 8 threads, sampled or not, one
// stride class at a time) must all agree with it.
//
// The drivers are hidden inside liborvik, so this program is linked with
// the static library, as test_sweep_into.cpp is.
#include "orvik_internal.h"
#include "orvik_lanes.h"
#include "orvik_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "orvik_test_util.h"
#include "test_engine_state.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;
using orvik_internal::sweep_kind;

namespace {

struct Outcome {
    int64_t unconverged = 0;
    int32_t max_passes = 0;
    int64_t sets = 0;
};

// The fit the reference sweeps run: pass by pass, each set's passes and
// convergence read from the change orvik_fit reports. Serial only.
Outcome &reference_outcome() {
    static Outcome o;
    return o;
}

void pass_by_pass_fit(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *it,
                      double *) {
    int32_t passes = 0;
    bool converged = false;
    while (passes < max_iterations && !converged) {
        double change = 0.0;
        orvik_fit(g, 1, epsilon, nullptr, &change);
        ++passes;
        converged = change < epsilon;
    }
    Outcome &o = reference_outcome();
    ++o.sets;
    o.unconverged += converged ? 0 : 1;
    o.max_passes = std::max(o.max_passes, passes);
    if (it) *it = converged ? passes - 1 : max_iterations;
}

using impl_fn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t, int32_t *,
                            int32_t, double **, int64_t *, orvik_fit_fn, int32_t, int32_t);

struct Family {
    const char *name;
    sweep_kind kind;
    impl_fn impl;
};

const Family kFamilies[] = {
    {"delta", sweep_kind::delta, orvik_delta_fit_impl_flat},
    {"nabla", sweep_kind::nabla, orvik_nabla_fit_impl_flat},
};

Outcome reference(const Family &f, orvik_graph_t *g, int32_t k, int32_t max_iter, int32_t n_samples,
                  int32_t seed) {
    reference_outcome() = Outcome();
    int32_t length = 0;
    int64_t total = 0;
    std::free(f.impl(g, k, max_iter, kEps, n_samples, seed, &length, 0, nullptr, &total,
                     pass_by_pass_fit, 0, 1));
    return reference_outcome();
}

orvik_internal::sweep_request request(const Family &f, orvik_graph_t *g, int32_t k,
                                      int32_t max_iter, int32_t n_samples, int32_t seed) {
    orvik_internal::sweep_request q;
    q.kind = f.kind;
    q.graph = g;
    q.k = k;
    q.max_iterations = max_iter;
    q.epsilon = kEps;
    q.n_samples = n_samples;
    q.seed = seed;
    return q;
}

orvik_internal::sweep_result run(const Family &f, orvik_graph_t *g, int32_t k, int32_t max_iter,
                                 int32_t n_samples, int32_t seed, bool parallel, int32_t threads) {
    orvik_internal::sweep_request q = request(f, g, k, max_iter, n_samples, seed);
    q.parallel = parallel;
    q.threads = threads;
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    std::free(r.flat);
    return r;
}

// A class-by-class sweep: the classes' tallies merged as shards are.
orvik_sweep::set_tally run_classes(const Family &f, orvik_graph_t *g, int32_t k, int32_t max_iter,
                                   int32_t n_samples, int32_t seed, int32_t stride) {
    orvik_sweep::set_tally all;
    for (int32_t offset = 0; offset < stride; ++offset) {
        orvik_internal::sweep_request q = request(f, g, k, max_iter, n_samples, seed);
        q.one_class = true;
        q.offset = offset;
        q.stride = stride;
        orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
        std::free(r.flat);
        EXPECT_EQ(r.status, orvik_sweep::status_ok);
        all.merge(r.tally);
    }
    return all;
}

TEST(SweepTally, CountsTheSetsThatDidNotConvergeOnEveryPath) {
    RandomGraphOptions o;
    o.n_vertices = 11;
    o.n_edges = 26;
    o.seed = 3;
    o.weights = true;
    const EdgeInput in = random_graph(o);
    const struct {
        int32_t k, max_iter, n_samples, seed;
    } cases[] = {{1, 1, 0, 0},    {1, 26, 0, 0},   {2, 24, 0, 0}, {2, 28, 0, 0},
                 {2, 26, 9, 4},   {3, 25, 40, 2},  {2, 200, 0, 0}, {0, 3, 0, 0},
                 {12, 5, 0, 0}};
    const EngineState saved;
    bool some_but_not_all = false;
    for (const Family &f : kFamilies) {
        for (const auto &c : cases) {
            GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
            const Outcome want = reference(f, g.get(), c.k, c.max_iter, c.n_samples, c.seed);
            some_but_not_all =
                some_but_not_all || (want.unconverged > 0 && want.unconverged < want.sets);
            for (orvik_core::LaneTarget target :
                 {saved.target, orvik_core::LaneTarget::scalar}) {
                orvik_core::set_lane_target(target);
                for (int32_t threads : {1, 2, 4, 8}) {
                    for (bool parallel : {false, true}) {
                        if (!parallel && threads > 1) continue;
                        SCOPED_TRACE(testing::Message()
                                     << f.name << " k=" << c.k << " max_iter=" << c.max_iter
                                     << " n_samples=" << c.n_samples << " lanes="
                                     << orvik_core::lane_target_name(target)
                                     << " threads=" << threads << " parallel=" << parallel);
                        GraphPtr fresh = build_graph(in, ORVIK_UNDIRECTED);
                        const orvik_internal::sweep_result r = run(
                            f, fresh.get(), c.k, c.max_iter, c.n_samples, c.seed, parallel, threads);
                        EXPECT_EQ(r.status, orvik_sweep::status_ok);
                        EXPECT_EQ(r.tally.convergence.unconverged, want.unconverged);
                        EXPECT_EQ(r.tally.convergence.max_passes, want.max_passes);
                    }
                }
                for (int32_t stride : {1, 3, 4}) {
                    SCOPED_TRACE(testing::Message() << f.name << " k=" << c.k << " stride="
                                                    << stride << " n_samples=" << c.n_samples);
                    if (c.n_samples > 0 && stride > 1) continue;  // classes draw their own
                    GraphPtr fresh = build_graph(in, ORVIK_UNDIRECTED);
                    const orvik_sweep::set_tally t = run_classes(
                        f, fresh.get(), c.k, c.max_iter, c.n_samples, c.seed, stride);
                    EXPECT_EQ(t.convergence.unconverged, want.unconverged);
                    EXPECT_EQ(t.convergence.max_passes, want.max_passes);
                }
            }
        }
    }
    EXPECT_TRUE(some_but_not_all) << "no case tells sets apart by their convergence";
}

// A set that leaves no edge is not fitted: it neither fails to converge
// nor takes a pass.
TEST(SweepTally, ASetWithoutEdgesIsNotCounted) {
    const EdgeInput star = edges(4, {{0, 1}, {0, 2}, {0, 3}});
    GraphPtr g = build_graph(star, ORVIK_UNDIRECTED);
    // Deleting vertex 0 leaves no edge; the other sets keep two.
    const orvik_internal::sweep_result r = run(kFamilies[0], g.get(), 1, 1, 0, 0, false, 1);
    EXPECT_EQ(r.tally.convergence.unconverged, 3);
    EXPECT_EQ(r.tally.convergence.max_passes, 1);
}

}  // namespace
