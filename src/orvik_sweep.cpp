#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_sweep.cpp - the sweep engine the delta and nabla families share:
 * the stride split, the seeded sampling generator and its sample list, the
 * NaN-filled multisets matrix, the sorted-run counter the cores count into,
 * the merge of sorted per-thread pair arrays (and of histograms held as
 * separate value and count arrays, for the R binding), and the drivers that every
 * public routine of the two families forwards to: the serial one and the
 * parallel one, which runs one serial core per thread.
 *
 * Invariants:
 *  - a stride class is (offset, stride) with stride >= 1 and
 *    0 <= offset < stride; any other pair matches no set at all;
 *  - every flat pair array handed around here is sorted in the value order
 *    of orvik_value_order.h, the order orvik_hist_flatten produces, and
 *    holds each non-NaN value (by bit pattern) at most once;
 *  - the parallel driver gives every thread a disjoint finer class, and a
 *    thread writes only the matrix rows of its own class.
 *
 * Thread safety: every function is reentrant; a sampler, a selection, a
 * counter or a core's scratch belongs to one thread. The only parallel
 * regions are the parallel driver's team and the range merge after it.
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
#include "orvik_omp.h"
#include "orvik_sweep.h"
#include "orvik_value_order.h"

namespace orvik_sweep ORVIK_HIDDEN {

using orvik_common::bits_of;
using orvik_common::quiet_nan;
using orvik_value_order::add_counts;
using orvik_value_order::bits_compare;
using orvik_value_order::bits_of_order_key;
using orvik_value_order::is_nan_bits;
using orvik_value_order::keyed_pair;
using orvik_value_order::order_key;
using orvik_value_order::radix_sort;
using orvik_value_order::value_less;

namespace {

void fill_nan(double *row, size_t count) {
    const double nan = quiet_nan();
    std::fill(row, row + count, nan);
}

int64_t class_share(int64_t total, stride_class c) {
    if (!c.valid() || total <= c.offset) return 0;
    return (total - c.offset - 1) / c.stride + 1;
}

/* --------------------------------------------------------- sampling */

// The seeded 32-bit linear congruential generator of the sampler.
class sampler {
public:
    explicit sampler(uint32_t state) : state_(state) {}
    // One draw is two steps; the high 15 bits of each step's state make
    // the draw. The shift is 31, not 15, so bits 15..30 are always zero:
    // do not "fix" it, every sample of every seed would change.
    int64_t draw() {
        const uint32_t s1 = step();
        const uint32_t s2 = step();
        const int64_t hi = (s1 >> 16) & 0x7fff;
        const int64_t lo = (s2 >> 16) & 0x7fff;
        return (hi << 31) | lo;
    }

private:
    uint32_t step() {
        state_ = state_ * 1103515245u + 12345u;
        return state_;
    }
    uint32_t state_;
};

// The generator of a class starts at seed + offset with 32-bit wrap-around.
uint32_t sampler_seed(int32_t seed, int64_t offset) {
    return static_cast<uint32_t>(seed) + static_cast<uint32_t>(offset);
}

// The sorted, distinct stride positions drawn for a class with share h.
// Throws std::bad_alloc.
std::vector<int64_t> draw_sample_list(int32_t n_samples, int32_t seed, int64_t offset,
                                      int64_t share) {
    std::vector<int64_t> list(static_cast<size_t>(n_samples));
    sampler gen(sampler_seed(seed, offset));
    for (int64_t &position : list) position = gen.draw() % share;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

/* ------------------------------------------------- multisets matrix */

// The number of doubles of a total x m matrix, or false when the size
// cannot be represented (negative total, past int64 or SIZE_MAX / 8).
bool matrix_doubles(int64_t total, int32_t m, size_t *count) {
    if (total < 0 || m < 0) return false;
    int64_t product;
    if (__builtin_mul_overflow(total, static_cast<int64_t>(m), &product)) return false;
    if (static_cast<uint64_t>(product) > SIZE_MAX / sizeof(double)) return false;
    *count = static_cast<size_t>(product);
    return true;
}

// A NaN-filled total x m matrix, never a null pointer for a zero size; NULL
// when the size is refused or the memory cannot be had.
double *new_nan_matrix(int64_t total, int32_t m) {
    size_t count;
    if (!matrix_doubles(total, m, &count)) return nullptr;
    double *matrix = orvik_common::alloc_array<double>(static_cast<int64_t>(count));
    if (matrix) fill_nan(matrix, count);
    return matrix;
}

/* ----------------------------------------------------- core results */

// What a serial core hands back: its flat pair array (sorted by
// the value order) and length in words, and whether it ran to the end.
// failed means a working allocation failed: the histogram is incomplete and
// must not be reported.
struct core_result {
    double *flat = nullptr;
    int32_t length = 0;
    bool failed = false;
    int32_t status = status_ok;  // why it failed (a sweep_status)
};

}  // namespace

/* ------------------------------------------------ sorted-run counter */

// Counts the values a sweep core produces, with the same result as a
// histogram flattened at the end (one entry per distinct non-NaN value,
// one per NaN occurrence, in the value order), but built from sorted
// runs: values are gathered in a fixed buffer, sorted by radix when it is
// full and merged into runs like a binary counter. Every step is a
// sequential pass, where a hash table of millions of distinct values
// misses the cache on nearly every add.
class value_runs {
public:
    // Allocates nothing: the buffers come with the first add.
    value_runs();
    // Throws std::bad_alloc (the buffers, a run or the NaN list).
    void add(const double *values, int32_t count);
    // The flat pair array (NULL and 0 when nothing was counted); false when
    // memory runs out or there are more than max_entries entries (why, when
    // not null, receives the sweep_status).
    bool finish(double **flat, int32_t *length, int64_t max_entries = INT32_MAX / 2,
                int32_t *why = nullptr);

private:
    void flush();
    void push_run(std::vector<keyed_pair> run);

    // Order keys, pending_used_ of them valid, and the radix buffer. Plain
    // arrays: a std::vector of a standard type would instantiate (and
    // export) library templates.
    std::unique_ptr<uint64_t[]> pending_;
    std::unique_ptr<uint64_t[]> scratch_;
    size_t pending_used_ = 0;
    std::vector<keyed_pair> nans_;               // bits, count 1: every NaN occurrence
    std::vector<std::vector<keyed_pair>> runs_;  // sizes decrease from front to back
};

namespace {

constexpr size_t kChunk = size_t(1) << 15;

// The union of two runs of the counter (distinct order keys each,
// ascending), adding the counts of a key present in both.
std::vector<keyed_pair> merge_value_runs(const std::vector<keyed_pair> &a,
                                         const std::vector<keyed_pair> &b) {
    std::vector<keyed_pair> out(a.size() + b.size());
    size_t i = 0, j = 0, w = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].key < b[j].key) {
            out[w++] = a[i++];
        } else if (b[j].key < a[i].key) {
            out[w++] = b[j++];
        } else {
            out[w++] = keyed_pair{a[i].key, add_counts(a[i].count, b[j].count)};
            ++i;
            ++j;
        }
    }
    while (i < a.size()) out[w++] = a[i++];
    while (j < b.size()) out[w++] = b[j++];
    out.resize(w);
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
    if (max_entries > INT32_MAX / 2) max_entries = INT32_MAX / 2;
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

void add_values(scoped_hist &hist, const double *values, int32_t count) {
    hist.add(values, count);
}

namespace {

orvik_fit_fn fit_or_default(orvik_fit_fn fit) {
    return fit ? fit : orvik_fit;
}

// Turns a core result into the public contract: the flat array and its
// length, or NULL and 0 after a failure.
double *publish(core_result r, int32_t *hist_size, int32_t *status = nullptr) {
    if (status) *status = r.failed ? (r.status != status_ok ? r.status : status_memory) : status_ok;
    if (r.failed) {
        std::free(r.flat);
        r.flat = nullptr;
        r.length = 0;
    }
    if (hist_size) *hist_size = r.length;
    return r.flat;
}

/* ------------------------------------------------------------ merge */

// A range of a sorted flat array viewed as pairs (key = the value's bits).
struct pair_slice {
    const keyed_pair *begin;
    const keyed_pair *end;
    bool empty() const { return begin == end; }
    uint64_t key() const { return begin->key; }
    int64_t count() const { return begin->count; }
    void next() { ++begin; }
};

// Writes merged pairs to a flat pair array.
struct pair_sink {
    keyed_pair *out;
    size_t written = 0;
    bool continues(uint64_t key) const { return written > 0 && out[written - 1].key == key; }
    void add(int64_t count) { out[written - 1].count = add_counts(out[written - 1].count, count); }
    void push(uint64_t key, int64_t count) { out[written++] = keyed_pair{key, count}; }
};

// Merges n sorted slices into out, adding the counts of equal values
// (never of NaNs); returns the number of entries written. heap has room for
// n entries. Ties between slices go to the lower slice number. Slice reads
// one sorted run (pair_slice, column_slice); Sink receives the entries
// (pair_sink, column_sink, length_sink).
template <class Slice, class Sink>
size_t merge_slices(Slice *slices, size_t n, size_t *heap, Sink &out) noexcept {
    auto before = [slices](size_t a, size_t b) {
        const int c =
            bits_compare(slices[a].key(), slices[a].count(), slices[b].key(), slices[b].count());
        return c != 0 ? c < 0 : a < b;
    };
    size_t live = 0;
    for (size_t i = 0; i < n; ++i)
        if (!slices[i].empty()) heap[live++] = i;
    auto sift_down = [&](size_t at) {
        for (;;) {
            size_t least = at;
            const size_t l = 2 * at + 1, r = l + 1;
            if (l < live && before(heap[l], heap[least])) least = l;
            if (r < live && before(heap[r], heap[least])) least = r;
            if (least == at) return;
            std::swap(heap[at], heap[least]);
            at = least;
        }
    };
    for (size_t i = live / 2; i-- > 0;) sift_down(i);
    auto emit = [&out](uint64_t key, int64_t count) {
        if (out.continues(key) && !is_nan_bits(key)) {
            out.add(count);
        } else {
            out.push(key, count);
        }
    };
    while (live > 2) {
        Slice &s = slices[heap[0]];
        emit(s.key(), s.count());
        s.next();
        if (s.empty()) heap[0] = heap[--live];
        sift_down(0);
    }
    // The last two slices (most merges have only two) without the heap: one
    // comparison an entry, ties to the lower slice number as above.
    if (live == 2) {
        Slice &a = slices[std::min(heap[0], heap[1])];
        Slice &b = slices[std::max(heap[0], heap[1])];
        while (!a.empty() && !b.empty()) {
            Slice &s = bits_compare(a.key(), a.count(), b.key(), b.count()) <= 0 ? a : b;
            emit(s.key(), s.count());
            s.next();
        }
        heap[0] = a.empty() ? std::max(heap[0], heap[1]) : std::min(heap[0], heap[1]);
        live = 1;
    }
    if (live == 1)
        for (Slice &s = slices[heap[0]]; !s.empty(); s.next()) emit(s.key(), s.count());
    return out.written;
}


size_t merge_pair_slices(pair_slice *slices, size_t n, size_t *heap, keyed_pair *out) noexcept {
    pair_sink sink{out};
    return merge_slices(slices, n, heap, sink);
}

/* ------------------------------------------------- column merge */

// One histogram_columns input as the merge reads it.
struct column_slice {
    const double *values;
    const double *counts;
    bool int64_counts;
    int64_t at;
    int64_t end;
    bool empty() const { return at == end; }
    uint64_t key() const { return bits_of(values[at]); }
    int64_t count() const {
        if (int64_counts) {
            int64_t c;
            std::memcpy(&c, &counts[at], sizeof c);
            return c;
        }
        return static_cast<int64_t>(counts[at]);
    }
    void next() { ++at; }
};

// Counts the entries of a merge without writing them.
struct length_sink {
    uint64_t last = 0;
    size_t written = 0;
    bool continues(uint64_t key) const { return written > 0 && last == key; }
    void add(int64_t) {}
    void push(uint64_t key, int64_t) {
        last = key;
        ++written;
    }
};

// Writes merged entries to two arrays; counts leave as doubles (exact up to
// 2^53), as the histogram data frames hold them, but add up in int64.
struct column_sink {
    double *values;
    double *counts;
    uint64_t last = 0;
    int64_t last_count = 0;
    size_t written = 0;
    bool continues(uint64_t key) const { return written > 0 && last == key; }
    void add(int64_t count) {
        last_count = add_counts(last_count, count);
        counts[written - 1] = static_cast<double>(last_count);
    }
    void push(uint64_t key, int64_t count) {
        std::memcpy(&values[written], &key, sizeof key);
        counts[written] = static_cast<double>(count);
        last = key;
        last_count = count;
        ++written;
    }
};

// Below this many pairs the merge runs on the calling thread alone.
constexpr int64_t kParallelMergeMin = 1 << 16;

// Merges flat pair arrays, each sorted in the value order, into one sorted
// array, adding the counts of equal values (never of NaNs, which stay one
// entry each, as in the histogram). The result has the same bytes as
// flattening one histogram that counted everything the inputs counted.
// Large merges are cut into value ranges (every array cut at the same
// values, so equal values meet in one range) merged by a worksharing loop
// into one buffer and closed up. Returns false when memory runs out or the result
// holds more than max_entries pairs (why, when not null, tells which); the
// inputs are left untouched either way.
bool merge_sorted_flat(const std::vector<core_result> &runs, double **out, int32_t *out_length,
                       int64_t max_entries = INT32_MAX / 2, int32_t *why = nullptr) {
    *out = nullptr;
    *out_length = 0;
    int32_t ignored;
    if (!why) why = &ignored;
    *why = status_memory;
    if (max_entries > INT32_MAX / 2) max_entries = INT32_MAX / 2;
    std::vector<pair_slice> whole;
    whole.reserve(runs.size());
    int64_t bound = 0;
    size_t largest = 0;
    for (const core_result &r : runs) {
        if (r.flat == nullptr || r.length < 2) continue;
        const keyed_pair *p = reinterpret_cast<const keyed_pair *>(r.flat);
        whole.push_back(pair_slice{p, p + r.length / 2});
        if (r.length / 2 > whole[largest].end - whole[largest].begin) largest = whole.size() - 1;
        bound += r.length / 2;
    }
    if (bound == 0) {
        *why = status_ok;
        return true;
    }
    const size_t n = whole.size();

    // Cut values: evenly spaced numbers of the largest array, increasing.
    std::vector<keyed_pair> cuts;
    const int64_t parts_wanted = bound >= kParallelMergeMin ? omp_get_max_threads() : 1;
    const pair_slice big = whole[largest];
    const int64_t big_n = big.end - big.begin;
    for (int64_t i = 1; i < parts_wanted; ++i) {
        const keyed_pair c = big.begin[i * big_n / parts_wanted];
        if (is_nan_bits(c.key)) break;
        if (!cuts.empty() && !value_less(cuts.back().key, c.key)) continue;
        cuts.push_back(c);
    }
    const size_t parts = cuts.size() + 1;
    std::vector<pair_slice> slices(parts * n);
    std::vector<size_t> heaps(parts * n);
    std::vector<int64_t> part_bound(parts, 0), written(parts, 0);
    for (size_t r = 0; r < n; ++r) {
        const keyed_pair *from = whole[r].begin;
        for (size_t p = 0; p < parts; ++p) {
            const keyed_pair *to =
                p + 1 < parts ? std::lower_bound(from, whole[r].end, cuts[p],
                                                 [](const keyed_pair &e, const keyed_pair &c) {
                                                     return value_less(e.key, c.key);
                                                 })
                              : whole[r].end;
            slices[p * n + r] = pair_slice{from, to};
            part_bound[p] += to - from;
            from = to;
        }
    }
    // Every range merges into its own stretch of one buffer (its bound
    // being the sum of its slices); the stretches are then closed up.
    std::vector<int64_t> start(parts, 0);
    for (size_t p = 1; p < parts; ++p) start[p] = start[p - 1] + part_bound[p - 1];
    // Nothing below may throw: the buffer is not owned by RAII.
    keyed_pair *merged =
        static_cast<keyed_pair *>(std::malloc(static_cast<size_t>(bound) * sizeof(keyed_pair)));
    if (!merged) return false;
    const int64_t parts64 = static_cast<int64_t>(parts);
#ifdef _OPENMP
#  pragma omp parallel for schedule(dynamic, 1) if (parts64 > 1)
#endif
    for (int64_t p = 0; p < parts64; ++p) {
        written[p] = static_cast<int64_t>(
            merge_pair_slices(&slices[p * n], n, &heaps[p * n], merged + start[p]));
    }
    int64_t total = 0;
    for (size_t p = 0; p < parts; ++p) {
        if (start[p] != total) {
            std::memmove(merged + total, merged + start[p],
                         static_cast<size_t>(written[p]) * sizeof(keyed_pair));
        }
        total += written[p];
    }
    if (total > max_entries) {
        std::free(merged);
        *why = status_too_many_values;
        return false;
    }
    *why = status_ok;
    if (total < bound) {
        void *shrunk = std::realloc(merged, static_cast<size_t>(total) * sizeof(keyed_pair));
        if (shrunk) merged = static_cast<keyed_pair *>(shrunk);
    }
    *out = reinterpret_cast<double *>(merged);
    *out_length = static_cast<int32_t>(total * 2);
    return true;
}

/* ------------------------------------ serial core, parallel driver */

// The serial core: runs one enumeration with a histogram of its own and
// returns what it counted; a working allocation that fails gives a result
// with failed set.
core_result run_core(enumerate_fn enumerate, const sweep_params &p, stride_class cls,
                     bool want_hist, const row_sink &sink) noexcept {
    core_result out;
    try {
        scoped_hist hist(want_hist);
        enumerate(p, cls, hist, sink);
        hist.finish(&out, p.max_entries);
    } catch (...) {
        std::free(out.flat);
        out = core_result();
        out.failed = true;
        out.status = status_memory;
    }
    return out;
}

// Runs the serial core of enumerate once per thread of one parallel
// region, thread t of P on the class offset + stride * t modulo
// stride * P (or, when params carry a drawn list, on every P-th listed set
// from the t-th), every thread writing its rows straight into the shared
// matrix of sink (its rows only, so no two threads touch one row), and
// merges the threads' sorted pair arrays on the calling thread. The caller
// checks that the class is valid and that more than one thread is
// available. Throws std::bad_alloc before the region only, when nothing is
// held yet.
core_result run_parallel(enumerate_fn enumerate, const sweep_params &params, stride_class cls,
                         bool want_hist, const row_sink &sink, orvik_progress::control *progress) {
    const int slots = std::max(1, omp_get_max_threads());
    std::vector<core_result> per_thread(static_cast<size_t>(slots));
#ifdef _OPENMP
#  pragma omp parallel
#endif
    {
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
        if (t < slots) {
            const stride_class mine{cls.offset + cls.stride * t, cls.stride * team};
            sweep_params own = params;
            own.listed_first = t;
            own.listed_step = team;
            row_sink own_sink = sink;
            own_sink.progress = orvik_progress::view(progress, t == 0);
            per_thread[static_cast<size_t>(t)] =
                run_core(enumerate, own, mine, want_hist, own_sink);
        }
    }
    core_result merged;
    bool failed = false;
    int32_t status = status_ok;
    for (const core_result &r : per_thread) {
        if (r.failed && status == status_ok)
            status = r.status != status_ok ? r.status : status_memory;
        failed = failed || r.failed;
    }
    if (want_hist && !failed && !progress->stopped()) {
        // The merge's own scratch may throw; the threads' arrays are freed
        // below either way.
        try {
            failed = !merge_sorted_flat(per_thread, &merged.flat, &merged.length,
                                        params.max_entries, &status);
        } catch (const std::bad_alloc &) {
            failed = true;
            status = status_memory;
        }
    }
    for (core_result &r : per_thread) std::free(r.flat);
    merged.failed = failed;
    merged.status = status;
    return merged;
}

// k = 0: the one empty set is the graph itself, refitted in place (the only
// case in which a sweep writes its source graph), when the class holds
// index 0.
void refit_in_place(const sweep_params &p, stride_class cls, scoped_hist &hist,
                    const row_sink &sink) {
    if (!cls.valid() || !cls.holds(0)) return;
    orvik_graph_t *g = p.graph;
    const int32_t m = g->n_edges;
    p.fit(g, p.max_iterations, p.epsilon, nullptr, nullptr);
    hist.add(g->edge_orvik, m);
    if (sink.matrix && m > 0) std::memcpy(sink.matrix, g->edge_orvik, sizeof(double) * m);
    sink.put_columns(0, g->edge_orvik);
    if (sink.fn) sink.fn(sink.ctx, 0, sink.matrix ? sink.matrix : g->edge_orvik);
}

// The matrix a call writes into, offered to the caller through *multisets
// at once; NULL when none was asked for or it cannot be had.
double *offer_matrix(const family &f, int32_t keep_multisets, double **multisets, int64_t total,
                     int32_t m) {
    if (!keep_multisets || !multisets) return nullptr;
    double *matrix = new_nan_matrix(total, m);
    if (matrix || f.null_refused_matrix) *multisets = matrix;
    return matrix;
}

// Ends a call whose hook asked it to stop: nothing of it is kept.
double *drop_stopped(core_result r, double *matrix, double **multisets, int32_t *hist_size,
                     int32_t *status) {
    std::free(r.flat);
    if (matrix) {
        std::free(matrix);
        if (multisets) *multisets = nullptr;
    }
    if (hist_size) *hist_size = 0;
    if (status) *status = ORVIK_STOPPED;
    return nullptr;
}

}  // namespace

/* ------------------------------------------------ declared interface */

int64_t stride_share(int64_t total, int32_t offset, int32_t stride) {
    return class_share(total, stride_class{offset, stride});
}

size_t column_merge_scratch(size_t n) {
    return n * (sizeof(column_slice) + sizeof(size_t));
}

int64_t merge_columns(const histogram_columns *inputs, size_t n, void *scratch, double *values,
                      double *counts) noexcept {
    column_slice *slices = static_cast<column_slice *>(scratch);
    size_t *heap = reinterpret_cast<size_t *>(slices + n);
    for (size_t i = 0; i < n; ++i)
        slices[i] = column_slice{inputs[i].values, inputs[i].counts, inputs[i].int64_counts, 0,
                                 inputs[i].length};
    if (values == nullptr) {
        length_sink sink;
        return static_cast<int64_t>(merge_slices(slices, n, heap, sink));
    }
    column_sink sink{values, counts};
    return static_cast<int64_t>(merge_slices(slices, n, heap, sink));
}

selection::selection(stride_class c, int64_t total, int32_t n_samples, int32_t seed) : class_(c) {
    draw(total, n_samples, seed);
}

// A listed selection runs on the class of every index, where positions are
// indices, and takes its share of the list as its samples.
selection::selection(stride_class c, const sweep_params &p) : class_(c) {
    if (!p.listed) {
        draw(p.total, p.n_samples, p.seed);
        return;
    }
    class_ = stride_class{0, 1};
    sampling_ = true;
    const int64_t first = p.listed_first, step = p.listed_step;
    const int64_t count = first < p.n_listed ? (p.n_listed - first - 1) / step + 1 : 0;
    samples_ = std::vector<int64_t>(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i)
        samples_[static_cast<size_t>(i)] = p.listed[first + i * step];
}

void selection::draw(int64_t total, int32_t n_samples, int32_t seed) {
    if (n_samples == 0 || !class_.valid()) return;
    const int64_t share = class_share(total, class_);
    if (n_samples > 0 && n_samples < share) {
        sampling_ = true;
        samples_ = draw_sample_list(n_samples, seed, class_.offset, share);
    }
}

orvik_hist_pair_t *to_pairs(double *flat, int32_t length, int32_t *n_pairs) {
    orvik_hist_pair_t *pairs = orvik_hist_flat_to_pairs(flat, length, n_pairs);
    std::free(flat);
    return pairs;
}

// The serial sweep of one family with the given fit (NULL: orvik_fit), the
// body of every serial flat routine: total, matrix, core, result. rows (may
// be null) receives each processed set's row in place of a matrix; a
// matrix and a callback are never asked for together.
double *serial_flat(const family &f, orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                    double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size,
                    int32_t keep_multisets, double **multisets, int64_t *num_sets, orvik_fit_fn fit,
                    int32_t offset, int32_t stride, row_fn rows, void *ctx,
                    const orvik_progress_t *progress, int32_t *status, int32_t *why,
                    int64_t max_entries) {
    if (hist_size) *hist_size = 0;
    if (status) *status = ORVIK_COMPLETED;
    if (why) *why = status_ok;
    if (!graph) return nullptr;
    const int32_t m = graph->n_edges;
    const int64_t total = f.count(graph->n_vertices, k);
    if (num_sets) *num_sets = total;
    row_sink sink;
    sink.m = m;
    sink.matrix = offer_matrix(f, keep_multisets, multisets, total, m);
    sink.fn = rows;
    sink.ctx = ctx;
    orvik_progress::control control(progress);
    sink.progress = orvik_progress::view(&control, true);
    sweep_params p{graph, k, max_iterations, epsilon, n_samples, seed, fit_or_default(fit), total};
    p.max_entries = max_entries;
    const stride_class cls{offset, stride};
    core_result r =
        run_core(k == 0 ? refit_in_place : f.enumerate, p, cls, hist_size != nullptr, sink);
    if (control.stopped()) {
        if (why) *why = status_stopped;
        return drop_stopped(r, sink.matrix, multisets, hist_size, status);
    }
    return publish(r, hist_size, why);
}

// The parallel sweep of one family, the body of every _omp flat routine.
// k = 0 writes the graph, and nothing is gained by a team for one set, for
// none, or for a class that matches nothing: those run serially. The team
// is sized for the process first (a forked child, an address-space limit).
double *parallel_flat(const family &f, orvik_graph_t *graph, int32_t k, int32_t max_iterations,
                      double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size,
                      int32_t keep_multisets, double **multisets, int64_t *num_sets, int32_t offset,
                      int32_t stride, const orvik_progress_t *progress, int32_t *status) {
    const orvik_omp::TeamScope team;
    const stride_class cls{offset, stride};
    const int64_t total = graph ? f.count(graph->n_vertices, k) : 0;
    if (!graph || k <= 0 || total <= 1 || !cls.valid() || omp_get_max_threads() <= 1) {
        return serial_flat(f, graph, k, max_iterations, epsilon, n_samples, seed, hist_size,
                           keep_multisets, multisets, num_sets, orvik_fit, offset, stride, nullptr,
                           nullptr, progress, status);
    }
    if (hist_size) *hist_size = 0;
    if (status) *status = ORVIK_COMPLETED;
    if (num_sets) *num_sets = total;
    const int32_t m = graph->n_edges;
    double *matrix = offer_matrix(f, keep_multisets, multisets, total, m);
    const sweep_params p{graph, k, max_iterations, epsilon, n_samples, seed, orvik_fit, total};
    orvik_progress::control control(progress);
    row_sink sink;
    sink.matrix = matrix;
    sink.m = m;
    core_result merged;
    try {
        merged = run_parallel(f.enumerate, p, cls, hist_size != nullptr, sink, &control);
    } catch (...) {
        merged.failed = true;
    }
    if (control.stopped()) return drop_stopped(merged, matrix, multisets, hist_size, status);
    return publish(merged, hist_size);
}

// The binding's whole sweep (see orvik_sweep.h). Without a team, or for a
// sweep the team does not take (k = 0, one set), it is the serial flat
// routine's core; with a team and sampling, the list the serial selection
// would draw for the class 0 mod 1 is drawn here once and handed out, so
// the same sets are fitted whatever the team size.
int32_t sweep_into(const family &f, const into_request &q, double **flat, int32_t *length,
                   int64_t *total) noexcept {
    *flat = nullptr;
    *length = 0;
    *total = 0;
    if (!q.graph) return status_ok;
    const int32_t m = q.graph->n_edges;
    const int64_t sets = f.count(q.graph->n_vertices, q.k);
    *total = sets;
    row_sink sink;
    sink.m = m;
    sink.columns = q.columns;
    sink.ld = sets;
    size_t cells = 0;
    if (q.columns) {
        if (!matrix_doubles(sets, m, &cells)) return status_memory;
        fill_nan(q.columns, cells);
    }
    sweep_params p{q.graph, q.k, q.max_iterations, q.epsilon, q.n_samples, q.seed, orvik_fit, sets};
    p.max_entries = q.max_entries;
    const stride_class whole{0, 1};
    // The team of a parallel call, as every exported _omp routine holds it
    // (one thread in a forked child, fewer under an address-space limit).
    const orvik_omp::TeamScope team(q.parallel);
    orvik_progress::control control(q.progress);
    core_result r;
    if (!q.parallel || q.k <= 0 || sets <= 1 || omp_get_max_threads() <= 1) {
        sink.progress = orvik_progress::view(&control, true);
        r = run_core(q.k == 0 ? refit_in_place : f.enumerate, p, whole, q.want_hist, sink);
    } else {
        try {
            std::vector<int64_t> drawn;
            if (q.n_samples > 0 && q.n_samples < sets) {
                // Positions of the class 0 mod 1 are the enumeration indices.
                drawn = draw_sample_list(q.n_samples, q.seed, 0, sets);
                p.listed = drawn.data();
                p.n_listed = static_cast<int64_t>(drawn.size());
            }
            r = run_parallel(f.enumerate, p, whole, q.want_hist, sink, &control);
        } catch (...) {
            std::free(r.flat);
            r = core_result();
            r.failed = true;
            r.status = status_memory;
        }
    }
    if (control.stopped()) {
        std::free(r.flat);
        return status_stopped;
    }
    int32_t status = status_ok;
    *flat = publish(r, length, &status);
    return status;
}

// The pair-array forms: a histogram only when n_pairs is not NULL.
orvik_hist_pair_t *serial_pairs(const family &f, orvik_graph_t *graph, int32_t k,
                                int32_t max_iterations, double epsilon, int32_t n_samples,
                                int32_t seed, int32_t *n_pairs, int32_t keep_multisets,
                                double **multisets, int64_t *num_sets, int32_t offset,
                                int32_t stride) {
    int32_t length = 0;
    double *flat = serial_flat(f, graph, k, max_iterations, epsilon, n_samples, seed,
                               n_pairs ? &length : nullptr, keep_multisets, multisets, num_sets,
                               orvik_fit, offset, stride);
    return to_pairs(flat, length, n_pairs);
}

orvik_hist_pair_t *parallel_pairs(const family &f, orvik_graph_t *graph, int32_t k,
                                  int32_t max_iterations, double epsilon, int32_t n_samples,
                                  int32_t seed, int32_t *n_pairs, int32_t keep_multisets,
                                  double **multisets, int64_t *num_sets, int32_t offset,
                                  int32_t stride) {
    int32_t length = 0;
    double *flat = parallel_flat(f, graph, k, max_iterations, epsilon, n_samples, seed,
                                 n_pairs ? &length : nullptr, keep_multisets, multisets, num_sets,
                                 offset, stride);
    return to_pairs(flat, length, n_pairs);
}

}  // namespace ORVIK_HIDDEN
