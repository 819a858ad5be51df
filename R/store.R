# Sweeps on disk: every shard's histogram in its own file in a directory,
# and, when multisets are kept, every shard's rows in a rows file beside it;
# the streaming merge of the histogram files into one, and the file-backed
# result ("orvik_sweep_file") with its print, summary, plot, as.data.frame
# and as.matrix methods, all of which read the files in blocks.
#
# Invariants:
#  - a shard's files are named after the sweep's kind, the shard and the
#    number of shards, and carry the sweep's fingerprint (shard.R's
#    shard_fingerprint()); a shard counts as done only when its histogram
#    file and (with kept multisets) its rows file are complete (size,
#    trailer, checksum) with that fingerprint, shard and shards;
#  - files are written under a temporary name and renamed by the library,
#    so a killed run leaves either nothing, a temporary file, or a complete
#    file; a rerun redoes every shard without complete files;
#  - nothing here holds a whole histogram or all rows in memory: a shard's
#    rows go to its file from the library as they are fitted, the shards'
#    histograms live in memory one at a time (as long as it takes to write
#    them), the merge reads a block of each file (2^20 pairs in all, shared
#    out by orvik_r_store.cpp), and every method reads blocks;
#  - one merge opens at most merge_fanout() files; more are merged in
#    passes through hidden intermediate files (".<kind>-merge-*.part"),
#    which no shard or merged name matches and which the merge removes;
#  - rows files are not merged: every set belongs to exactly one shard (its
#    index mod the number of shards), so a range of sets is read from the
#    shards' files directly, each entered by binary search. A merged copy
#    would double the disk and cost a full pass for no faster read.
#
# The file layouts are documented in docs/file-format.md and in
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

store_rows_name <- function(kind, shard, shards) {
  sprintf("%s-shard-%05d-of-%05d.orvm", kind, as.integer(shard), as.integer(shards))
}

store_rows_pattern <- function(kind) sprintf("^%s-shard-[0-9]+-of-[0-9]+\\.orvm$", kind)

store_merged_name <- function(kind) sprintf("%s-merged.orvh", kind)

# The header of a file as a list, or list(status, message) when it is not a
# complete histogram file.
store_info <- function(path, verify = FALSE) {
  .Call(C_orvik_store_info, path, verify)
}

# The header of a rows file as a list, or list(status, message).
store_rows_info <- function(path, verify = FALSE) {
  .Call(C_orvik_store_rows_info, path, verify)
}

# Whether path is a complete file of this sweep's shard (0 for the merged
# file); verify also checks every pair (or row) and the checksum.
store_done <- function(path, fingerprint, shard, shards, verify = TRUE, reader = store_info) {
  if (!file.exists(path)) return(FALSE)
  info <- reader(path, verify)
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

# Runs one shard unless its complete files are already there; writes the
# histogram (and the rows, as the library fits them) and returns what the
# merge needs to know, never the histogram or the rows.
run_shard_to_dir <- function(kind, input, k, opts, shard, shards, dir, fingerprint) {
  path <- file.path(dir, store_shard_name(kind, shard, shards))
  rows_path <- if (isTRUE(opts$keep_multisets)) file.path(dir, store_rows_name(kind, shard, shards))
  done <- store_done(path, fingerprint, shard, shards) &&
    (is.null(rows_path) ||
       store_done(rows_path, fingerprint, shard, shards, reader = store_rows_info))
  if (done) return(list(shard = shard, path = path, rows_path = rows_path, skipped = TRUE))
  # Leftovers of a killed run of this shard; the final names, if any, hold
  # partial or foreign files and are replaced by the renames.
  unlink(Sys.glob(paste0(c(path, rows_path), ".tmp-*")))
  piece <- if (is.null(rows_path)) {
    run_shard(kind, input, k, opts, shard, shards)
  } else {
    run_shard_rows_to_file(kind, input, k, opts, shard, shards, rows_path, fingerprint)
  }
  # A histogram that could not be built is reported by the caller, against
  # the user's call; it never becomes a file (nor do the shard's rows).
  if (!identical(as.integer(piece$status), 0L)) {
    return(list(shard = shard, path = path, rows_path = rows_path, skipped = FALSE,
                status = piece$status))
  }
  if (!is.null(piece$rows_file)) {
    store_abort("Cannot write {.path {rows_path}}: {piece$rows_file}.", call = NULL)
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
  list(shard = shard, path = path, rows_path = rows_path, skipped = FALSE)
}

# run_shard() whose kept rows go from the library straight to rows_path as
# they are fitted; the piece holds the histogram, the total, the status
# and rows_file (NULL, or what went wrong with the file). A shard without
# draws writes an empty rows file, so that it counts as done.
run_shard_rows_to_file <- function(kind, input, k, opts, shard, shards, rows_path, fingerprint) {
  draws <- shard_draws(opts$n_samples, shard, shards)
  if (opts$n_samples > 0L && draws == 0L) {
    m <- length(input$from0)
    fault <- .Call(C_orvik_store_rows_write, rows_path, double(), matrix(double(), 0L, m),
                   kind, as.integer(k), as.integer(shard), as.integer(shards),
                   count_sets(kind, input$n, k), fingerprint)
    return(list(value = double(), count = double(), total = NA_real_, status = 0L,
                rows_file = fault))
  }
  opts$n_samples <- draws
  family <- sweep_kind(kind)
  args <- sweep_routine_args(input, k, opts, offset = as.integer(shard - 1L),
                             stride = as.integer(shards))
  args$keep_multisets <- NULL
  res <- interrupted_call(call_routine(
    C_orvik_shard_run_rows,
    c(list(kind = family$name), args,
      list(max_entries = as.double(histogram_entry_limit()), rows_path = rows_path,
           fingerprint = fingerprint))))
  histogram <- res[["histogram"]]
  list(value = histogram$value, count = histogram$count,
       total = as.double(res[[family$count_name]]), status = res[["status"]],
       rows_file = res[["rows_file"]])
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
  dir <- check_dir(dir, call)
  fingerprint <- shard_fingerprint(kind, k, input, opts, shards)
  done <- run_shard_to_dir(kind, input, k, opts, shard, shards, dir, fingerprint)
  check_dir_status(list(done), kind, input, k, opts, call)
  structure(list(kind = kind, k = as.integer(k), shard = as.integer(shard),
                 shards = as.integer(shards), path = done$path, rows_path = done$rows_path,
                 skipped = done$skipped, fingerprint = fingerprint),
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
  if (!is.null(x$rows_path)) cat(sprintf("rows: %s
", x$rows_path))
  invisible(x)
}

# One shard to its file in a future's worker.
store_shard_worker <- function(shard, ...) {
  worker_interrupt_as_error(run_shard_to_dir(shard = shard, ...))
}

# What future.apply ships to the workers (as shard_worker_stub() does for
# in-memory shards).
store_worker_stub <- function() {
  stub <- function(shard, ...) {
    get("store_shard_worker", envir = asNamespace("orvik.graph"))(shard = shard, ...)
  }
  environment(stub) <- baseenv()
  stub
}

# The sweep as shard files in dir, then their merge; returns the file-backed
# result. Shards with complete files are not run again.
sweep_to_dir <- function(kind, input, k, opts, shards, dir, call = rlang::caller_env()) {
  dir <- check_dir(dir, call)
  fingerprint <- shard_fingerprint(kind, k, input, opts, shards)
  done <- if (shard_plan_active()) {
    with_worker_interrupts(future.apply::future_lapply(
      seq_len(shards), store_worker_stub(),
      kind = kind, input = input, k = k, opts = opts, shards = shards, dir = dir,
      fingerprint = fingerprint, future.packages = "orvik.graph"
    ), call)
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
  # Every shard's files were just written or verified: the merge checks
  # the rows files' headers, not every row again.
  res <- merge_shard_dir(dir, kind = kind, fingerprint = fingerprint,
                         rows = isTRUE(opts$keep_multisets), verify_rows = FALSE, call = call)
  res$skipped <- which(skipped)
  res$input <- input
  res$opts <- opts
  res
}

# The shard files of one sweep in dir, checked, merged into the merged file
# (kept when it is already complete for this sweep); the sweep's rows
# files, when it kept rows (rows = NA: when any rows file carries its
# fingerprint), checked and referred to.
merge_shard_dir <- function(dir, kind = NULL, fingerprint = NULL, rows = NA,
                            verify_rows = TRUE, call = rlang::caller_env()) {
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
    merge_in_passes(files, merged, first, sets, call)
  }
  rows_files <- shard_rows_files(dir, first, rows, verify_rows, call)
  new_orvik_sweep_file(merged, files, call, rows_files)
}

# How many files one merge may read at once. A merge opens all its inputs
# together, so a job array of more shards than the process may open files
# (ulimit -n, often 1024) is merged in passes; half the limit is left to R
# and its connections. The option is for tests.
merge_fanout <- function() {
  limit <- .Call(C_orvik_open_file_limit)
  fanout <- if (is.na(limit)) 256 else min(256, limit %/% 2)
  as.integer(max(2, getOption("orvik.graph.merge_fanout", fanout)))
}

# The name of an intermediate file of a merge in passes: hidden, and never
# one of the shard or merged names, so a killed merge leaves nothing that
# passes for either.
store_pass_name <- function(kind, pass, group) {
  sprintf(".%s-merge-%d-pass-%d-%05d.orvh.part", kind, Sys.getpid(), as.integer(pass),
          as.integer(group))
}

# Merges the shard files (in shard order) into merged, whose header is that
# of shard header `first` with shard 0. Past merge_fanout() files, groups of
# them are merged into intermediate files in the same directory first, and
# those again, until one merge takes what is left. Each pass adds the
# counts of equal numbers and keeps every NaN entry apart in the value
# order, so the final file holds the bytes one merge of all files gives.
# Intermediate files go as soon as the next pass has read them, and all of
# them when the merge ends, fails or is interrupted.
merge_in_passes <- function(files, merged, first, sets, call, fanout = merge_fanout()) {
  dir <- dirname(merged)
  made <- character()
  on.exit(unlink(made), add = TRUE)
  pass <- 0L
  while (length(files) > fanout) {
    pass <- pass + 1L
    groups <- ceiling(length(files) / fanout)
    parts <- split(files, ceiling(seq_along(files) * groups / length(files)))
    outputs <- file.path(dir, store_pass_name(first$kind, pass, seq_len(groups)))
    for (g in seq_len(groups)) {
      made <- c(made, outputs[[g]])
      store_merge(parts[[g]], outputs[[g]], first, sets, dir, call)
    }
    unlink(intersect(files, made))
    files <- outputs
  }
  store_merge(files, merged, first, sets, dir, call)
}

# One merge of histogram files by the library; a fault of the files is a
# file error, memory that could not be had a memory error.
store_merge <- function(inputs, output, first, sets, dir, call) {
  status <- tryCatch(
    .Call(C_orvik_store_merge, inputs, output, first$kind, first$k, sets,
          first$fingerprint, first$shards),
    error = function(e) {
      if (!failed_allocation(e, "orvik_store")) stop(e)
      abort_merge_memory(dir, NA_real_, call)
    })
  if (is.null(status)) return(invisible())
  if (identical(attr(status, "status"), store_status_memory)) {
    abort_merge_memory(dir, attr(status, "needed"), call)
  }
  store_abort("Cannot merge the shard files in {.path {dir}}: {status}.", call = call)
}

# ORVIK_STORE_ERR_MEMORY of orvik_store.h.
store_status_memory <- 9L

abort_merge_memory <- function(dir, needed, call) {
  hint <- "The merge reads a block of every file at once, whatever their size: free memory, or run it where the process may have more ({.code ulimit -v})."
  if (!is.na(needed)) {
    abort_memory("The merge of the shard files in {.path {dir}}", needed, call, hint = hint)
  }
  memory <- machine_memory()
  cli::cli_abort(c(
    "The merge of the shard files in {.path {dir}} ran out of memory.",
    x = "The machine has {format_bytes(memory$available)} ({memory$limit}).",
    i = hint
  ), class = c("orvik_error_memory", "orvik_error"), call = call)
}

# The rows files of the sweep whose shard header is `first`, in shard
# order; character() when it kept none. Refuses a directory where some are
# partial or missing (or, with verify, damaged).
shard_rows_files <- function(dir, first, rows = NA, verify = TRUE, call = rlang::caller_env()) {
  files <- list.files(dir, pattern = store_rows_pattern(first$kind), full.names = TRUE)
  infos <- lapply(files, store_rows_info, verify = verify)
  bad <- vapply(infos, function(i) i$status != 0L, logical(1))
  if (any(bad)) {
    reasons <- vapply(infos[bad], `[[`, character(1), "message")
    store_abort(c("{sum(bad)} rows file{?s} in {.path {dir}} {?is/are} not complete.",
                  stats::setNames(paste0(basename(files[bad]), ": ", reasons),
                                  rep("x", sum(bad))),
                  i = "Run the same sweep with the same {.arg dir} again to redo them."),
                call = call)
  }
  mine <- vapply(infos, function(i) identical(i$fingerprint, first$fingerprint), logical(1))
  if (is.na(rows)) rows <- any(mine)
  if (!rows) return(character())
  files <- files[mine]
  seen <- vapply(infos[mine], `[[`, integer(1), "shard")
  missing <- setdiff(seq_len(first$shards), seen)
  if (length(missing) > 0L) {
    shown <- if (length(missing) > 10L) c(utils::head(missing, 10L), "...") else missing
    store_abort(c("The rows files in {.path {dir}} are incomplete: {length(missing)} of {first$shards} missing.",
                  x = "Missing: {shown}.",
                  i = "Run the same sweep with the same {.arg dir} again to redo those shards."),
                call = call)
  }
  files[order(seen)]
}

new_orvik_sweep_file <- function(path, shard_files, call, rows_files = character()) {
  info <- store_info(path, FALSE)
  if (info$status != 0L) store_abort("{.path {path}}: {info$message}.", call = call)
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
    store_abort(c("This sweep kept no multisets on disk.",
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
    cli::cli_abort(c(
      "{big_number(n)} rows of {x$m} values are more than an R matrix holds ({big_number(matrix_value_limit())}).",
      i = "Read fewer rows at a time with {.arg from} and {.arg n}."
    ), class = c("orvik_error_memory", "orvik_error"), call = call)
  }
  block <- .Call(C_orvik_store_rows_read, x$rows_files, as.double(from - 1), as.double(n),
                 as.integer(x$m))
  if (is.character(block)) {
    store_abort(c("Cannot read the rows files of {.path {dirname(x$rows_files[[1L]])}}: {block}.",
                  i = "Run the same sweep with the same {.arg dir} again to redo them."),
                call = call)
  }
  block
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
  if (length(x$rows_files)) {
    cat(sprintf("multisets: kept on disk, %s x %d, in %d rows file%s beside it (%s); read them with as.matrix(x, from, n)\n",
                big(x$sets), x$m, length(x$rows_files),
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
