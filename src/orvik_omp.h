/*
 * orvik_omp.h - the one place that includes omp.h.
 *
 * Without _OPENMP the library builds serially with the same results: every
 * query below answers as a team of one thread would. Internal header; not
 * installed.
 */
#ifndef ORVIK_OMP_H
#define ORVIK_OMP_H

#ifdef _OPENMP
#  include <omp.h>
#else
static inline int omp_get_max_threads(void) {
    return 1;
}
static inline int omp_get_num_threads(void) {
    return 1;
}
static inline int omp_get_thread_num(void) {
    return 0;
}
static inline int omp_get_num_procs(void) {
    return 1;
}
static inline int omp_get_thread_limit(void) {
    return 1;
}
static inline void omp_set_num_threads(int n) {
    (void)n;
}
#endif

/* Below this much work a parallel region costs more than it saves: the
   sweeps build thousands of small records, and each region would otherwise
   wake a thread team. */
#define ORVIK_OMP_MIN_WORK 4096

#ifdef __cplusplus
#  include <cstdint>

#  include "orvik_common.h"

namespace orvik_omp ORVIK_HIDDEN {

/*
 * The team every region of one exported call may use. The regions take the
 * runtime's default team (omp_get_max_threads(), never a num_threads
 * clause), so a scoped omp_set_num_threads on the calling thread sizes all
 * of them; results are the same bits at every team size. An entry point
 * that can open a region holds one TeamScope for the whole call:
 *  - in a process forked after the library was loaded, every region runs
 *    on one thread: the parent's worker threads do not exist in the child,
 *    and libgomp would wait for them for ever;
 *  - under an address-space limit (RLIMIT_AS), the team shrinks, down to
 *    one thread, until the stacks of the threads it may have to create fit
 *    in what is left of the limit: the runtimes end the process when a
 *    thread cannot be created.
 * A caller that asks for a team size (wanted_threads > 0) gets it for the
 * scope, as the default team the two rules above then shrink.
 * The previous setting is back when the scope ends. Inside an active region
 * (a sweep's thread building its subgraphs) nested regions run on one
 * thread anyway, and the scope does nothing. Without OpenMP it does
 * nothing. Costs one getrlimit call when there is no limit.
 */
class TeamScope {
public:
    explicit TeamScope(bool opens_regions = true, int32_t wanted_threads = 0) noexcept;
    ~TeamScope() noexcept;
    TeamScope(const TeamScope &) = delete;
    TeamScope &operator=(const TeamScope &) = delete;

private:
    int restore_ = 0;  // the setting to put back, 0 when nothing changed
};

// True in a process forked after the library was loaded.
bool in_forked_child() noexcept;

}  // namespace ORVIK_HIDDEN
#endif /* __cplusplus */

#endif /* ORVIK_OMP_H */
