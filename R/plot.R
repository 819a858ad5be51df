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
    xname = "edge value",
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
  main <- default_main
  type <- match.arg(type)
  dots <- list(...)
  h <- ordered_histogram(h)
  log <- isTRUE(log)
  ylab <- if (log) "count (log scale)" else "count"
  if (type == "needles") {
    idx <- if (h$layout$finite_end >= h$layout$finite_start)
      seq.int(h$layout$finite_start, h$layout$finite_end) else integer()
    keep <- idx[h$count[idx] > 0]
    if (length(keep)) {
      plot_with(graphics::plot, h$value[keep],
                list(y = h$count[keep], type = "h", log = if (log) "y" else "",
                     xlab = "edge value", ylab = ylab, main = main), dots)
      return(invisible())
    }
  } else {
    bins <- bin_histogram(h, breaks, call)
    if (!is.null(bins) && any(bins$counts > 0)) {
      if (log) {
        shown <- bins$counts > 0
        floor_y <- min(bins$counts[shown]) / 2
        plot_with(graphics::plot, range(bins$breaks),
                  list(y = c(floor_y, max(bins$counts)), type = "n", log = "y",
                       xlab = "edge value", ylab = ylab, main = main), dots)
        graphics::rect(bins$breaks[-length(bins$breaks)][shown], floor_y,
                       bins$breaks[-1L][shown], bins$counts[shown], col = "grey")
      } else {
        plot_with(graphics::plot, bins,
                  list(freq = TRUE, main = main, xlab = "edge value", ylab = ylab,
                       col = "grey"), dots)
      }
      return(invisible(bins))
    }
  }
  graphics::plot.new()
  graphics::title(main = dots$main %||% main, sub = "no finite values counted")
  invisible()
}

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
  s3_register("ggplot2::autoplot", "orvik_histogram", autoplot_orvik_histogram)
  s3_register("ggplot2::autoplot", "orvik_sweep", autoplot_orvik_sweep)
}

#' ggplot2 plots of value histograms
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws a sweep or a
#' histogram as `plot()` does (count-weighted bins, or needles) and returns
#' the `ggplot` object to add layers and themes to.
#'
#' @param object An `orvik_sweep` or an `orvik_histogram`.
#' @param type,breaks,log As for [plot.orvik_histogram()].
#' @param ... Ignored.
#' @return A `ggplot` object.
#' @name autoplot.orvik_histogram
#' @importFrom rlang .data
#' @examples
#' if (requireNamespace("ggplot2", quietly = TRUE)) {
#'   ggplot2::autoplot(orvik_delta(karate, k = 1), breaks = 30)
#' }
NULL

autoplot_orvik_histogram <- function(object, type = c("bins", "needles"), breaks = 100L,
                                     log = FALSE, ..., title = "Edge values") {
  type <- match.arg(type)
  call <- rlang::current_env()
  h <- ordered_histogram(object)
  if (type == "bins") {
    bins <- bin_histogram(h, breaks, call)
    data <- if (is.null(bins)) {
      data.frame(left = double(), right = double(), count = double())
    } else {
      data.frame(left = bins$breaks[-length(bins$breaks)], right = bins$breaks[-1L],
                 count = bins$counts)
    }
    if (isTRUE(log)) data <- data[data$count > 0, , drop = FALSE]
    p <- ggplot2::ggplot(data) +
      ggplot2::geom_rect(ggplot2::aes(xmin = .data$left, xmax = .data$right,
                                      ymin = if (isTRUE(log)) 0.5 else 0, ymax = .data$count),
                         fill = "grey", colour = "grey30")
  } else {
    idx <- if (h$layout$finite_end >= h$layout$finite_start)
      seq.int(h$layout$finite_start, h$layout$finite_end) else integer()
    data <- data.frame(value = h$value[idx], count = h$count[idx])
    p <- ggplot2::ggplot(data) +
      ggplot2::geom_segment(ggplot2::aes(x = .data$value, xend = .data$value,
                                         y = if (isTRUE(log)) 0.5 else 0, yend = .data$count))
  }
  if (isTRUE(log)) p <- p + ggplot2::scale_y_log10()
  p + ggplot2::labs(title = title, x = "edge value", y = "count")
}

autoplot_orvik_sweep <- function(object, ...) {
  autoplot_orvik_histogram(object$histogram, ...,
                           title = sprintf("%s, k = %d", sweep_title(object), object$k))
}
