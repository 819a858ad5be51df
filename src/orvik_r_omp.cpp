/*
 * orvik_r_omp.cpp - the parallel fit .Call routines of orvik.graph (with
 * OpenMP's team, or with a team size for the call alone) and what OpenMP
 * offers this process. The parallel sweeps are in orvik_r_sweep.cpp.
 *
 * A team size given by R is set by the library for its call alone
 * (orvik_internal::fit_parallel), so no changed OpenMP setting outlives a
 * routine and the binding keeps no team state.
 *
 * Thread safety: R calls these routines on its main thread. All argument
 * copies are complete before the library opens its parallel regions, and R
 * objects are made only after the library call has returned; no R API is
 * reached from a worker thread.
 */
#include "orvik_r.h"
#include "orvik_omp.h"

using namespace orvik_r;

namespace {

const binding_labels fit_omp_labels = {"orvik_fit_omp", "malloc failed"};

}  // namespace

extern "C" {

attribute_hidden SEXP C_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets, SEXP weights,
                                      SEXP vertex_weights, SEXP variant, SEXP max_iterations,
                                      SEXP epsilon, SEXP precompute) {
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights, variant,
                        max_iterations, epsilon, precompute, fit_team{true, 0}, fit_omp_labels);
}

/* The parallel one-shot fit with a team size (0: the team OpenMP offers),
   under a progress bar; R NULL when an interrupt stopped it. */
attribute_hidden SEXP C_orvik_fit_omp_threads(SEXP n_vertices, SEXP sources, SEXP targets,
                                              SEXP weights, SEXP vertex_weights, SEXP variant,
                                              SEXP max_iterations, SEXP epsilon, SEXP precompute,
                                              SEXP threads) {
    const int32_t team = read_threads(threads, fit_omp_labels);
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights, variant,
                        max_iterations, epsilon, precompute, fit_team{true, team}, fit_omp_labels);
}

/* What OpenMP offers this process: c(max_threads, num_procs, thread_limit,
   openmp), integers; openmp is 1 when the package was built with OpenMP. */
attribute_hidden SEXP C_orvik_omp_info(void) {
    SEXP info = PROTECT(Rf_allocVector(INTSXP, 4));
    INTEGER(info)[0] = omp_get_max_threads();
    INTEGER(info)[1] = omp_get_num_procs();
    INTEGER(info)[2] = omp_get_thread_limit();
#ifdef _OPENMP
    INTEGER(info)[3] = 1;
#else
    INTEGER(info)[3] = 0;
#endif
    UNPROTECT(1);
    return info;
}

} /* extern "C" */
