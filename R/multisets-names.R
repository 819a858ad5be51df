# Names of kept rows: the dimnames of a sweep's multisets matrix and of the
# blocks as.matrix() reads from rows files, so that both carry the same
# labels and a block equals the rows of the in-memory matrix, names and all.
#
#   columns  one per source edge, "from|to" as igraph's as_ids() writes an
#            edge (vertex names, or 1-based ids when the graph has none), so
#            E(g)[colnames(m)] finds the edges of a named graph; a pair that
#            repeats (parallel edges) gets "#1", "#2" ... on its later
#            copies (make.unique()), because data frames and tibbles need
#            distinct column names.
#   rows     one per set, its vertices joined by "," in the order of
#            orvik_sweep_sets() ("Andre,Carol"; the empty set of k = 0 is
#            "{}"), for at most row_names_limit() rows. The labels cost about
#            70 bytes and most of a microsecond a row, several percent of a
#            fast sweep of a small graph; past the limit the rows stay
#            unnamed and orvik_sweep_sets() lists the sets on demand.
#
# A file-backed result opened from its files alone does not know its graph:
# its columns are then "e1", "e2" ... and its rows the set numbers.
#
# Pure functions of the graph, k and the rows: nothing here touches the
# values, so naming never changes a bit of them.

# Rows named at most: an option for users who want more (or none).
row_names_limit <- function() {
  internal_number_option("orvik.graph.row_names_max", 1e4, min = 0)
}

# Column labels of the source edges of an orvik_input, in edge order.
edge_labels <- function(input) {
  if (is.null(input)) return(NULL)
  ends <- edge_ends(input)
  labels <- paste(ends$from, ends$to, sep = "|")
  if (anyDuplicated(labels)) labels <- make.unique(labels, sep = "#")
  labels
}

# The endpoints of the source edges as the fit's edge table shows them:
# vertex names, or 1-based ids.
edge_ends <- function(input) {
  if (is.null(input$vertex_names)) {
    return(list(from = input$from0 + 1L, to = input$to0 + 1L))
  }
  list(from = input$vertex_names[input$from0 + 1L], to = input$vertex_names[input$to0 + 1L])
}

# Labels of sets with 1-based enumeration indices `sets` of a sweep of this
# kind and k on the graph `input` (NULL: not known, the set numbers), over
# the candidates vids (0-based; NULL: every vertex).
set_labels <- function(kind, k, input, sets, vids = NULL) {
  if (is.null(input)) return(format(sets, scientific = FALSE, trim = TRUE))
  if (k == 0L) return(rep("{}", length(sets)))
  ids <- unrank_sweep_sets(kind, input$n, k, sets - 1, vids)
  names <- input$vertex_names
  columns <- lapply(seq_len(k), function(j) if (is.null(names)) ids[, j] else names[ids[, j]])
  do.call(paste, c(columns, sep = ","))
}

# The dimnames of kept rows: `sets` are the 1-based indices of the rows'
# sets, in row order; `m` the number of edges (for the unknown graph);
# `vids` the sweep's candidates (0-based; NULL: every vertex).
multisets_dimnames <- function(kind, k, input, sets, m = length(input$from0), vids = NULL) {
  rows <- if (length(sets) <= row_names_limit()) set_labels(kind, k, input, sets, vids)
  columns <- edge_labels(input) %||% paste0("e", seq_len(m))
  list(rows, columns)
}
