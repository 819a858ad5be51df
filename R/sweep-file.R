# The file-backed result of a sweep, "orvik_sweep_file": a merged histogram
# file (or one shard's) and the shards' rows files, with print, summary,
# plot, as.data.frame and as.matrix methods that read the files in blocks
# (store_block pairs at a time), never a whole histogram. Quantile ranks
# and bin limits are those of the in-memory histogram (summary.R, plot.R),
# so both give the same figures.
#
# Invariants:
#  - a result is bound to its files: it keeps each file's header and stamp
#    (size, modification time, the checksum its trailer stores) from when
#    it was made, every read checks the file against them before and after
#    it reads, and a file that is absent, moved, replaced or rewritten is an
#    error of class orvik_error_file_changed, never other data;
#  - a file is verified in full (every entry and the checksum) once: by the
#    sweep or merge that made the result, or by orvik_sweep_file() (unless
#    told not to). A file whose modification time changed while everything
#    else matches is verified again before it is read, and the new time is
#    kept in the result's environment `seen`.

store_block <- 65536

# The fields of an info list that identify a file's contents (everything
# but the status, the version and the modification time).
file_identity <- function(info) info[setdiff(names(info), c("status", "version", "mtime"))]

new_orvik_sweep_file <- function(path, shard_files, call, rows_files = character(),
                                 verify = FALSE) {
  info <- store_info(path, verify)
  if (info$status != 0L) abort_file("{.path {path}}: {info$message}.", call = call)
  rows_infos <- lapply(rows_files, store_rows_info, verify = verify)
  for (i in seq_along(rows_infos)) {
    if (rows_infos[[i]]$status != 0L) {
      abort_file("{.path {rows_files[[i]]}}: {rows_infos[[i]]$message}.", call = call)
    }
  }
  rows <- if (length(rows_infos)) rows_infos[[1L]]
  seen <- new.env(parent = emptyenv())
  for (f in c(path, rows_files)) assign(f, NA, envir = seen)
  structure(list(path = path, shard_files = shard_files, kind = info$kind, k = info$k,
                 total = info$n_sets, shards = info$shards, shard = info$shard,
                 pairs = info$n_pairs, counted = info$total_count,
                 fingerprint = info$fingerprint, rows_files = rows_files,
                 unconverged = info$unconverged, max_passes = info$max_passes,
                 m = if (!is.null(rows)) rows$m else NA_integer_,
                 sets = if (!is.null(rows)) rows$n_sets else NA_real_,
                 skipped = integer(), input = NULL, opts = NULL,
                 bound = c(list(info), rows_infos), seen = seen),
            class = "orvik_sweep_file")
}

# Checks that every file of x (or only its histogram file) is still the one
# x was made from; see the invariants above.
check_bound_files <- function(x, rows = FALSE, call = rlang::caller_env()) {
  if (is.null(x$bound)) {
    abort_file(c("This {.cls orvik_sweep_file} was made by an older version of the package.",
                 i = "Open it again with {.code orvik_sweep_file({.str {x$path}})}."),
               call = call)
  }
  paths <- c(x$path, x$rows_files)
  which <- if (rows) seq_along(paths)[-1L] else 1L
  for (i in which) {
    check_bound_file(x, paths[[i]], x$bound[[i]], if (i == 1L) store_info else store_rows_info,
                     call)
  }
  invisible()
}

check_bound_file <- function(x, path, made, reader, call) {
  now <- reader(path, FALSE)
  if (now$status != 0L) {
    if (!file.exists(path)) abort_file_missing(path, call)
    abort_file_changed(c("{.path {path}} is no longer the file this result was made from: {now$message}.",
                         i = "Run the same sweep with the same {.arg dir} again to redo it."),
                       call = call)
  }
  if (!identical(file_identity(now), file_identity(made))) {
    abort_file_changed(c(
      "{.path {path}} has changed since this result was made from it.",
      x = "It was: {describe_store_file(made)}.",
      x = "It is now: {describe_store_file(now)}.",
      i = "Open what it holds now with {.fun orvik_sweep_file}, or run the sweep again."
    ), call = call)
  }
  seen <- get0(path, envir = x$seen, inherits = FALSE, ifnotfound = NA)
  if (identical(now$mtime, made$mtime) || identical(now$mtime, seen)) return(invisible())
  # Rewritten with the same header, size and stored checksum: the same
  # file again, or one changed inside its body. Only reading it all tells.
  full <- reader(path, TRUE)
  if (full$status != 0L || !identical(file_identity(full), file_identity(made))) {
    why <- if (full$status != 0L) paste0(": ", full$message) else ""
    abort_file_changed(c(
      "{.path {path}} was rewritten since this result was made from it and no longer checks out{why}.",
      i = "Run the same sweep with the same {.arg dir} again to redo it."
    ), call = call)
  }
  assign(path, full$mtime, envir = x$seen)
  invisible()
}

abort_file_missing <- function(path, call) {
  dir <- dirname(path)
  where <- if (dir.exists(dir)) {
    "{.path {path}} is not there any more: it was moved or removed since this result was made."
  } else {
    "The directory {.path {dir}} of this result's files is not there any more: it was moved or removed since the result was made."
  }
  abort_file_changed(c(where,
                       i = "If it was moved, open the result where it is now: {.code orvik_sweep_file(\"<new place>/{basename(path)}\")}."),
                     call = call)
}

# "delta, k = 2, shard 1 of 4, 561 sets, 35 values" from an info list.
describe_store_file <- function(info) {
  part <- if (info$shard == 0L) sprintf("%d shards merged", info$shards) else
    sprintf("shard %d of %d", info$shard, info$shards)
  sets <- if (is.na(info$n_sets)) "unknown number of sets" else
    paste(big_number(info$n_sets), "sets")
  size <- if (!is.null(info$n_pairs)) paste(big_number(info$n_pairs), "values") else
    sprintf("%s rows of %d edges", big_number(info$n_rows), info$m)
  sprintf("%s, k = %d, %s, %s, %s, fingerprint %s", info$kind, info$k, part, sets, size,
          info$fingerprint)
}

#' Open a histogram file
#'
#' Reads the header of a merged histogram file (as [orvik_merge_shards()]
#' writes it into a directory) and returns the file-backed result that
#' refers to it (and to the sweep's rows files, when it kept them). The
#' file's layout, for readers in other languages:
#'
#' All numbers are little-endian. A 128-byte header: bytes 0-7 `"ORVKHIST"`;
#' 8-11 format version (uint32, 2; files of version 1 are read too); 12-15
#' flags (uint32, bit 0: the number
#' of sets is known); 16-23 number of pairs (int64); 24-31 sum of the counts
#' (uint64); 32-39 number of sets or tuples of the sweep (int64, -1 when
#' unknown); 40-43 shard (int32, 1-based; 0 for a merged file); 44-47
#' number of shards; 48-51 `k`; 52-55 zero; 56-63 kind (`"delta"` or
#' `"nabla"`, NUL-padded); 64-95 the sweep's fingerprint (32 lowercase hex
#' digits, an MD5 of the edge list, `k`, the options and the number of
#' shards); 96-103 the sets whose fit did not converge (int64), 104-107
#' the most passes a set took (int32), 108-111 1 when those two are known
#' and 0 when not (then they are zero); 112-127 zero. A file of version 1
#' has zero from 96 to 127 and does not know its convergence (`NA` in the
#' result). Then the pairs, 16 bytes each: the value (IEEE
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
#' 128-byte header like the one above (magic `"ORVKROWS"`, version 2, bytes
#' 12-15 the number of edges `m`, 16-23 the number of rows, 32-39 the sets
#' of the sweep, then shard, shards, `k`, kind, fingerprint and the
#' convergence count of the shard's sets at the same places), one record
#' per fitted set of the shard in ascending set order
#' (the 0-based set index as int64, then its `m` edge values as doubles),
#' and a 32-byte trailer (`"ORVKDONE"`, the number of rows, `m`, the
#' checksum over the records' and then the header's words). The rows are
#' not merged: set `i` (0-based) is in the file of shard `i %% S + 1`.
#' `orvik_sweep_file()` finds the rows files of the same sweep beside
#' `path`.
#'
#' The result is bound to the files it was opened from: every later read
#' (print, summary, plot, as.data.frame, as.matrix) first checks that each
#' file still has the header, size, stored checksum and modification time
#' it had, and a file that was moved, removed, replaced or rewritten since
#' is an error of class `orvik_error_file_changed`, never other data. (A
#' file rewritten with identical bytes is verified again once and then
#' read.)
#'
#' `path` may also name one shard's histogram file: the result is then
#' that shard's histogram only (printed as "shard s of S"), and
#' [as.matrix()][as.matrix.orvik_sweep_file] reads that shard's rows (the
#' other shards' sets are `NaN`).
#'
#' @param path A histogram file.
#' @param verify Whether to verify the files in full when opening them:
#'   every pair and row, their order and the checksums, in one streaming
#'   pass (about the cost of reading the files once). With `FALSE` only
#'   the headers, the exact sizes and the trailers are checked: opening is
#'   faster, but a file damaged inside (a flipped bit, a block overwritten
#'   in place by a disk or a program) then gives altered values without an
#'   error. Use `FALSE` only for files verified since they were written,
#'   for instance by the sweep or merge that wrote them.
#' @return An `orvik_sweep_file`: a list with `path`, `kind`, `k`, `total`
#'   (sets or tuples of the sweep), `shards`, `shard` (0 for a merged
#'   file), `pairs` (distinct values),
#'   `counted` (sum of the counts), `fingerprint`, `unconverged` and
#'   `max_passes` (the sets that did not converge and the most passes a set
#'   took, `NA` for files of version 1), `rows_files` (the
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
orvik_sweep_file <- function(path, verify = TRUE) {
  call <- rlang::current_env()
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    abort_argument("{.arg path} must be one file name.", call = call)
  }
  verify <- check_flag(verify, "verify", call)
  path <- normalizePath(path, mustWork = FALSE)
  # The headers first, to find the rows files; then every file is verified
  # (or not) once.
  x <- new_orvik_sweep_file(path, character(), call)
  rows_files <- if (x$shard == 0L) {
    shard_rows_files(dirname(path), x, verify = FALSE, call = call)
  } else {
    own_rows_file(dirname(path), x)
  }
  out <- new_orvik_sweep_file(path, character(), call, rows_files, verify = verify)
  out$digest_file <- own_digest_file(dirname(path), out)
  out
}

# The rows file of the one shard x is, when there is one of the same sweep.
own_rows_file <- function(dir, x) {
  path <- file.path(dir, store_rows_name(x$kind, x$shard, x$shards))
  if (!file.exists(path)) return(character())
  info <- store_rows_info(path, FALSE)
  mine <- info$status == 0L && identical(info$fingerprint, x$fingerprint) &&
    info$shard == x$shard && info$shards == x$shards
  if (mine) path else character()
}

#' Rows of a sweep's multisets on disk
#'
#' Reads the rows of sets `from` to `from + n - 1` of a sweep run with
#' `keep_multisets = TRUE` and `dir`: exactly the rows of those sets the
#' same sweep holds in memory, bit for bit (one column per edge; all `NaN`
#' for sets that were not fitted, as with `n_samples`, whose rows a sweep
#' in memory does not keep: there row `i` is set `set_index[i]`; `NaN` for
#' the edges of deleted vertices). Only the rows asked for are read, from the shards' rows files
#' directly, so the sweep may keep more rows than memory or an R matrix
#' holds; the limits of R apply only to the block read back.
#'
#' @param x An [orvik_sweep_file] whose sweep kept its multisets.
#' @param from First set (1-based, in the order of [orvik_sweep_sets()]).
#' @param n Number of rows; `NULL` reads every row from `from` to the last
#'   set.
#' @param ... Unused.
#' @return A double matrix of `n` rows and one column per edge, named as
#'   the in-memory `multisets` are (see [orvik_delta()]): the edges as
#'   `"from|to"`, the sets by their vertices. A result opened with
#'   [orvik_sweep_file()] does not know its graph; its columns are then
#'   `"e1"`, `"e2"`, ... and its rows the set numbers.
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
  block <- read_rows_block(x, from, n, call)
  dimnames(block) <- multisets_dimnames(x$kind, x$k, x$input, from - 1 + seq_len(n), x$m,
                                        vids = x$opts$vids)
  block
}

# Rows from .. from + n - 1 (1-based, n within the sets) of the rows files,
# unnamed, checked against the files the result is bound to.
read_rows_block <- function(x, from, n, call) {
  if (n > .Machine$integer.max || n * x$m > matrix_value_limit()) {
    abort_memory(c(
      "{big_number(n)} rows of {x$m} values are more than an R matrix holds ({big_number(matrix_value_limit())}).",
      i = "Read fewer rows at a time with {.arg from} and {.arg n}."
    ), call = call)
  }
  check_bound_files(x, rows = TRUE, call = call)
  block <- .Call(C_orvik_store_rows_read, x$rows_files, as.double(from - 1), as.double(n),
                 as.integer(x$m))
  if (is.character(block)) {
    check_bound_files(x, rows = TRUE, call = call)
    abort_read_fault(c("Cannot read the rows files of {.path {dirname(x$rows_files[[1L]])}}: {block}.",
                       i = "Run the same sweep with the same {.arg dir} again to redo them."),
                     block, call)
  }
  # A file replaced while it was read gives the error, not the block.
  check_bound_files(x, rows = TRUE, call = call)
  block
}

# A read's fault: a file whose dimensions differ from the result's is one
# that changed under it.
abort_read_fault <- function(message, fault, call, .envir = parent.frame()) {
  if (identical(attr(fault, "status"), store_status("dimension"))) {
    abort_file_changed(message, call = call, .envir = .envir)
  }
  abort_file(message, call = call, .envir = .envir)
}

# Pairs start + 1 .. start + n of the file (0-based start) as a list of
# value and count.
# The file is checked against the result before and after the read.
store_read <- function(x, start, n, call = rlang::caller_env()) {
  check_bound_files(x, call = call)
  block <- .Call(C_orvik_store_read, x$path, as.double(start), as.double(n))
  check_bound_files(x, call = call)
  if (is.character(block)) abort_read_fault("{.path {x$path}}: {block}.", block, call)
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
  check_bound_files(x, rows = TRUE)
  sets <- sprintf("%s %ss", if (is.na(x$total)) "unknown number of" else big_number(x$total),
                  sweep_kind(x$kind)$unit)
  if (isTRUE(x$shard > 0L)) {
    cat(sprintf("<orvik_sweep_file> %s, k = %d: shard %d of %d (of %s), not the whole sweep\n",
                sweep_kind(x$kind)$title, x$k, x$shard, x$shards, sets))
  } else {
    cat(sprintf("<orvik_sweep_file> %s, k = %d: %s, %d shard%s\n",
                sweep_kind(x$kind)$title, x$k, sets, x$shards, if (x$shards == 1) "" else "s"))
  }
  if (!is.null(x$opts$vids)) cat(vids_line(x))
  cat(sprintf("histogram: %s distinct values, %s counted\n", big_number(x$pairs), big_number(x$counted)))
  cat(sprintf("convergence: %s\n", convergence_words(x)))
  cat(sprintf("file: %s\n", x$path))
  if (isTRUE(x$shard > 0L)) {
    cat("the whole sweep: orvik_merge_shards(dir) once every shard's file is there\n")
  }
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
  check_bound_files(x, call = call)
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
  check_bound_files(object, call = call)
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
  s$convergence <- convergence_words(object)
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
  check_bound_files(x, call = call)
  bins <- store_bins(x, breaks, call)
  main <- sprintf("%s, k = %d", sweep_kind(x$kind)$title, x$k)
  if (is.null(bins) || !any(bins$counts > 0)) {
    plot_with(graphics::plot, 0, list(type = "n", xlab = value_axis_label, ylab = "count",
                                      main = main), list(...))
  } else {
    plot_with(graphics::plot, bins, list(main = main, xlab = value_axis_label, ylab = "count"),
              list(...))
  }
  invisible(bins)
}
