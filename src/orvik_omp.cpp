/*
 * orvik_omp.cpp - how many threads the regions of one exported call may
 * use: one in a forked child, fewer than the runtime's default when their
 * stacks would not fit under the process's address-space limit (see
 * TeamScope in orvik_omp.h).
 *
 * Why these two: once a process has run a region, libgomp keeps its worker
 * threads in a pool; a forked copy inherits the pool but not the threads,
 * and its next region with more than one thread waits for them for ever.
 * And both libgomp and libomp end the whole process (exit status 1) when
 * pthread_create fails, which is what an address-space limit (ulimit -v,
 * as batch schedulers set it) makes it do once the stacks no longer fit.
 *
 * Thread safety: TeamScope changes only the calling thread's setting and
 * puts it back; the fork flag is written once, in the child, before any
 * other code of the child runs.
 */
#include "orvik_omp.h"

#include "orvik_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#  define ORVIK_OMP_POSIX 1
#  include <pthread.h>
#  include <sys/resource.h>
#  include <unistd.h>
#endif

namespace orvik_omp ORVIK_HIDDEN {
namespace {

std::atomic<bool> forked_child{false};

#if defined(_OPENMP) && defined(ORVIK_OMP_POSIX)

void after_fork_in_child() {
    forked_child.store(true, std::memory_order_relaxed);
#  ifndef KMP_VERSION_MAJOR
    // libgomp: the child's own default team becomes one thread for good, so
    // regions of other code in the child (which our scopes do not reach)
    // do not wait for the missing threads either. libomp resets itself in
    // the child through its own fork handler, which runs after this one, so
    // it is not called here; TeamScope covers our regions there.
    omp_set_num_threads(1);
#  endif
}

// Registered once, when the library is loaded. glibc drops the handler
// again when the library is unloaded (dlclose), so R may unload the package.
struct ForkHandler {
    ForkHandler() { pthread_atfork(nullptr, nullptr, after_fork_in_child); }
};
const ForkHandler fork_handler;

/* ----------------------------------------------- address-space limit */

// Headroom left for everything but the new stacks: the call's own working
// memory, the runtimes' per-thread storage and the malloc arenas the new
// threads start (glibc falls back to a shared arena when one cannot be
// mapped, so those need no more than this).
constexpr double kHeadroom = 64.0 * 1024 * 1024;
// Per thread beyond its stack: guard page, thread-local storage, the
// runtime's thread record.
constexpr double kPerThreadExtra = 1024.0 * 1024;

// A size in the OMP_STACKSIZE syntax: a number with an optional B, K, M or
// G suffix, kilobytes when there is none. 0 when unset or unreadable.
double stacksize_from(const char *name) {
    const char *text = std::getenv(name);
    if (!text) return 0;
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || !(value > 0)) return 0;
    while (*end == ' ' || *end == '\t') ++end;
    switch (*end) {
        case 'b':
        case 'B':
            return value;
        case '\0':
        case 'k':
        case 'K':
            return value * 1024;
        case 'm':
        case 'M':
            return value * 1024 * 1024;
        case 'g':
        case 'G':
            return value * 1024 * 1024 * 1024;
        default:
            return 0;
    }
}

// The stack of one worker thread. Without OMP_STACKSIZE (or the runtimes'
// own variables) libgomp gives its workers the default pthread stack, which
// glibc takes from RLIMIT_STACK at start; libomp uses a smaller default, so
// this errs on the safe side there.
double worker_stack_bytes() {
    for (const char *name : {"OMP_STACKSIZE", "GOMP_STACKSIZE", "KMP_STACKSIZE"}) {
        const double s = stacksize_from(name);
        if (s > 0) return s;
    }
#  if defined(__GLIBC__)
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        const bool ok = pthread_attr_getstacksize(&attr, &size) == 0;
        pthread_attr_destroy(&attr);
        if (ok && size > 0) return double(size);
    }
#  endif
    struct rlimit stack;
    if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
        return double(stack.rlim_cur);
    return 8.0 * 1024 * 1024;
}

// The largest team, at most `wanted`, whose new threads' stacks fit under
// the soft RLIMIT_AS with the headroom to spare. Every one of the team's
// other threads is counted as new: the runtime may have ended idle workers
// (libgomp does when a team shrinks), and a stack too many only costs
// speed, never a bit of the results.
int team_for_limit(int wanted) {
    const orvik_internal::address_space space = orvik_internal::read_address_space();
    if (!space.limited) return wanted;
    if (space.mapped <= 0) return wanted;  // cannot tell: leave the team alone
    const double room = space.limit - space.mapped - kHeadroom;
    const double per_thread = worker_stack_bytes() + kPerThreadExtra;
    if (room < per_thread) return 1;
    const double extra = room / per_thread;
    return extra >= double(wanted - 1) ? wanted : 1 + int(extra);
}

#endif  // _OPENMP && ORVIK_OMP_POSIX

}  // namespace

bool in_forked_child() noexcept {
    return forked_child.load(std::memory_order_relaxed);
}

TeamScope::TeamScope(bool opens_regions, int32_t wanted_threads) noexcept {
#ifdef _OPENMP
    if (wanted_threads > 0) {
        restore_ = omp_get_max_threads();
        omp_set_num_threads(wanted_threads);
    }
#endif
#if defined(_OPENMP) && defined(ORVIK_OMP_POSIX)
    if (!opens_regions || omp_in_parallel()) return;
    const int wanted = omp_get_max_threads();
    if (wanted <= 1) return;
    const int team = in_forked_child() ? 1 : team_for_limit(wanted);
    if (team < wanted) {
        omp_set_num_threads(team);
        if (restore_ == 0) restore_ = wanted;
    }
#else
    (void)opens_regions;
    (void)wanted_threads;
#endif
}

TeamScope::~TeamScope() noexcept {
#ifdef _OPENMP
    if (restore_ > 0) omp_set_num_threads(restore_);
#endif
}

}  // namespace ORVIK_HIDDEN
