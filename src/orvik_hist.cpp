#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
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
 * (see same_key): every NaN takes a slot of its own, and +0.0 and -0.0 are
 * two values. Flattening sorts by value_compare, a total order, so the
 * output depends only on which entries the table holds.
 *
 * Thread safety: a histogram is used by one thread at a time; different
 * histograms are independent.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "orvik.h"
#include "orvik_sweep.h"

static_assert(sizeof(orvik_hist_pair_t) == 2 * sizeof(double),
              "a pair is two consecutive 64-bit words");
static_assert(offsetof(orvik_hist_pair_t, count) == sizeof(double),
              "the count is the second word of a pair");
static_assert(sizeof(double) == 8 && sizeof(int64_t) == 8, "64-bit words");

namespace {

using orvik_sweep::bits_of;
using orvik_sweep::same_key;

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
    for (uint64_t i = 0; i < old_capacity; ++i) {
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

int compare_entries(const void *pa, const void *pb) {
    const orvik_hist_entry_t *a = static_cast<const orvik_hist_entry_t *>(pa);
    const orvik_hist_entry_t *b = static_cast<const orvik_hist_entry_t *>(pb);
    return orvik_sweep::value_compare(a->value, a->count, b->value, b->count);
}

// The occupied slots sorted ascending into a new array of hist->size
// slots; NULL when empty, out of memory or too long for an int32 length
// in words.
orvik_hist_entry_t *sorted_entries(const orvik_hist_t *hist) {
    if (!hist || !hist->entries || hist->size == 0) return nullptr;
    if (hist->size > static_cast<uint64_t>(INT32_MAX / 2)) return nullptr;
    orvik_hist_entry_t *sorted = static_cast<orvik_hist_entry_t *>(
        std::malloc(static_cast<size_t>(hist->size) * sizeof(orvik_hist_entry_t)));
    if (!sorted) return nullptr;
    uint64_t n = 0;
    for (uint64_t i = 0; i < hist->capacity && n < hist->size; ++i) {
        if (hist->entries[i].occupied) sorted[n++] = hist->entries[i];
    }
    std::qsort(sorted, static_cast<size_t>(n), sizeof(orvik_hist_entry_t), compare_entries);
    return sorted;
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
            entries[i].count = orvik_sweep::add_counts(entries[i].count, count);
            return;
        }
        i = (i + 1) & mask;
    }
    entries[i].value = value;
    entries[i].count = count;
    entries[i].occupied = 1;
    ++hist->size;
}

ORVIK_API void orvik_hist_add(orvik_hist_t *hist, double value) {
    orvik_hist_add_count(hist, value, 1);
}

ORVIK_API double *orvik_hist_flatten(const orvik_hist_t *hist, int32_t *length) {
    if (length) *length = 0;
    orvik_hist_entry_t *sorted = sorted_entries(hist);
    if (!sorted) return nullptr;
    const size_t n = static_cast<size_t>(hist->size);
    double *flat = static_cast<double *>(std::malloc(n * 2 * sizeof(double)));
    if (flat) {
        for (size_t i = 0; i < n; ++i) orvik_sweep::put_pair(flat, i, sorted[i].value, sorted[i].count);
        if (length) *length = static_cast<int32_t>(n * 2);
    }
    std::free(sorted);
    return flat;
}

ORVIK_API orvik_hist_pair_t *orvik_hist_pairs(const orvik_hist_t *hist, int32_t *n_pairs) {
    if (n_pairs) *n_pairs = 0;
    orvik_hist_entry_t *sorted = sorted_entries(hist);
    if (!sorted) return nullptr;
    const size_t n = static_cast<size_t>(hist->size);
    orvik_hist_pair_t *pairs =
        static_cast<orvik_hist_pair_t *>(std::malloc(n * sizeof(orvik_hist_pair_t)));
    if (pairs) {
        for (size_t i = 0; i < n; ++i) {
            pairs[i].value = sorted[i].value;
            pairs[i].count = sorted[i].count;
        }
        if (n_pairs) *n_pairs = static_cast<int32_t>(n);
    }
    std::free(sorted);
    return pairs;
}

ORVIK_API orvik_hist_pair_t *orvik_hist_flat_to_pairs(const double *flat, int32_t length,
                                                      int32_t *n_pairs) {
    if (n_pairs) *n_pairs = 0;
    if (!flat || length <= 0) return nullptr;
    const size_t k = static_cast<size_t>(length / 2);
    // malloc(0) may return NULL; a length of 1 still gives a real (empty)
    // allocation the caller can free.
    orvik_hist_pair_t *pairs = static_cast<orvik_hist_pair_t *>(
        std::malloc(k ? k * sizeof(orvik_hist_pair_t) : 1));
    if (!pairs) return nullptr;
    if (k) std::memcpy(pairs, flat, k * sizeof(orvik_hist_pair_t));
    if (n_pairs) *n_pairs = static_cast<int32_t>(k);
    return pairs;
}

}  // extern "C"
