# Argument validation: the one layer every entry point (fits, kept graphs,
# sweeps, shards, chunked fits) calls for its options, so one option obeys
# one rule and raises one error wherever it is given.
#
# Every error is raised with cli::cli_abort() against the user's frame:
# each exported function takes `call <- rlang::current_env()` and hands it
# down, and internal helpers take `call = rlang::caller_env()`. Classes, one
# per kind of mistake (all of them also "orvik_error"):
#   orvik_error_input     the graph cannot be read (input.R), with a finer
#                         class where it helps: orvik_error_vertex_id,
#                         orvik_error_unknown_vertex, orvik_error_length,
#                         orvik_error_weight
#   orvik_error_argument  an option out of its range or of the wrong type;
#                         a subclass of orvik_error_input, as options are
#                         input the user gives too
#   orvik_error_shard     shards that do not make up one sweep
#   orvik_error_histogram a histogram that cannot be merged (histogram.R; then
#                         also orvik_error_input) or built: more distinct
#                         values than the library's flat array holds (sweep.R)
#   orvik_error_closed    a kept graph that was closed or saved (graph.R)
#   orvik_error_package   a suggested package is missing
#   orvik_error_memory    the graph (or its draws, shards or result) needs
#                         more memory than the machine has, with the finer
#                         class orvik_error_precompute when its
#                         common-neighbour pairs pass their limit of 2^31 - 1;
#                         or an output that cannot be had: a multisets matrix
#                         past R's limits or one R cannot allocate (refused
#                         before any work), or a sweep that ran out of memory
#                         while counting (sweep.R) or merging (histogram.R,
#                         store.R)
# Checks return the value in the exact type the .Call routines take
# (integer counts, double tolerance, logical flags); nothing is coerced on
# the C side.

abort_input <- function(message, call, class = NULL, .envir = parent.frame()) {
  cli::cli_abort(message, class = c(class, "orvik_error_input", "orvik_error"),
                 call = call, .envir = .envir)
}

abort_argument <- function(message, call, .envir = parent.frame()) {
  abort_input(message, call = call, class = "orvik_error_argument", .envir = .envir)
}

# The value as the message shows it: "It is 1.5." or "It is a string."
describe_value <- function(x) {
  if (is.numeric(x) && length(x) == 1L) {
    paste0(cli::format_inline("{.obj_type_friendly {x}}"), " (", x, ")")
  } else {
    cli::format_inline("{.obj_type_friendly {x}}")
  }
}

# A whole number from min to max, as an integer.
check_whole <- function(x, arg, call = rlang::caller_env(), min = 0,
                        max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != floor(x) ||
      x < min || x > max) {
    shown <- describe_value(x)
    abort_argument(c(
      "{.arg {arg}} must be a single whole number from {min} to {format(max, scientific = FALSE)}.",
      x = "It is {shown}."
    ), call = call)
  }
  as.integer(x)
}

check_tol <- function(tol, call = rlang::caller_env(), arg = "tol") {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    shown <- describe_value(tol)
    abort_argument(c(
      "{.arg {arg}} must be a single finite number, at least 0.",
      x = "It is {shown}."
    ), call = call)
  }
  as.double(tol)
}

check_flag <- function(x, arg, call = rlang::caller_env()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    shown <- describe_value(x)
    abort_argument(c(
      "{.arg {arg}} must be {.code TRUE} or {.code FALSE}.",
      x = "It is {shown}."
    ), call = call)
  }
  x
}

check_orvik_input <- function(input, call = rlang::caller_env()) {
  if (!inherits(input, "orvik_input")) {
    abort_argument("{.arg input} must be an {.cls orvik_input}, not {.obj_type_friendly {input}}.",
                   call = call)
  }
  input
}

# The options of every fit.
check_fit_options <- function(max_iter, tol, precompute, parallel,
                              call = rlang::caller_env()) {
  list(
    max_iter = check_whole(max_iter, "max_iter", call),
    tol = check_tol(tol, call),
    precompute = check_flag(precompute, "precompute", call),
    parallel = check_flag(parallel, "parallel", call)
  )
}

sweep_option_defaults <- list(max_iter = 100L, tol = 1e-9, n_samples = 0L, seed = 1L,
                              precompute = FALSE, keep_multisets = FALSE,
                              compute_histogram = TRUE)

# The options of every sweep, whole or sharded, from a list that may leave
# any of them out (the defaults of orvik_delta() fill in). Idempotent. The
# user calls the histogram flag `histogram`.
check_sweep_options <- function(opts = list(), call = rlang::caller_env()) {
  unknown <- setdiff(names(opts), names(sweep_option_defaults))
  if (length(unknown)) {
    stop(sprintf("internal: unknown sweep option %s", unknown[[1]]), call. = FALSE)
  }
  opts <- c(opts, sweep_option_defaults[setdiff(names(sweep_option_defaults), names(opts))])
  list(
    max_iter = check_whole(opts$max_iter, "max_iter", call),
    tol = check_tol(opts$tol, call),
    n_samples = check_whole(opts$n_samples, "n_samples", call),
    seed = check_whole(opts$seed, "seed", call, min = -.Machine$integer.max),
    precompute = check_flag(opts$precompute, "precompute", call),
    keep_multisets = check_flag(opts$keep_multisets, "keep_multisets", call),
    compute_histogram = check_flag(opts$compute_histogram, "histogram", call)
  )
}

# Shard `shard` of `shards`, both whole numbers, the first within the second.
check_shard_index <- function(shard, shards, call = rlang::caller_env()) {
  shards <- check_whole(shards, "shards", call, min = 1)
  shard <- check_whole(shard, "shard", call, min = 1)
  if (shard > shards) {
    abort_argument(c("{.arg shard} must lie between 1 and {.arg shards} ({shards}).",
                     x = "It is {shard}."), call = call)
  }
  list(shard = shard, shards = shards)
}

# Whole numbers as the messages show them: 2,147,483,647.
big_number <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  power <- if (is.na(bytes) || bytes < 1000) 0 else min(floor(log(bytes, 1000)), length(units) - 1)
  if (power == 0) return(paste(big_number(bytes), "bytes"))
  paste(format(signif(bytes / 1000^power, 3)), units[[power + 1]])
}

# The memory the process can still take, as the graph builds of the
# compiled routines check it: physical memory, or what is left of the
# address space limit (ulimit -v) when that is smaller. list(available =
# bytes or NA, limit = what it is).
machine_memory <- function() .Call(C_orvik_memory)

abort_memory <- function(what, needed, call, hint = NULL, memory = machine_memory(),
                         .envir = parent.frame()) {
  available <- memory$available
  limit <- memory$limit
  what <- cli::format_inline(what, .envir = .envir)
  hint <- if (!is.null(hint)) cli::format_inline(hint, .envir = .envir)
  cli::cli_abort(c(
    "{what} needs about {format_bytes(needed)} of memory.",
    x = "The machine has {format_bytes(available)} ({limit}).",
    i = "{hint}"
  )[c(TRUE, TRUE, !is.null(hint))], class = c("orvik_error_memory", "orvik_error"),
  needed = needed, available = available, call = call)
}

# Whether an error of the routine whose messages start with "label: " is an
# R allocation that failed inside it ("cannot allocate vector of size ..."):
# every other error such a routine raises is one of its own checks.
failed_allocation <- function(e, label) {
  !startsWith(conditionMessage(e), paste0(label, ": "))
}

# The compiled routines refuse a graph that cannot be built (too large for
# the machine's memory, or too many common-neighbour pairs to precompute)
# before building it, with a condition of class orvik_error_memory that
# carries the figures. Every entry point that reaches a graph build runs
# through this, which raises it again in words against the user's call.
with_size_checks <- function(expr, call) {
  withCallingHandlers(expr, orvik_error_memory = function(e) {
    if (!inherits(e, "rlang_error")) abort_size(e, call)
  })
}

abort_size <- function(e, call) {
  if (inherits(e, "orvik_error_precompute")) {
    pairs <- e$pairs
    cli::cli_abort(c(
      "The graph has too many common-neighbour pairs to precompute them.",
      x = "It has {big_number(pairs)} pairs; at most 2^31 - 1 ({big_number(2^31 - 1)}) fit.",
      i = "Use {.code precompute = FALSE}: the values are the same, the passes are slower."
    ), class = c("orvik_error_precompute", "orvik_error_memory", "orvik_error"),
    pairs = pairs, call = call)
  }
  pairs <- e$pairs
  if (is.na(pairs)) {
    abort_memory("The graph", e$needed, call,
                 hint = "Fit it on a machine with more memory, or split it.",
                 memory = list(available = e$available, limit = e$limit))
  }
  abort_memory("The graph with its {big_number(pairs)} common-neighbour pairs", e$needed,
               call, hint = "Use {.code precompute = FALSE}: the values are the same, the passes are slower.",
               memory = list(available = e$available, limit = e$limit))
}

# The effective weights the variant makes of the caller's weights must be
# finite: 2w for an undirected edge, w + w' for a directed edge and its
# reverse (the first edge the other way, itself for a self loop), w as given
# for the one-sided variants (see the variants table). A weight up to half
# the largest double cannot overflow, so only larger ones are looked at.
check_effective_weights <- function(w, from0, to0, variant, call, arg = "weights",
                                    what = "edge") {
  if (is.null(w)) return(invisible(w))
  large <- which(abs(w) > .Machine$double.xmax / 2)
  if (!length(large)) return(invisible(w))
  rule <- variant_row(variant)$weight_rule
  reverse <- rep(NA_integer_, length(large))
  if (rule == "doubled") {
    bad <- large
  } else if (rule == "plus_reverse") {
    reverse <- match(paste(to0[large], from0[large]), paste(from0, to0))
    over <- !is.na(reverse) & !is.finite(w[large] + w[reverse])
    bad <- large[over]
    reverse <- reverse[over]
  } else {
    bad <- integer()
  }
  if (length(bad)) {
    first <- bad[[1]]
    shown <- format(w[[first]], digits = 15)
    detail <- if (rule == "doubled") {
      "twice its weight {shown} is not finite."
    } else {
      "its weight {shown} plus that of its reverse {what} {reverse[[1]]} ({format(w[[reverse[[1]]]], digits = 15)}) is not finite."
    }
    abort_input(c(
      "{.arg {arg}} must stay finite in the {variant_name(variant)} variant.",
      x = paste("For {what} {first}{if (length(bad) > 1) paste0(' (one of ', length(bad), ')')},", detail),
      i = "Use weights of at most {format(.Machine$double.xmax / 2, digits = 4)} in absolute value."
    ), call = call, class = "orvik_error_weight")
  }
  invisible(w)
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
      abort_memory("Sampling {big_number(draws)} draws", 8 * draws, call,
                   hint = "Use a smaller {.arg n_samples}.", memory = memory)
    }
  }
  if (!is.null(shards) && shards > 1e5) {
    memory <- memory %||% machine_memory()
    if (!is.na(memory$available) && 1024 * shards > memory$available) {
      abort_memory("Running {big_number(shards)} shards", 1024 * shards, call,
                   hint = "Use fewer {.arg shards}.", memory = memory)
    }
  }
  invisible(opts)
}
