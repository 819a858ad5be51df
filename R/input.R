# Input conversion: the one place where a graph, in whatever form the user
# holds it, becomes the "orvik_input" that every compiled routine is called
# with, and where all of it is validated.
#
# Invariants of an "orvik_input" (checked here, relied on everywhere else):
#   n               integer(1), 0 <= n <= .Machine$integer.max
#   from0, to0      integer(m), 0-based ids in 0..n-1, no NA
#   weights         NULL or double(m), all finite
#   vertex_weights  NULL or double(n), all finite
#   variant         integer(1), a code of the library's variant table
#   vertex_names    NULL or character(n), unique, no NA
#   directed        logical(1): whether the input itself was directed
# Users see 1-based ids or vertex names; nothing outside this file adds or
# subtracts 1 from a vertex id on the way in.

#' Convert a graph to the form the compiled routines take
#'
#' Internal. Every user-facing function calls this generic once: it turns
#' any graph that [orvik_fit()] accepts into 0-based vertex ids and checks
#' everything (ids in range, no missing endpoints, known vertex names, finite
#' weights of the right length). Errors have class `orvik_error_input`.
#'
#' @param x A graph in one of the forms [orvik_fit()] accepts.
#' @param ... Form-specific arguments (`weights`, `vertex_weights`,
#'   `vertices`, `n`, `from`, `to`).
#' @param variant `NULL` (follow the input) or a variant name.
#' @param call The call that errors are reported against.
#' @return A list of class `orvik_input`: `n` (integer), `from0`, `to0`
#'   (0-based integer ids), `weights` and `vertex_weights` (double or
#'   `NULL`), `variant` (integer code 0 to 3), `vertex_names` (character or
#'   `NULL`) and `directed` (whether the input itself was directed).
#' @keywords internal
as_orvik_input <- function(x, ..., variant = NULL, call = rlang::caller_env()) {
  UseMethod("as_orvik_input")
}

#' @export
as_orvik_input.default <- function(x, ..., variant = NULL, call = rlang::caller_env()) {
  abort_input(c(
    "{.arg x} must be a graph, not {.obj_type_friendly {x}}.",
    i = paste("Give an igraph graph, an edge-list data frame, a two-column",
              "matrix, a sparse adjacency matrix, or {.code n, from, to}.")
  ), call = call)
}

#' @export
as_orvik_input.orvik_input <- function(x, ..., variant = NULL, call = rlang::caller_env()) {
  check_no_dots(..., call = call)
  if (!is.null(variant)) {
    x$variant <- resolve_variant(variant, x$directed, call)
    check_effective_weights(x$weights, x$from0, x$to0, x$variant, call)
  }
  x
}

#' @export
as_orvik_input.igraph <- function(x, ..., weights = NULL, vertex_weights = NULL,
                                  variant = NULL, call = rlang::caller_env()) {
  check_no_dots(..., call = call)
  need_package("igraph", "igraph graphs", call)
  ends <- igraph::as_edgelist(x, names = FALSE)
  names <- if ("name" %in% igraph::vertex_attr_names(x)) igraph::vertex_attr(x, "name")
  new_orvik_input(
    n = igraph::vcount(x), from = ends[, 1], to = ends[, 2],
    weights = igraph_weights(x, weights, "edge", "weights", call),
    vertex_weights = igraph_weights(x, vertex_weights, "vertex", "vertex_weights", call),
    vertex_names = names, directed = igraph::is_directed(x),
    variant = variant, call = call
  )
}

#' @export
as_orvik_input.data.frame <- function(x, ..., vertices = NULL, weights = NULL,
                                      vertex_weights = NULL, n = NULL,
                                      variant = NULL, call = rlang::caller_env()) {
  check_no_dots(..., call = call)
  if (ncol(x) < 2L) {
    abort_input(c(
      "{.arg x} must have at least two columns: the endpoints of each edge.",
      x = "It has {ncol(x)} column{?s}."
    ), call = call)
  }
  weights <- pick_column(x, weights, "weights", call)
  columns <- endpoint_columns(x, call)
  ends <- columns$at
  check_endpoint_kinds(x[[ends[1]]], x[[ends[2]]], columns$args, call)

  names <- NULL
  if (!is.null(vertices)) {
    if (!is.data.frame(vertices) || ncol(vertices) < 1L) {
      abort_input(c(
        "{.arg vertices} must be a data frame whose first column lists the vertices.",
        x = "It is {.obj_type_friendly {vertices}}."
      ), call = call)
    }
    if (!is.null(n)) {
      abort_input("Give either {.arg vertices} or {.arg n}, not both.", call = call)
    }
    names <- as.character(vertices[[1]])
    vertex_weights <- pick_column(vertices, vertex_weights, "vertex_weights", call)
  } else if (is_name_vector(x[[ends[1]]]) || is_name_vector(x[[ends[2]]])) {
    if (!is.null(n)) {
      abort_input(c(
        "{.arg n} cannot be given with named endpoints.",
        i = "Give a {.arg vertices} data frame to add vertices without edges."
      ), call = call)
    }
    # As igraph::graph_from_data_frame() does: first appearance, sources first.
    names <- unique(c(as.character(x[[ends[1]]]), as.character(x[[ends[2]]])))
    names <- names[!is.na(names)]
  }
  from <- x[[ends[1]]]
  to <- x[[ends[2]]]
  if (!is.null(vertices)) {
    # The vertex list is the identity of the vertices: endpoints are looked up
    # in it by value, whatever their type (ids 10, 20, 30 are not positions).
    from <- as.character(from)
    to <- as.character(to)
  }
  input <- new_orvik_input(
    n = if (!is.null(names)) length(names) else n,
    from = from, to = to,
    weights = weights, vertex_weights = drop_na_flag(vertex_weights),
    vertex_names = names, directed = FALSE, variant = variant,
    call = call, from_arg = columns$args[1], to_arg = columns$args[2],
    names_arg = if (is.null(vertices)) "x" else "vertices"
  )
  # Tibble in, tibble out: the fit's edge and vertex tables follow.
  input$tibble <- inherits(x, "tbl_df")
  input
}

#' @export
as_orvik_input.matrix <- function(x, ..., weights = NULL, vertex_weights = NULL,
                                  n = NULL, variant = NULL, call = rlang::caller_env()) {
  check_no_dots(..., call = call)
  if (ncol(x) != 2L) {
    abort_input(c(
      "A matrix {.arg x} must have exactly two columns: the endpoints of each edge.",
      x = "It has {ncol(x)} column{?s}.",
      i = "For an adjacency matrix, convert it with {.code Matrix::Matrix(x, sparse = TRUE)}."
    ), call = call)
  }
  names <- NULL
  if (is.character(x)) {
    names <- unique(c(x[, 1], x[, 2]))
    names <- names[!is.na(names)]
    if (!is.null(n)) abort_input("{.arg n} cannot be given with vertex names.", call = call)
    n <- length(names)
  }
  new_orvik_input(
    n = n, from = x[, 1], to = x[, 2], weights = drop_na_flag(weights),
    vertex_weights = drop_na_flag(vertex_weights), vertex_names = names,
    directed = FALSE, variant = variant, call = call,
    from_arg = "x[, 1]", to_arg = "x[, 2]"
  )
}

#' @export
as_orvik_input.Matrix <- function(x, ..., weights = NULL, vertex_weights = NULL,
                                  variant = NULL, call = rlang::caller_env()) {
  check_no_dots(..., call = call)
  need_package("Matrix", "sparse adjacency matrices", call)
  if (nrow(x) != ncol(x)) {
    abort_input(c(
      "An adjacency matrix {.arg x} must be square.",
      x = "It is {nrow(x)} by {ncol(x)}."
    ), call = call)
  }
  # Exact test: a tolerance would read a nearly symmetric weighted matrix as
  # undirected and silently drop half of its entries (and their weights).
  symmetric <- Matrix::isSymmetric(x, tol = 0)
  if (!symmetric) warn_nearly_symmetric(x, call)
  general <- methods::as(methods::as(x, "generalMatrix"), "TsparseMatrix")
  i <- general@i
  j <- general@j
  values <- if (methods::.hasSlot(general, "x")) as.vector(general@x)
  if (!is.null(values)) {
    stored <- values != 0 | is.na(values)
    i <- i[stored]; j <- j[stored]; values <- values[stored]
  }
  keep <- if (symmetric) i <= j else rep(TRUE, length(i))
  ord <- order(i[keep], j[keep])
  from <- i[keep][ord] + 1L
  to <- j[keep][ord] + 1L
  if (is.null(weights) && is.numeric(values)) weights <- values[keep][ord]
  names <- rownames(x) %||% colnames(x)
  new_orvik_input(
    n = nrow(x), from = from, to = to, weights = drop_na_flag(weights),
    vertex_weights = drop_na_flag(vertex_weights), vertex_names = names,
    directed = !symmetric, variant = variant, call = call
  )
}

# A matrix symmetric but for rounding (a product, a sum in another order)
# is almost surely meant as undirected; read exactly it is a directed graph
# of twice the edges, so the reading is said, with the way to the other.
warn_nearly_symmetric <- function(x, call) {
  if (!isTRUE(Matrix::isSymmetric(x, tol = sqrt(.Machine$double.eps)))) return(invisible())
  gap <- format(max(abs(x - Matrix::t(x))), digits = 3)
  cli::cli_warn(c(
    "The adjacency matrix {.arg x} is symmetric but for differences of at most {gap}: it is read as a directed graph, one edge per stored entry.",
    i = "For an undirected graph, make it exactly symmetric first, e.g. {.code Matrix::forceSymmetric(x)} (which keeps the upper triangle)."
  ), class = c("orvik_warning_nearly_symmetric", "orvik_warning"), call = call)
  invisible()
}

#' @export
as_orvik_input.numeric <- function(x, from, to, ..., weights = NULL,
                                   vertex_weights = NULL, variant = NULL,
                                   call = rlang::caller_env()) {
  check_no_dots(..., call = call)
  if (missing(from) || missing(to)) {
    abort_input(c(
      "A vertex count {.arg x} needs {.arg from} and {.arg to}.",
      i = "Call it as {.code orvik_fit(n, from, to)} with 1-based vertex ids."
    ), call = call)
  }
  new_orvik_input(
    n = x, from = from, to = to, weights = drop_na_flag(weights),
    vertex_weights = drop_na_flag(vertex_weights), vertex_names = NULL,
    directed = FALSE, variant = variant, call = call, n_arg = "n"
  )
}

#' @export
as_orvik_input.orvik_fit <- function(x, ..., variant = NULL, call = rlang::caller_env()) {
  as_orvik_input(x$input, ..., variant = variant, call = call)
}

#' @export
as_orvik_input.orvik_sweep <- function(x, ..., variant = NULL, call = rlang::caller_env()) {
  as_orvik_input(x$input, ..., variant = variant, call = call)
}

#' @export
as_orvik_input.orvik_graph <- function(x, ..., variant = NULL, call = rlang::caller_env()) {
  as_orvik_input(x$state$input, ..., variant = variant, call = call)
}

# The constructor that does the checking; every method above ends here.
new_orvik_input <- function(n, from, to, weights, vertex_weights, vertex_names,
                            directed, variant, call, from_arg = "from",
                            to_arg = "to", n_arg = "n", names_arg = "x") {
  if (!is.null(vertex_names)) {
    vertex_names <- check_vertex_names(vertex_names, names_arg, call)
    n <- length(vertex_names)
  } else if (is.null(n)) {
    n <- max(0, suppressWarnings(max(c(as_ids_or_na(from), as_ids_or_na(to)), na.rm = TRUE)))
  }
  n <- check_count(n, n_arg, call)
  if (length(from) != length(to)) {
    abort_input(c(
      "{.arg {from_arg}} and {.arg {to_arg}} must have the same length.",
      x = "They have {length(from)} and {length(to)} elements."
    ), call = call)
  }
  from0 <- resolve_ids(from, n, vertex_names, from_arg, names_arg, call)
  to0 <- resolve_ids(to, n, vertex_names, to_arg, names_arg, call)
  m <- length(from0)
  variant_code <- resolve_variant(variant, directed, call)
  # Adjacency entries are counted in 32 bits.
  per_edge <- variant_row(variant_code)$entries_per_edge
  if (per_edge * m > .Machine$integer.max) {
    abort_input(c(
      "The graph has too many edges: {m}.",
      i = "At most {floor(.Machine$integer.max / per_edge)} edges fit a {variant_name(variant_code)} graph."
    ), call = call)
  }
  weights <- check_weights(weights, m, "weights", "edge", call)
  check_effective_weights(weights, from0, to0, variant_code, call)
  structure(list(
    n = n,
    from0 = from0,
    to0 = to0,
    weights = weights,
    vertex_weights = check_weights(vertex_weights, n, "vertex_weights", "vertex", call),
    variant = variant_code,
    vertex_names = vertex_names,
    directed = isTRUE(directed)
  ), class = "orvik_input")
}

#' @export
print.orvik_input <- function(x, ...) {
  cat(sprintf("<orvik_input> %s, %s%s%s\n", graph_size(x$n, length(x$from0)),
              variant_name(x$variant),
              if (is.null(x$weights)) "" else ", weighted",
              if (is.null(x$vertex_weights)) "" else ", vertex weights"))
  invisible(x)
}

# The variant's code: the one named, or by default the one that reads the
# input as it is ("directed" for a directed input, "undirected" otherwise).
resolve_variant <- function(variant, directed, call) {
  if (is.null(variant)) variant <- if (isTRUE(directed)) "directed" else "undirected"
  if (!is.character(variant) || length(variant) != 1L || is.na(variant) ||
      !variant %in% variant_table()$name) {
    abort_argument(c(
      "{.arg variant} must be one of {.or {.val {variant_table()$name}}}.",
      x = if (is.character(variant) && length(variant) == 1L) "It is {.val {variant}}."
          else "It is {.obj_type_friendly {variant}}."
    ), call = call)
  }
  variants <- variant_table()
  variants$code[[match(variant, variants$name)]]
}

check_count <- function(n, arg, call) {
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0 ||
      n != floor(n) || n > .Machine$integer.max) {
    abort_input(c(
      "{.arg {arg}} must be a single whole number of vertices, at least 0.",
      x = "It is {.obj_type_friendly {n}}{if (is.numeric(n) && length(n) == 1L) paste0(' (', n, ')')}."
    ), call = call)
  }
  as.integer(n)
}

check_vertex_names <- function(names, arg, call) {
  names <- as.character(names)
  if (anyNA(names)) {
    abort_input(c(
      "The vertex names in {.arg {arg}} must not be missing.",
      x = "Vertex {which(is.na(names))[1]} has no name."
    ), call = call)
  }
  dup <- anyDuplicated(names)
  if (dup) {
    abort_input(c(
      "The vertex names in {.arg {arg}} must be unique.",
      x = "{.val {names[dup]}} appears more than once."
    ), call = call)
  }
  names
}

is_name_vector <- function(v) is.character(v) || is.factor(v)

as_ids_or_na <- function(v) if (is.numeric(v)) v else NA_real_

# 1-based ids or names -> 0-based integer ids, with errors that say which
# edge, or with `names_arg = NULL` which queried pair of a graph already
# made (whose vertices the caller can no longer change).
resolve_ids <- function(v, n, vertex_names, arg, names_arg, call) {
  query <- is.null(names_arg)
  item <- if (query) "pair" else "edge"
  Item <- paste0(toupper(substring(item, 1, 1)), substring(item, 2))
  if (is.factor(v)) v <- as.character(v)
  if (is.logical(v) && all(is.na(v))) v <- as.integer(v)
  if (is.character(v)) {
    if (is.null(vertex_names)) {
      abort_input(c(
        "{.arg {arg}} holds vertex names, but the vertices have no names.",
        i = "Use 1-based vertex ids, or name the vertices."
      ), call = call)
    }
    bad_na <- which(is.na(v))
    if (length(bad_na)) abort_missing_endpoint(arg, bad_na, call, item)
    ids <- match(v, vertex_names)
    unknown <- which(is.na(ids))
    if (length(unknown)) {
      abort_input(c(
        if (query) "{.arg {arg}} names vertices the graph does not have."
        else "{.arg {arg}} names vertices that are not in {.arg {names_arg}}.",
        x = "Unknown: {.val {unique(v[unknown])}} (first at {item} {big_number(unknown[1])}).",
        i = if (query) "Correct the names; a graph's vertices are those it was made with."
            else "Add them to the vertex list or correct the names."
      ), call = call, class = "orvik_error_unknown_vertex")
    }
    return(ids - 1L)
  }
  if (!is.numeric(v)) {
    abort_input(c(
      "{.arg {arg}} must hold 1-based vertex ids or vertex names.",
      x = "It is {.obj_type_friendly {v}}."
    ), call = call)
  }
  bad_na <- which(is.na(v))
  if (length(bad_na)) abort_missing_endpoint(arg, bad_na, call, item)
  bad <- which(v < 1 | v > n | v != floor(v))
  if (length(bad)) {
    abort_input(c(
      "{.arg {arg}} must hold whole vertex ids from 1 to {big_number(n)}.",
      x = "{Item} {big_number(bad[1])} has {.val {v[bad[1]]}}{if (length(bad) > 1) paste0(' (', big_number(length(bad)), ' bad ids in all)')}.",
      i = if (query) "Vertex ids are 1-based; the graph's run from 1 to {big_number(n)}."
          else if (n == 0) "The graph has no vertices; give {.arg n} or a vertex list."
          else "Vertex ids are 1-based; check {.arg n} or the vertex list."
    ), call = call, class = "orvik_error_vertex_id")
  }
  as.integer(v) - 1L
}

abort_missing_endpoint <- function(arg, where, call, item = "edge") {
  Item <- paste0(toupper(substring(item, 1, 1)), substring(item, 2))
  shown <- big_number(head(where, 5))
  abort_input(c(
    "{.arg {arg}} must not hold missing {if (item == 'edge') 'endpoints' else 'vertices'}.",
    x = "{cli::qty(length(where))}{Item}{?s} {shown}{if (length(where) > 5) ', ...'} {cli::qty(length(where))}{?has/have} {.code NA}.",
    i = "Drop those {item}s or fill in their {if (item == 'edge') 'endpoints' else 'vertices'}."
  ), call = call)
}

check_weights <- function(w, len, arg, what, call) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || is.object(w)) {
    abort_input(c(
      "{.arg {arg}} must be a numeric vector with one weight per {what}.",
      x = "It is {.obj_type_friendly {w}}."
    ), call = call)
  }
  if (length(w) != len) {
    abort_input(c(
      "{.arg {arg}} must hold one weight per {what}: {len}.",
      x = "It holds {length(w)}."
    ), call = call, class = "orvik_error_length")
  }
  bad <- which(!is.finite(w))
  if (length(bad)) {
    abort_input(c(
      "{.arg {arg}} must be finite.",
      x = "The {what} weight at position {bad[1]} is {.val {w[bad[1]]}}{if (length(bad) > 1) paste0(' (', length(bad), ' non-finite in all)')}.",
      i = "Replace or drop the non-finite weights."
    ), call = call, class = "orvik_error_weight")
  }
  w <- as.double(w)
  attributes(w) <- NULL
  w
}

# weights = NA means "ignore the weights", as in igraph.
drop_na_flag <- function(w) {
  if (length(w) == 1L && is.logical(w) && is.na(w)) NULL else w
}

# The weight column of a frame: NULL takes the "weight" column when there is
# one, NA ignores it, a string names a column, a vector is used as it is.
pick_column <- function(frame, choice, arg, call) {
  if (is.null(choice)) {
    return(if ("weight" %in% names(frame)) frame[["weight"]])
  }
  choice <- drop_na_flag(choice)
  if (is.character(choice) && length(choice) == 1L) {
    if (!choice %in% names(frame)) {
      abort_input(c(
        "{.arg {arg}} names a column that does not exist: {.val {choice}}.",
        i = "The columns are {.val {names(frame)}}."
      ), call = call)
    }
    return(frame[[choice]])
  }
  choice
}

check_no_dots <- function(..., call) {
  if (...length() > 0L) {
    dots <- names(list(...)) %||% rep("", ...length())
    shown <- ifelse(dots == "", paste0("..", seq_along(dots)), dots)
    abort_input(c(
      "Unknown argument{?s}: {.arg {shown}}.",
      i = "Check the spelling; see the help page of the function for its arguments."
    ), call = call)
  }
}

need_package <- function(pkg, what, call) {
  if (!requireNamespace(pkg, quietly = TRUE)) {
    abort_package(c(
      "The {.pkg {pkg}} package is needed for {what}.",
      i = "Install it with {.code install.packages(\"{pkg}\")}."
    ), call = call)
  }
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Labels users see for 0-based ids.
vertex_labels <- function(input, ids0 = seq_len(input$n) - 1L) {
  if (is.null(input$vertex_names)) ids0 + 1L else input$vertex_names[ids0 + 1L]
}

# The inverse for queries: names or 1-based ids -> 0-based ids.
query_ids <- function(v, input, arg, call) {
  resolve_ids(v, input$n, input$vertex_names, arg, names_arg = NULL, call)
}
