/*
 * orvik_test_util.h - shared helpers for the GoogleTest suites: an RAII
 * holder for orvik_graph_t *, malloc'ed copies of input arrays (the
 * library takes its inputs over), a description of an edge-list input,
 * and deterministic random graphs with every feature the graph core must
 * handle (weights, vertex weights, duplicate pairs, mutual pairs, self
 * loops), the list of variants, and the plain reference arithmetic (the
 * qsort-and-Neumaier sum, the merge over two runs) that the fit and query
 * tests compare the library with, and doubles as bit patterns.
 *
 * Everything here is deterministic: the same options and seed give the
 * same graph on every machine. Header-only; include from any test file.
 * Existing functions keep their signatures; add new ones alongside.
 */
#ifndef ORVIK_TEST_UTIL_H
#define ORVIK_TEST_UTIL_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvik.h"

namespace orvik_test {

// ------------------------------------------------------------ variants

// Every variant code the library takes, as its header describes them: the
// one list the test files walk. A new variant is added here.
struct VariantCase {
    int32_t code;
    const char *name;
    bool one_sided;  // forward and backward: a sum counts the source's end only
};

constexpr VariantCase kVariantCases[] = {
    {ORVIK_UNDIRECTED, "undirected", false},
    {ORVIK_DIRECTED, "directed", false},
    {ORVIK_FORWARD, "forward", true},
    {ORVIK_BACKWARD, "backward", true},
};

constexpr int32_t kVariantCount =
    static_cast<int32_t>(sizeof kVariantCases / sizeof kVariantCases[0]);

// The codes alone, for loops over every variant.
struct VariantCodes {
    int32_t codes[kVariantCount];
    const int32_t *begin() const { return codes; }
    const int32_t *end() const { return codes + kVariantCount; }
};

constexpr VariantCodes variant_codes() {
    VariantCodes v{};
    for (int32_t i = 0; i < kVariantCount; ++i) v.codes[i] = kVariantCases[i].code;
    return v;
}

constexpr VariantCodes kVariants = variant_codes();

inline bool is_one_sided(int32_t variant) {
    for (const VariantCase &v : kVariantCases)
        if (v.code == variant) return v.one_sided;
    return false;
}

// ------------------------------------------------------------ RAII holder

// Owns one graph record; frees it on destruction, so a failing assertion
// does not leak under valgrind or ASan.
class GraphPtr {
public:
    GraphPtr() = default;
    explicit GraphPtr(orvik_graph_t *g) : g_(g) {}
    GraphPtr(const GraphPtr &) = delete;
    GraphPtr &operator=(const GraphPtr &) = delete;
    GraphPtr(GraphPtr &&o) noexcept : g_(o.release()) {}
    GraphPtr &operator=(GraphPtr &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~GraphPtr() { reset(); }

    orvik_graph_t *get() const { return g_; }
    orvik_graph_t *operator->() const { return g_; }
    explicit operator bool() const { return g_ != nullptr; }
    orvik_graph_t *release() {
        orvik_graph_t *g = g_;
        g_ = nullptr;
        return g;
    }
    void reset(orvik_graph_t *g = nullptr) {
        if (g_) orvik_free_graph(g_);
        g_ = g;
    }

private:
    orvik_graph_t *g_ = nullptr;
};

// ------------------------------------------------------------ malloc copy

// A malloc'ed copy of v; never NULL for a successful copy, even when v is
// empty (a one-element allocation), so "NULL array" is always explicit.
template <class T>
T *malloc_copy(const std::vector<T> &v) {
    T *p = static_cast<T *>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (p && !v.empty()) std::memcpy(p, v.data(), sizeof(T) * v.size());
    return p;
}

// ------------------------------------------------------------ edge input

// An edge list as the caller of orvik_init_graph sees it. has_weights and
// has_vertex_weights false mean passing NULL.
struct EdgeInput {
    int32_t n_vertices = 0;
    std::vector<int32_t> sources;
    std::vector<int32_t> targets;
    bool has_weights = false;
    std::vector<double> weights;
    bool has_vertex_weights = false;
    std::vector<double> vertex_weights;

    int32_t n_edges() const { return static_cast<int32_t>(sources.size()); }
};

// An unweighted edge list from (source, target) pairs.
inline EdgeInput edges(int32_t n_vertices, const std::vector<std::pair<int32_t, int32_t>> &list) {
    EdgeInput in;
    in.n_vertices = n_vertices;
    for (const auto &st : list) {
        in.sources.push_back(st.first);
        in.targets.push_back(st.second);
    }
    return in;
}

// Builds a record from fresh malloc'ed copies of the input.
inline GraphPtr build_graph(const EdgeInput &in, int32_t variant, int32_t precompute = 0) {
    return GraphPtr(orvik_init_graph(
        in.n_vertices, in.n_edges(), malloc_copy(in.sources), malloc_copy(in.targets),
        in.has_weights ? malloc_copy(in.weights) : nullptr,
        in.has_vertex_weights ? malloc_copy(in.vertex_weights) : nullptr, variant, precompute));
}

// ------------------------------------------------------------ randomness

// splitmix64: a small deterministic generator.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in 0..bound-1 (bound > 0), by multiply-shift.
    uint32_t below(uint32_t bound) {
        return static_cast<uint32_t>(((next() >> 32) * uint64_t(bound)) >> 32);
    }
    // Uniform in [0, 1).
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
    bool chance(double p) { return unit() < p; }

private:
    uint64_t state_;
};

// ------------------------------------------------------------ random graphs

// A weight in [0.25, 4). The product is stored through a volatile so that
// no compiler fuses it with the addition (a test file built without
// -ffp-contract=off would otherwise generate other weights).
inline double uniform_weight(Rng &rng) {
    volatile double scaled = 3.75 * rng.unit();
    return 0.25 + scaled;
}

struct RandomGraphOptions {
    int32_t n_vertices = 30;
    int32_t n_edges = 90;  // edges before the extras below are added
    uint64_t seed = 1;
    bool weights = false;         // edge weights in [0.25, 4)
    bool vertex_weights = false;  // vertex weights in [0.25, 4)
    bool duplicates = false;      // about 10% of edges repeated exactly
    bool mutual = false;          // about 20% of edges also given reversed
    bool self_loops = false;      // about 5% extra edges x -> x
};

inline std::string describe(const RandomGraphOptions &o) {
    std::string s = "n" + std::to_string(o.n_vertices) + "_m" + std::to_string(o.n_edges) +
                    "_seed" + std::to_string(o.seed);
    if (o.weights) s += "_w";
    if (o.vertex_weights) s += "_vw";
    if (o.duplicates) s += "_dup";
    if (o.mutual) s += "_mut";
    if (o.self_loops) s += "_loop";
    return s;
}

/*
 * A random edge list: n_edges distinct unordered pairs (fewer if the graph
 * cannot hold them), each oriented at random, then the optional extras,
 * then the whole list shuffled. Vertex ids are skewed towards low ids, so
 * a few vertices get long runs.
 */
inline EdgeInput random_graph(const RandomGraphOptions &o) {
    Rng rng(o.seed * 0x2545f4914f6cdd1dull + 7);
    EdgeInput in;
    in.n_vertices = o.n_vertices;
    const int32_t n = o.n_vertices;
    const int64_t max_pairs = int64_t(n) * (n - 1) / 2;
    const int64_t want = std::min<int64_t>(o.n_edges, max_pairs);
    std::vector<uint8_t> used(static_cast<size_t>(n) * static_cast<size_t>(n > 0 ? n : 1), 0);
    auto skewed = [&]() {
        // min of two uniforms: low ids are picked more often
        uint32_t a = rng.below(static_cast<uint32_t>(n)), b = rng.below(static_cast<uint32_t>(n));
        return static_cast<int32_t>(rng.chance(0.5) ? std::min(a, b) : a);
    };
    while (static_cast<int64_t>(in.sources.size()) < want) {
        int32_t a = skewed(), b = skewed();
        if (a == b) continue;
        int32_t lo = std::min(a, b), hi = std::max(a, b);
        uint8_t &flag = used[static_cast<size_t>(lo) * n + hi];
        if (flag) continue;
        flag = 1;
        in.sources.push_back(a);
        in.targets.push_back(b);
    }
    const size_t base = in.sources.size();
    if (o.mutual) {
        for (size_t e = 0; e < base; ++e) {
            if (rng.chance(0.2)) {
                in.sources.push_back(in.targets[e]);
                in.targets.push_back(in.sources[e]);
            }
        }
    }
    if (o.duplicates && base > 0) {
        for (size_t k = 0; k < base / 10 + 1; ++k) {
            size_t e = rng.below(static_cast<uint32_t>(in.sources.size()));
            in.sources.push_back(in.sources[e]);
            in.targets.push_back(in.targets[e]);
        }
    }
    if (o.self_loops && n > 0) {
        for (size_t k = 0; k < base / 20 + 1; ++k) {
            int32_t x = skewed();
            in.sources.push_back(x);
            in.targets.push_back(x);
        }
    }
    for (size_t e = in.sources.size(); e > 1; --e) {
        size_t j = rng.below(static_cast<uint32_t>(e));
        std::swap(in.sources[e - 1], in.sources[j]);
        std::swap(in.targets[e - 1], in.targets[j]);
    }
    if (o.weights) {
        in.has_weights = true;
        for (size_t e = 0; e < in.sources.size(); ++e) in.weights.push_back(uniform_weight(rng));
    }
    if (o.vertex_weights) {
        in.has_vertex_weights = true;
        for (int32_t x = 0; x < n; ++x) in.vertex_weights.push_back(uniform_weight(rng));
    }
    return in;
}

// Every combination of the optional features on one base size: the grid
// that equivalence tests walk.
inline std::vector<RandomGraphOptions> feature_grid(int32_t n_vertices, int32_t n_edges,
                                                    uint64_t seed) {
    std::vector<RandomGraphOptions> grid;
    for (int mask = 0; mask < 32; ++mask) {
        RandomGraphOptions o;
        o.n_vertices = n_vertices;
        o.n_edges = n_edges;
        o.seed = seed + static_cast<uint64_t>(mask);
        o.weights = mask & 1;
        o.vertex_weights = mask & 2;
        o.duplicates = mask & 4;
        o.mutual = mask & 8;
        o.self_loops = mask & 16;
        grid.push_back(o);
    }
    return grid;
}

// ------------------------------------------------------------ reference arithmetic

inline int compare_doubles(const void *pa, const void *pb) {
    double a = *static_cast<const double *>(pa), b = *static_cast<const double *>(pb);
    return a > b ? 1 : (a < b ? -1 : 0);
}

// The sum as first written: qsort, then Neumaier. A NaN term makes the sum
// NaN in any order; the library answers it with the default quiet NaN.
inline double reference_sum(std::vector<double> t) {
    if (t.empty()) return 0.0;
    for (double x : t)
        if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    std::qsort(t.data(), t.size(), sizeof(double), compare_doubles);
    double s = t[0], c = 0.0;
    if (t.size() == 1) return s + 0.0;
    for (size_t i = 1; i < t.size(); ++i) {
        double x = t[i], n = s + x;
        if (std::fabs(s) >= std::fabs(x))
            c = c + ((s - n) + x);
        else
            c = c + ((x - n) + s);
        s = n;
    }
    return s + c;
}

// The common-neighbour terms W[a]·X[a] + W[b]·X[b] of u and v, by the plain
// merge over their sorted runs: the k-th entry naming a neighbour in one
// run meets the k-th naming it in the other. X is the edge values to read.
inline std::vector<double> reference_pair_terms(const orvik_graph_t *g, const double *X, int32_t u,
                                                int32_t v) {
    const double *W = g->edge_weight;
    std::vector<double> t;
    int32_t i = g->adj_offset[u], j = g->adj_offset[v];
    while (i < g->adj_offset[u + 1] && j < g->adj_offset[v + 1]) {
        int32_t a = g->adj_target[i], b = g->adj_target[j];
        if (a == b) {
            int32_t ea = g->adj_edge[i], eb = g->adj_edge[j];
            t.push_back(W[ea] * X[ea] + W[eb] * X[eb]);
        }
        if (a <= b) ++i;
        if (a >= b) ++j;
    }
    return t;
}

// ------------------------------------------------------------ comparisons

// A double's bit pattern and back: what byte-exact checks compare, so that
// a NaN's sign and payload, and -0, count.
inline uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

inline double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

inline bool same_bits(const double *a, const double *b, size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

inline std::vector<double> edge_values(const orvik_graph_t *g) {
    return std::vector<double>(g->edge_orvik, g->edge_orvik + g->n_edges);
}

inline std::vector<double> vertex_norms(const orvik_graph_t *g) {
    return std::vector<double>(g->vertex_orvik, g->vertex_orvik + g->n_vertices);
}

}  // namespace orvik_test

#endif  // ORVIK_TEST_UTIL_H
