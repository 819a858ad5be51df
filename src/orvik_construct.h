/*
 * orvik_construct.h - what construction tells the R binding before and
 * after it builds a record: the bytes a record of a given size needs, a
 * cheap upper bound and the exact total of its common-neighbour pairs, and
 * the pairs added to a record built without them. The binding uses these
 * to refuse a graph that cannot fit before any large allocation is
 * touched (with default overcommit a too large allocation succeeds and the
 * OOM killer ends the process when it is used).
 *
 * Internal header (C++ only, not installed): everything is in orvik_core
 * with hidden visibility, so liborvik exports none of it.
 *
 * Thread safety: as orvik_init_graph; a record is used by one caller at a
 * time.
 */
#ifndef ORVIK_CONSTRUCT_H
#define ORVIK_CONSTRUCT_H

#include <cstdint>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_limits.h"

namespace orvik_core ORVIK_HIDDEN {

// The most common-neighbour pairs a record can hold (32-bit offsets).
constexpr int64_t kMaxCommonPairs = orvik_limits::kMaxCommonPairs;

/*
 * Peak bytes of building and keeping a record of n vertices and m edges
 * under `variant`, with caller weights and vertex weights when the flags
 * say so, and `pairs` common-neighbour pairs when precompute is on: the
 * record's arrays plus the largest set of construction temporaries alive at
 * once. An estimate on the safe side; the binding's own copies of the edge
 * list are included (the record takes them over).
 */
int64_t record_bytes(int32_t n, int32_t m, int32_t variant, bool weighted, bool vertex_weighted,
                     bool precompute, int64_t pairs);

/*
 * An upper bound of the common-neighbour pairs of the graph: per edge the
 * shorter of its endpoints' runs under the variant. Exact for simple
 * complete graphs. O(n + m) time, one int64 per vertex; -1 when that
 * cannot be had. The ids must be valid.
 */
int64_t common_pair_bound(int32_t n, int32_t m, const int32_t *sources, const int32_t *targets,
                          int32_t variant);

/*
 * The exact number of common-neighbour pairs a precomputed record of g's
 * graph would hold (the count pass of construction, without writing any
 * pair). g must be a record built without precompute. -1 when memory runs
 * out.
 */
int64_t common_pair_total(const orvik_graph_t *g);

/*
 * Gives a record built without precompute its common-neighbour pairs, as
 * orvik_init_graph with precompute on would have built them (bit for bit:
 * they are the last step of construction). On failure (memory, or the
 * pair limit) the record is left as it was, without pairs, and false is
 * returned.
 */
bool add_common_pairs(orvik_graph_t *g);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_CONSTRUCT_H */
