# Value histograms: the "orvik_histogram" data frame (double columns "value"
# and "count", ascending by value, one row per distinct double) and the exact
# merge of several of them.
#
# Exactness: values are grouped by exact double equality through unique()
# and match(). Never group them through table(), factor() or any
# conversion to text: those round to 15 significant digits and merge values
# that differ in their last bits. NaN never equals anything, so every NaN
# row stays a row of its own, as in the library's histograms.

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
#' rows are merged only when their values are the same double. (Grouping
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
  value <- unlist(lapply(histograms, `[[`, "value"), use.names = FALSE)
  count <- unlist(lapply(histograms, `[[`, "count"), use.names = FALSE)
  if (is.null(value)) return(new_orvik_histogram())
  nan <- is.na(value)
  keys <- value[!nan]
  distinct <- unique(keys)
  group <- match(keys, distinct)
  # Sums of integer-valued doubles are exact up to 2^53.
  summed <- as.vector(rowsum(count[!nan], group, reorder = FALSE))
  ord <- order(distinct)
  new_orvik_histogram(c(distinct[ord], value[nan]), c(summed[ord], count[nan]))
}

#' @export
print.orvik_histogram <- function(x, ..., n = 6L) {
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

#' @export
plot.orvik_histogram <- function(x, log = FALSE, ...) {
  plot_histogram(x, log = log, ...)
  invisible(x)
}

plot_histogram <- function(h, log = FALSE, main = "Edge values", ...) {
  keep <- is.finite(h$value) & h$count > 0
  value <- h$value[keep]
  count <- h$count[keep]
  if (!length(value)) {
    plot.new()
    title(main = main, sub = "no values counted")
    return(invisible())
  }
  plot(value, count, type = "h", log = if (isTRUE(log)) "y" else "",
       xlab = "edge value", ylab = if (isTRUE(log)) "count (log scale)" else "count",
       main = main, ...)
}
