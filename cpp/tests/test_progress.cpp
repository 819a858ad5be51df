// The progress and stop hook of orvik.h: a hook that never stops leaves
// every result as the plain call makes it; poll runs on the calling thread
// only, with a count that never falls; a stop ends a sweep with nothing
// kept and a fit with the values and norms of its last complete pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "orvik.h"
#include "orvik_test_util.h"
#include "test_sweep_util.h"

namespace {

using orvik_test::EdgeInput;
using orvik_test::GraphPtr;
using sweep_test::Result;

// What a hook saw, and when it asks to stop: on poll number stop_at_poll
// (1-based; 0 never), or once done reaches stop_at_done and that many
// further polls (stop_polls_late) have passed (-1 never).
struct Recorder {
    std::thread::id caller = std::this_thread::get_id();
    int64_t polls = 0;
    int64_t polls_after_stop = 0;
    int64_t last_done = 0;
    bool done_fell = false;
    bool wrong_thread = false;
    bool stopped = false;
    int64_t stop_at_poll = 0;
    int64_t stop_at_done = -1;
    int64_t stop_polls_late = 0;
    int64_t late = 0;
    int64_t done_at_stop = -1;
};

int record(void *ctx, int64_t done) {
    Recorder *r = static_cast<Recorder *>(ctx);
    if (std::this_thread::get_id() != r->caller) r->wrong_thread = true;
    if (r->stopped) ++r->polls_after_stop;
    ++r->polls;
    if (done < r->last_done) r->done_fell = true;
    r->last_done = done;
    bool stop = r->stop_at_poll > 0 && r->polls >= r->stop_at_poll;
    if (r->stop_at_done >= 0 && done >= r->stop_at_done && r->late++ >= r->stop_polls_late)
        stop = true;
    if (stop && !r->stopped) {
        r->stopped = true;
        r->done_at_stop = done;
    }
    return stop ? 1 : 0;
}

// A ring lattice: vertex i joined to i+1 .. i+width (mod n). Big enough
// rings give a fit several slices per pass.
EdgeInput ring(int32_t n, int32_t width) {
    EdgeInput in;
    in.n_vertices = n;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t d = 1; d <= width; ++d) {
            in.sources.push_back(i);
            in.targets.push_back((i + d) % n);
        }
    return in;
}

EdgeInput small_graph() {
    orvik_test::RandomGraphOptions o;
    o.n_vertices = 16;
    o.n_edges = 40;
    o.seed = 5;
    return orvik_test::random_graph(o);
}

/* ----------------------------------------------------------- sweeps */

using progress_sweep_fn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t,
                                      int32_t *, int32_t, double **, int64_t *, int32_t, int32_t,
                                      const orvik_progress_t *, int32_t *);

struct SweepCase {
    const char *name;
    progress_sweep_fn with_hook;
    sweep_test::flat_sweep_fn plain;
    int32_t k;
};

const SweepCase kSweeps[] = {
    {"delta", orvik_delta_fit_strided_flat_progress, orvik_delta_fit_strided_flat, 2},
    {"delta_omp", orvik_delta_fit_omp_strided_flat_progress, orvik_delta_fit_omp_strided_flat, 2},
    {"nabla", orvik_nabla_fit_strided_flat_progress, orvik_nabla_fit_strided_flat, 2},
    {"nabla_omp", orvik_nabla_fit_omp_strided_flat_progress, orvik_nabla_fit_omp_strided_flat, 2},
};

Result run_hooked(const SweepCase &c, orvik_graph_t *g, const sweep_test::Call &call,
                  const orvik_progress_t *hook, int32_t *status, bool *matrix_pointer_null) {
    int32_t length = -1;
    double *matrix = reinterpret_cast<double *>(&length);  // must be overwritten or kept
    int64_t total = -7;
    double *flat =
        c.with_hook(g, call.k, sweep_test::kMaxIter, sweep_test::kEps, call.n_samples, call.seed,
                    &length, 1, &matrix, &total, call.offset, call.stride, hook, status);
    *matrix_pointer_null = matrix == nullptr;
    if (matrix == reinterpret_cast<double *>(&length)) matrix = nullptr;
    return sweep_test::capture(flat, length, matrix, total, g->n_edges);
}

TEST(ProgressSweep, HookThatNeverStopsGivesThePlainResultAndCountsEverySet) {
    const EdgeInput in = small_graph();
    const GraphPtr g = orvik_test::build_graph(in, ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    const struct {
        int32_t offset, stride, n_samples;
    } classes[] = {{0, 1, 0}, {1, 3, 0}, {0, 1, 7}, {2, 4, 5}};
    for (const SweepCase &c : kSweeps) {
        for (const auto &cl : classes) {
            sweep_test::Call call;
            call.k = c.k;
            call.offset = cl.offset;
            call.stride = cl.stride;
            call.n_samples = cl.n_samples;
            const Result plain = sweep_test::run(c.plain, g.get(), call);
            Recorder rec;
            const orvik_progress_t hook = {record, &rec};
            int32_t status = -1;
            bool null_matrix = false;
            const Result hooked = run_hooked(c, g.get(), call, &hook, &status, &null_matrix);
            sweep_test::expect_same(plain, hooked, c.name);
            EXPECT_EQ(status, ORVIK_COMPLETED) << c.name;
            EXPECT_FALSE(rec.wrong_thread) << c.name;
            EXPECT_FALSE(rec.done_fell) << c.name;
            EXPECT_GT(rec.polls, 0) << c.name;
            // every processed set is counted before the last poll of the
            // thread that polls; the others may finish later
            EXPECT_LE(rec.last_done, plain.total) << c.name;
            if (c.plain == orvik_delta_fit_strided_flat ||
                c.plain == orvik_nabla_fit_strided_flat) {
                const int64_t share = (plain.total - cl.offset + cl.stride - 1) / cl.stride;
                if (cl.n_samples == 0) EXPECT_EQ(rec.last_done, share) << c.name;
            }
        }
    }
}

TEST(ProgressSweep, NullHookAndHookWithoutPollAreThePlainCall) {
    const EdgeInput in = small_graph();
    const GraphPtr g = orvik_test::build_graph(in, ORVIK_DIRECTED);
    ASSERT_TRUE(g);
    const orvik_progress_t no_poll = {nullptr, nullptr};
    for (const SweepCase &c : kSweeps) {
        sweep_test::Call call;
        call.k = c.k;
        const Result plain = sweep_test::run(c.plain, g.get(), call);
        for (const orvik_progress_t *hook :
             {static_cast<const orvik_progress_t *>(nullptr), &no_poll}) {
            int32_t status = -1;
            bool null_matrix = false;
            sweep_test::expect_same(
                plain, run_hooked(c, g.get(), call, hook, &status, &null_matrix), c.name);
            EXPECT_EQ(status, ORVIK_COMPLETED) << c.name;
        }
    }
}

TEST(ProgressSweep, StopEndsTheCallWithNothingKeptAndNoFurtherPolls) {
    const EdgeInput in = small_graph();
    const GraphPtr g = orvik_test::build_graph(in, ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    for (const SweepCase &c : kSweeps) {
        for (int64_t at : {1, 2, 5}) {  // thread 0 of a team of up to 24 polls 5 times
            Recorder rec;
            rec.stop_at_poll = at;
            const orvik_progress_t hook = {record, &rec};
            sweep_test::Call call;
            call.k = c.k;
            int32_t status = -1;
            bool null_matrix = false;
            const Result r = run_hooked(c, g.get(), call, &hook, &status, &null_matrix);
            EXPECT_EQ(status, ORVIK_STOPPED) << c.name << " at poll " << at;
            EXPECT_FALSE(r.has_flat) << c.name;
            EXPECT_EQ(r.length, 0) << c.name;
            EXPECT_TRUE(null_matrix)
                << c.name << ": the matrix must be freed and the pointer cleared";
            EXPECT_EQ(r.total, orvik_delta_binom(16, 2) *
                                   (c.plain == orvik_nabla_fit_strided_flat ||
                                            c.plain == orvik_nabla_fit_omp_strided_flat
                                        ? 2
                                        : 1))
                << c.name;
            EXPECT_EQ(rec.polls, at) << c.name;
            EXPECT_EQ(rec.polls_after_stop, 0) << c.name;
            EXPECT_FALSE(rec.wrong_thread) << c.name;
        }
    }
}

// A class far sparser than the enumeration passes over most sets without
// processing them: the hook is still asked while the enumeration walks.
TEST(ProgressSweep, PollsWhileWalkingPastSetsOfOtherClasses) {
    orvik_test::RandomGraphOptions o;
    o.n_vertices = 20;
    o.n_edges = 50;
    const GraphPtr g = orvik_test::build_graph(orvik_test::random_graph(o), ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    const struct {
        const char *name;
        progress_sweep_fn fn;
        int32_t k;
    } cases[] = {
        // C(20, 8) = 125970 sets, 20!/16! = 116280 tuples: index 0 is
        // processed, index 65536 is only walked past
        {"delta", orvik_delta_fit_strided_flat_progress, 8},
        {"nabla", orvik_nabla_fit_strided_flat_progress, 4},
    };
    for (const auto &c : cases) {
        Recorder rec;
        const orvik_progress_t hook = {record, &rec};
        int32_t length = 0, status = -1;
        int64_t total = 0;
        double *flat = c.fn(g.get(), c.k, 10, 1e-9, 0, 0, &length, 0, nullptr, &total, 0, 1 << 30,
                            &hook, &status);
        std::free(flat);
        EXPECT_EQ(status, ORVIK_COMPLETED) << c.name;
        EXPECT_EQ(rec.polls, 2) << c.name;
        EXPECT_EQ(rec.last_done, 1) << c.name;
    }
}

/* -------------------------------------------------------------- fits */

using progress_fit_fn = int32_t (*)(orvik_graph_t *, int32_t, double, int32_t *, double *,
                                    const orvik_progress_t *);

struct FitCase {
    const char *name;
    progress_fit_fn with_hook;
    orvik_fit_fn plain;
};

const FitCase kFits[] = {
    {"fit", orvik_fit_progress, orvik_fit},
    {"fit_omp", orvik_fit_omp_progress, orvik_fit_omp},
};

struct FitGraph {
    const char *name;
    EdgeInput in;
    int32_t variant;
    int32_t precompute;
};

std::vector<FitGraph> fit_graphs() {
    return {
        {"ring_undirected", ring(20000, 3), ORVIK_UNDIRECTED, 0},
        {"ring_forward_precompute", ring(12000, 2), ORVIK_FORWARD, 1},
        {"small_directed", small_graph(), ORVIK_DIRECTED, 0},
    };
}

TEST(ProgressFit, HookThatNeverStopsGivesThePlainBitsAndCountsPasses) {
    for (const FitGraph &fg : fit_graphs()) {
        for (const FitCase &c : kFits) {
            const GraphPtr a = orvik_test::build_graph(fg.in, fg.variant, fg.precompute);
            const GraphPtr b = orvik_test::build_graph(fg.in, fg.variant, fg.precompute);
            ASSERT_TRUE(a && b);
            int32_t ia = -1, ib = -1;
            double da = -1, db = -1;
            c.plain(a.get(), 30, 1e-12, &ia, &da);
            Recorder rec;
            const orvik_progress_t hook = {record, &rec};
            EXPECT_EQ(c.with_hook(b.get(), 30, 1e-12, &ib, &db, &hook), ORVIK_COMPLETED);
            EXPECT_EQ(ia, ib) << fg.name << " " << c.name;
            EXPECT_EQ(sweep_test::bits(da), sweep_test::bits(db)) << fg.name << " " << c.name;
            const size_t m = static_cast<size_t>(fg.in.n_edges()),
                         n = static_cast<size_t>(fg.in.n_vertices);
            EXPECT_TRUE(orvik_test::same_bits(a->edge_orvik, b->edge_orvik, m))
                << fg.name << " " << c.name;
            EXPECT_TRUE(orvik_test::same_bits(a->edge_orvik_next, b->edge_orvik_next, m))
                << fg.name;
            EXPECT_TRUE(orvik_test::same_bits(a->vertex_orvik, b->vertex_orvik, n)) << fg.name;
            EXPECT_FALSE(rec.wrong_thread) << fg.name << " " << c.name;
            EXPECT_FALSE(rec.done_fell) << fg.name << " " << c.name;
            EXPECT_GT(rec.polls, 0) << fg.name << " " << c.name;
            EXPECT_LE(rec.last_done, 30) << fg.name << " " << c.name;
        }
    }
}

// Stopped after j complete passes, at the first poll of pass j + 1 or in
// its middle: the record holds what orvik_fit(j) leaves, and a refit from
// there reaches the bits of an unbroken fit.
TEST(ProgressFit, StoppedFitKeepsItsLastCompletePassAndContinuesFromIt) {
    for (const FitGraph &fg : fit_graphs()) {
        for (const FitCase &c : kFits) {
            for (int32_t j : {0, 1, 3}) {
                for (int64_t late : {0, 2}) {
                    const GraphPtr want = orvik_test::build_graph(fg.in, fg.variant, fg.precompute);
                    const GraphPtr got = orvik_test::build_graph(fg.in, fg.variant, fg.precompute);
                    ASSERT_TRUE(want && got);
                    int32_t iw = -1, ig = -1;
                    double dw = -1, dg = -1;
                    if (j > 0) orvik_fit(want.get(), j, 0.0, &iw, &dw);
                    Recorder rec;
                    rec.stop_at_done = j;
                    rec.stop_polls_late = late;
                    const orvik_progress_t hook = {record, &rec};
                    const int32_t status = c.with_hook(got.get(), 50, 0.0, &ig, &dg, &hook);
                    const std::string what = std::string(fg.name) + " " + c.name +
                                             " j=" + std::to_string(j) +
                                             " late=" + std::to_string(late);
                    ASSERT_EQ(status, ORVIK_STOPPED) << what;
                    EXPECT_EQ(rec.polls_after_stop, 0) << what;
                    const size_t m = static_cast<size_t>(fg.in.n_edges());
                    const size_t n = static_cast<size_t>(fg.in.n_vertices);
                    // a late stop on a graph of one slice falls in a later pass
                    const int32_t passes = ig;
                    if (passes != j) {
                        ASSERT_GT(passes, j) << what;
                        orvik_fit(want.get(), passes - j, 0.0, &iw, &dw);
                    }
                    EXPECT_TRUE(orvik_test::same_bits(want->edge_orvik, got->edge_orvik, m))
                        << what;
                    EXPECT_TRUE(orvik_test::same_bits(want->vertex_orvik, got->vertex_orvik, n))
                        << what;
                    if (passes == 0) {
                        EXPECT_NE(dg, dg) << what << ": no pass, NaN change";
                    } else {
                        EXPECT_EQ(sweep_test::bits(dw), sweep_test::bits(dg)) << what;
                    }
                    // and on from there
                    orvik_fit(want.get(), 5, 0.0, nullptr, nullptr);
                    c.plain(got.get(), 5, 0.0, nullptr, nullptr);
                    EXPECT_TRUE(orvik_test::same_bits(want->edge_orvik, got->edge_orvik, m))
                        << what;
                }
            }
        }
    }
}

// Whether every thread of the team ctest asks for (OMP_NUM_THREADS) has a
// CPU of its own. A team larger than the CPUs may leave the polling thread
// without a chunk for a whole pass, when only the driver's poll between
// passes comes.
bool team_has_its_cpus() {
    const char *asked = std::getenv("OMP_NUM_THREADS");
    const int team = asked != nullptr ? std::atoi(asked) : 1;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return team <= CPU_COUNT(&set);
#endif
    return team <= static_cast<int>(std::thread::hardware_concurrency());
}

// A pass of a large graph is cut into slices: the hook is asked several
// times per pass, so a stop does not wait for the pass to end.
TEST(ProgressFit, LargeGraphsArePolledInsidePasses) {
    const EdgeInput in = ring(40000, 3);
    for (const FitCase &c : kFits) {
        const GraphPtr g = orvik_test::build_graph(in, ORVIK_UNDIRECTED);
        ASSERT_TRUE(g);
        Recorder rec;
        const orvik_progress_t hook = {record, &rec};
        int32_t it = -1;
        c.with_hook(g.get(), 4, 0.0, &it, nullptr, &hook);
        EXPECT_EQ(it, 4);
        const bool in_passes = c.with_hook == orvik_fit_progress || team_has_its_cpus();
        EXPECT_GE(rec.polls, in_passes ? 4 * 4 : 4) << c.name;
    }
}

}  // namespace
