# Shards for schedulers: orvik_delta_shard() and orvik_nabla_shard() run one
# shard per call (a job array's task), and orvik_merge_shards() merges what
# the jobs returned (or wrote into a directory, store-merge.R).
#
# A shard carries its edge list, options and a fingerprint of both, so the
# merge can refuse shards of different sweeps and still build the same
# "orvik_sweep" an unsplit run gives, vertex names and all.

shard_fingerprint <- function(kind, k, input, opts, shards) {
  le_int <- function(x) writeBin(as.integer(x), raw(), size = 4L, endian = "little")
  le_dbl <- function(x) writeBin(as.double(x), raw(), size = 8L, endian = "little")
  optional <- function(x) if (is.null(x)) as.raw(0) else c(as.raw(1), le_int(length(x)), le_dbl(x))
  bytes <- c(charToRaw(kind),
             le_int(c(k, shards, input$n, length(input$from0), input$variant,
                      opts$max_iter, opts$n_samples, opts$seed, opts$precompute,
                      opts$keep_multisets, opts$compute_histogram)),
             le_dbl(opts$tol),
             le_int(input$from0), le_int(input$to0),
             optional(input$weights), optional(input$vertex_weights),
             if (is.null(input$vertex_names)) as.raw(0) else
               c(as.raw(1), unlist(lapply(enc2utf8(input$vertex_names),
                                          function(v) c(charToRaw(v), as.raw(0))))),
             # only when asked for, so a sweep without them keeps its print
             if (isTRUE(opts$summaries)) charToRaw("summaries"),
             # Only a sweep with digests adds a byte: every other sweep keeps
             # the fingerprint its files already carry.
             if (isTRUE(opts$classes)) charToRaw("classes"))
  # A sweep over chosen vertices is another sweep than the sweep of every
  # vertex or over other candidates; without candidates nothing is added,
  # so such a sweep keeps the fingerprint (and files) it always had.
  if (!is.null(opts$vids)) bytes <- c(bytes, charToRaw("vids"), le_int(length(opts$vids)),
                                      le_int(opts$vids))
  cli::hash_raw_md5(bytes)
}

# A shard carries its edge list: the merge turns the shards into the same
# "orvik_sweep" an unsplit run gives, vertex names and all. Sweeps that are
# worth splitting have few edges, so the copy is small.
new_orvik_shard <- function(kind, k, shard, shards, input, opts, piece, fingerprint) {
  out <- structure(
    list(kind = kind, k = k, shard = shard, shards = shards,
         total = piece$total,
         unconverged = piece$unconverged, max_passes = piece$max_passes,
         histogram = histogram_frame(piece$value, piece$count),
         rows = if (!is.null(piece$rows)) piece$rows + 1 else NULL,
         multisets = piece$multisets,
         digests = piece$digests,
         keep_multisets = opts$keep_multisets,
         options = opts,
         input = input,
         fingerprint = fingerprint),
    class = "orvik_shard"
  )
  if (!is.null(piece$summary)) out$summary <- piece$summary
  out
}

# The sweep a shard call names: its edge list, k and options as every
# shard of it (and its fingerprint) sees them.
shard_sweep_of <- function(kind, x, k, ..., vids = NULL, opts, call) {
  input <- as_orvik_input(x, ..., call = call)
  k <- check_whole(k, "k", call)
  check_sweep_vertex_weights(input, k, given_vertex_weights(...), kind, call)
  opts$precompute <- resolve_precompute(opts$precompute, input, call)
  opts$vids <- check_vids(vids, input, call)
  list(input = input, k = k, opts = check_sweep_options(opts, call))
}

shard_of <- function(kind, x, k, shard, shards, ..., vids = NULL, opts, call, dir = NULL,
                     overwrite = FALSE, parallel = FALSE, threads = NULL) {
  sweep <- shard_sweep_of(kind, x, k, ..., vids = vids, opts = opts, call = call)
  input <- sweep$input
  k <- sweep$k
  opts <- sweep$opts
  index <- check_shard_index(shard, shards, call)
  parallel <- check_flag(parallel, "parallel", call)
  warn_serial_threads(threads, parallel, call)
  team <- shard_team(parallel, if (parallel) resolve_threads(threads, call) else 0L)
  total <- check_total(sweep_count(kind, input, k, opts), kind, k, sweep_pool(input, opts), call)
  # One stride class runs here, whatever `shards` is: only the draws are
  # sized (a job array may keep its shard count for a k with fewer sets).
  check_sweep_sizes(opts, total, call = call)
  admit_sweep(kind, input, k, opts, shards = index$shards, route = "shard",
              parallel = team$parallel, threads = team$threads, call = call)
  m <- length(input$from0)
  # With dir the rows go to a file as they are fitted, never into R.
  if (opts$keep_multisets && is.null(dir)) {
    rows <- shard_row_count(total, opts$n_samples, index$shard, index$shards)
    if (rows * m > matrix_value_limit()) {
      drawn <- if (opts$n_samples > 0L) min(total, opts$n_samples) else total
      more <- shards_needed(drawn, m, matrix_value_limit())
      abort_memory(c(
        "This shard would keep {big_number(rows)} x {m} values, more than an R matrix can hold ({big_number(matrix_value_limit())}).",
        i = if (!is.na(more)) "Use more shards: {.code shards = {big_number(more)}} keeps every shard under the limit.",
        i = "Or use {.code keep_multisets = FALSE} to keep the histogram alone."
      ), call = call)
    }
  }
  if (!is.null(dir)) {
    return(with_size_checks(with_binding_errors(
      shard_to_dir(kind, input, k, opts, index$shard, index$shards, dir, call,
                   overwrite = overwrite, team = team), call), call))
  }
  piece <- with_size_checks(
    with_binding_errors(run_shard(kind, input, k, opts, index$shard, index$shards, team), call),
    call)
  check_run_status(piece$status, kind, total, m, opts, call, sharded = TRUE)
  check_total(piece$total, kind, k, sweep_pool(input, opts), call)
  new_orvik_shard(kind, k, index$shard, index$shards, input, opts, piece,
                  shard_fingerprint(kind, k, input, opts, index$shards))
}

#' Run one shard of a sweep
#'
#' `orvik_delta_shard()` and `orvik_nabla_shard()` run one of `shards` equal
#' parts of a Δ or ∇ sweep, for use from a scheduler's job array (batchtools
#' or any other): job `shard` handles the vertex sets (Δ) or tuples (∇) whose
#' 0-based index r satisfies `shard - 1 == r %% shards`. Every shard
#' enumerates all sets but refits only its own, so the jobs share the work
#' evenly. Collect the results of all jobs and combine them with
#' [orvik_merge_shards()]; without sampling the merge is identical, byte for
#' byte, to the unsplit sweep.
#'
#' With sampling, `n_samples` is the number of draws of the whole sweep: it
#' is split over the shards (the first `n_samples %% shards` shards draw one
#' more) and each shard seeds its own generator from `seed` and its index. The
#' result therefore depends only on `seed`, `n_samples` and `shards`, never on
#' where or how many at a time the shards ran.
#'
#' @param x A graph in any form the package accepts (see [as_orvik_input()]),
#'   or an `orvik_input` already made from one.
#' @param k Number of vertices deleted per set (Δ) or tuple length (∇).
#' @param shard Which shard to run, from 1 to `shards` (a job array's task
#'   index).
#' @param shards Total number of shards.
#' @param ... Passed to [as_orvik_input()] (for example `weights`,
#'   `vertices`, `variant`).
#' @param vids `NULL`, or the candidate vertices, as for [orvik_delta()]:
#'   the shard is one part of the sweep over them. Give every job of the
#'   array the same candidates; shards of other candidates are another
#'   sweep, refused by the merge and by a directory.
#' @param max_iter,tol Iteration limit and convergence threshold of every
#'   refit.
#' @param n_samples Total number of random draws over all shards; 0 processes
#'   every set.
#' @param seed Seed of the sampling generator.
#' @param precompute Precompute common neighbours of every edge; `NULL`
#'   chooses from the graph, as in [orvik_fit()].
#' @param keep_multisets Keep the edge values of every processed set (only
#'   this shard's rows travel with the result; with `dir`, they go to the
#'   shard's rows file instead, as they are fitted).
#' @param histogram Count the edge values in a histogram.
#' @param summaries Keep the edges' and vertices' summaries over this
#'   shard's sets (see [orvik_edge_summary()], [orvik_vertex_summary()]);
#'   [orvik_merge_shards()] adds the shards' exactly. With `dir`, they go to
#'   the shard's summary file.
#' @param classes Keep the digest of every processed set, for
#'   [orvik_classes()] (with `dir`, in the shard's digest file).
#' @param dir `NULL`, or a directory shared by all jobs of the sweep: the
#'   shard writes its histogram to its own file there (under a temporary
#'   name, renamed once complete), with `keep_multisets = TRUE` its rows to
#'   a rows file beside it, and returns an `orvik_shard_file` that names
#'   them (`path`, `rows_path`). A shard whose complete files for the same
#'   sweep are already there is not run again; a partial or missing file
#'   redoes the shard. Merge the directory with [orvik_merge_shards()].
#'   A directory holds one sweep: a shard of another sweep (another graph,
#'   `k`, options or number of shards) is refused before it runs, with an
#'   error of class `orvik_error_dir_taken` that says what the directory
#'   holds. Shards of one sweep may run in different processes at once; a
#'   second process on the same shard waits for the first (see
#'   [orvik_delta()] for the lock).
#' @param overwrite With `dir`: `TRUE` removes the files of another sweep
#'   the directory holds (its shard, rows and merged files and their
#'   leftovers, nothing else) instead of refusing it. Give it to every job
#'   of the array: the first one removes the old sweep, the others find the
#'   directory theirs.
#' @param parallel Fit the shard's sets with several threads (OpenMP). The
#'   shard's histogram and rows are identical, byte for byte, to the serial
#'   shard's, with or without sampling, and its rows still reach the result
#'   or the rows file in increasing order.
#' @param threads Number of threads when `parallel = TRUE`: `NULL` for the
#'   default of [orvik_threads()] or a whole number from 1 to 1024. In a
#'   Slurm job `NULL` uses the CPUs the job was given
#'   (`SLURM_CPUS_PER_TASK`, set by `sbatch --cpus-per-task` or batchtools'
#'   `ncpus`), at most what OpenMP offers the process; `OMP_NUM_THREADS`,
#'   which `sbatch` passes on with the rest of the environment and OpenMP
#'   reads when R starts, caps that. Given without `parallel = TRUE` it
#'   warns (class `orvik_warning_threads`) and the shard runs serially.
#' @return Without `dir`, an `orvik_shard` object: a list with `kind`, `k`, `shard`,
#'   `shards`, `total` (number of sets of the whole sweep, a double),
#'   `histogram` (data frame of `value` and `count`), `rows` (1-based row
#'   numbers of the sets this shard processed, or `NULL`) and `multisets`
#'   (their edge values, one row per entry of `rows`, or `NULL`), the edge
#'   list (`input`), the options, and a fingerprint of both that
#'   [orvik_merge_shards()] checks.
#' @seealso [orvik_merge_shards()], and `vignette("scaling-out")`.
#' @examples
#' edges <- data.frame(from = c(1, 2, 3, 4, 1), to = c(2, 3, 4, 1, 3))
#' parts <- lapply(1:3, function(s) orvik_delta_shard(edges, k = 1, shard = s, shards = 3))
#' merged <- orvik_merge_shards(parts)
#' merged$histogram
#' @export
orvik_delta_shard <- function(x, k, shard, shards, ..., vids = NULL, max_iter = 100L,
                              tol = 1e-9, n_samples = 0L, seed = 1L, precompute = NULL,
                              keep_multisets = FALSE, histogram = TRUE, dir = NULL,
                              overwrite = FALSE, parallel = FALSE, threads = NULL,
                              summaries = FALSE, classes = FALSE) {
  shard_of("delta", x, k, shard, shards, ..., vids = vids,
           opts = list(max_iter = max_iter, tol = tol, n_samples = n_samples,
                       seed = seed, precompute = precompute,
                       keep_multisets = keep_multisets,
                       compute_histogram = histogram, summaries = summaries,
                       classes = classes),
           call = rlang::current_env(), dir = dir, overwrite = overwrite,
           parallel = parallel, threads = threads)
}

#' @rdname orvik_delta_shard
#' @export
orvik_nabla_shard <- function(x, k, shard, shards, ..., vids = NULL, max_iter = 100L,
                              tol = 1e-9, n_samples = 0L, seed = 1L, precompute = NULL,
                              keep_multisets = FALSE, histogram = TRUE, dir = NULL,
                              overwrite = FALSE, parallel = FALSE, threads = NULL,
                              summaries = FALSE, classes = FALSE) {
  shard_of("nabla", x, k, shard, shards, ..., vids = vids,
           opts = list(max_iter = max_iter, tol = tol, n_samples = n_samples,
                       seed = seed, precompute = precompute,
                       keep_multisets = keep_multisets,
                       compute_histogram = histogram, summaries = summaries,
                       classes = classes),
           call = rlang::current_env(), dir = dir, overwrite = overwrite,
           parallel = parallel, threads = threads)
}

#' Shards of a sweep still to run
#'
#' `orvik_missing_shards()` looks at the directory the shards of a sweep
#' write to (`dir` of [orvik_delta_shard()] or [orvik_delta()]) and gives the
#' shards whose files are not all complete there: the job array's tasks to
#' submit (again), for batchtools or any other scheduler. A shard counts as
#' complete when its histogram file, with `keep_multisets = TRUE` its rows
#' file, with `summaries = TRUE` its summary file and with `classes = TRUE`
#' its digest file are whole, their
#' checksums hold, and their headers name this sweep and shard, the rule the
#' shards and [orvik_merge_shards()] apply.
#' Nothing is run, written or removed.
#'
#' The sweep is named by the same arguments its shards take (the graph,
#' `k`, `shards` and every option that changes the result); a directory
#' that holds another sweep is refused with an error of class
#' `orvik_error_dir_taken`, as the shards would refuse it.
#'
#' @inheritParams orvik_delta_shard
#' @param dir The sweep's directory. A directory that does not exist holds
#'   no shard: every shard is missing.
#' @param kind `"delta"` or `"nabla"`.
#' @return The missing shards' numbers, an ascending integer vector (empty
#'   when every shard is complete and the directory is ready for
#'   [orvik_merge_shards()]).
#' @seealso [orvik_delta_shard()], and `vignette("scaling-out")` for a job
#'   array that submits only these.
#' @examples
#' edges <- data.frame(from = c(1, 2, 3, 4, 1), to = c(2, 3, 4, 1, 3))
#' dir <- tempfile()
#' orvik_delta_shard(edges, k = 1, shard = 2, shards = 3, dir = dir)
#' orvik_missing_shards(dir, edges, k = 1, shards = 3)
#' unlink(dir, recursive = TRUE)
#' @export
orvik_missing_shards <- function(dir, x, k, shards, kind = "delta", ..., vids = NULL,
                                 max_iter = 100L,
                                 tol = 1e-9, n_samples = 0L, seed = 1L, precompute = NULL,
                                 keep_multisets = FALSE, histogram = TRUE,
                                 summaries = FALSE, classes = FALSE) {
  call <- rlang::current_env()
  kind <- check_sweep_kind_arg(kind, call)
  sweep <- shard_sweep_of(kind, x, k, ..., vids = vids, call = call,
                          opts = list(max_iter = max_iter, tol = tol, n_samples = n_samples,
                                      seed = seed, precompute = precompute,
                                      keep_multisets = keep_multisets,
                                      compute_histogram = histogram,
                                      summaries = summaries, classes = classes))
  shards <- check_whole(shards, "shards", call, min = 1)
  fingerprint <- shard_fingerprint(kind, sweep$k, sweep$input, sweep$opts, shards)
  named <- is.character(dir) && length(dir) == 1L && !is.na(dir) && nzchar(dir)
  if (named && !dir.exists(dir)) return(seq_len(shards))
  dir <- check_dir(dir, call, create = FALSE)
  other <- other_sweep_in_dir(dir, fingerprint)
  if (!is.null(other)) {
    abort_dir_taken(c("{.path {dir}} holds another sweep: {other}.",
                      i = "Check the arguments against the jobs' call, or give this sweep another {.arg dir}."),
                    call = call)
  }
  store_missing_shards(dir, kind, sweep$opts, shards, fingerprint)
}

#' Merge the shards of a sweep
#'
#' Combines the results of [orvik_delta_shard()] or [orvik_nabla_shard()]
#' exactly: histogram counts of equal values are added when the values are
#' the same double, bit for bit, as the library counts them (never through
#' `table()` or `factor()`, which round to 15 digits), and every shard's rows of edge values are placed at their row of
#' the full multisets matrix. The shards must come from one sweep (same
#' graph, `k`, options and number of shards) and all of them must be present,
#' each once; they may come in any order.
#'
#' @param shards A list of `orvik_shard` objects, or a directory the shards
#'   wrote their files to (`dir` of [orvik_delta_shard()] or
#'   [orvik_delta()]). A directory is merged on disk, in blocks, into one
#'   file beside the shards', and the result is an [orvik_sweep_file]; the
#'   directory must hold the complete files of all shards of one sweep
#'   (the one its manifest `orvik-sweep.dcf` names); files under other
#'   names, or whose header is another shard's, are left out with a
#'   message, never counted. Any
#'   number of shard files merges: past half the process's open-file limit
#'   (at most 256 files at once) groups of them are merged into hidden
#'   intermediate files first, removed when the merge ends. When
#'   the shards kept rows files, every shard's must be complete too (each is
#'   read through and its checksum checked); they are not merged but
#'   referred to by the result, whose [as.matrix()][as.matrix.orvik_sweep_file]
#'   reads any range of sets from them.
#' @return An `orvik_sweep`, as [orvik_delta()] or [orvik_nabla()] return
#'   it: `histogram` (ascending by value), `multisets` (one row per set or
#'   tuple, or per fitted set when sampled, and one column per edge, `NaN`
#'   where there is no value, or `NULL` when multisets were not kept) with
#'   `set_index` (the set of each row), `total` (number of sets or tuples, a
#'   double), `unconverged` and `max_passes` (the shards' sets that did not
#'   converge and the most passes one took; `NA` for shards of older
#'   versions; a warning of class `orvik_warning_not_converged` when any did
#'   not) and the settings of the sweep.
#' @seealso [orvik_delta_shard()]
#' @examples
#' edges <- data.frame(from = c(1, 2, 3, 1), to = c(2, 3, 1, 4))
#' parts <- lapply(1:2, function(s) orvik_nabla_shard(edges, k = 1, shard = s, shards = 2))
#' orvik_merge_shards(parts)$histogram
#' @export
orvik_merge_shards <- function(shards) {
  call <- rlang::current_env()
  if (is.character(shards)) {
    return(merge_shard_dir(check_dir(shards, call, create = FALSE), call = call))
  }
  if (inherits(shards, "orvik_shard")) shards <- list(shards)
  if (inherits(shards, c("orvik_sweep", "orvik_sweep_file", "orvik_shard_file"))) {
    abort_shard(c("{.arg shards} must be a list of {.cls orvik_shard} objects or a directory, not {.cls {class(shards)[[1L]]}}.",
                  i = if (inherits(shards, "orvik_shard_file")) "Merge the directory the shard wrote to: {.code orvik_merge_shards({.str {dirname(shards$path)}})}."
                      else "This is a whole sweep already; there is nothing to merge."),
                call = call)
  }
  check_shard_set(shards, call)
  pieces <- lapply(shards, function(s) {
    list(value = as.double(s$histogram$value), count = histogram_counts(s$histogram$count),
         total = s$total, unconverged = s$unconverged, max_passes = s$max_passes,
         rows = if (!is.null(s$rows)) s$rows - 1 else NULL, multisets = s$multisets,
         summary = s$summary, digests = s$digests)
  })
  first <- shards[[1L]]
  total <- shard_merged_total(pieces, call)
  res <- merge_shard_results(pieces, length(first$input$from0), first$keep_multisets, call,
                             sampled = sweep_sampled(first$options, total))
  # Shards made by earlier versions hold their flags as 0 and 1.
  opts <- first$options
  for (flag in c("precompute", "keep_multisets", "compute_histogram")) {
    opts[[flag]] <- opts[[flag]] == 1L
  }
  warn_sweep_not_converged(new_orvik_sweep(
    res$histogram, res$multisets, res$total, first$kind, first$k, first$input, opts,
    routine = "sharded", shards = first$shards, convergence = res$convergence,
    set_index = res$set_index, summary = res$summary, digests = res$digests), call)
}

#' @export
print.orvik_shard <- function(x, ...) {
  family <- sweep_kind(x$kind)
  label <- family$label
  sets <- family$units
  cat(sprintf("<orvik_shard> %s sweep, k = %d: shard %d of %d\n", label, x$k, x$shard, x$shards))
  cat(sprintf("%s in the whole sweep: %s\n", sets,
              if (is.na(x$total)) "not counted (this shard had no draws)" else big_number(x$total)))
  rows <- nrow(x$histogram)
  cat(cli::pluralize("histogram: {big_number(rows)} distinct {cli::qty(rows)}value{?s}, ",
                     "{big_number(sum(x$histogram$count))} counted"), "\n", sep = "")
  kept <- length(x$rows)
  if (x$keep_multisets) cat(cli::pluralize("multisets: {big_number(kept)} {cli::qty(kept)}row{?s} kept"), "\n", sep = "")
  cat(sprintf("convergence: %s\n", convergence_words(x)))
  invisible(x)
}
