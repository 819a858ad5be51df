/*
 * orvik_limits.h - every size limit of the library and its R binding,
 * named once. Each limit comes from a type that holds a size: int32
 * lengths and offsets in the record and the flat pair array, R's int
 * dimensions and lengths of R vectors made by the binding.
 *
 * Invariants: kMaxHistogramEntries pairs of a flat pair array take
 * 2 * kMaxHistogramEntries <= INT32_MAX words, so its int32 length never
 * overflows; every other limit is the largest value its int32 holds.
 *
 * Internal header (C++ only, not installed), self-contained: constants
 * only, no code, usable from every file of src/ (R-free or not).
 *
 * Thread safety: constants only.
 */
#ifndef ORVIK_LIMITS_H
#define ORVIK_LIMITS_H

#include <cstdint>

namespace orvik_limits {

// The entries of one histogram: a flat pair array's length is an int32
// count of words, two per entry.
constexpr int64_t kMaxHistogramEntries = INT32_MAX / 2;

// An adjacency entry total or a common-neighbour total this large does not
// fit the record's int32 offsets.
constexpr int64_t kOffsetTotalLimit = int64_t(1) << 31;

// The most common-neighbour pairs a record can hold (int32 offsets).
constexpr int64_t kMaxCommonPairs = kOffsetTotalLimit - 1;

// The most edges of a graph (int32 edge ids).
constexpr int64_t kMaxEdges = INT32_MAX;

// The most values of an R matrix the binding makes, and the most rows or
// columns (R's dimensions are int); also the most sets a result that
// reports its count as an R integer may run.
constexpr int64_t kMaxRMatrixValues = INT32_MAX;
constexpr int64_t kMaxRDimension = INT32_MAX;

static_assert(2 * kMaxHistogramEntries <= INT32_MAX, "a flat pair array's length is an int32");
static_assert(kMaxCommonPairs == INT32_MAX, "common-neighbour offsets are int32");

}  // namespace orvik_limits

#endif /* ORVIK_LIMITS_H */
