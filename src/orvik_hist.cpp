// Placeholder so that everything links; replaced by the real implementation.
#include "orvik.h"

extern "C" {
void orvik_hist_init(orvik_hist_t *hist, size_t hint) { }
void orvik_hist_free(orvik_hist_t *hist) { }
void orvik_hist_add(orvik_hist_t *hist, double value) { }
void orvik_hist_add_count(orvik_hist_t *hist, double value, int64_t count) { }
double *orvik_hist_flatten(const orvik_hist_t *hist, int32_t *length) { return 0; }
orvik_hist_pair_t *orvik_hist_pairs(const orvik_hist_t *hist, int32_t *n_pairs) { return 0; }
orvik_hist_pair_t *orvik_hist_flat_to_pairs(const double *flat, int32_t length, int32_t *n_pairs) { return 0; }
}
