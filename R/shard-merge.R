# The exact merge of a sweep's shards, wherever they ran: pieces of
# histograms and rows into one result, and the check that a set of shards
# makes up one whole sweep.
#
# Invariants the merge relies on:
#  - the shards of one sweep share the edge list, k and every option (checked
#    through a fingerprint) and together cover the stride classes 1..S once;
#  - the histograms are merged by the bit patterns of their values (-0 and
#    +0 apart, every NaN apart), as the library counts them, so the merged
#    histogram holds the same bytes as one unsplit call (R's table() and
#    factor() group by 15-digit text and would merge neighbours);
#  - a row of the multisets matrix is written by exactly one shard; rows no
#    shard processed keep the library's quiet NaN pattern; a sampled
#    sweep's matrix has the processed sets' rows only, in set order;
#  - the convergence count of shards is the sum of their sets that did not
#    converge and the largest of their pass counts, unknown when one
#    shard's is.

# The first failure among pieces, 0 when there is none.
pieces_status <- function(pieces) {
  status <- vapply(pieces, function(p) if (is.null(p$status)) 0L else as.integer(p$status), 0L)
  if (any(status != 0L)) status[status != 0L][[1L]] else 0L
}

# One piece from several: merged histogram, rows and multisets side by side
# (their order does not matter, every row carries its index).
shard_combine_pieces <- function(pieces, call = rlang::caller_env()) {
  if (length(pieces) == 1L) return(pieces[[1L]])
  totals <- vapply(pieces, function(p) as.double(p$total), numeric(1))
  keep <- !is.null(pieces[[1L]]$rows)
  histogram <- merge_piece_histograms(pieces, call)
  convergence <- merge_convergence(pieces)
  list(value = histogram$value, count = histogram$count,
       total = if (all(is.na(totals))) NA_real_ else shard_merged_total(pieces, call),
       rows = if (keep) unlist(lapply(pieces, `[[`, "rows"), use.names = FALSE),
       multisets = if (keep) do.call(rbind, lapply(pieces, `[[`, "multisets")),
       status = pieces_status(pieces),
       unconverged = convergence$unconverged, max_passes = convergence$max_passes,
       summary = merge_piece_summaries(pieces),
       digests = combine_digests(lapply(pieces, `[[`, "digests")))
}

# The convergence count of pieces (or shards): NA when one does not know it
# (shards of older versions).
merge_convergence <- function(pieces) {
  unconverged <- vapply(pieces, function(p) {
    if (is.null(p$unconverged)) NA_real_ else as.double(p$unconverged)
  }, numeric(1))
  passes <- vapply(pieces, function(p) {
    if (is.null(p$max_passes)) NA_integer_ else as.integer(p$max_passes)
  }, integer(1))
  if (anyNA(unconverged) || anyNA(passes)) return(sweep_convergence())
  sweep_convergence(sum(unconverged), max(c(0L, passes)))
}

# Whether a sweep of total sets with opts draws samples: its kept rows are
# then the drawn sets' alone.
sweep_sampled <- function(opts, total) opts$n_samples > 0L && opts$n_samples < total

# Places every shard's rows into a matrix of the library's NaN: one row per
# set (total), or for a sampled sweep one per processed set, in set order.
# Returns list(multisets, set_index), set_index 1-based.
shard_merge_multisets <- function(pieces, total, m, sampled = FALSE,
                                  call = rlang::caller_env()) {
  set_index <- if (sampled) {
    sort(unlist(lapply(pieces, `[[`, "rows"), use.names = FALSE)) + 1
  } else {
    seq_len(total)
  }
  n_rows <- length(set_index)
  if (n_rows > .Machine$integer.max) {
    abort_shard(c("The multisets matrix would have {n_rows} rows.",
                  i = "R matrices hold at most {.Machine$integer.max} rows; run with {.code keep_multisets = FALSE}."),
                call = call)
  }
  out <- matrix(library_nan(), nrow = n_rows, ncol = m)
  for (p in pieces) {
    if (length(p$rows) == 0L) next
    at <- if (sampled) match(p$rows + 1, set_index) else p$rows + 1
    out[at, ] <- p$multisets
  }
  list(multisets = out, set_index = as.double(set_index))
}

# The total is the same for every shard; a shard without draws does not know
# it.
shard_merged_total <- function(pieces, call = rlang::caller_env()) {
  totals <- unique(vapply(pieces, function(p) as.double(p$total), numeric(1)))
  totals <- totals[!is.na(totals)]
  if (length(totals) != 1L) {
    abort_shard("The shards disagree on the number of sets ({totals}).", call = call)
  }
  totals
}

# The pieces' histograms, each in the library's order, merged by the
# library (an input out of order is refused). The merge holds every piece
# and the merged histogram at once; a sweep to a directory never does.
# Once the shards are in, the cores that ran them are free: the merge is
# cut into one part per piece (at most the session's team), merged by a
# team, with the bytes of the one merge.
# Pieces that came back from workers hold flat pair arrays (shard.R),
# which the merge of the parallel sweeps reads, with the same bytes, unless
# together they could hold more entries than one such array.
merge_piece_histograms <- function(pieces, call = rlang::caller_env()) {
  hint <- "Write the shards to a directory with {.arg dir}: their files are merged in blocks, never all in memory."
  threads <- piece_merge_threads(length(pieces))
  pairs <- lapply(pieces, `[[`, "histogram_pairs")
  if (!any(vapply(pairs, is.null, logical(1))) &&
      sum(lengths(pairs)) / 16 <= library_constants()$limits[["histogram_entries"]]) {
    return(with_merge_errors(.Call(C_orvik_merge_histogram_pairs, pairs, threads),
                             call, hint))
  }
  pieces <- lapply(pieces, piece_columns)
  merge_histogram_vectors(
    lapply(pieces, `[[`, "value"), lapply(pieces, `[[`, "count"), sorted = TRUE, call = call,
    memory_hint = hint, threads = threads)
}

# A piece with its histogram as value and count columns.
piece_columns <- function(piece) {
  if (is.null(piece$histogram_pairs)) return(piece)
  frame <- .Call(C_orvik_histogram_pairs_frame, piece$histogram_pairs)
  piece$histogram_pairs <- NULL
  piece$value <- frame$value
  piece$count <- frame$count
  piece
}

piece_merge_threads <- function(n_pieces) {
  team <- default_threads()
  if (team == 0L) team <- omp_info()$max_threads
  as.integer(max(1L, min(n_pieces, team)))
}

merge_shard_results <- function(pieces, m, keep_multisets, call = rlang::caller_env(),
                                sampled = FALSE) {
  total <- shard_merged_total(pieces, call)
  rows <- if (keep_multisets) shard_merge_multisets(pieces, total, m, sampled, call)
  list(histogram = merge_piece_histograms(pieces, call),
       multisets = rows$multisets, set_index = rows$set_index,
       total = total, convergence = merge_convergence(pieces),
       summary = merge_piece_summaries(pieces),
       digests = combine_digests(lapply(pieces, `[[`, "digests")))
}

check_shard_set <- function(shards, call = rlang::caller_env()) {
  abort <- function(msg) abort_shard(msg, call = call, .envir = parent.frame())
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
  check_shards_present(seen, expected, "The shards", abort_shard, call = call)
  invisible(shards)
}

# The one check that shards 1 to `shards` are all among `seen`, for shards
# in memory and for the files of a directory alike. `subject` (cli text,
# read in .envir) names what is incomplete; `abort` raises the caller's
# class of error, with `hint` as the advice.
check_shards_present <- function(seen, shards, subject, abort, hint = NULL,
                                 call = rlang::caller_env(), .envir = parent.frame()) {
  missing <- setdiff(seq_len(shards), seen)
  if (length(missing) == 0L) return(invisible())
  env <- new.env(parent = .envir)
  env$missing <- missing
  env$shards <- shards
  env$shown <- if (length(missing) > 10L) c(utils::head(missing, 10L), "...") else missing
  abort(c(paste(subject, "are incomplete: {length(missing)} of {shards} missing."),
          x = "Missing: {shown}.", i = hint), call = call, .envir = env)
}
