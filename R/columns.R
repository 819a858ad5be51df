# Which parts of a user's graph hold what: the endpoint columns of an edge
# list and the vertex weights of an igraph graph.

# Columns named "from" and "to" are the endpoints wherever they stand;
# otherwise the first two columns are.
endpoint_columns <- function(x) {
  if (all(c("from", "to") %in% names(x))) {
    c(match("from", names(x)), match("to", names(x)))
  } else {
    c(1L, 2L)
  }
}

# How errors name the endpoint columns.
ends_arg <- function(ends, i) {
  if (identical(ends, c(1L, 2L))) sprintf("x[[%d]]", i) else paste0("x$", c("from", "to")[i])
}

# igraph's convention for vertex weights, as for edge weights: the "weight"
# vertex attribute when there is one; a string names another attribute, NA
# ignores them, a numeric vector is used as it is.
igraph_vertex_weights <- function(g, choice, call) {
  attrs <- igraph::vertex_attr_names(g)
  if (is.null(choice)) {
    return(if ("weight" %in% attrs) igraph::vertex_attr(g, "weight"))
  }
  choice <- drop_na_flag(choice)
  if (is.character(choice) && length(choice) == 1L) {
    if (!choice %in% attrs) {
      abort_input(c(
        "{.arg vertex_weights} names a vertex attribute that does not exist: {.val {choice}}.",
        i = if (length(attrs)) "The vertex attributes are {.val {attrs}}." else "The graph has no vertex attributes."
      ), call = call)
    }
    return(igraph::vertex_attr(g, choice))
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
