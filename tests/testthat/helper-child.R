# Child R processes for the tests: a fresh Rscript that loads the installed
# package from this session's library paths, for what this session cannot
# do itself (a thread count libgomp reads only at start, an address-space
# or open-file limit, a signal, a crash that must not end the suite).
#
# Invariants: the child never sees R_TESTS. R CMD check sets it to a
# relative "startup.Rs" that R's own profile sources at start, from the
# child's working directory, where it is missing, so the child would exit
# 1 before running anything (callr unsets it for the same reason). Every
# child has a timeout, and at the timeout its whole process tree goes, so a
# wedged child fails its test instead of hanging the suite.
#
# Thread safety: none needed; the test run is one R thread.

# The environment of a child: this session's, with the library paths of
# this session (R CMD check installs the package in a library of its own),
# no R_TESTS, no browser or viewer, and `env` (a named character vector) on
# top.
child_env <- function(env = character()) {
  base <- Sys.getenv()
  base <- base[setdiff(names(base), c("R_TESTS", names(env)))]
  c(unclass(base), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
    R_BROWSER = "false", R_PDFVIEWER = "false", env)
}

# Runs the R script `script` with arguments `cmdargs` in a child Rscript
# (--vanilla) under the given limits: `limit_kb` of address space (ulimit
# -v) and `open_files` descriptors (ulimit -n), none when NULL. Returns
# its exit status, whether it ran past `timeout` seconds, and its stdout
# and stderr as text (stderr inside stdout with `stderr_to_stdout`).
run_script <- function(script, cmdargs = character(), env = character(), timeout = 120,
                       limit_kb = NULL, open_files = NULL, stderr_to_stdout = FALSE) {
  skip_if_not_installed("processx")
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- c(rscript, "--vanilla", script, cmdargs)
  limits <- c(if (!is.null(limit_kb)) sprintf("ulimit -v %.0f", limit_kb),
              if (!is.null(open_files)) sprintf("ulimit -n %d", as.integer(open_files)))
  if (length(limits)) {
    # the limits are set by the shell, which then becomes the child: the
    # limits bind the R process itself and everything it starts
    command <- c("bash", "-c", paste(c(limits, 'exec "$0" "$@"'), collapse = "; "), command)
  }
  run <- processx::run(command[[1]], command[-1], error_on_status = FALSE,
                       env = child_env(env), timeout = timeout, cleanup_tree = TRUE,
                       stderr_to_stdout = stderr_to_stdout)
  list(status = run$status, timed_out = isTRUE(run$timeout),
       stdout = run$stdout, stderr = if (stderr_to_stdout) "" else run$stderr)
}

# Calls `fun` with `args` in a child R (as run_script() starts it) and
# returns what run_script() does, plus the call's value (NULL when the child
# did not finish it). As with callr, `fun` runs in the child's global
# environment, so it must be self-contained: packages through `::` or
# library(), data through `args`.
run_child <- function(fun, args = list(), ...) {
  files <- tempfile(c("child-", "call-", "value-"), fileext = c(".R", ".rds", ".rds"))
  on.exit(unlink(files), add = TRUE)
  environment(fun) <- globalenv()
  saveRDS(list(fun = fun, args = args), files[[2]])
  writeLines(c(
    "paths <- commandArgs(trailingOnly = TRUE)",
    "call <- readRDS(paths[[1]])",
    "value <- do.call(call$fun, call$args, quote = TRUE)",
    "saveRDS(list(value = value), paths[[2]])"
  ), files[[1]])
  run <- run_script(files[[1]], files[2:3], ...)
  run$value <- if (file.exists(files[[3]])) readRDS(files[[3]])$value
  run$finished <- file.exists(files[[3]])
  run
}

# The value of `fun(args)` in a child R (arguments as run_child()); an
# error naming the exit status and the end of the child's output when the
# child did not finish the call.
child_value <- function(fun, args = list(), ...) {
  run <- run_child(fun, args, ...)
  if (!run$finished || run$status != 0L) stop(child_failure(run), call. = FALSE)
  run$value
}

# What went wrong in a child, for a failure message: its status or
# timeout and the last lines of its output.
child_failure <- function(run) {
  text <- paste(run$stdout, run$stderr, sep = "\n")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  lines <- lines[nzchar(lines)]
  sprintf("the child R %s; its output ends:\n%s",
          if (run$timed_out) "ran past its timeout" else paste("exited with status", run$status),
          paste(utils::tail(lines, 20L), collapse = "\n"))
}
