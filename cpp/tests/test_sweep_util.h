/*
 * test_sweep_util.h - helpers shared by the sweep test programs: one call
 * of a flat sweep routine captured into owned vectors (histogram pairs,
 * matrix, count), reference fits of single graphs, a fit that counts its
 * calls, flat arrays and histograms read as pairs, and the NaN pattern.
 */
#ifndef ORVIK_TEST_SWEEP_UTIL_H
#define ORVIK_TEST_SWEEP_UTIL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvik.h"
#include "orvik_test_util.h"

namespace sweep_test {

constexpr uint64_t kNanBits = 0x7ff8000000000000ULL;
constexpr int32_t kMaxIter = 100;
constexpr double kEps = 1e-9;

using orvik_test::bits;

inline bool is_marker_nan(double x) {
    return bits(x) == kNanBits;
}

// The signature every flat sweep routine of both families shares (without
// the fit argument).
using flat_sweep_fn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t,
                                  int32_t *, int32_t, double **, int64_t *, int32_t, int32_t);

// One sweep call's results, owned.
struct Result {
    bool has_flat = false;       // the routine returned non-NULL
    std::vector<double> flat;    // the flat pair array's words
    int32_t length = -1;         // *hist_size after the call
    bool has_matrix = false;     // *multisets was written with non-NULL
    std::vector<double> matrix;  // total x m, when has_matrix
    int64_t total = -7;          // *num_subgraphs / *num_tuples

    const double *row(int64_t r, int32_t m) const { return matrix.data() + r * m; }
    bool row_all_nan(int64_t r, int32_t m) const {
        for (int32_t e = 0; e < m; ++e)
            if (!is_marker_nan(row(r, m)[e])) return false;
        return true;
    }
    int64_t count_sum() const {
        int64_t s = 0;
        for (size_t i = 1; i < flat.size(); i += 2) {
            int64_t c;
            std::memcpy(&c, &flat[i], sizeof c);
            s += c;
        }
        return s;
    }
};

// Takes a flat result and matrix over into a Result (frees both).
inline Result capture(double *flat, int32_t length, double *matrix, int64_t total, int32_t m,
                      bool with_hist = true) {
    Result r;
    r.length = length;
    r.total = total;
    if (flat) {
        r.has_flat = true;
        r.flat.assign(flat, flat + (with_hist && length > 0 ? length : 0));
        std::free(flat);
    }
    if (matrix) {
        r.has_matrix = true;
        if (total > 0 && m > 0) r.matrix.assign(matrix, matrix + total * m);
        std::free(matrix);
    }
    return r;
}

struct Call {
    int32_t k = 1;
    int32_t n_samples = 0;
    int32_t seed = 0;
    int32_t offset = 0;
    int32_t stride = 1;
    bool hist = true;
    bool matrix = true;
};

inline Result run(flat_sweep_fn fn, orvik_graph_t *g, const Call &c) {
    int32_t length = -1;
    double *matrix = nullptr;
    int64_t total = -7;
    double *flat = fn(g, c.k, kMaxIter, kEps, c.n_samples, c.seed, c.hist ? &length : nullptr,
                      c.matrix ? 1 : 0, c.matrix ? &matrix : nullptr, &total, c.offset, c.stride);
    return capture(flat, length, matrix, total, g->n_edges);
}

inline bool same_bytes(const std::vector<double> &a, const std::vector<double> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Expects two results to be the same bytes everywhere.
inline void expect_same(const Result &a, const Result &b, const char *what) {
    EXPECT_EQ(a.has_flat, b.has_flat) << what;
    EXPECT_EQ(a.length, b.length) << what;
    EXPECT_TRUE(same_bytes(a.flat, b.flat)) << what << ": histogram bytes differ";
    EXPECT_EQ(a.has_matrix, b.has_matrix) << what;
    EXPECT_TRUE(same_bytes(a.matrix, b.matrix)) << what << ": matrix bytes differ";
    EXPECT_EQ(a.total, b.total) << what;
}

// The edge values of a graph built from in and fitted as the sweeps fit.
inline std::vector<double> reference_fit(const orvik_test::EdgeInput &in, int32_t variant,
                                         int32_t precompute = 0) {
    orvik_test::GraphPtr g = orvik_test::build_graph(in, variant, precompute);
    EXPECT_TRUE(g);
    if (!g) return {};
    orvik_fit(g.get(), kMaxIter, kEps, nullptr, nullptr);
    return orvik_test::edge_values(g.get());
}

// A fit routine that counts its calls and otherwise fits as orvik_fit; the
// sweeps ask a fit for its iterations (their convergence count), never for
// its last change. Serial sweeps only: the count is not atomic.
inline int &fit_calls() {
    static int calls = 0;
    return calls;
}

inline void counting_fit(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *it,
                         double *d) {
    EXPECT_NE(it, nullptr);
    EXPECT_EQ(d, nullptr);
    ++fit_calls();
    orvik_fit(g, max_iterations, epsilon, it, d);
}

// Pairs of a flat array, read word by word (counts are integers).
struct Pair {
    double value;
    int64_t count;
};

inline std::vector<Pair> pairs_of(const double *flat, int32_t length) {
    std::vector<Pair> out;
    for (int32_t i = 0; i + 1 < length; i += 2) {
        Pair p{flat[i], 0};
        std::memcpy(&p.count, &flat[i + 1], sizeof p.count);
        out.push_back(p);
    }
    return out;
}

inline std::vector<Pair> pairs_of(const std::vector<double> &flat) {
    return pairs_of(flat.data(), static_cast<int32_t>(flat.size()));
}

// The pairs a histogram holds, in its value order; frees the histogram.
inline std::vector<Pair> take_pairs(orvik_hist_t *h) {
    int32_t n = 0;
    orvik_hist_pair_t *raw = orvik_hist_pairs(h, &n);
    std::vector<Pair> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(Pair{raw[i].value, raw[i].count});
    std::free(raw);
    orvik_hist_free(h);
    return out;
}

// Adds histograms of several flat arrays by value (tests only; no NaN).
inline std::vector<Pair> add_histograms(const std::vector<std::vector<double>> &flats) {
    orvik_hist_t h{};
    orvik_hist_init(&h, 16);
    for (const auto &f : flats)
        for (const Pair &p : pairs_of(f)) orvik_hist_add_count(&h, p.value, p.count);
    return take_pairs(&h);
}

inline bool same_pairs(const std::vector<Pair> &a, const std::vector<Pair> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (bits(a[i].value) != bits(b[i].value) || a[i].count != b[i].count) return false;
    return true;
}

// The complete graph on n vertices: every deletion of fewer than n - 1
// vertices leaves edges, so every processed row holds values.
inline orvik_test::EdgeInput complete_graph(int32_t n) {
    std::vector<std::pair<int32_t, int32_t>> list;
    for (int32_t a = 0; a < n; ++a)
        for (int32_t b = a + 1; b < n; ++b) list.push_back({a, b});
    return orvik_test::edges(n, list);
}

}  // namespace sweep_test

#endif  // ORVIK_TEST_SWEEP_UTIL_H
