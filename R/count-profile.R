# The count profile of a histogram: how many distinct values were counted
# once, twice, 8 times ... ("orvik_count_profile", a data frame ascending
# by count), for a histogram in memory or a histogram file read in blocks,
# with a base plot and an autoplot() method.
#
# Exact: counts are whole doubles below 2^53, grouped by unique() and
# match() (exact for them; table() and factor() go through 15-digit text
# and would merge counts that differ in their 16th digit). A file's blocks
# are grouped one at a time and their profiles added up, so memory is that
# of a block and of the profile, never of the histogram.
#
# NaNs are left out: the histogram keys every NaN apart, so they would only
# add to the counts of 1 without saying anything about recurring values
# (summary() reports how many there are). So are rows of count 0.

#' Count profile of a histogram
#'
#' How many distinct values occur once, twice, 8 times, ... in a sweep's
#' histogram. Interchangeable vertices make whole groups of sets give the
#' same values, so a symmetric graph shows up as counts at multiples of its
#' symmetry (a ring of 8 vertices, one vertex deleted at a time, gives
#' every value 16 times: in each of the 8 paths that are left, on both of
#' their halves), which the profile shows at a glance where the needles of
#' a histogram do not. A histogram file is read in blocks.
#'
#' `NaN` values (each a histogram row of its own) and rows of count 0 are
#' left out; [summary()][summary.orvik_histogram] counts the `NaN`s.
#'
#' @param x An `orvik_histogram`, an `orvik_sweep` or an [orvik_sweep_file].
#' @return An `orvik_count_profile`: a data frame ascending by `count`,
#'   with double columns `count` (how many times a value was counted),
#'   `values` (how many distinct values were counted that many times) and
#'   `total` (`count * values`, the counted values they account for; their
#'   sum is the number of non-`NaN` values counted). It plots with
#'   [plot()][plot.orvik_count_profile] and, with \pkg{ggplot2},
#'   `autoplot()`.
#' @seealso [orvik_value_sets()] for the sets behind the values of a count.
#' @export
#' @examples
#' ring <- data.frame(from = 1:8, to = c(2:8, 1))
#' orvik_count_profile(orvik_delta(ring, k = 1))
#' s <- orvik_count_profile(orvik_delta(karate, k = 1))
#' s
#' plot(s)
orvik_count_profile <- function(x) {
  call <- rlang::current_env()
  if (inherits(x, "orvik_sweep_file")) return(file_count_profile(x, call))
  h <- as_orvik_histogram(x, call = call)
  new_count_profile(block_profile(h$value, h$count), title = profile_title(x))
}

# The profile of one block of values and counts, as list(count, values).
block_profile <- function(value, count) {
  count <- as.double(count)[!is.na(value) & count > 0]
  counts <- sort(unique(count))
  list(count = counts, values = as.double(tabulate(match(count, counts), length(counts))))
}

# Two profiles added up, count by count.
add_profiles <- function(a, b) {
  counts <- sort(unique(c(a$count, b$count)))
  values <- numeric(length(counts))
  values[match(a$count, counts)] <- a$values
  at <- match(b$count, counts)
  values[at] <- values[at] + b$values
  list(count = counts, values = values)
}

file_count_profile <- function(x, call) {
  check_bound_files(x, call = call)
  profile <- list(count = double(), values = double())
  store_walk(x, function(b, start) {
    profile <<- add_profiles(profile, block_profile(b$value, b$count))
  }, call)
  new_count_profile(profile, title = sprintf("%s, k = %d", sweep_kind(x$kind)$title, x$k))
}

new_count_profile <- function(profile, title) {
  structure(list(count = profile$count, values = profile$values,
                 total = profile$count * profile$values),
            row.names = .set_row_names(length(profile$count)),
            title = title, class = c("orvik_count_profile", "data.frame"))
}

profile_title <- function(x) {
  if (inherits(x, "orvik_sweep")) sprintf("%s, k = %d", sweep_title(x), x$k) else "Edge values"
}

#' @export
print.orvik_count_profile <- function(x, ..., n = 10L) {
  n <- check_whole(n, "n", rlang::current_env())
  cat(sprintf("<orvik_count_profile> %s distinct values, %s counted, %s different counts\n",
              big_number(sum(x$values)), big_number(sum(x$total)), big_number(length(x$count))))
  if (length(x$count) && n > 0) {
    shown <- utils::head(data.frame(count = x$count, values = x$values, total = x$total), n)
    print(format(shown, big.mark = ",", scientific = FALSE), row.names = FALSE)
    if (length(x$count) > n) cat(sprintf("# ... %s more rows\n", big_number(length(x$count) - n)))
  }
  invisible(x)
}

#' Plot a count profile
#'
#' One needle per count: how many distinct values were counted that many
#' times (`y = "values"`), or how many of the counted values they account
#' for (`y = "total"`). Peaks at multiples of a number point to groups of
#' that many interchangeable sets. With \pkg{ggplot2},
#' `ggplot2::autoplot()` draws the same and returns the `ggplot` object.
#'
#' @param x,object An [orvik_count_profile()].
#' @param y `"values"` or `"total"`.
#' @param log Which axes are logarithmic: `""`, `"x"`, `"y"` or `"xy"`.
#' @param ... Graphical arguments passed on to [graphics::plot()] (`main`,
#'   `xlab`, `col`, `xlim` and the like replace the defaults); ignored by
#'   `autoplot()`.
#' @return `plot()`: `x`, invisibly. `autoplot()`: a `ggplot` object.
#' @aliases autoplot.orvik_count_profile
#' @usage
#' \method{plot}{orvik_count_profile}(x, y = c("values", "total"), log = "", ...)
#'
#' \method{autoplot}{orvik_count_profile}(object, y = c("values", "total"), log = "", ...)
#' @export
#' @examples
#' s <- orvik_count_profile(orvik_delta(karate, k = 2))
#' plot(s)
#' plot(s, y = "total", log = "x")
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(s, log = "xy")
#' }
plot.orvik_count_profile <- function(x, y = c("values", "total"), log = "", ...) {
  call <- rlang::current_env()
  y <- match.arg(y)
  log <- check_log_axes(log, call)
  dots <- list(...)
  main <- attr(x, "title") %||% "Edge values"
  if (!length(x$count)) {
    plot_nothing(main, dots)
    return(invisible(x))
  }
  height <- x[[y]]
  foot <- if (grepl("y", log)) log_count_floor else 0
  plot_with(graphics::plot, range(x$count),
            list(y = c(foot, max(height)), type = "n", log = log,
                 xlab = profile_x_label, ylab = profile_y_label[[y]], main = main,
                 xaxt = "n", yaxt = "n"), dots)
  do.call(graphics::segments, c(list(x$count, foot, x$count, height),
                                dots[intersect(names(dots), c("col", "lwd", "lty"))]))
  if (!identical(dots$xaxt, "n")) draw_count_axis(grepl("x", log), side = 1)
  if (!identical(dots$yaxt, "n")) draw_count_axis(grepl("y", log))
  invisible(x)
}

profile_x_label <- "times a value was counted"
profile_y_label <- c(values = "distinct values", total = "values counted")

autoplot.orvik_count_profile <- function(object, y = c("values", "total"), log = "", ...) {
  y <- match.arg(y)
  log <- check_log_axes(log, rlang::current_env())
  log_y <- grepl("y", log)
  data <- data.frame(count = object$count, height = object[[y]])
  p <- ggplot2::ggplot(data) +
    ggplot2::geom_segment(ggplot2::aes(x = .data$count, xend = .data$count,
                                       y = if (log_y) log_count_floor else 0,
                                       yend = .data$height))
  x_scale <- if (grepl("x", log)) ggplot2::scale_x_log10 else ggplot2::scale_x_continuous
  y_scale <- if (log_y) ggplot2::scale_y_log10 else ggplot2::scale_y_continuous
  p + x_scale(labels = count_labels) +
    y_scale(labels = count_labels, expand = ggplot2::expansion(mult = c(0, 0.05))) +
    ggplot2::expand_limits(y = if (log_y) log_count_floor else 0) +
    ggplot2::labs(title = attr(object, "title") %||% "Edge values", x = profile_x_label,
                  y = profile_y_label[[y]])
}
