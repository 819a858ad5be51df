# Scaling out: sweeps split into shards, their exact merge, and long fits in
# chunks.
#
# A sweep of S shards is S calls of the strided sweep routine: shard s
# (1-based) handles the subsets or tuples whose index r satisfies
# r mod S = s - 1. Each call enumerates every set but fits only its own, and
# hands back its histogram and, when multisets are kept, only its own rows.
#
# Invariants the merge relies on:
#  - the shards of one sweep share the edge list, k and every option (checked
#    through a fingerprint) and together cover the stride classes 1..S once;
#  - the histograms are merged by the bit patterns of their values (-0 and
#    +0 apart, every NaN apart), as the library counts them, so the merged
#    histogram holds the same bytes as one unsplit call (R's table() and
#    factor() group by 15-digit text and would merge neighbours);
#  - a row of the multisets matrix is written by exactly one shard; rows no
#    shard processed keep the library's quiet NaN pattern.
#
# With sampling, the total number of draws n_samples is split over the shards
# (the first n_samples mod S shards draw one more) and shard s seeds its
# generator with seed + s - 1 inside the library, so a sampled result depends
# only on the seed, n_samples and the number of shards -- never on the number
# of workers, threads or machines that ran them.
#
# Workers only ever receive the edge list (an "orvik_input"), never a graph
# handle: handles cannot cross processes. Everything here lives at R level
# between .Call routines that free what they allocate, also when an interrupt
# stops them from inside their loops, so an interrupt inside a shard or
# between two (or two chunks of a fit) leaks nothing; the one handle of a
# chunked fit is closed by on.exit(). In a worker an interrupt becomes an
# error (worker_interrupt_as_error()), so its task is answered.

# ---------------------------------------------------------------------------
# Errors and draws (options are checked by validate.R)
# ---------------------------------------------------------------------------

shard_abort <- function(message, call, .envir = parent.frame()) {
  cli::cli_abort(message, class = c("orvik_error_shard", "orvik_error"),
                 call = call, .envir = .envir)
}

# Draws of shard `shard` (1-based) when n_samples draws are spread over
# `shards` shards. n_samples <= 0 leaves sampling off and is passed on as is.
# A result of 0 means the shard has no draw and processes nothing (the
# library would read 0 as "every set of the class").
shard_draws <- function(n_samples, shard, shards) {
  if (n_samples <= 0L) return(n_samples)
  base <- n_samples %/% shards
  as.integer(base + (shard <= n_samples %% shards))
}

# ---------------------------------------------------------------------------
# One shard
# ---------------------------------------------------------------------------

# Runs stride class shard - 1 of `shards` in this process. Returns the
# routine's raw list as a piece: list(value, count, total, rows, multisets,
# status), plain vectors (the histogram's columns, sorted in the library's
# order) and 0-based rows; total is NA for a shard that had no draw. Pieces
# travel back from workers in this form; the histogram data frame is made
# once, by the final merge. A status other than 0 (see check_run_status())
# is reported by the caller, in the user's process, against the user's call.
run_shard <- function(kind, input, k, opts, shard, shards) {
  draws <- shard_draws(opts$n_samples, shard, shards)
  m <- length(input$from0)
  keep <- isTRUE(opts$keep_multisets)
  if (opts$n_samples > 0L && draws == 0L) {
    return(list(value = double(), count = double(), total = NA_real_,
                rows = if (keep) double() else NULL,
                multisets = if (keep) matrix(double(), 0L, m) else NULL,
                status = 0L))
  }
  opts$n_samples <- draws
  family <- sweep_kind(kind)
  args <- sweep_routine_args(input, k, opts, offset = as.integer(shard - 1L),
                             stride = as.integer(shards))
  res <- interrupted_call(call_routine(
    C_orvik_shard_run,
    c(list(kind = family$name), args,
      list(max_entries = as.double(histogram_entry_limit())))))
  total <- res[[family$count_name]]
  histogram <- res[["histogram"]]
  list(value = histogram$value, count = histogram$count, total = as.double(total),
       rows = if (keep) as.double(res[["rows"]]) else NULL,
       multisets = if (keep) res[["multisets"]] else NULL,
       status = res[["status"]])
}

# The first failure among pieces, 0 when there is none.
pieces_status <- function(pieces) {
  status <- vapply(pieces, function(p) if (is.null(p$status)) 0L else as.integer(p$status), 0L)
  if (any(status != 0L)) status[status != 0L][[1L]] else 0L
}

# The number of rows shard `shard` of `shards` keeps: its share of the sets,
# or its draws when fewer.
shard_row_count <- function(total, n_samples, shard, shards) {
  share <- if (total >= shard) floor((total - shard) / shards) + 1 else 0
  draws <- shard_draws(n_samples, shard, shards)
  if (n_samples > 0L) min(share, draws) else share
}

# The worker as handed to future.apply: runs a group of shards one after
# another and merges them before they travel back, so the merge work is
# spread over the workers too. A package function, so a worker loads
# orvik.graph and receives only plain arguments (the edge list).
shard_group_worker <- function(group, kind, input, k, opts, shards, progress) {
  pieces <- worker_interrupt_as_error(lapply(group, function(shard) {
    piece <- run_shard(kind, input, k, opts, shard, shards)
    if (is.function(progress)) progress()
    piece
  }))
  shard_pack(shard_combine_pieces(pieces))
}

# A piece as it travels back from a worker: nearly every value of a large
# sweep is counted once, so the counts go as the positions and values of
# those that are not 1 (when that is smaller), about half the bytes of the
# histogram. shard_unpack() restores the piece exactly.
shard_pack <- function(piece) {
  n <- length(piece$count)
  if (n == 0L || !is.double(piece$count)) return(piece)
  other <- which(piece$count != 1)
  if (3 * length(other) > 2 * n) return(piece)
  piece$count_other <- other
  piece$count_other_value <- piece$count[other]
  piece$count_length <- n
  piece$count <- NULL
  piece
}

shard_unpack <- function(piece) {
  if (is.null(piece$count_length)) return(piece)
  count <- rep(1, piece$count_length)
  count[piece$count_other] <- piece$count_other_value
  piece$count <- count
  piece[c("count_other", "count_other_value", "count_length")] <- NULL
  piece
}

# What future.apply ships to the workers in place of shard_group_worker.
# With a namespace function as its global a multisession future took about
# 0.15 s longer to start (measured); this stub has no environment of its own
# and looks the worker up in the worker's copy of the package.
shard_worker_stub <- function() {
  stub <- function(group, ...) {
    get("shard_group_worker", envir = asNamespace("orvik.graph"))(group, ...)
  }
  environment(stub) <- baseenv()
  stub
}

# Groups of shards, one per worker (every shard its own group when there
# are at least as many workers as shards, as under a scheduler). Shards are
# dealt out in turn: the first total mod shards stride classes hold one set
# more than the others, so dealing them spreads the extra sets evenly.
shard_groups <- function(shards, workers) {
  n_groups <- as.integer(min(shards, max(1, workers)))
  index <- seq_len(shards)
  unname(split(index, (index - 1L) %% n_groups))
}

# One piece from several: merged histogram, rows and multisets side by side
# (their order does not matter, every row carries its index).
shard_combine_pieces <- function(pieces, call = rlang::caller_env()) {
  if (length(pieces) == 1L) return(pieces[[1L]])
  totals <- vapply(pieces, function(p) as.double(p$total), numeric(1))
  keep <- !is.null(pieces[[1L]]$rows)
  histogram <- merge_piece_histograms(pieces, call)
  list(value = histogram$value, count = histogram$count,
       total = if (all(is.na(totals))) NA_real_ else shard_merged_total(pieces, call),
       rows = if (keep) unlist(lapply(pieces, `[[`, "rows"), use.names = FALSE),
       multisets = if (keep) do.call(rbind, lapply(pieces, `[[`, "multisets")),
       status = pieces_status(pieces))
}

# ---------------------------------------------------------------------------
# The exact merge
# ---------------------------------------------------------------------------

# The library's quiet NaN (bit pattern 0x7ff8000000000000). R's own NaN may
# carry the sign bit; unprocessed rows must hold the same bytes as in an
# unsplit call.
shard_nan <- function() {
  readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, 0x7f)), "double", n = 1L,
          size = 8L, endian = "little")
}

# Places every shard's rows into a total x m matrix of the library's NaN.
shard_merge_multisets <- function(pieces, total, m, call = rlang::caller_env()) {
  if (total > .Machine$integer.max) {
    shard_abort(c("The multisets matrix would have {total} rows.",
                  i = "R matrices hold at most {.Machine$integer.max} rows; run with {.code keep_multisets = FALSE}."),
                call = call)
  }
  out <- matrix(shard_nan(), nrow = total, ncol = m)
  for (p in pieces) {
    if (length(p$rows) > 0L) out[p$rows + 1, ] <- p$multisets
  }
  out
}

# The total is the same for every shard; a shard without draws does not know
# it.
shard_merged_total <- function(pieces, call = rlang::caller_env()) {
  totals <- unique(vapply(pieces, function(p) as.double(p$total), numeric(1)))
  totals <- totals[!is.na(totals)]
  if (length(totals) != 1L) {
    shard_abort("The shards disagree on the number of sets ({totals}).", call = call)
  }
  totals
}

# The pieces' histograms, each in the library's order, merged by the
# library (an input out of order is refused). The merge holds every piece
# and the merged histogram at once; a sweep to a directory never does.
merge_piece_histograms <- function(pieces, call = rlang::caller_env()) {
  merge_histogram_vectors(
    lapply(pieces, `[[`, "value"), lapply(pieces, `[[`, "count"), sorted = TRUE, call = call,
    memory_hint = "Write the shards to a directory with {.arg dir}: their files are merged in blocks, never all in memory.")
}

merge_shard_results <- function(pieces, m, keep_multisets, call = rlang::caller_env()) {
  total <- shard_merged_total(pieces, call)
  list(histogram = merge_piece_histograms(pieces, call),
       multisets = if (keep_multisets) shard_merge_multisets(pieces, total, m, call) else NULL,
       total = total)
}

# ---------------------------------------------------------------------------
# Running many shards
# ---------------------------------------------------------------------------

# TRUE when the user has set a future plan other than sequential. The
# package never sets a plan itself; future is not loaded unless the user
# loaded it.
shard_plan_active <- function() {
  isNamespaceLoaded("future") &&
    requireNamespace("future.apply", quietly = TRUE) &&
    !inherits(future::plan(), "sequential")
}

#' Run a sweep as shards (internal)
#'
#' Runs the Δ or ∇ sweep as `shards` stride classes and merges them exactly.
#' Under a future plan other than sequential the shards go through
#' `future.apply::future_lapply()` (with progressr progress signals);
#' otherwise they run one after another in this process under a cli progress
#' bar, and an interrupt, inside a shard or between two, leaves nothing behind.
#'
#' @param kind `"delta"` or `"nabla"`.
#' @param input An `"orvik_input"`.
#' @param k Deletion size or tuple length.
#' @param opts List of `max_iter`, `tol`, `n_samples`, `seed`, `precompute`,
#'   `keep_multisets`, `compute_histogram`.
#' @param shards Number of shards, at least 1.
#' @param call The user's frame, which errors are reported against.
#' @return `list(histogram, multisets, total)`: the histogram data frame
#'   (ascending values), the total x m multisets matrix or `NULL`, and the
#'   number of sets as a double.
#' @noRd
sweep_sharded <- function(kind, input, k, opts, shards, call = rlang::caller_env()) {
  kind <- sweep_kind(kind)$name
  input <- check_orvik_input(input, call)
  k <- check_whole(k, "k", call)
  shards <- check_whole(shards, "shards", call, min = 1)
  opts <- check_sweep_options(opts, call)
  m <- length(input$from0)
  total <- count_sets(kind, input$n, k)
  if (opts$keep_multisets && total > 0) {
    # The merged matrix must be had before the shards run; a probe of its
    # size (not filled, so not touched) is freed again at once.
    probe <- tryCatch(vector("double", total * m), error = function(e) NULL)
    if (is.null(probe)) check_run_status(3L, kind, total, m, opts, call)
    rm(probe)
  }
  pieces <- with_binding_errors(if (shard_plan_active()) {
    with_worker_interrupts(run_shards_future(kind, input, k, opts, shards), call)
  } else {
    run_shards_here(kind, input, k, opts, shards)
  }, call)
  check_run_status(pieces_status(pieces), kind, total, m, opts, call, sharded = TRUE)
  with_binding_errors(merge_shard_results(pieces, m, opts$keep_multisets, call), call)
}

# Every shard shows its own bar from inside the compiled loop ("shard s of
# S"), and the first gives the estimate for all of them.
run_shards_here <- function(kind, input, k, opts, shards) {
  pieces <- vector("list", shards)
  for (s in seq_len(shards)) {
    pieces[[s]] <- run_shard(kind, input, k, opts, s, shards)
  }
  pieces
}

run_shards_future <- function(kind, input, k, opts, shards) {
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = shards)
  }
  groups <- shard_groups(shards, future::nbrOfWorkers())
  packed <- future.apply::future_lapply(
    groups, shard_worker_stub(),
    kind = kind, input = input, k = k, opts = opts, shards = shards,
    progress = progress,
    future.packages = "orvik.graph"
  )
  lapply(packed, shard_unpack)
}

# ---------------------------------------------------------------------------
# Shards for schedulers: one call per job, then the merge
# ---------------------------------------------------------------------------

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
                                          function(v) c(charToRaw(v), as.raw(0))))))
  cli::hash_raw_md5(bytes)
}

# A shard carries its edge list: the merge turns the shards into the same
# "orvik_sweep" an unsplit run gives, vertex names and all. Sweeps that are
# worth splitting have few edges, so the copy is small.
new_orvik_shard <- function(kind, k, shard, shards, input, opts, piece, fingerprint) {
  structure(
    list(kind = kind, k = k, shard = shard, shards = shards,
         total = piece$total,
         histogram = histogram_frame(piece$value, piece$count),
         rows = if (!is.null(piece$rows)) piece$rows + 1 else NULL,
         multisets = piece$multisets,
         keep_multisets = opts$keep_multisets,
         options = opts,
         input = input,
         fingerprint = fingerprint),
    class = "orvik_shard"
  )
}

shard_of <- function(kind, x, k, shard, shards, ..., opts, call, dir = NULL) {
  input <- as_orvik_input(x, ..., call = call)
  k <- check_whole(k, "k", call)
  index <- check_shard_index(shard, shards, call)
  opts$precompute <- resolve_precompute(opts$precompute, input, call)
  opts <- check_sweep_options(opts, call)
  total <- check_total(count_sets(kind, input$n, k), kind, k, input$n, call)
  # One stride class runs here, whatever `shards` is: only the draws are
  # sized (a job array may keep its shard count for a k with fewer sets).
  check_sweep_sizes(opts, total, call = call)
  m <- length(input$from0)
  # With dir the rows go to a file as they are fitted, never into R.
  if (opts$keep_multisets && is.null(dir)) {
    rows <- shard_row_count(total, opts$n_samples, index$shard, index$shards)
    if (rows * m > matrix_value_limit()) {
      drawn <- if (opts$n_samples > 0L) min(total, opts$n_samples) else total
      more <- shards_needed(drawn, m, matrix_value_limit())
      cli::cli_abort(c(
        "This shard would keep {big_number(rows)} x {m} values, more than an R matrix can hold ({big_number(matrix_value_limit())}).",
        i = if (!is.na(more)) "Use more shards: {.code shards = {big_number(more)}} keeps every shard under the limit.",
        i = "Or use {.code keep_multisets = FALSE} to keep the histogram alone."
      ), class = c("orvik_error_memory", "orvik_error"), call = call)
    }
  }
  if (!is.null(dir)) {
    return(with_size_checks(with_binding_errors(
      shard_to_dir(kind, input, k, opts, index$shard, index$shards, dir, call), call), call))
  }
  piece <- with_size_checks(
    with_binding_errors(run_shard(kind, input, k, opts, index$shard, index$shards), call),
    call)
  check_run_status(piece$status, kind, total, m, opts, call, sharded = TRUE)
  check_total(piece$total, kind, k, input$n, call)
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
#' @param dir `NULL`, or a directory shared by all jobs of the sweep: the
#'   shard writes its histogram to its own file there (under a temporary
#'   name, renamed once complete), with `keep_multisets = TRUE` its rows to
#'   a rows file beside it, and returns an `orvik_shard_file` that names
#'   them (`path`, `rows_path`). A shard whose complete files for the same
#'   sweep are already there is not run again; a partial or missing file
#'   redoes the shard. Merge the directory with [orvik_merge_shards()].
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
orvik_delta_shard <- function(x, k, shard, shards, ..., max_iter = 100L, tol = 1e-9,
                              n_samples = 0L, seed = 1L, precompute = NULL,
                              keep_multisets = FALSE, histogram = TRUE, dir = NULL) {
  shard_of("delta", x, k, shard, shards, ...,
           opts = list(max_iter = max_iter, tol = tol, n_samples = n_samples,
                       seed = seed, precompute = precompute,
                       keep_multisets = keep_multisets,
                       compute_histogram = histogram),
           call = rlang::current_env(), dir = dir)
}

#' @rdname orvik_delta_shard
#' @export
orvik_nabla_shard <- function(x, k, shard, shards, ..., max_iter = 100L, tol = 1e-9,
                              n_samples = 0L, seed = 1L, precompute = NULL,
                              keep_multisets = FALSE, histogram = TRUE, dir = NULL) {
  shard_of("nabla", x, k, shard, shards, ...,
           opts = list(max_iter = max_iter, tol = tol, n_samples = n_samples,
                       seed = seed, precompute = precompute,
                       keep_multisets = keep_multisets,
                       compute_histogram = histogram),
           call = rlang::current_env(), dir = dir)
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
#'   directory must hold the complete files of all shards of one sweep. Any
#'   number of shard files merges: past half the process's open-file limit
#'   (at most 256 files at once) groups of them are merged into hidden
#'   intermediate files first, removed when the merge ends. When
#'   the shards kept rows files, every shard's must be complete too (each is
#'   read through and its checksum checked); they are not merged but
#'   referred to by the result, whose [as.matrix()][as.matrix.orvik_sweep_file]
#'   reads any range of sets from them.
#' @return An `orvik_sweep`, as [orvik_delta()] or [orvik_nabla()] return
#'   it: `histogram` (ascending by value), `multisets` (one row per set or
#'   tuple and one column per edge, `NaN` where there is no value, or `NULL`
#'   when multisets were not kept), `total` (number of sets or tuples, a
#'   double) and the settings of the sweep.
#' @seealso [orvik_delta_shard()]
#' @examples
#' edges <- data.frame(from = c(1, 2, 3, 1), to = c(2, 3, 1, 4))
#' parts <- lapply(1:2, function(s) orvik_nabla_shard(edges, k = 1, shard = s, shards = 2))
#' orvik_merge_shards(parts)$histogram
#' @export
orvik_merge_shards <- function(shards) {
  call <- rlang::current_env()
  if (is.character(shards)) return(merge_shard_dir(check_dir(shards, call), call = call))
  if (inherits(shards, "orvik_shard")) shards <- list(shards)
  check_shard_set(shards, call)
  pieces <- lapply(shards, function(s) {
    list(value = as.double(s$histogram$value), count = histogram_counts(s$histogram$count),
         total = s$total,
         rows = if (!is.null(s$rows)) s$rows - 1 else NULL, multisets = s$multisets)
  })
  first <- shards[[1L]]
  res <- merge_shard_results(pieces, length(first$input$from0), first$keep_multisets, call)
  # Shards made by earlier versions hold their flags as 0 and 1.
  opts <- first$options
  for (flag in c("precompute", "keep_multisets", "compute_histogram")) {
    opts[[flag]] <- opts[[flag]] == 1L
  }
  new_orvik_sweep(res$histogram, res$multisets, res$total, first$kind, first$k,
                  first$input, opts, routine = "sharded", shards = first$shards)
}

check_shard_set <- function(shards, call = rlang::caller_env()) {
  abort <- function(msg) shard_abort(msg, call = call, .envir = parent.frame())
  if (!is.list(shards) || length(shards) == 0L) {
    abort("{.arg shards} must be a non-empty list of {.cls orvik_shard} objects.")
  }
  bad <- which(!vapply(shards, inherits, logical(1), what = "orvik_shard"))
  if (length(bad) > 0L) {
    abort(c("Every element of {.arg shards} must be an {.cls orvik_shard}.",
            x = "Element{?s} {bad} {?is/are} not."))
  }
  prints <- vapply(shards, `[[`, character(1), "fingerprint")
  if (length(unique(prints)) != 1L) {
    odd <- which(prints != prints[[1L]])
    abort(c("The shards come from different sweeps.",
            x = "Element{?s} {odd} differ{?s/} from element 1 in the graph, {.arg k}, the options or the number of shards."))
  }
  expected <- shards[[1L]]$shards
  seen <- vapply(shards, function(s) as.integer(s$shard), integer(1))
  dup <- unique(seen[duplicated(seen)])
  if (length(dup) > 0L) {
    abort(c("Each shard must be given once.", x = "Shard{?s} {dup} {?appears/appear} more than once."))
  }
  missing <- setdiff(seq_len(expected), seen)
  if (length(missing) > 0L) {
    shown <- if (length(missing) > 10L) c(utils::head(missing, 10L), "...") else missing
    abort(c("The shards are incomplete: {length(missing)} of {expected} missing.",
            x = "Missing: {shown}."))
  }
  invisible(shards)
}

#' @export
print.orvik_shard <- function(x, ...) {
  family <- sweep_kind(x$kind)
  label <- family$label
  sets <- family$units
  big <- function(v) format(v, big.mark = ",", scientific = FALSE)
  cat(sprintf("<orvik_shard> %s sweep, k = %d: shard %d of %d\n", label, x$k, x$shard, x$shards))
  cat(sprintf("%s in the whole sweep: %s\n", sets,
              if (is.na(x$total)) "not counted (this shard had no draws)" else big(x$total)))
  rows <- nrow(x$histogram)
  cat(cli::pluralize("histogram: {big(rows)} distinct {cli::qty(rows)}value{?s}, ",
                     "{big(sum(x$histogram$count))} counted"), "\n", sep = "")
  kept <- length(x$rows)
  if (x$keep_multisets) cat(cli::pluralize("multisets: {big(kept)} {cli::qty(kept)}row{?s} kept"), "\n", sep = "")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Long fits in chunks of passes
# ---------------------------------------------------------------------------

# Fits through a persistent graph, `chunk` passes per call, with a progress
# bar over the passes. The passes are exactly those of one uninterrupted fit
# (each pass reads only the previous pass's values), so the result is
# identical to C_orvik_fit's list of eight. Each chunk reports its own
# zero-based index of the converging pass, or the chunk length when it did
# not converge; the global index adds the passes of the earlier chunks. The
# handle is closed on exit, also on an interrupt between two chunks.
fit_chunked <- function(input, max_iter, tol, precompute, chunk = 50L,
                        call = rlang::caller_env()) {
  input <- check_orvik_input(input, call)
  opts <- check_fit_options(max_iter, tol, precompute, parallel = FALSE, call)
  max_iter <- opts$max_iter
  tol <- opts$tol
  chunk <- check_whole(chunk, "chunk", call, min = 1)
  handle <- with_size_checks(
    .Call(C_orvik_init, input$n, input$from0, input$to0, input$weights,
          input$vertex_weights, input$variant, as.integer(opts$precompute)),
    call
  )
  on.exit(.Call(C_orvik_close, handle), add = TRUE)

  if (max_iter <= 0L) {
    step <- interrupted_call(.Call(C_orvik_fit_obj, handle, max_iter, tol))
    iterations <- step$iterations
  } else {
    cli::cli_progress_bar("Fitting", total = max_iter, clear = TRUE)
    done <- 0L
    repeat {
      n_pass <- min(chunk, max_iter - done)
      step <- interrupted_call(.Call(C_orvik_fit_obj, handle, n_pass, tol))
      if (step$iterations < n_pass) {
        iterations <- done + step$iterations
        break
      }
      done <- done + n_pass
      cli::cli_progress_update(set = done)
      if (done >= max_iter) {
        iterations <- max_iter
        break
      }
    }
    cli::cli_progress_done()
  }
  state <- .Call(C_orvik_result, handle)
  list(sources = state$sources, targets = state$targets,
       edge_orvik = state$edge_orvik, edge_weight = state$edge_weight,
       vertex_orvik = state$vertex_orvik,
       iterations = as.integer(iterations), delta = step$delta,
       vertex_weights = if (is.null(input$vertex_weights)) rep(1, input$n) else input$vertex_weights)
}

#' Fit a large graph in chunks of passes, with a progress bar
#'
#' `orvik_fit_chunked()` gives exactly the result of a serial [orvik_fit()]
#' but runs the passes in chunks of `chunk` through a graph kept alive
#' between them (see [orvik_graph()]), showing a progress bar over the
#' passes. Each pass reads only the values of the pass before, so splitting
#' the passes changes nothing. Between two chunks the fit can be
#' interrupted; the graph it kept is released then.
#'
#' @inheritParams orvik_fit
#' @param chunk Number of passes per chunk.
#' @return An object of class `orvik_fit`, identical to
#'   `orvik_fit(x, ..., parallel = FALSE)` with the same arguments.
#' @seealso `vignette("scaling-out")`
#' @export
#' @examples
#' fit <- orvik_fit_chunked(karate, chunk = 5)
#' identical(fit, orvik_fit(karate))
orvik_fit_chunked <- function(x, ..., variant = NULL, max_iter = 100L, tol = 1e-9,
                              precompute = NULL, chunk = 50L) {
  call <- rlang::current_env()
  input <- as_orvik_input(x, ..., variant = variant, call = call)
  precompute <- resolve_precompute(precompute, input, call)
  opts <- check_fit_options(max_iter, tol, precompute, parallel = FALSE, call)
  chunk <- check_whole(chunk, "chunk", call, min = 1)
  raw <- fit_chunked(input, opts$max_iter, opts$tol, opts$precompute, chunk, call)
  new_orvik_fit(raw, input, opts)
}
