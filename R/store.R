# Sweeps on disk: every shard's histogram in its own file in a directory,
# the streaming merge of those files into one, and the file-backed result
# ("orvik_sweep_file") with its print, summary, plot and as.data.frame
# methods, all of which read the merged file in blocks.
#
# Invariants:
#  - a shard's file is named after the sweep's kind, the shard and the
#    number of shards, and carries the sweep's fingerprint (shard.R's
#    shard_fingerprint()); a file counts as done only when it is complete
#    (size, trailer, checksum) and its fingerprint, shard and shards match;
#  - files are written under a temporary name and renamed by the library,
#    so a killed run leaves either nothing, a temporary file, or a complete
#    file; a rerun redoes every shard that has no complete file;
#  - nothing here holds a whole histogram in memory: the shards' histograms
#    live in memory one at a time (as long as it takes to write them), the
#    merge reads a block of each file (2^20 pairs in all, shared out by
#    orvik_r_store.cpp), and every method reads blocks of store_block pairs.
#
# The file layout is documented in docs/file-format.md and in
# ?orvik_sweep_file.

store_block <- 65536

store_abort <- function(message, call, .envir = parent.frame()) {
  cli::cli_abort(message, class = c("orvik_error_file", "orvik_error"),
                 call = call, .envir = .envir)
}

store_shard_name <- function(kind, shard, shards) {
  sprintf("%s-shard-%05d-of-%05d.orvh", kind, as.integer(shard), as.integer(shards))
}

store_shard_pattern <- "^(delta|nabla)-shard-[0-9]+-of-[0-9]+\\.orvh$"

store_merged_name <- function(kind) sprintf("%s-merged.orvh", kind)

# The header of a file as a list, or list(status, message) when it is not a
# complete histogram file.
store_info <- function(path, verify = FALSE) {
  .Call(C_orvik_store_info, path, verify)
}

# Whether path is a complete file of this sweep's shard (0 for the merged
# file); verify also checks every pair and the checksum.
store_done <- function(path, fingerprint, shard, shards, verify = TRUE) {
  if (!file.exists(path)) return(FALSE)
  info <- store_info(path, verify)
  info$status == 0L && identical(info$fingerprint, fingerprint) &&
    info$shard == shard && info$shards == shards
}

check_dir <- function(dir, call) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    abort_argument("{.arg dir} must be one directory name.", call = call)
  }
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE)) {
    store_abort("Cannot create the directory {.path {dir}}.", call = call)
  }
  normalizePath(dir, mustWork = TRUE)
}

check_store_options <- function(opts, call) {
  if (isTRUE(opts$keep_multisets)) {
    abort_argument(c("Sweeps written to {.arg dir} keep only their histograms.",
                     i = "Use {.code keep_multisets = FALSE}, or run without {.arg dir}."),
                   call = call)
  }
  invisible(opts)
}

# Runs one shard unless its complete file is already there; writes the
# histogram and returns what the merge needs to know, never the histogram.
run_shard_to_dir <- function(kind, input, k, opts, shard, shards, dir, fingerprint) {
  path <- file.path(dir, store_shard_name(kind, shard, shards))
  if (store_done(path, fingerprint, shard, shards)) {
    return(list(shard = shard, path = path, skipped = TRUE))
  }
  # Leftovers of a killed run of this shard; the final name, if any, is a
  # partial or foreign file and is replaced by the rename.
  unlink(Sys.glob(paste0(path, ".tmp-*")))
  piece <- run_shard(kind, input, k, opts, shard, shards)
  # A histogram that could not be built is reported by the caller, against
  # the user's call; it never becomes a file.
  if (!identical(as.integer(piece$status), 0L)) {
    return(list(shard = shard, path = path, skipped = FALSE, status = piece$status))
  }
  status <- .Call(C_orvik_store_write, path, as.double(piece$value),
                  as.double(piece$count), kind, as.integer(k), as.integer(shard),
                  as.integer(shards), as.double(piece$total), fingerprint)
  if (!is.null(status)) {
    store_abort("Cannot write {.path {path}}: {status}.", call = NULL)
  }
  # The library's allocations never make R collect: left to R's own trigger,
  # the vectors of shards already written would keep memory the next shard's
  # counting needs, and under a limit that holds one shard it would fail. A
  # collection of the young generation (about a millisecond) frees them.
  rm(piece)
  invisible(gc(verbose = FALSE, full = FALSE))
  list(shard = shard, path = path, skipped = FALSE)
}

# The first shard whose histogram could not be built, as the in-memory
# shards report it.
check_dir_status <- function(done, kind, input, k, opts, call) {
  status <- pieces_status(done)
  if (status != 0L) {
    check_run_status(status, kind, count_sets(kind, input$n, k), length(input$from0), opts,
                     call, sharded = TRUE)
  }
  invisible()
}

# A shard of a job array writing to dir: orvik_delta_shard(dir = ).
shard_to_dir <- function(kind, input, k, opts, shard, shards, dir, call) {
  check_store_options(opts, call)
  dir <- check_dir(dir, call)
  fingerprint <- shard_fingerprint(kind, k, input, opts, shards)
  done <- run_shard_to_dir(kind, input, k, opts, shard, shards, dir, fingerprint)
  check_dir_status(list(done), kind, input, k, opts, call)
  structure(list(kind = kind, k = as.integer(k), shard = as.integer(shard),
                 shards = as.integer(shards), path = done$path, skipped = done$skipped,
                 fingerprint = fingerprint),
            class = "orvik_shard_file")
}

#' @export
print.orvik_shard_file <- function(x, ...) {
  cat(sprintf("<orvik_shard_file> %s sweep, k = %d: shard %d of %d%s
",
              sweep_kind(x$kind)$label, x$k, x$shard, x$shards,
              if (x$skipped) " (complete on disk, not run again)" else ""))
  cat(sprintf("file: %s
", x$path))
  invisible(x)
}

# What future.apply ships to the workers (as shard_worker_stub() does for
# in-memory shards).
store_worker_stub <- function() {
  stub <- function(shard, ...) {
    get("run_shard_to_dir", envir = asNamespace("orvik.graph"))(shard = shard, ...)
  }
  environment(stub) <- baseenv()
  stub
}

# The sweep as shard files in dir, then their merge; returns the file-backed
# result. Shards with complete files are not run again.
sweep_to_dir <- function(kind, input, k, opts, shards, dir, call = rlang::caller_env()) {
  check_store_options(opts, call)
  dir <- check_dir(dir, call)
  fingerprint <- shard_fingerprint(kind, k, input, opts, shards)
  done <- if (shard_plan_active()) {
    future.apply::future_lapply(
      seq_len(shards), store_worker_stub(),
      kind = kind, input = input, k = k, opts = opts, shards = shards, dir = dir,
      fingerprint = fingerprint, future.packages = "orvik.graph"
    )
  } else {
    cli::cli_progress_bar(sweep_kind(kind)$title, total = shards, clear = TRUE)
    out <- vector("list", shards)
    for (s in seq_len(shards)) {
      out[[s]] <- run_shard_to_dir(kind, input, k, opts, s, shards, dir, fingerprint)
      cli::cli_progress_update()
    }
    cli::cli_progress_done()
    out
  }
  check_dir_status(done, kind, input, k, opts, call)
  skipped <- vapply(done, `[[`, logical(1), "skipped")
  res <- merge_shard_dir(dir, kind = kind, fingerprint = fingerprint, call = call)
  res$skipped <- which(skipped)
  res$input <- input
  res$opts <- opts
  res
}

# The shard files of one sweep in dir, checked, merged into the merged file
# (kept when it is already complete for this sweep).
merge_shard_dir <- function(dir, kind = NULL, fingerprint = NULL, call = rlang::caller_env()) {
  files <- list.files(dir, pattern = store_shard_pattern, full.names = TRUE)
  if (!is.null(kind)) files <- files[startsWith(basename(files), paste0(kind, "-"))]
  if (length(files) == 0L) {
    store_abort("No shard files in {.path {dir}}.", call = call)
  }
  infos <- lapply(files, store_info, verify = FALSE)
  bad <- vapply(infos, function(i) i$status != 0L, logical(1))
  if (any(bad)) {
    reasons <- vapply(infos[bad], `[[`, character(1), "message")
    store_abort(c("{sum(bad)} shard file{?s} in {.path {dir}} {?is/are} not complete.",
                  stats::setNames(paste0(basename(files[bad]), ": ", reasons),
                                  rep("x", sum(bad))),
                  i = "Run the same sweep with the same {.arg dir} again to redo them."),
                call = call)
  }
  prints <- vapply(infos, `[[`, character(1), "fingerprint")
  if (!is.null(fingerprint)) {
    keep <- prints == fingerprint
    files <- files[keep]
    infos <- infos[keep]
    prints <- prints[keep]
  }
  if (length(unique(prints)) > 1L) {
    store_abort(c("{.path {dir}} holds shards of {length(unique(prints))} different sweeps.",
                  i = "Give every sweep its own directory."), call = call)
  }
  first <- infos[[1L]]
  seen <- vapply(infos, `[[`, integer(1), "shard")
  missing <- setdiff(seq_len(first$shards), seen)
  if (length(missing) > 0L) {
    shown <- if (length(missing) > 10L) c(utils::head(missing, 10L), "...") else missing
    store_abort(c("The shards in {.path {dir}} are incomplete: {length(missing)} of {first$shards} missing.",
                  x = "Missing: {shown}."), call = call)
  }
  files <- files[order(seen)]
  sets <- unique(stats::na.omit(vapply(infos, `[[`, numeric(1), "n_sets")))
  if (length(sets) > 1L) {
    store_abort("The shards disagree on the number of sets ({sets}).", call = call)
  }
  sets <- if (length(sets)) sets else NA_real_
  merged <- file.path(dir, store_merged_name(first$kind))
  if (!store_done(merged, first$fingerprint, 0L, first$shards)) {
    status <- .Call(C_orvik_store_merge, files, merged, first$kind, first$k, sets,
                    first$fingerprint, first$shards)
    if (!is.null(status)) {
      store_abort("Cannot merge the shard files in {.path {dir}}: {status}.", call = call)
    }
  }
  new_orvik_sweep_file(merged, files, call)
}

new_orvik_sweep_file <- function(path, shard_files, call) {
  info <- store_info(path, FALSE)
  if (info$status != 0L) store_abort("{.path {path}}: {info$message}.", call = call)
  structure(list(path = path, shard_files = shard_files, kind = info$kind, k = info$k,
                 total = info$n_sets, shards = info$shards, pairs = info$n_pairs,
                 counted = info$total_count, fingerprint = info$fingerprint,
                 skipped = integer(), input = NULL, opts = NULL),
            class = "orvik_sweep_file")
}

#' Open a histogram file
#'
#' Reads the header of a merged histogram file (as [orvik_merge_shards()]
#' writes it into a directory) and returns the file-backed result that
#' refers to it. The file's layout, for readers in other languages:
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
#' @param path A histogram file.
#' @return An `orvik_sweep_file`: a list with `path`, `kind`, `k`, `total`
#'   (sets or tuples of the sweep), `shards`, `pairs` (distinct values),
#'   `counted` (sum of the counts), `fingerprint`, and, when made by a sweep,
#'   `skipped` (the shards whose complete files were found and not run
#'   again). Its methods read the file in blocks: [print()], [summary()]
#'   (as [summary.orvik_histogram()]), [plot()] (count-weighted bins) and
#'   [as.data.frame()] (`from`, `to`: a value range; `n`: at most that many
#'   rows).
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
  new_orvik_sweep_file(normalizePath(path, mustWork = FALSE), character(), call)
}

# Pairs start + 1 .. start + n of the file (0-based start) as a list of
# value and count.
store_read <- function(x, start, n, call = rlang::caller_env()) {
  block <- .Call(C_orvik_store_read, x$path, as.double(start), as.double(n))
  if (is.character(block)) store_abort("{.path {x$path}}: {block}.", call = call)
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
  big <- function(v) format(v, big.mark = ",", scientific = FALSE)
  cat(sprintf("<orvik_sweep_file> %s, k = %d: %s %ss, %d shard%s\n",
              sweep_kind(x$kind)$title, x$k,
              if (is.na(x$total)) "unknown number of" else big(x$total),
              sweep_kind(x$kind)$unit, x$shards, if (x$shards == 1) "" else "s"))
  cat(sprintf("histogram: %s distinct values, %s counted\n", big(x$pairs), big(x$counted)))
  cat(sprintf("file: %s\n", x$path))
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
    store_abort(c("The range holds {format(rows, big.mark = ',')} rows, more than a data frame can.",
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
    fuzz <- 4 * .Machine$double.eps
    np <- number_count * probs
    j <- floor(np + fuzz)
    rank <- pmin(pmax(j + (np > j + fuzz), 1), number_count)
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
  fuzz <- if (nb > 2L) 1e-7 * stats::median(diff(edges)) else 1e-7 * diff(edges)
  limits <- edges + c(-fuzz, rep(fuzz, nb - 1L))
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
  structure(list(
    breaks = edges, counts = counts,
    density = counts / (sum(counts) * diff(edges)),
    mids = (edges[-1L] + edges[-nb]) / 2,
    xname = "edge value", equidist = TRUE
  ), class = "histogram")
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
