/* Compiles the public header as strict C11: every declaration must be C. */
#include "orvik.h"

#include <assert.h>

static_assert(sizeof(orvik_hist_pair_t) == 2 * sizeof(uint64_t), "a pair is two 64-bit words");

int orvik_header_c_probe(void);
int orvik_header_c_probe(void) {
    orvik_fit_fn fit = orvik_fit;
    orvik_graph_t *g = 0;
    return (fit != 0) + (g == 0) + ORVIK_UNDIRECTED + ORVIK_BACKWARD;
}
