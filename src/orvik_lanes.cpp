#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_lanes.cpp - the lane fit (orvik_lanes.h): the sorting networks its
 * sums share, the choice of vector target, the scratch, and the kernel of
 * orvik_lanes_kernel.h compiled once per target in a compiler target
 * region, so the package builds with the compiler's default flags and
 * still runs AVX2 or AVX-512 code where the CPU has it.
 *
 * Invariants: a target is taken only when __builtin_cpu_supports reports
 * it (which also checks that the OS saves its registers; under valgrind,
 * which masks CPUID, AVX-512 is not reported and the scalar fit runs); every
 * kernel gives the same bits, so the choice changes speed only.
 *
 * Thread safety: the networks are built once, before main or at first use
 * (a function-local static); the target is an atomic read relaxed.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "orvik.h"
#include "orvik_graph_common.h"
#include "orvik_lanes.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  include <immintrin.h>
#endif

namespace orvik_core ORVIK_HIDDEN {
namespace {

/*
 * Batcher's odd-even merge sort for every size up to kNetworkMax, as lists
 * of compare-exchange pairs (lower index first). A size that is not a power
 * of two drops the comparators that would reach past it, which is the
 * network of the next power of two with +inf padding.
 */
constexpr int32_t kNetworkMax = 64;
constexpr int32_t kNetworkPairs = 15174;  // all sizes 2 .. kNetworkMax

struct Networks {
    int32_t offset[kNetworkMax + 2] = {};
    uint8_t pair[2 * kNetworkPairs] = {};

    Networks() {
        int32_t at = 0;
        offset[0] = offset[1] = offset[2] = 0;
        for (int32_t n = 2; n <= kNetworkMax; ++n) {
            offset[n] = at;
            for (int32_t p = 1; p < n; p <<= 1)
                for (int32_t k = p; k >= 1; k >>= 1)
                    for (int32_t j = k % p; j + k < n; j += 2 * k)
                        for (int32_t i = 0; i < std::min(k, n - j - k); ++i)
                            if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                                pair[2 * at] = static_cast<uint8_t>(i + j);
                                pair[2 * at + 1] = static_cast<uint8_t>(i + j + k);
                                ++at;
                            }
        }
        offset[kNetworkMax + 1] = at;
    }
};

/*
 * The same networks for the short sums, as compile-time tables: the kernel
 * unrolls them over terms held in vector registers, so no compare-exchange
 * goes through memory. kRegisterMax bounds the code each sum site gets;
 * each target takes sums up to its own kRegisterSums <= kRegisterMax this
 * way: past what its register file holds, the spills cost code (and
 * compile time) faster than they save time.
 */
constexpr int32_t kRegisterMax = 16;

constexpr int32_t batcher_size(int32_t n) {
    int32_t at = 0;
    for (int32_t p = 1; p < n; p <<= 1)
        for (int32_t k = p; k >= 1; k >>= 1)
            for (int32_t j = k % p; j + k < n; j += 2 * k)
                for (int32_t i = 0; i < std::min(k, n - j - k); ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) ++at;
    return at;
}

template <int32_t N>
struct batcher {
    static constexpr int32_t size = batcher_size(N);
    struct table {
        uint8_t low[size > 0 ? size : 1];
        uint8_t high[size > 0 ? size : 1];
    };
    static constexpr table build() {
        table t{};
        int32_t at = 0;
        for (int32_t p = 1; p < N; p <<= 1)
            for (int32_t k = p; k >= 1; k >>= 1)
                for (int32_t j = k % p; j + k < N; j += 2 * k)
                    for (int32_t i = 0; i < std::min(k, N - j - k); ++i)
                        if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                            t.low[at] = static_cast<uint8_t>(i + j);
                            t.high[at] = static_cast<uint8_t>(i + j + k);
                            ++at;
                        }
        return t;
    }
    static constexpr table pairs = build();
};

static_assert(batcher_size(16) == 63 && batcher_size(8) == 19 && batcher_size(1) == 0,
              "Batcher's odd-even merge sort sizes");

const Networks &networks() {
    static const Networks built;
    return built;
}

// The comparators of the network for c terms (none for c < 2).
inline const uint8_t *network_pairs(int32_t c) {
    return networks().pair + 2 * networks().offset[c < 2 ? 2 : c];
}
inline int32_t network_size(int32_t c) {
    if (c < 2) return 0;
    return networks().offset[c + 1] - networks().offset[c];
}

// Only AVX-512 has the 8-wide masks the kernel's eight lanes need: built
// for AVX2 or SSE2 the kernel compiles to lane-by-lane code that runs 1.6 to
// 3 times slower than the scalar fit, so those targets are taken only when
// asked for (ORVIK_LANES), as the tests do.
LaneTarget best_supported() {
    return lane_target_supported(LaneTarget::avx512) ? LaneTarget::avx512 : LaneTarget::scalar;
}

LaneTarget initial_target() {
    const char *asked = std::getenv("ORVIK_LANES");
    if (asked) {
        for (LaneTarget t : {LaneTarget::scalar, LaneTarget::sse2, LaneTarget::avx2,
                             LaneTarget::avx512}) {
            if (std::strcmp(asked, lane_target_name(t)) == 0 && lane_target_supported(t))
                return t;
        }
    }
    return best_supported();
}

std::atomic<int32_t> &chosen() {
    static std::atomic<int32_t> target{static_cast<int32_t>(initial_target())};
    return target;
}

}  // namespace

/* -------------------------------------------------------------- kernels */

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#  define ORVIK_LANES_X86 1
#else
#  define ORVIK_LANES_X86 0
#endif

/*
 * ORVIK_LANE_SQRT(p) takes the square root of the kLanes doubles at p in
 * place, in the widest instruction of the kernel's target: a vector square
 * root is correctly rounded and gives the same NaN for a negative operand
 * as the scalar one, so the bits are those of std::sqrt lane by lane.
 */
#if ORVIK_LANES_X86
#  define ORVIK_LANE_SQRT(p)                                \
      for (int32_t h = 0; h < kLanes; h += 2)                 \
          _mm_storeu_pd((p) + h, _mm_sqrt_pd(_mm_loadu_pd((p) + h)))
#else
#  define ORVIK_LANE_SQRT(p) \
      for (int32_t l = 0; l < kLanes; ++l) (p)[l] = std::sqrt((p)[l])
#endif
namespace lanes_sse2 {
constexpr int32_t kRegisterSums = 0;  // 16 registers of 2 lanes: every network spills
#include "orvik_lanes_kernel.h"
}  // namespace lanes_sse2
#undef ORVIK_LANE_SQRT

#if ORVIK_LANES_X86
#  if defined(__clang__)
#    pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#  else
#    pragma GCC push_options
#    pragma GCC target("avx2")
#  endif
#  define ORVIK_LANE_SQRT(p)                                     \
      for (int32_t h = 0; h < kLanes; h += 4)                      \
          _mm256_storeu_pd((p) + h, _mm256_sqrt_pd(_mm256_loadu_pd((p) + h)))
namespace lanes_avx2 {
// 16 registers of 4 lanes, two to a term: sums of up to 6 terms in
// registers ran faster than up to 4 or up to 8 (which spills).
constexpr int32_t kRegisterSums = 6;
#  include "orvik_lanes_kernel.h"
}  // namespace lanes_avx2
#  undef ORVIK_LANE_SQRT
#  if defined(__clang__)
#    pragma clang attribute pop
#    pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#  else
#    pragma GCC pop_options
#    pragma GCC push_options
#    pragma GCC target("avx512f")
#  endif
// (The masked form: the plain one starts from an undefined register, which
// GCC 12 reports as maybe uninitialized.)
#  define ORVIK_LANE_SQRT(p) \
      _mm512_storeu_pd((p), _mm512_mask_sqrt_pd(_mm512_loadu_pd(p), 0xFF, _mm512_loadu_pd(p)))
namespace lanes_avx512 {
constexpr int32_t kRegisterSums = kRegisterMax;  // 32 registers of 8 lanes
#  include "orvik_lanes_kernel.h"
}  // namespace lanes_avx512
#  undef ORVIK_LANE_SQRT
#  if defined(__clang__)
#    pragma clang attribute pop
#  else
#    pragma GCC pop_options
#  endif
#else
// Elsewhere the portable kernel stands in for both (never chosen: the
// targets are reported unsupported).
namespace lanes_avx2 {
double *fit_lanes(const LaneFit::Work &w, int32_t max_iterations, double epsilon) {
    return lanes_sse2::fit_lanes(w, max_iterations, epsilon);
}
}  // namespace lanes_avx2
namespace lanes_avx512 {
double *fit_lanes(const LaneFit::Work &w, int32_t max_iterations, double epsilon) {
    return lanes_sse2::fit_lanes(w, max_iterations, epsilon);
}
}  // namespace lanes_avx512
#endif

/* ------------------------------------------------------------ interface */

const char *lane_target_name(LaneTarget t) {
    switch (t) {
    case LaneTarget::scalar: return "scalar";
    case LaneTarget::sse2: return "sse2";
    case LaneTarget::avx2: return "avx2";
    case LaneTarget::avx512: return "avx512";
    }
    return "scalar";
}

bool lane_target_supported(LaneTarget t) {
    switch (t) {
    case LaneTarget::scalar: return true;
    case LaneTarget::sse2: return true;  // the portable kernel: any CPU
#if ORVIK_LANES_X86
    case LaneTarget::avx2: return __builtin_cpu_supports("avx2");
    case LaneTarget::avx512: return __builtin_cpu_supports("avx512f");
#else
    case LaneTarget::avx2: return false;
    case LaneTarget::avx512: return false;
#endif
    }
    return false;
}

LaneTarget lane_target() {
    return static_cast<LaneTarget>(chosen().load(std::memory_order_relaxed));
}

bool set_lane_target(LaneTarget t) {
    if (!lane_target_supported(t)) return false;
    chosen().store(static_cast<int32_t>(t), std::memory_order_relaxed);
    return true;
}

bool LaneFit::prepare(const orvik_graph_t *g, bool masked, bool keep_norms) {
    g_ = g;
    const int64_t m = g->n_edges, n = g->n_vertices, terms = int64_t(g->max_degree) + 2;
    (void)networks();
    if (masked && !(alive_.allocate(m * kLanes) && deleted_.allocate(n * kLanes, 0)))
        return false;
    if (keep_norms && !last_norm_.allocate(n * kLanes)) return false;
    return x_.allocate(m * kLanes) && xn_.allocate(m * kLanes) && product_.allocate(m * kLanes) &&
           norm_.allocate(n * kLanes) && four_w_.allocate(n * kLanes) &&
           terms_.allocate(terms * kLanes) && scalar_.allocate(terms);
}

void LaneFit::fill_weights(double w) {
    std::fill(four_w_.get(), four_w_.get() + int64_t(g_->n_vertices) * kLanes, 4.0 * w);
}

void LaneFit::delete_vertex(int32_t lane, int32_t vertex, bool deleted) {
    deleted_[int64_t(vertex) * kLanes + lane] = deleted ? -1 : 0;
}

namespace {

// An edge is alive in a lane when neither end is deleted there.
void mark_alive(const orvik_graph_t *g, const int64_t *deleted, int64_t *alive) {
    for (int32_t e = 0; e < g->n_edges; ++e) {
        const int64_t *du = deleted + int64_t(g->sources[e]) * kLanes;
        const int64_t *dv = deleted + int64_t(g->targets[e]) * kLanes;
        for (int32_t l = 0; l < kLanes; ++l) alive[int64_t(e) * kLanes + l] = ~(du[l] | dv[l]);
    }
}

}  // namespace

void LaneFit::reset_weights() {
    const int32_t n = g_->n_vertices;
    for (int32_t v = 0; v < n; ++v) {
        const double fw = 4.0 * g_->vertex_weights[v];
        std::fill(four_w_.get() + int64_t(v) * kLanes, four_w_.get() + int64_t(v + 1) * kLanes, fw);
    }
}

void LaneFit::set_weight(int32_t lane, int32_t vertex, double weight) {
    four_w_[int64_t(vertex) * kLanes + lane] = 4.0 * weight;
}

void LaneFit::fit(int32_t lanes, int32_t max_iterations, double epsilon) {
    const int64_t m = g_->n_edges;
    std::fill(x_.get(), x_.get() + m * kLanes, 1.0);
    std::fill(suspect_, suspect_ + kLanes, 0);
    if (alive_.get()) mark_alive(g_, deleted_.get(), alive_.get());
    const Work w{g_,           x_.get(),      xn_.get(),      product_.get(), norm_.get(),
                 four_w_.get(), terms_.get(), scalar_.get(), last_norm_.get(), alive_.get(),
                 suspect_,      lanes,        iterations_};
    switch (lane_target()) {
    case LaneTarget::avx512: values_ = lanes_avx512::fit_lanes(w, max_iterations, epsilon); break;
    case LaneTarget::avx2: values_ = lanes_avx2::fit_lanes(w, max_iterations, epsilon); break;
    case LaneTarget::sse2:
    case LaneTarget::scalar: values_ = lanes_sse2::fit_lanes(w, max_iterations, epsilon); break;
    }
}

void LaneFit::copy_row(int32_t lane, double *row) const {
    const int32_t m = g_->n_edges;
    for (int32_t e = 0; e < m; ++e) row[e] = values_[int64_t(e) * kLanes + lane];
}

}  // namespace ORVIK_HIDDEN
