// Sweeps over chosen vertices: a candidate list makes the delta sweep
// delete k of the candidates only and the nabla sweep form tuples of
// candidates only. Each such set is fitted exactly as in the sweep of
// every vertex, so its row must be that sweep's row for the same set, bit
// for bit, on every path (serial, a team of 1..8 taking classes as they
// come, the lane fit or one set at a time, stride classes serial or each
// with a team, sampling), its histogram must count exactly those rows, and
// its tally (digests, per-edge summaries) must key each set by its index
// among the candidates' sets. A list of every vertex is the sweep without
// a list.
//
// The drivers are hidden inside liborvik, so this program is linked with
// the static library, as test_sweep_tally.cpp is.
#include "orvik_internal.h"
#include "orvik_lanes.h"
#include "orvik_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvik_edge_summary.h"
#include "orvik_test_util.h"
#include "test_engine_state.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;
using orvik_internal::candidate_list;
using orvik_internal::sweep_kind;

namespace {

using Set = std::vector<int32_t>;

// One whole or one-class sweep's owned outcome: rows column-major
// (total x m) or as the callback received them.
struct Outcome {
    int32_t status = -9;
    int64_t total = -1;
    std::vector<double> flat;
    std::vector<double> columns;
    orvik_sweep::set_tally tally;
};

struct SweepCall {
    sweep_kind kind = sweep_kind::delta;
    int32_t k = 1;
    const Set *candidates = nullptr;
    int32_t n_samples = 0;
    int32_t seed = 0;
    bool parallel = false;
    int32_t threads = 0;
    orvik_sweep::tally_wants wants = orvik_sweep::tally_wants();
};

candidate_list list_of(const Set *ids) {
    candidate_list c;
    if (ids) {
        c.ids = ids->data();
        c.count = static_cast<int32_t>(ids->size());
    }
    return c;
}

// What a whole sweep and a one-class sweep of the call both ask (the
// classes are never sampled).
orvik_internal::sweep_request request_of(orvik_graph_t *g, const SweepCall &r) {
    orvik_internal::sweep_request q;
    q.kind = r.kind;
    q.graph = g;
    q.k = r.k;
    q.max_iterations = kMaxIter;
    q.epsilon = kEps;
    q.parallel = r.parallel;
    q.threads = r.threads;
    q.candidates = list_of(r.candidates);
    q.wants = r.wants;
    return q;
}

Outcome run_whole(orvik_graph_t *g, const SweepCall &r) {
    const int32_t pool = list_of(r.candidates).pool(g->n_vertices);
    const int64_t total = orvik_internal::traits_of(r.kind).count(pool, r.k);
    Outcome out;
    out.columns.assign(static_cast<size_t>(std::max<int64_t>(total, 0) * g->n_edges), 0.0);
    orvik_internal::sweep_request q = request_of(g, r);
    q.n_samples = r.n_samples;
    q.seed = r.seed;
    q.columns = out.columns.empty() ? nullptr : out.columns.data();
    orvik_internal::sweep_result res = orvik_internal::run_sweep(q);
    out.status = res.status;
    out.total = res.total;
    if (res.flat) out.flat.assign(res.flat, res.flat + res.length);
    std::free(res.flat);
    out.tally = res.tally;
    return out;
}

// The rows a one-class sweep hands its callback, laid into the columns.
struct ClassRows {
    std::vector<double> *columns;
    int64_t total;
    int32_t m;
};

void store_row(void *ctx, int64_t row, const double *values) {
    const ClassRows *c = static_cast<const ClassRows *>(ctx);
    for (int32_t e = 0; e < c->m; ++e) (*c->columns)[row + e * c->total] = values[e];
}

// Every stride class of `stride` in turn (each serially, or with the
// call's team), the rows of all into one matrix; the histograms are added
// and the tallies merged as shards' are.
Outcome run_classes(orvik_graph_t *g, const SweepCall &r, int32_t stride) {
    const int32_t pool = list_of(r.candidates).pool(g->n_vertices);
    const int64_t total = orvik_internal::traits_of(r.kind).count(pool, r.k);
    Outcome out;
    out.total = total;
    out.status = orvik_sweep::status_ok;
    out.columns.assign(static_cast<size_t>(total * g->n_edges), orvik_common::quiet_nan());
    ClassRows ctx{&out.columns, total, g->n_edges};
    std::vector<std::vector<double>> flats;
    for (int32_t offset = 0; offset < stride; ++offset) {
        orvik_internal::sweep_request q = request_of(g, r);
        q.one_class = true;
        q.offset = offset;
        q.stride = stride;
        q.rows = store_row;
        q.ctx = &ctx;
        orvik_internal::sweep_result res = orvik_internal::run_sweep(q);
        if (res.status != orvik_sweep::status_ok) out.status = res.status;
        EXPECT_EQ(res.total, total);
        flats.emplace_back(res.flat, res.flat + res.length);
        std::free(res.flat);
        out.tally.merge(res.tally);
    }
    for (const Pair &p : add_histograms(flats)) {
        out.flat.push_back(p.value);
        double count;
        std::memcpy(&count, &p.count, sizeof count);
        out.flat.push_back(count);
    }
    return out;
}

// The sets of a family over `vertices` (ascending) in enumeration order:
// ascending k-subsets, or ordered k-tuples, lexicographically.
void enumerate(sweep_kind kind, const Set &vertices, int32_t k, Set &prefix,
               std::vector<Set> &out) {
    if (static_cast<int32_t>(prefix.size()) == k) {
        out.push_back(prefix);
        return;
    }
    for (int32_t v : vertices) {
        if (std::find(prefix.begin(), prefix.end(), v) != prefix.end()) continue;
        if (kind == sweep_kind::delta && !prefix.empty() && v < prefix.back()) continue;
        prefix.push_back(v);
        enumerate(kind, vertices, k, prefix, out);
        prefix.pop_back();
    }
}

std::vector<Set> sets_of(sweep_kind kind, const Set &vertices, int32_t k) {
    std::vector<Set> out;
    Set prefix;
    enumerate(kind, vertices, k, prefix, out);
    return out;
}

Set all_vertices(int32_t n) {
    Set v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

// Row r of a column-major total x m matrix.
std::vector<double> row_of(const std::vector<double> &columns, int64_t total, int32_t m,
                           int64_t r) {
    std::vector<double> row(static_cast<size_t>(m));
    for (int32_t e = 0; e < m; ++e) row[e] = columns[r + e * total];
    return row;
}

// The histogram of the given rows of the full sweep, as the engine counts.
std::vector<Pair> histogram_of_rows(const Outcome &full, int32_t m,
                                    const std::vector<int64_t> &rows) {
    orvik_hist_t h{};
    orvik_hist_init(&h, 16);
    for (int64_t r : rows)
        for (double v : row_of(full.columns, full.total, m, r))
            if (!is_marker_nan(v)) orvik_hist_add_count(&h, v, 1);
    return take_pairs(&h);
}

const char *name_of(sweep_kind kind) {
    return kind == sweep_kind::delta ? "delta" : "nabla";
}

struct Case {
    sweep_kind kind;
    int32_t k;
    Set candidates;
};

// Candidate lists of a 12-vertex graph: scattered, a run at either end, a
// single vertex, as many candidates as k (one set: for delta every
// candidate deleted at once), and enough sets (over 200) that a team takes
// several classes per thread as they come.
const Case kCases[] = {
    {sweep_kind::delta, 1, {0, 3, 4, 9, 11}},  {sweep_kind::delta, 2, {0, 3, 4, 9, 11}},
    {sweep_kind::delta, 3, {1, 2, 5, 6, 7, 10}}, {sweep_kind::delta, 2, {8, 9, 10, 11}},
    {sweep_kind::delta, 3, {2, 6, 7}},         {sweep_kind::delta, 1, {5}},
    {sweep_kind::nabla, 1, {0, 3, 4, 9, 11}},  {sweep_kind::nabla, 2, {0, 3, 4, 9, 11}},
    {sweep_kind::nabla, 3, {1, 2, 5, 6, 10}},  {sweep_kind::nabla, 2, {0, 1, 2, 3}},
    {sweep_kind::nabla, 2, {4, 7}},            {sweep_kind::nabla, 1, {5}},
    {sweep_kind::delta, 4, {0, 1, 2, 3, 5, 6, 7, 8, 10, 11}},
    {sweep_kind::nabla, 3, {0, 1, 3, 4, 6, 8, 9, 11}},
};

EdgeInput test_graph() {
    RandomGraphOptions o;
    o.n_vertices = 12;
    o.n_edges = 30;
    o.seed = 7;
    o.weights = true;
    return random_graph(o);
}

// What the tally of a sweep over candidates must hold: set i of the
// candidates' enumeration (row rows[i] of the full sweep) keyed as i, its
// digest the full sweep's digest of the same set, and per-edge summaries
// as cells that observed those full rows in that numbering.
struct ExpectedTally {
    std::vector<orvik_sweep::digest_record> digests;
    std::vector<orvik_summary::cell> cells;
};

ExpectedTally expected_tally(const Outcome &full, int32_t m, const std::vector<int64_t> &rows) {
    ExpectedTally want;
    orvik_summary::cell empty;
    empty.clear();
    want.cells.assign(static_cast<size_t>(m), empty);
    for (size_t i = 0; i < rows.size(); ++i) {
        // An unsampled full sweep records every set, record r for set r.
        const orvik_sweep::digest_record &d = full.tally.digests.records[size_t(rows[i])];
        EXPECT_EQ(d.index, rows[i]);
        want.digests.push_back(orvik_sweep::digest_record{int64_t(i), d.digest});
        const std::vector<double> row = row_of(full.columns, full.total, m, rows[i]);
        for (int32_t e = 0; e < m; ++e) want.cells[size_t(e)].observe(row[size_t(e)], int64_t(i));
    }
    return want;
}

bool same_digests(const std::vector<orvik_sweep::digest_record> &a,
                  const std::vector<orvik_sweep::digest_record> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].index != b[i].index || a[i].digest != b[i].digest) return false;
    return true;
}

// An engine table as m cells (a table that saw no set is m empty cells).
bool same_summaries(const orvik_summary::table &t, const std::vector<orvik_summary::cell> &want) {
    orvik_summary::cell empty;
    empty.clear();
    const std::vector<orvik_summary::cell> got =
        t.cells.empty() ? std::vector<orvik_summary::cell>(want.size(), empty) : t.cells;
    if (got.size() != want.size()) return false;
    for (size_t e = 0; e < got.size(); ++e)
        if (!orvik_summary::same_record(got[e], want[e])) return false;
    return true;
}

// A path of the sweep over candidates: a whole sweep with a team of
// `threads` (1: serial), or every class of `stride` in turn, each with
// that team.
struct Path {
    bool classes;
    int32_t stride;
    int32_t threads;
};

const Path kPaths[] = {
    {false, 1, 1}, {false, 1, 2}, {false, 1, 3}, {false, 1, 8}, {true, 2, 1},
    {true, 5, 1},  {true, 1, 2},  {true, 1, 3},  {true, 3, 2},  {true, 3, 8},
};

std::string path_name(const Path &p) {
    return (p.classes ? "classes of stride " + std::to_string(p.stride) : std::string("whole")) +
           ", threads " + std::to_string(p.threads);
}

TEST(SweepOverCandidates, RowsAreTheFullSweepsRowsOfTheSameSetsOnEveryPath) {
    const EdgeInput in = test_graph();
    const EngineState saved;
    orvik_sweep::tally_wants every_member;
    every_member.digests = true;
    every_member.edge_summaries = true;
    for (const Case &c : kCases) {
        GraphPtr whole = build_graph(in, ORVIK_UNDIRECTED);
        const int32_t n = whole.get()->n_vertices, m = whole.get()->n_edges;
        SweepCall full_run;
        full_run.kind = c.kind;
        full_run.k = c.k;
        full_run.wants.digests = true;
        const Outcome full = run_whole(whole.get(), full_run);
        ASSERT_EQ(full.status, orvik_sweep::status_ok);
        std::map<Set, int64_t> index_in_full;
        const std::vector<Set> every = sets_of(c.kind, all_vertices(n), c.k);
        ASSERT_EQ(static_cast<int64_t>(every.size()), full.total);
        for (size_t i = 0; i < every.size(); ++i) index_in_full[every[i]] = int64_t(i);
        const std::vector<Set> chosen = sets_of(c.kind, c.candidates, c.k);
        std::vector<int64_t> rows;
        for (const Set &s : chosen) rows.push_back(index_in_full.at(s));
        const std::vector<Pair> want_hist = histogram_of_rows(full, m, rows);
        const ExpectedTally want_tally = expected_tally(full, m, rows);

        for (orvik_core::LaneTarget target : {saved.target, orvik_core::LaneTarget::scalar}) {
            orvik_core::set_lane_target(target);
            std::vector<Outcome> paths;
            for (const Path &path : kPaths) {
                GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
                SweepCall r;
                r.kind = c.kind;
                r.k = c.k;
                r.candidates = &c.candidates;
                r.parallel = path.threads > 1;
                r.threads = path.threads;
                r.wants = every_member;
                paths.push_back(path.classes ? run_classes(g.get(), r, path.stride)
                                             : run_whole(g.get(), r));
            }
            for (size_t p = 0; p < paths.size(); ++p) {
                const Outcome &got = paths[p];
                SCOPED_TRACE(testing::Message()
                             << name_of(c.kind) << " k=" << c.k << " candidates="
                             << c.candidates.size() << " " << path_name(kPaths[p])
                             << " lanes=" << orvik_core::lane_target_name(target));
                ASSERT_EQ(got.status, orvik_sweep::status_ok);
                ASSERT_EQ(got.total, static_cast<int64_t>(chosen.size()));
                for (size_t i = 0; i < chosen.size(); ++i) {
                    const std::vector<double> a = row_of(got.columns, got.total, m, int64_t(i));
                    const std::vector<double> b = row_of(full.columns, full.total, m, rows[i]);
                    EXPECT_TRUE(same_bytes(a, b)) << "row " << i;
                }
                EXPECT_TRUE(same_pairs(pairs_of(got.flat), want_hist));
                EXPECT_TRUE(same_digests(got.tally.digests.records, want_tally.digests));
                EXPECT_TRUE(same_summaries(got.tally.summaries.edges, want_tally.cells));
                EXPECT_EQ(got.tally.convergence.unconverged, paths[0].tally.convergence.unconverged);
                EXPECT_EQ(got.tally.convergence.max_passes, paths[0].tally.convergence.max_passes);
            }
        }
    }
}

// A sampled sweep over candidates draws among the candidates' sets: the
// same draws at every team size, each drawn row the full sweep's row of
// its set, the others NaN.
TEST(SweepOverCandidates, SampledDrawsAreTheSameSetsAtEveryTeamSize) {
    const EdgeInput in = test_graph();
    const EngineState saved;
    const Set candidates = {1, 2, 4, 6, 8, 9, 11};
    for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
        GraphPtr whole = build_graph(in, ORVIK_UNDIRECTED);
        const int32_t n = whole.get()->n_vertices, m = whole.get()->n_edges;
        SweepCall full_run;
        full_run.kind = kind;
        full_run.k = 2;
        const Outcome full = run_whole(whole.get(), full_run);
        std::map<Set, int64_t> index_in_full;
        const std::vector<Set> every = sets_of(kind, all_vertices(n), 2);
        for (size_t i = 0; i < every.size(); ++i) index_in_full[every[i]] = int64_t(i);
        const std::vector<Set> chosen = sets_of(kind, candidates, 2);
        Outcome serial;
        for (int32_t threads : {1, 2, 4, 8}) {
            SCOPED_TRACE(testing::Message() << name_of(kind) << " threads=" << threads);
            GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
            SweepCall r;
            r.kind = kind;
            r.k = 2;
            r.candidates = &candidates;
            r.n_samples = 9;
            r.seed = 5;
            r.parallel = threads > 1;
            r.threads = threads;
            const Outcome got = run_whole(g.get(), r);
            ASSERT_EQ(got.status, orvik_sweep::status_ok);
            int64_t drawn = 0;
            for (size_t i = 0; i < chosen.size(); ++i) {
                const std::vector<double> a = row_of(got.columns, got.total, m, int64_t(i));
                if (std::all_of(a.begin(), a.end(), is_marker_nan)) continue;
                ++drawn;
                const std::vector<double> b =
                    row_of(full.columns, full.total, m, index_in_full.at(chosen[i]));
                EXPECT_TRUE(same_bytes(a, b)) << "row " << i;
            }
            EXPECT_GT(drawn, 0);
            EXPECT_LE(drawn, 9);
            if (threads == 1) {
                serial = got;
                continue;
            }
            EXPECT_TRUE(same_bytes(got.columns, serial.columns));
            EXPECT_TRUE(same_bytes(got.flat, serial.flat));
        }
    }
}

// A list of every vertex is no restriction: the same bytes as no list.
TEST(SweepOverCandidates, EveryVertexAsCandidateIsTheFullSweep) {
    const EdgeInput in = test_graph();
    const Set every = all_vertices(12);
    for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
        for (int32_t k : {1, 2}) {
            for (int32_t n_samples : {0, 20}) {
                SCOPED_TRACE(testing::Message()
                             << name_of(kind) << " k=" << k << " n_samples=" << n_samples);
                GraphPtr a = build_graph(in, ORVIK_UNDIRECTED);
                GraphPtr b = build_graph(in, ORVIK_UNDIRECTED);
                SweepCall r;
                r.kind = kind;
                r.k = k;
                r.n_samples = n_samples;
                const Outcome without = run_whole(a.get(), r);
                r.candidates = &every;
                const Outcome with = run_whole(b.get(), r);
                EXPECT_EQ(with.total, without.total);
                EXPECT_TRUE(same_bytes(with.flat, without.flat));
                EXPECT_TRUE(same_bytes(with.columns, without.columns));
            }
        }
    }
}

// More vertices per set than candidates: no set; k = 0 still refits the
// graph once.
TEST(SweepOverCandidates, KAboveTheCandidatesHasNoSets) {
    const EdgeInput in = test_graph();
    const Set three = {2, 5, 9};
    for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
        for (int32_t k : {0, 4}) {
            SCOPED_TRACE(testing::Message() << name_of(kind) << " k=" << k);
            GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
            SweepCall r;
            r.kind = kind;
            r.k = k;
            r.candidates = &three;
            const Outcome got = run_whole(g.get(), r);
            EXPECT_EQ(got.status, orvik_sweep::status_ok);
            EXPECT_EQ(got.total, k == 0 ? 1 : 0);
            EXPECT_EQ(got.flat.empty(), k != 0);
        }
    }
}

}  // namespace
