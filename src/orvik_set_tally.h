/*
 * orvik_set_tally.h - what a sweep learns about its processed sets beyond
 * the histogram: one record per processed set (processed_set) as the
 * enumerations report it, and the tally that observes those records, one
 * per thread, merged after the threads are done.
 *
 * The tally is a set of members, each with observe(set) and merge(other).
 * A member a call does not want costs nothing: what it needs is asked for
 * in tally_wants, and its observe() returns at once without it. To add a
 * member: a flag in tally_wants (when it is optional), the member in
 * set_tally, a line in set_tally::observe and set_tally::merge, and, when
 * it reads rows, a term in set_tally::needs_row.
 *
 * Invariants:
 *  - a thread's tally observes its sets in increasing enumeration order;
 *    the drivers merge the threads' tallies in thread order (thread t holds
 *    the class offset + stride * t of stride * P, or every P-th drawn set
 *    from the t-th), never in the order threads finish, so a member whose
 *    result depends on the order of sets must key its entries by index;
 *  - passes and converged mean what orvik_fit's iterations out-value
 *    means to the R binding: converged when a pass's largest change fell
 *    below the tolerance before max_iterations passes had run, passes the
 *    pass it fell on (otherwise max_iterations, not converged);
 *  - nothing here allocates unless a member that allocates is wanted.
 *
 * Thread safety: a tally belongs to one thread; merge() reads the other
 * tally, which no thread writes any more.
 *
 * Internal header (C++ only, not installed), namespace orvik_sweep with
 * hidden visibility.
 */
#ifndef ORVIK_SET_TALLY_H
#define ORVIK_SET_TALLY_H

#include <cstdint>

#include "orvik_common.h"

namespace orvik_sweep ORVIK_HIDDEN {

// How a fit of one set ended.
struct fit_outcome {
    int32_t passes;
    bool converged;
};

// Reads orvik_fit's iterations out-value (the 0-based pass that fell below
// the tolerance, or max_iterations when none did).
inline fit_outcome outcome_of(int32_t iterations, int32_t max_iterations) {
    const bool converged = max_iterations > 0 && iterations < max_iterations;
    const int32_t passes = converged ? iterations + 1 : (max_iterations > 0 ? max_iterations : 0);
    return fit_outcome{passes, converged};
}

// One processed set as an enumeration reports it. row may be null when
// neither the caller nor a wanted member asked for rows (needs_row()).
struct processed_set {
    int64_t index;        // the set's index in enumeration order (among the candidates' sets
                          // when the sweep has a candidate list: the row it is reported as)
    const double *row;    // m values in edge order, NaN where the set leaves no value
    int32_t m;
    const double *kept;   // the values the set has, in edge order (delta: its survivors)
    int32_t n_kept;
    fit_outcome fit;      // a set that leaves no edge is not fitted: converged, 0 passes
};

// Which optional members a call asks for. The convergence count is always
// kept: it is two compares per set.
struct tally_wants {};

// The sets that did not converge and the most passes any set took.
struct convergence_tally {
    int64_t unconverged = 0;
    int32_t max_passes = 0;

    void observe(const processed_set &s) {
        unconverged += s.fit.converged ? 0 : 1;
        if (s.fit.passes > max_passes) max_passes = s.fit.passes;
    }
    void merge(const convergence_tally &other) {
        unconverged += other.unconverged;
        if (other.max_passes > max_passes) max_passes = other.max_passes;
    }
};

// Everything a call tallies. observe() may throw std::bad_alloc only when
// a member that allocates is wanted; the cores run it inside their guard.
struct set_tally {
    set_tally() = default;
    explicit set_tally(const tally_wants &) {}

    // Whether a wanted member reads processed_set::row.
    bool needs_row() const { return false; }

    void observe(const processed_set &s) { convergence.observe(s); }
    void merge(const set_tally &other) { convergence.merge(other.convergence); }

    convergence_tally convergence;
};

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_SET_TALLY_H */
