/*
 * orvik_admit.cpp - whether a graph may be built in this process: the
 * memory the process can still take (read here alone, for the admission
 * and for the thread team under an address-space limit), the record's size
 * against it before any large allocation, the common-neighbour pairs
 * against their limit and the memory, the effective-weight check, and the
 * space left on the file system a sweep writes its files to.
 *
 * Why before building: with default overcommit a too large allocation
 * succeeds and the OOM killer ends the process when it is touched, so a
 * graph past the machine must be refused from its figures.
 *
 * Physical memory rather than what is free now: on a shared machine the
 * free figure changes from one call to the next, and a graph that fits in
 * memory at all is for the user to place.
 *
 * Thread safety: reentrant; reads only process-wide figures and the
 * caller's arrays; a record passed in is the caller's for the call.
 */
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_construct.h"
#include "orvik_internal.h"
#include "orvik_limits.h"

#if defined(__unix__) || defined(__APPLE__)
#  include <sys/resource.h>
#  include <sys/statvfs.h>
#  include <unistd.h>
#  define ORVIK_ADMIT_POSIX 1
#endif

namespace orvik_internal ORVIK_HIDDEN {

address_space read_address_space() noexcept {
    address_space space{false, 0.0, 0.0};
#if defined(ORVIK_ADMIT_POSIX) && defined(RLIMIT_AS)
    struct rlimit as;
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return space;
    space.limited = true;
    space.limit = static_cast<double>(as.rlim_cur);
    // the address space in use: the first field of statm, in pages
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        unsigned long pages = 0;
        const long page = sysconf(_SC_PAGESIZE);
        if (std::fscanf(statm, "%lu", &pages) == 1 && page > 0)
            space.mapped = static_cast<double>(pages) * static_cast<double>(page);
        std::fclose(statm);
    }
#endif
    return space;
}

memory_probe process_memory() noexcept {
    memory_probe probe{-1.0, "physical memory"};
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
        probe.available = static_cast<double>(pages) * static_cast<double>(page);
#endif
    const address_space space = read_address_space();
    if (space.limited) {
        double left = space.limit - space.mapped;
        if (left < 0) left = 0;
        if (probe.available < 0 || left < probe.available) {
            probe.available = left;
            probe.limit = "address space left under ulimit -v";
        }
    }
    return probe;
}

namespace {

admission admitted(const memory_probe &probe) {
    return admission{verdict::admitted, -1.0, probe.available, probe.limit, -1.0, false};
}

admission refused(verdict outcome, double needed, const admission &base, double pairs) {
    admission a = base;
    a.outcome = outcome;
    a.needed = needed;
    a.pairs = pairs;
    return a;
}

bool exceeds(double bytes, const admission &a) {
    return a.available >= 0 && bytes > a.available;
}

}  // namespace

admission admit_graph(int32_t n, int32_t m, const int32_t *sources, const int32_t *targets,
                      int32_t variant, bool weighted, bool vertex_weighted,
                      int32_t precompute) noexcept {
    const admission base = admitted(process_memory());
    const double plain = static_cast<double>(
        orvik_core::record_bytes(n, m, variant, weighted, vertex_weighted, false, 0));
    if (exceeds(plain, base)) return refused(verdict::too_large, plain, base, -1.0);
    admission a = base;
    if (precompute != 0) {
        const int64_t bound = orvik_core::common_pair_bound(n, m, sources, targets, variant);
        if (bound < 0) return refused(verdict::no_memory, -1.0, base, -1.0);
        const double bytes = static_cast<double>(
            orvik_core::record_bytes(n, m, variant, weighted, vertex_weighted, true, bound));
        a.count_pairs = bound > orvik_limits::kMaxCommonPairs || exceeds(bytes, base);
    }
    return a;
}

admission admit_pairs(orvik_graph_t *graph, bool weighted, bool vertex_weighted,
                      const admission &first) noexcept {
    const int64_t pairs = orvik_core::common_pair_total(graph);
    if (pairs < 0) return refused(verdict::no_memory, -1.0, first, -1.0);
    if (pairs > orvik_limits::kMaxCommonPairs)
        return refused(verdict::too_many_pairs, -1.0, first, static_cast<double>(pairs));
    const double bytes = static_cast<double>(orvik_core::record_bytes(
        graph->n_vertices, graph->n_edges, graph->variant, weighted, vertex_weighted, true, pairs));
    if (exceeds(bytes, first))
        return refused(verdict::too_large, bytes, first, static_cast<double>(pairs));
    if (!orvik_core::add_common_pairs(graph)) return refused(verdict::no_memory, -1.0, first, -1.0);
    return first;
}

double free_disk_bytes(const char *path) noexcept {
#if defined(ORVIK_ADMIT_POSIX)
    struct statvfs fs;
    if (path == nullptr || statvfs(path, &fs) != 0) return -1.0;
    // f_bavail, not f_bfree: the blocks reserved for root are not the
    // user's to fill.
    return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
#else
    (void)path;
    return -1.0;
#endif
}

bool effective_weights_finite(const orvik_graph_t *graph, const double *weights) noexcept {
    if (weights == nullptr) return true;
    const int64_t m = graph->n_edges;
    for (int64_t e = 0; e < m; ++e)
        if (!std::isfinite(weights[e])) return true;
    for (int64_t e = 0; e < m; ++e)
        if (!std::isfinite(graph->edge_weight[e])) return false;
    return true;
}

}  // namespace ORVIK_HIDDEN
