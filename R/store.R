# Sweeps on disk: every shard's histogram in its own file in a directory,
# and, when multisets are kept, every shard's rows in a rows file beside it.
# Shards run here or on future workers and write their files; the files
# are merged by store-merge.R, and the result refers to them
# (sweep-file.R).
#
# Invariants:
#  - a shard's files are named after the sweep's kind, the shard and the
#    number of shards, and carry the sweep's fingerprint (shard-jobs.R's
#    shard_fingerprint()); a shard counts as done only when its histogram
#    file and (with kept multisets) its rows file are complete (size,
#    trailer, checksum) with that fingerprint, shard and shards;
#  - files are written under a temporary name and renamed by the library,
#    so a killed run leaves either nothing, a temporary file, or a complete
#    file; a rerun redoes every shard without complete files, and removes
#    the shard's temporaries under the shard's lock (store-dir.R);
#  - a directory holds one sweep: a run first claims it (store-dir.R's
#    claim_dir()), refusing another sweep's directory before any work;
#  - nothing here holds a whole histogram or all rows in memory: a shard's
#    rows go to its file from the library as they are fitted, and the
#    shards' histograms live in memory one at a time (as long as it takes
#    to write them).
#
# The file layouts are documented in docs/file-format.md and in
# ?orvik_sweep_file.

store_shard_name <- function(kind, shard, shards) {
  sprintf("%s-shard-%05d-of-%05d.orvh", kind, as.integer(shard), as.integer(shards))
}

store_shard_pattern <- "^(delta|nabla)-shard-([0-9]+)-of-([0-9]+)\\.orvh$"

store_rows_name <- function(kind, shard, shards) {
  sprintf("%s-shard-%05d-of-%05d.orvm", kind, as.integer(shard), as.integer(shards))
}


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

# The directory a sweep writes to, made when create and it is absent; its
# normalised path.
check_dir <- function(dir, call, create = TRUE) {
  if (!is.character(dir) || length(dir) != 1L || is.na(dir) || !nzchar(dir)) {
    abort_argument("{.arg dir} must be one directory name.", call = call)
  }
  if (!dir.exists(dir)) {
    if (!create) abort_file("There is no directory {.path {dir}}.", call = call)
    # The tasks of a job array start together and create the same
    # directory: the one that loses the race finds it there.
    if (!dir.create(dir, recursive = TRUE, showWarnings = FALSE) && !dir.exists(dir)) {
      abort_file("Cannot create the directory {.path {dir}}.", call = call)
    }
  }
  normalizePath(dir, mustWork = TRUE)
}

# Runs one shard unless its complete files are already there; writes the
# histogram (and the rows, as the library fits them) and returns what the
# merge needs to know, never the histogram or the rows. team: the shard's
# threads (shard_team()).
run_shard_to_dir <- function(kind, input, k, opts, shard, shards, dir, fingerprint,
                             team = serial_team()) {
  path <- file.path(dir, store_shard_name(kind, shard, shards))
  rows_path <- if (isTRUE(opts$keep_multisets)) file.path(dir, store_rows_name(kind, shard, shards))
  summary_path <- if (isTRUE(opts$summaries)) file.path(dir, store_summary_name(kind, shard, shards))
  digest_path <- if (isTRUE(opts$classes)) file.path(dir, store_digest_name(kind, shard, shards))
  # Another process on this shard is waited for: its files are then
  # complete and this run skips them.
  lock <- store_lock(file.path(dir, store_shard_lock_name(kind, shard, shards)),
                     sprintf("shard %d of %d in '%s'", as.integer(shard), as.integer(shards), dir),
                     call = NULL)
  on.exit(store_unlock(lock), add = TRUE)
  done <- store_done(path, fingerprint, shard, shards) &&
    (is.null(rows_path) ||
       store_done(rows_path, fingerprint, shard, shards, reader = store_rows_info)) &&
    (is.null(summary_path) || summary_done(summary_path, fingerprint, shard, shards)) &&
    (is.null(digest_path) ||
       store_done(digest_path, fingerprint, shard, shards, reader = store_digest_info))
  if (done) return(list(shard = shard, path = path, rows_path = rows_path, digest_path = digest_path,
                        skipped = TRUE))
  check_dir_still_ours(dir, fingerprint)
  # Leftovers of a killed run of this shard: under the shard's lock no live
  # writer owns them. The final names, if any, hold partial or foreign
  # files and are replaced by the renames.
  remove_files(store_temporaries(dir, basename(c(path, rows_path, summary_path, digest_path))))
  piece <- if (is.null(rows_path)) {
    run_shard(kind, input, k, opts, shard, shards, team)
  } else {
    run_shard_rows_to_file(kind, input, k, opts, shard, shards, rows_path, path, fingerprint,
                           team)
  }
  # A histogram that could not be built is reported by the caller, against
  # the user's call; it never becomes a file (nor do the shard's rows).
  if (!identical(as.integer(piece$status), 0L)) {
    return(list(shard = shard, path = path, rows_path = rows_path, skipped = FALSE,
                status = piece$status))
  }
  if (!is.null(piece$rows_file)) {
    abort_file("Cannot write {.path {rows_path}}: {piece$rows_file}.", call = NULL)
  }
  # The digests go first: the shard counts as done only once every file of
  # it is complete, and the histogram file is what a rerun looks at first.
  if (!is.null(digest_path)) {
    fault <- write_shard_digests(piece$digests, digest_path, kind, k, shard, shards,
                                 sweep_count(kind, input, k, opts), fingerprint)
    if (!is.null(fault)) abort_file("Cannot write {.path {digest_path}}: {fault}.", call = NULL)
  }
  # A shard with rows files has both files written together (the routine,
  # or run_shard_rows_to_file without draws): both or neither.
  status <- if (is.null(rows_path)) {
    write_shard_histogram(piece, path, kind, k, shard, shards, fingerprint)
  } else {
    piece$hist_file
  }
  if (!is.null(status)) {
    abort_file("Cannot write {.path {path}}: {status}.", call = NULL)
  }
  # The summary file comes last: a shard without it is not done and runs
  # again.
  if (!is.null(summary_path)) {
    status <- write_shard_summary(piece$summary, summary_path, kind, k, shard, shards,
                                  sweep_count(kind, input, k, opts), fingerprint, length(input$from0))
    if (!is.null(status)) abort_file("Cannot write {.path {summary_path}}: {status}.", call = NULL)
  }
  # The library's allocations never make R collect: left to R's own trigger,
  # the vectors of shards already written would keep memory the next shard's
  # counting needs, and under a limit that holds one shard it would fail. A
  # collection of the young generation (about a millisecond) frees them.
  rm(piece)
  invisible(gc(verbose = FALSE, full = FALSE))
  list(shard = shard, path = path, rows_path = rows_path, digest_path = digest_path,
       skipped = FALSE)
}

# The histogram file of a shard's piece, with the piece's convergence
# count; NULL, or what went wrong.
write_shard_histogram <- function(piece, path, kind, k, shard, shards, fingerprint) {
  .Call(C_orvik_store_write, path, as.double(piece$value), as.double(piece$count), kind,
        as.integer(k), as.integer(shard), as.integer(shards), as.double(piece$total),
        fingerprint, piece_convergence(piece))
}

# c(unconverged, max_passes) of a piece for a file's header; NA unknown.
piece_convergence <- function(piece) {
  c(if (is.null(piece$unconverged)) NA_real_ else as.double(piece$unconverged),
    if (is.null(piece$max_passes)) NA_real_ else as.double(piece$max_passes))
}

# run_shard() whose kept rows go from the library straight to rows_path as
# they are fitted, and whose histogram goes to path once they are all
# there: both files or neither. The piece holds the histogram, the total,
# the status, rows_file and hist_file (NULL, or what went wrong with that
# file). A shard without draws writes an empty rows file and an empty
# histogram, so that it counts as done.
run_shard_rows_to_file <- function(kind, input, k, opts, shard, shards, rows_path, path,
                                   fingerprint, team = serial_team()) {
  draws <- shard_draws(opts$n_samples, shard, shards)
  if (opts$n_samples > 0L && draws == 0L) {
    m <- length(input$from0)
    # Nothing was fitted, so nothing failed to converge.
    fault <- .Call(C_orvik_store_rows_write, rows_path, double(), matrix(double(), 0L, m),
                   kind, as.integer(k), as.integer(shard), as.integer(shards),
                   sweep_count(kind, input, k, opts), fingerprint, c(0, 0))
    piece <- list(value = double(), count = double(), total = NA_real_, status = 0L,
                  rows_file = fault, unconverged = 0, max_passes = 0L,
                  summary = if (isTRUE(opts$summaries)) empty_summary(m, input$n),
                  digests = if (isTRUE(opts$classes)) no_digests())
    if (is.null(fault)) {
      piece$hist_file <- write_shard_histogram(piece, path, kind, k, shard, shards, fingerprint)
      if (!is.null(piece$hist_file)) unlink(rows_path)
    }
    return(piece)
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
           hist_path = path, fingerprint = fingerprint), team,
      list(summaries = isTRUE(opts$summaries), classes = isTRUE(opts$classes),
           vids = opts$vids))))
  histogram <- res[["histogram"]]
  list(value = histogram$value, count = histogram$count,
       total = as.double(res[[family$count_name]]), status = res[["status"]],
       rows_file = res[["rows_file"]], hist_file = res[["hist_file"]],
       unconverged = res[["unconverged"]], max_passes = res[["max_passes"]],
       summary = res[["summary"]], digests = routine_digests(res))
}

# The first shard whose histogram could not be built, as the in-memory
# shards report it.
check_dir_status <- function(done, kind, input, k, opts, call) {
  status <- pieces_status(done)
  if (status != 0L) {
    check_run_status(status, kind, sweep_count(kind, input, k, opts), length(input$from0), opts,
                     call, sharded = TRUE)
  }
  invisible()
}

# The directory was taken over by another sweep (overwrite = TRUE) while
# this one ran: its shards would land among the other's files.
check_dir_still_ours <- function(dir, fingerprint) {
  manifest <- read_manifest(dir)
  if (!is.null(manifest) && !identical(unname(manifest["Fingerprint"]), fingerprint)) {
    abort_dir_taken(c("{.path {dir}} was given to another sweep while this one ran: {describe_manifest(manifest, dir)}.",
                      i = "Give this sweep another {.arg dir}."),
                    call = NULL)
  }
  invisible()
}

# Checks the directory and makes it this sweep's (store-dir.R); returns
# its normalised path.
claim_sweep_dir <- function(dir, kind, input, k, opts, shards, fingerprint, overwrite, call) {
  dir <- check_dir(dir, call)
  overwrite <- check_flag(overwrite, "overwrite", call)
  claim_dir(dir, sweep_manifest(kind, k, input, opts, shards, fingerprint), overwrite, call)
  dir
}

# A shard of a job array writing to dir: orvik_delta_shard(dir = ).
shard_to_dir <- function(kind, input, k, opts, shard, shards, dir, call, overwrite = FALSE,
                         team = serial_team()) {
  fingerprint <- shard_fingerprint(kind, k, input, opts, shards)
  dir <- claim_sweep_dir(dir, kind, input, k, opts, shards, fingerprint, overwrite, call)
  done <- run_shard_to_dir(kind, input, k, opts, shard, shards, dir, fingerprint, team)
  check_dir_status(list(done), kind, input, k, opts, call)
  structure(list(kind = kind, k = as.integer(k), shard = as.integer(shard),
                 shards = as.integer(shards), path = done$path, rows_path = done$rows_path,
                 digest_path = done$digest_path,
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

# What future.apply ships to the workers: a stub with no environment of its
# own, which looks the worker up in the worker's copy of the package.
store_worker_stub <- function() {
  stub <- function(shard, ...) {
    get("store_shard_worker", envir = asNamespace("orvik.graph"))(shard = shard, ...)
  }
  environment(stub) <- baseenv()
  stub
}

# The sweep as shard files in dir, then their merge; returns the file-backed
# result. Shards with complete files are not run again.
sweep_to_dir <- function(kind, input, k, opts, shards, dir, call = rlang::caller_env(),
                         overwrite = FALSE, team = serial_team()) {
  fingerprint <- shard_fingerprint(kind, k, input, opts, shards)
  dir <- claim_sweep_dir(dir, kind, input, k, opts, shards, fingerprint, overwrite, call)
  # Shards complete on disk are not sent anywhere: under a scheduler each
  # future is a job and waits in its queue. A shard that completes between
  # this look and its run is still skipped by the run, under its lock.
  todo <- store_missing_shards(dir, kind, opts, shards, fingerprint)
  done <- lapply(seq_len(shards), function(s) store_shard_done_entry(dir, kind, opts, s, shards))
  ran <- if (length(todo) == 0L) {
    list()
  } else if (shard_plan_active()) {
    with_worker_interrupts(future.apply::future_lapply(
      todo, store_worker_stub(),
      kind = kind, input = input, k = k, opts = opts, shards = shards, dir = dir,
      fingerprint = fingerprint, team = team, future.packages = "orvik.graph"
    ), call)
  } else {
    bar <- progress_bar_wanted()
    if (bar) cli::cli_progress_bar(sweep_kind(kind)$title, total = length(todo), clear = TRUE)
    out <- vector("list", length(todo))
    for (i in seq_along(todo)) {
      out[[i]] <- run_shard_to_dir(kind, input, k, opts, todo[[i]], shards, dir, fingerprint, team)
      if (bar) cli::cli_progress_update()
    }
    if (bar) cli::cli_progress_done()
    out
  }
  done[todo] <- ran
  check_dir_status(done, kind, input, k, opts, call)
  skipped <- vapply(done, `[[`, logical(1), "skipped")
  # Every shard's files were just written or verified: the merge checks
  # the rows files' headers, not every row again.
  res <- merge_shard_dir(dir, kind = kind, fingerprint = fingerprint,
                         rows = isTRUE(opts$keep_multisets), verify_rows = FALSE, call = call,
                         classes = isTRUE(opts$classes))
  res$skipped <- which(skipped)
  res$input <- input
  res$opts <- opts
  if (!is.null(opts$vids)) res$vids <- vertex_labels(input, opts$vids)
  res
}
