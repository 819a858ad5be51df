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
static inline int omp_get_max_threads(void) { return 1; }
static inline int omp_get_num_threads(void) { return 1; }
static inline int omp_get_thread_num(void) { return 0; }
static inline int omp_get_num_procs(void) { return 1; }
static inline int omp_get_thread_limit(void) { return 1; }
static inline void omp_set_num_threads(int n) { (void)n; }
#endif

/* Below this much work a parallel region costs more than it saves: the
   sweeps build thousands of small records, and each region would otherwise
   wake a thread team. */
#define ORVIK_OMP_MIN_WORK 4096

#endif /* ORVIK_OMP_H */
