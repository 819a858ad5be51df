# The machine's memory: what the process can still take, and the graphs
# and results that need more. The compiled routines refuse a graph past it
# before building it, with the figures; with_size_checks() restates such a
# refusal in words against the user's call. Checks made in R measure
# against the same figures (machine_memory()).

# The memory the process can still take, as the graph builds of the
# compiled routines check it: physical memory, or what is left of the
# address space limit (ulimit -v) when that is smaller. list(available =
# bytes or NA, limit = what it is).
machine_memory <- function() .Call(C_orvik_memory)

# "{what} needs about ... of memory.", with the machine's figures and a hint.
abort_needs_memory <- function(what, needed, call, hint = NULL, memory = machine_memory(),
                               .envir = parent.frame()) {
  available <- memory$available
  limit <- memory$limit
  what <- cli::format_inline(what, .envir = .envir)
  hint <- if (!is.null(hint)) cli::format_inline(hint, .envir = .envir)
  abort_memory(c(
    "{what} needs about {format_bytes(needed)} of memory.",
    x = "The machine has {format_bytes(available)} ({limit}).",
    i = "{hint}"
  )[c(TRUE, TRUE, !is.null(hint))],
  needed = needed, available = available, call = call)
}

# The compiled routines refuse a graph that cannot be built (too large for
# the machine's memory, or too many common-neighbour pairs to precompute)
# before building it, with a condition of class orvik_error_memory that
# carries the figures. Every entry point that reaches a graph build runs
# through this, which raises it again in words against the user's call.
with_size_checks <- function(expr, call) {
  withCallingHandlers(expr, orvik_error_memory = function(e) {
    if (compiled_size_refusal(e)) abort_size(e, call)
  })
}

abort_size <- function(e, call) {
  if (inherits(e, "orvik_error_precompute")) {
    pairs <- e$pairs
    abort_precompute(c(
      "The graph has too many common-neighbour pairs to precompute them.",
      x = "It has {big_number(pairs)} pairs; at most 2^31 - 1 ({big_number(pair_limit())}) fit.",
      i = "Use {.code precompute = FALSE}: the values are the same, the passes are slower."
    ), pairs = pairs, call = call)
  }
  pairs <- e$pairs
  if (is.na(pairs)) {
    abort_needs_memory("The graph", e$needed, call,
                       hint = "Fit it on a machine with more memory, or split it.",
                       memory = list(available = e$available, limit = e$limit))
  }
  abort_needs_memory("The graph with its {big_number(pairs)} common-neighbour pairs", e$needed,
                     call, hint = "Use {.code precompute = FALSE}: the values are the same, the passes are slower.",
                     memory = list(available = e$available, limit = e$limit))
}
