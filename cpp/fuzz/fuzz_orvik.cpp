/*
 * fuzz_orvik.cpp - libFuzzer target over the whole C interface.
 *
 * Arbitrary bytes become a vertex count (small, negative or huge), an edge
 * list whose ids may lie outside 0..n-1, optional edge weights and vertex
 * weights drawn from a table of awkward values (NaN, +-Inf, +-0, negatives,
 * denormals, huge) or raw bit patterns, a variant code (also out of range)
 * and flags. The target then drives construction, orvik_fit, orvik_fit_omp,
 * orvik_get, the histogram and small delta and nabla sweeps, and checks:
 *  - invalid input gives a NULL record; valid small input gives a record
 *    whose adjacency, weights and starting values are consistent;
 *  - orvik_fit_omp and the precomputed path leave the same bytes as the
 *    serial fit;
 *  - orvik_get answers NaN for ids outside the graph and the stored value
 *    for an edge;
 *  - the histogram's pairs hold exactly the counts added;
 *  - without sampling, the parallel sweeps give the serial sweeps' bytes;
 *    unprocessed matrix rows are NaN;
 *  - the sweeps through the lane fit, on every vector target this CPU runs
 *    (each chosen in turn), serial and parallel, give the bytes of the
 *    sweep that fits one set at a time with the scalar fit (histogram,
 *    matrix, count of sets), sampled and strided alike.
 * Any violation aborts, so libFuzzer records the input as a crash.
 *
 * Input layout (every read past the end yields zero bytes):
 *   flags, n code, m code, variant code, per edge (source code, target
 *   code), [per edge weight code], [per vertex weight code], fit codes,
 *   query codes, histogram codes, sweep codes.
 *
 * Run under ASAN_OPTIONS=allocator_may_return_null=1 (huge vertex counts
 * probe the out-of-memory path of construction).
 */
#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "orvik.h"
#include "orvik_lanes.h"  // the fuzz programs link the library's sources

#ifdef _OPENMP
#  include <omp.h>
#endif

namespace {

[[noreturn]] void fail(const char *what, int line) {
    std::fprintf(stderr, "fuzz_orvik: check failed at line %d: %s\n", line, what);
    std::abort();
}
#define CHECK(cond)                     \
  do {                                  \
    if (!(cond)) fail(#cond, __LINE__); \
  } while (0)

// Reads the input front to back; past the end every byte is 0.
class Reader {
public:
    Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint32_t u32() {
        uint32_t x = 0;
        for (int i = 0; i < 4; ++i) x |= uint32_t(byte()) << (8 * i);
        return x;
    }
    double raw_double() {
        uint64_t x = 0;
        for (int i = 0; i < 8; ++i) x |= uint64_t(byte()) << (8 * i);
        double d;
        std::memcpy(&d, &x, sizeof d);
        return d;
    }

private:
    const uint8_t *p_, *end_;
};

uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

bool same_bytes(const void *a, const void *b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

double weight_code(Reader &r) {
    static const double table[16] = {1.0,   2.0,  0.5,  0.0,   -0.0,     -1.0, 3.25, 1e-300,
                                     1e300, kNaN, kInf, -kInf, 4.9e-324, -2.5, 7.0,  1.0 / 3};
    const uint8_t b = r.byte();
    return b < 0xE0 ? table[b & 15] : r.raw_double();
}

int32_t id_code(Reader &r, int32_t n) {
    const uint8_t b = r.byte();
    switch (b) {
        case 0xF8:
            return -1;
        case 0xF9:
            return n;
        case 0xFA:
            return int32_t(uint32_t(n) + 1u);  // wraps for n = INT32_MAX
        case 0xFB:
            return std::numeric_limits<int32_t>::min();
        case 0xFC:
            return std::numeric_limits<int32_t>::max();
        case 0xFD:
            return -2;
        default:
            return n > 0 ? int32_t(b % uint32_t(n)) : int32_t(b);
    }
}

// A counted 64-bit xorshift for the generated large graphs.
struct Xorshift {
    uint64_t s;
    uint32_t below(uint32_t bound) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t((s >> 32) % bound);
    }
};

struct Input {
    int32_t n = 0, m = 0, variant = 0, precompute = 0;
    bool null_ids = false;
    std::vector<int32_t> src, dst;  // the ids handed over (m of them, or a few when m < 0)
    bool has_w = false, has_vw = false;
    std::vector<double> w, vw;
    bool large = false;  // generated: big enough for the parallel regions to open
};

bool valid(const Input &in) {
    if (in.n < 0 || in.m < 0 || in.variant < 0 || in.variant > 3) return false;
    if (in.m > 0 && in.null_ids) return false;
    for (int32_t e = 0; e < in.m; ++e)
        if (in.src[e] < 0 || in.src[e] >= in.n || in.dst[e] < 0 || in.dst[e] >= in.n) return false;
    return true;
}

template <class T>
T *copy_of(const std::vector<T> &v) {
    T *p = static_cast<T *>(std::malloc(sizeof(T) * (v.empty() ? 1 : v.size())));
    if (!p) std::abort();
    if (!v.empty()) std::memcpy(p, v.data(), sizeof(T) * v.size());
    return p;
}

orvik_graph_t *build(const Input &in, int32_t precompute) {
    int32_t *s = in.null_ids ? nullptr : copy_of(in.src);
    int32_t *t = in.null_ids ? nullptr : copy_of(in.dst);
    double *w = in.has_w ? copy_of(in.w) : nullptr;
    double *vw = in.has_vw ? copy_of(in.vw) : nullptr;
    return orvik_init_graph(in.n, in.m, s, t, w, vw, in.variant, precompute);
}

// Consistency of a freshly built record with its input.
void check_record(const orvik_graph_t *g, const Input &in) {
    const int32_t n = in.n, m = in.m;
    CHECK(g->variant == in.variant && g->n_vertices == n && g->n_edges == m);
    CHECK(g->adj_offset && g->adj_offset[0] == 0);
    int64_t expected = 0;
    switch (in.variant) {
        case ORVIK_UNDIRECTED:
            expected = 2 * int64_t(m);
            break;
        case ORVIK_FORWARD:
        case ORVIK_BACKWARD:
            expected = m;
            break;
        default: {
            std::map<std::pair<int32_t, int32_t>, int> pairs;
            for (int32_t e = 0; e < m; ++e) pairs[{in.src[e], in.dst[e]}]++;
            expected = m;
            for (int32_t e = 0; e < m; ++e)
                if (!pairs.count({in.dst[e], in.src[e]})) ++expected;
        }
    }
    CHECK(g->adj_offset[n] == expected);
    int32_t longest = 0;
    for (int32_t x = 0; x < n; ++x) {
        const int32_t lo = g->adj_offset[x], hi = g->adj_offset[x + 1];
        CHECK(lo <= hi);
        longest = hi - lo > longest ? hi - lo : longest;
        for (int32_t k = lo; k < hi; ++k) {
            const int32_t nb = g->adj_target[k], e = g->adj_edge[k];
            CHECK(nb >= 0 && nb < n && e >= 0 && e < m);
            CHECK(k == lo || g->adj_target[k - 1] <= nb);
            const int32_t a = in.src[e], b = in.dst[e];
            CHECK((a == x && b == nb) || (a == nb && b == x));
        }
    }
    CHECK(g->max_degree == longest);
    for (int32_t e = 0; e < m; ++e) {
        CHECK(bits(g->edge_orvik[e]) == bits(1.0) && bits(g->edge_orvik_next[e]) == bits(1.0));
        const double we = in.has_w ? in.w[e] : 1.0;
        if (in.variant == ORVIK_UNDIRECTED) CHECK(bits(g->edge_weight[e]) == bits(we + we));
        if (in.variant >= ORVIK_FORWARD) CHECK(bits(g->edge_weight[e]) == bits(we));
    }
    for (int32_t x = 0; x < n; ++x) {
        CHECK(bits(g->vertex_orvik[x]) == bits(0.0));
        CHECK(bits(g->vertex_weights[x]) == bits(in.has_vw ? in.vw[x] : 1.0));
    }
    if (g->precompute) {
        CHECK(g->cn_offset[0] == 0);
        for (int32_t e = 0; e < m; ++e) {
            CHECK(g->cn_offset[e] <= g->cn_offset[e + 1]);
            for (int32_t k = g->cn_offset[e]; k < g->cn_offset[e + 1]; ++k)
                CHECK(g->cn_source_edge[k] >= 0 && g->cn_source_edge[k] < m &&
                      g->cn_target_edge[k] >= 0 && g->cn_target_edge[k] < m);
        }
    }
}

void check_same_fit(const orvik_graph_t *a, const orvik_graph_t *b) {
    CHECK(same_bytes(a->edge_orvik, b->edge_orvik, sizeof(double) * a->n_edges));
    CHECK(same_bytes(a->vertex_orvik, b->vertex_orvik, sizeof(double) * a->n_vertices));
}

// The edges whose stored value a query of (u, v) must return.
std::vector<int32_t> hits(const Input &in, int32_t u, int32_t v) {
    std::vector<int32_t> fwd, back;
    for (int32_t e = 0; e < in.m; ++e) {
        if (in.src[e] == u && in.dst[e] == v) fwd.push_back(e);
        if (in.src[e] == v && in.dst[e] == u) back.push_back(e);
    }
    switch (in.variant) {
        case ORVIK_UNDIRECTED:
            fwd.insert(fwd.end(), back.begin(), back.end());
            return fwd;
        case ORVIK_DIRECTED:
            return fwd.empty() ? back : fwd;
        case ORVIK_FORWARD:
            return fwd;
        default:
            return back;
    }
}

void queries(Reader &r, const Input &in, const orvik_graph_t *g, const orvik_graph_t *twin) {
    static const double eps[4] = {1e-9, 0.0, -1.0, kNaN};
    const int count = r.byte() & 7;
    for (int q = 0; q < count; ++q) {
        const int32_t u = id_code(r, in.n), v = id_code(r, in.n);
        const int32_t iters = int32_t(r.byte() % 24) - 2;
        const double epsilon = eps[r.byte() & 3];
        const double weight = weight_code(r);
        orvik_graph_t *gm = const_cast<orvik_graph_t *>(g);
        const double got = orvik_get(gm, u, v, iters, epsilon, weight);
        if (u < 0 || u >= in.n || v < 0 || v >= in.n) {
            CHECK(std::isnan(got));
            continue;
        }
        // Read-only and deterministic: the same bits again, and on the
        // record fitted in parallel.
        CHECK(bits(orvik_get(gm, u, v, iters, epsilon, weight)) == bits(got));
        CHECK(bits(orvik_get(const_cast<orvik_graph_t *>(twin), u, v, iters, epsilon, weight)) ==
              bits(got));
        const std::vector<int32_t> hs = hits(in, u, v);
        if (!hs.empty()) {
            bool found = false;
            for (int32_t e : hs) found = found || bits(g->edge_orvik[e]) == bits(got);
            CHECK(found);
        }
    }
}

void histogram(Reader &r, const orvik_graph_t *g) {
    static const size_t hints[4] = {0, 1, 17, 1000};
    orvik_hist_t h;
    orvik_hist_init(&h, hints[r.byte() & 3]);
    CHECK(h.entries && h.size == 0 && h.capacity >= 16);
    std::map<uint64_t, int64_t> want;  // by bit pattern, zeros and NaN apart
    int64_t zeros = 0, nans = 0, total = 0;
    auto note = [&](double x, int64_t c) {
        if (c <= 0) return;
        total += c;
        if (std::isnan(x))
            nans += 1;
        else if (x == 0)
            zeros += c;
        else
            want[bits(x)] += c;
    };
    for (int32_t e = 0; e < g->n_edges; ++e) {
        orvik_hist_add(&h, g->edge_orvik[e]);
        note(g->edge_orvik[e], 1);
    }
    const int extra = r.byte() & 15;
    for (int i = 0; i < extra; ++i) {
        const double x = weight_code(r);
        const int64_t c = int64_t(int8_t(r.byte()));
        orvik_hist_add_count(&h, x, c);
        note(x, c);
    }
    int32_t len = -1, np = -1, nc = -1;
    double *flat = orvik_hist_flatten(&h, &len);
    orvik_hist_pair_t *pairs = orvik_hist_pairs(&h, &np);
    CHECK(len == 2 * np && uint64_t(np) == h.size);
    CHECK((flat == nullptr) == (len == 0) && (pairs == nullptr) == (np == 0));
    CHECK(same_bytes(flat, pairs, sizeof(double) * len));
    orvik_hist_pair_t *copy = orvik_hist_flat_to_pairs(flat, len, &nc);
    CHECK(nc == np && same_bytes(copy, pairs, sizeof(orvik_hist_pair_t) * np));
    int64_t sum = 0, got_zeros = 0, got_nans = 0;
    std::map<uint64_t, int64_t> got;
    for (int32_t i = 0; i < np; ++i) {
        const double x = pairs[i].value;
        CHECK(pairs[i].count > 0);
        sum += pairs[i].count;
        if (std::isnan(x)) {
            got_nans += 1;
        } else if (x == 0) {
            got_zeros += pairs[i].count;
        } else {
            CHECK(!got.count(bits(x)));
            got[bits(x)] = pairs[i].count;
        }
        if (nans == 0 && i > 0)
            CHECK(pairs[i - 1].value < x || (pairs[i - 1].value == 0 && x == 0));
    }
    CHECK(sum == total && got_zeros == zeros && got_nans == nans && got == want);
    std::free(flat);
    std::free(pairs);
    std::free(copy);
    orvik_hist_free(&h);
    CHECK(h.entries == nullptr && h.capacity == 0 && h.size == 0);
    orvik_hist_free(&h);
}

bool all_nan_pattern(const double *row, int64_t m) {
    for (int64_t e = 0; e < m; ++e)
        if (bits(row[e]) != 0x7ff8000000000000ULL) return false;
    return true;
}

// The set and tuple counts, -1 past the int64 range (as the library reports).
int64_t binom(int32_t n, int32_t k) {
    if (k < 0 || k > n) return 0;
    if (k > n - k) k = n - k;
    __int128 r = 1;
    for (int32_t i = 1; i <= k; ++i) {
        r = r * (n - i + 1) / i;
        if (r > INT64_MAX) return -1;
    }
    return int64_t(r);
}

int64_t perms(int32_t n, int32_t k) {
    if (k < 0 || k > n) return 0;
    __int128 r = 1;
    for (int32_t i = 0; i < k; ++i) {
        r *= n - i;
        if (r > INT64_MAX) return -1;
    }
    return int64_t(r);
}

using FlatSweepFn = double *(*)(orvik_graph_t *, int32_t, int32_t, double, int32_t, int32_t,
                                int32_t *, int32_t, double **, int64_t *, int32_t, int32_t);

// One sweep family, serial against parallel, on fresh records (k = 0 refits
// the source in place).
void sweep_pair(const Input &in, bool nabla, int32_t k, int32_t iters, double epsilon,
                int32_t n_samples, int32_t seed, int32_t keep, int32_t offset, int32_t stride) {
    const int32_t keep_asked = keep;
    FlatSweepFn serial = nabla ? orvik_nabla_fit_strided_flat : orvik_delta_fit_strided_flat;
    FlatSweepFn parallel =
        nabla ? orvik_nabla_fit_omp_strided_flat : orvik_delta_fit_omp_strided_flat;
    orvik_graph_t *ga = build(in, in.precompute), *gb = build(in, in.precompute);
    CHECK(ga && gb);
    const int64_t total = nabla ? perms(in.n, k) : (k == 0 ? 1 : binom(in.n, k));
    const int64_t m = in.m;
    int32_t la = -1, lb = -1;
    double *ma = nullptr, *mb = nullptr;
    int64_t ta = -1, tb = -1;
    double *ra =
        serial(ga, k, iters, epsilon, n_samples, seed, &la, keep_asked, &ma, &ta, offset, stride);
    double *rb =
        parallel(gb, k, iters, epsilon, n_samples, seed, &lb, keep_asked, &mb, &tb, offset, stride);
    CHECK(ta == total && tb == total);
    CHECK((ra == nullptr) == (la == 0) && (rb == nullptr) == (lb == 0));
    if (total < 0) {
        // Past the int64 range: nothing is processed and no matrix is made.
        CHECK(ra == nullptr && rb == nullptr && ma == nullptr && mb == nullptr);
        orvik_free_graph(ga);
        orvik_free_graph(gb);
        return;
    }
    // A matrix past the allocator's limit (the fuzz run caps allocations at
    // 512 MiB) cannot be had: delta leaves *multisets as it was (NULL
    // here), nabla sets it NULL.
    const bool huge = __int128(total) * m * 8 > (__int128(512) << 20);
    if (keep && huge) {
        CHECK(ma == nullptr && mb == nullptr);
        keep = 0;
    }
    if (keep) CHECK(ma && mb);
    if (m == 0) keep = 0;  // rows without columns: nothing to look at, maybe 2^60 of them
    const bool in_range = stride >= 1 && offset >= 0 && offset < stride;
    if (!in_range) {
        CHECK(ra == nullptr && rb == nullptr);
        for (int64_t r = 0; keep && r < total; ++r)
            CHECK(all_nan_pattern(ma + r * m, m) && all_nan_pattern(mb + r * m, m));
    }
    // Rows outside the call's stride class are never written.
    for (int64_t r = 0; keep && in_range && r < total; ++r) {
        if (k != 0 && r % stride != offset) {
            CHECK(all_nan_pattern(ma + r * m, m) && all_nan_pattern(mb + r * m, m));
        }
    }
    int threads = 1;
#ifdef _OPENMP
    threads = omp_get_max_threads();
#endif
    const bool sampling = n_samples != 0;
    if (!sampling || threads == 1) {
        CHECK(la == lb && same_bytes(ra, rb, sizeof(double) * la));
        if (keep) CHECK(same_bytes(ma, mb, sizeof(double) * total * m));
        if (k == 0) check_same_fit(ga, gb);
    }
    // Counts add up: the nabla sweep fits every edge of every tuple graph.
    if (nabla && ra && !sampling && in_range) {
        int64_t fitted = 0, sum = 0;
        for (int64_t j = 0; j < total; ++j) fitted += (k == 0 ? j == offset : j % stride == offset);
        for (int32_t i = 0; i + 1 < la; i += 2) {
            int64_t c;
            std::memcpy(&c, &ra[i + 1], sizeof c);
            sum += c;
        }
        CHECK(sum == fitted * m);
    }
    std::free(ra);
    std::free(rb);
    std::free(ma);
    std::free(mb);
    orvik_free_graph(ga);
    orvik_free_graph(gb);
}

// A fit routine other than orvik_fit keeps a sweep off the lane fit: the
// sweep then builds every set's graph and fits it with the scalar fit.
void scalar_fit(orvik_graph_t *g, int32_t max_iterations, double epsilon, int32_t *it,
                double *d) {
    orvik_fit(g, max_iterations, epsilon, it, d);
}

struct SweepBytes {
    double *flat = nullptr, *matrix = nullptr;
    int32_t length = -1;
    int64_t total = -1;
    ~SweepBytes() {
        std::free(flat);
        std::free(matrix);
    }
};

void expect_same_sweep(const SweepBytes &a, const SweepBytes &b, int64_t m) {
    CHECK(a.length == b.length && a.total == b.total);
    CHECK(same_bytes(a.flat, b.flat, sizeof(double) * size_t(a.length > 0 ? a.length : 0)));
    CHECK((a.matrix == nullptr) == (b.matrix == nullptr));
    if (a.matrix && a.total > 0) CHECK(same_bytes(a.matrix, b.matrix, sizeof(double) * a.total * m));
}

// The lane fit's sweeps against the scalar one-set-at-a-time sweep. The
// parallel routine with sampling draws per thread, so its reference is
// itself with the lane fit off.
void lanes_against_scalar(const Input &in, bool nabla, int32_t k, int32_t iters, double epsilon,
                          int32_t n_samples, int32_t seed, int32_t offset, int32_t stride) {
    using orvik_core::LaneTarget;
    FlatSweepFn serial = nabla ? orvik_nabla_fit_strided_flat : orvik_delta_fit_strided_flat;
    FlatSweepFn parallel =
        nabla ? orvik_nabla_fit_omp_strided_flat : orvik_delta_fit_omp_strided_flat;
    auto reference = nabla ? orvik_nabla_fit_impl_flat : orvik_delta_fit_impl_flat;
    orvik_graph_t *g = build(in, in.precompute);
    CHECK(g);
    const LaneTarget before = orvik_core::lane_target();
    SweepBytes want, want_parallel;
    want.flat = reference(g, k, iters, epsilon, n_samples, seed, &want.length, 1, &want.matrix,
                          &want.total, scalar_fit, offset, stride);
    CHECK(orvik_core::set_lane_target(LaneTarget::scalar));
    want_parallel.flat = parallel(g, k, iters, epsilon, n_samples, seed, &want_parallel.length, 1,
                                  &want_parallel.matrix, &want_parallel.total, offset, stride);
    for (LaneTarget t : {LaneTarget::sse2, LaneTarget::avx2, LaneTarget::avx512}) {
        if (!orvik_core::set_lane_target(t)) continue;
        SweepBytes lanes, lanes_parallel;
        lanes.flat = serial(g, k, iters, epsilon, n_samples, seed, &lanes.length, 1,
                            &lanes.matrix, &lanes.total, offset, stride);
        lanes_parallel.flat = parallel(g, k, iters, epsilon, n_samples, seed,
                                       &lanes_parallel.length, 1, &lanes_parallel.matrix,
                                       &lanes_parallel.total, offset, stride);
        expect_same_sweep(lanes, want, in.m);
        expect_same_sweep(lanes_parallel, want_parallel, in.m);
    }
    orvik_core::set_lane_target(before);
    orvik_free_graph(g);
}

void sweeps(Reader &r, const Input &in, int32_t iters, double epsilon) {
    const uint8_t kb = r.byte();
    int32_t k = int32_t(kb % 5) - 1;  // -1 .. 3
    if (kb >= 0xF0)
        k = in.n + (kb & 1);
    else if (kb >= 0xE0)
        k = in.n / 2 + (kb & 3);                                  // the largest counts
    static const int32_t strides[8] = {1, 2, 3, 4, 1, 2, 0, -1};  // below 1 matches no set
    const int32_t stride = strides[r.byte() & 7];
    const int32_t offset = int32_t(r.byte() % uint32_t(stride > 0 ? stride + 2 : 3)) - 1;
    const uint8_t sb = r.byte();
    const int32_t n_samples = sb & 0x80 ? int32_t(sb & 7) - 1 : 0;
    const int32_t seed = int32_t(int8_t(r.byte()));
    const int32_t keep = r.byte() & 1;
    const bool nabla = r.byte() & 1;
    // Bound the work per input: a few hundred small fits at most.
    // Bound the work: a few hundred small fits, or a call that processes
    // nothing (a count past int64, a class that matches no set) with a
    // matrix that is either small or far past what can be allocated.
    const int64_t sets = nabla ? perms(in.n, k) : binom(in.n, k);
    const bool matches_none = stride < 1 || offset < 0 || offset >= stride;
    const __int128 cells = __int128(sets) * in.m;
    const bool cheap =
        sets < 0 || (matches_none && (cells <= (1 << 16) || cells * 8 > (__int128(1) << 36)));
    if (!cheap && (in.n > 10 || in.m > 40 || sets > 200)) return;
    sweep_pair(in, nabla, k, iters, epsilon, n_samples, seed, keep, offset, stride);
    if (sets > 0 && sets <= 200 && k > 0 && in.m > 0)
        lanes_against_scalar(in, nabla, k, iters, epsilon, n_samples, seed, offset, stride);
}

Input decode(Reader &r, uint8_t &flags) {
    Input in;
    flags = r.byte();
    in.has_w = flags & 1;
    in.has_vw = flags & 2;
    in.precompute = (flags >> 2) & 1;
    in.null_ids = flags & 8;
    in.large = (flags & 0x30) == 0x30;
    const uint8_t nb = r.byte();
    switch (nb) {
        case 0xF8:
            in.n = -1;
            break;
        case 0xF9:
            in.n = std::numeric_limits<int32_t>::min();
            break;
        case 0xFA:
            in.n = std::numeric_limits<int32_t>::max();
            break;
        case 0xFB:
            in.n = 1 << 28;
            break;
        case 0xFC:
            in.n = std::numeric_limits<int32_t>::max() - 1;
            break;
        default:
            in.n = nb & 63;
    }
    const uint8_t mb = r.byte();
    in.m = mb < 0xF0
               ? mb
               : (mb == 0xF0 ? -1 : (mb == 0xF1 ? std::numeric_limits<int32_t>::min() : mb & 7));
    static const int32_t variants[16] = {0,
                                         1,
                                         2,
                                         3,
                                         0,
                                         1,
                                         2,
                                         3,
                                         -1,
                                         4,
                                         100,
                                         std::numeric_limits<int32_t>::min(),
                                         std::numeric_limits<int32_t>::max(),
                                         0,
                                         1,
                                         2};
    in.variant = variants[r.byte() & 15];
    if (in.large) {
        // A generated graph large enough that the parallel regions open.
        Xorshift x{0x9e3779b97f4a7c15ULL ^ r.u32()};
        // Just past the size at which the parallel regions open a team
        // (ORVIK_OMP_MIN_WORK entries plus edges); larger only costs speed.
        in.n = 200 + int32_t(r.byte()) * 2;
        in.m = 2100 + int32_t(r.byte()) * 8;
        in.variant = variants[r.byte() & 3];
        in.null_ids = false;
        for (int32_t e = 0; e < in.m; ++e) {
            // Skewed towards low ids, so some runs are long.
            const uint32_t a = x.below(uint32_t(in.n)), b = x.below(uint32_t(in.n));
            in.src.push_back(int32_t(x.below(4) == 0 ? a % 16 : a));
            in.dst.push_back(int32_t(b));
        }
        if (in.has_w)
            for (int32_t e = 0; e < in.m; ++e) in.w.push_back(0.25 + x.below(1000) / 256.0);
        in.has_vw = false;
        return in;
    }
    const int32_t stored = in.m >= 0 ? in.m : 3;  // a negative count still hands arrays over
    for (int32_t e = 0; e < stored; ++e) {
        in.src.push_back(id_code(r, in.n));
        in.dst.push_back(id_code(r, in.n));
    }
    if (in.has_w)
        for (int32_t e = 0; e < stored; ++e) in.w.push_back(weight_code(r));
    // Vertex weights need exactly n values; impossible for huge or negative n.
    if (in.n < 0 || in.n > 64) in.has_vw = false;
    if (in.has_vw)
        for (int32_t x = 0; x < in.n; ++x) in.vw.push_back(weight_code(r));
    return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader r(data, size);
    uint8_t flags = 0;
    const Input in = decode(r, flags);
    orvik_graph_t *g = build(in, in.precompute);
    if (!valid(in)) {
        CHECK(g == nullptr);
        return 0;
    }
    if (in.n > (1 << 20)) {  // valid, but construction may run out of memory
        orvik_free_graph(g);
        return 0;
    }
    CHECK(g != nullptr);
    check_record(g, in);

    static const double eps[8] = {1e-9, 1e-6, 1e-3, 0.0, -1.0, kNaN, kInf, 1e-12};
    int32_t iters = int32_t(r.byte() % 40) - 2;
    if (in.large && iters > 3) iters = 3;
    const double epsilon = eps[r.byte() & 7];

    // Serial, parallel and precomputed fits of the same input agree bit for bit.
    orvik_graph_t *par = build(in, in.precompute), *other = build(in, !in.precompute);
    CHECK(par && other);
    int32_t it_s = -77, it_p = -77, it_o = -77;
    double d_s = -77, d_p = -77, d_o = -77;
    orvik_fit(g, iters, epsilon, &it_s, &d_s);
    orvik_fit_omp(par, iters, epsilon, &it_p, &d_p);
    orvik_fit(other, iters, epsilon, &it_o, &d_o);
    CHECK(it_s == it_p && bits(d_s) == bits(d_p));
    CHECK(it_s == it_o && bits(d_s) == bits(d_o));
    check_same_fit(g, par);
    check_same_fit(g, other);
    if (iters <= 0) {
        CHECK(it_s == iters && d_s == -77);
    } else {
        CHECK(it_s >= 0 && it_s <= iters && !std::isnan(d_s));
    }
    // A continued fit agrees as well.
    if (flags & 0x40) {
        orvik_fit(g, 3, epsilon, &it_s, &d_s);
        orvik_fit_omp(par, 3, epsilon, &it_p, &d_p);
        CHECK(it_s == it_p && bits(d_s) == bits(d_p));
        check_same_fit(g, par);
    }

    queries(r, in, g, par);
    histogram(r, g);
    if (!in.large) sweeps(r, in, iters > 30 ? 30 : iters, epsilon);

    orvik_free_graph(g);
    orvik_free_graph(par);
    orvik_free_graph(other);
    return 0;
}
