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

# Refuses, before any work, a multisets matrix of total x m values past R's
# limits. The remedies named are the ones that work here: no multisets, or
# shards kept apart (a merged sharded or sampled sweep still has every row).
check_multisets_size <- function(kind, total, m, limit = matrix_value_limit(),
                                 call = rlang::caller_env()) {
  if (total * m <= limit && total <= .Machine$integer.max) return(invisible(TRUE))
  family <- sweep_kind(kind)
  shards <- shards_needed(total, m, limit)
  fn <- paste0("orvik_", family$name, "_shard")
  abort_memory(c(
    if (total > .Machine$integer.max) {
      "The multisets matrix would have {big_number(total)} rows, more than an R matrix can have."
    } else {
      "The multisets matrix would hold {big_number(total)} x {m} = {big_number(total * m)} values, more than an R matrix can hold ({big_number(limit)})."
    },
    i = "Use {.code keep_multisets = FALSE} to keep the histogram alone.",
    i = if (!is.na(shards)) "Or keep the rows shard by shard, apart: {.code {fn}(x, k, shard = s, shards = {shards}, keep_multisets = TRUE)} for {.code s} in 1 to {shards}."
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
    size <- format(structure(total * m * 8, class = "object_size"), units = "auto")
    fn <- paste0("orvik_", family$name, "_shard")
    abort_memory(c(
      "R could not allocate the multisets matrix of {big_number(total)} x {m} values ({size}); nothing was fitted.",
      i = "Use {.code keep_multisets = FALSE} to keep the histogram alone.",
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
