// The digests a sweep keeps of its sets: on every path (one set at a time
// or the lane fit, serial or parallel at 1, 2, 4 and 8 threads, sampled or
// not, one stride class at a time and merged as shards are) the records
// are the same, in enumeration order, and each is the digest of the values
// its set's row holds (a reference computed here from the rows a serial
// sweep lays out). A call that does not ask for digests keeps none.
//
// The drivers are hidden inside liborvik, so this program is linked with
// the static library, as test_sweep_tally.cpp is.
#include "orvik_digest.h"
#include "orvik_internal.h"
#include "orvik_lanes.h"
#include "orvik_sweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "orvik_test_util.h"
#include "test_engine_state.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;
using orvik_internal::sweep_kind;
using orvik_sweep::digest_record;

namespace {

struct Case {
    sweep_kind kind;
    int32_t k;
    int32_t n_samples;
    int32_t seed;
};

orvik_internal::sweep_request request(const Case &c, orvik_graph_t *g) {
    orvik_internal::sweep_request q;
    q.kind = c.kind;
    q.graph = g;
    q.k = c.k;
    q.max_iterations = 100;
    q.epsilon = kEps;
    q.n_samples = c.n_samples;
    q.seed = c.seed;
    q.wants.digests = true;
    return q;
}

// The serial sweep's rows (total x m, column-major) and its records: the
// reference digest of a row is that of its values that are not NaN (no
// value a fit of these graphs gives is NaN, so they are the deleted edges).
std::vector<digest_record> reference(const Case &c, const EdgeInput &in, int32_t variant) {
    GraphPtr g = build_graph(in, variant);
    const int64_t total = c.kind == sweep_kind::delta
                              ? orvik_delta_binom(g->n_vertices, c.k)
                              : orvik_nabla_perm_count(g->n_vertices, c.k);
    const int32_t m = g->n_edges;
    std::vector<double> columns(static_cast<size_t>(total * m > 0 ? total * m : 1));
    orvik_internal::sweep_request q = request(c, g.get());
    q.columns = columns.data();
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    std::free(r.flat);
    EXPECT_EQ(r.status, orvik_sweep::status_ok);
    std::vector<digest_record> want;
    std::vector<double> kept;
    for (const digest_record &rec : r.tally.digests.records) {
        kept.clear();
        for (int32_t e = 0; e < m; ++e) {
            const double v = columns[static_cast<size_t>(rec.index + total * e)];
            if (!std::isnan(v)) kept.push_back(v);
        }
        want.push_back(digest_record{
            rec.index, orvik_digest::digest_of(kept.data(), static_cast<int32_t>(kept.size()))});
    }
    return want;
}

void expect_same(const std::vector<digest_record> &got, const std::vector<digest_record> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].index, want[i].index) << "record " << i;
        ASSERT_EQ(got[i].digest, want[i].digest) << "set " << got[i].index;
    }
}

TEST(DigestSweep, EveryPathKeepsTheSameDigestsOfTheSetsRows) {
    RandomGraphOptions o;
    o.n_vertices = 12;
    o.n_edges = 30;
    o.seed = 5;
    o.weights = true;
    const EdgeInput in = random_graph(o);
    const Case cases[] = {
        {sweep_kind::delta, 1, 0, 0}, {sweep_kind::delta, 2, 0, 0}, {sweep_kind::delta, 3, 25, 3},
        {sweep_kind::nabla, 1, 0, 0}, {sweep_kind::nabla, 2, 0, 0}, {sweep_kind::nabla, 2, 30, 7},
        {sweep_kind::delta, 0, 0, 0}, {sweep_kind::delta, 11, 0, 0},  // k = 11 leaves no edge
    };
    const EngineState saved;
    for (int32_t variant : {ORVIK_UNDIRECTED, ORVIK_DIRECTED}) {
        for (const Case &c : cases) {
            const std::vector<digest_record> want = reference(c, in, variant);
            ASSERT_FALSE(want.empty()) << "k=" << c.k;
            for (orvik_core::LaneTarget target : {saved.target, orvik_core::LaneTarget::scalar}) {
                orvik_core::set_lane_target(target);
                for (int32_t threads : {1, 2, 4, 8}) {
                    SCOPED_TRACE(testing::Message()
                                 << "kind=" << static_cast<int>(c.kind) << " k=" << c.k
                                 << " n_samples=" << c.n_samples << " variant=" << variant
                                 << " lanes=" << orvik_core::lane_target_name(target)
                                 << " threads=" << threads);
                    GraphPtr g = build_graph(in, variant);
                    orvik_internal::sweep_request q = request(c, g.get());
                    q.parallel = true;
                    q.threads = threads;
                    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                    std::free(r.flat);
                    ASSERT_EQ(r.status, orvik_sweep::status_ok);
                    expect_same(r.tally.digests.records, want);
                }
                if (c.n_samples > 0) continue;  // stride classes draw samples of their own
                for (int32_t stride : {2, 3, 7}) {
                    SCOPED_TRACE(testing::Message() << "k=" << c.k << " stride=" << stride);
                    orvik_sweep::set_tally all;
                    for (int32_t offset = 0; offset < stride; ++offset) {
                        GraphPtr g = build_graph(in, variant);
                        orvik_internal::sweep_request q = request(c, g.get());
                        q.one_class = true;
                        q.offset = offset;
                        q.stride = stride;
                        orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                        std::free(r.flat);
                        ASSERT_EQ(r.status, orvik_sweep::status_ok);
                        all.merge(r.tally);
                    }
                    expect_same(all.digests.records, want);
                }
            }
        }
    }
}

// A ring's vertices are all alike: deleting any one leaves the same path,
// so every set of a Delta k = 1 sweep has one digest; deleting two
// neighbours or two vertices further apart does not.
TEST(DigestSweep, InterchangeableSetsShareADigestAndOthersDoNot) {
    std::vector<std::pair<int32_t, int32_t>> ring;
    for (int32_t i = 0; i < 9; ++i) ring.push_back({i, (i + 1) % 9});
    const EdgeInput in = edges(9, ring);
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    orvik_internal::sweep_result one = orvik_internal::run_sweep(
        request(Case{sweep_kind::delta, 1, 0, 0}, g.get()));
    std::free(one.flat);
    ASSERT_EQ(one.tally.digests.records.size(), 9u);
    for (const digest_record &r : one.tally.digests.records)
        EXPECT_EQ(r.digest, one.tally.digests.records[0].digest) << r.index;

    orvik_internal::sweep_result two = orvik_internal::run_sweep(
        request(Case{sweep_kind::delta, 2, 0, 0}, g.get()));
    std::free(two.flat);
    // Sets in lexicographic order: {0,1} (neighbours), {0,2}, ..., so the
    // first two sets are of different kinds and {0,1} and {0,8} alike.
    const std::vector<digest_record> &d = two.tally.digests.records;
    ASSERT_EQ(d.size(), 36u);
    EXPECT_NE(d[0].digest, d[1].digest);
    EXPECT_EQ(d[0].digest, d[7].digest);
}

TEST(DigestSweep, NoDigestsUnlessAskedFor) {
    const EdgeInput in = edges(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    orvik_internal::sweep_request q = request(Case{sweep_kind::nabla, 2, 0, 0}, g.get());
    q.wants.digests = false;
    q.parallel = true;
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    std::free(r.flat);
    EXPECT_TRUE(r.tally.digests.records.empty());
    EXPECT_EQ(r.tally.digests.records.capacity(), 0u);
}

}  // namespace
