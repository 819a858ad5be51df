#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_merge_team.cpp - the merge of sorted histograms (merge_columns of
 * orvik_sweep_count.cpp) split over a team of threads: the value range is
 * cut into parts at values of the largest input, every input is cut at the
 * same places, and each part is merged on its own, first to count its
 * entries, then into its place in the output. What the merge of a sweep's
 * shards in the session runs, where it would otherwise be the serial tail
 * after the last worker is done.
 *
 * Invariants:
 *  - a cut falls before the first entry whose order key is at least the
 *    cut's key, in every input: entries of one value (or one NaN pattern)
 *    are all in one part, so every part's merge adds up what the one merge
 *    would, and the parts laid end to end are its output, entry for entry;
 *  - the plan lives in the caller's memory (plain data, no destructor), as
 *    the R binding keeps all working memory in R vectors;
 *  - under an address-space limit (ulimit -v, as schedulers set it) the
 *    merge is one part on the calling thread, as it was before the team.
 *
 * The merge of flat pair arrays hands the shards' histograms, decoded
 * into the sweep's own pair form, to the merge of the parallel sweeps
 * (merge_sorted_flat of orvik_sweep_count.cpp): its branch-free two-run
 * unions in cache-sized blocks write each entry once, where the column
 * merge's heap merges every part twice (to count, then to write).
 *
 * Thread safety: reentrant; a plan belongs to one call. The regions take
 * the team of a TeamScope held for each of the two calls (for the pair
 * merge, for its one call).
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "orvik_common.h"
#include "orvik_internal.h"
#include "orvik_omp.h"
#include "orvik_sweep_count.h"
#include "orvik_value_order.h"

namespace orvik_sweep ORVIK_HIDDEN {

namespace {

uint64_t key_at(const histogram_columns &h, int64_t i) {
    uint64_t bits;
    std::memcpy(&bits, &h.values[i], sizeof bits);
    return orvik_value_order::order_key(bits);
}

// The first entry of h whose key is at least key.
int64_t cut_at(const histogram_columns &h, uint64_t key) {
    int64_t lo = 0, hi = h.length;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (key_at(h, mid) < key) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

histogram_columns *part_views(const column_team &team, int32_t part) {
    return team.views + static_cast<size_t>(part) * team.n;
}

void *part_scratch(const column_team &team, int32_t part) {
    return static_cast<unsigned char *>(team.scratch) +
           static_cast<size_t>(part) * column_merge_scratch(team.n);
}

}  // namespace

size_t column_team_bytes(size_t n, int32_t parts) {
    const int32_t p = std::max<int32_t>(1, std::min(parts, kMaxMergeParts));
    return static_cast<size_t>(p) * (n * sizeof(histogram_columns) + column_merge_scratch(n));
}

int64_t plan_column_team(const histogram_columns *inputs, size_t n, int32_t threads, void *memory,
                         column_team *team) noexcept {
    int64_t bound = 0;
    size_t largest = 0;
    for (size_t i = 0; i < n; ++i) {
        bound += inputs[i].length;
        if (inputs[i].length > inputs[largest].length) largest = i;
    }
    // Small merges, and a team of one, are one part. So is every merge
    // under an address-space limit: the team's stacks would take room that
    // the merged histogram, allocated next, may need.
    int32_t parts = std::max<int32_t>(1, std::min(threads, kMaxMergeParts));
    if (n == 0 || bound < kTeamMergeMin || orvik_internal::read_address_space().limited) parts = 1;
    team->parts = parts;
    team->n = n;
    team->threads = threads;
    team->views = static_cast<histogram_columns *>(memory);
    team->scratch = static_cast<unsigned char *>(memory) +
                    static_cast<size_t>(parts) * n * sizeof(histogram_columns);
    // Part p holds, of every input, the entries from cut p to cut p + 1.
    for (size_t i = 0; i < n; ++i) {
        int64_t begin = 0;
        for (int32_t p = 0; p < parts; ++p) {
            int64_t end = inputs[i].length;
            if (p + 1 < parts) {
                const int64_t at = inputs[largest].length * (p + 1) / parts;
                end = std::max(begin, cut_at(inputs[i], key_at(inputs[largest], at)));
            }
            histogram_columns &view = part_views(*team, p)[i];
            view = inputs[i];
            view.values = inputs[i].values + begin;
            view.counts = inputs[i].counts + begin;
            view.length = end - begin;
            begin = end;
        }
    }
    const orvik_omp::TeamScope scope(parts > 1, parts);
#ifdef _OPENMP
#  pragma omp parallel for schedule(dynamic, 1) if (parts > 1)
#endif
    for (int32_t p = 0; p < parts; ++p)
        team->length[p] = merge_columns(part_views(*team, p), n, part_scratch(*team, p), nullptr,
                                        nullptr);
    int64_t total = 0;
    for (int32_t p = 0; p < parts; ++p) {
        team->offset[p] = total;
        total += team->length[p];
    }
    return total;
}

void fill_column_team(const column_team &team, double *values, double *counts) noexcept {
    const int32_t parts = team.parts;
    const orvik_omp::TeamScope scope(parts > 1, parts);
#ifdef _OPENMP
#  pragma omp parallel for schedule(dynamic, 1) if (parts > 1)
#endif
    for (int32_t p = 0; p < parts; ++p)
        merge_columns(part_views(team, p), team.n, part_scratch(team, p), values + team.offset[p],
                      counts + team.offset[p]);
}

int32_t merge_flat_pairs(const double *const *flats, const int64_t *pairs, size_t n,
                         int32_t threads, int64_t max_entries, double **out,
                         int64_t *out_pairs) noexcept {
    *out = nullptr;
    *out_pairs = 0;
    int32_t status = orvik_internal::status_ok;
    try {
        // The inputs as the sweep's threads hand theirs over; the merge
        // reads them and leaves them as they are (the caller owns them).
        std::vector<core_result> runs(n);
        for (size_t i = 0; i < n; ++i) {
            if (pairs[i] > INT32_MAX / 2) return orvik_internal::status_too_many_values;
            runs[i].flat = const_cast<double *>(flats[i]);
            runs[i].length = static_cast<int32_t>(pairs[i] * 2);
        }
        const int32_t team = orvik_internal::read_address_space().limited ? 1 : std::max(1, threads);
        const orvik_omp::TeamScope scope(team > 1, team);
        int32_t length = 0;
        const bool ok = merge_sorted_flat(runs, out, &length, max_entries, &status);
        // merge_sorted_flat frees nothing of its inputs; core_result owns
        // nothing either: the vector's end leaves the caller's arrays alone.
        for (core_result &r : runs) r.flat = nullptr;
        if (!ok) {
            std::free(*out);
            *out = nullptr;
            return status == orvik_internal::status_ok ? orvik_internal::status_memory : status;
        }
        *out_pairs = length / 2;
    } catch (const std::bad_alloc &) {
        std::free(*out);
        *out = nullptr;
        return orvik_internal::status_memory;
    }
    return orvik_internal::status_ok;
}

}  // namespace ORVIK_HIDDEN
