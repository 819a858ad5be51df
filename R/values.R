# The help topics that say what the numbers are: the orvik value and vertex
# norm (as the fit passes in src/orvik_graph.cpp compute them), how to read
# the sweeps' histograms, and the print methods.

#' What orvik values and vertex norms are
#'
#' The **orvik value** \eqn{X_{uv}} of an edge is a self-consistent,
#' normalised overlap of its two endpoints: the weighted values of the edges
#' they share common neighbours through, plus the edge itself and the two
#' vertex weights, divided by the product of the endpoints' **vertex
#' norms** \eqn{N_u N_v}. A vertex's norm is the square root of its weight
#' term plus the weighted values of all its edges. Values start at 1 and
#' both formulas are applied in turn, every pass reading the previous pass's
#' values, until no value changes by more than `tol`.
#'
#' With \eqn{\omega_x} the weight of vertex \eqn{x} (1 by default),
#' \eqn{W_e} the effective weight of edge \eqn{e} (twice its weight when
#' undirected; under `"directed"` its weight plus that of the reverse edge,
#' if any; its weight under `"forward"` and `"backward"`) and
#' \eqn{N(x)} the neighbours of \eqn{x} as the variant reads them, one pass
#' computes
#' \deqn{N_x = \sqrt{4\omega_x + \sum_{y \in N(x)} W_{xy} X_{xy}}}{N_x = sqrt(4 w_x + sum_{y in N(x)} W_xy X_xy)}
#' and then, for every edge \eqn{uv},
#' \deqn{X_{uv} \leftarrow \frac{4\omega_u + 4\omega_v + 2 W_{uv} X_{uv} + \sum_{z \in N(u) \cap N(v)} (W_{uz} X_{uz} + W_{vz} X_{vz})}{N_u N_v}}{X_uv <- (4 w_u + 4 w_v + 2 W_uv X_uv + sum_{z in N(u) & N(v)} (W_uz X_uz + W_vz X_vz)) / (N_u N_v)}
#' The one-sided variants (`"forward"`, `"backward"`) use \eqn{4\omega_u +
#' W_{uv} X_{uv}} for the edge's own terms, \eqn{u} its source. An edge
#' whose endpoints' norms multiply to 0 or less (or to `NaN`, as a
#' negative vertex weight can make them) gets the value 0. A lone edge
#' of weight 1 between vertices of weight 1 has value 2; shared neighbours
#' through strong edges raise a value, and a bridge between two groups has
#' a low one.
#'
#' @section Reading the sweeps:
#' A **Delta** (\eqn{\Delta}) histogram counts, for every set of `k`
#' vertices, the value of every edge left after deleting them and refitting:
#' `sum(count)` is the number of sets times the edges that survive each. Its
#' spread says how far values move when vertices go; a value far from the
#' rest belongs to deletions that cut the graph's structure.
#' A **Nabla** (\eqn{\nabla}) histogram counts, for every ordered `k`-tuple,
#' the values of all edges after the tuple's vertices get distinct position
#' weights and the whole graph is refitted: it shows how strongly singling
#' out vertices reshapes the values.
#' In both, values are counted exactly (two values share a row only when
#' they are the same double), so a high count means the same fit arose
#' again and again: symmetric vertices (interchangeable ones, such as the
#' leaves of a star) give identical subgraphs. [summary.orvik_sweep()] lists
#' the most repeated values, [quantile.orvik_sweep()] the weighted
#' quantiles, and [plot.orvik_sweep()] draws the distribution.
#'
#' @seealso [orvik_fit()], [orvik_delta()].
#' @name orvik_values
#' @examples
#' # a lone edge: (4 + 4 + 2 * 2 * X) / (4 + 2 * X) has the fixed point 2
#' orvik_fit(2, from = 1, to = 2)$edges$value
#' # the norms of the fit satisfy the formula above
#' fit <- orvik_fit(kite)
#' x <- 1
#' at_x <- fit$edges$from == fit$vertices$vertex[x] | fit$edges$to == fit$vertices$vertex[x]
#' all.equal(fit$vertices$norm[x],
#'           sqrt(4 + sum(fit$edges$effective_weight[at_x] * fit$edges$value[at_x])))
NULL

#' Printing fits, graphs, sweeps and histograms
#'
#' The print methods show a short header (sizes, variant, how the fit
#' converged or how many sets a sweep fitted) and then the first rows of
#' the main table: a fit's edges, a sweep's or histogram's distinct values
#' with their counts. `n` sets how many rows are shown; `n = 0` shows the
#' header alone. Every edge value, quantile and mean prints as the shortest
#' text that reads back to the very same double (at most 17 significant
#' digits), so two values print alike only when they are the same double:
#' `2` and `2.0000000000000004` are two rows and look it. [summary()] gives
#' the quantiles and the most repeated values instead.
#'
#' @param x An `orvik_fit`, `orvik_sweep` or `orvik_histogram`.
#' @param n Number of table rows to show.
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @name orvik_print
#' @aliases print.orvik_fit print.orvik_sweep print.orvik_histogram
#' @usage
#' \method{print}{orvik_fit}(x, ..., n = 6L)
#'
#' \method{print}{orvik_sweep}(x, ..., n = 6L)
#'
#' \method{print}{orvik_histogram}(x, ..., n = 6L)
#' @examples
#' print(orvik_fit(kite), n = 3)
#' print(orvik_delta(kite, k = 1), n = 2)
NULL
