/*
 * graph_gen.h - deterministic graph generators for the benchmarks:
 * Erdős–Rényi G(n, m), Barabási–Albert preferential attachment (hubs at
 * low ids) and R-MAT (skewed degrees, ids permuted so hubs are scattered),
 * plus the two edge orders the benchmarks use (sorted by source, shuffled)
 * and a helper that hands an edge list to orvik_init_graph.
 *
 * The same arguments give the same graph on every machine (splitmix64, no
 * standard-library distributions). Generated graphs have no self loops and
 * no repeated unordered pair. Header-only; existing functions keep their
 * signatures.
 */
#ifndef ORVIK_GRAPH_GEN_H
#define ORVIK_GRAPH_GEN_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvik.h"

namespace graph_gen {

struct EdgeList {
    int32_t n_vertices = 0;
    std::vector<int32_t> sources;
    std::vector<int32_t> targets;
    int32_t n_edges() const { return static_cast<int32_t>(sources.size()); }
};

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t bound) {
        return static_cast<uint32_t>(((next() >> 32) * uint64_t(bound)) >> 32);
    }
    double unit() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

private:
    uint64_t state_;
};

inline uint64_t pair_key(int32_t a, int32_t b) {
    uint32_t lo = static_cast<uint32_t>(std::min(a, b)), hi = static_cast<uint32_t>(std::max(a, b));
    return (uint64_t(lo) << 32) | hi;
}

// G(n, m): m distinct unordered pairs without loops (capped at n(n-1)/2),
// each oriented at random.
inline EdgeList erdos_renyi(int32_t n, int64_t m, uint64_t seed) {
    EdgeList g;
    g.n_vertices = n;
    if (n < 2) return g;
    m = std::min<int64_t>(m, int64_t(n) * (n - 1) / 2);
    Rng rng(seed);
    std::unordered_set<uint64_t> seen;
    seen.reserve(static_cast<size_t>(m) * 2);
    g.sources.reserve(static_cast<size_t>(m));
    g.targets.reserve(static_cast<size_t>(m));
    while (static_cast<int64_t>(g.sources.size()) < m) {
        int32_t a = static_cast<int32_t>(rng.below(static_cast<uint32_t>(n)));
        int32_t b = static_cast<int32_t>(rng.below(static_cast<uint32_t>(n)));
        if (a == b || !seen.insert(pair_key(a, b)).second) continue;
        g.sources.push_back(a);
        g.targets.push_back(b);
    }
    return g;
}

// Barabási–Albert: a complete graph on k vertices, then every new vertex
// t = k..n-1 links to k distinct earlier vertices chosen with probability
// proportional to their degree. m = k(k-1)/2 + k(n-k); the oldest (lowest)
// ids become the hubs. Edges point from the new vertex to the old one.
inline EdgeList barabasi_albert(int32_t n, int32_t k, uint64_t seed) {
    EdgeList g;
    g.n_vertices = n;
    if (k < 1 || n <= k) return g;
    Rng rng(seed);
    std::vector<int32_t> ends;  // every edge endpoint once: degree-weighted pool
    for (int32_t a = 0; a < k; ++a) {
        for (int32_t b = a + 1; b < k; ++b) {
            g.sources.push_back(b);
            g.targets.push_back(a);
            ends.push_back(a);
            ends.push_back(b);
        }
    }
    std::vector<int32_t> chosen;
    for (int32_t t = k; t < n; ++t) {
        chosen.clear();
        while (static_cast<int32_t>(chosen.size()) < k) {
            int32_t c = ends.empty() ? static_cast<int32_t>(rng.below(static_cast<uint32_t>(t)))
                                     : ends[rng.below(static_cast<uint32_t>(ends.size()))];
            if (std::find(chosen.begin(), chosen.end(), c) == chosen.end()) chosen.push_back(c);
        }
        for (int32_t c : chosen) {
            g.sources.push_back(t);
            g.targets.push_back(c);
            ends.push_back(t);
            ends.push_back(c);
        }
    }
    return g;
}

// R-MAT on 2^scale vertices with quadrant probabilities a, b, c (d = the
// rest): m distinct unordered pairs without loops, vertex ids then
// permuted at random so the hubs do not sit at low ids.
inline EdgeList rmat(int32_t scale, int64_t m, uint64_t seed, double a = 0.57, double b = 0.19,
                     double c = 0.19) {
    EdgeList g;
    const int32_t n = int32_t(1) << scale;
    g.n_vertices = n;
    m = std::min<int64_t>(m, int64_t(n) * (n - 1) / 2);
    Rng rng(seed);
    std::vector<int32_t> perm(static_cast<size_t>(n));
    std::iota(perm.begin(), perm.end(), 0);
    for (size_t i = perm.size(); i > 1; --i)
        std::swap(perm[i - 1], perm[rng.below(static_cast<uint32_t>(i))]);
    std::unordered_set<uint64_t> seen;
    seen.reserve(static_cast<size_t>(m) * 2);
    while (static_cast<int64_t>(g.sources.size()) < m) {
        int32_t s = 0, t = 0;
        for (int32_t bit = 0; bit < scale; ++bit) {
            double r = rng.unit();
            int32_t sb = 0, tb = 0;
            if (r < a) {
            } else if (r < a + b) {
                tb = 1;
            } else if (r < a + b + c) {
                sb = 1;
            } else {
                sb = 1;
                tb = 1;
            }
            s = (s << 1) | sb;
            t = (t << 1) | tb;
        }
        s = perm[s];
        t = perm[t];
        if (s == t || !seen.insert(pair_key(s, t)).second) continue;
        g.sources.push_back(s);
        g.targets.push_back(t);
    }
    return g;
}

// Stable order by source id (ties keep their order).
inline void sort_by_source(EdgeList &g) {
    std::vector<int32_t> order(g.sources.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t x, int32_t y) { return g.sources[x] < g.sources[y]; });
    std::vector<int32_t> s(order.size()), t(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        s[i] = g.sources[order[i]];
        t[i] = g.targets[order[i]];
    }
    g.sources.swap(s);
    g.targets.swap(t);
}

// A seeded Fisher–Yates shuffle of the edge order.
inline void shuffle_edges(EdgeList &g, uint64_t seed) {
    Rng rng(seed);
    for (size_t i = g.sources.size(); i > 1; --i) {
        size_t j = rng.below(static_cast<uint32_t>(i));
        std::swap(g.sources[i - 1], g.sources[j]);
        std::swap(g.targets[i - 1], g.targets[j]);
    }
}

template <class T>
T *malloc_copy(const std::vector<T> &v) {
    T *p = static_cast<T *>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (p && !v.empty()) std::memcpy(p, v.data(), sizeof(T) * v.size());
    return p;
}

// A record built from malloc'ed copies of the edge list; weights (one per
// edge) and vertex_weights (one per vertex) are optional. NULL on failure.
inline orvik_graph_t *make_graph(const EdgeList &g, int32_t variant, int32_t precompute,
                                 const std::vector<double> *weights = nullptr,
                                 const std::vector<double> *vertex_weights = nullptr) {
    return orvik_init_graph(g.n_vertices, g.n_edges(), malloc_copy(g.sources),
                            malloc_copy(g.targets), weights ? malloc_copy(*weights) : nullptr,
                            vertex_weights ? malloc_copy(*vertex_weights) : nullptr, variant,
                            precompute);
}

// The benchmark graphs: Erdős–Rényi, Barabási–Albert (hubs at low ids) and
// R-MAT (skewed, permuted ids) of about 2e5 edges, and of about 2e6 as well
// when large is set. Built on demand: the large ones take seconds.
struct Workload {
    std::string name;
    std::function<EdgeList()> make;
};

inline std::vector<Workload> workloads(bool large) {
    std::vector<Workload> w = {
        {"er_2e5", [] { return erdos_renyi(20000, 200000, 1); }},
        {"ba_2e5", [] { return barabasi_albert(20000, 10, 2); }},
        {"rmat_2e5", [] { return rmat(15, 200000, 3); }},
    };
    if (large) {
        w.push_back({"er_2e6", [] { return erdos_renyi(200000, 2000000, 4); }});
        w.push_back({"ba_2e6", [] { return barabasi_albert(200000, 10, 5); }});
        w.push_back({"rmat_2e6", [] { return rmat(18, 2000000, 6); }});
    }
    return w;
}

}  // namespace graph_gen

#endif  // ORVIK_GRAPH_GEN_H
