/*
 * orvik_internal.h - what the library offers its R binding and its C++
 * tests beyond orvik.h and orvik_store.h: the one status vocabulary of the
 * internal paths, the sweep kinds table, the sets a stride class runs, the
 * sweep request and its driver, the admission of a graph against the
 * process's memory, the parallel fit with a team size, and the merge of
 * histograms held as value and count columns. The admission also gives
 * the free space of a file system, which a sweep's files are set against.
 *
 * Internal header (C++ only, not installed), self-contained: everything is
 * in the namespaces orvik_internal and orvik_sweep with hidden visibility,
 * so liborvik exports none of it, and it includes no R header.
 *
 * Invariants:
 *  - kKinds row i is sweep_kind i (checked at compile time below); a kind
 *    name is "delta" or "nabla" and nothing else;
 *  - every status of a sweep's result is one of the status enumerators;
 *    the public ORVIK_COMPLETED / ORVIK_STOPPED and ORVIK_STORE_* codes
 *    stay those of orvik.h and orvik_store.h;
 *  - a candidate list is distinct and ascending, within 0..n-1;
 *  - nothing declared here throws.
 *
 * Thread safety: every function is reentrant; a request's graph, buffers
 * and callback belong to the calling thread for the call.
 */
#ifndef ORVIK_INTERNAL_H
#define ORVIK_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_limits.h"
#include "orvik_set_tally.h"

namespace orvik_sweep ORVIK_HIDDEN {
struct family;
const family &delta_engine();
const family &nabla_engine();
}  // namespace ORVIK_HIDDEN

namespace orvik_internal ORVIK_HIDDEN {

/* ------------------------------------------------------------ statuses */

// What a sweep (or the step before it) reports. 0..3 are what the R
// routines hand back in a result's status field.
enum status : int32_t {
    status_ok = 0,
    status_memory = 1,           // a working allocation failed
    status_too_many_values = 2,  // the histogram holds more than max_entries entries
    status_matrix_memory = 3,    // the caller's multisets matrix could not be had
    status_stopped = -1,         // the caller's hook asked the call to stop
};

/* --------------------------------------------------------- sweep kinds */

enum class sweep_kind : int32_t { delta = 0, nabla = 1 };

// What tells the two sweep kinds apart outside the engine: the name users
// give it, how many sets it runs on n vertices for k (-1 past int64), how a
// result names that count and a message speaks of it, how a progress bar
// names the sweep and its sets, and the engine's family.
struct kind_traits {
    sweep_kind kind;
    const char *name;
    int64_t (*count)(int32_t n, int32_t k);
    const char *count_name;
    const char *count_words;
    const char *title;
    const char *units;
    const orvik_sweep::family &(*engine)();
};

constexpr kind_traits kKinds[] = {
    {sweep_kind::delta, "delta", orvik_delta_binom, "num_subgraphs", "number of subgraphs",
     "Delta sweep", "deletion sets", orvik_sweep::delta_engine},
    {sweep_kind::nabla, "nabla", orvik_nabla_perm_count, "num_tuples", "number of tuples",
     "Nabla sweep", "tuples", orvik_sweep::nabla_engine},
};

constexpr int32_t kKindCount = static_cast<int32_t>(sizeof kKinds / sizeof kKinds[0]);

constexpr bool kinds_table_consistent() {
    for (int32_t i = 0; i < kKindCount; ++i)
        if (static_cast<int32_t>(kKinds[i].kind) != i) return false;
    return true;
}
static_assert(kinds_table_consistent(), "kKinds: row i is sweep_kind i");

inline const kind_traits &traits_of(sweep_kind kind) {
    return kKinds[static_cast<int32_t>(kind)];
}

// The kind a name gives, or null when the name is none of kKinds.
inline const kind_traits *kind_named(const char *name) {
    for (const kind_traits &traits : kKinds)
        if (std::strcmp(traits.name, name) == 0) return &traits;
    return nullptr;
}

/* ------------------------------------------------- sets of one class */

// The sets a call of the class offset mod stride processes among total:
// its share, or the draws when sampling asks for fewer (a bound then:
// draws that coincide are fitted once). 0 for a class outside
// 0 <= offset < stride.
inline int64_t sets_of_class(int64_t total, int32_t n_samples, int32_t offset, int32_t stride) {
    if (stride < 1 || offset < 0 || offset >= stride || total <= offset) return 0;
    const int64_t share = (total - offset - 1) / stride + 1;
    return n_samples > 0 && n_samples < share ? n_samples : share;
}

/* ------------------------------------------------------- candidates */

// The vertices a sweep takes its sets from: ids[0..count-1], distinct and
// ascending (so that a deletion set mapped through them stays ascending and
// the tuples keep the lexicographic order of their vertex ids), or, with ids
// null, every vertex. The enumeration runs over positions 0..pool-1 and
// position i stands for vertex ids[i]; without a list for vertex i itself.
struct candidate_list {
    const int32_t *ids = nullptr;
    int32_t count = 0;
    int32_t pool(int32_t n_vertices) const { return ids ? count : n_vertices; }
};

/* --------------------------------------------------------- the sweep */

// Receives each processed set's row, in increasing row order, on the
// calling thread: the set's index in enumeration order and its m values
// (NaN where no value). Must not throw.
using row_fn = void (*)(void *ctx, int64_t row, const double *values);

// One sweep as the binding asks for it. A whole sweep may run with a team
// (parallel, threads: 0 for the team OpenMP offers) and lay its rows into
// columns (total x m, column-major, NaN-filled by the call; may be null;
// with rows_drawn a sampled sweep's columns have a row per drawn set only,
// drawn_sets() of them, in enumeration order); a sampled sweep with a team
// fits exactly the serial sweep's sets. A sweep of one stride class
// (one_class: offset mod stride) runs on the calling thread, or with a team
// when parallel is set, and either way hands its rows to the callback rows
// (may be null) in increasing order on the calling thread, with the serial
// class's histogram and tally bytes.
// Either takes its sets from candidates only: its total is the kind's
// count for (candidates.pool(n), k), its indices those of that enumeration.
struct sweep_request {
    sweep_kind kind = sweep_kind::delta;
    orvik_graph_t *graph = nullptr;
    int32_t k = 0;
    int32_t max_iterations = 0;
    double epsilon = 0.0;
    int32_t n_samples = 0;
    int32_t seed = 0;
    bool one_class = false;
    int32_t offset = 0;
    int32_t stride = 1;
    bool want_hist = true;
    bool parallel = false;
    int32_t threads = 0;
    double *columns = nullptr;
    row_fn rows = nullptr;
    void *ctx = nullptr;
    int64_t max_entries = orvik_limits::kMaxHistogramEntries;
    const orvik_progress_t *progress = nullptr;  // may be null
    orvik_sweep::tally_wants wants = orvik_sweep::tally_wants();  // the tally's optional members
    candidate_list candidates = candidate_list();  // every vertex unless given
    bool rows_drawn = false;
};

// The sets a whole sweep of total sets fits with n_samples draws and seed:
// their number (total when it is not sampled), and with sets not null their
// indices in enumeration order (room for n_samples; untouched when not
// sampled). -1 when the list cannot be had.
int64_t drawn_sets(int64_t total, int32_t n_samples, int32_t seed, int64_t *sets) noexcept;

// The histogram as a flat pair array (the caller frees flat; null when
// none), its length in words, the number of sets of the whole sweep, the
// status (a stopped or failed sweep has no histogram) and the tally of the
// processed sets (orvik_set_tally.h; complete when the status is ok).
struct sweep_result {
    double *flat = nullptr;
    int32_t length = 0;
    int64_t total = 0;
    int32_t status = status_ok;
    orvik_sweep::set_tally tally;
};

sweep_result run_sweep(const sweep_request &request) noexcept;

/* ------------------------------------------------------ the parallel fit */

// orvik_fit_omp_progress with a team of threads (0: the team OpenMP
// offers), set for this call alone.
int32_t fit_parallel(orvik_graph_t *graph, int32_t max_iterations, double epsilon,
                     int32_t *iterations, double *delta, const orvik_progress_t *progress,
                     int32_t threads) noexcept;

/* ------------------------------------------------------------ admission */

// The memory this process can still take (bytes; negative when not known)
// and what bounds it: physical memory, or what is left of the address space
// under RLIMIT_AS when that is smaller.
struct memory_probe {
    double available;
    const char *limit;
};
memory_probe process_memory() noexcept;

// The soft address-space limit (RLIMIT_AS) and the address space mapped
// now (0 when it cannot be read); limited is false without a limit. The one
// place that reads them: the admission and the thread team share it.
struct address_space {
    bool limited;
    double limit;
    double mapped;
};
address_space read_address_space() noexcept;

enum class verdict : int32_t {
    admitted = 0,
    too_large = 1,       // needs more bytes than available
    too_many_pairs = 2,  // more common-neighbour pairs than a record holds
    no_memory = 3,       // a working allocation failed while deciding
};

// Whether a graph may be built, and the figures a refusal states: bytes
// needed and available (negative when not known), what the available
// figure is, and the common-neighbour pairs (negative when they do not
// matter). count_pairs: build without precompute, then admit_pairs.
struct admission {
    verdict outcome;
    double needed;
    double available;
    const char *limit;
    double pairs;
    bool count_pairs;
};

// Sets the record of an edge list (ids valid) against the process's memory
// before anything large is allocated: first without common-neighbour
// pairs, then, with precompute on, with a cheap bound of them; when the
// bound does not fit, count_pairs asks for the exact count on a record
// built without them.
admission admit_graph(int32_t n, int32_t m, const int32_t *sources, const int32_t *targets,
                      int32_t variant, bool weighted, bool vertex_weighted,
                      int32_t precompute) noexcept;

// Counts the pairs of a record built without them, sets them against their
// limit and the memory, and adds them when admitted (the record is as
// orvik_init_graph with precompute on would have built it). On any other
// verdict the record is left without pairs; the caller frees it.
admission admit_pairs(orvik_graph_t *graph, bool weighted, bool vertex_weighted,
                      const admission &first) noexcept;

// The bytes an unprivileged writer may still write to the file system
// that holds path (an existing file or directory); negative when it cannot
// be read. A figure of the moment: other writers change it.
double free_disk_bytes(const char *path) noexcept;

// False when finite caller weights give an effective weight that is not
// finite (2w, or w + w' for a mutual pair, overflows): such a graph would
// fit every value to 0 and pass for converged.
bool effective_weights_finite(const orvik_graph_t *graph, const double *weights) noexcept;

}  // namespace ORVIK_HIDDEN

namespace orvik_sweep ORVIK_HIDDEN {

/* ------------------------------------------------ histogram merge */

// A histogram held as two arrays of length entries, sorted in the value
// order of orvik_value_order.h: the values and their counts, as doubles
// holding whole numbers or (int64_counts) as int64 bit patterns.
struct histogram_columns {
    const double *values;
    const double *counts;
    bool int64_counts;
    int64_t length;
};

// The bytes of scratch memory merge_columns needs for n inputs (suitably
// aligned for pointers; the caller provides it so that a merge allocates
// nothing and cannot fail).
size_t column_merge_scratch(size_t n);

// Merges n sorted histograms with the library's merge, adding the counts
// of equal values (never of NaNs, which stay one entry each), so that the
// result has the entries of one histogram that counted everything the
// inputs counted. With values null it only returns the number of entries
// of the result; otherwise it writes them to values and counts (room for
// that many) and returns their number. Serial, on the calling thread.
int64_t merge_columns(const histogram_columns *inputs, size_t n, void *scratch, double *values,
                      double *counts) noexcept;

/* The same merge split over a team (orvik_merge_team.cpp). */

// At most this many parts; below kTeamMergeMin entries in all, one part.
constexpr int32_t kMaxMergeParts = 64;
constexpr int64_t kTeamMergeMin = int64_t(1) << 18;

// A merge cut into parts: every input's entries of each part (views, parts
// x n of them, part by part) and each part's scratch, in memory the caller
// provides (column_team_bytes); each part's entries and where they go.
struct column_team {
    int32_t parts;
    int32_t threads;
    size_t n;
    histogram_columns *views;
    void *scratch;
    int64_t length[kMaxMergeParts];
    int64_t offset[kMaxMergeParts];
};

// The bytes of memory plan_column_team needs for n inputs and that many
// parts (suitably aligned for pointers).
size_t column_team_bytes(size_t n, int32_t parts);

// Cuts the merge of n sorted histograms into one part per thread (threads
// of them; one for a small merge) and counts each part's entries with the
// team; returns the number of entries of the whole merge, as
// merge_columns with null outputs does.
int64_t plan_column_team(const histogram_columns *inputs, size_t n, int32_t threads, void *memory,
                         column_team *team) noexcept;

// Writes the planned merge to values and counts (room for all its
// entries): the bytes merge_columns writes, at any number of parts.
void fill_column_team(const column_team &team, double *values, double *counts) noexcept;

// Merges n flat pair arrays (flats[i] holds pairs[i] pairs of a value's
// bits and an int64 count, sorted in the value order, each number once,
// the NaNs last) with the merge the parallel sweeps run after their region:
// two-run unions without branches, cut into value ranges for a team of
// threads. The entries are merge_columns' on the same histograms. *out
// (malloc'ed, the caller frees it) receives *out_pairs pairs. Returns
// status_ok, status_memory or status_too_many_values (more than max_entries
// pairs); *out is null unless status_ok.
int32_t merge_flat_pairs(const double *const *flats, const int64_t *pairs, size_t n,
                         int32_t threads, int64_t max_entries, double **out,
                         int64_t *out_pairs) noexcept;

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_INTERNAL_H */
