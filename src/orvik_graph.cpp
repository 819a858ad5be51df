// Placeholder so that everything links; replaced by the real implementation.
#include "orvik.h"

extern "C" {
orvik_graph_t *orvik_init_graph(int32_t n_vertices, int32_t n_edges, int32_t *sources, int32_t *targets, double *weights, double *vertex_weights, int32_t variant, int32_t precompute) { return 0; }
void orvik_free_graph(orvik_graph_t *graph) { }
void orvik_fit(orvik_graph_t *graph, int32_t max_iterations, double epsilon, int32_t *iterations, double *delta) { }
double orvik_get(orvik_graph_t *graph, int32_t u, int32_t v, int32_t max_iterations, double epsilon, double weight) { return 0; }
void orvik_fit_omp(orvik_graph_t *graph, int32_t max_iterations, double epsilon, int32_t *iterations, double *delta) { }
}
