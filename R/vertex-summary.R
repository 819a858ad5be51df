# Per-vertex summaries of a sweep: orvik_vertex_summary(), the norms'
# counterpart of orvik_edge_summary() (edge-summary.R), read from the same
# records: a sweep's summary holds the edges' records and then the
# vertices'.
#
# Invariants: the statistics are the library's, made from the vertices'
# run of records as the edges' are; summaries of a file of the first
# version have no vertex records, which is an error here, never a frame
# of NA.

#' Per-vertex summaries of a sweep
#'
#' For every vertex of the graph, what a sweep run with `summaries = TRUE`
#' gathered about its norm (the `norm` of [orvik_fit()]'s `vertices`) over
#' the deletion sets (Delta) or tuples (Nabla) whose fit gave it one: in
#' how many sets the vertex has a norm, its smallest and largest norm and
#' the first set giving each, and its mean and standard deviation.
#'
#' A Delta set gives no norm to the vertices it deletes, and a set that
#' leaves no edge is not fitted, so it gives none at all; a Nabla tuple
#' gives every vertex a norm. The norm of a set is the one its fit leaves,
#' as `orvik_fit()` on the set's graph reports it: the induced subgraph of
#' the surviving vertices (Delta), or the whole graph with the tuple's
#' vertex weights (Nabla). The figures follow the rule of
#' [orvik_edge_summary()] exactly (exact sums, rounded once), so they have
#' the same bits at every thread count, shard count and merge order, in
#' memory and on disk.
#'
#' @param x An `orvik_sweep` made with `summaries = TRUE`, or the
#'   [orvik_sweep_file] such a sweep wrote with `dir`.
#' @param names Give vertex names for the sets instead of ids when the
#'   graph has them.
#' @return A data frame of class `orvik_vertex_summary`, one row per
#'   vertex in the order of `igraph::V(g)`: `vertex` (1-based), `name` (the
#'   vertex's name, `NA` without names), `sets`, `min`, `min_set`, `max`,
#'   `max_set`, `mean`, `sd`, and `min_vertices`, `max_vertices`: the
#'   vertices of the first set giving the minimum and the maximum,
#'   separated by ", " (in tuple order for Nabla). Columns a vertex has no
#'   norm for are `NA`. A file-backed result opened with
#'   [orvik_sweep_file()] does not know its graph: its `name` and vertex
#'   columns are `NA`. Summary files written before vertex summaries
#'   existed have none: that is an error. [orvik_annotate()] puts the
#'   columns on an igraph graph's vertices.
#' @seealso [orvik_edge_summary()], [orvik_delta()] (argument `summaries`).
#' @export
#' @examples
#' d <- orvik_delta(kite, k = 1, summaries = TRUE)
#' s <- orvik_vertex_summary(d)
#' s[order(s$min - s$max), c("name", "min", "max", "min_vertices")]
orvik_vertex_summary <- function(x, names = TRUE) {
  call <- rlang::current_env()
  names <- check_flag(names, "names", call)
  parts <- sweep_summary_records(x, call)
  if (parts$n == 0L) {
    abort_argument(c("These summaries have no vertex part.",
                     i = "Summary files of the first version keep the edges only; run the sweep again to have the vertices'."),
                   call = call)
  }
  stats <- .Call(C_orvik_summary_stats, parts$records, as.integer(parts$m),
                 as.integer(parts$n))
  input <- x$input
  label <- function(ids) {
    if (is.null(input)) return(rep(NA_character_, length(ids)))
    if (names && !is.null(input$vertex_names)) input$vertex_names[ids] else as.character(ids)
  }
  vertex_names <- if (is.null(input) || is.null(input$vertex_names)) {
    rep(NA_character_, parts$n)
  } else {
    as.character(input$vertex_names)
  }
  out <- data.frame(
    vertex = seq_len(parts$n), name = vertex_names,
    sets = stats$sets, min = stats$min, min_set = stats$min_set,
    max = stats$max, max_set = stats$max_set, mean = stats$mean, sd = stats$sd,
    stringsAsFactors = FALSE
  )
  out$min_vertices <- extreme_set_labels(x, input, stats$min_set, label)
  out$max_vertices <- extreme_set_labels(x, input, stats$max_set, label)
  structure(out, class = c("orvik_vertex_summary", "data.frame"),
            kind = x$kind, k = x$k)
}

# Whether the summaries of x have a vertex part (FALSE for a first-version
# file); an error when x has no summaries at all.
has_vertex_summary <- function(x, call) {
  sweep_summary_records(x, call)$n > 0L
}

# What print() and summary() say of a sweep's summaries; NULL without.
summaries_words <- function(x) {
  if (is.null(x$summary)) return(NULL)
  "per edge and per vertex norm (orvik_edge_summary(), orvik_vertex_summary())"
}
