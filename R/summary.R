# Summaries of value histograms and sweeps: weighted quantiles, the
# count-weighted mean and the most repeated values, computed on the
# histogram's rows without expanding them into one value per count.
#
# Histograms can hold tens of millions of rows, so everything here walks the
# rows in blocks of `block_rows` (a block's copy is a few megabytes) instead
# of building whole-length temporaries such as cumsum(count) or
# value * count. Values are ascending with every NaN after all numbers
# (see histogram.R); -Inf and Inf, when present, stand at the two ends of
# the numbers. Counts are whole numbers whose running sums stay below 2^53,
# so every sum of counts below is exact.

block_rows <- 2^20

# The start and end of each block of 1..n.
row_blocks <- function(n, size = block_rows) {
  if (n == 0) return(list(start = double(), end = double()))
  start <- seq(1, n, by = size)
  list(start = start, end = pmin(start + size - 1, n))
}

# Binary search on the ascending part x[lo..hi]: the number of leading
# elements for which `before(x[i])` holds (it must hold for a prefix only).
count_prefix <- function(x, lo, hi, before) {
  a <- lo
  b <- hi + 1
  while (a < b) {
    mid <- floor((a + b) / 2)
    if (before(x[[mid]])) a <- mid + 1 else b <- mid
  }
  a - lo
}

# Where the NaN rows, the infinite rows and the finite rows lie, found by
# binary search (no copy of the values). Returns NULL when the values are
# not in the histogram order, which only a hand-made data frame can be.
histogram_layout <- function(value) {
  n <- length(value)
  numbers <- count_prefix(value, 1, n, function(v) !is.na(v))
  if (numbers < n && !all(is.na(value[seq.int(numbers + 1, n)]))) return(NULL)
  if (numbers > 0 && is.unsorted(if (numbers == n) value else value[seq_len(numbers)])) return(NULL)
  neg_inf <- count_prefix(value, 1, numbers, function(v) v == -Inf)
  below_inf <- count_prefix(value, 1, numbers, function(v) v < Inf)
  list(numbers = numbers, nan = n - numbers,
       finite_start = neg_inf + 1, finite_end = below_inf)
}

# The histogram in its own order: hand-made data frames are put in order
# (and equal values merged) first.
ordered_histogram <- function(h) {
  layout <- histogram_layout(h$value)
  if (is.null(layout)) {
    h <- merge_histograms(list(h))
    layout <- histogram_layout(h$value)
  }
  list(value = h$value, count = h$count, layout = layout)
}

# Sum of count[from..to] in blocks.
block_sum <- function(count, from, to) {
  if (to < from) return(0)
  b <- row_blocks(to - from + 1)
  total <- 0
  for (i in seq_along(b$start)) {
    total <- total + sum(count[seq.int(from + b$start[i] - 1, from + b$end[i] - 1)])
  }
  total
}

# Type-1 quantiles (the inverse of the count-weighted distribution function)
# of the values in rows 1..rows, as stats::quantile(rep(value, count),
# type = 1) computes them, including its rounding fuzz.
weighted_quantile <- function(value, count, rows, probs) {
  total <- block_sum(count, 1, rows)
  out <- rep(NA_real_, length(probs))
  if (rows == 0 || total == 0) return(out)
  fuzz <- 4 * .Machine$double.eps
  np <- total * probs
  j <- floor(np + fuzz)
  rank <- pmin(pmax(j + (np > j + fuzz), 1), total)
  b <- row_blocks(rows)
  block_totals <- vapply(seq_along(b$start), function(i) {
    sum(count[seq.int(b$start[i], b$end[i])])
  }, numeric(1))
  before <- cumsum(block_totals) - block_totals
  where <- findInterval(rank, before, left.open = TRUE)
  for (blk in unique(where)) {
    rows_in <- seq.int(b$start[blk], b$end[blk])
    running <- cumsum(count[rows_in])
    hit <- where == blk
    out[hit] <- value[rows_in[findInterval(rank[hit] - before[blk], running, left.open = TRUE) + 1L]]
  }
  out
}

quantile_names <- function(probs) {
  paste0(formatC(100 * probs, format = "fg", width = 1,
                 digits = max(2L, getOption("digits"))), "%")
}

#' Quantiles of a value histogram, weighted by count
#'
#' The quantiles of the edge values a sweep counted, as if every value were
#' repeated `count` times, without building that vector. They are type-1
#' quantiles (the inverse of the count-weighted empirical distribution
#' function, see [stats::quantile()]): each one is a value of the
#' histogram, and `quantile(h)` equals `quantile(rep(h$value, h$count), type
#' = 1)`.
#'
#' @param x An `orvik_histogram` or an `orvik_sweep`.
#' @param probs Probabilities in `[0, 1]`.
#' @param na.rm Leave out `NaN` values. As for numeric vectors, the default
#'   `FALSE` refuses a histogram that has any.
#' @param names Name the result by the probabilities, as
#'   [stats::quantile()] does.
#' @param ... Ignored.
#' @return A double vector, one quantile per probability (`NA` for a
#'   histogram without counts).
#' @seealso [summary.orvik_histogram()].
#' @export
#' @examples
#' d <- orvik_delta(karate, k = 1)
#' quantile(d)
#' quantile(d, probs = c(0.01, 0.99))
quantile.orvik_histogram <- function(x, probs = seq(0, 1, 0.25), na.rm = FALSE,
                                     names = TRUE, ...) {
  call <- rlang::current_env()
  if (!is.numeric(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    cli::cli_abort("{.arg probs} must hold probabilities from 0 to 1.",
                   class = c("orvik_error_input", "orvik_error"), call = call)
  }
  h <- ordered_histogram(x)
  if (h$layout$nan > 0 && !isTRUE(na.rm)) {
    cli::cli_abort(c(
      "The histogram holds {.code NaN} value{?s} ({h$layout$nan} row{?s}).",
      i = "Use {.code na.rm = TRUE} to leave them out."
    ), class = c("orvik_error_input", "orvik_error"), call = call)
  }
  out <- weighted_quantile(h$value, h$count, h$layout$numbers, probs)
  if (isTRUE(names)) names(out) <- quantile_names(probs)
  out
}

#' @rdname quantile.orvik_histogram
#' @export
quantile.orvik_sweep <- function(x, ...) {
  quantile(x$histogram, ...)
}

# The n rows with the largest counts (ties: lower values first), found
# block by block so no whole-length order is built.
most_repeated <- function(value, count, n) {
  rows <- length(value)
  if (!rows || n <= 0) return(integer())
  b <- row_blocks(rows)
  keep <- vector("list", length(b$start))
  for (i in seq_along(b$start)) {
    idx <- seq.int(b$start[i], b$end[i])
    ch <- count[idx]
    if (length(ch) > n) {
      kth <- sort.int(ch, partial = length(ch) - n + 1)[length(ch) - n + 1]
      above <- which(ch > kth)
      tied <- which(ch == kth)
      ch_keep <- sort.int(c(above, tied[seq_len(n - length(above))]))
    } else {
      ch_keep <- seq_along(ch)
    }
    keep[[i]] <- idx[ch_keep]
  }
  cand <- unlist(keep, use.names = FALSE)
  cand[head(order(-count[cand], cand), n)]
}

#' Summaries of sweeps and value histograms
#'
#' What a sweep counted, in a few lines: how many sets or tuples were
#' fitted, how many edge values were counted and how many of them are
#' distinct, their count-weighted mean and quantiles (see
#' [quantile.orvik_histogram()]), and the most repeated values. A value that
#' repeats exactly, many times over, comes from symmetric structures of the
#' graph: deleting (Delta) or singling out (Nabla) any of several
#' interchangeable vertices leaves the same fit.
#'
#' `NaN` values are counted apart and left out of the mean and the
#' quantiles; `-Inf` and `Inf` are kept in them.
#'
#' @param object An `orvik_sweep` or an `orvik_histogram`.
#' @param n Number of most repeated values to list.
#' @param probs Probabilities of the quantiles reported.
#' @param ... Ignored.
#' @return A `summary.orvik_histogram` object (for a sweep also of class
#'   `summary.orvik_sweep`), a list with `rows` (distinct values), `counted`
#'   (values counted), `nan` (values counted that are `NaN`), `mean`,
#'   `quantiles`, `top` (a data frame of the `n` most repeated values and
#'   their counts, largest count first) and, for a sweep, `kind`, `k`,
#'   `total` (sets or tuples) and `fitted` (how many were fitted: all of
#'   them, or at most the number of draws when sampling).
#' @export
#' @examples
#' d <- orvik_delta(karate, k = 1)
#' summary(d)
#' summary(d$histogram, n = 3)
summary.orvik_histogram <- function(object, n = 5L, probs = c(0, 0.25, 0.5, 0.75, 1), ...) {
  call <- rlang::current_env()
  n <- check_whole(n, "n", call)
  h <- ordered_histogram(object)
  value <- h$value
  count <- h$count
  numbers <- h$layout$numbers
  rows <- length(value)
  counted <- block_sum(count, 1, rows)
  number_count <- block_sum(count, 1, numbers)
  weighted <- 0
  b <- row_blocks(numbers)
  for (i in seq_along(b$start)) {
    idx <- seq.int(b$start[i], b$end[i])
    weighted <- weighted + sum(value[idx] * count[idx])
  }
  top <- most_repeated(value, count, n)
  structure(list(
    rows = rows,
    counted = counted,
    nan = counted - number_count,
    mean = if (number_count > 0) weighted / number_count else NA_real_,
    quantiles = stats::setNames(weighted_quantile(value, count, numbers, probs),
                                quantile_names(probs)),
    top = data.frame(value = value[top], count = count[top])
  ), class = "summary.orvik_histogram")
}

#' @rdname summary.orvik_histogram
#' @export
summary.orvik_sweep <- function(object, n = 5L, probs = c(0, 0.25, 0.5, 0.75, 1), ...) {
  s <- summary(object$histogram, n = n, probs = probs)
  draws <- object$opts$n_samples
  sampled <- draws > 0 && draws < object$total
  s$kind <- object$kind
  s$k <- object$k
  s$total <- object$total
  s$fitted <- if (sampled) draws else object$total
  s$sampled <- sampled
  s$unit <- sweep_unit(object)
  s$title <- sweep_title(object)
  class(s) <- c("summary.orvik_sweep", class(s))
  s
}

big_number <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

#' @export
print.summary.orvik_histogram <- function(x, ...) {
  qty <- cli::qty
  if (!is.null(x$kind)) {
    sampled <- if (x$sampled) paste0(" (at most; drawn from ", big_number(x$total), ")") else ""
    cat(cli::pluralize(
      "{x$title}, k = {x$k}: {big_number(x$fitted)} {x$unit}{qty(x$fitted)}{?s} fitted{sampled}"
    ), "\n", sep = "")
  }
  nan <- if (x$nan > 0) paste0(", ", big_number(x$nan), " NaN") else ""
  cat(cli::pluralize(
    "{big_number(x$counted)} {qty(x$counted)}value{?s} counted, {big_number(x$rows)} distinct{nan}"
  ), "\n", sep = "")
  if (x$counted > x$nan) {
    cat(sprintf("mean %s\n", format(x$mean, digits = 7)))
    cat("quantiles (weighted by count):\n")
    print(x$quantiles, digits = 7)
  }
  if (nrow(x$top)) {
    cat("most repeated values:\n")
    print(x$top, digits = 15, row.names = FALSE)
  }
  invisible(x)
}
