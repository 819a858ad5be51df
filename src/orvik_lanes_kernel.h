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
    int64_t *suspect = alive ? w.suspect : nullptr;  // only deleted terms make one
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
        STORE(t, LOAD(FW + int64_t(v) * kLanes));
        int32_t c = 1;
        for (int32_t k = g->adj_offset[v]; k < g->adj_offset[v + 1]; ++k, ++c)
            STORE(t + int64_t(c) * kLanes, LOAD(P + int64_t(g->adj_edge[k]) * kLanes));
        double *norm = N + int64_t(v) * kLanes;
        lane_sum(t, c, w.scalar, norm, suspect);
        for (int32_t l = 0; l < kLanes; ++l) norm[l] = std::sqrt(norm[l]);
    }
    const bool by_pairs = g->precompute != 0, sided = one_sided(g);
    vd max_change = vd{};
    for (int32_t e = 0; e < m; ++e) {
        const int32_t u = g->sources[e], v = g->targets[e];
        int32_t c = 0;
        auto term = [&](int32_t a, int32_t b) {
            STORE(t + int64_t(c++) * kLanes,
                  LOAD(P + int64_t(a) * kLanes) + LOAD(P + int64_t(b) * kLanes));
        };
        if (by_pairs) {
            for (int32_t k = g->cn_offset[e]; k < g->cn_offset[e + 1]; ++k)
                term(g->cn_source_edge[k], g->cn_target_edge[k]);
        } else {
            merge_runs(g->adj_target, g->adj_edge, g->adj_offset[u], g->adj_offset[u + 1],
                       g->adj_offset[v], g->adj_offset[v + 1], term);
        }
        const vd self = LOAD(P + int64_t(e) * kLanes);
        const vd fu = LOAD(FW + int64_t(u) * kLanes);
        const vd own = sided ? self + fu : (self + self) + (LOAD(FW + int64_t(v) * kLanes) + fu);
        STORE(t + int64_t(c++) * kLanes, own);
        double sum[kLanes];
        lane_sum(t, c, w.scalar, sum, suspect);
        const vd s = LOAD(sum);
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
    STORE(max_out, max_change);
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
            }
            any = any || active[l] != 0;
        }
        std::swap(x, xn);
    }
    return x;
}

#undef ORVIK_LANE_INLINE
#undef LOAD
#undef STORE
#undef SPLAT
#undef SELECT
#undef MAGNITUDE
