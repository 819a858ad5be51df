# Value histograms: the "orvik_histogram" data frame (double columns "value"
# and "count", ascending by value, one row per distinct double) and the exact
# merge of several of them: merge_histogram_vectors() (the library's merge,
# through C_orvik_merge_histograms) is the one merge, for
# orvik_merge_histograms(), the shard merge and the shard workers alike.
#
# Exactness: two values are one row when their bit patterns agree and they
# are not NaN, as in the library's histograms. So +0 and -0 are two rows
# (-0 first), and every NaN stays a row of its own, after all numbers,
# ordered by bit pattern and then count. The order is the library's alone:
# R's ==, unique(), match() and its sorts take -0 for +0, and table(),
# factor() or any conversion to text round to 15 significant digits and
# merge values that differ in their last bits, so nothing here sorts or
# groups values in R.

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
#' digits and merge distinct values.) The merge is the library's own, in
#' compiled code; histograms need not be in order (they are put in order
#' first), but their counts must be whole numbers from 0, or the merge stops
#' with an error of class `orvik_error_histogram`.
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
  }), call = call)
}

merge_histograms <- function(histograms, call = rlang::caller_env()) {
  merged <- merge_histogram_frames(histograms, call = call)
  new_orvik_histogram(merged$value, merged$count)
}

# The histogram data frame exactly as the .Call routines build it: two double
# columns and compact row names, no class of its own.
histogram_frame <- function(value = double(), count = double()) {
  structure(list(value = value, count = count),
            row.names = c(NA_integer_, -length(value)), class = "data.frame")
}

# The exact merge of histograms given as lists of value and count vectors,
# by the library's own merge and value order (C_orvik_merge_histograms), as a
# histogram_frame(). With sorted = TRUE every input must already be in the
# library's order, as sweeps and shards hand them over; an input that is not
# is refused (class orvik_error_histogram), never merged into a wrong
# result. With sorted = FALSE such an input is put in order first (a copy),
# for hand-made histograms. Memory the merge cannot have is a memory error
# (class orvik_error_memory), with memory_hint as the advice.
merge_histogram_vectors <- function(values, counts, sorted = TRUE,
                                    call = rlang::caller_env(),
                                    memory_hint = "Free memory, or merge fewer histograms at once.",
                                    threads = 1L) {
  with_merge_errors(
    if (threads == 1L) {
      .Call(C_orvik_merge_histograms, values, counts, sorted)
    } else {
      .Call(C_orvik_merge_histograms_team, values, counts, sorted, as.integer(threads))
    },
    call, memory_hint)
}

# The errors of a merge routine, reported against the user's call.
with_merge_errors <- function(expr, call, memory_hint) {
  tryCatch(expr, error = function(e) {
    if (allocation_failure(e)) {
      abort_memory(c("The histograms cannot be merged: R ran out of memory.",
                     x = "{conditionMessage(e)}", i = memory_hint), call = call)
    }
    abort_histogram(c("The histograms cannot be merged.", x = "{conditionMessage(e)}"),
                    call = call)
  })
}

# Counts as the merge routine takes them: doubles, or integer64 as they are.
histogram_counts <- function(count) {
  if (inherits(count, "integer64")) count else as.double(count)
}

# The exact merge of histogram data frames (NULL ones left out), as a
# histogram_frame().
merge_histogram_frames <- function(histograms, sorted = FALSE, call = rlang::caller_env()) {
  histograms <- Filter(Negate(is.null), histograms)
  merge_histogram_vectors(lapply(histograms, function(h) as.double(h$value)),
                          lapply(histograms, function(h) histogram_counts(h$count)),
                          sorted = sorted, call = call)
}

#' @export
print.orvik_histogram <- function(x, ..., n = 6L) {
  n <- check_whole(n, "n", rlang::current_env())
  rows <- length(x$value)
  cat(sprintf("<orvik_histogram> %s distinct value%s, %s counted\n",
              format(rows, big.mark = ","), if (rows == 1L) "" else "s",
              format(sum(x$count), big.mark = ",", scientific = FALSE)))
  if (rows) {
    if (n > 0) {
      shown <- head(data.frame(value = x$value, count = x$count), n)
      print(with_exact_values(shown, "value"), row.names = FALSE)
    }
    if (n > 0 && rows > n) cat(sprintf("# ... %s more rows\n", format(rows - n, big.mark = ",")))
  }
  invisible(x)
}
