/*
 * orvik_sweep_count.h - how the sweep engine counts and merges values: what
 * a serial core hands back, the sorted-run counter a core counts into, and
 * the merge of the threads' sorted flat pair arrays. Defined in
 * orvik_sweep_count.cpp; read by the drivers in orvik_sweep.cpp.
 *
 * Internal header (C++ only, not installed), namespace orvik_sweep with
 * hidden visibility.
 *
 * Invariants: every flat pair array here is sorted in the value order of
 * orvik_value_order.h and holds each non-NaN value (by bit pattern) at
 * most once; a histogram never holds more than kMaxHistogramEntries
 * entries (orvik_limits.h).
 *
 * Thread safety: a counter belongs to one thread; the merge is called from
 * outside any parallel region and opens its own.
 */
#ifndef ORVIK_SWEEP_COUNT_H
#define ORVIK_SWEEP_COUNT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "orvik_common.h"
#include "orvik_limits.h"
#include "orvik_set_tally.h"
#include "orvik_sweep.h"
#include "orvik_value_order.h"

namespace orvik_sweep ORVIK_HIDDEN {

using orvik_value_order::keyed_pair;

/* ----------------------------------------------------- core results */

// What a serial core hands back: its flat pair array (sorted by
// the value order) and length in words, whether it ran to the end, and
// the tally of its sets. failed means a working allocation failed: the
// histogram and the tally are incomplete and must not be reported.
struct core_result {
    double *flat = nullptr;
    int32_t length = 0;
    bool failed = false;
    int32_t status = status_ok;  // why it failed (a sweep_status)
    set_tally tally;
};

/* ------------------------------------------------ sorted-run counter */

// One run of the counter (distinct order keys, ascending, with counts),
// somewhere in memory from malloc: a merge writes the union of two runs
// into the memory of one of them, from the top down, so the run of all
// values grows in one buffer that becomes the flat pair array handed to
// the caller, and a merged run's memory is kept for the next runs.
class pair_run {
public:
    pair_run() = default;
    ~pair_run() { std::free(base_); }
    pair_run(pair_run &&other) noexcept { take(other); }
    pair_run &operator=(pair_run &&other) noexcept {
        if (this != &other) {
            std::free(base_);
            take(other);
        }
        return *this;
    }
    pair_run(const pair_run &) = delete;
    pair_run &operator=(const pair_run &) = delete;

    // Room for n pairs from the start; the contents are not kept. Throws
    // std::bad_alloc.
    void make_room(size_t n);
    // Room for `extra` pairs above the run, which is kept (moved to the
    // start of the memory, or the memory grown). Throws std::bad_alloc.
    void make_room_above(size_t extra);
    keyed_pair *data() const { return base_ + begin_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // The run is now the `size` pairs from `first`, inside this memory.
    void set_run(const keyed_pair *first, size_t size) {
        begin_ = static_cast<size_t>(first - base_);
        size_ = size;
    }
    // Hands the memory over with the run at its start (the caller frees it
    // with std::free).
    keyed_pair *release() noexcept;

private:
    void take(pair_run &other) noexcept {
        base_ = other.base_;
        begin_ = other.begin_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.base_ = nullptr;
        other.begin_ = other.size_ = other.capacity_ = 0;
    }
    keyed_pair *base_ = nullptr;
    size_t begin_ = 0, size_ = 0, capacity_ = 0;
};

// Counts the values a sweep core produces, with the same result as a
// histogram flattened at the end (one entry per distinct non-NaN value,
// one per NaN occurrence, in the value order), but built from sorted
// runs: values are gathered in a fixed buffer, sorted by radix when it is
// full and merged into runs like a binary counter. Every step is a
// sequential pass, where a hash table of millions of distinct values
// misses the cache on nearly every add. Memory is taken again rather than
// freed and allocated anew (a merge writes into the memory of one of its
// runs, a new run into the memory of a merged one, kept as a spare), since
// fresh pages cost more to fault in than the merges cost.
class value_runs {
public:
    // Allocates nothing: the buffers come with the first add.
    value_runs();
    // Throws std::bad_alloc (the buffers, a run or the NaN list).
    void add(const double *values, int32_t count);
    // The flat pair array (NULL and 0 when nothing was counted); false when
    // memory runs out or there are more than max_entries entries (why, when
    // not null, receives the sweep_status).
    bool finish(double **flat, int32_t *length,
                int64_t max_entries = orvik_limits::kMaxHistogramEntries, int32_t *why = nullptr);

private:
    void flush();
    void push_run(pair_run run);
    void merge_last_two();
    pair_run spare_for(size_t n);
    void keep_spare(pair_run run) noexcept;

    // Order keys, pending_used_ of them valid, and the radix buffer. Plain
    // arrays: a std::vector of a standard type would instantiate (and
    // export) library templates.
    std::unique_ptr<uint64_t[]> pending_;
    std::unique_ptr<uint64_t[]> scratch_;
    size_t pending_used_ = 0;
    std::vector<keyed_pair> nans_;  // bits, count 1: every NaN occurrence
    std::vector<pair_run> runs_;    // sizes decrease from front to back
    std::vector<pair_run> spares_;  // at most kSpares runs' memory, for the next merges
};

/* ------------------------------------------------------------ counts */

// What a core call counts into (nothing when no histogram is wanted);
// flattened into its core_result.
class scoped_hist {
public:
    explicit scoped_hist(bool want) : wanted(want) {}
    scoped_hist(const scoped_hist &) = delete;
    scoped_hist &operator=(const scoped_hist &) = delete;

    void add(const double *values, int32_t count) {
        if (wanted) runs.add(values, count);
    }

    void finish(core_result *out, int64_t max_entries) {
        if (!wanted || out->failed) return;
        if (!runs.finish(&out->flat, &out->length, max_entries, &out->status)) out->failed = true;
    }

    const bool wanted;
    value_runs runs;  // allocates nothing until the first add
};

// Below this many pairs the merge runs on the calling thread alone.
constexpr int64_t kParallelMergeMin = 1 << 16;

// Merges flat pair arrays, each sorted in the value order, into one sorted
// array with the bytes of one histogram that counted everything the inputs
// counted. Returns false when memory runs out or the result holds more than
// max_entries pairs (why, when not null, tells which); the inputs are left
// untouched either way.
bool merge_sorted_flat(const std::vector<core_result> &runs, double **out, int32_t *out_length,
                       int64_t max_entries = orvik_limits::kMaxHistogramEntries,
                       int32_t *why = nullptr);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_SWEEP_COUNT_H */
