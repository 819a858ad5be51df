# The Slurm cluster of the scheduler tests: the one-node cluster that
# scripts/slurm-local.sh starts (.ci/run starts it before the tests and
# exports its DIR/env.sh). Without it, the tests skip with a message.
#
# Invariants: jobs inherit the environment of the sbatch that submits them,
# so this session's library paths go into R_LIBS before any submission
# (R CMD check's library, or build/rlib), and USER is set (batchtools asks
# squeue for $USER's jobs; a container may leave it unset). Every wait is
# bounded; a test that sets the node down resumes it on every exit path.
#
# Thread safety: none needed; the test run is one R thread.

slurm_cluster_dir <- function() Sys.getenv("ORVIK_TEST_SLURM")

# Skips unless a local cluster is configured, and points the jobs this test
# submits at the installed package. Once per run: under R CMD check (which
# runs the suite a second time in CI) the cluster's tests are skipped.
skip_without_slurm <- function(env = parent.frame()) {
  skip_on_cran()
  skip_under_valgrind("the scheduler's jobs run outside valgrind")
  skip_if(!nzchar(slurm_cluster_dir()),
          "no Slurm cluster: run scripts/slurm-local.sh start DIR, then source DIR/env.sh")
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")),
          "the Slurm tests run once, from scripts/r-tests.sh, not again under R CMD check")
  skip_if_not(nzchar(Sys.which("sbatch")), "sbatch is not on the PATH")
  skip_if_not_installed("batchtools")
  local_job_env(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
                  USER = if (nzchar(Sys.getenv("USER"))) Sys.getenv("USER") else "root",
                  OMP_NUM_THREADS = "1"),
                env = env)
}

# Runs `expr` when the frame of `envir` (a test's) exits, on every path.
slurm_defer <- function(expr, envir) {
  thunk <- as.call(list(function() expr))
  do.call(base::on.exit, list(thunk, add = TRUE, after = FALSE), envir = envir)
}

# Sets environment variables until `env` (a test's frame) exits.
local_job_env <- function(vars, env = parent.frame()) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  do.call(Sys.setenv, as.list(vars))
  slurm_defer({
    set <- !is.na(old)
    if (any(set)) do.call(Sys.setenv, as.list(old[set]))
    if (any(!set)) Sys.unsetenv(names(old)[!set])
  }, envir = env)
}

# Runs a Slurm command and returns its output lines; fails the test with
# its output when it exits non-zero.
slurm_cmd <- function(command, args = character()) {
  out <- suppressWarnings(system2(command, shQuote(args), stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0L) {
    stop(sprintf("%s %s exited with %d:\n%s", command, paste(args, collapse = " "),
                 status, paste(out, collapse = "\n")), call. = FALSE)
  }
  out
}

# The state of each task of job `id` ("PENDING", "RUNNING", "COMPLETED",
# ...), named by task ("12_3"); finished jobs stay listed for MinJobAge.
slurm_states <- function(id) {
  lines <- slurm_cmd("squeue", c("-h", "-r", "-t", "all", "-j", id, "-o", "%i|%T|%r"))
  parts <- strsplit(lines, "|", fixed = TRUE)
  states <- vapply(parts, `[[`, "", 2L)
  attr(states, "reason") <- vapply(parts, function(p) if (length(p) > 2L) p[[3L]] else "", "")
  names(states) <- vapply(parts, `[[`, "", 1L)
  states
}

# Every job (and array task) the cluster lists, finished ones included.
slurm_job_ids <- function() {
  slurm_cmd("squeue", c("-h", "-r", "-t", "all", "-o", "%i"))
}

slurm_job_done <- function(states) {
  length(states) > 0L && all(states %in% c("COMPLETED", "FAILED", "CANCELLED", "TIMEOUT",
                                           "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL"))
}

# Waits (at most `timeout` seconds) until `condition()` is TRUE; fails the
# test with `what` otherwise.
wait_until <- function(condition, what, timeout = 60, every = 0.1) {
  deadline <- Sys.time() + timeout
  while (!isTRUE(condition())) {
    if (Sys.time() > deadline) stop(sprintf("still waiting after %g s for %s", timeout, what),
                                    call. = FALSE)
    Sys.sleep(every)
  }
  invisible(TRUE)
}

# Submits a batch script with sbatch and returns the job's id.
sbatch <- function(script, args = character()) {
  out <- slurm_cmd("sbatch", c("--parsable", args, script))
  sub(";.*$", "", out[[length(out)]])
}

# Waits for every task of job `id` to end and returns their states.
wait_slurm_job <- function(id, timeout = 90) {
  wait_until(function() slurm_job_done(slurm_states(id)), sprintf("Slurm job %s", id), timeout)
  slurm_states(id)
}

# Sets the node down until `env` exits (the node then comes back); `resume`
# brings it back at once.
local_node_down <- function(env = parent.frame()) {
  slurm_cmd("scontrol", c("update", "nodename=localhost", "state=down", "reason=orvik-test"))
  slurm_defer(slurm_node_resume(), envir = env)
}

slurm_node_resume <- function() {
  state <- slurm_cmd("sinfo", c("-h", "-n", "localhost", "-o", "%T"))
  if (!any(grepl("^idle|^alloc|^mix", state))) {
    slurm_cmd("scontrol", c("update", "nodename=localhost", "state=resume"))
  }
  invisible()
}

# A batchtools registry on the cluster with the package's template, in a
# temporary directory, with no configuration file of the user's. The
# latencies are those of a local file system and an idle scheduler.
slurm_registry <- function() {
  reg <- suppressMessages(batchtools::makeRegistry(
    file.dir = tempfile("orvik-slurm-reg-"), conf.file = NA, packages = "orvik.graph",
    make.default = FALSE, seed = 1L))
  reg$cluster.functions <- batchtools::makeClusterFunctionsSlurm(
    orvik_slurm_template(), scheduler.latency = 0.2, fs.latency = 0)
  reg
}

# Submits all jobs of `reg` as one array (one chunk, chunks.as.arrayjobs)
# and returns batchtools' job table.
slurm_submit_array <- function(reg, resources = orvik_slurm_resources(), ids = NULL) {
  ids <- batchtools::findJobs(ids = ids, reg = reg)
  ids$chunk <- 1L
  suppressMessages(batchtools::submitJobs(
    ids, resources = c(resources, chunks.as.arrayjobs = TRUE), reg = reg))
  batchtools::getJobTable(reg = reg)
}

slurm_wait <- function(reg, timeout = 90) {
  suppressMessages(batchtools::waitForJobs(reg = reg, sleep = 0.3, timeout = timeout))
}

# A future.batchtools plan on the cluster until `env` exits: registries in
# a temporary directory (not .future/ under the tests), removed even after
# a job failed.
local_slurm_plan <- function(..., env = parent.frame()) {
  old_options <- options(future.cache.path = tempfile("orvik-future-"), future.delete = TRUE)
  old_plan <- future::plan(future.batchtools::batchtools_slurm, template = orvik_slurm_template(),
                           ...)
  slurm_defer({
    future::plan(old_plan)
    options(old_options)
  }, envir = env)
}
