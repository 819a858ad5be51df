// The exact accumulator of per-edge summaries: sums that no order of
// adding or merging can change, rounded once to nearest (ties to even),
// and the statistics of the documented rule against references computed
// here in integer arithmetic on values whose sums fit in 128 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "orvik_edge_summary.h"

namespace {

using orvik_summary::cell;
using orvik_summary::exact_sum;
using orvik_summary::statistics;

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

double sum_of(const std::vector<double> &xs) {
    exact_sum s;
    s.clear();
    for (double x : xs) s.add(x);
    return s.rounded();
}

TEST(ExactSum, RoundsTheExactSumOnceToNearestEven) {
    const double big = 9007199254740992.0;  // 2^53
    const double tiny = std::ldexp(1.0, -1074);
    struct row {
        std::vector<double> xs;
        double want;
    } rows[] = {
        {{}, 0.0},
        {{1e16, 1.0, -1e16}, 1.0},              // a naive sum gives 0
        {{big, 1.0}, big},                      // tie: to even
        {{big, 1.0, 2.0}, big + 4.0},           // 2^53 + 3: up
        {{big, 1.0, tiny}, big + 2.0},          // past the tie by a hair
        {{-big, -1.0}, -big},                   // ties to even, negative
        {{0.1, 0.2, -0.3}, std::ldexp(1.0, -55)},   // the doubles nearest 0.1, 0.2, 0.3
        {{tiny, tiny, -tiny}, tiny},            // subnormals are exact
        {{1.7e308, 1.7e308}, INFINITY},         // past the range
        {{1.7e308, 1.7e308, -1.7e308}, 1.7e308},
        {{-1.0, 0.5}, -0.5},                    // a sign change borrows across words
        {{-0.0, -0.0}, 0.0},
    };
    for (const row &r : rows)
        EXPECT_EQ(bits(sum_of(r.xs)), bits(r.want)) << "first value " << (r.xs.empty() ? 0 : r.xs[0]);
}

// Values a / 2^20 with integer a: their sums and squares are integers in
// units of 2^-40, which __int128 holds exactly.
std::vector<double> scaled_values(std::mt19937_64 &gen, size_t n, int64_t span, bool negative) {
    std::uniform_int_distribution<int64_t> pick(negative ? -span : 0, span);
    std::vector<double> xs(n);
    for (double &x : xs) x = std::ldexp(static_cast<double>(pick(gen)), -20);
    return xs;
}

statistics reference(const std::vector<double> &xs) {
    __int128 s1 = 0, s2 = 0;
    for (double x : xs) {
        const __int128 a = static_cast<__int128>(std::ldexp(x, 20));
        s1 += a;
        s2 += a * a;
    }
    const double n = static_cast<double>(xs.size());
    statistics s{};
    s.sets = static_cast<int64_t>(xs.size());
    s.mean = std::ldexp(static_cast<double>(s1), -20) / n;
    const __int128 d = static_cast<__int128>(xs.size()) * s2 - s1 * s1;
    s.sd = std::sqrt(std::ldexp(static_cast<double>(d), -40) / (n * (n - 1)));
    return s;
}

TEST(EdgeCell, MeanAndSdFollowTheRuleBitForBit) {
    std::mt19937_64 gen(7);
    struct row {
        size_t n;
        int64_t span;
        bool negative;
    } rows[] = {{2, 1000, false}, {17, int64_t(1) << 26, false}, {100, int64_t(1) << 26, true},
                {1000, 3, false}, {64, int64_t(1) << 20, true}};
    for (const row &r : rows) {
        for (int rep = 0; rep < 20; ++rep) {
            const std::vector<double> xs = scaled_values(gen, r.n, r.span, r.negative);
            cell c;
            c.clear();
            for (size_t i = 0; i < xs.size(); ++i) c.observe(xs[i], static_cast<int64_t>(i));
            const statistics got = orvik_summary::finish(c), want = reference(xs);
            EXPECT_EQ(got.sets, want.sets);
            EXPECT_EQ(bits(got.mean), bits(want.mean)) << r.n << " values";
            EXPECT_EQ(bits(got.sd), bits(want.sd)) << r.n << " values";
        }
    }
}

// The cell's windows are a shortcut, never a different sum: S1 and S2 equal
// the documented sums added value by value (x, then Dekker's hi and lo) for
// values that leave the windows' reach, change sign, underflow the exact
// square or come in any order.
TEST(EdgeCell, WindowsGiveTheSumsOfTheRule) {
    std::mt19937_64 gen(13);
    std::uniform_real_distribution<double> unit(1.0, 2.0);
    struct row {
        int spread;     // binades either side of 1
        bool negative;  // mixed signs
        int n;
    } rows[] = {{2, false, 3000}, {40, false, 500}, {40, true, 500},
                {600, true, 300}, {0, true, 2500}};
    for (const row &r : rows) {
        std::vector<double> xs(static_cast<size_t>(r.n));
        std::uniform_int_distribution<int> binade(-r.spread, r.spread);
        for (double &x : xs) {
            x = std::ldexp(unit(gen), binade(gen));
            if (r.negative && gen() % 3 == 0) x = -x;
        }
        exact_sum s1, s2;
        s1.clear();
        s2.clear();
        for (double x : xs) {
            s1.add(x);
            const double c = 134217729.0 * x, xh = c - (c - x), xl = x - xh, hi = x * x;
            if (std::isinf(hi)) continue;  // a square past the range: sd is +Inf
            s2.add(hi);
            s2.add(((xh * xh - hi) + (xh * xl + xh * xl)) + xl * xl);
        }
        for (int order = 0; order < 2; ++order) {
            if (order == 1) std::shuffle(xs.begin(), xs.end(), gen);
            cell c;
            c.clear();
            for (size_t i = 0; i < xs.size(); ++i) c.observe(xs[i], static_cast<int64_t>(i));
            c.settle();
            EXPECT_EQ(std::memcmp(c.s1.word, s1.word, sizeof s1.word), 0) << r.spread << " binades";
            EXPECT_EQ(std::memcmp(c.s2.word, s2.word, sizeof s2.word), 0) << r.spread << " binades";
        }
    }
}

TEST(EdgeCell, EqualValuesHaveSdZeroWhereNaiveSumsDoNot) {
    for (double x : {0.1, 1.0 / 3.0, 2.718281828459045, 1e-300, 1e150}) {
        cell c;
        c.clear();
        for (int i = 0; i < 10; ++i) c.observe(x, i);
        const statistics s = orvik_summary::finish(c);
        EXPECT_EQ(s.sd, 0.0) << x;
        EXPECT_EQ(s.min, x);
        EXPECT_EQ(s.max, x);
        EXPECT_EQ(s.min_set, 0);
        EXPECT_EQ(s.max_set, 0);
    }
}

// Cells of a shuffled list split into parts and merged in any order hold
// the same bytes as one cell that saw every value in order.
TEST(EdgeCell, MergesAreExactInAnyOrder) {
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> value(-3.0, 5.0);
    std::vector<std::pair<double, int64_t>> seen;
    for (int64_t i = 0; i < 500; ++i) seen.push_back({value(gen), i});
    for (int i = 0; i < 40; ++i) seen.push_back({seen[gen() % 500].first, 500 + i});  // ties
    seen.push_back({-0.0, 600});
    seen.push_back({INFINITY, 601});
    cell whole;
    whole.clear();
    for (const auto &v : seen) whole.observe(v.first, v.second);
    for (int parts : {2, 3, 7}) {
        std::shuffle(seen.begin(), seen.end(), gen);
        std::vector<cell> cells(static_cast<size_t>(parts));
        for (cell &c : cells) c.clear();
        for (size_t i = 0; i < seen.size(); ++i)
            cells[gen() % parts].observe(seen[i].first, seen[i].second);
        std::shuffle(cells.begin(), cells.end(), gen);
        cell merged;
        merged.clear();
        for (const cell &c : cells) merged.merge(c);
        EXPECT_TRUE(orvik_summary::same_record(merged, whole)) << parts << " parts";
    }
}

TEST(EdgeCell, MinAndMaxTakeTheFirstSetAndPutMinusZeroBelowPlusZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct seen {
        double x;
        int64_t set;
    };
    struct row {
        std::vector<seen> in;
        double min;
        int64_t min_set;
        double max;
        int64_t max_set;
        int64_t sets;
    } rows[] = {
        {{{0.0, 5}, {-0.0, 7}, {-0.0, 3}}, -0.0, 3, 0.0, 5, 3},
        {{{2.0, 9}, {1.0, 4}, {2.0, 2}, {1.0, 8}}, 1.0, 4, 2.0, 2, 4},
        {{{nan, 0}, {3.0, 1}, {nan, 2}}, 3.0, 1, 3.0, 1, 1},
        {{{-INFINITY, 6}, {1.0, 1}}, -INFINITY, 6, 1.0, 1, 2},
    };
    for (const row &r : rows) {
        cell c;
        c.clear();
        for (const seen &s : r.in) c.observe(s.x, s.set);
        const statistics s = orvik_summary::finish(c);
        EXPECT_EQ(bits(s.min), bits(r.min));
        EXPECT_EQ(s.min_set, r.min_set);
        EXPECT_EQ(bits(s.max), bits(r.max));
        EXPECT_EQ(s.max_set, r.max_set);
        EXPECT_EQ(s.sets, r.sets);
    }
}

TEST(EdgeCell, InfinitiesAndEmptyCellsGiveTheDocumentedMarks) {
    struct row {
        std::vector<double> xs;
        double mean;
        bool sd_nan;
        double sd;
    } rows[] = {
        {{1.0, INFINITY}, INFINITY, true, 0},
        {{-INFINITY, 1.0}, -INFINITY, true, 0},
        {{-INFINITY, INFINITY}, NAN, true, 0},
        {{1e200, -1e200}, 0.0, false, INFINITY},  // a square overflows
        {{4.0}, 4.0, true, 0},                    // one value: no sd
        {{}, NAN, true, 0},
    };
    for (const row &r : rows) {
        cell c;
        c.clear();
        for (size_t i = 0; i < r.xs.size(); ++i) c.observe(r.xs[i], static_cast<int64_t>(i));
        const statistics s = orvik_summary::finish(c);
        if (std::isnan(r.mean)) {
            EXPECT_TRUE(std::isnan(s.mean));
        } else {
            EXPECT_EQ(s.mean, r.mean);
        }
        if (r.sd_nan) {
            EXPECT_TRUE(std::isnan(s.sd));
        } else {
            EXPECT_EQ(s.sd, r.sd);
        }
    }
}

// A table keeps its cells in parts, counts values by rows and settles all
// windows together; read back, its cells must be the whole cells that saw
// the same values, through every kind of value (none, +-0, infinities,
// ties of extremes, squares that overflow or underflow, binades out of the
// windows' reach), sets in any order, past several settlings, and after
// being assigned cells or merged midway. A row may be shorter than the
// table (its last cells have no value) and norms may skip vertices.
TEST(EdgeTable, PartsHoldTheRecordOfWholeCells) {
    constexpr int32_t m = 9;
    const std::vector<double> kinds = {
        NAN, 0.0, -0.0, INFINITY, -INFINITY, 1.5, 1.5, -1.5, 1e200, 1e-170, 4.9e-324, 3.0e7, 0.75,
    };
    std::mt19937_64 gen(11);
    std::vector<int64_t> sets(2600);
    for (size_t i = 0; i < sets.size(); ++i) sets[i] = static_cast<int64_t>(i);
    std::shuffle(sets.begin(), sets.end(), gen);
    std::vector<cell> want(m), vertices(m);
    for (cell &c : want) c.clear();
    for (cell &c : vertices) c.clear();
    orvik_summary::table edges, norms;
    std::vector<double> row(m);
    for (size_t i = 0; i < sets.size(); ++i) {
        // Edge e mostly lies in a few binades of its own; now and then any kind.
        for (int32_t e = 0; e < m; ++e)
            row[e] = gen() % 8 == 0 ? kinds[gen() % kinds.size()]
                                    : std::ldexp(1.0 + double(gen() % 1000) / 1000.0,
                                                 e * 40 - 160 + int(gen() % 4));
        const int32_t used = i % 5 == 1 ? m - 2 : m;  // the first row makes m cells
        edges.observe_row(row.data(), used, sets[i]);
        for (int32_t e = 0; e < used; ++e) want[e].observe(row[e], sets[i]);
        const int32_t absent[] = {static_cast<int32_t>(i % m)};
        orvik_summary::norm_view v;
        v.at = row.data();
        v.absent = absent;
        v.n_absent = 1;
        v.n = m;
        v.by_source = true;
        norms.observe_norms(v, sets[i]);
        for (int32_t x = 0; x < m; ++x)
            if (x != absent[0]) vertices[x].observe(row[x], sets[i]);
        if (i == 1500) {
            const std::vector<cell> copy = edges.cells;  // assigned midway
            edges.cells = copy;
        }
        if (i == 2000) {  // merged midway into a table that saw nothing
            orvik_summary::table fresh;
            fresh.merge(norms);
            norms = fresh;
        }
    }
    ASSERT_EQ(edges.cells.size(), size_t(m));
    for (int32_t e = 0; e < m; ++e) {
        EXPECT_TRUE(orvik_summary::same_record(edges.cells[e], want[e])) << "edge " << e;
        EXPECT_TRUE(orvik_summary::same_record(norms.cells[e], vertices[e])) << "vertex " << e;
        EXPECT_GT(want[e].values, 0);
    }
}

}  // namespace

// ---------------------------------------------------------- in a sweep
//
// The engine's tally of summaries against cells that observed the rows of
// the serial sweep's multisets matrix: every path (one set at a time or
// the lane fit, serial, parallel at 1, 2, 4 and 8 threads, sampled or not,
// stride classes merged in any order) must hold the same bytes.
#include "orvik_internal.h"
#include "orvik_lanes.h"
#include "orvik_omp.h"
#include "orvik_sweep.h"
#include "orvik_test_util.h"
#include "test_engine_state.h"

namespace {

using orvik_internal::sweep_kind;
using orvik_test::EngineState;
using orvik_test::GraphPtr;

constexpr double kEps = 1e-9;

orvik_internal::sweep_request request(sweep_kind kind, orvik_graph_t *g, int32_t k,
                                      int32_t n_samples) {
    orvik_internal::sweep_request q;
    q.kind = kind;
    q.graph = g;
    q.k = k;
    q.max_iterations = 100;
    q.epsilon = kEps;
    q.n_samples = n_samples;
    q.seed = 5;
    q.wants.edge_summaries = true;
    return q;
}

// Cells that observed every row of the serial sweep's matrix, in order.
std::vector<cell> reference(sweep_kind kind, const orvik_test::EdgeInput &in, int32_t variant,
                            int32_t k, int32_t n_samples) {
    GraphPtr g = orvik_test::build_graph(in, variant);
    const int32_t m = g.get()->n_edges;
    orvik_internal::sweep_request q = request(kind, g.get(), k, n_samples);
    q.wants.edge_summaries = false;
    const int64_t total = orvik_internal::traits_of(kind).count(g.get()->n_vertices, k);
    std::vector<double> columns(static_cast<size_t>(total * m));
    q.columns = columns.data();
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    std::free(r.flat);
    EXPECT_EQ(r.status, orvik_internal::status_ok);
    std::vector<cell> cells(static_cast<size_t>(m));
    for (cell &c : cells) c.clear();
    for (int64_t s = 0; s < total; ++s)
        for (int32_t e = 0; e < m; ++e)
            cells[static_cast<size_t>(e)].observe(columns[static_cast<size_t>(s + e * total)], s);
    return cells;
}

// An engine table as m cells (an empty table is m empty cells).
std::vector<cell> cells_of(const orvik_summary::table &t, int32_t m) {
    if (!t.cells.empty()) return t.cells;
    cell empty;
    empty.clear();
    return std::vector<cell>(static_cast<size_t>(m), empty);
}

bool same_cells(const std::vector<cell> &a, const std::vector<cell> &b) {
    if (a.size() != b.size()) return false;
    for (size_t e = 0; e < a.size(); ++e)
        if (!orvik_summary::same_record(a[e], b[e])) return false;
    return true;
}

TEST(SweepSummaries, EveryPathHoldsTheBytesOfTheSerialRows) {
    const EngineState saved;
    const struct {
        int32_t variant;
        bool weights, mutual;
    } graphs[] = {{ORVIK_UNDIRECTED, false, false}, {ORVIK_UNDIRECTED, true, false},
                  {ORVIK_DIRECTED, true, true}, {ORVIK_FORWARD, true, false},
                  {ORVIK_BACKWARD, false, true}};
    const struct {
        int32_t k, n_samples;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {2, 17}, {3, 0}};
    std::mt19937_64 gen(2);
    for (const auto &gr : graphs) {
        orvik_test::RandomGraphOptions o;
        o.n_vertices = 10;
        o.n_edges = 24;
        o.seed = 6;
        o.weights = gr.weights;
        o.mutual = gr.mutual;
        const orvik_test::EdgeInput in = orvik_test::random_graph(o);
        for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
            for (const auto &c : cases) {
                const std::vector<cell> want = reference(kind, in, gr.variant, c.k, c.n_samples);
                const int32_t m = static_cast<int32_t>(want.size());
                for (orvik_core::LaneTarget target : {saved.target, orvik_core::LaneTarget::scalar}) {
                    orvik_core::set_lane_target(target);
                    for (int32_t threads : {0, 1, 2, 4, 8}) {
                        SCOPED_TRACE(testing::Message()
                                     << orvik_internal::traits_of(kind).name << " variant "
                                     << gr.variant << " k=" << c.k << " samples=" << c.n_samples
                                     << " threads=" << threads);
                        GraphPtr g = orvik_test::build_graph(in, gr.variant);
                        orvik_internal::sweep_request q = request(kind, g.get(), c.k, c.n_samples);
                        q.parallel = threads > 0;
                        q.threads = threads;
                        orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                        std::free(r.flat);
                        ASSERT_EQ(r.status, orvik_internal::status_ok);
                        EXPECT_TRUE(same_cells(cells_of(r.tally.summaries.edges, m), want));
                    }
                    if (c.n_samples > 0) continue;  // the classes of shards draw their own
                    for (int32_t stride : {2, 3, 7}) {
                        std::vector<std::vector<cell>> parts;
                        for (int32_t offset = 0; offset < stride; ++offset) {
                            GraphPtr g = orvik_test::build_graph(in, gr.variant);
                            orvik_internal::sweep_request q =
                                request(kind, g.get(), c.k, c.n_samples);
                            q.one_class = true;
                            q.offset = offset;
                            q.stride = stride;
                            orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                            std::free(r.flat);
                            parts.push_back(cells_of(r.tally.summaries.edges, m));
                        }
                        std::shuffle(parts.begin(), parts.end(), gen);
                        orvik_summary::table all;
                        for (const std::vector<cell> &p : parts) {
                            orvik_summary::table t;
                            t.cells = p;
                            all.merge(t);
                        }
                        EXPECT_TRUE(same_cells(cells_of(all, m), want)) << "stride " << stride;
                    }
                }
            }
        }
    }
}

// ------------------------------------------------- the vertices' norms
//
// The engine's vertex summaries against cells that observed, set by set,
// the norms orvik_fit leaves on a graph built here for the set: the
// induced subgraph of the survivors (delta; a deleted vertex has no norm,
// a set that leaves no edge is not fitted) or the whole graph with the
// tuple's position weights (nabla).

// The sets of the family in enumeration order: ascending k-subsets, or
// ordered k-tuples of distinct vertices, both lexicographic.
void each_set(sweep_kind kind, int32_t n, int32_t k, std::vector<int32_t> &at, int32_t pos,
              std::vector<char> &used, std::vector<std::vector<int32_t>> &out) {
    if (pos == k) {
        out.push_back(at);
        return;
    }
    const int32_t from = kind == sweep_kind::delta && pos > 0 ? at[pos - 1] + 1 : 0;
    for (int32_t v = from; v < n; ++v) {
        if (used[v]) continue;
        used[v] = 1;
        at[pos] = v;
        each_set(kind, n, k, at, pos + 1, used, out);
        used[v] = 0;
    }
}

GraphPtr set_graph(sweep_kind kind, const orvik_test::EdgeInput &in, int32_t variant,
                   const std::vector<int32_t> &set) {
    static const double primes[] = {2, 3, 5, 7, 11, 13, 17, 19};
    orvik_test::EdgeInput sub;
    if (kind == sweep_kind::nabla) {
        sub = in;
        sub.has_vertex_weights = true;
        sub.vertex_weights.assign(static_cast<size_t>(in.n_vertices), 1.0);
        for (size_t p = 0; p < set.size(); ++p) sub.vertex_weights[set[p]] = std::sqrt(primes[p]);
        return orvik_test::build_graph(sub, variant);
    }
    std::vector<int32_t> number(static_cast<size_t>(in.n_vertices), -1);
    int32_t next = 0;
    for (int32_t v = 0; v < in.n_vertices; ++v)
        if (std::find(set.begin(), set.end(), v) == set.end()) number[v] = next++;
    sub.n_vertices = next;
    sub.has_weights = in.has_weights;
    for (int32_t e = 0; e < in.n_edges(); ++e) {
        if (number[in.sources[e]] < 0 || number[in.targets[e]] < 0) continue;
        sub.sources.push_back(number[in.sources[e]]);
        sub.targets.push_back(number[in.targets[e]]);
        if (in.has_weights) sub.weights.push_back(in.weights[e]);
    }
    if (sub.sources.empty()) return GraphPtr(nullptr);
    return orvik_test::build_graph(sub, variant);
}

std::vector<cell> norm_reference(sweep_kind kind, const orvik_test::EdgeInput &in, int32_t variant,
                                 int32_t k) {
    const int32_t n = in.n_vertices;
    std::vector<std::vector<int32_t>> sets;
    std::vector<int32_t> at(static_cast<size_t>(k));
    std::vector<char> used(static_cast<size_t>(n), 0);
    each_set(kind, n, k, at, 0, used, sets);
    std::vector<cell> cells(static_cast<size_t>(n));
    for (cell &c : cells) c.clear();
    for (size_t s = 0; s < sets.size(); ++s) {
        GraphPtr g = set_graph(kind, in, variant, sets[s]);
        if (!g.get()) continue;
        int32_t iterations;
        orvik_fit(g.get(), 100, kEps, &iterations, nullptr);
        int32_t i = 0;
        for (int32_t v = 0; v < n; ++v) {
            if (kind == sweep_kind::delta &&
                std::find(sets[s].begin(), sets[s].end(), v) != sets[s].end())
                continue;
            cells[static_cast<size_t>(v)].observe(g.get()->vertex_orvik[i++], int64_t(s));
        }
    }
    return cells;
}

orvik_internal::sweep_request norm_request(sweep_kind kind, orvik_graph_t *g, int32_t k,
                                           int32_t n_samples) {
    orvik_internal::sweep_request q = request(kind, g, k, n_samples);
    q.wants.edge_summaries = false;
    q.wants.vertex_summaries = true;
    return q;
}

TEST(SweepSummaries, EveryPathHoldsTheNormsOfEachSetsOwnFit) {
    const EngineState saved;
    const struct {
        int32_t variant;
        bool weights, mutual;
        int32_t n, m;
    } graphs[] = {{ORVIK_UNDIRECTED, false, false, 10, 24}, {ORVIK_UNDIRECTED, true, false, 9, 12},
                  {ORVIK_DIRECTED, true, true, 10, 24}, {ORVIK_FORWARD, true, false, 10, 20},
                  {ORVIK_BACKWARD, false, true, 8, 9}};
    std::mt19937_64 gen(3);
    for (const auto &gr : graphs) {
        orvik_test::RandomGraphOptions o;
        o.n_vertices = gr.n;
        o.n_edges = gr.m;
        o.seed = 8;
        o.weights = gr.weights;
        o.mutual = gr.mutual;
        const orvik_test::EdgeInput in = orvik_test::random_graph(o);
        const int32_t n = in.n_vertices;
        for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
            for (int32_t k : {0, 1, 2, 3}) {
                const std::vector<cell> want = norm_reference(kind, in, gr.variant, k);
                for (orvik_core::LaneTarget target : {saved.target, orvik_core::LaneTarget::scalar}) {
                    orvik_core::set_lane_target(target);
                    for (int32_t threads : {0, 1, 2, 8}) {
                        SCOPED_TRACE(testing::Message()
                                     << orvik_internal::traits_of(kind).name << " variant "
                                     << gr.variant << " k=" << k << " threads=" << threads
                                     << " lanes " << orvik_core::lane_target_name(target));
                        GraphPtr g = orvik_test::build_graph(in, gr.variant);
                        orvik_internal::sweep_request q = norm_request(kind, g.get(), k, 0);
                        q.parallel = threads > 0;
                        q.threads = threads;
                        orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                        std::free(r.flat);
                        ASSERT_EQ(r.status, orvik_internal::status_ok);
                        EXPECT_TRUE(same_cells(cells_of(r.tally.vertex_summaries.vertices, n), want));
                        EXPECT_TRUE(r.tally.summaries.edges.cells.empty());
                    }
                    for (int32_t stride : {2, 5}) {
                        std::vector<std::vector<cell>> parts;
                        for (int32_t offset = 0; offset < stride; ++offset) {
                            GraphPtr g = orvik_test::build_graph(in, gr.variant);
                            orvik_internal::sweep_request q = norm_request(kind, g.get(), k, 0);
                            q.one_class = true;
                            q.offset = offset;
                            q.stride = stride;
                            q.parallel = offset % 2 == 1;
                            q.threads = 2;
                            orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                            std::free(r.flat);
                            parts.push_back(cells_of(r.tally.vertex_summaries.vertices, n));
                        }
                        std::shuffle(parts.begin(), parts.end(), gen);
                        orvik_summary::table all;
                        for (const std::vector<cell> &p : parts) {
                            orvik_summary::table t;
                            t.cells = p;
                            all.merge(t);
                        }
                        EXPECT_TRUE(same_cells(cells_of(all, n), want)) << "stride " << stride;
                    }
                }
            }
        }
    }
}

// A sampled sweep fits the same draws on every path, so its norms are the
// one-set-at-a-time serial sweep's; a lane cut short by max_iterations
// ends with its last pass's norms, as orvik_fit does.
TEST(SweepSummaries, SampledAndCutShortFitsKeepTheScalarNorms) {
    const EngineState saved;
    orvik_test::RandomGraphOptions o;
    o.n_vertices = 12;
    o.n_edges = 30;
    o.weights = true;
    const orvik_test::EdgeInput in = orvik_test::random_graph(o);
    for (sweep_kind kind : {sweep_kind::delta, sweep_kind::nabla}) {
        for (int32_t max_iterations : {0, 1, 3, 100}) {
            orvik_core::set_lane_target(orvik_core::LaneTarget::scalar);
            GraphPtr g0 = orvik_test::build_graph(in, ORVIK_UNDIRECTED);
            orvik_internal::sweep_request q0 = norm_request(kind, g0.get(), 2, 23);
            q0.max_iterations = max_iterations;
            orvik_internal::sweep_result r0 = orvik_internal::run_sweep(q0);
            std::free(r0.flat);
            const std::vector<cell> want = cells_of(r0.tally.vertex_summaries.vertices, 12);
            ASSERT_EQ(want[0].values + want[1].values > 0, true);
            orvik_core::set_lane_target(saved.target);
            for (int32_t threads : {0, 2, 8}) {
                SCOPED_TRACE(testing::Message() << orvik_internal::traits_of(kind).name
                                                << " max_iterations " << max_iterations
                                                << " threads " << threads);
                GraphPtr g = orvik_test::build_graph(in, ORVIK_UNDIRECTED);
                orvik_internal::sweep_request q = norm_request(kind, g.get(), 2, 23);
                q.max_iterations = max_iterations;
                q.parallel = threads > 0;
                q.threads = threads;
                orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
                std::free(r.flat);
                EXPECT_TRUE(same_cells(cells_of(r.tally.vertex_summaries.vertices, 12), want));
            }
        }
    }
}

TEST(SweepSummaries, CostNothingUnlessWanted) {
    orvik_test::RandomGraphOptions o;
    o.n_vertices = 8;
    o.n_edges = 14;
    const orvik_test::EdgeInput in = orvik_test::random_graph(o);
    GraphPtr g = orvik_test::build_graph(in, ORVIK_UNDIRECTED);
    orvik_internal::sweep_request q = request(sweep_kind::delta, g.get(), 2, 0);
    q.wants.edge_summaries = false;
    orvik_internal::sweep_result r = orvik_internal::run_sweep(q);
    std::free(r.flat);
    EXPECT_TRUE(r.tally.summaries.edges.cells.empty());
    EXPECT_TRUE(r.tally.vertex_summaries.vertices.cells.empty());
}

}  // namespace
