# One-shot fits: orvik_fit() converts the input once, runs the serial or the
# parallel fit routine and wraps the result list as an "orvik_fit" object
# whose edges and vertices are base data frames in input order, so values
# attach back to the user's own graph row by row.
#
# The serial and the parallel fit give identical values; `parallel` only
# chooses the routine.

#' Fit orvik values to the edges of a graph
#'
#' Runs the fixed-point iteration on a graph and returns the value of every
#' edge and the norm of every vertex (see [orvik_values] for what they
#' mean). In an edge-list data frame, columns named `from` and `to` (or
#' `source` and `target`) are the endpoints wherever they stand; without
#' such a pair the first two columns are. An igraph graph's `weight` edge
#' and vertex attributes are its edge and vertex weights unless `weights =
#' NA` or `vertex_weights = NA`.
#'
#' @section Inputs:
#' * **igraph graph** (a tidygraph `tbl_graph` too): its vertices and edges
#'   in igraph's order. Edge weights follow igraph's rule: the `weight` edge
#'   attribute when there is one, `weights = "attr"` to use another
#'   attribute, `weights = NA` to ignore it, or a numeric vector. Vertex weights likewise: the `weight` vertex attribute when
#'   there is one, `vertex_weights = "attr"` to use another attribute,
#'   `vertex_weights = NA` to ignore it, or a numeric vector. Directed graphs
#'   default to the `"directed"` variant. See [orvik_edge_values()] and
#'   [orvik_annotate()] to get the results back onto the graph.
#' * **edge-list data frame** (or tibble): the columns `from` and `to` when
#'   both are there, else `source` and `target` when both are there,
#'   otherwise the first two columns, are the endpoints (1-based ids in
#'   both, or vertex names in both: a column of ids beside a column of names
#'   is refused, and so is a `weight` or `year` column among the first two
#'   when no pair is named, with class `orvik_error_columns`); a column
#'   `weight` holds edge weights
#'   (`weights = "col"` names another, `weights = NA` ignores it). Without
#'   `vertices`, named endpoints define the vertices in order of first
#'   appearance (sources first) and numeric ids run from 1 to the largest id
#'   (or to `n`). A `vertices` data frame fixes the vertex set and its order,
#'   isolated vertices included: its first column identifies the vertices and
#'   a column `weight` holds vertex weights (`vertex_weights = "col"` names
#'   another, `vertex_weights = NA` ignores it). The edge and vertex tables
#'   of the result are tibbles when the edge list is one.
#' * **two-column matrix**: 1-based ids (numeric) or vertex names (character).
#' * **sparse adjacency matrix** from \pkg{Matrix}: a symmetric matrix gives an
#'   undirected graph (one edge per entry on or above the diagonal), any other
#'   a directed one (one edge per stored non-zero entry), in row-major order;
#'   numeric entries are the edge weights (`weights = NA` ignores them).
#'   Symmetry is tested exactly, since a tolerance would drop entries whose
#'   weights differ; a matrix symmetric but for rounding (relative
#'   differences below `sqrt(.Machine$double.eps)`) is read as directed with
#'   a warning of class `orvik_warning_nearly_symmetric`.
#' * **plain** `orvik_fit(n, from, to)`: a vertex count and two vectors of
#'   1-based ids.
#' * an `orvik_fit` or `orvik_graph` object: refits the same graph.
#'
#' @section Variants:
#' `"undirected"` reads every edge both ways; `"directed"` reads each edge as
#' given and joins a mutual pair into one tie; `"forward"` follows successors
#' only and `"backward"` predecessors only. The default follows the input:
#' `"directed"` for a directed igraph graph or a non-symmetric adjacency
#' matrix, `"undirected"` otherwise.
#'
#' @param x The graph (see Inputs).
#' @param ... Input-specific arguments: `weights` (edge weights), `vertex_weights`
#'   (one finite weight per vertex), `vertices` (data frames), `n` (vertex
#'   count for numeric ids), and `from`, `to` for the plain form.
#' @param variant How edge direction is read: `"undirected"`, `"directed"`,
#'   `"forward"` or `"backward"`; `NULL` follows the input.
#' @param max_iter Largest number of passes.
#' @param tol The fit has converged when the largest change of an edge value
#'   in a pass falls below `tol`.
#' @param precompute Precompute the common neighbours of every edge once:
#'   faster passes for more memory. `NULL` (the default) precomputes when
#'   the common-neighbour pairs, bounded by the sum over the edges of the
#'   smaller endpoint degree at 8 bytes a pair, fit in 256 MB (option
#'   `orvik.precompute_budget`, in bytes); `TRUE` or `FALSE` force it.
#'   Values are the same either way, bit for bit.
#' @param parallel Use the multi-threaded fit (OpenMP). Values are identical
#'   to the serial fit.
#' @param threads Number of threads when `parallel = TRUE`: `NULL` for the
#'   default of [orvik_threads()] (all that OpenMP offers unless set), or a
#'   whole number from 1 to 1024. Given without `parallel = TRUE` it warns
#'   (class `orvik_warning_threads`) and the fit runs serially.
#' @return An object of class `orvik_fit`, a list with
#'   \describe{
#'   \item{edges}{data frame, one row per input edge in input order: `from`,
#'     `to` (vertex names or 1-based ids), `weight` (the edge weight, 1 when
#'     none was given), `effective_weight` (the weight the fit uses under the
#'     variant) and `value` (the edge's orvik value).}
#'   \item{vertices}{data frame, one row per vertex: `vertex`, `weight` and
#'     `norm`.}
#'   \item{n, m, variant}{vertex and edge counts, variant name.}
#'   \item{converged, passes, delta}{whether the fit converged, the number of
#'     the converging pass (1-based; `max_iter` when it did not converge) and
#'     the largest change of the last pass.}
#'   }
#'   and the settings used.
#' @seealso [orvik_graph()] to keep a graph and refit it in place;
#'   [orvik_delta()] and [orvik_nabla()] for the sweeps.
#' @export
#' @examples
#' fit <- orvik_fit(karate)
#' fit
#' head(fit$edges[order(-fit$edges$value), ])
#'
#' # plain form: a triangle
#' orvik_fit(3, from = c(1, 2, 1), to = c(2, 3, 3))$edges
#'
#' # named vertices, isolated ones included
#' flo <- orvik_fit(florentine$edges, vertices = florentine$vertices)
#' flo$vertices
#'
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   g <- igraph::make_graph("Zachary")
#'   igraph::E(g)$orvik <- orvik_fit(g)$edges$value
#' }
orvik_fit <- function(x, ...) {
  UseMethod("orvik_fit")
}

#' @rdname orvik_fit
#' @export
orvik_fit.default <- function(x, ..., variant = NULL, max_iter = 100L, tol = 1e-9,
                              precompute = NULL, parallel = FALSE, threads = NULL) {
  call <- rlang::current_env()
  input <- as_orvik_input(x, ..., variant = variant, call = call)
  warn_vertex_weights(input, call)
  opts <- check_fit_options(max_iter, tol, resolve_precompute(precompute, input, call),
                            parallel, call)
  warn_serial_threads(threads, opts$parallel, call)
  opts$threads <- resolve_threads(threads, call)
  raw <- with_size_checks(run_fit(input, opts), call)
  new_orvik_fit(raw, input, opts)
}

run_fit <- function(input, opts) {
  precompute <- as.integer(opts$precompute)
  interrupted_call(if (opts$parallel) {
    .Call(C_orvik_fit_omp_threads, input$n, input$from0, input$to0, input$weights,
          input$vertex_weights, input$variant, opts$max_iter, opts$tol, precompute,
          if (is.null(opts$threads)) 0L else opts$threads)
  } else {
    .Call(C_orvik_fit, input$n, input$from0, input$to0, input$weights,
          input$vertex_weights, input$variant, opts$max_iter, opts$tol, precompute)
  })
}

new_orvik_fit <- function(raw, input, opts) {
  status <- fit_status(raw$iterations, raw$delta, opts$max_iter, opts$tol)
  structure(c(
    list(
      edges = edge_frame(input, raw$edge_weight, raw$edge_orvik),
      vertices = vertex_frame(input, raw$vertex_orvik, status$ran)
    ),
    list(n = input$n, m = length(input$from0), variant = variant_name(input$variant)),
    status,
    list(max_iter = opts$max_iter, tol = opts$tol, precompute = opts$precompute,
         parallel = opts$parallel, input = input)
  ), class = "orvik_fit")
}

# The fit reports the 0-based index of the converging pass, or max_iter when
# it ran out of passes; no pass at all runs when max_iter is 0.
fit_status <- function(iterations, delta, max_iter, tol) {
  converged <- max_iter > 0L && iterations < max_iter
  list(converged = converged,
       passes = if (converged) iterations + 1L else as.integer(max_iter),
       delta = delta,
       ran = max_iter > 0L)
}

edge_frame <- function(input, effective_weight, value) {
  as_input_frame(input, data.frame(
    from = vertex_labels(input, input$from0),
    to = vertex_labels(input, input$to0),
    weight = input$weights %||% rep(1, length(input$from0)),
    effective_weight = effective_weight,
    value = value,
    stringsAsFactors = FALSE
  ))
}

vertex_frame <- function(input, norm, ran = TRUE) {
  # Norms are set by the first pass; before it there is nothing to report.
  if (!ran) norm <- rep(NA_real_, input$n)
  as_input_frame(input, data.frame(
    vertex = vertex_labels(input),
    weight = input$vertex_weights %||% rep(1, input$n),
    norm = norm,
    stringsAsFactors = FALSE
  ))
}

fit_status_line <- function(x) {
  if (!isTRUE(x$ran)) {
    return("not fitted (max_iter = 0)")
  }
  if (x$converged) {
    sprintf("converged on pass %d (last change %s < tol %s)", x$passes,
            format(x$delta, digits = 3), format(x$tol, digits = 3))
  } else {
    sprintf("not converged after %d passes (last change %s, tol %s)", x$passes,
            format(x$delta, digits = 3), format(x$tol, digits = 3))
  }
}

#' @export
print.orvik_fit <- function(x, ..., n = 6L) {
  n <- check_whole(n, "n", rlang::current_env())
  cat(sprintf("<orvik_fit> %s, %s\n", graph_size(x$n, x$m), x$variant))
  cat(fit_status_line(x), "\n", sep = "")
  if (x$m > 0L && n > 0L) {
    shown <- min(n, x$m)
    cat(sprintf("edges (%s of %s):\n", if (shown < x$m) paste("first", shown) else "all",
                big_number(x$m)))
    print(with_exact_values(head(x$edges, shown), "value"), row.names = FALSE)
  }
  invisible(x)
}

#' Summaries of a fit
#'
#' @param object An `orvik_fit`.
#' @param n Number of strongest and weakest edges to list.
#' @param ... Ignored.
#' @return A `summary.orvik_fit` object: the fit's header fields, the
#'   quantiles of edge values and vertex norms, and the `n` strongest and
#'   weakest edges.
#' @export
#' @examples
#' summary(orvik_fit(karate))
summary.orvik_fit <- function(object, n = 5L, ...) {
  n <- check_whole(n, "n", rlang::current_env())
  edges <- object$edges
  by_value <- order(edges$value, decreasing = TRUE)
  structure(list(
    header = object[c("n", "m", "variant", "converged", "passes", "delta", "tol", "ran")],
    values = if (nrow(edges)) quantile(edges$value, names = TRUE, na.rm = TRUE),
    norms = if (object$n > 0L && object$ran) quantile(object$vertices$norm, na.rm = TRUE),
    strongest = head(edges[by_value, , drop = FALSE], n),
    weakest = head(edges[rev(by_value), , drop = FALSE], n)
  ), class = "summary.orvik_fit")
}

#' @export
print.summary.orvik_fit <- function(x, ...) {
  h <- x$header
  cat(sprintf("orvik fit: %s, %s\n", graph_size(h$n, h$m), h$variant))
  cat(fit_status_line(h), "\n", sep = "")
  if (!is.null(x$values)) {
    cat("\nedge values:\n")
    print_exact_named(x$values)
  }
  if (!is.null(x$norms)) {
    cat("\nvertex norms:\n")
    print_exact_named(x$norms)
  }
  if (nrow(x$strongest)) {
    cat("\nstrongest edges:\n")
    print(with_exact_values(x$strongest, "value"), row.names = FALSE)
    cat("\nweakest edges:\n")
    print(with_exact_values(x$weakest, "value"), row.names = FALSE)
  }
  invisible(x)
}

#' Plot a fit
#'
#' `type = "values"` draws the distribution of the edge values (base
#' graphics); `type = "graph"` draws the graph with edge widths growing with
#' the values (needs \pkg{igraph}).
#'
#' @param x An `orvik_fit`.
#' @param type `"values"` or `"graph"`.
#' @param ... Passed on to [graphics::hist()] or igraph's plot method; they
#'   replace the defaults (`main`, `xlab`, `breaks`, ...).
#' @return `x`, invisibly.
#' @export
#' @examples
#' fit <- orvik_fit(karate)
#' plot(fit)
#' if (requireNamespace("igraph", quietly = TRUE)) plot(fit, type = "graph")
plot.orvik_fit <- function(x, type = c("values", "graph"), ...) {
  type <- match.arg(type)
  dots <- list(...)
  if (type == "values") {
    values <- x$edges$value[is.finite(x$edges$value)]
    if (!length(values)) {
      graphics::plot.new()
      title(main = dots$main %||% "Edge values", sub = "no edge values to show")
      return(invisible(x))
    }
    plot_with(hist, values, list(
      main = "Edge values", xlab = "orvik value", ylab = "edges",
      breaks = if (length(unique(values)) > 1L) "Sturges" else 1L
    ), dots)
  } else {
    need_package("igraph", "drawing the graph", rlang::current_env())
    g <- igraph::graph_from_data_frame(
      data.frame(from = x$edges$from, to = x$edges$to),
      directed = variant_table()$directed[[match(x$variant, variant_table()$name)]],
      vertices = data.frame(name = x$vertices$vertex)
    )
    v <- x$edges$value
    fin <- is.finite(v)
    span <- if (any(fin)) diff(range(v[fin])) else NA
    width <- if (is.finite(span) && span > 0)
      1 + 5 * (v - min(v[fin])) / span else rep(2, length(v))
    width[!fin] <- 1
    plot_with(plot, g, list(edge.width = width, vertex.size = 12, vertex.label.cex = 0.7,
                            edge.arrow.size = 0.3, main = "Edge widths by orvik value"), dots)
  }
  invisible(x)
}

#' @export
as.data.frame.orvik_fit <- function(x, row.names = NULL, optional = FALSE, ...,
                                    what = c("edges", "vertices")) {
  what <- match.arg(what)
  as.data.frame(x[[what]], row.names = row.names, optional = optional, ...)
}

#' Edge and vertex tables of a fit or a kept graph
#'
#' @param x An `orvik_fit` or an open `orvik_graph`.
#' @return A data frame: for `orvik_edges()` one row per edge in input order
#'   (`from`, `to`, `weight`, `effective_weight`, `value`), for
#'   `orvik_vertices()` one row per vertex (`vertex`, `weight`, `norm`).
#' @export
#' @examples
#' fit <- orvik_fit(kite)
#' orvik_edges(fit)
#' orvik_vertices(fit)
orvik_edges <- function(x) UseMethod("orvik_edges")

#' @rdname orvik_edges
#' @export
orvik_vertices <- function(x) UseMethod("orvik_vertices")

#' @export
orvik_edges.orvik_fit <- function(x) x$edges

#' @export
orvik_vertices.orvik_fit <- function(x) x$vertices

# Fits through a persistent graph, `chunk` passes per call, with a progress
# bar over the passes. The passes are exactly those of one uninterrupted fit
# (each pass reads only the previous pass's values), so the result is
# identical to C_orvik_fit's list of eight. Each chunk reports its own
# zero-based index of the converging pass, or the chunk length when it did
# not converge; the global index adds the passes of the earlier chunks. The
# handle is closed on exit, also on an interrupt between two chunks.
fit_chunked <- function(input, max_iter, tol, precompute, chunk = 50L,
                        call = rlang::caller_env()) {
  input <- check_orvik_input(input, call)
  opts <- check_fit_options(max_iter, tol, precompute, parallel = FALSE, call)
  max_iter <- opts$max_iter
  tol <- opts$tol
  chunk <- check_whole(chunk, "chunk", call, min = 1)
  handle <- with_size_checks(
    .Call(C_orvik_init, input$n, input$from0, input$to0, input$weights,
          input$vertex_weights, input$variant, as.integer(opts$precompute)),
    call
  )
  on.exit(.Call(C_orvik_close, handle), add = TRUE)

  if (max_iter <= 0L) {
    step <- interrupted_call(.Call(C_orvik_fit_obj, handle, max_iter, tol))
    iterations <- step$iterations
  } else {
    cli::cli_progress_bar("Fitting", total = max_iter, clear = TRUE)
    done <- 0L
    repeat {
      n_pass <- min(chunk, max_iter - done)
      step <- interrupted_call(.Call(C_orvik_fit_obj, handle, n_pass, tol))
      if (step$iterations < n_pass) {
        iterations <- done + step$iterations
        break
      }
      done <- done + n_pass
      cli::cli_progress_update(set = done)
      if (done >= max_iter) {
        iterations <- max_iter
        break
      }
    }
    cli::cli_progress_done()
  }
  state <- .Call(C_orvik_result, handle)
  list(sources = state$sources, targets = state$targets,
       edge_orvik = state$edge_orvik, edge_weight = state$edge_weight,
       vertex_orvik = state$vertex_orvik,
       iterations = as.integer(iterations), delta = step$delta,
       vertex_weights = if (is.null(input$vertex_weights)) rep(1, input$n) else input$vertex_weights)
}

#' Fit a large graph in chunks of passes, with a progress bar
#'
#' `orvik_fit_chunked()` gives exactly the result of a serial [orvik_fit()]
#' but runs the passes in chunks of `chunk` through a graph kept alive
#' between them (see [orvik_graph()]), showing a progress bar over the
#' passes. Each pass reads only the values of the pass before, so splitting
#' the passes changes nothing. Between two chunks the fit can be
#' interrupted; the graph it kept is released then.
#'
#' @inheritParams orvik_fit
#' @param chunk Number of passes per chunk.
#' @return An object of class `orvik_fit`, identical to
#'   `orvik_fit(x, ..., parallel = FALSE)` with the same arguments.
#' @seealso `vignette("scaling-out")`
#' @export
#' @examples
#' fit <- orvik_fit_chunked(karate, chunk = 5)
#' identical(fit, orvik_fit(karate))
orvik_fit_chunked <- function(x, ..., variant = NULL, max_iter = 100L, tol = 1e-9,
                              precompute = NULL, chunk = 50L) {
  call <- rlang::current_env()
  input <- as_orvik_input(x, ..., variant = variant, call = call)
  precompute <- resolve_precompute(precompute, input, call)
  opts <- check_fit_options(max_iter, tol, precompute, parallel = FALSE, call)
  chunk <- check_whole(chunk, "chunk", call, min = 1)
  raw <- fit_chunked(input, opts$max_iter, opts$tol, opts$precompute, chunk, call)
  new_orvik_fit(raw, input, opts)
}
