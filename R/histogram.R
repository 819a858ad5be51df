# Value histograms: the "orvik_histogram" data frame (double columns "value"
# and "count", ascending by value, one row per distinct double) and the exact
# merge of several of them: merge_histogram_frames() is the one merge, for
# orvik_merge_histograms() and the shard merge alike.
#
# Exactness: two values are one row when their bit patterns agree and they
# are not NaN, as in the library's histograms. So +0 and -0 are two rows
# (-0 first), and every NaN stays a row of its own, after all numbers,
# ordered by bit pattern and then count. R's ==, unique(), match() and its
# sorts all take -0 for +0, so the sign of a zero is an extra key here.
# Never group through table(), factor() or any conversion to text: those
# round to 15 significant digits and merge values that differ in their last
# bits.

new_orvik_histogram <- function(value = double(), count = double()) {
  h <- list(value = as.double(value), count = as.double(count))
  attr(h, "row.names") <- .set_row_names(length(h$value))
  class(h) <- c("orvik_histogram", "data.frame")
  h
}

as_orvik_histogram <- function(x, arg = "x", call = rlang::caller_env()) {
  if (is.null(x)) return(new_orvik_histogram())
  if (inherits(x, "orvik_sweep")) return(x$histogram)
  if (!is.data.frame(x) || !all(c("value", "count") %in% names(x)) ||
      !is.numeric(x$value) || !is.numeric(x$count)) {
    abort_input(c(
      "{.arg {arg}} must be a histogram: a data frame with numeric columns {.field value} and {.field count}.",
      x = "It is {.obj_type_friendly {x}}."
    ), call = call)
  }
  new_orvik_histogram(x$value, x$count)
}

#' Histograms of edge values and their exact merge
#'
#' A sweep's `histogram` is an `orvik_histogram`: a data frame with double
#' columns `value` and `count`, one row per distinct edge value, ascending by
#' value. `orvik_merge_histograms()` adds several of them up exactly: two
#' rows are merged only when their values are the same double, bit for bit,
#' as the library counts them: `-0` and `0` stay two rows (`-0` first), and
#' every `NaN` stays a row of its own, after all numbers. (Grouping
#' through [table()] or [factor()] would not do: both round to 15 significant
#' digits and merge distinct values.)
#'
#' @param ... Histograms (data frames with `value` and `count`),
#'   `orvik_sweep` objects, or one list of them.
#' @return An `orvik_histogram`.
#' @export
#' @examples
#' a <- orvik_delta(karate, k = 1)
#' b <- orvik_nabla(karate, k = 1)
#' both <- orvik_merge_histograms(a, b)
#' sum(both$count) == sum(a$histogram$count) + sum(b$histogram$count)
orvik_merge_histograms <- function(...) {
  parts <- list(...)
  if (length(parts) == 1L && is.list(parts[[1]]) && !is.data.frame(parts[[1]]) &&
      !inherits(parts[[1]], "orvik_sweep")) {
    parts <- parts[[1]]
  }
  call <- rlang::current_env()
  merge_histograms(lapply(seq_along(parts), function(i) {
    as_orvik_histogram(parts[[i]], arg = sprintf("..%d", i), call = call)
  }))
}

merge_histograms <- function(histograms) {
  merged <- merge_histogram_frames(histograms)
  new_orvik_histogram(merged$value, merged$count)
}

# The histogram data frame exactly as the .Call routines build it: two double
# columns and compact row names, no class of its own.
histogram_frame <- function(value = double(), count = double()) {
  structure(list(value = value, count = count),
            row.names = c(NA_integer_, -length(value)), class = "data.frame")
}

# The exact merge of histograms (NULL ones left out), as a histogram_frame().
merge_histogram_frames <- function(histograms) {
  histograms <- Filter(Negate(is.null), histograms)
  value <- unlist(lapply(histograms, `[[`, "value"), use.names = FALSE)
  count <- unlist(lapply(histograms, `[[`, "count"), use.names = FALSE)
  merged <- exact_merge(as.double(value), as.double(count))
  histogram_frame(merged$value, merged$count)
}

# The bit pattern of each value as hexadecimal text, which sorts (in the C
# collation of a radix sort) as the unsigned 64-bit integer does.
bit_keys <- function(x) {
  bytes <- matrix(as.character(writeBin(x, raw(), size = 8L, endian = "big")), nrow = 8L)
  apply(bytes, 2L, paste, collapse = "")
}

# Adds up the counts of equal values (see the top of this file) and returns
# list(value, count) in the library's order. Counts are whole numbers whose
# running sums stay below 2^53, so the group sums taken from cumsum() are
# exact.
exact_merge <- function(value, count) {
  nan <- is.na(value)
  if (any(nan)) {
    numbers <- exact_merge(value[!nan], count[!nan])
    nan_value <- value[nan]
    nan_count <- count[nan]
    o <- order(bit_keys(nan_value), nan_count, method = "radix")
    return(list(value = c(numbers$value, nan_value[o]),
                count = c(numbers$count, nan_count[o])))
  }
  n <- length(value)
  if (n == 0L) return(list(value = double(), count = double()))
  o <- order(value, method = "radix")
  value <- value[o]
  count <- count[o]
  # The zeros lie together; -0 goes first among them (the sort is stable,
  # so this is the only reordering needed).
  zeros <- which(value == 0)
  negative <- 1 / value[zeros] < 0
  if (any(negative)) {
    moved <- zeros[order(!negative, method = "radix")]
    value[zeros] <- value[moved]
    count[zeros] <- count[moved]
  }
  # Positive index ranges: negative subscripts build a mask first and are
  # noticeably slower on large histograms.
  starts <- c(TRUE, value[seq.int(2L, length.out = n - 1L)] != value[seq_len(n - 1L)])
  if (any(negative) && !all(negative)) starts[zeros[sum(negative) + 1L]] <- TRUE
  first <- which(starts)
  groups <- length(first)
  last <- c(first[seq.int(2L, length.out = groups - 1L)] - 1L, n)
  running <- cumsum(count)[last]
  list(value = value[first], count = running - c(0, running[seq_len(groups - 1L)]))
}

#' @export
print.orvik_histogram <- function(x, ..., n = 6L) {
  n <- check_whole(n, "n", rlang::current_env())
  rows <- length(x$value)
  cat(sprintf("<orvik_histogram> %s distinct value%s, %s counted\n",
              format(rows, big.mark = ","), if (rows == 1L) "" else "s",
              format(sum(x$count), big.mark = ",", scientific = FALSE)))
  if (rows) {
    shown <- head(data.frame(value = x$value, count = x$count), n)
    print(shown, digits = 15, row.names = FALSE)
    if (rows > n) cat(sprintf("# ... %s more rows\n", format(rows - n, big.mark = ",")))
  }
  invisible(x)
}
