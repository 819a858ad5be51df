# Which sets produced a value: orvik_value_sets() finds, in a sweep's kept
# rows, every (set, edge) whose value is one of the values asked for, in
# memory (the multisets matrix) or on disk (the rows files, read in blocks
# of about scan_block_values() values, never whole).
#
# Exact: a value matches only an entry of the same bits. R's ==, match()
# and unique() take -0 for +0 and every NaN for every other, so numbers
# other than zero are matched by match() (exact for them), zeros by their
# sign and NaNs by their two 32-bit words. The library's "no value" NaN
# (an edge of a deleted vertex, a set not fitted) is never a value and
# cannot be asked for.

# Values per block read (8 MB of doubles); an internal option may lower it,
# so that tests scan several blocks of a small sweep.
scan_block_values <- function() {
  internal_number_option("orvik.graph.scan_block_values", 2^20, min = 1)
}

#' Sets that produced a value
#'
#' Finds the deletion sets (Delta) or tuples (Nabla) in whose refit an edge
#' took one of the given values, from the rows a sweep kept
#' (`keep_multisets = TRUE`): in memory, or on disk for a sweep run with
#' `dir`, whose rows files are read in blocks (never the whole matrix at
#' once). Typical use: a value that recurs in the histogram, or one of a
#' count in [orvik_count_profile()], and the question which sets give it.
#'
#' Values are compared by their bits, as the histogram counts them: `-0`
#' and `0` are two values, and a `NaN` matches only a `NaN` of the same bit
#' pattern (so R's `NaN` finds the fits that gave that `NaN`, and
#' `NA_real_` finds nothing the library computes). The `NaN` a row holds
#' for an edge without a value (an edge of a deleted vertex, a set that
#' was not drawn) is not a value and is refused.
#'
#' @param x An `orvik_sweep` that kept its multisets, or the
#'   [orvik_sweep_file] of a sweep run with `keep_multisets = TRUE` and
#'   `dir`.
#' @param value The values to look for: a double vector (exact values, for
#'   instance taken from `x$histogram$value`).
#' @param edges `NULL` for every edge, or the edges to look in: 1-based
#'   edge numbers or the column names of the multisets (`"from|to"`).
#' @return A data frame with one row per set and edge where a value
#'   occurs, ordered by set and then edge: `set` (the set's number in the
#'   enumeration, a double, as `orvik_sweep_sets(x, rows = set)` takes
#'   it), `vertices` (the set's vertices, as the multisets' row names write
#'   them, `"Andre,Carol"`), `edge` (the edge's number, integer), `from`,
#'   `to` (its endpoints: vertex names, or ids), `value`. For a file
#'   opened with [orvik_sweep_file()], which does not know its graph,
#'   `vertices`, `from` and `to` are `NA`. A tibble when the sweep's edge
#'   list was one.
#' @seealso [orvik_count_profile()], [orvik_sweep_sets()].
#' @export
#' @examples
#' d <- orvik_delta(kite, k = 1, keep_multisets = TRUE)
#' # the most frequent value and where it comes from
#' top <- d$histogram$value[which.max(d$histogram$count)]
#' orvik_value_sets(d, top)
orvik_value_sets <- function(x, value, edges = NULL) {
  call <- rlang::current_env()
  rows <- kept_rows_of(x, call)
  wanted <- check_wanted_values(value, call)
  columns <- check_edge_columns(edges, rows$m, rows$labels, call)
  hits <- scan_kept_rows(rows, columns, wanted, call)
  value_sets_frame(x, rows, hits)
}

# What the scan needs of x: how many rows and edges, the column labels and
# a reader of blocks of rows (from, n, columns) -> unnamed matrix.
kept_rows_of <- function(x, call) {
  if (inherits(x, "orvik_sweep")) {
    if (is.null(x$multisets)) {
      abort_argument(c("This sweep kept no rows.",
                       i = "Run it with {.code keep_multisets = TRUE}."), call = call)
    }
    ms <- x$multisets
    return(list(n = nrow(ms), m = ncol(ms), labels = colnames(ms),
                sets = x$set_index %||% seq_len(nrow(ms)),
                read = function(from, n, columns) {
                  ms[seq.int(from, length.out = n), columns, drop = FALSE]
                }))
  }
  if (inherits(x, "orvik_sweep_file")) {
    if (!length(x$rows_files)) {
      abort_file(c("This sweep kept no rows on disk.",
                   i = "Run it with {.code keep_multisets = TRUE} and {.arg dir}."), call = call)
    }
    return(list(n = x$sets, m = x$m,
                labels = edge_labels(x$input) %||% paste0("e", seq_len(x$m)),
                sets = NULL,
                read = function(from, n, columns) {
                  read_rows_block(x, from, n, call)[, columns, drop = FALSE]
                }))
  }
  abort_argument("{.arg x} must be an {.cls orvik_sweep} or an {.cls orvik_sweep_file}, not {.obj_type_friendly {x}}.",
                 call = call)
}

# The values asked for, split by how they are matched: numbers other than
# zero, the signs of zeros, the words of NaNs.
check_wanted_values <- function(value, call) {
  value <- check_numbers(value, "value", call)
  nan <- is.na(value)
  words <- double_words(value[nan])
  no_value <- double_words(library_nan())
  if (any(words$low == no_value$low & words$high == no_value$high)) {
    abort_argument(c(
      "{.arg value} holds the {.code NaN} that marks an edge without a value.",
      i = "Rows hold it for the edges of deleted vertices and for sets that were not drawn; it is never a fitted value."
    ), call = call)
  }
  zero <- !nan & value == 0
  list(numbers = unique(value[!nan & !zero]),
       zero_signs = unique(negative_zero(value[zero])),
       nan_words = words)
}

# The two 32-bit words of each double, as exact whole doubles (readBin()'s
# integers would turn 0x80000000 into NA).
double_words <- function(x) {
  bytes <- matrix(as.integer(writeBin(as.double(x), raw(), endian = "little")), nrow = 8L)
  list(low = colSums(bytes[1:4, , drop = FALSE] * 256^(0:3)),
       high = colSums(bytes[5:8, , drop = FALSE] * 256^(0:3)))
}

# Whether each zero is -0 (1 / -0 is -Inf).
negative_zero <- function(z) 1 / z < 0

# Every (row, edge) of the kept rows holding a wanted value, as a list of
# row (1-based), column (the edge's number) and value, by row then edge.
scan_kept_rows <- function(rows, columns, wanted, call) {
  per_block <- max(1, floor(scan_block_values() / max(1L, length(columns))))
  found <- list()
  from <- 1
  while (from <= rows$n && length(columns)) {
    n <- min(per_block, rows$n - from + 1)
    block <- rows$read(from, n, columns)
    at <- which(matching_entries(block, wanted), arr.ind = TRUE)
    if (length(at)) {
      found[[length(found) + 1L]] <- list(row = from - 1 + at[, 1L], column = columns[at[, 2L]],
                                          value = block[at])
    }
    from <- from + n
  }
  hits <- list(row = unlist(lapply(found, `[[`, "row")) %||% double(),
               column = unlist(lapply(found, `[[`, "column")) %||% integer(),
               value = unlist(lapply(found, `[[`, "value")) %||% double())
  o <- order(hits$row, hits$column)
  lapply(hits, `[`, o)
}

# A logical matrix: which entries of the block are wanted, by bits.
matching_entries <- function(block, wanted) {
  hit <- array(FALSE, dim(block))
  if (length(wanted$numbers)) hit[] <- !is.na(match(block, wanted$numbers))
  if (length(wanted$zero_signs)) {
    z <- which(block == 0)
    hit[z[negative_zero(block[z]) %in% wanted$zero_signs]] <- TRUE
  }
  if (length(wanted$nan_words$low)) {
    nan <- which(is.na(block))
    w <- double_words(block[nan])
    key <- paste(w$low, w$high)
    hit[nan[key %in% paste(wanted$nan_words$low, wanted$nan_words$high)]] <- TRUE
  }
  hit
}

value_sets_frame <- function(x, rows, hits) {
  set <- if (is.null(rows$sets)) hits$row else as.double(rows$sets[hits$row])
  input <- x$input
  edge <- as.integer(hits$column)
  kind <- x$kind
  if (is.null(input)) {
    vertices <- rep(NA_character_, length(set))
    from <- to <- rep(NA, length(set))
  } else {
    vertices <- set_labels(kind, x$k, input, set, x$opts$vids)
    ends <- edge_ends(input)
    from <- ends$from[edge]
    to <- ends$to[edge]
  }
  frame <- data.frame(set = as.double(set), vertices = vertices, edge = edge, from = from,
                      to = to, value = as.double(hits$value), stringsAsFactors = FALSE)
  if (is.null(input)) frame else as_input_frame(input, frame)
}
