/*
 * orvik_lanes.h - the lane fit: kLanes fits of one record's structure at
 * once, which differ only in their vertex weights, with the values of
 * every edge and vertex laid out side by side (lane l of edge e at
 * e * kLanes + l), so that one walk of the adjacency runs or of the
 * precomputed pairs serves every lane and each sum's arithmetic runs for
 * all lanes in one vector instruction.
 *
 * Invariants: lane l ends with exactly the bits orvik_fit leaves on a
 * freshly built record with lane l's vertex weights. Every operation of a
 * lane is the scalar fit's operation on the same operands, in the same
 * order (vector add, multiply, divide and square root are correctly
 * rounded as the scalar ones are; contraction is off in the kernel file);
 * each sum's terms are sorted by a sorting network (any correct ascending
 * sort gives the same sequence up to the order of +0.0 and -0.0, which the
 * compensated sum does not see), or lane by lane by the scalar sort for
 * sums longer than the networks; each lane stops at its own converging
 * pass.
 *
 * The vector unit is chosen once per process from what the CPU reports
 * (AVX-512, AVX2, or the baseline's SSE2), unless ORVIK_LANES names one
 * (scalar, sse2, avx2, avx512); scalar turns the lane fit off, so the
 * sweeps fit one set at a time. A target the CPU lacks is never taken.
 *
 * Thread safety: a LaneFit belongs to one thread; the chosen target is
 * read with relaxed atomics and may be set by tests between calls.
 * Internal header (C++ only, not installed).
 */
#ifndef ORVIK_LANES_H
#define ORVIK_LANES_H

#include <cstdint>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_edge_summary.h"

namespace orvik_core ORVIK_HIDDEN {

constexpr int32_t kLanes = 8;

enum class LaneTarget : int32_t { scalar = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

// The target the lane fits of this process use (scalar: none).
LaneTarget lane_target();

// Whether this CPU (as it reports itself) runs the target.
bool lane_target_supported(LaneTarget t);

// For tests: uses t from now on; false (and no change) when the CPU
// cannot run it.
bool set_lane_target(LaneTarget t);

// The name ORVIK_LANES gives a target.
const char *lane_target_name(LaneTarget t);

/*
 * The scratch of one thread's lane fits of one record: values, products,
 * norms and vertex terms of kLanes lanes, and the terms of one sum. Made
 * once per sweep core; 8 · kLanes · (3 · edges + 2 · vertices +
 * max_degree + 2) bytes, 8 · kLanes · (edges + vertices) more when
 * masked, and 8 · kLanes · vertices more when the norms are kept.
 */
class LaneFit {
public:
    // False when the scratch cannot be had (the caller fits one set at a
    // time then). g is the structure every lane shares, kept by the caller;
    // with masked, lanes may delete vertices; with keep_norms, each lane's
    // norms are kept as its fit ends (norms()).
    bool prepare(const orvik_graph_t *g, bool masked = false, bool keep_norms = false);

    // The vertex weights of every lane start as the record's, or as w.
    void reset_weights();
    void fill_weights(double w);
    void set_weight(int32_t lane, int32_t vertex, double weight);

    /*
     * Deletes vertices from one lane (masked only): the lane is fitted as
     * the subgraph of the surviving edges, each deleted edge's product
     * held at +0.0 in every sum it would enter. A +0.0 term leaves the
     * bits of a sorted compensated sum of finite terms with a finite
     * result as they are (it sorts between the negative and the positive
     * terms, adds exactly, and the compensation is never -0.0); with an
     * infinite term it may turn the sum into NaN (inf - inf). A lane that
     * met an infinite term or a sum that is not finite (NaN included) is
     * suspect() after its fit and is to be fitted on its own.
     */
    void delete_vertex(int32_t lane, int32_t vertex, bool deleted);
    bool suspect(int32_t lane) const { return suspect_[lane] != 0; }
    bool alive(int32_t e, int32_t lane) const {
        return alive_.get() == nullptr || alive_[int64_t(e) * kLanes + lane] != 0;
    }

    // Fits lanes 0..lanes-1 from the fresh state (every edge value 1.0) as
    // orvik_fit(record, max_iterations, epsilon) would for max_iterations
    // >= 1; then value(e, l) is lane l's value of edge e.
    void fit(int32_t lanes, int32_t max_iterations, double epsilon);

    double value(int32_t e, int32_t lane) const { return values_[int64_t(e) * kLanes + lane]; }

    // Lane l's fit as orvik_fit's iterations out-value gives it: the
    // 0-based pass whose change fell below epsilon, or max_iterations.
    int32_t iterations(int32_t lane) const { return iterations_[lane]; }

    // Copies lane l's edge values to row[0 .. edges-1].
    void copy_row(int32_t lane, double *row) const;

    // With keep_norms: lane l's norm of vertex v (at norms(l)[v * kLanes])
    // as orvik_fit leaves vertex_orvik: the norms of the lane's last pass,
    // 0.0 when no pass ran. A lane keeps passing with the others after it
    // converged, which overwrites its working norms, so the kernel keeps
    // a copy of each lane's at its converging pass.
    const double *norms(int32_t lane) const { return last_norm_.get() + lane; }

    // What the kernel of each target reads and writes.
    // alive (edges x kLanes, all ones or zeros per lane) is null unless
    // masked; suspect gets -1 in every lane whose sums met a -inf term.
    struct Work {
        const orvik_graph_t *g;
        double *x, *xn, *product, *norm, *four_w, *terms, *scalar;
        double *last_norm;  // vertices x kLanes: each lane's norms as it ended, or null
        const int64_t *alive;
        int64_t *suspect;
        int32_t lanes;
        int32_t *iterations;  // kLanes, set by the kernel as iterations() reads them
    };

private:
    const orvik_graph_t *g_ = nullptr;
    orvik_common::Buffer<double> x_, xn_, product_, norm_, four_w_, terms_, scalar_, last_norm_;
    orvik_common::Buffer<int64_t> alive_, deleted_;  // masked: edges, vertices x kLanes
    int64_t suspect_[kLanes] = {};
    int32_t iterations_[kLanes] = {};
    const double *values_ = nullptr;
};

// Lane l's norms as the tally reads a fit's norms (the lanes number the
// vertices as the source does), for a fit prepared with keep_norms.
inline orvik_summary::norm_view lane_norms(const LaneFit &f, int32_t lane, int32_t n) {
    orvik_summary::norm_view v;
    v.at = f.norms(lane);
    v.stride = kLanes;
    v.n = n;
    v.by_source = true;
    return v;
}

// The kernels, one per target (orvik_lanes.cpp); each returns the array
// (w.x or w.xn) that holds the final values.
namespace lanes_sse2 {
double *fit_lanes(const LaneFit::Work &w, int32_t max_iterations, double epsilon);
}
namespace lanes_avx2 {
double *fit_lanes(const LaneFit::Work &w, int32_t max_iterations, double epsilon);
}
namespace lanes_avx512 {
double *fit_lanes(const LaneFit::Work &w, int32_t max_iterations, double epsilon);
}

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_LANES_H */
