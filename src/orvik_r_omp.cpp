/*
 * orvik_r_omp.cpp - the parallel .Call routines of orvik.graph: the
 * one-shot parallel fit and the two parallel sweeps.
 *
 * They marshal and check their arguments exactly as the serial routines do
 * (orvik_r_util.h), but lay the sweep results out in their own way: the
 * histogram is R NULL when there is none, the multisets matrix has one
 * column per subgraph or tuple, and the count is a double.
 *
 * Thread safety: R calls these routines on its main thread. All argument
 * copies are complete before the library opens its parallel regions, and R
 * objects are made only after the library call has returned; no R API is
 * reached from a worker thread.
 */
#include "orvik_r_util.h"

namespace {

const binding_labels fit_omp_labels = {"orvik_fit_omp", "malloc failed"};
const sweep_routine delta_omp_routine = {
    &delta_family, {"orvik_delta_fit_omp", "malloc failed"}};
const sweep_routine nabla_omp_routine = {
    &nabla_family, {"orvik_nabla_fit_omp", "malloc failed"}};

SEXP build_parallel_sweep_list(void *data)
{
    const sweep_outcome *sweep =
        static_cast<const sweep_outcome *>(data);
    const char *const names[] = {"histogram", "multisets", sweep->count_name};
    SEXP list = PROTECT(alloc_named_list(names, 3));
    if (sweep->owned.pairs != nullptr)
        SET_VECTOR_ELT(list, 0, pairs_to_data_frame(
            static_cast<const orvik_hist_pair_t *>(sweep->owned.pairs), sweep->n_pairs));
    SET_VECTOR_ELT(list, 2, Rf_ScalarReal(static_cast<double>(sweep->count)));
    if (sweep->keep_multisets && sweep->owned.multisets != nullptr && sweep->count > 0) {
        /* the limits were checked before the sweep: m * count <= 2^31 - 1 */
        const R_xlen_t values = static_cast<R_xlen_t>(sweep->count) * sweep->n_edges;
        SEXP matrix = PROTECT(copy_double_vector(sweep->owned.multisets, values));
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
        INTEGER(dim)[0] = sweep->n_edges;
        INTEGER(dim)[1] = static_cast<int32_t>(sweep->count);
        Rf_setAttrib(matrix, R_DimSymbol, dim);
        SET_VECTOR_ELT(list, 1, matrix);
        UNPROTECT(2);
    }
    UNPROTECT(1);
    return list;
}

const sweep_layout parallel_layout = {true, build_parallel_sweep_list};

} // namespace

extern "C" {

attribute_hidden SEXP C_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                      SEXP weights, SEXP vertex_weights, SEXP variant,
                                      SEXP max_iterations, SEXP epsilon, SEXP precompute)
{
    return one_shot_fit(n_vertices, sources, targets, weights, vertex_weights,
                        variant, max_iterations, epsilon, precompute,
                        orvik_fit_omp_progress, fit_omp_labels);
}

attribute_hidden SEXP C_delta_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                            SEXP weights, SEXP vertex_weights, SEXP k,
                                            SEXP variant, SEXP max_iterations,
                                            SEXP epsilon, SEXP n_samples, SEXP seed,
                                            SEXP precompute, SEXP keep_multisets,
                                            SEXP compute_histogram)
{
    return whole_sweep(delta_omp_routine, parallel_layout,
                       n_vertices, sources, targets, weights, vertex_weights,
                       k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

attribute_hidden SEXP C_nabla_orvik_fit_omp(SEXP n_vertices, SEXP sources, SEXP targets,
                                            SEXP weights, SEXP vertex_weights, SEXP k,
                                            SEXP variant, SEXP max_iterations,
                                            SEXP epsilon, SEXP n_samples, SEXP seed,
                                            SEXP precompute, SEXP keep_multisets,
                                            SEXP compute_histogram)
{
    return whole_sweep(nabla_omp_routine, parallel_layout,
                       n_vertices, sources, targets, weights, vertex_weights,
                       k, variant, max_iterations, epsilon, n_samples, seed,
                       precompute, keep_multisets, compute_histogram);
}

} /* extern "C" */
