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

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "orvik_common.h"
#include "orvik_edge_summary.h"
#include "orvik_digest.h"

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
    // The set's vertex norms, as its fit left them (none for a set that
    // was not fitted). Read only when vertex summaries are wanted.
    orvik_summary::norm_view norms = orvik_summary::norm_view();
};

// Which optional members a call asks for. The convergence count is always
// kept: it is two compares per set.
struct tally_wants {
    bool edge_summaries = false;  // per-edge summaries (orvik_edge_summary.h)
    bool digests = false;         // the digest of every set's values (digest_tally)
    bool vertex_summaries = false;  // per-vertex summaries of the norms (vertex_summary_tally)
};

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

// Each edge's count, extremes and exact sums over the sets, from their
// rows (orvik_edge_summary.h); merged edge by edge, exactly, so the order
// of threads cannot change a bit.
struct edge_summary_tally {
    bool wanted = false;
    orvik_summary::table edges;

    void observe(const processed_set &s) {
        if (wanted) edges.observe_row(s.row, s.m, s.index);
    }
    void merge(const edge_summary_tally &other) { edges.merge(other.edges); }
};

// Each source vertex's count, extremes and exact sums of its norm over
// the sets that have it (the edges' cells and rule), merged vertex by
// vertex as the edges' are.
struct vertex_summary_tally {
    bool wanted = false;
    orvik_summary::table vertices;

    void observe(const processed_set &s) {
        if (wanted) vertices.observe_norms(s.norms, s.index);
    }
    void merge(const vertex_summary_tally &other) { vertices.merge(other.vertices); }
};

// The digest of every processed set's values (orvik_digest.h), with the
// set's index: ascending by index within a thread, and merged by index, so
// the records are the same at any team size. 24 bytes a set.
struct digest_record {
    int64_t index;
    orvik_digest::digest digest;
};

struct digest_tally {
    bool wanted = false;
    std::vector<digest_record> records;

    void observe(const processed_set &s) {
        if (!wanted) return;
        records.push_back(digest_record{s.index, orvik_digest::digest_of(s.kept, s.n_kept)});
    }
    // Other threads' sets interleave with these by index: a merge by
    // index, never an append (the order of the threads must not show).
    void merge(const digest_tally &other) {
        if (other.records.empty()) return;
        std::vector<digest_record> both;
        both.reserve(records.size() + other.records.size());
        std::merge(records.begin(), records.end(), other.records.begin(), other.records.end(),
                   std::back_inserter(both), by_index{});
        records.swap(both);
    }

private:
    struct by_index {
        bool operator()(const digest_record &a, const digest_record &b) const {
            return a.index < b.index;
        }
    };
};

// Everything a call tallies. observe() may throw std::bad_alloc only when
// a member that allocates is wanted; the cores run it inside their guard.
struct set_tally {
    set_tally() = default;
    explicit set_tally(const tally_wants &w) {
        summaries.wanted = w.edge_summaries;
        digests.wanted = w.digests;
        vertex_summaries.wanted = w.vertex_summaries;
    }

    // Whether a wanted member reads processed_set::row.
    bool needs_row() const { return summaries.wanted; }

    void observe(const processed_set &s) {
        convergence.observe(s);
        summaries.observe(s);
        vertex_summaries.observe(s);
        digests.observe(s);
    }
    void merge(const set_tally &other) {
        convergence.merge(other.convergence);
        summaries.merge(other.summaries);
        vertex_summaries.merge(other.vertex_summaries);
        digests.merge(other.digests);
    }

    convergence_tally convergence;
    edge_summary_tally summaries;
    vertex_summary_tally vertex_summaries;
    digest_tally digests;
};

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_SET_TALLY_H */
