// The binding's whole-sweep driver (orvik_sweep::sweep_into) against the
// serial public routines, byte for byte: histogram, the column-major matrix
// against the row-major one, the count, with and without sampling, at the
// thread count ctest sets and at 1, 2, 4 and 8 set here; and the status it
// reports when a histogram cannot be had.
//
// The driver is hidden inside liborvik, so this program is linked with the
// static library, as test_sweep_rows.cpp is.
#include "orvik_internal.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvik_omp.h"
#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;

namespace {

// Each test builds a small graph, runs the driver on it and compares outputs or status codes. Most
// runs go through run_into, which prepares the output buffers and turns the matrix round; tests
// that need a progress hook or a null graph fill the request themselves. A family pairs an engine
// with the serial routine that serves as its reference, so one loop body covers both kinds of
// sweep. The OpenMP team size is shared state that outlives a call, so tests that change it save
// the old value first and put it back after their loops.
struct Family {
    const char *name;
    // This is a function, not an object: the table stores just its address, and the engine is
    // fetched when a test calls it.
    const orvik_sweep::family &(*engine)();
    flat_sweep_fn serial;
};

// A row added here is picked up by the tests that loop over families. The null graph test names
// the delta engine directly.
const Family kFamilies[] = {
    {"delta", orvik_sweep::delta_engine, orvik_delta_fit_strided_flat},
    {"nabla", orvik_sweep::nabla_engine, orvik_nabla_fit_strided_flat},
};

// The current maximum comes first, then those of 1, 2, 4 and 8 not already listed: a maximum of 4
// gives 4, 1, 2, 8. The list depends on the team size at the moment of the call. A range-for
// evaluates it once, before its body starts changing the team.
std::vector<int> team_sizes() {
    std::vector<int> sizes{omp_get_max_threads()};
#ifdef _OPENMP
    for (int t : {1, 2, 4, 8})
        if (std::find(sizes.begin(), sizes.end(), t) == sizes.end()) sizes.push_back(t);
#endif
    return sizes;
}

// Nothing is restored here; the caller keeps the earlier size. Without OpenMP the call does
// nothing.
void set_team(int t) {
#ifdef _OPENMP
    omp_set_num_threads(t);
#else
    (void)t;
#endif
}

// What the driver gives, with the matrix turned row-major for comparison.
struct Into {
    int32_t status = -1;
    Result result;
};

// The graph must not be null, since its edge and vertex counts size the buffer before the driver
// runs. A histogram entry takes two doubles, so the default limit of 1073741823 entries means at
// most 2147483646 values, which still fits the int32_t length.
Into run_into(const Family &f, orvik_graph_t *g, const Call &c, bool parallel,
              int64_t max_entries = INT32_MAX / 2) {
    const int32_t m = g->n_edges;
    const int64_t total = f.engine().count(g->n_vertices, c.k);
    // The buffer starts at 1.5, neither zero nor NaN, so a cell the driver fails to write stands
    // out in the comparison. Without a matrix the vector is empty and the request gets a null
    // pointer instead.
    std::vector<double> columns(c.matrix ? static_cast<size_t>(total * m) : 0, 1.5);
    // The braces fill the request by position. The histogram and parallel flags are neighbouring
    // bools, so swapping them would still compile.
    orvik_sweep::into_request q{g,          c.k,         kMaxIter,
                                kEps,       c.n_samples, c.seed,
                                c.hist,     parallel,    c.matrix ? columns.data() : nullptr,
                                max_entries};
    double *flat = nullptr;
    // The length and the total start at negative values, so an output left unwritten cannot pass
    // for a real count.
    int32_t length = -1;
    int64_t got_total = -7;
    Into out;
    out.status = orvik_sweep::sweep_into(f.engine(), q, &flat, &length, &got_total);
    // The driver sets no length without a histogram; the public routines
    // leave it alone then, which capture() reads as -1.
    out.result = capture(flat, c.hist ? length : -1, nullptr, got_total, m);
    if (c.matrix) {
        // capture() was handed no matrix, so the flag and the values are filled in here.
        out.result.has_matrix = true;
        out.result.matrix.resize(columns.size());
        // Row r of edge e sits at r + e * total in the driver's buffer and moves to r * m + e.
        // With 3 rows and 2 edges, row 1 of edge 1 moves from index 4 to index 3.
        for (int64_t r = 0; r < total; ++r)
            for (int32_t e = 0; e < m; ++e)
                out.result.matrix[static_cast<size_t>(r * m + e)] =
                    columns[static_cast<size_t>(r + e * total)];
    }
    return out;
}

TEST(SweepInto, EqualsTheSerialRoutineAtEveryTeamSize) {
    RandomGraphOptions o;
    o.n_vertices = 9;
    o.n_edges = 20;
    o.seed = 4;
    o.weights = true;
    const EdgeInput in = random_graph(o);
    // The cases include a histogram without a matrix, a matrix without a histogram, k = 0, and k =
    // 12 on a graph of only 9 vertices.
    const struct {
        int32_t k, n_samples, seed;
        bool hist, matrix;
    } cases[] = {{1, 0, 1, true, true},    {2, 0, 1, true, true}, {2, 7, 3, true, true},
                 {2, 30, 5, true, false},  {3, 1, 2, true, true}, {3, 40, 9, false, true},
                 {2, 1000, 1, true, true}, {0, 0, 1, true, true}, {12, 0, 1, true, true}};
    const int saved = omp_get_max_threads();
    for (const Family &f : kFamilies) {
        for (const auto &cc : cases) {
            Call c;
            c.k = cc.k;
            c.n_samples = cc.n_samples;
            c.seed = cc.seed;
            c.hist = cc.hist;
            c.matrix = cc.matrix;
            // k = 0 refits its graph in place: every run gets a fresh one.
            const Result expected = run(f.serial, build_graph(in, ORVIK_UNDIRECTED).get(), c);
            for (int t : team_sizes()) {
                set_team(t);
                // The serial flag is tried at each team size too, because the surrounding OpenMP
                // setting must not change its result either.
                for (bool parallel : {false, true}) {
                    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
                    const Into got = run_into(f, g.get(), c, parallel);
                    EXPECT_EQ(got.status, orvik_sweep::status_ok);
                    SCOPED_TRACE(testing::Message()
                                 << f.name << " k=" << c.k << " n_samples=" << c.n_samples
                                 << " threads=" << t << " parallel=" << parallel);
                    EXPECT_EQ(got.result.length, expected.length);
                    EXPECT_TRUE(same_bytes(got.result.flat, expected.flat));
                    EXPECT_EQ(got.result.total, expected.total);
                    if (c.matrix) EXPECT_TRUE(same_bytes(got.result.matrix, expected.matrix));
                }
            }
            // The next case calls team_sizes() again, which reads the current maximum. Left at the
            // last size tried, the list would no longer start from the inherited one.
            set_team(saved);
        }
    }
}

// The parallel public routines draw per thread, so their sampled sets
// change with the team; the driver's do not.
TEST(SweepInto, SampledSetsDoNotDependOnTheTeam) {
    GraphPtr g = build_graph(complete_graph(10), ORVIK_UNDIRECTED);
    const int saved = omp_get_max_threads();
    for (const Family &f : kFamilies) {
        Call c;
        c.k = 2;
        c.n_samples = 25;
        c.seed = 11;
        set_team(1);
        // The reference also takes the parallel path, with a team of one, so the team size is all
        // that differs from the later runs.
        const Into one = run_into(f, g.get(), c, true);
        int64_t fitted = 0;
        // A row of nothing but NaN counts as a set that was not fitted. Requiring at least one
        // other row keeps the comparisons below from passing on an empty sample, and there can be
        // no more than the 25 asked for.
        for (int64_t r = 0; r < one.result.total; ++r)
            fitted += !one.result.row_all_nan(r, g->n_edges);
        EXPECT_GT(fitted, 0) << f.name;
        EXPECT_LE(fitted, c.n_samples) << f.name;
        for (int t : {2, 4, 8}) {
            set_team(t);
            const Into many = run_into(f, g.get(), c, true);
            EXPECT_TRUE(same_bytes(many.result.flat, one.result.flat))
                << f.name << " threads=" << t;
            EXPECT_TRUE(same_bytes(many.result.matrix, one.result.matrix))
                << f.name << " threads=" << t;
        }
        set_team(saved);
    }
}

// A histogram past its entry limit is refused as such, with no array, at
// any team size; rows are still delivered. Just at the limit it is built.
TEST(SweepInto, ReportsAHistogramPastItsEntryLimit) {
    RandomGraphOptions o;
    o.n_vertices = 8;
    o.n_edges = 16;
    o.seed = 7;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    const int saved = omp_get_max_threads();
    for (const Family &f : kFamilies) {
        Call c;
        c.k = 2;
        // This run under the default limit supplies both the exact entry count and the reference
        // bytes.
        const Into full = run_into(f, g.get(), c, false);
        ASSERT_EQ(full.status, orvik_sweep::status_ok);
        const int64_t entries = full.result.length / 2;
        // With more than two entries, the limit one below the count is still at least 2, so the
        // refusal is not that of a zero limit.
        ASSERT_GT(entries, 2) << f.name;
        for (int t : team_sizes()) {
            set_team(t);
            for (bool parallel : {false, true}) {
                // If the histogram has 10 entries, its length is 20; a limit of 9 must be refused
                // and a limit of 10 must succeed.
                const Into refused = run_into(f, g.get(), c, parallel, entries - 1);
                EXPECT_EQ(refused.status, orvik_sweep::status_too_many_values)
                    << f.name << " " << t;
                EXPECT_FALSE(refused.result.has_flat) << f.name;
                EXPECT_TRUE(same_bytes(refused.result.matrix, full.result.matrix)) << f.name;
                const Into fits = run_into(f, g.get(), c, parallel, entries);
                EXPECT_EQ(fits.status, orvik_sweep::status_ok) << f.name << " " << t;
                EXPECT_TRUE(same_bytes(fits.result.flat, full.result.flat)) << f.name;
            }
        }
        set_team(saved);
    }
}

TEST(SweepInto, NullGraphCountsNothing) {
    // The pointer starts as a non-null dummy that is never dereferenced, so finding null
    // afterwards shows that the driver set it.
    double *flat = reinterpret_cast<double *>(1);
    int32_t length = -1;
    int64_t total = -1;
    orvik_sweep::into_request q{nullptr, 1, kMaxIter, kEps, 0, 1, true, true, nullptr, 100};
    EXPECT_EQ(orvik_sweep::sweep_into(orvik_sweep::delta_engine(), q, &flat, &length, &total),
              orvik_sweep::status_ok);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(total, 0);
}

// A hook that counts its polls and the furthest count it was shown, and
// asks to stop at poll stop_at (never when 0).
struct Polls {
    int64_t polls = 0;
    int64_t last_done = 0;
    int64_t stop_at = 0;
};

// A nonzero return asks for the stop. The poll is counted before the test, so with stop_at = 2 the
// first call returns 0 and the second returns 1. The counters are plain integers, which relies on
// polls not overlapping.
int count_polls(void *ctx, int64_t done) {
    Polls *p = static_cast<Polls *>(ctx);
    ++p->polls;
    p->last_done = done;
    return p->stop_at > 0 && p->polls >= p->stop_at;
}

TEST(SweepInto, AHookThatNeverStopsLeavesTheResultAloneAndSeesEverySet) {
    RandomGraphOptions o;
    o.n_vertices = 9;
    o.n_edges = 20;
    o.seed = 6;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    const int saved = omp_get_max_threads();
    for (const Family &f : kFamilies) {
        for (int32_t n_samples : {0, 7}) {
            for (int t : team_sizes()) {
                set_team(t);
                for (bool parallel : {false, true}) {
                    Call c;
                    c.k = 2;
                    c.n_samples = n_samples;
                    c.seed = 3;
                    c.matrix = true;
                    // The same call without a hook is the reference, taken at the same team size
                    // and with the same parallel flag.
                    const Into plain = run_into(f, g.get(), c, parallel);
                    const int64_t total = f.engine().count(g->n_vertices, c.k);
                    std::vector<double> columns(static_cast<size_t>(total * g->n_edges));
                    Polls p;
                    const orvik_progress_t hook = {count_polls, &p};
                    orvik_sweep::into_request q{g.get(),        c.k,          kMaxIter, kEps,
                                                c.n_samples,    c.seed,       true,     parallel,
                                                columns.data(), INT32_MAX / 2};
                    // The braces above end at the entry limit, so the hook is attached by name.
                    // The request keeps only its address, and both the hook and its counters must
                    // live until the call returns.
                    q.progress = &hook;
                    double *flat = nullptr;
                    int32_t length = -1;
                    int64_t got_total = -1;
                    ASSERT_EQ(orvik_sweep::sweep_into(f.engine(), q, &flat, &length, &got_total),
                              orvik_sweep::status_ok);
                    const Result hooked = capture(flat, length, nullptr, got_total, g->n_edges);
                    EXPECT_EQ(hooked.total, plain.result.total) << f.name;
                    ASSERT_EQ(hooked.length, plain.result.length) << f.name;
                    EXPECT_TRUE(same_bits(hooked.flat.data(), plain.result.flat.data(),
                                          static_cast<size_t>(hooked.length)))
                        << f.name << " at " << t << " threads";
                    EXPECT_GT(p.polls, 0) << f.name;
                    // the count shown never passes the sets of the call
                    EXPECT_LE(p.last_done, total) << f.name;
                }
            }
        }
    }
    set_team(saved);
}

TEST(SweepInto, AStopEndsTheCallWithNoHistogram) {
    RandomGraphOptions o;
    o.n_vertices = 12;
    o.n_edges = 30;
    o.seed = 8;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    const int saved = omp_get_max_threads();
    for (const Family &f : kFamilies) {
        for (int t : team_sizes()) {
            set_team(t);
            for (bool parallel : {false, true}) {
                for (int32_t n_samples : {0, 40}) {
                    const int64_t total = f.engine().count(g->n_vertices, 2);
                    std::vector<double> columns(static_cast<size_t>(total * g->n_edges));
                    Polls p;
                    // Stopping at the second poll lets the call go on past the first, so the stop
                    // comes after the driver has already been told to continue once.
                    p.stop_at = 2;
                    const orvik_progress_t hook = {count_polls, &p};
                    orvik_sweep::into_request q{
                        g.get(), 2,    kMaxIter, kEps,           n_samples,
                        1,       true, parallel, columns.data(), INT32_MAX / 2};
                    q.progress = &hook;
                    // The outputs start at values that a stopped call must replace: null for the
                    // histogram and 0 for its length.
                    double *flat = reinterpret_cast<double *>(1);
                    int32_t length = -1;
                    int64_t got_total = -1;
                    EXPECT_EQ(orvik_sweep::sweep_into(f.engine(), q, &flat, &length, &got_total),
                              orvik_sweep::status_stopped)
                        << f.name << " at " << t << " threads";
                    EXPECT_EQ(flat, nullptr) << f.name;
                    EXPECT_EQ(length, 0) << f.name;
                    // The total is still the full count of sets for this k, not the number
                    // finished before the stop.
                    EXPECT_EQ(got_total, total) << f.name;
                    // no poll after the one that asked to stop
                    EXPECT_EQ(p.polls, 2) << f.name;
                }
            }
        }
    }
    set_team(saved);
}

}  // namespace
