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
#   orvik_error_histogram a histogram that cannot be merged (histogram.R): a
#                         subclass of orvik_error_input
#   orvik_error_closed    a kept graph that was closed or saved (graph.R)
#   orvik_error_package   a suggested package is missing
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
