#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_hist.cpp - the value histogram: exact counts of doubles in an
 * open-addressing table (power-of-two capacity, linear probing, load factor
 * at most 0.75, splitmix64's output mix of the key bits), and the flat and
 * paired (value, count) arrays in which counts leave the library.
 *
 * Invariants: while initialised, capacity is a power of two >= 16 and size
 * <= 0.75 * capacity; every occupied slot lies on its key's probe path with
 * no empty slot before it. A histogram whose table could not be allocated
 * or grown is all-zero for good (entries NULL): adds do nothing.
 *
 * Keys are one value when their bit patterns agree and they are not NaN
 * (same_key of orvik_value_order.h): every NaN takes a slot of its own,
 * and +0.0 and -0.0 are two values. Flattening sorts in the value order of
 * that header, a total order, so the output depends only on which entries
 * the table holds, never on the order of the adds or the sort used.
 *
 * Thread safety: a histogram is used by one thread at a time; different
 * histograms are independent.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_limits.h"
#include "orvik_value_order.h"

static_assert(sizeof(orvik_hist_pair_t) == 2 * sizeof(double),
              "a pair is two consecutive 64-bit words");
static_assert(offsetof(orvik_hist_pair_t, count) == sizeof(double),
              "the count is the second word of a pair");
static_assert(sizeof(double) == 8 && sizeof(int64_t) == 8, "64-bit words");

namespace {

using orvik_common::bits_of;
using orvik_value_order::same_key;

uint64_t mix_bits(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

uint64_t home_slot(double value, uint64_t capacity) {
    return mix_bits(bits_of(value)) & (capacity - 1);
}

// The empty-for-good state after an allocation failure.
void drop_table(orvik_hist_t *hist) {
    std::free(hist->entries);
    hist->entries = nullptr;
    hist->capacity = 0;
    hist->size = 0;
}

orvik_hist_entry_t *new_table(uint64_t capacity) {
    if (capacity > SIZE_MAX / sizeof(orvik_hist_entry_t)) return nullptr;
    return static_cast<orvik_hist_entry_t *>(
        std::calloc(static_cast<size_t>(capacity), sizeof(orvik_hist_entry_t)));
}

// Doubles the table and reinserts every occupied slot in slot order
// without comparing values (they are distinct entries already).
bool orvik_hist_grow(orvik_hist_t *hist) {
    const uint64_t old_capacity = hist->capacity;
    orvik_hist_entry_t *old_entries = hist->entries;
    if (old_capacity > UINT64_MAX / 2) return false;
    const uint64_t capacity = old_capacity * 2;
    orvik_hist_entry_t *entries = new_table(capacity);
    if (!entries) return false;
    uint64_t size = 0;
    constexpr uint64_t ahead = 8;
    for (uint64_t i = 0; i < old_capacity; ++i) {
        // Fetching the new home of a slot a few places ahead hides most
        // cache misses; the reinsertion order is unchanged.
        if (i + ahead < old_capacity && old_entries[i + ahead].occupied) {
            __builtin_prefetch(&entries[home_slot(old_entries[i + ahead].value, capacity)], 1);
        }
        const orvik_hist_entry_t &slot = old_entries[i];
        if (!slot.occupied) continue;
        uint64_t j = home_slot(slot.value, capacity);
        while (entries[j].occupied) j = (j + 1) & (capacity - 1);
        entries[j] = slot;
        ++size;
    }
    std::free(old_entries);
    hist->entries = entries;
    hist->capacity = capacity;
    hist->size = size;
    return true;
}

// Counts count > 0 occurrences of value in a live table.
inline void add_one(orvik_hist_t *hist, double value, int64_t count) {
    // The growth test comes before the lookup, so adding a value that is
    // already present can still double the table. Moving it after the probe
    // would change every table's layout (and the insertion slots of NaNs).
    if (static_cast<double>(hist->size + 1) > 0.75 * static_cast<double>(hist->capacity)) {
        if (!orvik_hist_grow(hist)) {
            drop_table(hist);
            return;
        }
    }
    const uint64_t mask = hist->capacity - 1;
    uint64_t i = home_slot(value, hist->capacity);
    orvik_hist_entry_t *entries = hist->entries;
    while (entries[i].occupied) {
        if (same_key(entries[i].value, value)) {
            entries[i].count = orvik_value_order::add_counts(entries[i].count, count);
            return;
        }
        i = (i + 1) & mask;
    }
    entries[i].value = value;
    entries[i].count = count;
    entries[i].occupied = 1;
    ++hist->size;
}

using orvik_value_order::keyed_pair;
using orvik_value_order::radix_sort;
static_assert(sizeof(keyed_pair) == sizeof(orvik_hist_pair_t), "same layout as a pair");

// Sorts pairs with distinct keys ascending by key: by radix for large
// arrays, where it beats a comparison sort several times over; std::sort
// for small ones or when the buffer cannot be had.
void sort_by_distinct_key(keyed_pair *a, uint64_t n) {
    auto by_key = [](const keyed_pair &x, const keyed_pair &y) { return x.key < y.key; };
    keyed_pair *buffer =
        n < 4096
            ? nullptr
            : static_cast<keyed_pair *>(std::malloc(static_cast<size_t>(n) * sizeof(keyed_pair)));
    if (!buffer) {
        std::sort(a, a + n, by_key);
        return;
    }
    radix_sort(a, buffer, n, [](const keyed_pair &x) { return x.key; });
    std::free(buffer);
}

// Writes the histogram's pairs, in the value order, into out (size pairs).
// Non-NaN values are distinct in a table, so they sort by their order key
// alone; the NaNs, kept apart at the end, sort by bits and count. The value
// order is total, so this gives exactly the bytes of any other sort by it
// (qsort included), only several times faster.
void write_sorted_pairs(const orvik_hist_t *hist, keyed_pair *out) {
    const uint64_t n = hist->size;
    uint64_t numbers = 0, nans = 0;
    for (uint64_t i = 0; i < hist->capacity && numbers + nans < n; ++i) {
        const orvik_hist_entry_t &slot = hist->entries[i];
        if (!slot.occupied) continue;
        const uint64_t b = bits_of(slot.value);
        if (orvik_value_order::is_nan_bits(b)) {
            out[n - 1 - nans++] = keyed_pair{b, slot.count};
        } else {
            out[numbers++] = keyed_pair{orvik_value_order::order_key(b), slot.count};
        }
    }
    sort_by_distinct_key(out, numbers);
    std::sort(out + numbers, out + n, orvik_value_order::bits_pair_less);
    for (uint64_t i = 0; i < numbers; ++i)
        out[i].key = orvik_value_order::bits_of_order_key(out[i].key);
}

// The sorted pairs in a new array of hist->size pairs; NULL when empty,
// out of memory or too long for an int32 length in words.
keyed_pair *sorted_pairs(const orvik_hist_t *hist) {
    if (!hist || !hist->entries || hist->size == 0) return nullptr;
    if (hist->size > static_cast<uint64_t>(orvik_limits::kMaxHistogramEntries)) return nullptr;
    keyed_pair *out = static_cast<keyed_pair *>(
        std::malloc(static_cast<size_t>(hist->size) * sizeof(keyed_pair)));
    if (out) write_sorted_pairs(hist, out);
    return out;
}

}  // namespace

extern "C" {

ORVIK_API void orvik_hist_init(orvik_hist_t *hist, size_t hint) {
    if (!hist) return;
    const uint64_t wanted = hint > 16 ? static_cast<uint64_t>(hint) : 16;
    uint64_t capacity = 16;
    while (capacity < wanted && capacity <= UINT64_MAX / 2) capacity *= 2;
    hist->entries = capacity >= wanted ? new_table(capacity) : nullptr;
    hist->capacity = hist->entries ? capacity : 0;
    hist->size = 0;
}

ORVIK_API void orvik_hist_free(orvik_hist_t *hist) {
    if (hist) drop_table(hist);
}

ORVIK_API void orvik_hist_add_count(orvik_hist_t *hist, double value, int64_t count) {
    if (!hist || !hist->entries || count <= 0) return;
    add_one(hist, value, count);
}

ORVIK_API void orvik_hist_add(orvik_hist_t *hist, double value) {
    orvik_hist_add_count(hist, value, 1);
}

ORVIK_API double *orvik_hist_flatten(const orvik_hist_t *hist, int32_t *length) {
    if (length) *length = 0;
    keyed_pair *sorted = sorted_pairs(hist);
    if (sorted && length) *length = static_cast<int32_t>(hist->size * 2);
    // A pair is two 64-bit words: the flat array is the same bytes.
    return reinterpret_cast<double *>(sorted);
}

ORVIK_API orvik_hist_pair_t *orvik_hist_pairs(const orvik_hist_t *hist, int32_t *n_pairs) {
    if (n_pairs) *n_pairs = 0;
    keyed_pair *sorted = sorted_pairs(hist);
    if (sorted && n_pairs) *n_pairs = static_cast<int32_t>(hist->size);
    return reinterpret_cast<orvik_hist_pair_t *>(sorted);
}

ORVIK_API orvik_hist_pair_t *orvik_hist_flat_to_pairs(const double *flat, int32_t length,
                                                      int32_t *n_pairs) {
    if (n_pairs) *n_pairs = 0;
    if (!flat || length <= 0) return nullptr;
    const size_t k = static_cast<size_t>(length / 2);
    // A length of 1 still gives a real (empty) allocation the caller can
    // free.
    orvik_hist_pair_t *pairs =
        orvik_common::alloc_array<orvik_hist_pair_t>(static_cast<int64_t>(k));
    if (!pairs) return nullptr;
    if (k) std::memcpy(pairs, flat, k * sizeof(orvik_hist_pair_t));
    if (n_pairs) *n_pairs = static_cast<int32_t>(k);
    return pairs;
}

}  // extern "C"
