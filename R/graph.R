# Persistent graphs: an "orvik_graph" keeps one compiled graph record alive
# behind an external pointer, so it can be refitted in place (each refit
# continues from the values the last one left) and asked for the value of
# any vertex pair.
#
# The object is a list holding one environment (`state`), so copies of the
# R object share the handle and see the same open/closed state. A handle
# belongs to the R process that made it: after saveRDS()/save() and a
# restore its address is gone, which `state$session` detects up front and
# C_orvik_is_open backs up (for a handle saved and restored in one process).
# Not for use from several R threads (R has one).

#' Keep a graph between calls
#'
#' `orvik_graph()` builds the graph once and keeps it; `orvik_refit()` runs
#' the fit on it in place, continuing from the values the previous refit
#' left; `orvik_query()` asks for the value of vertex pairs, edges or not;
#' [orvik_edges()] and [orvik_vertices()] give the current state; `close()`
#' releases it (R also releases it when the object is garbage collected).
#'
#' A kept graph cannot be saved: after `saveRDS()`/`save()` and a restore,
#' or after `close()`, every use raises an error of class
#' `orvik_error_closed`. `orvik_graph(old)` builds a fresh one from the same
#' input.
#'
#' @inheritParams orvik_fit
#' @param x A graph in any form [orvik_fit()] accepts, or an `orvik_fit`,
#'   `orvik_graph` or `orvik_sweep` made from one.
#' @return `orvik_graph()` returns an object of class `orvik_graph`.
#'   `orvik_refit()` returns the graph invisibly, with its fit status updated.
#'   `close()` returns `NULL` invisibly.
#' @seealso [orvik_fit()] for a one-shot fit.
#' @export
#' @examples
#' g <- orvik_graph(karate)
#' orvik_refit(g, max_iter = 5)      # five passes
#' orvik_refit(g)                    # continues to convergence
#' orvik_query(g, from = c(1, 1), to = c(2, 34))   # an edge and a non-edge
#' head(orvik_edges(g))
#' close(g)
#' g
orvik_graph <- function(x, ..., variant = NULL, precompute = NULL) {
  call <- rlang::current_env()
  input <- as_orvik_input(x, ..., variant = variant, call = call)
  warn_vertex_weights(input, call)
  precompute <- resolve_precompute(precompute, input, call)
  handle <- with_size_checks(
    .Call(C_orvik_init, input$n, input$from0, input$to0, input$weights,
          input$vertex_weights, input$variant, as.integer(precompute)),
    call
  )
  state <- new.env(parent = emptyenv())
  state$handle <- handle
  state$input <- input
  state$precompute <- precompute
  state$closed <- FALSE
  state$session <- the$session
  state$refits <- 0L
  state$passes <- 0L
  state$last <- NULL
  state$interrupted <- FALSE
  structure(list(state = state), class = "orvik_graph")
}

#' @rdname orvik_graph
#' @param graph An `orvik_graph`.
#' @export
orvik_refit <- function(graph, max_iter = 100L, tol = 1e-9) {
  call <- rlang::current_env()
  state <- open_state(graph, call)
  max_iter <- check_whole(max_iter, "max_iter", call)
  tol <- check_tol(tol, call)
  # An interrupted refit leaves the graph with its last complete pass and
  # counts nothing, but the graph says from then on that its values are no
  # longer the starting ones nor those of a finished refit.
  res <- withCallingHandlers(
    interrupted_call(.Call(C_orvik_fit_obj, state$handle, max_iter, tol)),
    interrupt = function(e) state$interrupted <- TRUE
  )
  status <- fit_status(res$iterations, res$delta, max_iter, tol)
  state$interrupted <- FALSE
  state$refits <- state$refits + 1L
  state$passes <- state$passes + if (status$ran) status$passes else 0L
  state$last <- c(status, list(tol = tol, max_iter = max_iter))
  invisible(graph)
}

#' @rdname orvik_graph
#' @param from,to Vertex names or 1-based ids of the pairs, recycled to a
#'   common length.
#' @param weight Weight given to a pair that is not an edge (recycled).
#' @return `orvik_query()` returns a double vector, one value per pair: for an
#'   edge its current value, for any other pair the value the pair would
#'   take as an edge of weight `weight`, all other values held fixed.
#' @export
orvik_query <- function(graph, from, to, weight = 1, max_iter = 100L, tol = 1e-9) {
  call <- rlang::current_env()
  state <- open_state(graph, call)
  u <- query_ids(from, state$input, "from", call)
  v <- query_ids(to, state$input, "to", call)
  weight <- check_weights(weight, length(weight), "weight", "pair", call)
  # a pair that is not an edge has no reverse: only doubling can overflow
  check_effective_weights(weight, rep(-1L, length(weight)), rep(-2L, length(weight)),
                          state$input$variant, call, arg = "weight", what = "pair")
  if (!length(weight)) {
    abort_input("{.arg weight} must hold at least one number.", call = call)
  }
  max_iter <- check_whole(max_iter, "max_iter", call)
  tol <- check_tol(tol, call)
  len <- if (length(u) && length(v)) max(length(u), length(v)) else 0L
  if (len && (len %% length(u) || len %% length(v) || len %% length(weight) ||
              length(weight) > len)) {
    abort_input(c(
      "{.arg from}, {.arg to} and {.arg weight} must have lengths that recycle to one length.",
      x = "Their lengths are {length(u)}, {length(v)} and {length(weight)}."
    ), call = call)
  }
  # Said only of a query that will be answered.
  inform_unfitted(state, call)
  u <- rep_len(u, len)
  v <- rep_len(v, len)
  weight <- rep_len(weight, len)
  vapply(seq_len(len), function(i) {
    .Call(C_orvik_get_obj, state$handle, u[[i]], v[[i]], max_iter, tol, weight[[i]])
  }, numeric(1))
}

#' @rdname orvik_graph
#' @param con An `orvik_graph`.
#' @export
close.orvik_graph <- function(con, ...) {
  state <- con$state
  if (!state$closed && identical(state$session, the$session)) {
    .Call(C_orvik_close, state$handle)
  }
  state$closed <- TRUE
  invisible(NULL)
}

#' @export
orvik_edges.orvik_graph <- function(x) {
  call <- rlang::current_env()
  state <- open_state(x, call)
  res <- .Call(C_orvik_result, state$handle)
  edge_frame(state$input, res$edge_weight, res$edge_orvik)
}

#' @export
orvik_vertices.orvik_graph <- function(x) {
  call <- rlang::current_env()
  state <- open_state(x, call)
  res <- .Call(C_orvik_result, state$handle)
  vertex_frame(state$input, res$vertex_orvik, ran = state$passes > 0L || isTRUE(state$interrupted))
}

#' @export
as.data.frame.orvik_graph <- function(x, row.names = NULL, optional = FALSE, ...,
                                      what = c("edges", "vertices")) {
  what <- match.arg(what)
  frame <- if (what == "edges") orvik_edges(x) else orvik_vertices(x)
  as.data.frame(frame, row.names = row.names, optional = optional, ...)
}

#' @export
print.orvik_graph <- function(x, ...) {
  state <- x$state
  input <- state$input
  status <- if (state$closed) {
    "closed"
  } else if (!identical(state$session, the$session)) {
    "closed (made in another R process)"
  } else {
    "open"
  }
  cat(sprintf("<orvik_graph> %s, %s, %s\n", graph_size(input$n, length(input$from0)),
              variant_name(input$variant), status))
  if (state$refits > 0L) {
    cat(sprintf("%d refit%s, %d pass%s in all; last: %s\n", state$refits,
                if (state$refits == 1L) "" else "s", state$passes,
                if (state$passes == 1L) "" else "es", fit_status_line(state$last)))
  }
  if (isTRUE(state$interrupted)) {
    cat("last refit interrupted: the values are those of its last complete pass\n")
  } else if (state$refits == 0L) {
    cat("not fitted yet\n")
  }
  invisible(x)
}

open_state <- function(graph, call) {
  if (!inherits(graph, "orvik_graph")) {
    abort_input(c(
      "{.arg graph} must be an {.cls orvik_graph}.",
      x = "It is {.obj_type_friendly {graph}}.",
      i = "Make one with {.fn orvik_graph}."
    ), call = call)
  }
  state <- graph$state
  if (isTRUE(state$closed)) abort_handle_closed("was closed with {.fn close}", call)
  if (!identical(state$session, the$session)) {
    abort_closed(c(
      "This {.cls orvik_graph} was made in another R process: it was saved and restored, or sent to a worker (a {.pkg future} or {.pkg parallel} one).",
      i = "A kept graph lives only in the R process that made it; its input travels, its compiled record does not.",
      i = "Build one where it is used with {.code g <- orvik_graph(g)}, or send the graph itself (an edge list, an {.cls orvik_fit})."
    ), call = call)
  }
  # The one case the session token cannot see: saved and restored in the
  # same process, where R has reset the restored address.
  if (!.Call(C_orvik_is_open, state$handle)) {
    state$closed <- TRUE
    abort_handle_closed("was closed or restored from a saved file", call)
  }
  state
}

abort_handle_closed <- function(why, call) {
  abort_closed(c(
    paste0("This {.cls orvik_graph} ", why, "."),
    i = "Build a fresh one from the same input with {.code g <- orvik_graph(g)}."
  ), call = call)
}
