# The file-backed result of a sweep, "orvik_sweep_file": a merged histogram
# file and the shards' rows files, with print, summary, plot, as.data.frame
# and as.matrix methods that read the files in blocks (store_block pairs at
# a time), never a whole histogram. Quantile ranks and bin limits are those
# of the in-memory histogram (summary.R, plot.R), so both give the same
# figures.

store_block <- 65536

new_orvik_sweep_file <- function(path, shard_files, call, rows_files = character()) {
  info <- store_info(path, FALSE)
  if (info$status != 0L) abort_file("{.path {path}}: {info$message}.", call = call)
  rows <- if (length(rows_files)) store_rows_info(rows_files[[1L]], FALSE)
  structure(list(path = path, shard_files = shard_files, kind = info$kind, k = info$k,
                 total = info$n_sets, shards = info$shards, pairs = info$n_pairs,
                 counted = info$total_count, fingerprint = info$fingerprint,
                 rows_files = rows_files,
                 m = if (!is.null(rows)) rows$m else NA_integer_,
                 sets = if (!is.null(rows)) rows$n_sets else NA_real_,
                 skipped = integer(), input = NULL, opts = NULL),
            class = "orvik_sweep_file")
}

#' Open a histogram file
#'
#' Reads the header of a merged histogram file (as [orvik_merge_shards()]
#' writes it into a directory) and returns the file-backed result that
#' refers to it (and to the sweep's rows files, when it kept them). The
#' file's layout, for readers in other languages:
#'
#' All numbers are little-endian. A 128-byte header: bytes 0-7 `"ORVKHIST"`;
#' 8-11 format version (uint32, 1); 12-15 flags (uint32, bit 0: the number
#' of sets is known); 16-23 number of pairs (int64); 24-31 sum of the counts
#' (uint64); 32-39 number of sets or tuples of the sweep (int64, -1 when
#' unknown); 40-43 shard (int32, 1-based; 0 for a merged file); 44-47
#' number of shards; 48-51 `k`; 52-55 zero; 56-63 kind (`"delta"` or
#' `"nabla"`, NUL-padded); 64-95 the sweep's fingerprint (32 lowercase hex
#' digits, an MD5 of the edge list, `k`, the options and the number of
#' shards); 96-127 zero. Then the pairs, 16 bytes each: the value (IEEE
#' double) and its count (int64), in the library's value order (numbers
#' ascending, `-0` before `+0`, each number once; then every `NaN` by bit
#' pattern). Then a 32-byte trailer: `"ORVKDONE"`, the number of pairs, the
#' sum of the counts, and a checksum (FNV-1a over 64-bit little-endian
#' words: every pair's two words, then the header's 16). A file whose size
#' is not exactly 128 + 16 x pairs + 32 or whose trailer does not match is
#' incomplete. See also `docs/file-format.md` in the sources.
#'
#' A sweep run with `keep_multisets = TRUE` also leaves one rows file per
#' shard beside the histogram files, `<kind>-shard-<s>-of-<S>.orvm`: a
#' 128-byte header like the one above (magic `"ORVKROWS"`, version 1, bytes
#' 12-15 the number of edges `m`, 16-23 the number of rows, 32-39 the sets
#' of the sweep, then shard, shards, `k`, kind and fingerprint at the same
#' places), one record per fitted set of the shard in ascending set order
#' (the 0-based set index as int64, then its `m` edge values as doubles),
#' and a 32-byte trailer (`"ORVKDONE"`, the number of rows, `m`, the
#' checksum over the records' and then the header's words). The rows are
#' not merged: set `i` (0-based) is in the file of shard `i %% S + 1`.
#' `orvik_sweep_file()` finds the rows files of the same sweep beside
#' `path`.
#'
#' @param path A histogram file.
#' @return An `orvik_sweep_file`: a list with `path`, `kind`, `k`, `total`
#'   (sets or tuples of the sweep), `shards`, `pairs` (distinct values),
#'   `counted` (sum of the counts), `fingerprint`, `rows_files` (the
#'   shards' rows files in shard order, empty when multisets were not kept)
#'   with `m` and `sets`, and, when made by a sweep, `skipped` (the shards
#'   whose complete files were found and not run again). Its methods read
#'   the files in blocks: [print()], [summary()] (as
#'   [summary.orvik_histogram()]), [plot()] (count-weighted bins),
#'   [as.data.frame()] (`from`, `to`: a value range; `n`: at most that many
#'   rows) and [as.matrix()][as.matrix.orvik_sweep_file] (the kept rows of
#'   a range of sets).
#' @seealso [orvik_merge_shards()], [orvik_delta()] (argument `dir`).
#' @export
#' @examples
#' dir <- tempfile()
#' d <- orvik_delta(karate, k = 1, shards = 2, dir = dir)
#' d
#' f <- orvik_sweep_file(d$path)
#' head(as.data.frame(f, n = 3))
#' unlink(dir, recursive = TRUE)
orvik_sweep_file <- function(path) {
  call <- rlang::current_env()
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    abort_argument("{.arg path} must be one file name.", call = call)
  }
  path <- normalizePath(path, mustWork = FALSE)
  x <- new_orvik_sweep_file(path, character(), call)
  rows_files <- shard_rows_files(dirname(path), x, verify = FALSE, call = call)
  if (length(rows_files)) x <- new_orvik_sweep_file(path, character(), call, rows_files)
  x
}

#' Rows of a sweep's multisets on disk
#'
#' Reads the rows of sets `from` to `from + n - 1` of a sweep run with
#' `keep_multisets = TRUE` and `dir`: exactly the rows
#' `x$multisets[from:(from + n - 1), , drop = FALSE]` the same sweep holds
#' in memory, bit for bit (one column per edge; all `NaN` for sets that
#' were not fitted, as with `n_samples`; `NaN` for the edges of deleted
#' vertices). Only the rows asked for are read, from the shards' rows files
#' directly, so the sweep may keep more rows than memory or an R matrix
#' holds; the limits of R apply only to the block read back.
#'
#' @param x An [orvik_sweep_file] whose sweep kept its multisets.
#' @param from First set (1-based, in the order of [orvik_sweep_sets()]).
#' @param n Number of rows; `NULL` reads every row from `from` to the last
#'   set.
#' @param ... Unused.
#' @return A double matrix of `n` rows and one column per edge.
#' @seealso [orvik_sweep_file], [orvik_delta()] (arguments `dir` and
#'   `keep_multisets`).
#' @export
#' @examples
#' dir <- tempfile()
#' d <- orvik_delta(kite, k = 2, shards = 3, keep_multisets = TRUE, dir = dir)
#' d
#' as.matrix(d, from = 10, n = 3)
#' identical(as.matrix(d), orvik_delta(kite, k = 2, keep_multisets = TRUE)$multisets)
#' unlink(dir, recursive = TRUE)
as.matrix.orvik_sweep_file <- function(x, from = 1, n = NULL, ...) {
  call <- rlang::current_env()
  if (!length(x$rows_files)) {
    abort_file(c("This sweep kept no multisets on disk.",
                  i = "Run it with {.code keep_multisets = TRUE} and {.arg dir}."), call = call)
  }
  sets <- x$sets
  if (!is.numeric(from) || length(from) != 1L || is.na(from) || from != floor(from) ||
      from < 1 || from > sets + 1) {
    abort_argument("{.arg from} must be a set number from 1 to {big_number(sets)}.", call = call)
  }
  if (is.null(n)) n <- sets - from + 1
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n != floor(n) || n < 0) {
    abort_argument("{.arg n} must be a number of rows, at least 0.", call = call)
  }
  n <- min(n, sets - from + 1)
  if (n > .Machine$integer.max || n * x$m > matrix_value_limit()) {
    abort_memory(c(
      "{big_number(n)} rows of {x$m} values are more than an R matrix holds ({big_number(matrix_value_limit())}).",
      i = "Read fewer rows at a time with {.arg from} and {.arg n}."
    ), call = call)
  }
  block <- .Call(C_orvik_store_rows_read, x$rows_files, as.double(from - 1), as.double(n),
                 as.integer(x$m))
  if (is.character(block)) {
    abort_file(c("Cannot read the rows files of {.path {dirname(x$rows_files[[1L]])}}: {block}.",
                  i = "Run the same sweep with the same {.arg dir} again to redo them."),
                call = call)
  }
  block
}

# Pairs start + 1 .. start + n of the file (0-based start) as a list of
# value and count.
store_read <- function(x, start, n, call = rlang::caller_env()) {
  block <- .Call(C_orvik_store_read, x$path, as.double(start), as.double(n))
  if (is.character(block)) abort_file("{.path {x$path}}: {block}.", call = call)
  block
}

# Calls fun(block, start) for every block of the file, in order.
store_walk <- function(x, fun, call = rlang::caller_env()) {
  start <- 0
  while (start < x$pairs) {
    fun(store_read(x, start, store_block, call), start)
    start <- start + store_block
  }
  invisible()
}

# The number of leading pairs whose value satisfies before() (which must
# hold for a prefix of the numbers; NaNs, last in the file, never do), by
# binary search on single pairs.
store_bound <- function(x, before, call) {
  lo <- 0
  hi <- x$pairs
  while (lo < hi) {
    mid <- floor((lo + hi) / 2)
    at <- store_read(x, mid, 1, call)$value
    if (!is.na(at) && before(at)) lo <- mid + 1 else hi <- mid
  }
  lo
}

#' @export
print.orvik_sweep_file <- function(x, ...) {
  cat(sprintf("<orvik_sweep_file> %s, k = %d: %s %ss, %d shard%s\n",
              sweep_kind(x$kind)$title, x$k,
              if (is.na(x$total)) "unknown number of" else big_number(x$total),
              sweep_kind(x$kind)$unit, x$shards, if (x$shards == 1) "" else "s"))
  cat(sprintf("histogram: %s distinct values, %s counted\n", big_number(x$pairs), big_number(x$counted)))
  cat(sprintf("file: %s\n", x$path))
  if (length(x$rows_files)) {
    cat(sprintf("multisets: kept on disk, %s x %d, in %d rows file%s beside it (%s); read them with as.matrix(x, from, n)\n",
                big_number(x$sets), x$m, length(x$rows_files),
                if (length(x$rows_files) == 1L) "" else "s",
                sub("-shard-[0-9]+-of-", "-shard-*-of-", basename(x$rows_files[[1L]]))))
  } else {
    cat("multisets: not kept\n")
  }
  if (length(x$skipped)) {
    cat(sprintf("resumed: %d of %d shards were complete on disk\n", length(x$skipped), x$shards))
  }
  invisible(x)
}

#' @export
as.data.frame.orvik_sweep_file <- function(x, row.names = NULL, optional = FALSE, ...,
                                           from = -Inf, to = Inf, n = Inf) {
  call <- rlang::current_env()
  ranged <- !missing(from) || !missing(to)
  if (!is.numeric(from) || length(from) != 1L || is.na(from) ||
      !is.numeric(to) || length(to) != 1L || is.na(to) || from > to) {
    abort_argument("{.arg from} and {.arg to} must be two numbers, {.arg from} <= {.arg to}.",
                   call = call)
  }
  if (!is.numeric(n) || length(n) != 1L || is.na(n) || n < 0) {
    abort_argument("{.arg n} must be a number of rows, at least 0.", call = call)
  }
  start <- if (ranged) store_bound(x, function(v) v < from, call) else 0
  stop_at <- if (ranged) store_bound(x, function(v) v <= to, call) else x$pairs
  rows <- min(stop_at - start, n)
  if (rows > .Machine$integer.max) {
    abort_file(c("The range holds {format(rows, big.mark = ',')} rows, more than a data frame can.",
                  i = "Narrow it with {.arg from} and {.arg to}, or take the first rows with {.arg n}."),
                call = call)
  }
  rows <- max(rows, 0)
  block <- store_read(x, start, rows, call)
  data.frame(value = block$value, count = block$count)
}

#' @export
summary.orvik_sweep_file <- function(object, n = 5L, probs = c(0, 0.25, 0.5, 0.75, 1), ...) {
  call <- rlang::current_env()
  n <- check_whole(n, "n", call)
  counted <- 0
  number_count <- 0
  weighted <- 0
  top_value <- double()
  top_count <- double()
  top_row <- double()
  store_walk(object, function(b, start) {
    num <- !is.na(b$value)
    counted <<- counted + sum(b$count)
    number_count <<- number_count + sum(b$count[num])
    if (any(num)) weighted <<- weighted + sum(b$value[num] * b$count[num])
    if (n > 0) {
      rows <- start + seq_along(b$value)
      cand <- c(top_row, rows)
      cc <- c(top_count, b$count)
      cv <- c(top_value, b$value)
      keep <- utils::head(order(-cc, cand), n)
      top_row <<- cand[keep]
      top_count <<- cc[keep]
      top_value <<- cv[keep]
    }
  }, call)
  # Type-1 quantiles as weighted_quantile() takes them, in a second walk.
  quantiles <- rep(NA_real_, length(probs))
  if (number_count > 0) {
    rank <- quantile_ranks(number_count, probs)
    before <- 0
    store_walk(object, function(b, start) {
      num <- !is.na(b$value)
      if (!any(num)) return()
      running <- before + cumsum(b$count[num])
      hit <- rank > before & rank <= running[length(running)]
      if (any(hit)) {
        quantiles[hit] <<- b$value[num][findInterval(rank[hit], running, left.open = TRUE) + 1L]
      }
      before <<- running[length(running)]
    }, call)
  }
  s <- structure(list(
    rows = if (object$pairs <= .Machine$integer.max) as.integer(object$pairs) else object$pairs,
    counted = counted,
    nan = counted - number_count,
    mean = if (number_count > 0) weighted / number_count else NA_real_,
    quantiles = stats::setNames(quantiles, quantile_names(probs)),
    top = data.frame(value = top_value, count = top_count)
  ), class = "summary.orvik_histogram")
  draws <- if (is.null(object$opts)) 0L else object$opts$n_samples
  total <- object$total
  sampled <- !is.na(total) && draws > 0 && draws < total
  s$kind <- object$kind
  s$k <- object$k
  s$total <- total
  s$fitted <- if (sampled) draws else total
  s$sampled <- sampled
  s$unit <- sweep_kind(object$kind)$unit
  s$title <- sweep_kind(object$kind)$title
  class(s) <- c("summary.orvik_sweep", class(s))
  s
}

# Count-weighted bins of the finite values, as bin_histogram() makes them,
# in two walks over the file (the range, then the counts).
store_bins <- function(x, breaks, call) {
  lo <- Inf
  hi <- -Inf
  store_walk(x, function(b, start) {
    v <- b$value[is.finite(b$value)]
    if (length(v)) {
      lo <<- min(lo, v[1L])
      hi <<- max(hi, v[length(v)])
    }
  }, call)
  if (lo > hi) return(NULL)
  edges <- bin_edges(lo, hi, breaks, call)
  nb <- length(edges)
  limits <- bin_limits(edges)
  counts <- numeric(nb - 1L)
  store_walk(x, function(b, start) {
    fin <- is.finite(b$value)
    bin <- findInterval(b$value[fin], limits, left.open = TRUE, rightmost.closed = TRUE)
    inside <- bin >= 1L & bin < nb
    if (any(inside)) {
      sums <- rowsum(b$count[fin][inside], bin[inside])
      at <- as.integer(rownames(sums))
      counts[at] <<- counts[at] + sums[, 1]
    }
  }, call)
  histogram_bins(edges, counts)
}

#' @export
plot.orvik_sweep_file <- function(x, breaks = 100L, ...) {
  call <- rlang::current_env()
  bins <- store_bins(x, breaks, call)
  main <- sprintf("%s, k = %d", sweep_kind(x$kind)$title, x$k)
  if (is.null(bins) || !any(bins$counts > 0)) {
    plot_with(graphics::plot, 0, list(type = "n", xlab = "edge value", ylab = "count",
                                      main = main), list(...))
  } else {
    plot_with(graphics::plot, bins, list(main = main, xlab = "edge value", ylab = "count"),
              list(...))
  }
  invisible(bins)
}
