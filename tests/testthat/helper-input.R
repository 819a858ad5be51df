# Shared by the test files: a hand-made "orvik_input" from 1-based ids,
# for tests that call the internal drivers without the input conversion.
make_input <- function(n, from, to, weights = NULL, vertex_weights = NULL,
                       variant = 0L) {
  structure(list(n = as.integer(n), from0 = as.integer(from) - 1L,
                 to0 = as.integer(to) - 1L, weights = weights,
                 vertex_weights = vertex_weights, variant = as.integer(variant),
                 vertex_names = NULL, directed = variant != 0L),
            class = "orvik_input")
}
