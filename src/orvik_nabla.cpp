// Placeholder so that everything links; replaced by the real implementation.
#include "orvik.h"

extern "C" {
int64_t orvik_nabla_perm_count(int32_t n, int32_t k) { return 0; }
double *orvik_nabla_fit_impl_flat( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets, int64_t *num_tuples, orvik_fit_fn fit, int32_t offset, int32_t stride) { return 0; }
double *orvik_nabla_fit_flat( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets, int64_t *num_tuples) { return 0; }
double *orvik_nabla_fit_strided_flat( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets, int64_t *num_tuples, int32_t offset, int32_t stride) { return 0; }
orvik_hist_pair_t *orvik_nabla_fit( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *n_pairs, int32_t keep_multisets, double **multisets, int64_t *num_tuples) { return 0; }
double *orvik_nabla_fit_omp_strided_flat( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *hist_size, int32_t keep_multisets, double **multisets, int64_t *num_tuples, int32_t offset, int32_t stride) { return 0; }
orvik_hist_pair_t *orvik_nabla_fit_omp_strided( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *n_pairs, int32_t keep_multisets, double **multisets, int64_t *num_tuples, int32_t offset, int32_t stride) { return 0; }
orvik_hist_pair_t *orvik_nabla_fit_omp( orvik_graph_t *graph, int32_t k, int32_t max_iterations, double epsilon, int32_t n_samples, int32_t seed, int32_t *n_pairs, int32_t keep_multisets, double **multisets, int64_t *num_tuples) { return 0; }
}
