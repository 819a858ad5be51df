# Sweeps split into shards, run in this process or on the workers of a
# future plan.
#
# A sweep of S shards is S calls of the strided sweep routine: shard s
# (1-based) handles the subsets or tuples whose index r satisfies
# r mod S = s - 1. Each call enumerates every set but fits only its own, and
# hands back its histogram and, when multisets are kept, only its own rows
# (a "piece"); shard-merge.R puts the pieces together exactly.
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
# between two leaks nothing. In a worker an interrupt becomes an error
# (worker_interrupt_as_error()), so its task is answered.

# Draws of shard `shard` (1-based) when n_samples draws are spread over
# `shards` shards. n_samples <= 0 leaves sampling off and is passed on as is.
# A result of 0 means the shard has no draw and processes nothing (the
# library would read 0 as "every set of the class").
shard_draws <- function(n_samples, shard, shards) {
  if (n_samples <= 0L) return(n_samples)
  base <- n_samples %/% shards
  as.integer(base + (shard <= n_samples %% shards))
}

# Runs stride class shard - 1 of `shards` in this process. Returns the
# routine's raw list as a piece: list(value, count, total, rows, multisets,
# status, unconverged, max_passes, summary), plain vectors (the histogram's columns,
# sorted in the library's order) and 0-based rows; total is NA for a shard
# that had no draw (which fitted nothing, so nothing failed to converge). Pieces
# travel back from workers in this form; the histogram data frame is made
# once, by the final merge. A status other than 0 (see check_run_status())
# is reported by the caller, in the user's process, against the user's call.
# team (shard_team()) is the threads the class runs on; the bytes are the
# serial class's at every team size.
run_shard <- function(kind, input, k, opts, shard, shards, team = serial_team()) {
  draws <- shard_draws(opts$n_samples, shard, shards)
  m <- length(input$from0)
  keep <- isTRUE(opts$keep_multisets)
  if (opts$n_samples > 0L && draws == 0L) {
    return(list(value = double(), count = double(), total = NA_real_,
                rows = if (keep) double() else NULL,
                multisets = if (keep) matrix(double(), 0L, m) else NULL,
                status = 0L, unconverged = 0, max_passes = 0L,
                summary = if (isTRUE(opts$summaries)) empty_summary(m, input$n),
                digests = if (isTRUE(opts$classes)) no_digests()))
  }
  opts$n_samples <- draws
  family <- sweep_kind(kind)
  args <- sweep_routine_args(input, k, opts, offset = as.integer(shard - 1L),
                             stride = as.integer(shards))
  res <- interrupted_call(call_routine(
    C_orvik_shard_run,
    c(list(kind = family$name), args,
      list(max_entries = as.double(histogram_entry_limit())), team,
      list(summaries = isTRUE(opts$summaries), classes = isTRUE(opts$classes),
           vids = opts$vids))))
  total <- res[[family$count_name]]
  histogram <- res[["histogram"]]
  list(value = histogram$value, count = histogram$count, total = as.double(total),
       rows = if (keep) as.double(res[["rows"]]) else NULL,
       multisets = if (keep) res[["multisets"]] else NULL,
       status = res[["status"]], unconverged = res[["unconverged"]],
       max_passes = res[["max_passes"]], summary = res[["summary"]],
       digests = routine_digests(res))
}

# The number of rows shard `shard` of `shards` keeps: its share of the sets,
# or its draws when fewer.
shard_row_count <- function(total, n_samples, shard, shards) {
  share <- if (total >= shard) floor((total - shard) / shards) + 1 else 0
  draws <- shard_draws(n_samples, shard, shards)
  if (n_samples > 0L) min(share, draws) else share
}

# The worker's side of a future (shard_group_call()): runs a group of shards one after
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

# A piece as it travels back from a worker: its histogram as one raw
# vector (orvik_hist_pack.h: the gaps between the values' order keys, four
# or five bytes a value, and the counts that are not 1), some 30% of the
# columns' bytes, which the session's socket reads and unpacks faster than
# two double vectors. shard_unpack_pieces() restores the columns exactly;
# columns that cannot be packed travel as they are.
shard_pack <- function(piece) {
  if (!is.double(piece$value) || !is.double(piece$count)) return(piece)
  packed <- .Call(C_orvik_pack_histogram, piece$value, piece$count)
  if (is.null(packed)) return(piece)
  piece$histogram_packed <- packed
  piece$value <- NULL
  piece$count <- NULL
  piece
}

# The pieces with their histograms unpacked, all at once on the session's
# team (one piece a thread).
shard_unpack_pieces <- function(pieces) {
  packed <- which(vapply(pieces, function(p) !is.null(p$histogram_packed), logical(1)))
  if (length(packed) == 0L) return(pieces)
  columns <- .Call(C_orvik_unpack_histograms,
                   lapply(pieces[packed], `[[`, "histogram_packed"),
                   piece_merge_threads(length(packed)))
  for (j in seq_along(packed)) {
    p <- pieces[[packed[[j]]]]
    p$histogram_packed <- NULL
    p$value <- columns[[j]]$value
    p$count <- columns[[j]]$count
    pieces[[packed[[j]]]] <- p
  }
  pieces
}

# Pieces just back from workers, their histograms decoded at once (on the
# session's team when several came in together) while the other workers
# still run: into the flat pair arrays (histogram_pairs) that
# merge_piece_histograms() hands to the merge of the parallel sweeps, or
# into columns when one is too long for such an array.
shard_unpack_arrived <- function(pieces) {
  packed <- which(vapply(pieces, function(p) !is.null(p$histogram_packed), logical(1)))
  if (length(packed) == 0L) return(pieces)
  pairs <- .Call(C_orvik_unpack_histogram_pairs,
                 lapply(pieces[packed], `[[`, "histogram_packed"),
                 piece_merge_threads(length(packed)))
  for (j in seq_along(packed)) {
    if (is.null(pairs[[j]])) next
    p <- pieces[[packed[[j]]]]
    p$histogram_packed <- NULL
    p$histogram_pairs <- pairs[[j]]
    pieces[[packed[[j]]]] <- p
  }
  shard_unpack_pieces(pieces)
}

# The call a worker evaluates for a group of shards: shard_group_worker()
# looked up in the worker's copy of the package, every argument in the call
# itself. A future with globals sends each of them to its worker in a round
# trip of its own before it starts, some 50 ms a future (measured); this
# one has none to send.
shard_group_call <- function(group, kind, input, k, opts, shards, progress) {
  bquote(get("shard_group_worker", envir = asNamespace("orvik.graph"))(
    .(group), kind = .(kind), input = .(input), k = .(k), opts = .(opts),
    shards = .(shards), progress = .(progress)))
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
#' Under a future plan other than sequential the shards go to the plan's
#' workers as one future per group (with progressr progress signals), each
#' piece decoded as it arrives;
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
#' @return `list(histogram, multisets, set_index, total, convergence)`: the
#'   histogram data frame (ascending values), the multisets matrix (total x
#'   m, or one row per drawn set when sampled) or `NULL` and the 1-based set
#'   of each row, the number of sets as a double, and the shards' merged
#'   convergence count.
#' @noRd
sweep_sharded <- function(kind, input, k, opts, shards, call = rlang::caller_env()) {
  kind <- sweep_kind(kind)$name
  input <- check_orvik_input(input, call)
  k <- check_whole(k, "k", call)
  shards <- check_whole(shards, "shards", call, min = 1)
  opts <- check_sweep_options(opts, call)
  m <- length(input$from0)
  total <- sweep_count(kind, input, k, opts)
  if (opts$keep_multisets && total > 0) {
    # The merged matrix must be had before the shards run; a probe of its
    # size (not filled, so not touched) is freed again at once. A sampled
    # sweep keeps at most its draws' rows.
    rows <- kept_rows(opts, total)
    probe <- tryCatch(vector("double", rows * m), error = function(e) NULL)
    if (is.null(probe)) check_run_status(sweep_status("matrix_memory"), kind, total, m, opts, call)
    rm(probe)
  }
  pieces <- with_binding_errors(if (shard_plan_active()) {
    with_worker_interrupts(run_shards_future(kind, input, k, opts, shards), call)
  } else {
    run_shards_here(kind, input, k, opts, shards)
  }, call)
  check_run_status(pieces_status(pieces), kind, total, m, opts, call, sharded = TRUE)
  with_binding_errors(merge_shard_results(pieces, m, opts$keep_multisets, call,
                                          sampled = sweep_sampled(opts, total)), call)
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

# One future per group of shards, created here and collected as each
# resolves (future_lapply() returns only once every future is done): a
# piece is decoded while the others run, and the merge after the last one
# has little else left to do.
run_shards_future <- function(kind, input, k, opts, shards) {
  progress <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = shards)
  }
  futures <- lapply(shard_groups(shards, future::nbrOfWorkers()), function(group) {
    future::future(shard_group_call(group, kind, input, k, opts, shards, progress),
                   substitute = FALSE, globals = FALSE, seed = FALSE,
                   label = "orvik.graph-shards")
  })
  collect_as_resolved(futures, shard_unpack_arrived)
}

# The values of futures in the futures' order, passed through take() a
# list at a time: those found resolved in one pass. A worker's error (an
# interrupt, a failed shard) is signalled as it arrives. resolved() of a
# cluster future waits a moment on its connection; for plans whose
# resolved() answers at once (a scheduler's) the loop pauses between passes
# instead.
collect_as_resolved <- function(futures, take) {
  out <- vector("list", length(futures))
  pending <- seq_along(futures)
  while (length(pending) > 0L) {
    started <- proc.time()[["elapsed"]]
    ready <- pending[vapply(futures[pending], future::resolved, logical(1))]
    if (length(ready) > 0L) {
      out[ready] <- take(lapply(futures[ready], future::value))
      futures[ready] <- list(NULL)
      pending <- setdiff(pending, ready)
    } else if (proc.time()[["elapsed"]] - started < 0.005) {
      Sys.sleep(0.02)
    }
  }
  out
}
