# What a sweep may ask for and what it may return, checked before the first
# refit, and the words for a run that could not finish: a count past 64
# bits, more shards than sets, draws or shards past the machine's memory, a
# multisets matrix past R's limits, a histogram past the library's array,
# and a run that ran out of memory.
#
# Every check raises against the user's call with the class of its kind
# (conditions.R) and names what works instead; none of them passes a
# result that could not be had for an empty one.

# The library counts sets in 64 bits; past that range it reports -1 and
# sweeps nothing, which must not pass for an empty result. NA is the total
# of a shard without draws, which does not count.
check_total <- function(total, kind, k, n, call = rlang::caller_env()) {
  if (!is.na(total) && total < 0) {
    sets <- sweep_kind(kind)$units
    abort_argument(c("{.arg k} = {k} on {n} vertices gives more {sets} than a 64-bit count holds.",
                     i = "Choose a smaller {.arg k}."), call = call)
  }
  invisible(total)
}

# A sweep's counts against what they count: `shards` at most the number of
# sets (one at least), and the draws of `n_samples` (8 bytes each, at most
# one per set) against the machine's memory. A shard holds at least a small
# list and histogram: reckoned at 1 kB, so a count of shards the session
# could not hold is refused up front as well.
check_sweep_sizes <- function(opts, total, shards = NULL, call = rlang::caller_env()) {
  sets <- max(1, total)
  if (!is.null(shards) && shards > sets) {
    abort_argument(c(
      "{.arg shards} must be at most the number of sets of the sweep ({big_number(sets)}).",
      x = "It is {big_number(shards)}."
    ), call = call)
  }
  memory <- NULL
  draws <- if (opts$n_samples > 0L) min(opts$n_samples, total) else 0
  if (draws > 0) {
    memory <- machine_memory()
    if (!is.na(memory$available) && 8 * draws > memory$available) {
      abort_needs_memory("Sampling {big_number(draws)} draws", 8 * draws, call,
                         hint = "Use a smaller {.arg n_samples}.", memory = memory)
    }
  }
  if (!is.null(shards) && shards > 1e5) {
    memory <- memory %||% machine_memory()
    if (!is.na(memory$available) && 1024 * shards > memory$available) {
      abort_needs_memory("Running {big_number(shards)} shards", 1024 * shards, call,
                         hint = "Use fewer {.arg shards}.", memory = memory)
    }
  }
  invisible(opts)
}

# The smallest number of shards whose every part keeps at most `limit`
# values (or counts at most `limit` entries) when a set gives `m` of them:
# a shard of S holds at most ceiling(total / S) sets. NA when no number of
# shards gets there (a single set is already too big).
shards_needed <- function(total, m, limit) {
  per_set <- max(m, 1)
  if (per_set > limit) return(NA_real_)
  max(2, ceiling(total / floor(limit / per_set)))
}

# The rows a kept multisets matrix of a sweep of total sets has: one per
# set, or with sampling at most one per draw.
kept_rows <- function(opts, total) {
  as.double(if (sweep_sampled(opts, total)) opts$n_samples else total)
}

# Refuses, before any work, a multisets matrix of rows x m values past R's
# limits (rows: kept_rows()). The remedies named are the ones that work
# here: no multisets, the rows on disk (no R matrix holds them), or shards
# kept apart (a merged sharded sweep still holds every kept row).
check_multisets_size <- function(kind, rows, m, limit = matrix_value_limit(),
                                 call = rlang::caller_env(), sampled = FALSE) {
  if (rows * m <= limit && rows <= .Machine$integer.max) return(invisible(TRUE))
  family <- sweep_kind(kind)
  shards <- shards_needed(rows, m, limit)
  fn <- paste0("orvik_", family$name, "_shard")
  what <- if (sampled) "The multisets matrix of the drawn sets" else "The multisets matrix"
  abort_memory(c(
    if (rows > .Machine$integer.max) {
      "{what} would have {big_number(rows)} rows, more than an R matrix can have."
    } else {
      "{what} would hold {big_number(rows)} x {m} = {big_number(rows * m)} values, more than an R matrix can hold ({big_number(limit)})."
    },
    i = "Keep the rows on disk: {.code dir = <directory>} writes them to rows files as they are fitted; {.fn as.matrix} reads any range of them.",
    i = "Or use {.code keep_multisets = FALSE} to keep the histogram alone.",
    i = if (!is.na(shards)) "Or keep the rows shard by shard, apart: {.code {fn}(x, k, shard = s, shards = {shards}, keep_multisets = TRUE)} for {.code s} in 1 to {shards}.",
    i = if (sampled) "Or draw fewer sets with {.arg n_samples}."
  ), call = call)
}

# Runs binding routines; an error that is not one of the package's own
# reaches the user as a classed condition against their call, never as a
# bare error of an internal function. Every error a routine raises itself
# has the package's class, so a plain R error met in one is R's allocation
# that failed inside it; it and a routine's own working allocation that
# failed are a sweep out of memory. Anything else (a future's own error,
# say) is a fault of the package.
with_binding_errors <- function(expr, call) {
  withCallingHandlers(expr, error = function(e) {
    memory <- compiled_allocation_failure(e) || inherits(e, "simpleError")
    if (is_orvik_error(e) && !memory) return()
    if (memory) {
      abort_memory(c("The sweep ran out of memory.",
                     i = "Free memory, or fit fewer sets with {.arg n_samples}."),
                   parent = e, call = call)
    }
    msg <- conditionMessage(e)
    abort_internal("Internal error: {msg}", parent = e, call = call)
  })
}

# The run's status as the routines report it: 0 ran to the end, 1 a
# working allocation failed, 2 more histogram entries than the limit,
# 3 the multisets matrix could not be allocated (nothing ran).
check_run_status <- function(status, kind, total, m, opts, call = rlang::caller_env(),
                             sharded = FALSE) {
  if (identical(as.integer(status), sweep_status("ok"))) return(invisible(TRUE))
  family <- sweep_kind(kind)
  status <- as.integer(status)
  if (status == sweep_status("matrix_memory")) {
    rows <- kept_rows(opts, total)
    size <- format(structure(rows * m * 8, class = "object_size"), units = "auto")
    fn <- paste0("orvik_", family$name, "_shard")
    abort_memory(c(
      "R could not allocate the multisets matrix of {big_number(rows)} x {m} values ({size}); nothing was fitted.",
      i = "Keep the rows on disk with {.code dir = <directory>}: no R matrix holds them.",
      i = "Or use {.code keep_multisets = FALSE} to keep the histogram alone.",
      i = "Or keep the rows shard by shard, apart, with {.fn {fn}} and {.code keep_multisets = TRUE}: with {.code shards = S} each shard keeps about 1/S of the matrix, so choose S for the memory you have."
    ), call = call)
  }
  if (status == sweep_status("too_many_values")) {
    limit <- histogram_entry_limit()
    shards <- shards_needed(if (opts$n_samples > 0) min(total, opts$n_samples) else total, m, limit)
    abort_histogram_size(c(
      "The histogram has more distinct values than one array holds ({big_number(limit)}).",
      i = if (!is.na(shards) && !sharded) "Split the sweep with {.code shards = {shards}}: each shard counts its values apart and the histograms are merged in R.",
      i = if (sharded && !is.na(shards)) "Use more shards: {.code shards = {shards}} keeps every shard under the limit.",
      i = "Or fit fewer sets with {.arg n_samples}, or keep the rows instead: {.code histogram = FALSE, keep_multisets = TRUE}."
    ), call = call)
  }
  abort_memory(c(
    "The sweep ran out of memory while counting its values; no histogram was built.",
    i = "Fit fewer sets with {.arg n_samples}, or count nothing: {.code histogram = FALSE} (with {.code keep_multisets = TRUE} to keep the rows)."
  ), call = call)
}

# ------------------------------------------------------------- admission
#
# What a sweep will cost, from the set count and the graph alone, and its
# refusal before the first refit when that cannot be had: a sweep past the
# memory the process can take, past the histogram's array, or (with `dir`)
# past the free space of the file system. Without it such a sweep would run
# for minutes or hours and then fail, or meet the OOM killer.
#
# Every figure is an upper bound: each value a refit gives may be distinct
# (for most graphs nearly all are), so the distinct values are bounded by
# the values. A graph whose values repeat a lot can fit in less, and
# options(orvik.graph.admission = FALSE) runs such a sweep past its bound.

# Bytes per counted value at the counter's peak, as measured resident
# (cpp/bench/bench_r_admit.R): an entry of a sorted run is 16 bytes, a
# merge of two runs writes the merged one before both are freed, a merged
# run keeps the capacity of its inputs, and the flat array is copied into
# R's columns while it lives: 48. A team also holds every thread's flat
# array while their merge writes its own: 64.
histogram_peak_bytes <- function(team = 1L) if (team > 1L) 64 else 48

# What the process itself takes while a sweep runs beyond the sweep's
# bytes: R's working set of the call, the team's stacks (measured with the
# per-value figure above; more would refuse small sweeps under a tight
# ulimit -v that run in it).
sweep_fixed_bytes <- 2^22

# Below this many values (at most m per set) a sweep is admitted from its
# set count alone: its bound is far below any machine this runs on, and the
# whole bound would cost a sweep of a few milliseconds more than 1 %.
small_sweep_values <- 2^20

# Bytes of one histogram entry as a result (value and count, 8 bytes each)
# and on disk.
histogram_entry_bytes <- 16

# The scratch of one thread of a sweep beyond its graph: the counter's two
# fixed buffers of 2^15 keys and a row of values. The graph and a thread's
# copy of it are the graph admission's (memory.R), which refuses them in
# the routine before anything is built.
sweep_thread_bytes <- function(n, m) 2^19 + 8 * m

# The values a sweep's histogram counts: a Delta set keeps the edges of no
# deleted vertex (each edge survives in the k-sets of the candidates that
# are not its endpoints: choose(c - 2, k) sets when both endpoints are
# candidates, choose(c, k) when neither is; c = n without candidates); a
# Nabla tuple refits every edge. A sample, or a part of the sets, counts at
# most m values per set.
sweep_values <- function(kind, input, k, total, sets, vids = NULL) {
  m <- length(input$from0)
  bound <- sets * m
  if (kind != "delta" || k == 0L || sets < total) return(bound)
  pool <- if (is.null(vids)) input$n else length(vids)
  chosen <- function(v) if (is.null(vids)) rep(TRUE, length(v)) else v %in% vids
  # the candidates among each edge's endpoints (a loop has one endpoint)
  ends <- chosen(input$from0) + (chosen(input$to0) & input$to0 != input$from0)
  survive <- function(rest) if (rest < k) 0 else max(0, count_sets("delta", rest, k))
  min(bound, sum(vapply(0:2, function(e) sum(ends == e) * survive(pool - e), double(1))))
}

# The sets one part of a sweep fits: of `pieces` stride classes the
# largest share, or its draws when sampling asks for fewer.
piece_sets <- function(total, n_samples, pieces) {
  share <- ceiling(total / pieces)
  if (n_samples > 0L) min(share, ceiling(n_samples / pieces)) else share
}

#' What a sweep will cost before it runs (internal)
#'
#' @param route `"whole"` (one call, serial or parallel), `"shards"` (stride
#'   classes merged in memory), `"dir"` (shard files merged on disk) or
#'   `"shard"` (one stride class of `shards`, as orvik_delta_shard() runs).
#' @param team The threads that run at once (1 unless parallel).
#' @return A list: `sets` fitted, `values` counted, `distinct` (a bound),
#'   `piece_values` (of the largest part that counts alone),
#'   `histogram_bytes` (the result), `rows_bytes` (in memory or on disk),
#'   `memory` (the process's peak), `disk` (with `dir`, else 0).
#' @noRd
sweep_cost <- function(kind, input, k, opts, route = "whole", shards = 1L, team = 1L) {
  m <- length(input$from0)
  total <- max(0, sweep_count(kind, input, k, opts))
  sets <- if (opts$n_samples > 0L) min(opts$n_samples, total) else total
  pieces <- if (route == "whole") 1L else shards
  values <- sweep_values(kind, input, k, total, sets, opts$vids)
  part_sets <- piece_sets(total, opts$n_samples, pieces)
  part_values <- min(values, part_sets * m)
  if (route == "shard") values <- part_values
  counted <- if (isTRUE(opts$compute_histogram)) values else 0
  part_counted <- if (isTRUE(opts$compute_histogram)) part_values else 0
  keep <- isTRUE(opts$keep_multisets)
  store <- library_constants()$store
  file_frame <- store[["header_size"]] + store[["trailer_size"]]
  # A kept matrix has a row (and its set index) for every set, or with
  # sampling for every drawn set; merged shards hold their pieces' rows and
  # the merged matrix at once.
  rows_bytes <- if (!keep) 0 else switch(route,
    whole = 8 * sets * (m + 1),
    shards = 8 * sets * (m + 1) + 8 * (sets * m + sets),
    shard = 8 * part_sets * (m + 1),
    dir = sets * 8 * (m + 1) + pieces * file_frame)
  # In memory: the counter at its peak; merged shards also hold every
  # piece and the merged result with its copy. On disk: the shard files
  # and the merged file.
  peak <- histogram_peak_bytes(team)
  histogram_memory <- switch(route,
    whole = peak * counted,
    shards = (histogram_entry_bytes + peak) * counted,
    shard = peak * part_counted,
    dir = peak * part_counted)
  # Summaries (edges' and vertices'): every thread's cells and the result's records, and in
  # memory every shard's records too; on disk a file per shard and the
  # merged one.
  summary_bytes <- if (isTRUE(opts$summaries)) summary_record_bytes() * (m + input$n) else 0
  table_bytes <- if (isTRUE(opts$summaries)) summary_cell_bytes() * (m + input$n) else 0
  summary_memory <- team * table_bytes + (1 + if (route == "shards") pieces else 0) * summary_bytes
  disk <- if (route != "dir") 0 else {
    2 * histogram_entry_bytes * counted + (pieces + 1) * file_frame + rows_bytes +
      (if (summary_bytes > 0) (pieces + 1) * (summary_bytes + file_frame) else 0)
  }
  list(sets = sets, total = total, m = m, values = counted, distinct = counted,
       piece_values = part_counted, histogram_bytes = histogram_entry_bytes * counted,
       rows_bytes = rows_bytes, rows_on_disk = route == "dir",
       memory = histogram_memory + (if (route == "dir") 0 else rows_bytes) +
         team * sweep_thread_bytes(input$n, m) + sweep_fixed_bytes + summary_memory,
       disk = disk, team = team)
}

# Seconds a sweep of `sets` refits takes with `team` threads, from one fit
# of the source graph (a Delta subgraph is smaller, so this errs long).
# Made only for a sweep that is refused or announced: a fit would cost a
# small sweep more than its admission may.
sweep_seconds <- function(input, opts, sets, team) {
  fit_opts <- list(parallel = FALSE, max_iter = opts$max_iter, tol = opts$tol,
                   precompute = opts$precompute)
  once <- system.time(run_fit(input, fit_opts))[["elapsed"]]
  max(once, 1e-4) * sets / max(1, team)
}

format_seconds <- function(seconds) {
  if (seconds < 90) return(paste(signif(max(seconds, 1), 2), "s"))
  if (seconds < 5400) return(paste(round(seconds / 60), "min"))
  if (seconds < 2 * 86400) return(paste(signif(seconds / 3600, 2), "h"))
  paste(signif(seconds / 86400, 2), "days")
}

# The free space of the file system `dir` is on (or would be made on: its
# nearest existing parent), NA when it cannot be read.
# An internal option may lower the figure, so tests reach the check.
disk_free <- function(dir) {
  path <- normalizePath(dir, mustWork = FALSE)
  while (!file.exists(path) && dirname(path) != path) path <- dirname(path)
  free <- .Call(C_orvik_disk_free, path)
  min(free, internal_number_option("orvik.graph.max_disk_bytes", free, min = 0))
}

# Bytes already in `dir` under the names this sweep writes: a run again
# replaces or keeps them, so they count as free for it.
sweep_files_bytes <- function(dir, kind, shards, rows) {
  if (!dir.exists(dir)) return(0)
  names <- c(vapply(seq_len(shards), function(s) store_shard_name(kind, s, shards), ""),
             if (rows) vapply(seq_len(shards), function(s) store_rows_name(kind, s, shards), ""),
             store_merged_name(kind))
  sizes <- file.size(file.path(dir, names))
  sum(sizes[!is.na(sizes)])
}

# The route of the run_sweep() arguments.
sweep_route <- function(shards, dir) {
  if (!is.null(dir)) "dir" else if (!is.null(shards)) "shards" else "whole"
}

#' Admits a sweep before its first refit, or refuses it with its figures
#'
#' @return The sweep's cost (sweep_cost()), invisibly, when admitted.
#' @noRd
admit_sweep <- function(kind, input, k, opts, shards = NULL, dir = NULL, parallel = FALSE,
                        threads = 0L, route = sweep_route(shards, dir),
                        call = rlang::caller_env()) {
  if (small_sweep(kind, input, k, opts, route)) return(invisible(NULL))
  team <- if (isTRUE(parallel)) omp_team_size(threads) else 1L
  cost <- sweep_cost(kind, input, k, opts, route = route, shards = shards %||% 1L, team = team)
  # The time costs a fit: made only where one refit more is lost in the
  # sweep (the sets a "many sets" notice is given for) or it is refused.
  if (cost$sets >= many_sets_threshold()) cost$seconds <- sweep_seconds(input, opts, cost$sets, team)
  if (isFALSE(getOption("orvik.graph.admission", TRUE))) return(invisible(cost))
  memory <- machine_memory()
  limit <- histogram_entry_limit()
  cost$available <- memory$available
  cost$memory_limit <- memory$limit
  cost$free <- if (route == "dir") disk_free(dir) + sweep_files_bytes(dir, kind, shards, isTRUE(opts$keep_multisets)) else NA
  over <- c(entries = cost$piece_values > limit,
            memory = !is.na(memory$available) && cost$memory > memory$available,
            disk = !is.na(cost$free) && cost$disk > cost$free)
  if (!any(over)) return(invisible(cost))
  refuse_sweep(kind, input, opts, cost, over, route, dir, call)
}

# A sweep of few values, no files and no kept matrix is far inside every
# limit (the smallest of them lowered by tests included).
small_sweep <- function(kind, input, k, opts, route) {
  if (route == "dir" || isTRUE(opts$keep_multisets) || isTRUE(opts$summaries)) return(FALSE)
  values <- sweep_count(kind, input, k, opts) * length(input$from0)
  if (values < 0 || values > small_sweep_values || values > histogram_entry_limit()) return(FALSE)
  available <- machine_memory()$available
  is.na(available) || histogram_peak_bytes(2L) * values + sweep_fixed_bytes < available
}

# The team a parallel call runs: the threads asked for, or OpenMP's.
omp_team_size <- function(threads) {
  if (!is.null(threads) && threads > 0L) return(as.integer(threads))
  max(1L, as.integer(omp_info()$max_threads))
}

# The fewest parts (at least 2) whose each counts at most `cap` values at
# `m` per set: NA when one set is already past it, or past the sets.
parts_for <- function(sets, m, cap) {
  per_part <- floor(cap / max(m, 1))
  if (!is.finite(per_part) || per_part < 1) return(NA_real_)
  parts <- max(2, ceiling(sets / per_part))
  if (parts > max(sets, 1)) NA_real_ else parts
}

refuse_sweep <- function(kind, input, opts, cost, over, route, dir, call) {
  family <- sweep_kind(kind)
  limit <- histogram_entry_limit()
  working <- cost$team * sweep_thread_bytes(input$n, cost$m) + sweep_fixed_bytes
  # Routes are sized to half of what is available: the figure is of the
  # moment, and the session's own growth (namespaces the message loads, the
  # fit that times it) takes from it before the route runs.
  room <- if (is.na(cost$available)) Inf else cost$available / 2 - working
  # What one part may count: under the array's limit and in memory (a part
  # on disk runs serially).
  cap <- min(limit, room / histogram_peak_bytes(1L))
  dir_shards <- parts_for(cost$sets, cost$m, cap)
  memory_shards <- if (!over[["memory"]] && route != "dir") parts_for(cost$sets, cost$m, limit)
  rows_in_memory <- isTRUE(opts$keep_multisets) && !cost$rows_on_disk
  draws <- if (!rows_in_memory && isTRUE(opts$compute_histogram)) floor(cap / max(cost$m, 1))
  if (!is.null(draws) && (draws < 1 || draws >= cost$sets)) draws <- NULL
  seconds <- cost$seconds %||% sweep_seconds(input, opts, cost$sets, cost$team)
  rows_disk <- cost$sets * 8 * (cost$m + 1)
  dir_disk <- 2 * histogram_entry_bytes * cost$values + isTRUE(opts$keep_multisets) * rows_disk
  sets <- big_number(cost$sets)
  what <- c(
    x = if (over[["entries"]]) "Its histogram may have more distinct values than one array holds: up to {big_number(cost$piece_values)}{if (route != 'whole') ' in one shard' else ''}, at most {big_number(limit)}.",
    x = if (over[["memory"]]) "It needs up to {format_bytes(cost$memory)} of memory; the process can have {format_bytes(cost$available)} ({cost$memory_limit}).",
    x = if (over[["disk"]]) "Its files need up to {format_bytes(cost$disk)} of disk; the file system of {.path {dir}} has {format_bytes(cost$free)} free."
  )
  routes <- c(
    i = if (!is.null(memory_shards) && !is.na(memory_shards)) "Split it: {.code shards = {big_number(memory_shards)}} keeps every shard's histogram under the limit; the histograms are merged in R.",
    i = if (!is.na(dir_shards)) "Write it to disk in shards: {.code dir = <directory>, shards = {big_number(dir_shards)}} keeps every shard in memory; the files take up to {format_bytes(dir_disk)} of disk.",
    i = if (!is.null(draws)) "Or sample: {.code n_samples = {big_number(draws)}} fits in memory.",
    i = "Or keep the rows alone, on disk: {.code histogram = FALSE, keep_multisets = TRUE, dir = <directory>} ({format_bytes(rows_disk)} of disk).",
    i = "These are upper bounds (every value distinct); {.code options(orvik.graph.admission = FALSE)} runs a sweep whose values repeat past them."
  )
  class <- c(if (over[["entries"]]) "orvik_error_histogram",
             if (over[["memory"]]) "orvik_error_memory",
             if (over[["disk"]]) "orvik_error_file")
  abort_orvik(c(
    "The {family$title} of {sets} {family$units} cannot complete: {big_number(cost$values)} values from {big_number(cost$m)} edges, about {format_seconds(seconds)}{if (cost$team > 1) paste(' on', cost$team, 'threads') else ''}.",
    what, routes
  ), class = class, call = call, needed = cost$memory, available = cost$available,
  values = cost$values, disk = cost$disk, free = cost$free, shards_suggested = dir_shards)
}

# The sets from which a sweep is announced (progress.R).
many_sets_threshold <- function() {
  many <- internal_number_option("orvik.many_sets", 1e7, min = 0)
  if (!is.numeric(many) || length(many) != 1L || is.na(many)) Inf else many
}

# The admission's figures in the words of the "many sets" notice.
sweep_cost_words <- function(cost) {
  memory <- format_bytes(cost$memory)
  disk <- if (cost$disk > 0) paste0(", and up to ", format_bytes(cost$disk), " of disk")
  available <- if (!is.null(cost$available) && !is.na(cost$available)) {
    paste0(" (the process can have ", format_bytes(cost$available), ")")
  }
  time <- if (!is.null(cost$seconds)) paste0("about ", format_seconds(cost$seconds), " and ")
  paste0("It may take ", time, "up to ", memory, " of memory", available, disk, ".")
}
