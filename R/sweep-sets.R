# The sets behind a sweep's rows: orvik_sweep_sets() and the unranking of
# a row number into its deletion set (Delta) or tuple (Nabla), in the
# library's enumeration order (sets in lexicographic order of their
# ascending vertex ids, tuples in lexicographic order).
#
# Exact: every count is an integer-valued double under 2^53, built by
# running sums (R's choose() is not exact). Time and memory grow with the
# sets listed times k (and the n x k table of binomials), never with the
# sets listed times n.

#' Deletion sets and tuples of a sweep, in enumeration order
#'
#' Lists the vertices of the deletion sets (Delta) or tuples (Nabla) that
#' the rows of a sweep's `multisets` belong to. Set `r` is the `r`-th set or
#' tuple in the sweep's enumeration order: deletion sets in lexicographic
#' order of their ascending vertex ids, tuples in lexicographic order. Row
#' `i` of `multisets` belongs to set `set_index[i]`, which for a sweep of
#' every set is `i` itself; a sampled sweep keeps the drawn sets' rows only,
#' and `orvik_sweep_sets(x, x$set_index)` lists their sets.
#' A sweep over chosen vertices (`vids`) numbers the sets of its candidates
#' only, in the same order; the result names the vertices themselves.
#'
#' @param x An `orvik_sweep`, or the [orvik_sweep_file] a sweep with `dir`
#'   returned (whose rows [as.matrix()][as.matrix.orvik_sweep_file] reads).
#' @param rows Set numbers (1-based, from 1 to `total`) to list, such as
#'   entries of `x$set_index`; `NULL` lists the sets of the kept multisets
#'   rows (`x$set_index`), or without them every set (at most a million).
#' @param names Give vertex names instead of ids when the graph has them.
#' @return A matrix with one row per requested set or tuple and `k` columns,
#'   holding 1-based vertex ids (integer) or vertex names (character); with
#'   no rows, a 0 x `k` matrix. Listing more values than an R matrix holds,
#'   or more than memory allows, is an error of class `orvik_error_memory`.
#' @export
#' @examples
#' d <- orvik_delta(kite, k = 2, keep_multisets = TRUE)
#' head(orvik_sweep_sets(d))
#' # the deletion set that lowers the value of the first edge most
#' orvik_sweep_sets(d, rows = d$set_index[which.min(d$multisets[, 1])])
#' # a sampled sweep keeps the drawn sets' rows only
#' s <- orvik_delta(kite, k = 3, n_samples = 5, keep_multisets = TRUE)
#' orvik_sweep_sets(s, s$set_index)
orvik_sweep_sets <- function(x, rows = NULL, names = TRUE) {
  call <- rlang::current_env()
  names <- check_flag(names, "names", call)
  if (inherits(x, "orvik_sweep_file")) {
    # A file-backed sweep knows its graph only when a sweep call made it.
    if (is.null(x$input)) {
      abort_argument(c("This {.cls orvik_sweep_file} was opened from its files and does not carry its graph.",
                       i = "Use the result of the sweep call itself ({.arg dir} given), which does."),
                     call = call)
    }
    check_bound_files(x, call = call)
    x$n <- x$input$n
  } else if (!inherits(x, "orvik_sweep")) {
    abort_argument("{.arg x} must be an {.cls orvik_sweep}, not {.obj_type_friendly {x}}.",
                   call = call)
  }
  if (x$total > 2^53) {
    abort_argument("The sweep has too many sets to number them exactly in R.", call = call)
  }
  if (is.null(rows) && !is.null(x$set_index)) rows <- x$set_index
  if (is.null(rows)) {
    if (x$total > 1e6) {
      abort_argument(c(
        "The sweep has {format(x$total, big.mark = ',')} sets; list some with {.arg rows}.",
        i = "For instance those of the kept rows: {.code orvik_sweep_sets(x, x$set_index)}."
      ), call = call)
    }
    rows <- seq_len(x$total)
  }
  if (!is.numeric(rows) || anyNA(rows) || any(rows < 1 | rows > x$total | rows != floor(rows))) {
    abort_argument("{.arg rows} must hold set numbers from 1 to {x$total}.", call = call)
  }
  if (length(rows) * x$k > matrix_value_limit()) {
    abort_memory(c(
      "{big_number(length(rows))} sets of {x$k} vertices are more than an R matrix holds ({big_number(matrix_value_limit())}).",
      i = "List fewer at a time with {.arg rows}."
    ), call = call)
  }
  # The matrix and its working vectors are a few times rows x k values:
  # R's own failure to allocate them is a memory error like the check above.
  ids <- tryCatch(unrank_sweep_sets(x$kind, x$n, x$k, rows - 1, x$opts$vids),
                  error = function(e) {
    if (!r_allocation_failure(e)) stop(e)
    abort_memory(c("Not enough memory to list {big_number(length(rows))} sets of {x$k} vertices.",
                   i = "List fewer at a time with {.arg rows}."), call = call, parent = e)
  })
  if (names && !is.null(x$input$vertex_names)) {
    ids <- matrix(x$input$vertex_names[ids], nrow = nrow(ids), ncol = ncol(ids))
  }
  ids
}

# The vertices (1-based ids, one row of k per set) of the sets with 0-based
# indices r of a sweep of this kind and k on n vertices. A sweep over
# chosen vertices (vids: 0-based, ascending; NULL for every vertex) numbers
# its sets among its candidates: unranked over them, then mapped to the
# vertices they are. Every place that names a sweep's sets goes through it.
unrank_sweep_sets <- function(kind, n, k, r, vids = NULL) {
  pool <- if (is.null(vids)) n else length(vids)
  ids <- sweep_kind(kind)$unrank(pool, k, r)
  if (!is.null(vids)) ids[] <- vids[ids] + 1L
  ids
}

# Rank r (0-based) -> the r-th k-subset of 1..n in lexicographic order.
# Position by position, the vertex is found by one search per row on a
# column of binomials: the sets whose next vertex lies in a..b number
# choose(n - a + 1, left) - choose(n - b, left) (left: the vertices still
# to place), so the first vertex whose block passes r is where
# choose(n - vertex, left) drops below choose(n - a + 1, left) - r.
# O(rows x k x log n) time, O(rows x k) memory besides the binomials.
# Exact: every count compared is at most the number of sets (under 2^53);
# the larger entries of the table may round, but stay above them.
unrank_subsets <- function(n, k, r) {
  out <- matrix(0L, nrow = length(r), ncol = k)
  if (!length(r) || !k) return(out)
  binom <- binomial_columns(n, k)
  nxt <- rep(1, length(r))
  for (pos in seq_len(k)) {
    left <- k - pos + 1
    column <- binom[, left + 1L]  # choose(a, left) for a = 0..n
    from_next <- column[n - nxt + 2]  # choose(n - nxt + 1, left)
    below <- from_next - r
    # the largest a with choose(a, left) < below; the vertex is n - a
    a <- findInterval(below, column, left.open = TRUE) - 1
    vertex <- n - a
    r <- r - (from_next - column[n - vertex + 2])
    out[, pos] <- as.integer(vertex)
    nxt <- vertex + 1
  }
  out
}

# Rank r (0-based) -> the r-th ordered k-tuple of distinct vertices of 1..n.
# At each position the choice is the (pick + 1)-th vertex not used yet:
# start from pick + 1 and step over every used vertex at or below it, in
# ascending order (used keeps each row's vertices sorted). O(rows x k^2)
# time, O(rows x k) memory.
unrank_tuples <- function(n, k, r) {
  out <- matrix(0L, nrow = length(r), ncol = k)
  if (!length(r) || !k) return(out)
  used <- matrix(0, nrow = length(r), ncol = k)
  for (pos in seq_len(k)) {
    block <- prod(n - pos - seq_len(k - pos) + 1)  # tuples per choice here
    pick <- r %/% block
    r <- r - pick * block
    v <- pick + 1
    for (j in seq_len(pos - 1L)) v <- v + (used[, j] <= v)
    out[, pos] <- as.integer(v)
    used[, seq_len(pos)] <- insert_sorted(used[, seq_len(pos - 1L), drop = FALSE], v)
  }
  out
}

# Each row of the sorted matrix m with v[row] put in its place.
insert_sorted <- function(m, v) {
  rows <- seq_along(v)
  out <- matrix(0, nrow = length(v), ncol = ncol(m) + 1L)
  at <- rowSums(m < v) + 1L  # v's column
  if (ncol(m)) {
    to <- col(m) + (col(m) >= at)  # entries from v's column on move one right
    out[cbind(rep(rows, ncol(m)), as.vector(to))] <- as.vector(m)
  }
  out[cbind(rows, at)] <- v
  out
}

# choose(a, b) for a = 0..n (row a + 1) and b = 0..k (column b + 1), each
# column the running sum of the one before (exact below 2^53, unlike
# choose(); above, the sums only round upwards of every smaller entry).
binomial_columns <- function(n, k) {
  tab <- matrix(0, nrow = n + 1L, ncol = k + 1L)
  tab[, 1L] <- 1
  for (b in seq_len(k)) tab[, b + 1L] <- c(0, cumsum(tab[-(n + 1L), b]))
  tab
}
