# Plots of value histograms: count-weighted bins for any size of result,
# the exact needles for small ones, and ggplot2's autoplot() when that
# package is installed.
#
# Binning never expands the histogram and never copies its columns whole:
# the bin edges are found by binary search on the ascending values and the
# counts below each edge come from the block sums of summary.R, so the
# cost is about one read of the counts and the memory that of the bins.
# Bins follow hist(): right-closed, the lowest closed too, with hist()'s
# small fuzz at the edges, so the binned counts are those hist() gives on
# rep(value, count) with the same breaks.
#
# Base graphics and ggplot2 draw alike: the x axis is "orvik value", the
# count axis starts at 0 (on a log axis at half a count, below the
# smallest count of 1), and counts are written out in full, never as 1e+06.

value_axis_label <- "orvik value"

# Half a count: where bars and needles start on a log count axis.
log_count_floor <- 0.5

# Counts as the axes write them: 1,000,000.
# Each on its own, so 0.5 on a log axis does not give 500.0 its decimals.
count_labels <- function(at) {
  vapply(at, function(a) {
    if (is.na(a)) NA_character_ else format(a, big.mark = ",", scientific = FALSE, trim = TRUE)
  }, character(1))
}

# The count axis of a base plot drawn without one (side 2, or 1 for counts
# along x); on a log axis at the powers of ten, as ggplot2's log scale puts
# its breaks.
draw_count_axis <- function(log, side = 2L) {
  at <- if (log) {
    usr <- graphics::par("usr")[if (side == 1L) 1:2 else 3:4]
    10^seq(ceiling(usr[1]), floor(usr[2]))
  } else {
    graphics::axTicks(side)
  }
  graphics::axis(side, at = at, labels = count_labels(at))
}

# Bin edges over the finite values: `breaks` is a number of equal bins or
# the edges themselves.
bin_edges <- function(lo, hi, breaks, call) {
  if (!is.numeric(breaks) || !length(breaks) || anyNA(breaks)) {
    abort_input("{.arg breaks} must be a number of bins or a vector of bin edges.", call = call)
  }
  if (length(breaks) > 1L) {
    if (is.unsorted(breaks, strictly = TRUE) || !all(is.finite(breaks))) {
      abort_input("Bin edges in {.arg breaks} must be finite and strictly increasing.", call = call)
    }
    return(as.double(breaks))
  }
  bins <- check_whole(breaks, "breaks", call, min = 1)
  if (lo == hi) {
    # One value: a bin of unit width around it, as hist() would draw it.
    return(c(lo - 0.5, hi + 0.5))
  }
  edges <- seq(lo, hi, length.out = bins + 1L)
  edges[bins + 1L] <- hi
  edges
}

# Count-weighted bins of the finite values of an ordered histogram.
bin_histogram <- function(h, breaks, call) {
  layout <- h$layout
  value <- h$value
  first <- layout$finite_start
  last <- layout$finite_end
  if (last < first) return(NULL)
  edges <- bin_edges(value[[first]], value[[last]], breaks, call)
  limits <- bin_limits(edges)
  below <- vapply(limits, function(t) {
    count_prefix(value, first, last, function(v) v <= t)
  }, numeric(1)) + first - 1
  # The lowest edge counts what lies strictly below it.
  below[1] <- first - 1 + count_prefix(value, first, last, function(v) v < limits[[1]])
  histogram_bins(edges, diff(counts_to(h$index, below)))
}

# The limits values are binned by, as hist(right = TRUE, include.lowest =
# TRUE) moves the edges: the lowest down by its small fuzz, every other up.
bin_limits <- function(edges) {
  nb <- length(edges)
  fuzz <- if (nb > 2L) 1e-7 * stats::median(diff(edges)) else 1e-7 * diff(edges)
  edges + c(-fuzz, rep(fuzz, nb - 1L))
}

# Counts in bins as the "histogram" object graphics::plot() draws.
histogram_bins <- function(edges, counts) {
  nb <- length(edges)
  structure(list(
    breaks = edges,
    counts = counts,
    density = counts / (sum(counts) * diff(edges)),
    mids = (edges[-1L] + edges[-nb]) / 2,
    xname = value_axis_label,
    equidist = TRUE
  ), class = "histogram")
}

# Draws with the caller's graphical arguments taking precedence over ours,
# so main =, xlab = and the like never clash.
plot_with <- function(fun, x, defaults, dots) {
  args <- utils::modifyList(defaults, dots, keep.null = TRUE)
  do.call(fun, c(list(x), args))
}

plot_histogram <- function(h, type = c("bins", "needles"), breaks = 100L, log = FALSE, ...,
                           default_main = "Edge values", call = rlang::caller_env()) {
  type <- match.arg(type)
  h <- ordered_histogram(h)
  if (type == "needles") {
    idx <- if (h$layout$finite_end >= h$layout$finite_start)
      seq.int(h$layout$finite_start, h$layout$finite_end) else integer()
    keep <- idx[h$count[idx] > 0]
    return(plot_needles(h$value[keep], h$count[keep], log, default_main, list(...)))
  }
  plot_bins(bin_histogram(h, breaks, call), log, default_main, list(...))
}

# One needle per distinct value, from the foot of the count axis.
plot_needles <- function(value, count, log, main, dots) {
  log <- isTRUE(log)
  if (!length(value)) return(plot_nothing(main, dots))
  foot <- if (log) log_count_floor else 0
  plot_with(graphics::plot, range(value),
            list(y = c(foot, max(count)), type = "n", log = if (log) "y" else "",
                 xlab = value_axis_label, ylab = count_axis_label(log), main = main,
                 yaxt = "n"), dots)
  graphics::segments(value, foot, value, count)
  if (!identical(dots$yaxt, "n")) draw_count_axis(log)
  invisible()
}

# Count-weighted bins (a "histogram" object, or NULL when nothing is
# finite), from the foot of the count axis.
plot_bins <- function(bins, log, main, dots) {
  log <- isTRUE(log)
  if (is.null(bins) || !any(bins$counts > 0)) return(plot_nothing(main, dots))
  shown <- bins$counts > 0
  foot <- if (log) log_count_floor else 0
  plot_with(graphics::plot, range(bins$breaks),
            list(y = c(foot, max(bins$counts)), type = "n", log = if (log) "y" else "",
                 xlab = value_axis_label, ylab = count_axis_label(log), main = main,
                 yaxt = "n"), dots)
  rect_args <- utils::modifyList(list(col = "grey"), dots[intersect(names(dots), c("col", "border"))])
  do.call(graphics::rect, c(list(bins$breaks[-length(bins$breaks)][shown], foot,
                                 bins$breaks[-1L][shown], bins$counts[shown]), rect_args))
  if (!identical(dots$yaxt, "n")) draw_count_axis(log)
  invisible(bins)
}

plot_nothing <- function(main, dots) {
  graphics::plot.new()
  graphics::title(main = dots$main %||% main, sub = "no finite values counted")
  invisible()
}

count_axis_label <- function(log) if (log) "count (log scale)" else "count"

#' Plot a value histogram
#'
#' Draws the count-weighted distribution of the edge values a sweep
#' counted. `type = "bins"` (the default) sums the counts in equal bins over
#' the finite values, as [graphics::hist()] would on the values repeated
#' `count` times, and is fast on histograms of tens of millions of distinct
#' values; `type = "needles"` draws one needle per distinct value, exact but
#' only legible for small results. `NaN` and infinite values are not drawn
#' (see [summary.orvik_histogram()] for how many there are).
#'
#' @param x An `orvik_sweep` or an `orvik_histogram`.
#' @param type `"bins"` or `"needles"`.
#' @param breaks For bins, the number of equal bins over the range of the
#'   finite values, or a vector of bin edges (values outside them are not
#'   drawn).
#' @param log Use a logarithmic count axis.
#' @param ... Graphical arguments passed on to [graphics::plot()] (bins are
#'   drawn by [graphics::plot.histogram()]): `main`, `xlab`, `col`, `xlim` and
#'   the like replace the defaults.
#' @return `x`, invisibly.
#' @export
#' @examples
#' d <- orvik_delta(karate, k = 1)
#' plot(d)
#' plot(d, breaks = 20, main = "Karate club, one member deleted")
#' plot(d, type = "needles", log = TRUE)
plot.orvik_histogram <- function(x, type = c("bins", "needles"), breaks = 100L,
                                 log = FALSE, ...) {
  plot_histogram(x, type = type, breaks = breaks, log = log, ...,
                 call = rlang::current_env())
  invisible(x)
}

# Registers an S3 method for a generic of a package that is only suggested,
# now if the package is loaded and whenever it is loaded later.
s3_register <- function(generic, class, method) {
  parts <- strsplit(generic, "::", fixed = TRUE)[[1]]
  pkg <- parts[[1]]
  name <- parts[[2]]
  register <- function(...) {
    registerS3method(name, class, method, envir = asNamespace(pkg))
  }
  if (isNamespaceLoaded(pkg)) register()
  setHook(packageEvent(pkg, "onLoad"), register)
  invisible()
}

register_suggested_methods <- function() {
  s3_register("ggplot2::autoplot", "orvik_histogram", autoplot.orvik_histogram)
  s3_register("ggplot2::autoplot", "orvik_sweep", autoplot.orvik_sweep)
  s3_register("ggplot2::autoplot", "orvik_sweep_file", autoplot.orvik_sweep_file)
  s3_register("ggplot2::autoplot", "orvik_count_profile", autoplot.orvik_count_profile)
  s3_register("ggplot2::autoplot", "orvik_edge_summary", autoplot.orvik_edge_summary)
}

#' ggplot2 plots of value histograms
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws a sweep, a
#' histogram or a sweep's file as `plot()` does (count-weighted bins, or
#' needles; the same axes, the count axis from 0, or from half a count on a
#' log axis) and returns the `ggplot` object to add layers and themes to.
#' A file is binned in blocks, as [plot()][orvik_sweep_file] does; its
#' needles read every distinct value, so they suit small files only.
#'
#' @param object An `orvik_sweep`, an `orvik_histogram` or an
#'   [orvik_sweep_file].
#' @param type,breaks,log As for [plot.orvik_histogram()].
#' @param ... Ignored.
#' @return A `ggplot` object.
#' @name autoplot.orvik_histogram
#' @aliases autoplot.orvik_sweep autoplot.orvik_sweep_file
#' @usage
#' \method{autoplot}{orvik_histogram}(object, type = c("bins", "needles"), breaks = 100L,
#'   log = FALSE, ...)
#'
#' \method{autoplot}{orvik_sweep}(object, ...)
#'
#' \method{autoplot}{orvik_sweep_file}(object, type = c("bins", "needles"), breaks = 100L,
#'   log = FALSE, ...)
#' @importFrom rlang .data
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(orvik_delta(karate, k = 1), breaks = 30)
#'   ggplot2::autoplot(orvik_delta(karate, k = 1), type = "needles", log = TRUE)
#' }
NULL

autoplot.orvik_histogram <- function(object, type = c("bins", "needles"), breaks = 100L,
                                     log = FALSE, ...) {
  autoplot_histogram(object, type, breaks, log, title = "Edge values",
                     call = rlang::current_env())
}

autoplot_histogram <- function(object, type = c("bins", "needles"), breaks = 100L,
                               log = FALSE, title, call) {
  type <- match.arg(type)
  h <- ordered_histogram(object)
  if (type == "bins") return(autoplot_bins(bin_histogram(h, breaks, call), log, title))
  idx <- if (h$layout$finite_end >= h$layout$finite_start)
    seq.int(h$layout$finite_start, h$layout$finite_end) else integer()
  autoplot_needles(h$value[idx], h$count[idx], log, title)
}

autoplot.orvik_sweep <- function(object, ...) {
  autoplot_sweep(object, ...)
}

autoplot_sweep <- function(object, type = c("bins", "needles"), breaks = 100L, log = FALSE, ...) {
  autoplot_histogram(object$histogram, type, breaks, log,
                     title = sprintf("%s, k = %d", sweep_title(object), object$k),
                     call = rlang::caller_env())
}

autoplot.orvik_sweep_file <- function(object, type = c("bins", "needles"), breaks = 100L,
                                      log = FALSE, ...) {
  type <- match.arg(type)
  call <- rlang::current_env()
  title <- sprintf("%s, k = %d", sweep_kind(object$kind)$title, object$k)
  if (type == "bins") return(autoplot_bins(store_bins(object, breaks, call), log, title))
  autoplot_histogram(as.data.frame(object), "needles", breaks, log, title = title, call = call)
}

autoplot_bins <- function(bins, log, title) {
  log <- isTRUE(log)
  data <- if (is.null(bins)) {
    data.frame(left = double(), right = double(), count = double())
  } else {
    data.frame(left = bins$breaks[-length(bins$breaks)], right = bins$breaks[-1L],
               count = bins$counts)
  }
  if (log) data <- data[data$count > 0, , drop = FALSE]
  p <- ggplot2::ggplot(data) +
    ggplot2::geom_rect(ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                    ymin = if (log) log_count_floor else 0, ymax = .data$count),
                       fill = "grey", colour = "grey30")
  autoplot_axes(p, log, title)
}

autoplot_needles <- function(value, count, log, title) {
  log <- isTRUE(log)
  data <- data.frame(value = value, count = count)
  data <- data[data$count > 0, , drop = FALSE]
  p <- ggplot2::ggplot(data) +
    ggplot2::geom_segment(ggplot2::aes(x = .data$value, xend = .data$value,
                                       y = if (log) log_count_floor else 0, yend = .data$count))
  autoplot_axes(p, log, title)
}

# The axes of plot(): the count axis from its foot, counts written out.
autoplot_axes <- function(p, log, title) {
  foot <- if (log) log_count_floor else 0
  scale <- if (log) ggplot2::scale_y_log10 else ggplot2::scale_y_continuous
  p + scale(labels = count_labels, expand = ggplot2::expansion(mult = c(0, 0.05))) +
    ggplot2::expand_limits(y = foot) +
    ggplot2::labs(title = title, x = value_axis_label, y = count_axis_label(log))
}
