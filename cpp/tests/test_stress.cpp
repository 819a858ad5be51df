// Thread stress: the parallel fit and both parallel sweeps, repeated at 1,
// 2, 3 and all threads on random graphs, give the same bytes every time,
// and the serial routines' bytes wherever no sampling is involved. A race
// (a torn store of an edge weight, a lost update of the delta maximum, two
// threads writing one matrix row) shows up here as a flipped bit in one
// repetition out of many.
//
// ORVIK_STRESS_REPS overrides the number of repetitions (20): the
// ThreadSanitizer run uses fewer, since every repetition is instrumented.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _OPENMP
#  include <omp.h>
#endif

#include "orvik_test_util.h"

using namespace orvik_test;

namespace {

int repetitions() {
    const char *env = std::getenv("ORVIK_STRESS_REPS");
    const int reps = env ? std::atoi(env) : 20;
    return reps > 0 ? reps : 1;
}

// The team sizes under test: 1, 2, 3 and every processor, each once.
std::vector<int> team_sizes() {
    std::vector<int> sizes = {1, 2, 3};
#ifdef _OPENMP
    const int all = omp_get_num_procs();
    if (all > 3) sizes.push_back(all);
#endif
    return sizes;
}

// Sets the team size for the calls made while it lives; restores the
// previous default afterwards.
class TeamSize {
public:
    explicit TeamSize(int threads) {
#ifdef _OPENMP
        saved_ = omp_get_max_threads();
        omp_set_num_threads(threads);
#else
        (void)threads;
#endif
    }
    ~TeamSize() {
#ifdef _OPENMP
        omp_set_num_threads(saved_);
#endif
    }

private:
    int saved_ = 1;
};

struct FitBytes {
    std::vector<double> edges, vertices;
    int32_t iterations = 0;
    double delta = 0;
};

bool operator==(const FitBytes &a, const FitBytes &b) {
    return a.edges.size() == b.edges.size() && a.vertices.size() == b.vertices.size() &&
           same_bits(a.edges.data(), b.edges.data(), a.edges.size()) &&
           same_bits(a.vertices.data(), b.vertices.data(), a.vertices.size()) &&
           a.iterations == b.iterations && std::memcmp(&a.delta, &b.delta, sizeof a.delta) == 0;
}

FitBytes fitted(const EdgeInput &in, int32_t variant, int32_t precompute, orvik_fit_fn fit) {
    GraphPtr g = build_graph(in, variant, precompute);
    FitBytes out;
    if (!g) return out;
    fit(g.get(), 8, 1e-13, &out.iterations, &out.delta);
    out.edges = edge_values(g.get());
    out.vertices = vertex_norms(g.get());
    return out;
}

// Large enough that construction and the fit open a thread team.
EdgeInput stress_graph(uint64_t seed) {
    RandomGraphOptions o;
    o.n_vertices = 1200;
    o.n_edges = 2800;
    o.seed = seed;
    o.weights = true;
    o.vertex_weights = true;
    o.duplicates = true;
    o.mutual = true;
    o.self_loops = true;
    return random_graph(o);
}

struct FitCase {
    const char *name;
    int32_t variant;
    int32_t precompute;
};

TEST(ThreadStress, ParallelFitSameBytesEveryRepetition) {
    const FitCase cases[] = {{"undirected", ORVIK_UNDIRECTED, 0},
                             {"directed+precompute", ORVIK_DIRECTED, 1},
                             {"forward", ORVIK_FORWARD, 0},
                             {"backward+precompute", ORVIK_BACKWARD, 1}};
    const int reps = repetitions();
    uint64_t seed = 101;
    for (const FitCase &c : cases) {
        const EdgeInput in = stress_graph(seed++);
        const FitBytes serial = fitted(in, c.variant, c.precompute, orvik_fit);
        ASSERT_FALSE(serial.edges.empty()) << c.name;
        for (int threads : team_sizes()) {
            TeamSize team(threads);
            for (int rep = 0; rep < reps; ++rep) {
                ASSERT_TRUE(fitted(in, c.variant, c.precompute, orvik_fit_omp) == serial)
                    << c.name << " at " << threads << " threads, repetition " << rep;
            }
        }
    }
}

// Two hubs sharing more than 4096 neighbours: every thread of the parallel
// fit takes heap scratch for the hubs' runs and for the hub edge's merge.
EdgeInput twin_hubs() {
    EdgeInput in;
    const int32_t leaves = 4100;
    in.n_vertices = leaves + 2;
    for (int32_t l = 0; l < leaves; ++l) {
        in.sources.push_back(0);
        in.targets.push_back(2 + l);
        in.sources.push_back(1);
        in.targets.push_back(2 + l);
    }
    in.sources.push_back(0);
    in.targets.push_back(1);
    return in;
}

TEST(ThreadStress, ParallelFitWithHeapScratchSameBytes) {
    const EdgeInput in = twin_hubs();
    const int reps = std::min(repetitions(), 3);
    for (int32_t precompute = 0; precompute < 2; ++precompute) {
        auto fit2 = [&](orvik_fit_fn fit) {
            GraphPtr g = build_graph(in, ORVIK_UNDIRECTED, precompute);
            FitBytes out;
            if (!g) return out;
            fit(g.get(), 2, 1e-13, &out.iterations, &out.delta);
            out.edges = edge_values(g.get());
            out.vertices = vertex_norms(g.get());
            return out;
        };
        const FitBytes serial = fit2(orvik_fit);
        ASSERT_FALSE(serial.edges.empty());
        for (int threads : team_sizes()) {
            TeamSize team(threads);
            for (int rep = 0; rep < reps; ++rep)
                ASSERT_TRUE(fit2(orvik_fit_omp) == serial)
                    << "precompute " << precompute << " at " << threads << " threads";
        }
    }
}

// One parallel sweep call's outputs, byte for byte.
struct SweepBytes {
    std::vector<double> flat;
    std::vector<double> matrix;
    int64_t total = -1;
    bool has_result = false;
};

bool operator==(const SweepBytes &a, const SweepBytes &b) {
    return a.has_result == b.has_result && a.total == b.total && a.flat.size() == b.flat.size() &&
           a.matrix.size() == b.matrix.size() &&
           same_bits(a.flat.data(), b.flat.data(), a.flat.size()) &&
           same_bits(a.matrix.data(), b.matrix.data(), a.matrix.size());
}

using FlatSweep = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t,
                              int32_t *, int32_t, double **, int64_t *, int32_t, int32_t);

struct SweepCase {
    const char *name;
    FlatSweep serial, parallel;
    int32_t k, n_samples, seed, offset, stride;
};

SweepBytes swept(FlatSweep sweep, orvik_graph_t *g, const SweepCase &c) {
    SweepBytes out;
    int32_t length = 0;
    double *matrix = nullptr;
    double *flat = sweep(g, c.k, 40, 1e-10, c.n_samples, c.seed, &length, 1, &matrix, &out.total,
                         c.offset, c.stride);
    out.has_result = flat != nullptr;
    out.flat.assign(flat, flat + (flat ? length : 0));
    const int64_t cells = out.total > 0 ? out.total * g->n_edges : 0;
    if (matrix) out.matrix.assign(matrix, matrix + cells);
    std::free(flat);
    std::free(matrix);
    return out;
}

EdgeInput sweep_graph() {
    RandomGraphOptions o;
    o.n_vertices = 12;
    o.n_edges = 28;
    o.seed = 77;
    o.weights = true;
    o.mutual = true;
    o.duplicates = true;
    return random_graph(o);
}

TEST(ThreadStress, ParallelSweepsSameBytesEveryRepetition) {
    const SweepCase cases[] = {
        {"delta k=2", orvik_delta_fit_strided_flat, orvik_delta_fit_omp_strided_flat, 2, 0, 0, 0,
         1},
        {"delta k=3 stride 3 offset 1", orvik_delta_fit_strided_flat,
         orvik_delta_fit_omp_strided_flat, 3, 0, 0, 1, 3},
        {"nabla k=2", orvik_nabla_fit_strided_flat, orvik_nabla_fit_omp_strided_flat, 2, 0, 0, 0,
         1},
        {"nabla k=2 stride 2 offset 1", orvik_nabla_fit_strided_flat,
         orvik_nabla_fit_omp_strided_flat, 2, 0, 0, 1, 2},
    };
    const EdgeInput in = sweep_graph();
    GraphPtr g = build_graph(in, ORVIK_DIRECTED, 1);
    ASSERT_TRUE(g);
    const int reps = repetitions();
    for (const SweepCase &c : cases) {
        const SweepBytes serial = swept(c.serial, g.get(), c);
        ASSERT_TRUE(serial.has_result) << c.name;
        for (int threads : team_sizes()) {
            TeamSize team(threads);
            for (int rep = 0; rep < reps; ++rep) {
                ASSERT_TRUE(swept(c.parallel, g.get(), c) == serial)
                    << c.name << " at " << threads << " threads, repetition " << rep;
            }
        }
    }
}

// With sampling the sets depend on the team size, but at one team size the
// call is deterministic, and with one thread it is the serial call.
TEST(ThreadStress, SampledSweepsRepeatAtEachTeamSize) {
    const SweepCase cases[] = {
        {"delta sampled", orvik_delta_fit_strided_flat, orvik_delta_fit_omp_strided_flat, 2, 7, 5,
         0, 1},
        {"nabla sampled", orvik_nabla_fit_strided_flat, orvik_nabla_fit_omp_strided_flat, 2, 9, 3,
         0, 1},
    };
    const EdgeInput in = sweep_graph();
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED, 0);
    ASSERT_TRUE(g);
    const int reps = repetitions();
    for (const SweepCase &c : cases) {
        const SweepBytes serial = swept(c.serial, g.get(), c);
        for (int threads : team_sizes()) {
            TeamSize team(threads);
            const SweepBytes first = swept(c.parallel, g.get(), c);
            if (threads == 1) EXPECT_TRUE(first == serial) << c.name;
            for (int rep = 1; rep < reps; ++rep) {
                ASSERT_TRUE(swept(c.parallel, g.get(), c) == first)
                    << c.name << " at " << threads << " threads, repetition " << rep;
            }
        }
    }
}

}  // namespace
