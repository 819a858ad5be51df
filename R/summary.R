# Summaries of value histograms and sweeps: weighted quantiles, the
# count-weighted mean and the most repeated values, computed on the
# histogram's rows without expanding them into one value per count.
#
# Histograms can hold tens of millions of rows, so nothing here builds a
# whole-length temporary such as cumsum(count), value * count or a logical
# mask: sums of counts over whole blocks come from .colSums() reading the
# count column in place as a block_rows x blocks matrix, dot products from
# crossprod(), and only single blocks (half a megabyte) are ever copied.
# Values are ascending with every NaN after all numbers (see histogram.R);
# -Inf and Inf, when present, stand at the two ends of the numbers. Counts
# are whole numbers whose running sums stay below 2^53, so every sum of
# counts below is exact.

block_rows <- 2^16

# R collects the copied blocks only when its vector heap has grown by a
# share of what is live, which next to a large histogram is hundreds of
# megabytes of garbage; a minor collection every few blocks keeps it to a
# few megabytes at a small cost in time.
release_blocks <- function(k, every = 32) {
  if (k %% every == 0) gc(full = FALSE)
  invisible()
}

block_rows_of <- function(k, n) seq.int((k - 1) * block_rows + 1, min(k * block_rows, n))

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

# Whether x[1..n] is ascending, block by block (no whole-length copy when
# n is shorter than x).
ascending <- function(x, n) {
  if (n == length(x)) return(!is.unsorted(x))
  blocks <- ceiling(n / block_rows)
  for (k in seq_len(blocks)) {
    rows <- block_rows_of(k, n)
    if (is.unsorted(x[rows])) return(FALSE)
    if (k > 1 && x[[rows[1] - 1]] > x[[rows[1]]]) return(FALSE)
    release_blocks(k)
  }
  TRUE
}

# Where the NaN rows, the infinite rows and the finite rows lie, found by
# binary search. Returns NULL when the values are not in the histogram
# order, which only a hand-made data frame can be.
histogram_layout <- function(value) {
  n <- length(value)
  numbers <- count_prefix(value, 1, n, function(v) !is.na(v))
  if (numbers < n && !all(is.na(value[seq.int(numbers + 1, n)]))) return(NULL)
  if (numbers > 0 && !ascending(value, numbers)) return(NULL)
  neg_inf <- count_prefix(value, 1, numbers, function(v) v == -Inf)
  below_inf <- count_prefix(value, 1, numbers, function(v) v < Inf)
  list(numbers = numbers, nan = n - numbers,
       finite_start = neg_inf + 1, finite_end = below_inf)
}

# Running sums of the counts at block ends: before[k] counts rows
# 1..(k - 1) * block_rows.
count_index <- function(count) {
  n <- length(count)
  full <- floor(n / block_rows)
  sums <- if (full > 0) .colSums(count, block_rows, full) else double()
  if (n > full * block_rows) sums <- c(sums, sum(count[seq.int(full * block_rows + 1, n)]))
  list(count = count, n = n, before = c(0, cumsum(sums)))
}

# Counts in rows 1..i.
counts_to <- function(index, i) {
  out <- numeric(length(i))
  for (j in seq_along(i)) {
    r <- i[[j]]
    if (r <= 0) next
    k <- floor(r / block_rows)
    tail <- if (r > k * block_rows) sum(index$count[seq.int(k * block_rows + 1, r)]) else 0
    out[j] <- index$before[[k + 1]] + tail
    release_blocks(j)
  }
  out
}

# The histogram in its own order (hand-made data frames are ordered and
# their equal values merged first), with its layout and count index.
ordered_histogram <- function(h) {
  layout <- histogram_layout(h$value)
  if (is.null(layout)) {
    h <- merge_histograms(list(h))
    layout <- histogram_layout(h$value)
  }
  list(value = h$value, count = h$count, layout = layout, index = count_index(h$count))
}

# Type-1 quantiles (the inverse of the count-weighted distribution function)
# of the values in rows 1..rows, as stats::quantile(rep(value, count),
# type = 1) computes them, including its rounding fuzz.
weighted_quantile <- function(h, rows, probs) {
  total <- counts_to(h$index, rows)
  out <- rep(NA_real_, length(probs))
  if (rows == 0 || total == 0) return(out)
  rank <- quantile_ranks(total, probs)
  # Block k holds the ranks before[k] + 1 .. before[k + 1].
  where <- findInterval(rank, h$index$before, left.open = TRUE)
  for (blk in unique(where)) {
    rows_in <- block_rows_of(blk, rows)
    running <- cumsum(h$count[rows_in])
    hit <- where == blk
    out[hit] <- h$value[rows_in[findInterval(rank[hit] - h$index$before[[blk]], running,
                                             left.open = TRUE) + 1L]]
  }
  out
}

# The ranks (1 to total, in the count-weighted order) of the type-1
# quantiles of `total` counted values, with stats::quantile()'s fuzz.
quantile_ranks <- function(total, probs) {
  fuzz <- 4 * .Machine$double.eps
  np <- total * probs
  j <- floor(np + fuzz)
  pmin(pmax(j + (np > j + fuzz), 1), total)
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
#' @param x An `orvik_histogram`, an `orvik_sweep` or an [orvik_sweep_file]
#'   (read in blocks, never whole).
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
    abort_input("{.arg probs} must hold probabilities from 0 to 1.", call = call)
  }
  h <- ordered_histogram(x)
  if (h$layout$nan > 0 && !isTRUE(na.rm)) {
    abort_input(c(
      "The histogram holds {.code NaN} value{?s} ({h$layout$nan} row{?s}).",
      i = "Use {.code na.rm = TRUE} to leave them out."
    ), call = call)
  }
  out <- weighted_quantile(h, h$layout$numbers, probs)
  if (isTRUE(names)) names(out) <- quantile_names(probs)
  out
}

#' @rdname quantile.orvik_histogram
#' @export
quantile.orvik_sweep <- function(x, ...) {
  quantile(x$histogram, ...)
}

#' @rdname quantile.orvik_histogram
#' @export
quantile.orvik_sweep_file <- function(x, probs = seq(0, 1, 0.25), na.rm = FALSE,
                                      names = TRUE, ...) {
  call <- rlang::current_env()
  check_probs(probs, call)
  # The file's summary walks it in blocks and takes the same type-1
  # quantiles, with NaN left out.
  s <- summary(x, n = 0L, probs = probs)
  check_no_nan(s$nan, na.rm, call)
  out <- unname(s$quantiles)
  if (isTRUE(names)) names(out) <- quantile_names(probs)
  out
}

check_probs <- function(probs, call) {
  if (!is.numeric(probs) || anyNA(probs) || any(probs < 0 | probs > 1)) {
    abort_input("{.arg probs} must hold probabilities from 0 to 1.", call = call)
  }
  invisible()
}

check_no_nan <- function(nan, na.rm, call) {
  if (nan > 0 && !isTRUE(na.rm)) {
    abort_input(c(
      "The histogram holds {.code NaN} value{?s} ({big_number(nan)} counted).",
      i = "Use {.code na.rm = TRUE} to leave them out."
    ), call = call)
  }
  invisible()
}

# The n rows with the largest counts (ties: lower values first) and the
# count-weighted sum of the numbers, in one walk over the blocks. Only the
# blocks whose largest count reaches the n-th largest block maximum can
# hold one of the n rows.
count_extremes <- function(h, n) {
  value <- h$value
  count <- h$count
  rows <- length(value)
  numbers <- h$layout$numbers
  blocks <- ceiling(rows / block_rows)
  block_max <- numeric(blocks)
  weighted <- if (numbers == rows && rows > 0) sum(crossprod(value, count)) else 0
  for (k in seq_len(blocks)) {
    idx <- block_rows_of(k, rows)
    block_max[k] <- max(count[idx])
    if (numbers < rows && idx[1] <= numbers) {
      if (idx[length(idx)] > numbers) idx <- idx[idx <= numbers]
      weighted <- weighted + sum(value[idx] * count[idx])
    }
    release_blocks(k, every = 8)
  }
  top <- integer()
  if (blocks > 0 && n > 0 && blocks <= n) {
    # Few blocks: each one's own n largest are the candidates.
    cand <- unlist(lapply(seq_len(blocks), function(k) {
      idx <- block_rows_of(k, rows)
      idx[head(order(-count[idx], idx), n)]
    }))
    top <- cand[head(order(-count[cand], cand), n)]
  } else if (blocks > n && n > 0) {
    # The n largest block maxima are n rows at least that large, so no row
    # below the n-th of them is among the n largest counts.
    threshold <- sort(block_max, decreasing = TRUE)[n]
    above <- list()
    tied <- list()
    tied_found <- 0
    for (k in which(block_max >= threshold)) {
      if (block_max[k] == threshold && tied_found >= n) next
      idx <- block_rows_of(k, rows)
      ch <- count[idx]
      above[[length(above) + 1L]] <- idx[ch > threshold]
      if (tied_found < n) {
        eq <- idx[ch == threshold]
        tied[[length(tied) + 1L]] <- eq
        tied_found <- tied_found + length(eq)
      }
      release_blocks(k)
    }
    cand <- c(unlist(above), unlist(tied))
    top <- cand[head(order(-count[cand], cand), n)]
  }
  list(top = top, weighted = weighted)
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
  numbers <- h$layout$numbers
  rows <- length(h$value)
  counted <- counts_to(h$index, rows)
  number_count <- counts_to(h$index, numbers)
  extremes <- count_extremes(h, n)
  top <- extremes$top
  structure(list(
    rows = rows,
    counted = counted,
    nan = counted - number_count,
    mean = if (number_count > 0) extremes$weighted / number_count else NA_real_,
    quantiles = stats::setNames(weighted_quantile(h, numbers, probs), quantile_names(probs)),
    top = data.frame(value = h$value[top], count = h$count[top])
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
  s$convergence <- convergence_words(object)
  class(s) <- c("summary.orvik_sweep", class(s))
  s
}

#' @export
print.summary.orvik_histogram <- function(x, ...) {
  qty <- cli::qty
  if (!is.null(x$kind)) {
    sampled <- if (x$sampled) paste0(" (at most; drawn from ", big_number(x$total), ")") else ""
    cat(cli::pluralize(
      "{x$title}, k = {x$k}: {big_number(x$fitted)} {x$unit}{qty(x$fitted)}{?s} fitted{sampled}"
    ), "\n", sep = "")
    if (!is.null(x$convergence)) cat(sprintf("convergence: %s\n", x$convergence))
  }
  nan <- if (x$nan > 0) paste0(", ", big_number(x$nan), " NaN") else ""
  cat(cli::pluralize(
    "{big_number(x$counted)} {qty(x$counted)}value{?s} counted, {big_number(x$rows)} distinct{nan}"
  ), "\n", sep = "")
  if (x$counted > x$nan) {
    cat(sprintf("mean %s\n", format_value(x$mean)))
    cat("quantiles (weighted by count):\n")
    print_exact_named(x$quantiles)
  }
  if (nrow(x$top)) {
    cat("most repeated values:\n")
    print(with_exact_values(x$top, "value"), row.names = FALSE)
  }
  invisible(x)
}
