#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_sweep_count.cpp - the counting half of the sweep engine: the
 * sorted-run counter every core counts into, the merge of sorted
 * per-thread pair arrays (cut into value ranges for a team when large),
 * and the merge of histograms held as separate value and count arrays,
 * which the R binding uses to merge shards. The column merge is merge_runs
 * of orvik_value_order.h, the store's file merge too, so the two cannot
 * drift apart; the pair merge, on the parallel sweeps' path, merges two
 * runs at a time without branches instead, which gives the same entries
 * because a number's counts add up to the same sum in any order and the
 * NaNs are sorted by the same order.
 *
 * Invariants: every run, slice and result is sorted in the value order of
 * orvik_value_order.h; equal non-NaN values (same bits) add their counts,
 * every NaN stays an entry of its own; ties between inputs go to the lower
 * input, so a merge's bytes depend only on its inputs and their order.
 *
 * Thread safety: a counter belongs to one thread. The pair merge opens a
 * region of its own when large (each thread allocates its scratch there,
 * and the calling thread the result); the column merge is serial and
 * allocates nothing.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_limits.h"
#include "orvik_omp.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"
#include "orvik_value_order.h"

namespace orvik_sweep ORVIK_HIDDEN {

using orvik_common::bits_of;
using orvik_value_order::add_counts;
using orvik_value_order::bits_of_order_key;
using orvik_value_order::is_nan_bits;
using orvik_value_order::keyed_pair;
using orvik_value_order::merge_head;
using orvik_value_order::merge_runs;
using orvik_value_order::order_key;
using orvik_value_order::radix_sort;
using orvik_value_order::value_less;

namespace {

constexpr size_t kChunk = size_t(1) << 15;

// The union of two runs of the counter (distinct order keys each,
// ascending), adding the counts of a key present in both. Branch-free in
// its loop: which side moves is data, not a jump, since with millions of
// distinct values the comparison is a coin toss a predictor misses half
// the time.
std::vector<keyed_pair> merge_value_runs(const std::vector<keyed_pair> &a,
                                         const std::vector<keyed_pair> &b) {
    std::vector<keyed_pair> out(a.size() + b.size());
    keyed_pair *o = out.data();
    const keyed_pair *pa = a.data(), *ea = pa + a.size();
    const keyed_pair *pb = b.data(), *eb = pb + b.size();
    while (pa < ea && pb < eb) {
        const uint64_t ka = pa->key, kb = pb->key;
        const int64_t ca = pa->count, cb = pb->count;
        const bool take_a = ka <= kb, take_b = kb <= ka;
        const int64_t count = add_counts(ca & -int64_t(take_a), cb & -int64_t(take_b));
        *o++ = keyed_pair{take_a ? ka : kb, count};
        pa += take_a;
        pb += take_b;
    }
    o = std::copy(pa, ea, o);
    o = std::copy(pb, eb, o);
    out.resize(size_t(o - out.data()));
    return out;
}

}  // namespace

value_runs::value_runs() = default;

void value_runs::add(const double *values, int32_t count) {
    if (!pending_) {
        pending_.reset(new uint64_t[kChunk]);
        scratch_.reset(new uint64_t[kChunk]);
    }
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t b = bits_of(values[i]);
        if (is_nan_bits(b)) {
            nans_.push_back(keyed_pair{b, 1});
            continue;
        }
        pending_[pending_used_++] = order_key(b);
        if (pending_used_ == kChunk) flush();
    }
}

void value_runs::flush() {
    if (pending_used_ == 0) return;
    radix_sort(pending_.get(), scratch_.get(), pending_used_, [](uint64_t k) { return k; });
    size_t distinct = 1;
    for (size_t i = 1; i < pending_used_; ++i) distinct += pending_[i] != pending_[i - 1];
    std::vector<keyed_pair> run(distinct);
    size_t w = 0;
    run[0] = keyed_pair{pending_[0], 1};
    for (size_t i = 1; i < pending_used_; ++i) {
        if (pending_[i] == run[w].key) {
            ++run[w].count;
        } else {
            run[++w] = keyed_pair{pending_[i], 1};
        }
    }
    pending_used_ = 0;
    push_run(std::move(run));
}

void value_runs::push_run(std::vector<keyed_pair> run) {
    runs_.push_back(std::move(run));
    // Merge while the newer run is at least half the older one's size, so
    // sizes fall geometrically and every value takes part in O(log) merges.
    while (runs_.size() >= 2 && runs_[runs_.size() - 2].size() <= 2 * runs_.back().size()) {
        std::vector<keyed_pair> merged = merge_value_runs(runs_[runs_.size() - 2], runs_.back());
        runs_.pop_back();
        runs_.back() = std::move(merged);
    }
}

bool value_runs::finish(double **flat, int32_t *length, int64_t max_entries, int32_t *why) {
    *flat = nullptr;
    *length = 0;
    int32_t ignored;
    if (!why) why = &ignored;
    *why = status_memory;
    if (max_entries > orvik_limits::kMaxHistogramEntries)
        max_entries = orvik_limits::kMaxHistogramEntries;
    try {
        flush();
        while (runs_.size() >= 2) {
            std::vector<keyed_pair> merged =
                merge_value_runs(runs_[runs_.size() - 2], runs_.back());
            runs_.pop_back();
            runs_.back() = std::move(merged);
        }
    } catch (...) {
        return false;
    }
    const size_t numbers = runs_.empty() ? 0 : runs_[0].size();
    const size_t total = numbers + nans_.size();
    if (total == 0) {
        *why = status_ok;
        return true;
    }
    if (total > static_cast<size_t>(max_entries)) {
        *why = status_too_many_values;
        return false;
    }
    keyed_pair *out = static_cast<keyed_pair *>(std::malloc(total * sizeof(keyed_pair)));
    if (!out) return false;
    *why = status_ok;
    for (size_t i = 0; i < numbers; ++i)
        out[i] = keyed_pair{bits_of_order_key(runs_[0][i].key), runs_[0][i].count};
    // NaNs last, by bit pattern; each occurrence is an entry of count 1.
    std::sort(nans_.begin(), nans_.end(), orvik_value_order::bits_pair_less);
    std::copy(nans_.begin(), nans_.end(), out + numbers);
    *flat = reinterpret_cast<double *>(out);
    *length = static_cast<int32_t>(total * 2);
    return true;
}

void add_values(scoped_hist &hist, const double *values, int32_t count) {
    hist.add(values, count);
}

namespace {

/* ------------------------------------------------------------ merge */

// A range of a sorted flat array viewed as pairs (key = the value's bits).
struct pair_slice {
    const keyed_pair *begin;
    const keyed_pair *end;
};

// The first NaN of a sorted slice (NaNs come last in the value order).
const keyed_pair *first_nan(const keyed_pair *begin, const keyed_pair *end) {
    return std::partition_point(begin, end,
                                [](const keyed_pair &e) { return !is_nan_bits(e.key); });
}

template <bool FromBits>
uint64_t key_of(uint64_t stored) {
    return FromBits ? order_key(stored) : stored;
}

// The union of two runs of distinct numbers held as bits (FromBits) or as
// order keys, written as order keys, counts of a number in both added;
// returns the end of the output. Branch-free in its loop, as
// merge_value_runs: with millions of distinct values which side is
// smaller is a coin toss.
template <bool FromBits>
keyed_pair *union_of_runs(const keyed_pair *pa, const keyed_pair *ea, const keyed_pair *pb,
                          const keyed_pair *eb, keyed_pair *o) noexcept {
    while (pa < ea && pb < eb) {
        const uint64_t ka = key_of<FromBits>(pa->key), kb = key_of<FromBits>(pb->key);
        const bool take_a = ka <= kb, take_b = kb <= ka;
        const int64_t count =
            add_counts(pa->count & -int64_t(take_a), pb->count & -int64_t(take_b));
        *o++ = keyed_pair{take_a ? ka : kb, count};
        pa += take_a;
        pb += take_b;
    }
    for (; pa < ea; ++pa) *o++ = keyed_pair{key_of<FromBits>(pa->key), pa->count};
    for (; pb < eb; ++pb) *o++ = keyed_pair{key_of<FromBits>(pb->key), pb->count};
    return o;
}

// Merges the numbers of one value range, n slices of bits (at most one
// entry per number each), by rounds of two-run unions: the first from the
// slices into `one`, then back and forth between `one` and `other` (each
// with room for all the slices' entries). ends has room for n + 1 run
// ends. Returns the merged run, as order keys, and its length in *length.
const keyed_pair *merge_numbers(const pair_slice *slices, size_t n, keyed_pair *one,
                                keyed_pair *other, keyed_pair **ends, int64_t *length) noexcept {
    size_t runs = 0;
    keyed_pair *o = one;
    for (size_t i = 0; i < n; i += 2) {
        const pair_slice &a = slices[i];
        const pair_slice b = i + 1 < n ? slices[i + 1] : pair_slice{a.end, a.end};
        o = union_of_runs<true>(a.begin, a.end, b.begin, b.end, o);
        ends[runs++] = o;
    }
    keyed_pair *from = one, *to = other;
    while (runs > 1) {
        size_t merged = 0;
        const keyed_pair *begin = from;
        o = to;
        for (size_t i = 0; i < runs; i += 2) {
            const keyed_pair *mid = ends[i];
            const keyed_pair *end = i + 1 < runs ? ends[i + 1] : mid;
            o = union_of_runs<false>(begin, mid, mid, end, o);
            ends[merged++] = o;
            begin = end;
        }
        runs = merged;
        std::swap(from, to);
    }
    *length = runs == 0 ? 0 : ends[0] - from;
    return from;
}

/* ------------------------------------------------- column merge */

// One histogram_columns input as merge_runs reads it.
struct column_slice {
    const double *values;
    const double *counts;
    bool int64_counts;
    int64_t at;
    int64_t end;
    bool empty() const { return at == end; }
    uint64_t bits() const { return bits_of(values[at]); }
    int64_t count() const {
        if (int64_counts) {
            int64_t c;
            std::memcpy(&c, &counts[at], sizeof c);
            return c;
        }
        return static_cast<int64_t>(counts[at]);
    }
    int next() {
        ++at;
        return 0;
    }
};

}  // namespace

// Merges flat pair arrays, each sorted in the value order, into one sorted
// array, adding the counts of equal values (never of NaNs, which stay one
// entry each, as in the histogram). The result has the same bytes as
// flattening one histogram that counted everything the inputs counted.
// The numbers of large merges are cut into value ranges (every array cut
// at the same values, so equal values meet in one range), one per thread;
// in one region each thread merges its range by two-run unions, then,
// once the sizes are known and the result allocated, writes it to its
// place. The NaNs follow, each input's sorted run merged in. Returns false
// when memory runs out or the result holds more than max_entries pairs
// (why, when not null, tells which); the inputs are left untouched either
// way.
bool merge_sorted_flat(const std::vector<core_result> &runs, double **out, int32_t *out_length,
                       int64_t max_entries, int32_t *why) {
    *out = nullptr;
    *out_length = 0;
    int32_t ignored;
    if (!why) why = &ignored;
    *why = status_memory;
    if (max_entries > orvik_limits::kMaxHistogramEntries)
        max_entries = orvik_limits::kMaxHistogramEntries;
    std::vector<pair_slice> numbers, nans;
    numbers.reserve(runs.size());
    nans.reserve(runs.size());
    int64_t bound = 0, nan_count = 0;
    size_t largest = 0;
    for (const core_result &r : runs) {
        if (r.flat == nullptr || r.length < 2) continue;
        const keyed_pair *p = reinterpret_cast<const keyed_pair *>(r.flat);
        const keyed_pair *end = p + r.length / 2, *nan = first_nan(p, end);
        numbers.push_back(pair_slice{p, nan});
        nans.push_back(pair_slice{nan, end});
        if (nan - p > numbers[largest].end - numbers[largest].begin) largest = numbers.size() - 1;
        bound += nan - p;
        nan_count += end - nan;
    }
    if (bound + nan_count == 0) {
        *why = status_ok;
        return true;
    }
    const size_t n = numbers.size();

    // Cut values: evenly spaced numbers of the largest array, increasing.
    std::vector<keyed_pair> cuts;
    const int64_t parts_wanted = bound >= kParallelMergeMin ? omp_get_max_threads() : 1;
    const pair_slice big = numbers[largest];
    const int64_t big_n = big.end - big.begin;
    for (int64_t i = 1; i < parts_wanted && big_n > 0; ++i) {
        const keyed_pair c = big.begin[i * big_n / parts_wanted];
        if (!cuts.empty() && !value_less(cuts.back().key, c.key)) continue;
        cuts.push_back(c);
    }
    const size_t parts = cuts.size() + 1;
    std::vector<pair_slice> slices(parts * n);
    std::vector<keyed_pair *> ends(parts * (n + 1));
    std::vector<int64_t> entries(parts, 0), written(parts, 0), offset(parts + 1, 0);
    std::vector<const keyed_pair *> merged(parts);
    for (size_t r = 0; r < n; ++r) {
        const keyed_pair *from = numbers[r].begin;
        for (size_t p = 0; p < parts; ++p) {
            const keyed_pair *to =
                p + 1 < parts ? std::lower_bound(from, numbers[r].end, cuts[p],
                                                 [](const keyed_pair &e, const keyed_pair &c) {
                                                     return value_less(e.key, c.key);
                                                 })
                              : numbers[r].end;
            slices[p * n + r] = pair_slice{from, to};
            entries[p] += to - from;
            from = to;
        }
    }
    std::vector<keyed_pair *> scratch(parts, nullptr);
    // Nothing below may throw: the result and the scratch are not owned by
    // RAII.
    keyed_pair *result = nullptr;
    bool refused = false;
    const int64_t parts64 = static_cast<int64_t>(parts);
#ifdef _OPENMP
#  pragma omp parallel if (parts64 > 1)
#endif
    {
        // The same static schedule in both loops: a thread writes out the
        // range it merged, still in its cache.
#ifdef _OPENMP
#  pragma omp for schedule(static)
#endif
        for (int64_t p = 0; p < parts64; ++p) {
            // Each thread takes its scratch from its own heap, where the
            // pages its counter gave back at the end of the sweep are still
            // mapped: fresh pages, faulted in by eight threads at once, cost
            // more than the merge.
            const size_t room = static_cast<size_t>(entries[p]);
            keyed_pair *buffers =
                static_cast<keyed_pair *>(std::malloc((2 * room + 1) * sizeof(keyed_pair)));
            scratch[p] = buffers;
            if (!buffers) continue;
            merged[p] = merge_numbers(&slices[p * n], n, buffers, buffers + room,
                                      &ends[p * (n + 1)], &written[p]);
        }
#ifdef _OPENMP
#  pragma omp master
#endif
        {
            // On the calling thread, whose heap the caller frees the
            // result to.
            bool short_of_memory = false;
            for (size_t p = 0; p < parts; ++p) {
                offset[p + 1] = offset[p] + written[p];
                short_of_memory = short_of_memory || !scratch[p];
            }
            const int64_t total = offset[parts] + nan_count;
            if (total > max_entries) {
                refused = true;
            } else if (!short_of_memory) {
                result = static_cast<keyed_pair *>(
                    std::malloc(static_cast<size_t>(total) * sizeof(keyed_pair)));
            }
        }
#ifdef _OPENMP
#  pragma omp barrier
#  pragma omp for schedule(static)
#endif
        for (int64_t p = 0; p < parts64; ++p) {
            if (!result) continue;
            keyed_pair *o = result + offset[p];
            for (int64_t i = 0; i < written[p]; ++i)
                o[i] = keyed_pair{bits_of_order_key(merged[p][i].key), merged[p][i].count};
        }
    }
    for (keyed_pair *buffers : scratch) std::free(buffers);
    if (refused) {
        *why = status_too_many_values;
        return false;
    }
    if (!result) return false;
    keyed_pair *const nan_begin = result + offset[parts];
    keyed_pair *nan_end = nan_begin;
    for (const pair_slice &s : nans) {
        keyed_pair *const middle = nan_end;
        nan_end = std::copy(s.begin, s.end, nan_end);
        std::inplace_merge(nan_begin, middle, nan_end, orvik_value_order::bits_pair_less);
    }
    *why = status_ok;
    *out = reinterpret_cast<double *>(result);
    *out_length = static_cast<int32_t>((offset[parts] + nan_count) * 2);
    return true;
}

size_t column_merge_scratch(size_t n) {
    return n * (sizeof(column_slice) + sizeof(merge_head));
}

int64_t merge_columns(const histogram_columns *inputs, size_t n, void *scratch, double *values,
                      double *counts) noexcept {
    column_slice *slices = static_cast<column_slice *>(scratch);
    merge_head *heap = reinterpret_cast<merge_head *>(slices + n);
    for (size_t i = 0; i < n; ++i)
        slices[i] = column_slice{inputs[i].values, inputs[i].counts, inputs[i].int64_counts, 0,
                                 inputs[i].length};
    int64_t written = 0;
    if (values == nullptr) {
        merge_runs(slices, n, heap, [&written](uint64_t, int64_t) {
            ++written;
            return 0;
        });
        return written;
    }
    // Counts leave as doubles (exact up to 2^53), as the histogram data
    // frames hold them, but add up in int64 inside the merge.
    merge_runs(slices, n, heap, [values, counts, &written](uint64_t bits, int64_t count) {
        std::memcpy(&values[written], &bits, sizeof bits);
        counts[written] = static_cast<double>(count);
        ++written;
        return 0;
    });
    return written;
}

}  // namespace ORVIK_HIDDEN
