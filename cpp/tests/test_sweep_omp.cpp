// Parallel delta and nabla sweeps against their serial twins, byte for
// byte (histogram, matrix, count), at the thread count ctest sets and at
// 1, 2, 3, 8 and all processors set here; sampling per thread class; the
// special k; offsets outside the stride; the merge of sorted runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "orvik_omp.h"
// The sweep engine is hidden inside liborvik; this program checks the
// class split, the sample lists and the merge directly, linked with the
// static library.
#include "orvik_internal.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"
#include "orvik_test_util.h"
#include "test_sweep_util.h"

using namespace orvik_test;
using namespace sweep_test;

namespace {

// The team sizes to try: the one the environment gives, then fixed ones.
std::vector<int> team_sizes() {
    std::vector<int> sizes{omp_get_max_threads()};
#ifdef _OPENMP
    for (int t : {1, 2, 3, 8, omp_get_num_procs()})
        if (std::find(sizes.begin(), sizes.end(), t) == sizes.end()) sizes.push_back(t);
#endif
    return sizes;
}

// Restores the environment's team size after a test changes it.
class TeamSize {
public:
    TeamSize() : saved_(omp_get_max_threads()) {}
    ~TeamSize() { set(saved_); }
    static void set(int t) {
#ifdef _OPENMP
        omp_set_num_threads(t);
#else
        (void)t;
#endif
    }

private:
    int saved_;
};

struct Family {
    const char *name;
    flat_sweep_fn serial;
    flat_sweep_fn parallel;
};

const Family kFamilies[] = {
    {"delta", orvik_delta_fit_strided_flat, orvik_delta_fit_omp_strided_flat},
    {"nabla", orvik_nabla_fit_strided_flat, orvik_nabla_fit_omp_strided_flat},
};

std::string label(const Family &f, const Call &c, int threads) {
    return std::string(f.name) + " k" + std::to_string(c.k) + " o" + std::to_string(c.offset) +
           "/" + std::to_string(c.stride) + " s" + std::to_string(c.n_samples) + " h" +
           std::to_string(c.hist) + " m" + std::to_string(c.matrix) + " T" +
           std::to_string(threads);
}

void expect_parallel_equals_serial(orvik_graph_t *g, const Call &c) {
    TeamSize keep;
    for (const Family &f : kFamilies) {
        const Result serial = run(f.serial, g, c);
        for (int t : team_sizes()) {
            TeamSize::set(t);
            expect_same(run(f.parallel, g, c), serial, label(f, c, t).c_str());
        }
    }
}

TEST(SweepOmp, EqualsSerialOnRandomGraphsAndClasses) {
    // A spread of the feature grid: plain, each feature alone, all of them.
    const std::vector<RandomGraphOptions> grid = feature_grid(8, 16, 70);
    for (int mask : {0, 1, 2, 4, 8, 16, 31}) {
        const RandomGraphOptions &go = grid[static_cast<size_t>(mask)];
        const EdgeInput in = random_graph(go);
        for (int32_t variant : {ORVIK_UNDIRECTED, ORVIK_DIRECTED, ORVIK_BACKWARD}) {
            GraphPtr g = build_graph(in, variant, go.seed % 2 ? 1 : 0);
            ASSERT_TRUE(g);
            const struct {
                int32_t k, offset, stride;
            } classes[] = {{1, 0, 1}, {2, 0, 1}, {2, 1, 3}, {2, 2, 3}, {3, 4, 5}};
            for (const auto &cl : classes) {
                Call c;
                c.k = cl.k;
                c.offset = cl.offset;
                c.stride = cl.stride;
                expect_parallel_equals_serial(g.get(), c);
            }
        }
    }
}

TEST(SweepOmp, EqualsSerialWithoutHistogramOrMatrix) {
    RandomGraphOptions o;
    o.n_vertices = 7;
    o.n_edges = 12;
    o.weights = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    for (bool hist : {false, true}) {
        for (bool matrix : {false, true}) {
            Call c;
            c.k = 2;
            c.hist = hist;
            c.matrix = matrix;
            expect_parallel_equals_serial(g.get(), c);
        }
    }
}

TEST(SweepOmp, ManyDistinctValuesMergeToTheSerialBytes) {
    // Weighted edges make nearly every value distinct, so the merge of the
    // threads' sorted runs does most of the work.
    RandomGraphOptions o;
    o.n_vertices = 14;
    o.n_edges = 40;
    o.seed = 12;
    o.weights = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    Call c;
    c.k = 3;
    expect_parallel_equals_serial(g.get(), c);
    c.k = 2;
    expect_parallel_equals_serial(g.get(), c);
}

TEST(SweepOmp, NonFiniteAndNegativeWeightsAgreeWithSerial) {
    // Values of 0.0 from non-positive norm products, zeros and repeated
    // values; NaN entries themselves are covered by SweepMerge below (a
    // fit never hands one out).
    EdgeInput in = complete_graph(6);
    in.has_weights = true;
    in.weights.assign(static_cast<size_t>(in.n_edges()), 1.0);
    in.weights[3] = INFINITY;
    in.weights[5] = std::nan("");
    in.weights[7] = -2.5;
    in.weights[9] = 0.0;
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED);
    ASSERT_TRUE(g);
    Call c;
    c.k = 2;
    expect_parallel_equals_serial(g.get(), c);
    c.k = 1;
    expect_parallel_equals_serial(g.get(), c);
}

TEST(SweepOmp, MoreThreadsThanSets) {
    // Three deletion sets (n = 3, k = 2), six tuples (n = 3, k = 2).
    GraphPtr g = build_graph(edges(3, {{0, 1}, {1, 2}, {0, 2}}), ORVIK_UNDIRECTED);
    Call c;
    c.k = 2;
    expect_parallel_equals_serial(g.get(), c);
    c.k = 1;
    c.offset = 1;
    c.stride = 2;
    expect_parallel_equals_serial(g.get(), c);
}

TEST(SweepOmp, SpecialKAgreeWithSerial) {
    GraphPtr g = build_graph(complete_graph(4), ORVIK_UNDIRECTED);
    for (int32_t k : {4, 5, -1, 3}) {
        Call c;
        c.k = k;
        expect_parallel_equals_serial(g.get(), c);
    }
}

TEST(SweepOmp, KZeroRefitsTheGraphInPlace) {
    const EdgeInput tri = edges(3, {{0, 1}, {1, 2}, {0, 2}});
    const std::vector<double> ref = reference_fit(tri, ORVIK_UNDIRECTED);
    for (const Family &f : kFamilies) {
        GraphPtr g = build_graph(tri, ORVIK_UNDIRECTED);
        Call c;
        c.k = 0;
        const Result r = run(f.parallel, g.get(), c);
        EXPECT_EQ(r.total, 1);
        EXPECT_TRUE(same_bits(g->edge_orvik, ref.data(), 3)) << f.name;
        EXPECT_TRUE(same_bits(r.row(0, 3), ref.data(), 3)) << f.name;
        c.offset = 1;
        c.stride = 2;
        GraphPtr h = build_graph(tri, ORVIK_UNDIRECTED);
        const Result none = run(f.parallel, h.get(), c);
        EXPECT_FALSE(none.has_flat);
        EXPECT_EQ(h->edge_orvik[0], 1.0);
    }
}

TEST(SweepOmp, OffsetsOutsideTheStrideMatchNothingInParallel) {
    // A negative offset taken literally would send thread 0 to rows before
    // the matrix; none may be touched (ASan watches the bounds).
    GraphPtr g = build_graph(complete_graph(6), ORVIK_UNDIRECTED);
    TeamSize keep;
    const struct {
        int32_t offset, stride;
    } cases[] = {{-1, 3}, {-4, 3}, {3, 3}, {100, 7}, {0, 0}, {1, -2}};
    for (const Family &f : kFamilies) {
        for (int t : team_sizes()) {
            TeamSize::set(t);
            for (const auto &oc : cases) {
                Call c;
                c.k = 2;
                c.offset = oc.offset;
                c.stride = oc.stride;
                const Result r = run(f.parallel, g.get(), c);
                EXPECT_FALSE(r.has_flat) << f.name << " " << oc.offset << "/" << oc.stride;
                EXPECT_EQ(r.length, 0);
                ASSERT_TRUE(r.has_matrix);
                for (int64_t row = 0; row < r.total; ++row) EXPECT_TRUE(r.row_all_nan(row, 15));
            }
        }
    }
}

TEST(SweepOmp, OneThreadIsTheSerialCallSamplingIncluded) {
    GraphPtr g = build_graph(complete_graph(6), ORVIK_UNDIRECTED);
    TeamSize keep;
    TeamSize::set(1);
    for (const Family &f : kFamilies) {
        Call c;
        c.k = 2;
        c.n_samples = 5;
        c.seed = 3;
        c.offset = 1;
        c.stride = 2;
        expect_same(run(f.parallel, g.get(), c), run(f.serial, g.get(), c), f.name);
    }
}

// The rows a parallel call with sampling must process: each thread's own
// draws on its own class.
std::set<int64_t> sampled_rows(int64_t total, const Call &c, int threads) {
    std::set<int64_t> rows;
    for (int t = 0; t < threads; ++t) {
        const orvik_sweep::stride_class cls{c.offset + int64_t(c.stride) * t,
                                            int64_t(c.stride) * threads};
        const int64_t share = orvik_sweep::class_share(total, cls);
        if (c.n_samples > 0 && c.n_samples < share) {
            for (int64_t q : orvik_sweep::draw_sample_list(c.n_samples, c.seed, cls.offset, share))
                rows.insert(cls.offset + q * cls.stride);
        } else {
            for (int64_t r = cls.offset; r < total; r += cls.stride) rows.insert(r);
        }
    }
    return rows;
}

TEST(SweepOmp, WithSamplingEachThreadSamplesItsOwnClass) {
    GraphPtr g = build_graph(complete_graph(7), ORVIK_UNDIRECTED);
    const int32_t m = g->n_edges;
    TeamSize keep;
    for (const Family &f : kFamilies) {
        for (int t : team_sizes()) {
            TeamSize::set(t);
            Call c;
            c.k = 2;
            c.n_samples = 3;
            c.seed = 17;
            const Result r = run(f.parallel, g.get(), c);
            // A team of t threads when t > 1; otherwise the serial call.
            const std::set<int64_t> expected = sampled_rows(r.total, c, t > 1 ? t : 1);
            for (int64_t row = 0; row < r.total; ++row)
                EXPECT_EQ(!r.row_all_nan(row, m), expected.count(row) == 1)
                    << f.name << " T" << t << " row " << row;
        }
    }
}

// What a sampled call whose threads draw their own classes must return:
// the serial calls of those classes, their histograms merged and their
// rows (disjoint) laid over each other.
Result per_class_serial(flat_sweep_fn serial, orvik_graph_t *g, const Call &c, int threads) {
    const int32_t m = g->n_edges;
    std::vector<Result> classes;
    for (int t = 0; t < threads; ++t) {
        Call own = c;
        own.offset = c.offset + c.stride * t;
        own.stride = c.stride * threads;
        classes.push_back(run(serial, g, own));
    }
    Result whole = classes[0];
    std::vector<orvik_sweep::core_result> histograms(classes.size());
    for (size_t t = 0; t < classes.size(); ++t) {
        histograms[t].flat = classes[t].flat.data();
        histograms[t].length = static_cast<int32_t>(classes[t].flat.size());
        for (int64_t r = 0; r < whole.total; ++r)
            if (!classes[t].row_all_nan(r, m))
                std::memcpy(whole.matrix.data() + r * m, classes[t].row(r, m), sizeof(double) * m);
    }
    double *flat = nullptr;
    int32_t length = 0;
    EXPECT_TRUE(orvik_sweep::merge_sorted_flat(histograms, &flat, &length));
    whole.flat.assign(flat, flat + length);
    whole.length = length;
    std::free(flat);
    return whole;
}

TEST(SweepOmp, ThreadsDrawingTheirOwnClassesReturnThoseClassesSerialResults) {
#ifndef _OPENMP
    GTEST_SKIP() << "without OpenMP every call runs on one thread, which draws one class";
#endif
    // Enough draws per class that the team cuts each class's draws into
    // pieces of several sizes; with a stride of 2 the eight delta classes
    // hold fewer sets than the sample and are fitted whole.
    RandomGraphOptions o;
    o.n_vertices = 50;
    o.n_edges = 60;
    o.seed = 23;
    o.weights = true;
    GraphPtr g = build_graph(random_graph(o), ORVIK_UNDIRECTED);
    const struct {
        int threads;
        int32_t offset, stride;
    } cases[] = {{2, 0, 1}, {3, 0, 1}, {3, 1, 2}, {8, 0, 1}, {8, 1, 2}};
    TeamSize keep;
    for (const Family &f : kFamilies) {
        for (const auto &cs : cases) {
            Call c;
            c.k = 2;
            c.n_samples = 130;
            c.seed = 5;
            c.offset = cs.offset;
            c.stride = cs.stride;
            TeamSize::set(cs.threads);
            expect_same(run(f.parallel, g.get(), c), per_class_serial(f.serial, g.get(), c, cs.threads),
                        label(f, c, cs.threads).c_str());
        }
    }
}

// The whole-sweep routines: no stride class.
using whole_sweep_fn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t,
                                   int32_t *, int32_t, double **, int64_t *);

Result run_whole(whole_sweep_fn fn, orvik_graph_t *g, const Call &c) {
    int32_t length = -1;
    double *matrix = nullptr;
    int64_t total = -7;
    double *flat = fn(g, c.k, kMaxIter, kEps, c.n_samples, c.seed, c.hist ? &length : nullptr,
                      c.matrix ? 1 : 0, c.matrix ? &matrix : nullptr, &total);
    return capture(flat, length, matrix, total, g->n_edges);
}

TEST(SweepOmp, TheSampledRoutineFitsTheSerialDrawsAtEveryTeamSize) {
    const struct {
        const char *name;
        whole_sweep_fn serial, sampled;
        flat_sweep_fn per_thread;
    } families[] = {
        {"delta", orvik_delta_fit_flat, orvik_delta_fit_omp_sampled_flat,
         orvik_delta_fit_omp_strided_flat},
        {"nabla", orvik_nabla_fit_flat, orvik_nabla_fit_omp_sampled_flat,
         orvik_nabla_fit_omp_strided_flat},
    };
    RandomGraphOptions o;
    o.n_vertices = 9;
    o.n_edges = 20;
    o.seed = 6;
    o.weights = true;
    const EdgeInput weighted = random_graph(o);
    const EdgeInput complete = complete_graph(8);
    const struct {
        int32_t k, n_samples, seed;
        bool hist, matrix;
    } cases[] = {{2, 5, 17, true, true},   {2, 30, 3, true, true},  {3, 40, 9, false, true},
                 {3, 25, 4, true, false},  {2, 1000, 1, true, true}, {1, 0, 1, true, true},
                 {0, 3, 1, true, true},    {12, 2, 1, true, true}};
    TeamSize keep;
    bool per_thread_differs = false;
    for (const auto &f : families) {
        for (const EdgeInput *in : {&weighted, &complete}) {
            for (const auto &cc : cases) {
                Call c;
                c.k = cc.k;
                c.n_samples = cc.n_samples;
                c.seed = cc.seed;
                c.hist = cc.hist;
                c.matrix = cc.matrix;
                // k = 0 refits its graph in place: every run gets a fresh one.
                const Result serial =
                    run_whole(f.serial, build_graph(*in, ORVIK_UNDIRECTED).get(), c);
                for (int t : team_sizes()) {
                    TeamSize::set(t);
                    SCOPED_TRACE(testing::Message() << f.name << " k=" << c.k << " n_samples="
                                                    << c.n_samples << " threads=" << t);
                    expect_same(run_whole(f.sampled, build_graph(*in, ORVIK_UNDIRECTED).get(), c),
                                serial, f.name);
                    if (t > 1 && c.matrix && c.n_samples > 0 && c.k > 0) {
                        const Result other =
                            run(f.per_thread, build_graph(*in, ORVIK_UNDIRECTED).get(), c);
                        per_thread_differs = per_thread_differs || !same_bytes(other.matrix, serial.matrix);
                    }
                }
            }
        }
    }
#ifdef _OPENMP
    // Else the cases would not tell the two parallel routines apart.
    EXPECT_TRUE(per_thread_differs);
#endif
}

TEST(SweepOmp, PairWrappersSkipTheHistogramWithoutNPairs) {
    GraphPtr g = build_graph(complete_graph(5), ORVIK_UNDIRECTED);
    double *matrix = nullptr;
    int64_t total = 0;
    EXPECT_EQ(orvik_delta_fit_omp(g.get(), 2, kMaxIter, kEps, 0, 0, nullptr, 1, &matrix, &total),
              nullptr);
    EXPECT_EQ(total, 10);
    ASSERT_NE(matrix, nullptr);
    EXPECT_FALSE(is_marker_nan(matrix[9]));
    std::free(matrix);
    matrix = nullptr;
    EXPECT_EQ(orvik_nabla_fit_omp(g.get(), 2, kMaxIter, kEps, 0, 0, nullptr, 1, &matrix, &total),
              nullptr);
    EXPECT_EQ(total, 20);
    ASSERT_NE(matrix, nullptr);
    EXPECT_FALSE(is_marker_nan(matrix[0]));
    std::free(matrix);

    // With n_pairs: the same bytes as the flat parallel form.
    for (const Family &f : kFamilies) {
        Call c;
        c.k = 2;
        c.offset = 1;
        c.stride = 3;
        c.matrix = false;
        const Result flat = run(f.parallel, g.get(), c);
        int32_t n = -1;
        orvik_hist_pair_t *pairs =
            f.parallel == orvik_delta_fit_omp_strided_flat
                ? orvik_delta_fit_omp_strided(g.get(), 2, kMaxIter, kEps, 0, 0, &n, 0, nullptr,
                                              nullptr, 1, 3)
                : orvik_nabla_fit_omp_strided(g.get(), 2, kMaxIter, kEps, 0, 0, &n, 0, nullptr,
                                              nullptr, 1, 3);
        ASSERT_EQ(2 * n, flat.length) << f.name;
        EXPECT_EQ(std::memcmp(pairs, flat.flat.data(), sizeof(double) * flat.length), 0);
        std::free(pairs);
    }
}

TEST(SweepOmp, RefusedMatrixSizesFollowEachFamilysRule) {
    GraphPtr g = build_graph(edges(70, {{0, 1}, {1, 2}}), ORVIK_UNDIRECTED);
    double sentinel = 0;
    double *matrix = &sentinel;
    int64_t total = 0;
    int32_t length = -1;
    // Delta: C(70, 35) overflows; the pointer is left alone.
    EXPECT_EQ(orvik_delta_fit_omp_strided_flat(g.get(), 35, kMaxIter, kEps, 0, 0, &length, 1,
                                               &matrix, &total, 5, 2),
              nullptr);
    EXPECT_EQ(matrix, &sentinel);
    EXPECT_EQ(total, -1);
    // Nabla: 70 * 69 * ... (21 factors) overflows; the pointer becomes NULL.
    EXPECT_EQ(orvik_nabla_fit_omp_strided_flat(g.get(), 21, kMaxIter, kEps, 0, 0, &length, 1,
                                               &matrix, &total, 0, 1),
              nullptr);
    EXPECT_EQ(matrix, nullptr);
    EXPECT_EQ(total, -1);
    EXPECT_EQ(length, 0);
}

// ---------------------------------------------------------- the merge

// One thread's result as the merge receives it: the flattened histogram of
// values. Every value is counted into all as well, the single histogram
// the merge must reproduce.
orvik_sweep::core_result counted_run(const std::vector<double> &values, orvik_hist_t *all) {
    orvik_hist_t h{};
    orvik_hist_init(&h, 0);
    for (double v : values) {
        orvik_hist_add(&h, v);
        orvik_hist_add(all, v);
    }
    orvik_sweep::core_result r;
    r.flat = orvik_hist_flatten(&h, &r.length);
    orvik_hist_free(&h);
    return r;
}

TEST(SweepMerge, SortedRunsMergeAsOneHistogramWouldFlatten) {
    const double nan = std::nan("");
    const std::vector<std::vector<double>> inputs = {
        {3.0, 1.0, -0.0, nan, 2.0, 1.0},
        {1.0, 0.0, 5.0, nan, nan, -7.5},
        {},
        {2.0, 2.0, 2.0, 0.0, -0.0, 9.0, -7.5, -INFINITY, INFINITY},
        {nan},
    };
    orvik_hist_t all{};
    orvik_hist_init(&all, 0);
    std::vector<orvik_sweep::core_result> runs;
    for (const std::vector<double> &values : inputs) runs.push_back(counted_run(values, &all));
    int32_t expected_length = 0;
    double *expected = orvik_hist_flatten(&all, &expected_length);
    double *merged = nullptr;
    int32_t length = -1;
    ASSERT_TRUE(orvik_sweep::merge_sorted_flat(runs, &merged, &length));
    ASSERT_EQ(length, expected_length);
    EXPECT_TRUE(same_bits(merged, expected, static_cast<size_t>(length)));
    // Ten distinct numbers (-0.0 and 0.0 apart), then the four NaNs one by one.
    EXPECT_EQ(length, 2 * (10 + 4));
    std::free(merged);
    std::free(expected);
    for (auto &r : runs) std::free(r.flat);
    orvik_hist_free(&all);

    // Nothing to merge: NULL and 0, and success.
    std::vector<orvik_sweep::core_result> empty(3);
    ASSERT_TRUE(orvik_sweep::merge_sorted_flat(empty, &merged, &length));
    EXPECT_EQ(merged, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(SweepMerge, LargeMergesCutIntoValueRangesGiveTheSameBytes) {
    // Above the size where the merge is split into value ranges merged in
    // parallel: overlapping runs, repeats across runs, zeros, NaNs.
    TeamSize keep;
    Rng rng(5);
    const double nan = std::nan("");
    orvik_hist_t all{};
    orvik_hist_init(&all, 0);
    std::vector<orvik_sweep::core_result> runs;
    for (int run = 0; run < 7; ++run) {
        const int count = run == 3 ? 0 : 30000 + 9000 * run;
        std::vector<double> values;
        for (int i = 0; i < count; ++i) {
            const uint32_t pick = rng.below(50);
            values.push_back(pick == 0   ? nan
                             : pick == 1 ? -0.0
                             : pick == 2 ? 0.0
                             : pick < 20 ? rng.below(3000) * 0.5
                                         : rng.unit() * 100.0 - 50.0);
        }
        runs.push_back(counted_run(values, &all));
    }
    int32_t expected_length = 0;
    double *expected = orvik_hist_flatten(&all, &expected_length);
    ASSERT_GT(expected_length, 2 * orvik_sweep::kParallelMergeMin);
    for (int t : team_sizes()) {
        TeamSize::set(t);
        double *merged = nullptr;
        int32_t length = -1;
        ASSERT_TRUE(orvik_sweep::merge_sorted_flat(runs, &merged, &length));
        ASSERT_EQ(length, expected_length) << "T" << t;
        EXPECT_TRUE(same_bits(merged, expected, static_cast<size_t>(length))) << "T" << t;
        std::free(merged);
    }
    std::free(expected);
    for (auto &r : runs) std::free(r.flat);
    orvik_hist_free(&all);
}

}  // namespace
