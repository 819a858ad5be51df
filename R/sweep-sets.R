# The sets behind a sweep's rows: orvik_sweep_sets() and the unranking of
# a row number into its deletion set (Delta) or tuple (Nabla), in the
# library's enumeration order (sets in lexicographic order of their
# ascending vertex ids, tuples in lexicographic order).
#
# Exact: every count is an integer-valued double under 2^53, built by
# Pascal's rule (R's choose() is not exact).

#' Deletion sets and tuples of a sweep, in enumeration order
#'
#' Lists the vertices of the deletion sets (Delta) or tuples (Nabla) that
#' the rows of a sweep's `multisets` belong to. Row `r` of the result is the
#' `r`-th set or tuple in the sweep's enumeration order: deletion sets in
#' lexicographic order of their ascending vertex ids, tuples in lexicographic
#' order.
#'
#' @param x An `orvik_sweep`, or the [orvik_sweep_file] a sweep with `dir`
#'   returned (whose rows [as.matrix()][as.matrix.orvik_sweep_file] reads).
#' @param rows Row numbers (1-based) to list; `NULL` lists all of them (at
#'   most a million).
#' @param names Give vertex names instead of ids when the graph has them.
#' @return A matrix with one row per requested set or tuple and `k` columns,
#'   holding 1-based vertex ids (integer) or vertex names (character).
#' @export
#' @examples
#' d <- orvik_delta(kite, k = 2, keep_multisets = TRUE)
#' head(orvik_sweep_sets(d))
#' # the deletion set that lowers the value of the first edge most
#' orvik_sweep_sets(d, rows = which.min(d$multisets[, 1]))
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
    x$n <- x$input$n
  } else if (!inherits(x, "orvik_sweep")) {
    abort_argument("{.arg x} must be an {.cls orvik_sweep}, not {.obj_type_friendly {x}}.",
                   call = call)
  }
  if (x$total > 2^53) {
    abort_argument("The sweep has too many sets to number them exactly in R.", call = call)
  }
  if (is.null(rows)) {
    if (x$total > 1e6) {
      abort_argument(c(
        "The sweep has {format(x$total, big.mark = ',')} sets; list some with {.arg rows}.",
        i = "For instance the rows that were fitted: {.code which(rowSums(!is.na(x$multisets)) > 0)}."
      ), call = call)
    }
    rows <- seq_len(x$total)
  }
  if (!is.numeric(rows) || anyNA(rows) || any(rows < 1 | rows > x$total | rows != floor(rows))) {
    abort_argument("{.arg rows} must hold row numbers from 1 to {x$total}.", call = call)
  }
  ids <- sweep_kind(x$kind)$unrank(x$n, x$k, rows - 1)
  if (names && !is.null(x$input$vertex_names)) {
    ids <- matrix(x$input$vertex_names[ids], nrow = nrow(ids))
  }
  ids
}

# Rank r (0-based) -> the r-th k-subset of 1..n in lexicographic order.
# Exact: every count below is an integer-valued double under 2^53.
unrank_subsets <- function(n, k, r) {
  out <- matrix(0L, nrow = length(r), ncol = k)
  if (!length(r) || !k) return(out)
  binom <- pascal_column(n, k)
  nxt <- rep(1, length(r))
  for (pos in seq_len(k)) {
    remaining <- k - pos
    cand <- nxt
    repeat {
      # sets whose pos-th vertex is cand: choose(n - cand, remaining)
      block <- binom(n - cand, remaining)
      move <- r >= block
      if (!any(move)) break
      r[move] <- r[move] - block[move]
      cand[move] <- cand[move] + 1
    }
    out[, pos] <- as.integer(cand)
    nxt <- cand + 1
  }
  out
}

# Rank r (0-based) -> the r-th ordered k-tuple of distinct vertices of 1..n.
unrank_tuples <- function(n, k, r) {
  out <- matrix(0L, nrow = length(r), ncol = k)
  if (!length(r) || !k) return(out)
  used <- matrix(FALSE, nrow = length(r), ncol = n)
  for (pos in seq_len(k)) {
    block <- prod(n - pos - seq_len(k - pos) + 1)  # tuples per choice here
    pick <- r %/% block
    r <- r - pick * block
    free_rank <- t(apply(!used, 1, cumsum))
    if (n == 1L) free_rank <- t(free_rank)
    # the (pick + 1)-th vertex not used yet
    v <- max.col((free_rank == pick + 1 & !used) * 1, ties.method = "first")
    out[, pos] <- v
    used[cbind(seq_along(r), v)] <- TRUE
  }
  out
}

# Binomials choose(a, b) for 0 <= b <= k by Pascal's rule (exact in doubles
# below 2^53, unlike choose()).
pascal_column <- function(n, k) {
  tab <- matrix(0, nrow = n + 1L, ncol = k + 1L)
  tab[, 1] <- 1
  if (k > 0) {
    for (a in seq_len(n)) {
      tab[a + 1, 2:(k + 1)] <- tab[a, 2:(k + 1)] + tab[a, 1:k]
    }
  }
  function(a, b) {
    res <- numeric(length(a))
    ok <- a >= b & a >= 0
    res[ok] <- tab[cbind(a[ok] + 1, b + 1)]
    res
  }
}
