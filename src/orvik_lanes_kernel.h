/*
 * orvik_lanes_kernel.h - the body of the lane fit, included by
 * orvik_lanes.cpp once per vector target inside that target's namespace
 * and compiler target region (so it has no include guard and includes
 * nothing itself). Every lane value is a GCC vector of kLanes doubles; the
 * compiler maps it to one AVX-512 register, two AVX2 or four SSE2 ones.
 *
 * Warning: each lane must repeat the scalar fit (orvik_fit.cpp) operation
 * for operation: the same operands in the same order, the same
 * comparisons (a NaN change never enters a maximum), the same compensated
 * sum. Reassociating a sum, replacing a select by arithmetic (x * mask),
 * or a comparison by its negation changes bits of some lane.
 *
 * Everything here is inline into fit_lanes, so no vector crosses a call.
 */

typedef double vd __attribute__((vector_size(kLanes * sizeof(double))));
typedef int64_t vi __attribute__((vector_size(kLanes * sizeof(int64_t))));

/*
 * No function here takes or returns a vector, so the kernels of targets
 * wider than the compiler's default never pass one across a call (whose
 * ABI would depend on the target): the helpers are macros over locals,
 * loads and stores go through 8-byte aligned types, as the arrays are.
 */
typedef double vd_mem
    __attribute__((vector_size(kLanes * sizeof(double)), aligned(8), may_alias));
typedef int64_t vi_mem
    __attribute__((vector_size(kLanes * sizeof(int64_t)), aligned(8), may_alias));

#define ORVIK_LANE_INLINE inline __attribute__((always_inline))
#define LOAD(p) (*reinterpret_cast<const vd_mem *>(p))
#define STORE(p, v) (*reinterpret_cast<vd_mem *>(p) = (v))
#define SPLAT(x) (vd{(x), (x), (x), (x), (x), (x), (x), (x)})
#define SELECT(mask, yes, no) ((vd)(((vi)(yes) & (mask)) | ((vi)(no) & ~(mask))))
// |x| by clearing the sign bit, as fabs does (a NaN stays NaN).
#define MAGNITUDE(x)                                                                        \
    ((vd)((vi)(x) & vi{INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, \
                       INT64_MAX, INT64_MAX}))

// Sorts t[0 .. c-1] (kLanes doubles each) ascending in every lane by the
// network for c; a lane holding a NaN comes out in some order, and its sum
// is replaced anyway.
ORVIK_LANE_INLINE void sort_lanes(double *t, int32_t c) {
    const uint8_t *pair = network_pairs(c);
    const int32_t count = network_size(c);
    for (int32_t k = 0; k < count; ++k, pair += 2) {
        double *pa = t + int64_t(pair[0]) * kLanes, *pb = t + int64_t(pair[1]) * kLanes;
        const vd a = LOAD(pa), b = LOAD(pb);
        const vi swap = (vi)(b < a);
        STORE(pa, SELECT(swap, b, a));
        STORE(pb, SELECT(swap, a, b));
    }
}

// sorted_compensated_sum of every lane of t[0 .. c-1], c >= 1, into
// out[0 .. kLanes-1]; t is left in any order. With suspect, every lane
// whose sum holds an infinite term or is not finite is marked there.
ORVIK_LANE_INLINE void lane_sum(double *t, int32_t c, double *scalar, double *out,
                                int64_t *suspect) {
    const double inf = std::numeric_limits<double>::infinity();
    if (c > kNetworkMax) {
        for (int32_t l = 0; l < kLanes; ++l) {
            bool infinite = false;
            for (int32_t i = 0; i < c; ++i) {
                scalar[i] = t[int64_t(i) * kLanes + l];
                infinite = infinite || std::fabs(scalar[i]) == inf;
            }
            out[l] = sorted_compensated_sum(scalar, c);
            if (suspect && (infinite || !(std::fabs(out[l]) < inf))) suspect[l] = -1;
        }
        return;
    }
    vi nan = vi{};
    for (int32_t i = 0; i < c; ++i) {
        const vd x = LOAD(t + int64_t(i) * kLanes);
        nan |= (vi)(x != x);
    }
    vi infinite = vi{};
    if (suspect) {
        for (int32_t i = 0; i < c; ++i)
            infinite |= (vi)(MAGNITUDE(LOAD(t + int64_t(i) * kLanes)) == SPLAT(inf));
    }
    sort_lanes(t, c);
    vd s = LOAD(t);
    vd comp = vd{};
    for (int32_t i = 1; i < c; ++i) {
        const vd x = LOAD(t + int64_t(i) * kLanes);
        const vd sum = s + x;
        const vi s_larger = (vi)(MAGNITUDE(s) >= MAGNITUDE(x));
        comp = comp + SELECT(s_larger, (s - sum) + x, (x - sum) + s);
        s = sum;
    }
    const double qnan = quiet_nan();
    const vd result = SELECT(nan, SPLAT(qnan), s + comp);
    STORE(out, result);
    if (suspect)
        *reinterpret_cast<vi_mem *>(suspect) |= infinite | ~(vi)(MAGNITUDE(result) < SPLAT(inf));
}

/*
 * The short sums, c <= kRegisterMax terms, held in vector registers from
 * gathering to result: the network for c is unrolled (every index a
 * constant, so the terms never leave the registers) and the compensated
 * sum follows lane by lane in the same order as lane_sum. A Terms source
 * has load(i, out) for its i-th term and store(t, c), which writes all c
 * terms to t for the longer sums. Masks of suspect lanes (as lane_sum
 * marks them) are or-ed into *suspect when it is not null.
 */
ORVIK_LANE_INLINE void compare_exchange(vd &a, vd &b) {
    const vi swap = (vi)(b < a);
    const vd low = SELECT(swap, b, a);
    b = SELECT(swap, a, b);
    a = low;
}

template <int32_t N, size_t... K>
ORVIK_LANE_INLINE void sort_registers(vd *r, std::index_sequence<K...>) {
    (void)r;  // one term: no comparator
    (compare_exchange(r[batcher<N>::pairs.low[K]], r[batcher<N>::pairs.high[K]]), ...);
}

ORVIK_LANE_INLINE void compensated_step(vd &s, vd &comp, const vd &x) {
    const vd sum = s + x;
    const vi s_larger = (vi)(MAGNITUDE(s) >= MAGNITUDE(x));
    comp = comp + SELECT(s_larger, (s - sum) + x, (x - sum) + s);
    s = sum;
}

template <int32_t N, class Terms, size_t... I>
ORVIK_LANE_INLINE void register_sum(const Terms &terms, vd &out, vi *suspect,
                                    std::index_sequence<I...>) {
    const double inf = std::numeric_limits<double>::infinity();
    vd r[N];
    (terms.load(int32_t(I), r[I]), ...);
    vi nan = vi{};
    ((nan |= (vi)(r[I] != r[I])), ...);
    vi infinite = vi{};
    if (suspect) ((infinite |= (vi)(MAGNITUDE(r[I]) == SPLAT(inf))), ...);
    sort_registers<N>(r, std::make_index_sequence<size_t(batcher<N>::size)>());
    vd s = r[0];
    vd comp = vd{};
    ((I > 0 ? compensated_step(s, comp, r[I]) : void()), ...);
    const double qnan = quiet_nan();
    out = SELECT(nan, SPLAT(qnan), s + comp);
    if (suspect) *suspect |= infinite | ~(vi)(MAGNITUDE(out) < SPLAT(inf));
}

#define ORVIK_REGISTER_CASE(N)                                                         \
    case N:                                                                            \
        if constexpr (N <= kRegisterSums) {                                            \
            register_sum<N>(terms, out, suspect, std::make_index_sequence<size_t(N)>()); \
            return;                                                                    \
        }                                                                              \
        break;

// The sum of c >= 1 terms of every lane into out: in registers up to the
// target's kRegisterSums terms (set where this file is included: past the
// register file the spilled terms cost more code than the loop through
// memory), else through t (room for c terms) and lane_sum.
template <class Terms>
ORVIK_LANE_INLINE void sum_terms(const Terms &terms, int32_t c, double *t, double *scalar,
                                 vd &out, vi *suspect) {
    static_assert(kRegisterMax == 16, "one case per register sum size");
    switch (c) {
        ORVIK_REGISTER_CASE(1)
        ORVIK_REGISTER_CASE(2)
        ORVIK_REGISTER_CASE(3)
        ORVIK_REGISTER_CASE(4)
        ORVIK_REGISTER_CASE(5)
        ORVIK_REGISTER_CASE(6)
        ORVIK_REGISTER_CASE(7)
        ORVIK_REGISTER_CASE(8)
        ORVIK_REGISTER_CASE(9)
        ORVIK_REGISTER_CASE(10)
        ORVIK_REGISTER_CASE(11)
        ORVIK_REGISTER_CASE(12)
        ORVIK_REGISTER_CASE(13)
        ORVIK_REGISTER_CASE(14)
        ORVIK_REGISTER_CASE(15)
        ORVIK_REGISTER_CASE(16)
    default:
        break;
    }
    terms.store(t, c);
    double sum[kLanes];
    int64_t marks[kLanes] = {};
    lane_sum(t, c, scalar, sum, suspect ? marks : nullptr);
    out = LOAD(sum);
    if (suspect) *suspect |= *reinterpret_cast<const vi_mem *>(marks);
}
#undef ORVIK_REGISTER_CASE

// The terms of a vertex's norm: its four-weight, then the products of its
// edges in adjacency order.
struct norm_terms {
    const double *four_w, *product;
    const int32_t *edges;  // the vertex's adjacency run
    ORVIK_LANE_INLINE void load(int32_t i, vd &out) const {
        out = i == 0 ? LOAD(four_w) : LOAD(product + int64_t(edges[i - 1]) * kLanes);
    }
    ORVIK_LANE_INLINE void store(double *t, int32_t c) const {
        for (int32_t i = 0; i < c; ++i) {
            vd x;
            load(i, x);
            STORE(t + int64_t(i) * kLanes, x);
        }
    }
};

// The terms of an edge from its precomputed pairs: one per common
// neighbour, then the edge's own term.
struct pair_terms {
    const double *product;
    const int32_t *source_edge, *target_edge;  // the edge's pairs
    int32_t pairs;
    vd own;
    ORVIK_LANE_INLINE void load(int32_t i, vd &out) const {
        out = i < pairs ? LOAD(product + int64_t(source_edge[i]) * kLanes) +
                              LOAD(product + int64_t(target_edge[i]) * kLanes)
                        : own;
    }
    ORVIK_LANE_INLINE void store(double *t, int32_t c) const {
        for (int32_t i = 0; i < c; ++i) {
            vd x;
            load(i, x);
            STORE(t + int64_t(i) * kLanes, x);
        }
    }
};

// Terms already gathered into t.
struct stored_terms {
    const double *t;
    ORVIK_LANE_INLINE void load(int32_t i, vd &out) const { out = LOAD(t + int64_t(i) * kLanes); }
    ORVIK_LANE_INLINE void store(double *, int32_t) const {}
};

// One pass from x into xn; lanes whose active[] is 0 keep their values.
// Leaves every lane's largest change in max_out.
ORVIK_LANE_INLINE void lane_pass(const LaneFit::Work &w, const double *x, double *xn,
                                 const int64_t *active_lanes, double *max_out) {
    const orvik_graph_t *g = w.g;
    const int32_t n = g->n_vertices, m = g->n_edges;
    double *P = w.product, *N = w.norm, *t = w.terms;
    const double *FW = w.four_w;
    const double *W = g->edge_weight;
    const vi active = *reinterpret_cast<const vi_mem *>(active_lanes);
    const int64_t *alive = w.alive;
    // Only deleted terms make a lane suspect.
    vi suspect_mask = vi{};
    vi *suspect = alive ? &suspect_mask : nullptr;
    for (int32_t e = 0; e < m; ++e) {
        const double we = W[e];
        const vd product = SPLAT(we) * LOAD(x + int64_t(e) * kLanes);
        if (alive)
            STORE(P + int64_t(e) * kLanes,
                  SELECT(*reinterpret_cast<const vi_mem *>(alive + int64_t(e) * kLanes), product,
                         vd{}));
        else
            STORE(P + int64_t(e) * kLanes, product);
    }
    for (int32_t v = 0; v < n; ++v) {
        const int32_t begin = g->adj_offset[v], c = g->adj_offset[v + 1] - begin + 1;
        const norm_terms terms{FW + int64_t(v) * kLanes, P, g->adj_edge + begin};
        vd sum;
        sum_terms(terms, c, t, w.scalar, sum, suspect);
        double *norm = N + int64_t(v) * kLanes;
        STORE(norm, sum);
        ORVIK_LANE_SQRT(norm);
    }
    const bool by_pairs = g->precompute != 0, sided = one_sided(g);
    vd max_change = vd{};
    for (int32_t e = 0; e < m; ++e) {
        const int32_t u = g->sources[e], v = g->targets[e];
        const vd self = LOAD(P + int64_t(e) * kLanes);
        const vd fu = LOAD(FW + int64_t(u) * kLanes);
        const vd own = sided ? self + fu : (self + self) + (LOAD(FW + int64_t(v) * kLanes) + fu);
        vd s;
        if (by_pairs) {
            const int32_t begin = g->cn_offset[e], pairs = g->cn_offset[e + 1] - begin;
            const pair_terms terms{P, g->cn_source_edge + begin, g->cn_target_edge + begin, pairs,
                                   own};
            sum_terms(terms, pairs + 1, t, w.scalar, s, suspect);
        } else {
            int32_t c = 0;
            merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1],
                       g->adj_offset[v], g->adj_offset[v + 1], [&](int32_t a, int32_t b) {
                           STORE(t + int64_t(c++) * kLanes,
                                 LOAD(P + int64_t(a) * kLanes) + LOAD(P + int64_t(b) * kLanes));
                       });
            STORE(t + int64_t(c++) * kLanes, own);
            sum_terms(stored_terms{t}, c, t, w.scalar, s, suspect);
        }
        const vd p = LOAD(N + int64_t(u) * kLanes) * LOAD(N + int64_t(v) * kLanes);
        const vi positive = (vi)(p > vd{});
        const vd old = LOAD(x + int64_t(e) * kLanes);
        const vd next = SELECT(positive, s / p, vd{});
        vd change = MAGNITUDE(SELECT(positive, old - next, old));
        // A deleted edge is not in its lane's subgraph: it never changes.
        if (alive)
            change = SELECT(*reinterpret_cast<const vi_mem *>(alive + int64_t(e) * kLanes), change,
                            vd{});
        STORE(xn + int64_t(e) * kLanes, SELECT(active, next, old));
        max_change = SELECT((vi)(change > max_change), change, max_change);
    }
    if (suspect) *reinterpret_cast<vi_mem *>(w.suspect) |= suspect_mask;
    STORE(max_out, max_change);
}

// Copies lane l's working norms into w.last_norm (0.0 when no pass ran,
// as a fresh record's).
void keep_norms(const LaneFit::Work &w, int32_t l, bool passed) {
    const int32_t n = w.g->n_vertices;
    for (int32_t v = 0; v < n; ++v)
        w.last_norm[int64_t(v) * kLanes + l] = passed ? w.norm[int64_t(v) * kLanes + l] : 0.0;
}

double *fit_lanes(const LaneFit::Work &w, int32_t max_iterations, double epsilon) {
    double *x = w.x, *xn = w.xn;
    int64_t active[kLanes] = {};
    for (int32_t l = 0; l < w.lanes; ++l) active[l] = -1;
    for (int32_t l = 0; l < kLanes; ++l) w.iterations[l] = max_iterations;
    bool any = w.lanes > 0;
    for (int32_t k = 0; k < max_iterations && any; ++k) {
        double change[kLanes];
        lane_pass(w, x, xn, active, change);
        // A lane whose pass converged keeps that pass's values, as the
        // scalar driver returns right after it.
        any = false;
        for (int32_t l = 0; l < kLanes; ++l) {
            if (active[l] != 0 && change[l] < epsilon) {
                active[l] = 0;
                w.iterations[l] = k;
                if (w.last_norm) keep_norms(w, l, true);
            }
            any = any || active[l] != 0;
        }
        std::swap(x, xn);
    }
    // The lanes that never converged end with the last pass's norms.
    if (w.last_norm)
        for (int32_t l = 0; l < w.lanes; ++l)
            if (active[l] != 0 || max_iterations <= 0) keep_norms(w, l, max_iterations > 0);
    return x;
}

#undef ORVIK_LANE_INLINE
#undef LOAD
#undef STORE
#undef SPLAT
#undef SELECT
#undef MAGNITUDE
