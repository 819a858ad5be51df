# Per-edge summaries of a sweep: orvik_edge_summary(), the exact merge of
# shards' summaries, summary files on disk, and the range plot.
#
# A sweep run with summaries = TRUE holds, in `summary`, one record per
# edge and then one per vertex (its norm) of exact accumulators: a raw
# vector in the layout of a summary file's records (docs/file-format.md),
# with the number of sets it counted as its attribute "sets". Summaries
# read from a file of the first version have the edges' records only. Records of shards merge exactly (the library
# adds integers), so a summary has the same bytes whatever ran the sweep
# and in whatever order its shards came; the statistics are made from the
# records once, by the library, when they are read.
#
# Invariants: R never computes a statistic itself and never splits or
# reorders records (the library reads the edges' or the vertices' run of
# them); a file-backed result reads its merged summary file, checked
# against the result's sweep (fingerprint, shards, edges).

summary_record_bytes <- function() library_constants()$store[["summary_record_size"]]
# What a thread's table of cells takes per edge or vertex while it counts.
summary_cell_bytes <- function() library_constants()$store[["summary_cell_size"]]

store_summary_name <- function(kind, shard, shards) {
  sprintf("%s-shard-%05d-of-%05d.orvs", kind, as.integer(shard), as.integer(shards))
}

store_merged_summary_name <- function(kind) sprintf("%s-merged.orvs", kind)

# The summary of m edges and n vertices that counted no set.
empty_summary <- function(m, n) {
  structure(raw((m + n) * summary_record_bytes()), sets = 0)
}

# The pieces' summaries merged exactly; NULL when no piece kept one.
merge_piece_summaries <- function(pieces) {
  parts <- Filter(Negate(is.null), lapply(pieces, `[[`, "summary"))
  if (!length(parts)) return(NULL)
  .Call(C_orvik_summary_merge, parts)
}

#' Per-edge summaries of a sweep
#'
#' For every edge of the graph, what a sweep run with `summaries = TRUE`
#' gathered about its values over the deletion sets (Delta) or tuples
#' (Nabla), without keeping their rows: in how many sets the edge has a
#' value, its smallest and largest value and the first set giving each,
#' and its mean and standard deviation. "Which edges move most when
#' vertices go" is the edges with the widest range.
#'
#' The figures are exact in this sense: the sums behind the mean and the
#' standard deviation are kept as exact fixed-point integers while the
#' sweep runs and rounded once at the end, so the result has the same bits
#' at every thread count, shard count and merge order, in memory and on
#' disk. The rule, to reproduce elsewhere:
#' \itemize{
#'   \item a value is a number of the set's row (`NaN`, "no value" as in
#'     `multisets`, is not counted); `sets` is how many there are;
#'   \item `min` and `max` compare numerically with -0 below +0;
#'     `min_set` and `max_set` are the first sets (in the order of
#'     [orvik_sweep_sets()]) giving those exact values;
#'   \item `mean` is `fl(S1) / sets`, where `S1` is the exact sum of the
#'     values and `fl` rounds to the nearest double (ties to even);
#'   \item `sd` is `sqrt(fl(sets * S2 - S1^2) / (sets * (sets - 1)))`, where
#'     `S2` is the exact sum of `hi + lo` over the values `x`, `hi = x * x`
#'     and `lo` its rounding error by Dekker's product (`c = 134217729 * x`,
#'     `xh = c - (c - x)`, `xl = x - xh`,
#'     `lo = ((xh * xh - hi) + (xh * xl + xh * xl)) + xl * xl`, no fused
#'     multiply-add), so that `S2` is the exact sum of squares; the
#'     difference is exact and taken as 0 when negative; `NA` for fewer
#'     than two values. Equal values give exactly 0.
#'   \item with infinite values the mean is `Inf`, `-Inf` or `NaN` and sd
#'     `NaN`; a value whose square overflows makes sd `Inf`.
#' }
#'
#' @param x An `orvik_sweep` made with `summaries = TRUE`, or the
#'   [orvik_sweep_file] such a sweep wrote with `dir`.
#' @param names Give vertex names (for the endpoints and the sets) instead
#'   of ids when the graph has them.
#' @return A data frame of class `orvik_edge_summary`, one row per edge in
#'   the order of `igraph::E(g)` (the graph's edge order): `edge` (1-based),
#'   `from`, `to`, `sets`, `min`, `min_set`, `max`, `max_set`, `mean`, `sd`,
#'   and `min_vertices`, `max_vertices`: the vertices of the first set
#'   giving the minimum and the maximum, separated by ", " (in tuple order
#'   for Nabla). Columns an edge has no value for are `NA`. A file-backed
#'   result opened with [orvik_sweep_file()] does not know its graph: its
#'   `from`, `to` and vertex columns are `NA`. It has a [plot()] method
#'   (each edge's range, widest first) and an `autoplot()` method for
#'   \pkg{ggplot2}; [orvik_annotate()] puts it on an igraph graph.
#' @seealso [orvik_delta()] (argument `summaries`), [orvik_annotate()].
#' @export
#' @examples
#' d <- orvik_delta(karate, k = 1, summaries = TRUE)
#' s <- orvik_edge_summary(d)
#' head(s[order(s$min - s$max), ])
#' plot(s, n = 20)
orvik_edge_summary <- function(x, names = TRUE) {
  call <- rlang::current_env()
  names <- check_flag(names, "names", call)
  parts <- sweep_summary_records(x, call)
  stats <- .Call(C_orvik_summary_stats, parts$records, 0L, as.integer(parts$m))
  m <- length(stats$sets)
  input <- x$input
  label <- function(ids) {
    if (is.null(input)) return(rep(NA_character_, length(ids)))
    if (names && !is.null(input$vertex_names)) input$vertex_names[ids] else as.character(ids)
  }
  endpoints <- if (is.null(input)) rep(NA_integer_, m) else NULL
  out <- data.frame(
    edge = seq_len(m),
    from = if (is.null(input)) endpoints else endpoint_labels(input, input$from0 + 1L, names),
    to = if (is.null(input)) endpoints else endpoint_labels(input, input$to0 + 1L, names),
    sets = stats$sets, min = stats$min, min_set = stats$min_set,
    max = stats$max, max_set = stats$max_set, mean = stats$mean, sd = stats$sd,
    stringsAsFactors = FALSE
  )
  out$min_vertices <- extreme_set_labels(x, input, stats$min_set, label)
  out$max_vertices <- extreme_set_labels(x, input, stats$max_set, label)
  structure(out, class = c("orvik_edge_summary", "data.frame"),
            kind = x$kind, k = x$k)
}

endpoint_labels <- function(input, ids, names) {
  if (names && !is.null(input$vertex_names)) input$vertex_names[ids] else as.integer(ids)
}

# The vertices of each set (1-based indices, NA for none) as one string.
extreme_set_labels <- function(x, input, sets, label) {
  out <- rep(NA_character_, length(sets))
  have <- !is.na(sets)
  if (is.null(input) || !any(have)) return(out)
  wanted <- unique(sets[have])
  ids <- unrank_sweep_sets(x$kind, input$n, x$k, wanted - 1, x$opts$vids)
  text <- vapply(seq_along(wanted), function(i) paste(label(ids[i, ]), collapse = ", "),
                 character(1))
  out[have] <- text[match(sets[have], wanted)]
  out
}

# The summary records of x, checked to be there: list(records, m, n),
# the m edges' records first, then the n vertices' (n = 0: none kept).
sweep_summary_records <- function(x, call) {
  if (inherits(x, "orvik_sweep_file")) return(read_summary_file(x, call))
  if (!inherits(x, "orvik_sweep")) {
    abort_argument("{.arg x} must be an {.cls orvik_sweep}, not {.obj_type_friendly {x}}.",
                   call = call)
  }
  if (is.null(x$summary)) {
    abort_argument(c("This sweep was run without summaries.",
                     i = "Run it with {.code summaries = TRUE}."), call = call)
  }
  m <- length(x$input$from0)
  list(records = x$summary, m = m,
       n = length(x$summary) %/% summary_record_bytes() - m)
}

# ------------------------------------------------------------- on disk

# Writes a shard's summary file (m edges, then the vertices); NULL, or
# what went wrong.
write_shard_summary <- function(summary, path, kind, k, shard, shards, sets, fingerprint, m) {
  .Call(C_orvik_summary_write, path, summary, kind, as.integer(k), as.integer(shard),
        as.integer(shards), as.double(sets), fingerprint, as.integer(m))
}

summary_info <- function(path, verify = FALSE) {
  .Call(C_orvik_summary_info, path, verify)
}

# The summary file of a sweep's shard (0: the merged one) as this sweep
# left it: complete, with its fingerprint, shard and shards.
summary_done <- function(path, fingerprint, shard, shards, verify = TRUE) {
  store_done(path, fingerprint, shard, shards, verify = verify, reader = summary_info)
}

# Merges the shards' summary files of the sweep `first` (a histogram
# file's header) in dir; the merged file's path, or NULL when no shard of
# this sweep left one (summary files of another sweep are not looked at).
# The library writes the merged file under a temporary name, so two
# merges at once leave one complete file.
merge_summary_dir <- function(dir, first, sets, call) {
  names <- store_summary_name(first$kind, seq_len(first$shards), first$shards)
  files <- file.path(dir, names)
  infos <- lapply(files, function(f) {
    if (file.exists(f)) summary_info(f, verify = FALSE) else list(status = -1L)
  })
  ours <- vapply(infos, function(i) identical(i$fingerprint, first$fingerprint), logical(1))
  if (!any(ours)) return(NULL)
  merged <- file.path(dir, store_merged_summary_name(first$kind))
  if (summary_done(merged, first$fingerprint, 0L, first$shards)) return(merged)
  bad <- vapply(seq_along(infos), function(i) {
    !ours[[i]] || infos[[i]]$shard != i || infos[[i]]$shards != first$shards
  }, logical(1))
  if (any(bad)) {
    abort_file(c("{sum(bad)} shard summary file{?s} in {.path {dir}} {?is/are} missing or not of this sweep.",
                 stats::setNames(names[bad], rep("x", sum(bad))),
                 i = "Run the same sweep with the same {.arg dir} again to redo them."),
               call = call)
  }
  fault <- .Call(C_orvik_summary_merge_files, files, merged, first$kind, as.integer(first$k),
                 as.double(sets), first$fingerprint, as.integer(first$shards),
                 as.integer(infos[[1L]]$m), as.integer(infos[[1L]]$n))
  if (!is.null(fault)) abort_file("Cannot merge the summaries into {.path {merged}}: {fault}.",
                                  call = call)
  merged
}

# The summary file beside a file-backed result's histogram file: the
# merged one for a merged result, the shard's own for a shard's.
summary_file_of <- function(x) {
  name <- if (x$shard == 0L) store_merged_summary_name(x$kind) else
    store_summary_name(x$kind, x$shard, x$shards)
  path <- file.path(dirname(x$path), name)
  if (file.exists(path)) path else NULL
}

read_summary_file <- function(x, call) {
  path <- if (!is.null(x$summary_path)) x$summary_path else summary_file_of(x)
  if (is.null(path)) {
    abort_argument(c("This sweep on disk has no summary file.",
                     i = "Run it with {.code summaries = TRUE}."), call = call)
  }
  m <- if (!is.null(x$input)) length(x$input$from0) else if (!is.na(x$m)) x$m else -1L
  res <- .Call(C_orvik_summary_read, path, as.integer(m))
  if (is.character(res)) abort_file("{.path {path}}: {res}.", call = call)
  if (!identical(res$fingerprint, x$fingerprint) || res$shard != x$shard ||
      res$shards != x$shards || res$kind != x$kind) {
    abort_file("{.path {path}} holds the summaries of another sweep than {.path {x$path}}.",
               call = call)
  }
  list(records = res$summary, m = res$m, n = res$n)
}

# ------------------------------------------------------------- plots

#' Plot each edge's range of values
#'
#' Draws, for the edges of an [orvik_edge_summary()], a segment from each
#' edge's smallest to its largest value with a point at its mean, the
#' edges with the widest range first: the edges that move most when
#' vertices go (or are singled out).
#'
#' With \pkg{ggplot2} installed, `ggplot2::autoplot()` draws the same and
#' returns the `ggplot` object.
#'
#' @param x,object An `orvik_edge_summary`.
#' @param n How many edges to draw (the widest ranges); `NULL` for all.
#' @param ... Passed on to [graphics::plot()] (`plot()`), unused
#'   (`autoplot()`).
#' @return `plot()`: `x`, invisibly. `autoplot()`: a ggplot object.
#' @aliases autoplot.orvik_edge_summary
#' @usage
#' \method{plot}{orvik_edge_summary}(x, n = 30L, ...)
#'
#' \method{autoplot}{orvik_edge_summary}(object, n = 30L, ...)
#' @export
#' @examples
#' s <- orvik_edge_summary(orvik_delta(kite, k = 1, summaries = TRUE))
#' plot(s)
plot.orvik_edge_summary <- function(x, n = 30L, ...) {
  shown <- widest_edges(x, n, rlang::current_env())
  at <- seq_len(nrow(shown))
  rng <- range(c(shown$min, shown$max), finite = TRUE)
  graphics::plot(rng, c(0.5, max(1, nrow(shown)) + 0.5), type = "n", yaxt = "n",
                 xlab = "orvik value", ylab = "",
                 main = sprintf("Range of each edge's value over the %s", range_units(x)), ...)
  graphics::segments(shown$min, at, shown$max, at)
  graphics::points(shown$mean, at, pch = 19, cex = 0.6)
  graphics::axis(2, at = at, labels = range_labels(shown), las = 1, cex.axis = 0.7)
  invisible(x)
}

autoplot.orvik_edge_summary <- function(object, n = 30L, ...) {
  call <- rlang::current_env()
  need_package("ggplot2", "autoplot()", call)
  shown <- widest_edges(object, n, call)
  shown$label <- factor(range_labels(shown), levels = rev(unique(range_labels(shown))))
  ggplot2::ggplot(shown, ggplot2::aes(y = .data$label)) +
    ggplot2::geom_segment(ggplot2::aes(x = .data$min, xend = .data$max,
                                       yend = .data$label)) +
    ggplot2::geom_point(ggplot2::aes(x = .data$mean)) +
    ggplot2::labs(x = "orvik value", y = NULL,
                  title = sprintf("Range of each edge's value over the %s", range_units(object)))
}

# The n edges of widest range that have a value, widest first (ties in
# edge order), for the plots.
widest_edges <- function(x, n, call) {
  if (!is.null(n)) n <- check_whole(n, "n", call, min = 1)
  have <- x[!is.na(x$min), , drop = FALSE]
  if (!nrow(have)) abort_argument("No edge has a value to plot.", call = call)
  have <- have[order(-(have$max - have$min), have$edge), , drop = FALSE]
  if (!is.null(n) && nrow(have) > n) have <- have[seq_len(n), , drop = FALSE]
  have
}

range_labels <- function(x) {
  if (all(is.na(x$from))) return(paste("edge", x$edge))
  paste(x$from, x$to, sep = " - ")
}

range_units <- function(x) {
  kind <- attr(x, "kind")
  if (is.null(kind)) return("sets")
  sweep_kind(kind)$units
}
