# Conditions: every error class of the package, and the one constructor
# the compiled routines raise theirs through.
#
# Every error the package raises has the base class (orvik_error_class) and
# one class per kind of mistake; the base class is added here and nowhere
# else.
# Kinds, most specific first where one refines another:
#   orvik_error_input     the graph cannot be read (input.R), with a finer
#                         class where it helps: orvik_error_vertex_id,
#                         orvik_error_unknown_vertex, orvik_error_length,
#                         orvik_error_weight, orvik_error_columns (an edge
#                         list whose endpoint columns cannot be told)
#   orvik_error_argument  an option out of its range or of the wrong type;
#                         a subclass of orvik_error_input, as options are
#                         input the user gives too;
#                         with the finer class orvik_error_vertex_weights
#                         for vertex weights given to a sweep that has no
#                         use for them (sweep.R)
#   orvik_error_shard     shards that do not make up one sweep
#   orvik_error_histogram a histogram that cannot be merged (histogram.R; then
#                         also orvik_error_input) or built: more distinct
#                         values than the library's flat array holds
#   orvik_error_file      a sweep's file that is absent, partial, damaged or
#                         cannot be written (store.R, sweep-file.R), with
#                         the finer classes orvik_error_file_changed (a
#                         file-backed result's file was moved, removed,
#                         replaced or rewritten since the result was made),
#                         orvik_error_dir_taken (the
#                         directory holds another sweep) and
#                         orvik_error_locked (another process holds the
#                         shard, merge or directory; store-dir.R)
#   orvik_error_closed    a kept graph that was closed or saved (graph.R)
#   orvik_error_interrupted  a worker of a future plan was interrupted
#   orvik_error_package   a suggested package is missing
#   orvik_error_memory    the graph (or its draws, shards or result) needs
#                         more memory than the machine has, with the finer
#                         class orvik_error_precompute when its
#                         common-neighbour pairs pass their limit; or an
#                         output that cannot be had: a multisets matrix past
#                         R's limits or one R cannot allocate (refused before
#                         any work), or a sweep that ran out of memory while
#                         counting or merging
#   orvik_error_internal  a fault of the package itself
#
# Warnings have the base class "orvik_warning" and are raised where they
# arise (cli::cli_warn()); the one every route of a sweep raises is made
# here: orvik_warning_not_converged, sets whose fit did not converge.
#
# Errors raised in R go through cli::cli_abort() against the user's frame:
# each exported function takes `call <- rlang::current_env()` and hands it
# down, and internal helpers take `call = rlang::caller_env()`. Errors the
# compiled routines raise come through stop_compiled(): plain conditions
# (not rlang's), their message used as given. That difference is how R
# tells a compiled routine's own refusal from one R has already put in
# words (from_compiled_code()); R never reads a message to classify one.

orvik_error_class <- "orvik_error"

abort_orvik <- function(message, class, call, ..., .envir = parent.frame()) {
  cli::cli_abort(message, class = c(class, orvik_error_class), call = call, ...,
                 .envir = .envir)
}

abort_input <- function(message, call, class = NULL, .envir = parent.frame()) {
  abort_orvik(message, c(class, "orvik_error_input"), call = call, .envir = .envir)
}

abort_argument <- function(message, call, .envir = parent.frame()) {
  abort_input(message, call = call, class = "orvik_error_argument", .envir = .envir)
}

abort_vertex_weights <- function(message, call, .envir = parent.frame()) {
  abort_input(message, call = call,
              class = c("orvik_error_vertex_weights", "orvik_error_argument"), .envir = .envir)
}

abort_histogram <- function(message, call, .envir = parent.frame()) {
  abort_input(message, call = call, class = "orvik_error_histogram", .envir = .envir)
}

# A histogram that cannot be built, which is no fault of the input.
abort_histogram_size <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_histogram", call = call, .envir = .envir)
}

# `...` carries the figures (needed, available, pairs) a handler may read.
abort_memory <- function(message, call, ..., .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_memory", call = call, ..., .envir = .envir)
}

abort_precompute <- function(message, call, ..., .envir = parent.frame()) {
  abort_orvik(message, c("orvik_error_precompute", "orvik_error_memory"), call = call, ...,
              .envir = .envir)
}

abort_file <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_file", call = call, .envir = .envir)
}

abort_file_changed <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, c("orvik_error_file_changed", "orvik_error_file"), call = call,
              .envir = .envir)
}

abort_dir_taken <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, c("orvik_error_dir_taken", "orvik_error_file"), call = call,
              .envir = .envir)
}

abort_locked <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, c("orvik_error_locked", "orvik_error_file"), call = call, .envir = .envir)
}

abort_shard <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_shard", call = call, .envir = .envir)
}

abort_closed <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_closed", call = call, .envir = .envir)
}

abort_interrupted <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_interrupted", call = call, .envir = .envir)
}

abort_package <- function(message, call, .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_package", call = call, .envir = .envir)
}

# `...` may carry the condition R met (parent = ).
abort_internal <- function(message, call = NULL, ..., .envir = parent.frame()) {
  abort_orvik(message, "orvik_error_internal", call = call, ..., .envir = .envir)
}

# Sets of a sweep whose fit ran out of passes: their values are those of
# the last pass, not a fixed point. The condition carries the figures
# (unconverged, max_passes, max_iter).
warn_not_converged <- function(unconverged, max_passes, max_iter, what, call) {
  passes <- if (max_iter == 1L) "pass" else "passes"
  cli::cli_warn(c(
    "{big_number(unconverged)} {what} did not converge within {.arg max_iter} = {max_iter} {passes}: their values are those of the last pass, not fixed points.",
    i = "The most passes a set took: {max_passes}.",
    i = "Raise {.arg max_iter} (or {.arg tol}) and run the sweep again."
  ), class = c("orvik_warning_not_converged", "orvik_warning"), call = call,
  unconverged = unconverged, max_passes = max_passes, max_iter = max_iter)
}

#' Raise an error from compiled code
#'
#' Internal: the compiled routines call this for every error they raise.
#'
#' @param message A character scalar, used as it is (braces and all).
#' @param class The specific classes, most specific first, without the
#'   base class (for instance `c("orvik_error_precompute",
#'   "orvik_error_memory")`).
#' @param data A named list, possibly empty, of fields of the condition
#'   (such as `needed`, `available`, `limit`, `pairs`).
#' @return Does not return: signals an error of class
#'   `c(class, orvik_error, error, condition)`. The message names its
#'   routine ("label: reason"), so the condition carries no call.
#' @noRd
stop_compiled <- function(message, class = character(), data = list()) {
  fields <- c(list(message = as.character(message), call = NULL),
              data[setdiff(names(data), c("message", "call"))])
  stop(structure(fields, class = c(class, orvik_error_class, "error", "condition")))
}

is_orvik_error <- function(e) inherits(e, orvik_error_class)

# Whether a condition was raised by a compiled routine (stop_compiled())
# rather than put in words in R.
from_compiled_code <- function(e) {
  is_orvik_error(e) && !inherits(e, "rlang_error")
}

# A graph the compiled routines refuse before building it carries the
# figures that let R restate it (needed, available, limit, pairs).
compiled_size_refusal <- function(e) {
  from_compiled_code(e) && inherits(e, "orvik_error_memory") && "needed" %in% names(e)
}

# A working allocation that failed inside a compiled routine: no figures.
compiled_allocation_failure <- function(e) {
  from_compiled_code(e) && inherits(e, "orvik_error_memory") && !"needed" %in% names(e)
}

# Whether an error met inside the .Call of a routine is an allocation that
# failed: the routine's own (class orvik_error_memory without figures), or
# R's (every error a routine raises itself has the package's class, so a
# plain R error inside it is R's allocation that failed).
allocation_failure <- function(e) {
  compiled_allocation_failure(e) || r_allocation_failure(e)
}

r_allocation_failure <- function(e) !is_orvik_error(e)
