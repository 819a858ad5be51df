/*
 * orvik_r_merge.cpp - the .Call routine that merges value histograms with
 * the library's own merge and value order: orvik_merge_histograms(), the
 * merge of shards and the shard workers all come here.
 *
 * The routine reads lists of value and count vectors, checks every input
 * (lengths agree, counts are whole numbers at or above 0, values in the
 * value order of orvik_value_order.h) before anything else happens, counts
 * the entries of the merge, allocates the result data frame at its final
 * size and lets the merge write into it. All working memory is R's (raw
 * vectors), so a long jump out of an allocation leaves nothing behind and no
 * object with a destructor is ever alive here. The result holds no more
 * than the inputs plus the output, except for inputs that had to be put in
 * order first (sorted = FALSE only), which are copied.
 *
 * The packing routines turn a worker's sorted histogram into the compact
 * raw vector of orvik_hist_pack.h and the session's raw vectors back into
 * columns or into flat pair arrays (raw vectors of the sweep's own pairs),
 * bit for bit; the session's output vectors are all allocated before a
 * team decodes into them, and a malformed vector is reported after the
 * team is done. The pair arrays of a sharded sweep's pieces are merged by
 * the merge the parallel sweeps run after their region
 * (orvik_sweep::merge_flat_pairs), with the column merge's bytes; its
 * result is malloc'ed and turned into the data frame inside
 * R_UnwindProtect, which frees it on every exit.
 *
 * Thread safety: R's main thread only; orvik_merge_histograms runs the merge
 * on the calling thread (no parallel region, so a forked R process can
 * still merge); the team form and the pair merge cut it into parts merged
 * by a team (orvik_merge_team.cpp), with the same bytes, and touch R only
 * before and after their regions.
 */
#include "orvik_r.h"
#include "orvik_hist_pack.h"
#include "orvik_omp.h"
#include "orvik_value_order.h"

#include <algorithm>
#include <stdio.h>

namespace {

using namespace orvik_r;

using orvik_sweep::histogram_columns;
using orvik_value_order::keyed_pair;

const binding_labels merge_labels = {"orvik_merge_histograms", "memory allocation failed"};

inline uint64_t value_bits(const double *values, R_xlen_t i) {
    uint64_t b;
    memcpy(&b, &values[i], sizeof b);
    return b;
}

inline int64_t count_at(const double *counts, bool int64_counts, R_xlen_t i) {
    if (int64_counts) {
        int64_t c;
        memcpy(&c, &counts[i], sizeof c);
        return c;
    }
    return static_cast<int64_t>(counts[i]);
}

/* Entry i may follow entry i - 1 as in a sorted histogram, or repeat its
   number: equal numbers in one input are added up like any other. */
inline bool follows(uint64_t before, int64_t c_before, uint64_t here, int64_t c_here) {
    return orvik_value_order::may_follow(before, c_before, here, c_here) ||
           orvik_value_order::same_number(before, here);
}

[[noreturn]] void fail_input(R_xlen_t i, const char *reason) {
    char which[256];
    snprintf(which, sizeof which, "histogram %lld %s", static_cast<long long>(i + 1), reason);
    fail(merge_labels, which);
}

/* Checks input i and fills its view; returns whether it is in order. */
bool read_input(SEXP values, SEXP counts, R_xlen_t i, histogram_columns *view) {
    if (TYPEOF(values) != REALSXP) fail_input(i, "has values that are not a double vector");
    if (TYPEOF(counts) != REALSXP) fail_input(i, "has counts that are not a double vector");
    const R_xlen_t n = XLENGTH(values);
    if (XLENGTH(counts) != n) fail_input(i, "has counts and values of different lengths");
    const bool int64_counts = Rf_inherits(counts, "integer64");
    const double *v = REAL(values);
    const double *c = REAL(counts);
    bool ordered = true;
    uint64_t before = 0;
    int64_t c_before = 0;
    /* one pass: the counts, then the order of each entry after the last */
    for (R_xlen_t j = 0; j < n; ++j) {
        if (int64_counts) {
            if (count_at(c, true, j) < 0) fail_input(i, "has a negative or missing count");
        } else if (!orvik_value_order::whole_count(c[j])) {
            fail_input(i, "has a count that is not a whole number from 0 to 2^63 - 1");
        }
        const uint64_t here = value_bits(v, j);
        const int64_t c_here = count_at(c, int64_counts, j);
        if (j > 0 && ordered) ordered = follows(before, c_before, here, c_here);
        before = here;
        c_before = c_here;
    }
    *view = histogram_columns{v, c, int64_counts, static_cast<int64_t>(n)};
    return ordered;
}

/* Puts one input in the value order: a sorted copy of its entries (counts
   kept as int64 bit patterns) in two vectors stored in holder. */
void order_input(histogram_columns *view, SEXP holder) {
    const R_xlen_t n = static_cast<R_xlen_t>(view->length);
    SEXP pairs = PROTECT(Rf_allocVector(RAWSXP, n * static_cast<R_xlen_t>(sizeof(keyed_pair))));
    keyed_pair *p = reinterpret_cast<keyed_pair *>(RAW(pairs));
    for (R_xlen_t j = 0; j < n; ++j)
        p[j] =
            keyed_pair{value_bits(view->values, j), count_at(view->counts, view->int64_counts, j)};
    std::sort(p, p + n, orvik_value_order::bits_pair_less);
    SEXP values = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(holder, 0, values);
    SEXP counts = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(holder, 1, counts);
    for (R_xlen_t j = 0; j < n; ++j) {
        memcpy(&REAL(values)[j], &p[j].key, sizeof(double));
        memcpy(&REAL(counts)[j], &p[j].count, sizeof(double));
    }
    UNPROTECT(1);
    *view = histogram_columns{REAL(values), REAL(counts), true, static_cast<int64_t>(n)};
}

struct merge_job {
    const histogram_columns *inputs;
    size_t n;
    void *scratch;
};

void fill_team_merged(double *value, double *count, int32_t n_rows, const void *source) {
    orvik_sweep::fill_column_team(*static_cast<const orvik_sweep::column_team *>(source), value,
                                  count);
    (void)n_rows;
}

void fill_merged(double *value, double *count, int32_t n_rows, const void *source) {
    const merge_job *job = static_cast<const merge_job *>(source);
    const int64_t written =
        orvik_sweep::merge_columns(job->inputs, job->n, job->scratch, value, count);
    (void)n_rows; /* the length pass gave n_rows; the same inputs give it again */
    (void)written;
}

/* The merge of both routines; threads > 1 cuts it into parts for a team. */
SEXP merge_histograms(SEXP values, SEXP counts, SEXP sorted, int32_t threads) {
    if (TYPEOF(values) != VECSXP) fail_argument(merge_labels, "values", "must be a list");
    if (TYPEOF(counts) != VECSXP) fail_argument(merge_labels, "counts", "must be a list");
    if (XLENGTH(counts) != XLENGTH(values))
        fail_argument(merge_labels, "counts", "must have the length of values");
    const bool must_be_sorted = read_flag(sorted, merge_labels, "sorted") != 0;
    const R_xlen_t n = XLENGTH(values);

    SEXP views_raw = PROTECT(
        Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * static_cast<R_xlen_t>(sizeof(histogram_columns))));
    histogram_columns *views = reinterpret_cast<histogram_columns *>(RAW(views_raw));
    SEXP copies = PROTECT(Rf_allocVector(VECSXP, n));
    int64_t bound = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const bool ordered = read_input(VECTOR_ELT(values, i), VECTOR_ELT(counts, i), i, &views[i]);
        if (!ordered) {
            if (must_be_sorted) fail_input(i, "is not sorted in the value order");
            SEXP holder = Rf_allocVector(VECSXP, 2);
            SET_VECTOR_ELT(copies, i, holder);
            order_input(&views[i], holder);
        }
        bound += views[i].length;
    }
    if (threads > 1 && bound >= orvik_sweep::kTeamMergeMin) {
        SEXP memory = PROTECT(Rf_allocVector(
            RAWSXP, static_cast<R_xlen_t>(orvik_sweep::column_team_bytes(static_cast<size_t>(n),
                                                                         threads)) + 1));
        SEXP plan = PROTECT(Rf_allocVector(RAWSXP, sizeof(orvik_sweep::column_team)));
        orvik_sweep::column_team *team = reinterpret_cast<orvik_sweep::column_team *>(RAW(plan));
        const int64_t length = orvik_sweep::plan_column_team(views, static_cast<size_t>(n),
                                                             threads, RAW(memory), team);
        if (length > INT32_MAX)
            fail(merge_labels, "the merged histogram would hold more than 2^31 - 1 values");
        SEXP frame = histogram_frame(static_cast<int32_t>(length), fill_team_merged, team);
        UNPROTECT(4);
        return frame;
    }
    SEXP scratch = PROTECT(Rf_allocVector(
        RAWSXP,
        static_cast<R_xlen_t>(orvik_sweep::column_merge_scratch(static_cast<size_t>(n))) + 1));
    merge_job job = {views, static_cast<size_t>(n), RAW(scratch)};
    const int64_t length =
        bound == 0 ? 0 : orvik_sweep::merge_columns(views, job.n, job.scratch, nullptr, nullptr);
    if (length > INT32_MAX)
        fail(merge_labels, "the merged histogram would hold more than 2^31 - 1 values");
    SEXP frame = histogram_frame(static_cast<int32_t>(length), fill_merged, &job);
    UNPROTECT(3);
    return frame;
}

const binding_labels pack_labels = {"orvik_pack_histogram", "memory allocation failed"};

/* One packed histogram and the columns it decodes into. */
struct unpack_job {
    const unsigned char *in;
    double *values;
    double *counts;
    int ok;
};

[[noreturn]] void fail_packed(R_xlen_t i, const char *reason) {
    char which[256];
    snprintf(which, sizeof which, "element %lld of packed %s", static_cast<long long>(i + 1), reason);
    fail(pack_labels, which);
}

/* One packed histogram and the flat pair array it decodes into (null when
   it is decoded to columns instead). */
struct pair_job {
    const unsigned char *in;
    keyed_pair *pairs;
    int ok;
};

/* Below this many entries in all, decoding on one thread is quicker than
   waking a team. */
constexpr int64_t kTeamUnpackMin = int64_t(1) << 16;

const binding_labels pairs_labels = {"orvik_merge_histogram_pairs", "memory allocation failed"};

/* The pairs of a raw vector from C_orvik_unpack_histogram_pairs. */
const keyed_pair *pairs_of(SEXP x) {
    return reinterpret_cast<const keyed_pair *>(RAW(x));
}

int64_t pair_count(SEXP x) {
    return static_cast<int64_t>(XLENGTH(x) / static_cast<R_xlen_t>(sizeof(keyed_pair)));
}

/* Whether n pairs are a histogram in the value order, as the pair merge
   reads one: every number once, ascending, then the NaNs in their order;
   every count at or above 0. */
bool pairs_in_order(const keyed_pair *p, int64_t n) {
    for (int64_t j = 0; j < n; ++j) {
        if (p[j].count < 0) return false;
        if (j > 0 && !orvik_value_order::may_follow(p[j - 1].key, p[j - 1].count, p[j].key,
                                                    p[j].count))
            return false;
    }
    return true;
}

struct pairs_frame {
    int32_t n_pairs;
    const void *flat;
    int32_t threads;
};

/* fill_from_flat on a team: the columns are fresh memory, whose pages
   cost more to fault in than the copy, and the cores that ran the shards
   are free. */
void fill_from_flat_team(double *value, double *count, int32_t n, const void *source) {
    const pairs_frame *frame = static_cast<const pairs_frame *>(source);
    const double *flat = static_cast<const double *>(frame->flat);
    const int32_t parts = n >= kTeamUnpackMin ? std::max<int32_t>(1, frame->threads) : 1;
    orvik_omp::TeamScope scope(parts > 1, parts);
#pragma omp parallel for schedule(static) if (parts > 1)
    for (int32_t p = 0; p < parts; ++p) {
        const int32_t from = static_cast<int32_t>(int64_t(n) * p / parts);
        const int32_t to = static_cast<int32_t>(int64_t(n) * (p + 1) / parts);
        fill_from_flat(value + from, count + from, to - from, flat + 2 * static_cast<size_t>(from));
    }
}

SEXP build_pairs_frame(void *data) {
    const pairs_frame *frame = static_cast<const pairs_frame *>(data);
    return histogram_frame(frame->n_pairs, fill_from_flat_team, frame);
}

}  // namespace

extern "C" {

/* values, counts: a histogram's double columns in the value order. Returns
   the packed raw vector, or NULL when the columns cannot be packed (they
   then travel as they are). */
attribute_hidden SEXP C_orvik_pack_histogram(SEXP values, SEXP counts) {
    if (TYPEOF(values) != REALSXP) fail_argument(pack_labels, "values", "must be a double vector");
    if (TYPEOF(counts) != REALSXP || XLENGTH(counts) != XLENGTH(values))
        fail_argument(pack_labels, "counts", "must be a double vector of the length of values");
    const size_t n = static_cast<size_t>(XLENGTH(values));
    size_t numbers = 0;
    const size_t bytes = orvik_hist_pack::pack_size(REAL(values), REAL(counts), n, &numbers);
    if (bytes == 0 || bytes > static_cast<size_t>(R_XLEN_T_MAX)) return R_NilValue;
    SEXP out = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes)));
    orvik_hist_pack::pack(REAL(values), REAL(counts), n, numbers, bytes, RAW(out));
    UNPROTECT(1);
    return out;
}

// The team that decodes packed pieces: threads (0: what OpenMP offers),
// one thread under an address-space limit, where starting a team can fail.
static int32_t decoding_team(SEXP threads) {
    const int32_t team = read_threads(threads, pack_labels);
    if (orvik_internal::read_address_space().limited) return 1;
    return team == 0 ? omp_get_max_threads() : team;
}

/* packed: a list of raw vectors from C_orvik_pack_histogram; threads: the
   team that decodes them (0: the team OpenMP offers). Returns a list of
   list(value, count), one per raw vector, the columns that were packed. */
attribute_hidden SEXP C_orvik_unpack_histograms(SEXP packed, SEXP threads) {
    if (TYPEOF(packed) != VECSXP) fail_argument(pack_labels, "packed", "must be a list");
    const int32_t team = decoding_team(threads);
    const R_xlen_t n = XLENGTH(packed);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP jobs_raw = PROTECT(
        Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * static_cast<R_xlen_t>(sizeof(unpack_job))));
    unpack_job *jobs = reinterpret_cast<unpack_job *>(RAW(jobs_raw));
    int64_t entries = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP in = VECTOR_ELT(packed, i);
        const int64_t length =
            TYPEOF(in) == RAWSXP ? orvik_hist_pack::packed_entries(RAW(in), XLENGTH(in)) : -1;
        if (length < 0 || length > R_XLEN_T_MAX) fail_packed(i, "is not a packed histogram");
        SEXP columns = Rf_allocVector(VECSXP, 2);
        SET_VECTOR_ELT(out, i, columns);
        SEXP names = Rf_allocVector(STRSXP, 2);
        Rf_setAttrib(columns, R_NamesSymbol, names);
        SET_STRING_ELT(names, 0, Rf_mkChar("value"));
        SET_STRING_ELT(names, 1, Rf_mkChar("count"));
        SET_VECTOR_ELT(columns, 0, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length)));
        SET_VECTOR_ELT(columns, 1, Rf_allocVector(REALSXP, static_cast<R_xlen_t>(length)));
        jobs[i] = unpack_job{RAW(in), REAL(VECTOR_ELT(columns, 0)), REAL(VECTOR_ELT(columns, 1)), 0};
        entries += length;
    }
    {
        orvik_omp::TeamScope scope(true, team);
        const bool parallel = n > 1 && team > 1 && entries >= kTeamUnpackMin;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
        for (R_xlen_t i = 0; i < n; ++i)
            jobs[i].ok = orvik_hist_pack::unpack(jobs[i].in, jobs[i].values, jobs[i].counts) ? 1 : 0;
    }
    for (R_xlen_t i = 0; i < n; ++i)
        if (!jobs[i].ok) fail_packed(i, "has malformed entries");
    UNPROTECT(2);
    return out;
}

/* packed: a list of raw vectors from C_orvik_pack_histogram; threads: the
   team that decodes them (0: the team OpenMP offers). Returns a list with,
   for each, its entries as a flat pair array in a raw vector (16 bytes a
   pair: the value's bits, the count as int64), the form
   C_orvik_merge_histogram_pairs merges, or NULL when the histogram is too
   long for that merge (the caller unpacks it to columns instead). */
attribute_hidden SEXP C_orvik_unpack_histogram_pairs(SEXP packed, SEXP threads) {
    if (TYPEOF(packed) != VECSXP) fail_argument(pack_labels, "packed", "must be a list");
    const int32_t team = decoding_team(threads);
    const R_xlen_t n = XLENGTH(packed);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP jobs_raw = PROTECT(
        Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * static_cast<R_xlen_t>(sizeof(pair_job))));
    pair_job *jobs = reinterpret_cast<pair_job *>(RAW(jobs_raw));
    int64_t entries = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP in = VECTOR_ELT(packed, i);
        const int64_t length =
            TYPEOF(in) == RAWSXP ? orvik_hist_pack::packed_entries(RAW(in), XLENGTH(in)) : -1;
        if (length < 0) fail_packed(i, "is not a packed histogram");
        jobs[i] = pair_job{RAW(in), nullptr, 1};
        if (length > INT32_MAX / 2) continue;
        SEXP pairs =
            Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(length) * sizeof(keyed_pair));
        SET_VECTOR_ELT(out, i, pairs);
        jobs[i].pairs = reinterpret_cast<keyed_pair *>(RAW(pairs));
        entries += length;
    }
    {
        orvik_omp::TeamScope scope(true, team);
        const bool parallel = n > 1 && team > 1 && entries >= kTeamUnpackMin;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
        for (R_xlen_t i = 0; i < n; ++i)
            if (jobs[i].pairs)
                jobs[i].ok = orvik_hist_pack::unpack_pairs(jobs[i].in, jobs[i].pairs) ? 1 : 0;
    }
    for (R_xlen_t i = 0; i < n; ++i)
        if (!jobs[i].ok) fail_packed(i, "has malformed entries");
    UNPROTECT(2);
    return out;
}

/* pairs: a list of raw vectors from C_orvik_unpack_histogram_pairs;
   threads: the team that merges them (0: the team OpenMP offers). Returns
   the merged histogram data frame, the bytes C_orvik_merge_histograms
   gives for the same histograms as columns. */
attribute_hidden SEXP C_orvik_merge_histogram_pairs(SEXP pairs, SEXP threads) {
    if (TYPEOF(pairs) != VECSXP) fail_argument(pairs_labels, "pairs", "must be a list");
    int32_t team = read_threads(threads, pairs_labels);
    if (team == 0) team = omp_get_max_threads();
    const R_xlen_t n = XLENGTH(pairs);
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP x = VECTOR_ELT(pairs, i);
        if (TYPEOF(x) != RAWSXP || XLENGTH(x) % static_cast<R_xlen_t>(sizeof(keyed_pair)) != 0 ||
            pair_count(x) > INT32_MAX / 2)
            fail_argument(pairs_labels, "pairs", "must be a list of flat pair arrays");
    }
    /* The order of every input, one input a thread: a pass over memory
       that the merge reads next. */
    SEXP ok_raw = PROTECT(Rf_allocVector(RAWSXP, n > 0 ? n : 1));
    SEXP flats_raw = PROTECT(Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * sizeof(const double *)));
    SEXP lengths_raw = PROTECT(Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * sizeof(int64_t)));
    unsigned char *ok = RAW(ok_raw);
    const double **flats = reinterpret_cast<const double **>(RAW(flats_raw));
    int64_t *lengths = reinterpret_cast<int64_t *>(RAW(lengths_raw));
    int64_t entries = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        SEXP x = VECTOR_ELT(pairs, i);
        flats[i] = reinterpret_cast<const double *>(RAW(x));
        lengths[i] = pair_count(x);
        entries += lengths[i];
    }
    {
        orvik_omp::TeamScope scope(true, team);
        const bool parallel = n > 1 && team > 1 && entries >= kTeamUnpackMin &&
                              !orvik_internal::read_address_space().limited;
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
        for (R_xlen_t i = 0; i < n; ++i)
            ok[i] = pairs_in_order(reinterpret_cast<const keyed_pair *>(flats[i]), lengths[i]);
    }
    for (R_xlen_t i = 0; i < n; ++i)
        if (!ok[i]) {
            char which[256];
            snprintf(which, sizeof which, "pairs %lld is not sorted in the value order",
                     static_cast<long long>(i + 1));
            fail(pairs_labels, which);
        }
    SEXP token = PROTECT(R_MakeUnwindCont());
    double *merged = nullptr;
    int64_t merged_pairs = 0;
    const int32_t status = orvik_sweep::merge_flat_pairs(
        flats, lengths, static_cast<size_t>(n), team, orvik_limits::kMaxHistogramEntries, &merged,
        &merged_pairs);
    if (status == orvik_internal::status_too_many_values)
        fail_too_many_values(pairs_labels);
    if (status != orvik_internal::status_ok) fail_allocation(pairs_labels);
    owned_buffers owned = {nullptr, merged, nullptr, nullptr, nullptr};
    const int32_t fill_team = orvik_internal::read_address_space().limited ? 1 : team;
    pairs_frame frame = {static_cast<int32_t>(merged_pairs), merged, fill_team};
    SEXP result = build_then_release(build_pairs_frame, &frame, &owned, token);
    UNPROTECT(4);
    return result;
}

/* pairs: a raw vector from C_orvik_unpack_histogram_pairs. Returns its
   histogram data frame, for a merge that takes columns. */
attribute_hidden SEXP C_orvik_histogram_pairs_frame(SEXP pairs) {
    if (TYPEOF(pairs) != RAWSXP || XLENGTH(pairs) % static_cast<R_xlen_t>(sizeof(keyed_pair)) != 0 ||
        pair_count(pairs) > INT32_MAX)
        fail_argument(pairs_labels, "pairs", "must be a flat pair array");
    return histogram_frame(static_cast<int32_t>(pair_count(pairs)), fill_from_flat, RAW(pairs));
}

/* values, counts: lists of double vectors, one pair per histogram (counts
   as whole doubles or integer64); sorted: TRUE refuses an input that is
   not in the value order, FALSE puts such an input in order first. Returns
   the merged histogram data frame (double columns value and count). */
attribute_hidden SEXP C_orvik_merge_histograms(SEXP values, SEXP counts, SEXP sorted) {
    return merge_histograms(values, counts, sorted, 1);
}

/* C_orvik_merge_histograms with a team of threads (1 merges on the calling
   thread; 0 takes the team OpenMP offers): the same data frame, byte for
   byte. */
attribute_hidden SEXP C_orvik_merge_histograms_team(SEXP values, SEXP counts, SEXP sorted,
                                                    SEXP threads) {
    int32_t team = read_threads(threads, merge_labels);
    if (team == 0) team = omp_get_max_threads();
    /* Under an address-space limit the merge keeps to the calling thread and
       to the one merge's memory: no team stacks, no plan. */
    if (orvik_internal::read_address_space().limited) team = 1;
    return merge_histograms(values, counts, sorted, team);
}

} /* extern "C" */
