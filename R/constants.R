# The library's constants: the variant table, the sweep kinds, the limits
# sizes are checked against, the status codes of sweep runs and of the
# store, the one quiet NaN and the file format's numbers. R keeps no copy:
# C_orvik_constants hands them over, once per session, and everything here
# reads that answer.
#
# Invariants: the answer never changes within a session (it is read at the
# first use and kept); internal options may only lower a limit, so tests
# reach every limit with small graphs.

library_constants <- function() {
  if (is.null(the$constants)) the$constants <- .Call(C_orvik_constants)
  the$constants
}

# The variants, one row per code in code order: the name users give, the
# library's code (ORVIK_UNDIRECTED ... in orvik.h), the adjacency entries
# one edge makes at most (both endpoints list each other in the two-sided
# variants), whether its edges have a direction (and the fitted graph is
# drawn with arrows), and the library's weight rule (2w, w + w' with the
# reverse edge when there is one, or w).
variant_table <- function() {
  if (is.null(the$variants)) {
    v <- library_constants()$variants
    the$variants <- data.frame(
      name = names(v$code), code = unname(v$code),
      entries_per_edge = v$entries_per_edge, directed = v$directed,
      weight_rule = v$weight_rule, stringsAsFactors = FALSE
    )
  }
  the$variants
}

variant_row <- function(code) {
  variants <- variant_table()
  variants[match(code, variants$code), ]
}

variant_name <- function(code) variant_row(code)$name

# The names the sweep routines take for the two families.
sweep_kind_names <- function() names(library_constants()$kinds)

sweep_status <- function(name) library_constants()$statuses$sweep[[name]]

store_status <- function(name) library_constants()$statuses$store[[name]]

# The library's quiet NaN (bit pattern 0x7ff8000000000000). R's own NaN may
# carry the sign bit; rows no set filled must hold the same bytes as the
# library's.
library_nan <- function() library_constants()$nan

# The limits a sweep's outputs are checked against: R's 2^31 - 1 values of
# a matrix and the entries of the library's flat histogram array.
matrix_value_limit <- function() {
  limit <- library_constants()$limits[["matrix_values"]]
  min(internal_number_option("orvik.graph.max_matrix_values", limit, min = 0), limit)
}

histogram_entry_limit <- function() {
  limit <- library_constants()$limits[["histogram_entries"]]
  min(internal_number_option("orvik.graph.max_histogram_entries", limit, min = 0), limit)
}

# The most common-neighbour pairs a graph may precompute.
pair_limit <- function() library_constants()$limits[["pairs"]]
