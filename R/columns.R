# Which parts of a user's graph hold what: the endpoint columns of an edge
# list and the edge and vertex weights of an igraph graph.

# The pairs of column names that name the endpoints of an edge list,
# wherever those columns stand, in the order they are looked for.
endpoint_names <- list(c("from", "to"), c("source", "target"))

# Columns that hold something about an edge, never one of its endpoints: a
# frame whose first two columns include one of them has its endpoints
# elsewhere, and taking them by position would build a wrong graph.
attribute_names <- c("weight", "year")

# The endpoint columns of an edge list: a named pair (from/to, then
# source/target) wherever it stands, else the first two columns -- unless
# one of those is an attribute column, which is refused rather than read as
# vertex ids. Returns the two column positions with the names errors use.
endpoint_columns <- function(x, call) {
  for (pair in endpoint_names) {
    if (all(pair %in% names(x))) {
      return(list(at = match(pair, names(x)), args = paste0("x$", pair)))
    }
  }
  first <- names(x)[1:2]
  taken <- first[!is.na(first) & first %in% attribute_names]
  if (length(taken)) {
    abort_input(c(
      "The endpoints of the edges in {.arg x} must be named when they are not its first two columns.",
      x = "Column {.field {taken}} is one of the first two, and it holds an edge attribute, not a vertex.",
      i = "Name the endpoint columns {.field from} and {.field to} (or {.field source} and {.field target})."
    ), call = call, class = "orvik_error_columns")
  }
  list(at = 1:2, args = sprintf("x[[%d]]", 1:2))
}

# Endpoints are ids in both columns or names in both: a numeric column
# beside a column of names would turn the ids into names ("1", "2") and
# join unrelated vertices.
check_endpoint_kinds <- function(from, to, args, call) {
  named <- c(is_name_vector(from), is_name_vector(to))
  if (named[1] != named[2]) {
    abort_input(c(
      "{.arg {args[1]}} and {.arg {args[2]}} must both hold vertex ids or both vertex names.",
      x = "{.arg {args[!named][1]}} holds numbers and {.arg {args[named][1]}} names.",
      i = "Convert the ids to names with {.fn as.character}, or name the endpoint columns {.field from} and {.field to}."
    ), call = call, class = "orvik_error_columns")
  }
  invisible()
}

# igraph's convention for edge and vertex weights alike: the "weight"
# attribute when there is one; a string names another attribute, NA
# ignores them, a numeric vector is used as it is.
igraph_weights <- function(g, choice, what, arg, call) {
  attrs <- if (what == "edge") igraph::edge_attr_names(g) else igraph::vertex_attr_names(g)
  attr_of <- function(name) {
    if (what == "edge") igraph::edge_attr(g, name) else igraph::vertex_attr(g, name)
  }
  if (is.null(choice)) {
    return(if ("weight" %in% attrs) attr_of("weight"))
  }
  choice <- drop_na_flag(choice)
  if (is.character(choice) && length(choice) == 1L) {
    if (!choice %in% attrs) {
      article <- if (what == "edge") "an" else "a"
      abort_input(c(
        "{.arg {arg}} names {article} {what} attribute that does not exist: {.val {choice}}.",
        i = if (length(attrs)) "The {what} attributes are {.val {attrs}}." else "The graph has no {what} attributes."
      ), call = call)
    }
    return(attr_of(choice))
  }
  choice
}

# Result tables take the class of the user's edge list: a tibble when it
# was one (and tibble is installed), a base data frame otherwise.
as_input_frame <- function(input, frame) {
  if (isTRUE(input$tibble) && requireNamespace("tibble", quietly = TRUE)) {
    tibble::as_tibble(frame)
  } else {
    frame
  }
}
