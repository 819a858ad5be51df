# Defaults chosen from the graph: whether to precompute common neighbours,
# and the notes a user should see about a graph before its values are read.

# Precomputing keeps two 32-bit edge ids per common-neighbour pair and one
# 32-bit offset per edge. The pairs of an edge are at most the smaller
# degree of its endpoints (degrees of the undirected graph, which bound the
# runs of every variant), and the library counts them in 32 bits.
precompute_bytes <- function(input) {
  m <- length(input$from0)
  if (!m) return(list(bytes = 0, pairs = 0))
  # Degrees over the vertices that have edges only: n may be far larger
  # than m, and an n-long vector is what the size checks refuse.
  ends <- c(input$from0, input$to0)
  slot <- match(ends, unique(ends))
  deg <- tabulate(slot)
  pairs <- sum(pmin(as.double(deg[slot[seq_len(m)]]), deg[slot[m + seq_len(m)]]))
  list(bytes = 8 * pairs + 4 * (m + 1), pairs = pairs)
}

precompute_budget <- function() {
  budget <- getOption("orvik.precompute_budget", 256 * 2^20)
  if (!is.numeric(budget) || length(budget) != 1L || is.na(budget) || budget < 0) 256 * 2^20 else budget
}

#' Precompute common neighbours automatically
#'
#' Internal: `precompute = NULL` precomputes when the bound on the
#' common-neighbour pairs fits the budget (option
#' `orvik.precompute_budget`, in bytes, 256 MB by default); `TRUE` and
#' `FALSE` force it. Values are the same either way.
#' @noRd
resolve_precompute <- function(precompute, input, call) {
  if (!is.null(precompute)) return(check_flag(precompute, "precompute", call))
  need <- precompute_bytes(input)
  need$pairs <= pair_limit() && need$bytes <= precompute_budget()
}

# Vertex weights at or below zero are legal but leave the values of the
# edges at those vertices at 0 (a norm that is not positive ends the
# division), which is rarely what was meant.
warn_vertex_weights <- function(input, call) {
  w <- input$vertex_weights
  if (is.null(w)) return(invisible())
  bad <- which(w <= 0)
  if (length(bad)) {
    shown <- vertex_labels(input, head(bad, 5) - 1L)
    cli::cli_warn(c(
      "{length(bad)} vert{?ex has/ices have} a weight of 0 or less: {.val {shown}}{if (length(bad) > 5) ', ...'}.",
      i = "The norm of such a vertex can fall to 0 or below, and the values of its edges are then 0."
    ), class = c("orvik_warning_vertex_weight", "orvik_warning"), call = call)
  }
  invisible()
}

# Notes said once per session, by name.
notes_given <- new.env(parent = emptyenv())

# A sweep with k >= 1 on a graph that carries vertex weights of its own: the
# sweep does not use them (check_sweep_vertex_weights() says why), and a
# loop of sweeps should hear it once.
inform_sweep_ignores_vertex_weights <- function(label, why, call) {
  if (isTRUE(notes_given$sweep_vertex_weights)) return(invisible())
  notes_given$sweep_vertex_weights <- TRUE
  cli::cli_inform(c(
    "!" = "The graph's vertex weights take no part in a {label} sweep with {.code k} of 1 or more.",
    i = why,
    i = "It is shown once per session; for an igraph graph or an edge list, {.code vertex_weights = NA} leaves the weights aside without it."
  ), class = c("orvik_message_vertex_weights", "orvik_message"), call = call)
  invisible()
}

# orvik_query() on a kept graph before any refit: edge values are still
# their starting value 1 and norms 0, so every answer is a placeholder.
# Said once per graph: a loop of queries should not repeat it.
inform_unfitted <- function(state, call) {
  if (state$refits == 0L && !isTRUE(state$interrupted) && !isTRUE(state$told_unfitted)) {
    state$told_unfitted <- TRUE
    cli::cli_inform(c(
      "!" = "This {.cls orvik_graph} has not been fitted yet: the answers are starting values, not fitted ones.",
      i = "Run {.code orvik_refit(graph)} first."
    ), class = c("orvik_message_unfitted", "orvik_message"), call = call)
  }
  invisible()
}
