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
 * Memory: freshly mapped pages cost more to fault in than the passes that
 * write them, so the counter takes memory again instead of freeing and
 * allocating: a thread's counter holds its distinct numbers once (16 bytes
 * each, up to half as much again while the run of them grows), two
 * 256 KiB buffers of values still to sort and at most two spare runs; the
 * pair merge holds, per part, two block buffers that stay in cache, and
 * writes its result once.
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
// Runs' memory the counter keeps for later merges: the two largest of the
// runs merged last, which the binary counter's next merges of the same
// sizes can take.
constexpr size_t kSpares = 2;

template <bool FromBits>
uint64_t key_of(uint64_t stored) {
    return FromBits ? order_key(stored) : stored;
}

template <bool ToBits>
uint64_t stored_of(uint64_t key) {
    return ToBits ? bits_of_order_key(key) : key;
}

// The union of two runs of distinct numbers, read as bits (FromBits) or as
// order keys and written as bits (ToBits) or order keys, the counts of a
// number in both added; returns the end of the output, which may not
// overlap the inputs. Branch-free in its loop: which side moves is data,
// not a jump, since with millions of distinct values the comparison is a
// coin toss a predictor misses half the time.
template <bool FromBits, bool ToBits>
keyed_pair *union_of_runs(const keyed_pair *pa, const keyed_pair *ea, const keyed_pair *pb,
                          const keyed_pair *eb, keyed_pair *o) noexcept {
    while (pa < ea && pb < eb) {
        const uint64_t ka = key_of<FromBits>(pa->key), kb = key_of<FromBits>(pb->key);
        const bool take_a = ka <= kb, take_b = kb <= ka;
        const int64_t count =
            add_counts(pa->count & -int64_t(take_a), pb->count & -int64_t(take_b));
        *o++ = keyed_pair{stored_of<ToBits>(take_a ? ka : kb), count};
        pa += take_a;
        pb += take_b;
    }
    for (; pa < ea; ++pa) *o++ = keyed_pair{stored_of<ToBits>(key_of<FromBits>(pa->key)), pa->count};
    for (; pb < eb; ++pb) *o++ = keyed_pair{stored_of<ToBits>(key_of<FromBits>(pb->key)), pb->count};
    return o;
}

}  // namespace

void pair_run::make_room(size_t n) {
    begin_ = size_ = 0;
    if (n <= capacity_) return;
    std::free(base_);
    base_ = nullptr;
    capacity_ = 0;
    if (n > SIZE_MAX / sizeof(keyed_pair)) throw std::bad_alloc();
    base_ = static_cast<keyed_pair *>(std::malloc(n * sizeof(keyed_pair)));
    if (!base_) throw std::bad_alloc();
    capacity_ = n;
}

void pair_run::make_room_above(size_t extra) {
    if (capacity_ - begin_ - size_ >= extra) return;
    if (begin_ > 0) {
        std::memmove(base_, base_ + begin_, size_ * sizeof(keyed_pair));
        begin_ = 0;
        if (capacity_ - size_ >= extra) return;
    }
    // Half as much again as needed, so that a run that keeps growing moves
    // seldom; realloc keeps a large block's pages where they are.
    const size_t needed = size_ + extra;
    if (needed > SIZE_MAX / sizeof(keyed_pair) / 2) throw std::bad_alloc();
    const size_t room = needed + needed / 2;
    void *grown = std::realloc(base_, room * sizeof(keyed_pair));
    if (!grown) throw std::bad_alloc();
    base_ = static_cast<keyed_pair *>(grown);
    capacity_ = room;
}

keyed_pair *pair_run::release() noexcept {
    if (begin_ > 0) std::memmove(base_, base_ + begin_, size_ * sizeof(keyed_pair));
    keyed_pair *p = base_;
    base_ = nullptr;
    begin_ = size_ = capacity_ = 0;
    return p;
}

namespace {

// The union of run t (n_t pairs at t[0..n_t), with room for n_o more
// above) and run o (n_o pairs elsewhere), counts of a key in both added,
// written from the top (t + n_t + n_o) down over t itself: the write never
// passes the next pair of t still to be read, since it stays above it by
// the pairs of o still to come. Returns the start of the union, which ends
// at the top. Branch-free in its loop, as union_of_runs.
keyed_pair *union_from_top(keyed_pair *t, size_t n_t, const keyed_pair *o, size_t n_o) noexcept {
    keyed_pair *w = t + n_t + n_o;
    int64_t i = static_cast<int64_t>(n_t) - 1, j = static_cast<int64_t>(n_o) - 1;
    while (i >= 0 && j >= 0) {
        const uint64_t ka = t[i].key, kb = o[j].key;
        const int64_t ca = t[i].count, cb = o[j].count;
        const bool take_a = ka >= kb, take_b = kb >= ka;
        *--w = keyed_pair{take_a ? ka : kb,
                          add_counts(ca & -int64_t(take_a), cb & -int64_t(take_b))};
        i -= take_a;
        j -= take_b;
    }
    for (; j >= 0; --j) *--w = o[j];
    // The rest of t moves up over the gap that merged keys left, if any.
    const size_t rest = static_cast<size_t>(i + 1);
    if (w != t + rest) std::memmove(w - rest, t, rest * sizeof(keyed_pair));
    return w - rest;
}

}  // namespace

value_runs::value_runs() = default;

void value_runs::add(const double *values, int32_t count) {
    if (!pending_) {
        pending_.reset(new uint64_t[kChunk]);
        scratch_.reset(new uint64_t[kChunk]);
        // So that keeping a spare never allocates.
        spares_.reserve(kSpares + 1);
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

// Memory for a new run of n pairs: the smallest spare with room, else new.
pair_run value_runs::spare_for(size_t n) {
    size_t best = spares_.size();
    for (size_t i = 0; i < spares_.size(); ++i)
        if (spares_[i].capacity() >= n &&
            (best == spares_.size() || spares_[i].capacity() < spares_[best].capacity()))
            best = i;
    pair_run run;
    if (best < spares_.size()) {
        run = std::move(spares_[best]);
        spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(best));
    }
    run.make_room(n);
    return run;
}

// Keeps the memory of a merged run, dropping the smallest spare when there
// are more than kSpares.
void value_runs::keep_spare(pair_run run) noexcept {
    spares_.push_back(std::move(run));  // capacity reserved: never allocates
    if (spares_.size() <= kSpares) return;
    size_t smallest = 0;
    for (size_t i = 1; i < spares_.size(); ++i)
        if (spares_[i].capacity() < spares_[smallest].capacity()) smallest = i;
    spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(smallest));
}

void value_runs::flush() {
    if (pending_used_ == 0) return;
    radix_sort(pending_.get(), scratch_.get(), pending_used_, [](uint64_t k) { return k; });
    size_t distinct = 1;
    for (size_t i = 1; i < pending_used_; ++i) distinct += pending_[i] != pending_[i - 1];
    pair_run run = spare_for(distinct);
    keyed_pair *out = run.data();
    size_t w = 0;
    out[0] = keyed_pair{pending_[0], 1};
    for (size_t i = 1; i < pending_used_; ++i) {
        if (pending_[i] == out[w].key) {
            ++out[w].count;
        } else {
            out[++w] = keyed_pair{pending_[i], 1};
        }
    }
    run.set_run(out, distinct);
    pending_used_ = 0;
    push_run(std::move(run));
}

// Merges the newest run into the one before it, in the memory of whichever
// of the two has more; the other's memory becomes a spare.
void value_runs::merge_last_two() {
    pair_run &older = runs_[runs_.size() - 2], &newer = runs_.back();
    if (newer.capacity() > older.capacity()) std::swap(older, newer);
    older.make_room_above(newer.size());
    keyed_pair *const first = union_from_top(older.data(), older.size(), newer.data(), newer.size());
    older.set_run(first, static_cast<size_t>(older.data() + older.size() + newer.size() - first));
    keep_spare(std::move(runs_.back()));
    runs_.pop_back();
}

void value_runs::push_run(pair_run run) {
    runs_.push_back(std::move(run));
    // Merge while the newer run is at least half the older one's size, so
    // sizes fall geometrically and every value takes part in O(log) merges.
    while (runs_.size() >= 2 && runs_[runs_.size() - 2].size() <= 2 * runs_.back().size())
        merge_last_two();
}

bool value_runs::finish(double **flat, int32_t *length, int64_t max_entries, int32_t *why) {
    *flat = nullptr;
    *length = 0;
    int32_t ignored;
    if (!why) why = &ignored;
    *why = status_memory;
    if (max_entries > orvik_limits::kMaxHistogramEntries)
        max_entries = orvik_limits::kMaxHistogramEntries;
    pair_run all;
    try {
        flush();
        spares_.clear();
        while (runs_.size() >= 2) merge_last_two();
        spares_.clear();
        if (!runs_.empty()) {
            all = std::move(runs_[0]);
            runs_.clear();
        }
        if (all.size() + nans_.size() == 0) {
            *why = status_ok;
            return true;
        }
        if (all.size() + nans_.size() > static_cast<size_t>(max_entries)) {
            *why = status_too_many_values;
            return false;
        }
        all.make_room_above(nans_.size());
    } catch (...) {
        return false;
    }
    const size_t numbers = all.size();
    const size_t total = numbers + nans_.size();
    *why = status_ok;
    keyed_pair *p = all.data();
    for (size_t i = 0; i < numbers; ++i) p[i].key = bits_of_order_key(p[i].key);
    // NaNs last, by bit pattern; each occurrence is an entry of count 1.
    std::sort(nans_.begin(), nans_.end(), orvik_value_order::bits_pair_less);
    std::copy(nans_.begin(), nans_.end(), p + numbers);
    const size_t capacity = all.capacity();
    all.set_run(p, total);
    keyed_pair *result = all.release();
    // Give back the room left above (a shrink copies nothing).
    if (total < capacity) {
        void *smaller = std::realloc(result, total * sizeof(keyed_pair));
        if (smaller) result = static_cast<keyed_pair *>(smaller);
    }
    *flat = reinterpret_cast<double *>(result);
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

size_t entries_of(const pair_slice &s) {
    return static_cast<size_t>(s.end - s.begin);
}

// Two unions of two runs each (as union_of_runs), stepped together while
// all four runs last: each union's loop waits on its own loads, so two of
// them keep a core twice as busy as one.
template <bool FromBits>
void two_unions(const pair_slice *in, keyed_pair *o, keyed_pair *q, pair_slice *out) noexcept {
    const keyed_pair *pa = in[0].begin, *ea = in[0].end, *pb = in[1].begin, *eb = in[1].end;
    const keyed_pair *qa = in[2].begin, *fa = in[2].end, *qb = in[3].begin, *fb = in[3].end;
    keyed_pair *const o0 = o, *const q0 = q;
    while (pa < ea && pb < eb && qa < fa && qb < fb) {
        const uint64_t ka = key_of<FromBits>(pa->key), kb = key_of<FromBits>(pb->key);
        const uint64_t la = key_of<FromBits>(qa->key), lb = key_of<FromBits>(qb->key);
        const bool take_a = ka <= kb, take_b = kb <= ka;
        const bool take_c = la <= lb, take_d = lb <= la;
        *o++ = keyed_pair{take_a ? ka : kb, add_counts(pa->count & -int64_t(take_a),
                                                      pb->count & -int64_t(take_b))};
        *q++ = keyed_pair{take_c ? la : lb, add_counts(qa->count & -int64_t(take_c),
                                                      qb->count & -int64_t(take_d))};
        pa += take_a;
        pb += take_b;
        qa += take_c;
        qb += take_d;
    }
    out[0] = pair_slice{o0, union_of_runs<FromBits, false>(pa, ea, pb, eb, o)};
    out[1] = pair_slice{q0, union_of_runs<FromBits, false>(qa, fa, qb, fb, q)};
}

// One round of unions: runs 2i and 2i + 1 of in (m of them) into run i of
// out (which may be in itself: run i is written after runs 2i and 2i + 1
// are read), each written at the sum of the sizes of the runs before it,
// so that two unions can run at once; an odd last run is carried over
// (converted to order keys in the first round). Returns the runs written.
template <bool FromBits>
size_t union_round(const pair_slice *in, size_t m, keyed_pair *buffer, pair_slice *out) noexcept {
    size_t written = 0, i = 0;
    keyed_pair *o = buffer;
    for (; i + 3 < m; i += 4) {
        keyed_pair *const q = o + entries_of(in[i]) + entries_of(in[i + 1]);
        keyed_pair *const next = q + entries_of(in[i + 2]) + entries_of(in[i + 3]);
        pair_slice both[2];
        two_unions<FromBits>(in + i, o, q, both);
        out[written++] = both[0];
        out[written++] = both[1];
        o = next;
    }
    for (; i < m; i += 2) {
        const pair_slice a = in[i];
        const pair_slice b = i + 1 < m ? in[i + 1] : pair_slice{a.end, a.end};
        keyed_pair *const end = union_of_runs<FromBits, false>(a.begin, a.end, b.begin, b.end, o);
        out[written++] = pair_slice{o, end};
        o += entries_of(a) + entries_of(b);
    }
    return written;
}

// Merges the numbers of one value range, n slices of bits (at most one
// entry per number each), by rounds of two-run unions: the first from the
// slices into `one`, then back and forth between `one` and `other` (each
// with room for all the slices' entries). runs has room for n runs.
// Returns the merged run, as order keys, and its length in *length.
const keyed_pair *merge_numbers(const pair_slice *slices, size_t n, keyed_pair *one,
                                keyed_pair *other, pair_slice *runs, int64_t *length) noexcept {
    size_t m = union_round<true>(slices, n, one, runs);
    keyed_pair *to = other;
    while (m > 1) {
        m = union_round<false>(runs, m, to, runs);
        to = to == one ? other : one;
    }
    *length = m == 0 ? 0 : runs[0].end - runs[0].begin;
    return m == 0 ? one : runs[0].begin;
}

// Entries (of all a part's slices together) per block of the merge: the
// two scratch buffers of a block stay in the core's cache, where scratch
// for a part's whole range would take fresh pages, which cost more to
// fault in than the merge costs.
constexpr int64_t kBlockEntries = int64_t(1) << 12;

// The working memory of one part's merge: the block's slices, the runs
// of its rounds, and two scratch buffers of `room` pairs each, grown as a
// block needs.
struct block_scratch {
    pair_slice *block;   // n slices
    pair_slice *runs;    // n runs
    keyed_pair *buffers = nullptr;
    size_t room = 0;
    bool failed = false;

    bool make_room(size_t entries) noexcept {
        if (entries <= room) return true;
        std::free(buffers);
        room = std::max(entries, size_t(2 * kBlockEntries));
        buffers = static_cast<keyed_pair *>(std::malloc(2 * room * sizeof(keyed_pair)));
        if (!buffers) room = 0;
        return buffers != nullptr;
    }
};

// Merges one part's n slices block by block, handing each block's run (as
// order keys) to emit in increasing order: the part is cut before the
// values of its largest slice every kBlockEntries / n entries, every slice
// at the same values, so equal values meet in one block. The cuts depend on
// the slices alone, so two calls see the same blocks. False when the
// scratch cannot be had.
template <class Emit>
bool merge_in_blocks(const pair_slice *part, size_t n, block_scratch &s, Emit emit) noexcept {
    size_t largest = 0;
    for (size_t i = 1; i < n; ++i)
        if (part[i].end - part[i].begin > part[largest].end - part[largest].begin) largest = i;
    const int64_t step = std::max<int64_t>(1, kBlockEntries / static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i) s.block[i] = pair_slice{part[i].begin, part[i].begin};
    bool last = false;
    while (!last) {
        const keyed_pair *big = s.block[largest].end;
        last = part[largest].end - big <= step;
        const uint64_t cut = last ? 0 : big[step].key;
        size_t entries = 0;
        for (size_t i = 0; i < n; ++i) {
            const keyed_pair *from = s.block[i].end;
            const keyed_pair *to =
                last ? part[i].end
                     : std::lower_bound(from, part[i].end, cut,
                                        [](const keyed_pair &e, uint64_t c) {
                                            return value_less(e.key, c);
                                        });
            s.block[i] = pair_slice{from, to};
            entries += static_cast<size_t>(to - from);
        }
        if (entries == 0) continue;
        if (!s.make_room(entries)) return false;
        int64_t length = 0;
        const keyed_pair *run =
            merge_numbers(s.block, n, s.buffers, s.buffers + s.room, s.runs, &length);
        emit(run, length);
    }
    return true;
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
// in one region each thread merges its range block by block by two-run
// unions to count its entries, then, once the sizes are known and the
// result allocated, merges it again straight into its place: a second
// merge in cache costs less than faulting in scratch for the whole range
// and copying it out. The NaNs follow, each input's sorted run merged in.
// Returns false when memory runs out or the result holds more than
// max_entries pairs (why, when not null, tells which); the inputs are left
// untouched either way.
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
    std::vector<pair_slice> slices(parts * n), block_slices(parts * n);
    std::vector<pair_slice> round_runs(parts * n);
    std::vector<int64_t> written(parts, 0), offset(parts + 1, 0);
    std::vector<block_scratch> scratch(parts);
    for (size_t p = 0; p < parts; ++p) {
        scratch[p].block = &block_slices[p * n];
        scratch[p].runs = &round_runs[p * n];
    }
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
            from = to;
        }
    }
    // Nothing below may throw: the result and the scratch are not owned by
    // RAII.
    keyed_pair *result = nullptr;
    bool refused = false;
    const int64_t parts64 = static_cast<int64_t>(parts);
#ifdef _OPENMP
#  pragma omp parallel if (parts64 > 1)
#endif
    {
        // The same static schedule in both loops: a thread merges the same
        // range twice, its slices still in its cache.
#ifdef _OPENMP
#  pragma omp for schedule(static)
#endif
        for (int64_t p = 0; p < parts64; ++p) {
            const size_t at = static_cast<size_t>(p);
            block_scratch &s = scratch[at];
            int64_t entries = 0;
            s.failed = !merge_in_blocks(&slices[at * n], n, s,
                                        [&entries](const keyed_pair *, int64_t length) {
                                            entries += length;
                                        });
            written[at] = entries;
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
                short_of_memory = short_of_memory || scratch[p].failed;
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
            const size_t at = static_cast<size_t>(p);
            if (!result || written[at] == 0) continue;
            // The same blocks as the counting pass, which made room in the
            // scratch for the largest: this pass allocates nothing.
            keyed_pair *to = result + offset[at];
            merge_in_blocks(&slices[at * n], n, scratch[at],
                            [&to](const keyed_pair *run, int64_t length) {
                                for (int64_t i = 0; i < length; ++i)
                                    to[i] = keyed_pair{bits_of_order_key(run[i].key),
                                                       run[i].count};
                                to += length;
                            });
        }
    }
    for (block_scratch &s : scratch) {
        std::free(s.buffers);
    }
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
