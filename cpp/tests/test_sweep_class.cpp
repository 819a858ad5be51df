// One stride class with a team (orvik_sweep::class_sweep with parallel set,
// what a shard with threads runs) against the same class run serially: the
// same histogram bytes, the same rows in the same increasing order, handed
// over on the calling thread, at every team size, sampled or not; and a
// stop asked for by the hook while the team runs ends the call cleanly.
//
// The driver is hidden inside liborvik, so this program is linked with the
// static library that holds the same sources.
#include "orvik_internal.h"
#include "orvik_omp.h"
#include "orvik_sweep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;

namespace {

struct Delivered {
    int32_t m = 0;
    std::thread::id caller;
    bool off_thread = false;
    std::vector<int64_t> rows;
    std::vector<uint64_t> bits;  // the rows' values, row after row
};

void take_row(void *ctx, int64_t row, const double *values) {
    Delivered *d = static_cast<Delivered *>(ctx);
    if (std::this_thread::get_id() != d->caller) d->off_thread = true;
    d->rows.push_back(row);
    for (int32_t e = 0; e < d->m; ++e) d->bits.push_back(sweep_test::bits(values[e]));
}

struct ClassRun {
    std::vector<double> flat;
    int64_t total = -1;
    int32_t status = -9;
    Delivered delivered;
};

ClassRun run_class(orvik_internal::sweep_kind kind, orvik_graph_t *g, int32_t k, int32_t offset,
              int32_t stride, int32_t n_samples, bool parallel, int32_t threads, bool with_rows,
              const orvik_progress_t *progress = nullptr) {
    ClassRun out;
    out.delivered.m = g->n_edges;
    out.delivered.caller = std::this_thread::get_id();
    orvik_internal::sweep_request q;
    q.kind = kind;
    q.graph = g;
    q.k = k;
    q.max_iterations = sweep_test::kMaxIter;
    q.epsilon = sweep_test::kEps;
    q.n_samples = n_samples;
    q.seed = 11;
    q.one_class = true;
    q.offset = offset;
    q.stride = stride;
    q.parallel = parallel;
    q.threads = threads;
    q.rows = with_rows ? take_row : nullptr;
    q.ctx = &out.delivered;
    q.progress = progress;
    const orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    if (r.flat) out.flat.assign(r.flat, r.flat + r.length);
    std::free(r.flat);
    out.total = r.total;
    out.status = r.status;
    return out;
}

struct ClassCase {
    const char *name;
    orvik_internal::sweep_kind kind;
    int32_t n, m, k, offset, stride, n_samples;
};

const ClassCase kCases[] = {
    {"delta k2 whole", orvik_internal::sweep_kind::delta, 16, 40, 2, 0, 1, 0},
    {"delta k2 class 2 of 3", orvik_internal::sweep_kind::delta, 16, 40, 2, 2, 3, 0},
    {"delta k2 sampled class", orvik_internal::sweep_kind::delta, 16, 40, 2, 1, 2, 17},
    {"delta k1 fewer sets than lanes", orvik_internal::sweep_kind::delta, 9, 20, 1, 0, 4, 0},
    {"nabla k2 class 1 of 2", orvik_internal::sweep_kind::nabla, 12, 30, 2, 1, 2, 0},
    {"nabla k1 sampled", orvik_internal::sweep_kind::nabla, 14, 35, 1, 0, 1, 5},
};

TEST(SweepClassTeam, MatchesTheSerialClassAtEveryTeamSize) {
    for (const ClassCase &c : kCases) {
        RandomGraphOptions o;
        o.n_vertices = c.n;
        o.n_edges = c.m;
        o.seed = 5;
        o.weights = true;
        GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED, 1);
        ASSERT_TRUE(g.get());
        for (bool with_rows : {true, false}) {
            const ClassRun serial =
                run_class(c.kind, g.get(), c.k, c.offset, c.stride, c.n_samples, false, 0, with_rows);
            ASSERT_EQ(serial.status, orvik_internal::status_ok) << c.name;
            ASSERT_FALSE(serial.flat.empty()) << c.name;
            for (int32_t threads : {1, 2, 3, 4, 8}) {
                SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) +
                             (with_rows ? ", rows" : ""));
                const ClassRun team = run_class(c.kind, g.get(), c.k, c.offset, c.stride, c.n_samples,
                                           true, threads, with_rows);
                EXPECT_EQ(team.status, orvik_internal::status_ok);
                EXPECT_EQ(team.total, serial.total);
                ASSERT_EQ(team.flat.size(), serial.flat.size());
                EXPECT_EQ(std::memcmp(team.flat.data(), serial.flat.data(),
                                      sizeof(double) * serial.flat.size()),
                          0);
                EXPECT_EQ(team.delivered.rows, serial.delivered.rows);
                EXPECT_EQ(team.delivered.bits, serial.delivered.bits);
                EXPECT_FALSE(team.delivered.off_thread);
            }
        }
    }
}

// Asks the call to stop once a given number of sets is done.
struct StopAfter {
    int64_t after;
    int calls = 0;
};

int stop_after(void *ctx, int64_t done) {
    StopAfter *s = static_cast<StopAfter *>(ctx);
    ++s->calls;
    return done >= s->after ? 1 : 0;
}

TEST(SweepClassTeam, AStopWhileTheTeamRunsKeepsNothing) {
    RandomGraphOptions o;
    o.n_vertices = 24;
    o.n_edges = 70;
    o.seed = 9;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED, 1);
    ASSERT_TRUE(g.get());
    StopAfter stop{40};
    orvik_progress_t hook{stop_after, &stop};
    const ClassRun r = run_class(orvik_internal::sweep_kind::delta, g.get(), 2, 0, 1, 0, true, 4, true,
                            &hook);
    EXPECT_EQ(r.status, orvik_internal::status_stopped);
    EXPECT_TRUE(r.flat.empty());
    EXPECT_GT(stop.calls, 0);
    // The rows handed on before the stop are in order, on the calling thread.
    for (size_t i = 1; i < r.delivered.rows.size(); ++i)
        EXPECT_LT(r.delivered.rows[i - 1], r.delivered.rows[i]);
    EXPECT_FALSE(r.delivered.off_thread);
}

}  // namespace
