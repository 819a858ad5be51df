# Verbs for graphs people already hold as igraph or tidygraph objects: the
# fitted values in igraph's edge order, the graph with values and norms as
# attributes, and edge- and node-context verbs for tidygraph's mutate().
#
# An igraph graph reaches the fit through as_orvik_input.igraph(), whose
# edges are igraph::as_edgelist() in E(g) order, so fit$edges row e is edge
# E(g)[e] and fit$vertices row v is V(g)[v]; everything here relies on it.

#' Orvik values on igraph and tidygraph graphs
#'
#' `orvik_edge_values()` fits a graph and returns one value per edge,
#' aligned with `igraph::E(g)`. `orvik_annotate()` returns the graph itself
#' with the values as an edge attribute (`E(g)$orvik`) and the vertex norms
#' as a vertex attribute (`V(g)$orvik_norm`). `orvik_edge_value()` is for
#' \pkg{tidygraph}: called inside `mutate()` on the active edges it fits the
#' graph being mutated and returns the values of its edges, as tidygraph's
#' `centrality_edge_*()` functions do.
#'
#' Weights follow igraph's convention: the `weight` edge attribute and the
#' `weight` vertex attribute when present (`weights = NA`, `vertex_weights =
#' NA` ignore them; a string names another attribute); see [orvik_fit()].
#'
#' @param g An igraph graph (a `tbl_graph` is one), or any graph that
#'   [orvik_fit()] accepts (for `orvik_edge_values()`).
#' @param ... Passed on to [orvik_fit()]: `weights`, `vertex_weights`,
#'   `variant`, `max_iter`, `tol`, `precompute`, `parallel`.
#' @param edge_attr,vertex_attr Names of the edge and vertex attributes to set.
#' @param summary `NULL`, or a sweep of `g` run with `summaries = TRUE` (an
#'   `orvik_sweep` or [orvik_sweep_file]), its [orvik_edge_summary()] or
#'   its [orvik_vertex_summary()]: the edges' columns `sets`, `min`,
#'   `min_set`, `max`, `max_set`, `mean` and `sd` become edge attributes
#'   named `edge_attr` with `_sets`, `_min` and so on
#'   (`E(g)$orvik_max - E(g)$orvik_min` is how far each edge moves), the
#'   vertices' the same vertex attributes named `vertex_attr` with
#'   `_sets`, `_min` and so on (`V(g)$orvik_norm_min`). A sweep gives both
#'   (the edges' only when its summary file predates vertex summaries).
#'   The summary's edges must be `g`'s edges in `g`'s order (as a sweep of
#'   `g` itself has them): a summary of other edges, or of the same edges
#'   listed in another order, is an error.
#' @return `orvik_edge_values()` and `orvik_edge_value()`: a double vector,
#'   one value per edge in edge order. `orvik_annotate()`: the graph, with
#'   the attributes set.
#' @seealso [orvik_fit()] for the full edge and vertex tables; [orvik_vertex_norm()]
#'   for the norms on tidygraph's nodes.
#' @export
#' @examples
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::make_graph("Zachary")
#'   head(orvik_edge_values(g))
#'   g <- orvik_annotate(g)
#'   head(igraph::E(g)$orvik)
#'   head(igraph::V(g)$orvik_norm)
#' }
#' if (requireNamespace("tidygraph", quietly = TRUE)) {
#'   tg <- tidygraph::as_tbl_graph(igraph::make_graph("Zachary"))
#'   tg <- tidygraph::activate(tg, "edges")
#'   tg <- tidygraph::mutate(tg, orvik = orvik_edge_value())
#'   tg
#' }
orvik_edge_values <- function(g, ...) {
  orvik_fit(g, ...)$edges$value
}

#' @rdname orvik_edge_values
#' @export
orvik_annotate <- function(g, ..., edge_attr = "orvik", vertex_attr = "orvik_norm",
                           summary = NULL) {
  call <- rlang::current_env()
  need_package("igraph", "annotating igraph graphs", call)
  if (!inherits(g, "igraph")) {
    abort_input("{.arg g} must be an igraph graph, not {.obj_type_friendly {g}}.", call = call)
  }
  for (arg in c("edge_attr", "vertex_attr")) {
    v <- get(arg)
    if (!is.character(v) || length(v) != 1L || is.na(v) || !nzchar(v)) {
      abort_input("{.arg {arg}} must be a single attribute name.", call = call)
    }
  }
  fit <- orvik_fit(g, ...)
  g <- igraph::set_edge_attr(g, edge_attr, value = fit$edges$value)
  g <- igraph::set_vertex_attr(g, vertex_attr, value = fit$vertices$norm)
  if (!is.null(summary)) g <- annotate_summary(g, summary, edge_attr, vertex_attr, call)
  g
}

summary_columns <- c("sets", "min", "min_set", "max", "max_set", "mean", "sd")

# The summary's rows must be g's edges in g's order: a summary of the same
# edges listed in another order would put each edge's statistics on
# another edge. Undirected graphs compare endpoints as unordered pairs. A
# summary read from a file without its graph does not know its endpoints
# (NA): only the edge count is checked then.
check_summary_edges <- function(g, edges, call) {
  ends <- igraph::ends(g, igraph::E(g), names = FALSE)
  from <- as.integer(edges$from)
  to <- as.integer(edges$to)
  a <- ends[, 1L]
  b <- ends[, 2L]
  if (!igraph::is_directed(g)) {
    lo <- pmin(from, to)
    to <- pmax(from, to)
    from <- lo
    lo <- pmin(a, b)
    b <- pmax(a, b)
    a <- lo
  }
  bad <- which(!is.na(from) & !is.na(to) & (from != a | to != b))
  if (length(bad)) {
    e <- bad[[1L]]
    abort_input(c("{.arg summary} is not of {.arg g}'s edges in {.arg g}'s order: edge {e} of {.arg g} joins vertices {ends[e, 1L]} and {ends[e, 2L]}, the summary's edge {e} joins {edges$from[[e]]} and {edges$to[[e]]}.",
                  i = "Summarise a sweep of {.arg g} itself."),
                call = call)
  }
  invisible()
}

# The summary's statistics as edge attributes edge_attr_<column> and
# vertex attributes vertex_attr_<column>.
annotate_summary <- function(g, summary, edge_attr, vertex_attr, call) {
  edges <- vertices <- NULL
  if (inherits(summary, "orvik_edge_summary")) {
    edges <- summary
  } else if (inherits(summary, "orvik_vertex_summary")) {
    vertices <- summary
  } else {
    edges <- orvik_edge_summary(summary)
    if (has_vertex_summary(summary, call)) vertices <- orvik_vertex_summary(summary)
  }
  if (!is.null(edges) && nrow(edges) != igraph::ecount(g)) {
    abort_input("{.arg summary} has {nrow(edges)} edge{?s}, {.arg g} has {igraph::ecount(g)}.",
                call = call)
  }
  if (!is.null(vertices) && nrow(vertices) != igraph::vcount(g)) {
    abort_input("{.arg summary} has {nrow(vertices)} vert{?ex/ices}, {.arg g} has {igraph::vcount(g)}.",
                call = call)
  }
  if (!is.null(edges)) check_summary_edges(g, edges, call)
  for (col in summary_columns) {
    if (!is.null(edges)) {
      g <- igraph::set_edge_attr(g, paste0(edge_attr, "_", col), value = edges[[col]])
    }
    if (!is.null(vertices)) {
      g <- igraph::set_vertex_attr(g, paste0(vertex_attr, "_", col), value = vertices[[col]])
    }
  }
  g
}

#' @rdname orvik_edge_values
#' @export
orvik_edge_value <- function(...) {
  call <- rlang::current_env()
  need_package("tidygraph", "orvik_edge_value()", call)
  graph <- tryCatch(tidygraph::.G(), error = function(e) NULL)
  if (is.null(graph)) {
    abort_input(c(
      "{.fn orvik_edge_value} must be called inside a tidygraph verb such as {.fn mutate}.",
      i = "For an igraph graph outside tidygraph, use {.fn orvik_edge_values}."
    ), call = call)
  }
  if (!identical(tidygraph::.graph_context$active(), "edges")) {
    abort_input(c(
      "{.fn orvik_edge_value} gives one value per edge, but the nodes are active.",
      i = "Activate the edges first: {.code activate(graph, edges)}."
    ), call = call)
  }
  orvik_fit(graph, ...)$edges$value
}

#' Vertex norms on tidygraph's nodes
#'
#' `orvik_vertex_norm()` is the node-side companion of
#' [orvik_edge_value()]: called inside a \pkg{tidygraph} verb such as
#' `mutate()` on the active nodes, it fits the graph being mutated and
#' returns the fitted vertex norms, one per node in node order (the
#' `norm` column of [orvik_fit()]'s `vertices`, and `V(g)$orvik_norm` of
#' [orvik_annotate()]).
#'
#' @param ... Passed on to [orvik_fit()]: `weights`, `vertex_weights`,
#'   `variant`, `max_iter`, `tol`, `precompute`, `parallel`.
#' @return A double vector, one norm per node in node order.
#' @seealso [orvik_edge_value()] for the edges.
#' @export
#' @examples
#' if (requireNamespace("tidygraph", quietly = TRUE)) {
#'   tg <- tidygraph::as_tbl_graph(igraph::make_graph("Zachary"))
#'   tg <- tidygraph::mutate(tidygraph::activate(tg, "nodes"), norm = orvik_vertex_norm())
#'   tg
#' }
orvik_vertex_norm <- function(...) {
  call <- rlang::current_env()
  need_package("tidygraph", "orvik_vertex_norm()", call)
  graph <- tryCatch(tidygraph::.G(), error = function(e) NULL)
  if (is.null(graph)) {
    abort_input(c(
      "{.fn orvik_vertex_norm} must be called inside a tidygraph verb such as {.fn mutate}.",
      i = "For an igraph graph outside tidygraph, use {.code orvik_fit(g)$vertices$norm} or {.fn orvik_annotate}."
    ), call = call)
  }
  if (!identical(tidygraph::.graph_context$active(), "nodes")) {
    abort_input(c(
      "{.fn orvik_vertex_norm} gives one norm per node, but the edges are active.",
      i = "Activate the nodes first: {.code activate(graph, nodes)}."
    ), call = call)
  }
  orvik_fit(graph, ...)$vertices$norm
}
