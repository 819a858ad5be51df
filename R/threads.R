# Threads: the package's default team size for parallel fits and sweeps,
# kept in this session only, and what OpenMP offers the process. A call
# sets its team for itself (the binding restores OpenMP's setting before it
# returns), so nothing here changes OpenMP's own settings.

orvik_state <- new.env(parent = emptyenv())
orvik_state$threads <- 0L

#' Number of threads for parallel fits and sweeps
#'
#' `orvik_threads()` reports how many threads a call with `parallel = TRUE`
#' uses by default; `orvik_threads(n)` sets that default for the rest of the
#' session (`0` goes back to all the threads OpenMP offers). A call's own
#' `threads` argument overrides the default for that call only. Neither
#' changes OpenMP's settings for other code: each call sets its team and
#' restores OpenMP's setting before it returns, so `OMP_NUM_THREADS` need
#' not be set before R starts.
#'
#' In a Slurm job (`SLURM_CPUS_PER_TASK` set, as `sbatch --cpus-per-task`
#' or batchtools' `ncpus` set it) the default, until `orvik_threads(n)` sets
#' one, is the job's CPUs per task, never more than OpenMP offers: a job
#' array's task with `parallel = TRUE` uses the cores it was given, not
#' every core of the node. `OMP_NUM_THREADS`, which `sbatch` passes on with
#' the environment and OpenMP reads when R starts, caps it.
#'
#' Results never depend on the number of threads: unsampled sweeps and fits
#' are identical at every thread count, and a sampled sweep fits the same
#' sets as the serial one.
#'
#' @param threads `NULL` to report; a whole number from 0 to 1024 to set
#'   the default (`0`: all that OpenMP offers).
#' @param verbose When reporting, also print what OpenMP offers.
#' @return Reporting: the number of threads a parallel call uses by default,
#'   an integer of class `orvik_threads` (it prints as one line; use
#'   `as.integer()` for the bare number), with attribute `openmp`: a list of `max_threads` (OpenMP's
#'   team size for this process), `num_procs`, `thread_limit` and `enabled`
#'   (whether the package was built with OpenMP). Setting: the previous
#'   setting (`0` for OpenMP's), invisibly, so `orvik_threads(old)` restores it.
#' @export
#' @examples
#' orvik_threads()
#' old <- orvik_threads(2)
#' orvik_delta(karate, k = 1, parallel = TRUE)$total
#' orvik_threads(old)
orvik_threads <- function(threads = NULL, verbose = FALSE) {
  call <- rlang::current_env()
  if (!is.null(threads)) {
    threads <- check_whole(threads, "threads", call, max = 1024)
    old <- orvik_state$threads
    orvik_state$threads <- threads
    return(invisible(old))
  }
  verbose <- check_flag(verbose, "verbose", call)
  info <- omp_info()
  default <- default_threads()
  n <- if (default > 0L) default else info$max_threads
  if (verbose) {
    why <- if (orvik_state$threads > 0L) {
      " (set by orvik_threads())"
    } else if (default > 0L) {
      " (the Slurm job's SLURM_CPUS_PER_TASK)"
    } else {
      ""
    }
    cli::cli_inform(c(
      "Parallel calls use {n} thread{?s}{why}.",
      i = if (info$enabled) {
        "OpenMP offers {info$max_threads} thread{?s} on {info$num_procs} processor{?s} (thread limit {info$thread_limit})."
      } else {
        "The package was built without OpenMP: every call runs on one thread."
      }
    ))
  }
  structure(as.integer(n), openmp = info, class = "orvik_threads")
}

#' @export
print.orvik_threads <- function(x, ...) {
  info <- attr(x, "openmp")
  n <- as.integer(x)
  cat(cli::pluralize("Parallel calls use {n} thread{?s}"),
      if (info$enabled) {
        cli::pluralize(" (OpenMP offers {info$max_threads} on {info$num_procs} processor{?s})")
      } else {
        " (built without OpenMP: every call runs on one thread)"
      }, "\n", sep = "")
  invisible(x)
}

omp_info <- function() {
  v <- .Call(C_orvik_omp_info)
  list(max_threads = v[[1]], num_procs = v[[2]], thread_limit = v[[3]],
       enabled = v[[4]] == 1L)
}

# The team size a call passes to the binding: its own `threads`, else the
# package default (orvik_threads(n), else the CPUs a Slurm job was given);
# 0 leaves OpenMP's.
resolve_threads <- function(threads, call = rlang::caller_env()) {
  if (is.null(threads)) return(default_threads())
  check_whole(threads, "threads", call, min = 1, max = 1024)
}

# The session's default team: orvik_threads(n) when set; else, in a Slurm
# job, the CPUs per task it was given (SLURM_CPUS_PER_TASK), never more
# than OpenMP offers (OMP_NUM_THREADS, read when R started, caps both);
# else 0, OpenMP's own team.
default_threads <- function() {
  if (orvik_state$threads > 0L) return(orvik_state$threads)
  job <- scheduler_cpus()
  if (is.na(job)) return(0L)
  as.integer(min(job, max(1L, omp_info()$max_threads)))
}

# The CPUs per task of a Slurm job, NA outside one (or when unreadable).
scheduler_cpus <- function() {
  cpus <- suppressWarnings(as.integer(Sys.getenv("SLURM_CPUS_PER_TASK", "")))
  if (length(cpus) != 1L || is.na(cpus) || cpus < 1L) NA_integer_ else cpus
}

# The team of a shard as its routine takes it: list(parallel, threads).
shard_team <- function(parallel = FALSE, threads = 0L) {
  list(parallel = isTRUE(parallel), threads = as.integer(threads))
}

serial_team <- function() shard_team(FALSE, 0L)

# `threads` sizes the team of a parallel call only.
warn_serial_threads <- function(threads, parallel, call) {
  if (!is.null(threads) && !isTRUE(parallel)) {
    threads <- check_whole(threads, "threads", call, min = 1, max = 1024)
    cli::cli_warn(c(
      "{.arg threads} is used only with {.code parallel = TRUE}; this call runs on one thread.",
      i = "Add {.code parallel = TRUE} to use {threads} thread{?s}."
    ), class = c("orvik_warning_threads", "orvik_warning"), call = call)
  }
  invisible()
}
