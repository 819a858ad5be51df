// The interface the R binding reaches the library through (orvik_internal.h):
// the kinds table against the public counts, the sets of one stride class
// against the rows a shard really delivers, run_sweep of one class against
// the public strided routine byte for byte, the admission of a graph, and a
// team size asked of TeamScope that lasts for its scope alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvik_internal.h"
#include "orvik_omp.h"
#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;
using orvik_internal::sweep_kind;

namespace {

// A small graph with a triangle, a tail and an isolated pair: deleting
// vertices leaves subgraphs with and without edges.
EdgeInput small_graph() {
    return edges(7, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {3, 4}, {5, 6}});
}

// A row callback that ignores the set index and the row. The increment is plain, so rows must
// arrive one at a time, and ctx must point to an int64_t.
void count_row(void *ctx, int64_t, const double *) {
    ++*static_cast<int64_t *>(ctx);
}

TEST(KindsTable, NamesAndCountsAreThoseOfThePublicRoutines) {
    const orvik_internal::kind_traits *delta = orvik_internal::kind_named("delta");
    const orvik_internal::kind_traits *nabla = orvik_internal::kind_named("nabla");
    ASSERT_NE(delta, nullptr);
    ASSERT_NE(nabla, nullptr);
    EXPECT_EQ(delta->kind, sweep_kind::delta);
    EXPECT_EQ(nabla->kind, sweep_kind::nabla);
    // Only the exact spelling matches: case, a plural and a trailing blank each make the lookup
    // return null.
    for (const char *bad : {"", "Delta", "deltas", "nabla ", "both"})
        EXPECT_EQ(orvik_internal::kind_named(bad), nullptr) << bad;
    // The pairs include k above n, such as (0, 1) and (5, 30), and arguments as large as (70, 30).
    // Only agreement with the public routines is checked here, not the counts themselves.
    for (int32_t n : {0, 5, 40, 70})
        for (int32_t k : {0, 1, 3, 30}) {
            EXPECT_EQ(delta->count(n, k), orvik_delta_binom(n, k));
            EXPECT_EQ(nabla->count(n, k), orvik_nabla_perm_count(n, k));
        }
}

// What a shard of each class processes, counted by its row callback, is
// what sets_of_class predicts, or at most that with sampling (the binding
// sizes its row buffers by it, so a count past it would overrun them).
TEST(SetsOfClass, MatchesTheRowsAShardDelivers) {
    const GraphPtr g = build_graph(small_graph(), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    struct Case {
        sweep_kind kind;
        int32_t k, n_samples, offset, stride;
    };
    // The fields are kind, k, samples, offset and stride. Several cases take the last class, where
    // offset is stride - 1 (2 mod 3, 4 mod 5, 6 mod 7), the place where a rounding slip in the
    // prediction would show.
    const Case cases[] = {
        {sweep_kind::delta, 2, 0, 0, 1}, {sweep_kind::delta, 2, 0, 2, 3},
        {sweep_kind::delta, 2, 3, 1, 4}, {sweep_kind::delta, 3, 50, 0, 2},
        {sweep_kind::nabla, 2, 0, 4, 5}, {sweep_kind::nabla, 2, 4, 0, 3},
        {sweep_kind::delta, 1, 0, 6, 7}, {sweep_kind::delta, 1, 0, 0, 9},
    };
    for (const Case &c : cases) {
        // The 7 is the vertex count of small_graph and has to change with it.
        const int64_t total = orvik_internal::traits_of(c.kind).count(7, c.k);
        orvik_internal::sweep_request q;
        q.kind = c.kind;
        q.graph = g.get();
        q.k = c.k;
        q.max_iterations = kMaxIter;
        q.epsilon = kEps;
        q.n_samples = c.n_samples;
        q.seed = 11;
        q.one_class = true;
        q.offset = c.offset;
        q.stride = c.stride;
        int64_t rows = 0;
        q.rows = count_row;
        // The counter is borrowed through ctx, so it must live until run_sweep returns; a new one
        // per case keeps the counts apart.
        q.ctx = &rows;
        const orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
        // Only the row count matters here, but the caller owns the histogram and has to free it.
        std::free(r.flat);
        EXPECT_EQ(r.status, orvik_internal::status_ok);
        // The total covers the sets of the whole sweep, not just those of the class that was run.
        EXPECT_EQ(r.total, total);
        // draws that coincide are fitted once, so with sampling it is a bound
        const int64_t bound = orvik_internal::sets_of_class(total, c.n_samples, c.offset, c.stride);
        // Without sampling the prediction must be exact: too low would overrun a buffer sized by
        // it, too high would leave rows unfilled.
        if (c.n_samples > 0)
            EXPECT_LE(rows, bound) << "k " << c.k << " class " << c.offset << " mod " << c.stride;
        else
            EXPECT_EQ(rows, bound) << "k " << c.k << " class " << c.offset << " mod " << c.stride;
    }
    // With stride 3 the classes are 0, 1 and 2, so offset 3 holds nothing. A negative offset, a
    // zero stride and a negative total also give 0, without dividing by that zero stride.
    EXPECT_EQ(orvik_internal::sets_of_class(10, 0, 3, 3), 0);
    EXPECT_EQ(orvik_internal::sets_of_class(10, 0, -1, 3), 0);
    EXPECT_EQ(orvik_internal::sets_of_class(10, 0, 0, 0), 0);
    EXPECT_EQ(orvik_internal::sets_of_class(-1, 0, 0, 1), 0);
}

TEST(RunSweep, OneClassHasThePublicStridedRoutinesBytes) {
    const GraphPtr g = build_graph(small_graph(), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
        const flat_sweep_fn routine =
            kind == sweep_kind::delta ? orvik_delta_fit_strided_flat : orvik_nabla_fit_strided_flat;
        int32_t length = 0;
        int64_t total = 0;
        // No sampling, seed 1, no row matrix, class 1 of 3. The request below has to describe the
        // same sweep; it leaves n_samples and rows at their defaults, which stand for none.
        double *flat = routine(g.get(), 2, kMaxIter, kEps, 0, 1, &length, 0, nullptr, &total, 1, 3);
        const Result want = capture(flat, length, nullptr, total, g->n_edges);
        orvik_internal::sweep_request q;
        q.kind = kind;
        q.graph = g.get();
        q.k = 2;
        q.max_iterations = kMaxIter;
        q.epsilon = kEps;
        q.seed = 1;
        q.one_class = true;
        q.offset = 1;
        q.stride = 3;
        const orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
        const Result got = capture(r.flat, r.length, nullptr, r.total, g->n_edges);
        EXPECT_EQ(got.total, want.total);
        // Fatal on a mismatch, because same_bits reads this many words from both arrays.
        ASSERT_EQ(got.flat.size(), want.flat.size());
        // Compared as bits, since the count words hold integers and == would treat NaN and signed
        // zeros wrongly.
        EXPECT_TRUE(same_bits(got.flat.data(), want.flat.data(), got.flat.size()));
    }
}

TEST(RunSweep, ARefusedHistogramSaysWhy) {
    const GraphPtr g = build_graph(small_graph(), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    // A whole sweep and a single class must both report the refusal, so each value of one_class is
    // tried.
    for (bool one_class : {false, true}) {
        orvik_internal::sweep_request q;
        q.graph = g.get();
        q.k = 2;
        q.max_iterations = kMaxIter;
        q.epsilon = kEps;
        q.one_class = one_class;
        // Room for a single histogram entry. The sweep yields more than one distinct value, so it
        // must end with a null histogram and a status that tells this apart from an empty result.
        q.max_entries = 1;
        const orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
        EXPECT_EQ(r.flat, nullptr);
        EXPECT_EQ(r.status, orvik_internal::status_too_many_values) << one_class;
    }
}

TEST(Admission, ASmallGraphIsAdmittedAndAHugeOneRefusedWithItsFigures) {
    const EdgeInput in = small_graph();
    const orvik_internal::admission small =
        orvik_internal::admit_graph(in.n_vertices, in.n_edges(), in.sources.data(),
                                    in.targets.data(), ORVIK_UNDIRECTED, false, false, 1);
    EXPECT_EQ(small.outcome, orvik_internal::verdict::admitted);
    EXPECT_FALSE(small.count_pairs);
    const orvik_internal::memory_probe memory = orvik_internal::process_memory();
    // A negative figure means the memory could not be read; there is then nothing to compare a
    // refusal with.
    if (memory.available < 0) GTEST_SKIP() << "the process's memory is not known here";
    // 2^31 - 1 vertices need 16 bytes each at least: past any machine's memory
    const std::vector<int32_t> one = {0};
    // One self-loop on vertex 0, with the same array as sources and targets, keeps the edges
    // negligible: the vertices alone need about 34 GB (2147483647 * 16 bytes).
    const orvik_internal::admission huge = orvik_internal::admit_graph(
        INT32_MAX, 1, one.data(), one.data(), ORVIK_UNDIRECTED, false, false, 0);
    // A machine with more memory than that may rightly admit the graph, so the test skips instead
    // of failing.
    if (huge.outcome == orvik_internal::verdict::admitted) GTEST_SKIP() << "a very large machine";
    EXPECT_EQ(huge.outcome, orvik_internal::verdict::too_large);
    EXPECT_GT(huge.needed, huge.available);
    // The verdict must carry the figure and limit name that process_memory gave, so a message
    // built from it names the limit that applied.
    EXPECT_EQ(huge.available, memory.available);
    EXPECT_STREQ(huge.limit, memory.limit);
}

// The two records differ only in build_graph's last argument, 0 against 1. admit_pairs adds to the
// first what the second had from the start, after which both must fit to the same bits.
TEST(Admission, PairsAddedAfterwardsGiveThePrecomputedRecordsFit) {
    const EdgeInput in = small_graph();
    GraphPtr later = build_graph(in, ORVIK_DIRECTED, 0);
    const GraphPtr built = build_graph(in, ORVIK_DIRECTED, 1);
    ASSERT_TRUE(later);
    ASSERT_TRUE(built);
    const orvik_internal::admission first =
        orvik_internal::admit_graph(in.n_vertices, in.n_edges(), in.sources.data(),
                                    in.targets.data(), ORVIK_DIRECTED, false, false, 1);
    // Takes the verdict of the first admission, so admit_graph has to run before it.
    const orvik_internal::admission second =
        orvik_internal::admit_pairs(later.get(), false, false, first);
    ASSERT_EQ(second.outcome, orvik_internal::verdict::admitted);
    // Fitting comes after admit_pairs, so that this fit uses the added pairs. Each fit leaves its
    // result in the record's edge_orvik, and the two null outputs are optional.
    orvik_fit(later.get(), kMaxIter, kEps, nullptr, nullptr);
    orvik_fit(built.get(), kMaxIter, kEps, nullptr, nullptr);
    EXPECT_TRUE(same_bits(later->edge_orvik, built->edge_orvik, in.sources.size()));
}

TEST(Admission, OverflowingEffectiveWeightsAreFound) {
    EdgeInput in = small_graph();
    in.has_weights = true;
    in.weights.assign(in.sources.size(), 1.0);
    // The weight itself is finite, but 2 * 1.5e308 = 3e308 is past the largest double, about
    // 1.8e308.
    in.weights[3] = 1.5e308;  // 2w overflows undirected
    const GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    EXPECT_FALSE(orvik_internal::effective_weights_finite(g.get(), in.weights.data()));
    // The copy still holds 1.5e308 at index 3, so a single non-finite input weight is enough to
    // turn the whole answer to true.
    std::vector<double> with_inf = in.weights;
    with_inf[0] = HUGE_VAL;  // a weight that is not finite is the caller's, not an overflow
    EXPECT_TRUE(orvik_internal::effective_weights_finite(g.get(), with_inf.data()));
    // Null stands for no input weights, so there is nothing to report even though g was built with
    // the overflowing one.
    EXPECT_TRUE(orvik_internal::effective_weights_finite(g.get(), nullptr));
}

// A negative result means unknown, which keeps it apart from a full disk at 0.
TEST(Admission, FreeDiskSpaceIsReadForAPathAndUnknownForNone) {
    EXPECT_GT(orvik_internal::free_disk_bytes("."), 0.0);
    EXPECT_LT(orvik_internal::free_disk_bytes("/nonexistent/orvik/admission"), 0.0);
    EXPECT_LT(orvik_internal::free_disk_bytes(nullptr), 0.0);
}

TEST(TeamScope, AWantedTeamSizeLastsForTheScopeAlone) {
#ifndef _OPENMP
    GTEST_SKIP() << "built without OpenMP";
#else
    const int before = omp_get_max_threads();
    {
        // The object needs a name: an unnamed temporary would be destroyed at the semicolon and
        // the size restored before the check.
        const orvik_omp::TeamScope team(false, 3);
        EXPECT_EQ(omp_get_max_threads(), 3);
    }
    EXPECT_EQ(omp_get_max_threads(), before);
    {
        const orvik_omp::TeamScope team(false, 0);
        // A wanted size of 0 leaves the current setting alone.
        EXPECT_EQ(omp_get_max_threads(), before);
    }
    EXPECT_EQ(omp_get_max_threads(), before);
#endif
}

}  // namespace
