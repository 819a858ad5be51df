# Sweeps on a real Slurm cluster (helper-slurm.R; scripts/slurm-local.sh
# starts one), by the routes the scaling-out vignette gives: a batchtools
# registry submitting the shards as one job array, a plain `sbatch --array`
# script running orvik_delta_shard(dir =), and future.batchtools as the plan
# under orvik_delta(shards =, dir =). Each merged result must hold the
# bytes of the serial sweep; the faults are those of a real cluster: a
# running job cancelled, the node down while jobs wait, a job that fails
# in R.

slurm_serial <- local({
  cache <- list()
  function(k) {
    key <- as.character(k)
    if (is.null(cache[[key]])) cache[[key]] <<- orvik_delta(karate, k = k)$histogram
    cache[[key]]
  }
})

slurm_tempdir <- function(prefix) {
  d <- tempfile(prefix)
  dir.create(d)
  d
}

# The vignette's plain job array: every task runs its shard into `dir`,
# on `cpus` threads when more than one.
write_array_script <- function(work, k, shards, dir, cpus = 1L) {
  saveRDS(karate, file.path(work, "graph.rds"))
  script <- file.path(work, "delta.sh")
  writeLines(c(
    "#!/bin/bash",
    sprintf("#SBATCH --array=1-%d", shards),
    if (cpus > 1L) sprintf("#SBATCH --cpus-per-task=%d", cpus),
    sprintf("#SBATCH --output=%s", file.path(work, "task-%a.log")),
    "Rscript -e 'library(orvik.graph)",
    "  g <- readRDS(\"graph.rds\")",
    "  s <- as.integer(Sys.getenv(\"SLURM_ARRAY_TASK_ID\"))",
    sprintf("  orvik_delta_shard(g, k = %d, shard = s, shards = %d, dir = \"%s\"%s)'",
            k, shards, dir, if (cpus > 1L) ",\n                    parallel = TRUE" else "")
  ), script)
  script
}

test_that("batchtools submits the shards as one Slurm array whose results merge to the serial bytes", {
  skip_without_slurm()
  cases <- list(
    list(shards = 4L, threads = 1L, dir = FALSE),
    list(shards = 3L, threads = 2L, dir = TRUE)
  )
  for (cs in cases) {
    info <- sprintf("shards=%d threads=%d dir=%s", cs$shards, cs$threads, cs$dir)
    dir <- if (cs$dir) slurm_tempdir("orvik-slurm-bt-") else NULL
    reg <- slurm_registry()
    # with threads, the job's team is its CPUs per task
    suppressMessages(batchtools::batchMap(function(shard, graph, shards, dir, parallel) {
      orvik_delta_shard(graph, k = 3, shard = shard, shards = shards, dir = dir,
                        parallel = parallel)
    }, shard = seq_len(cs$shards),
    more.args = list(graph = karate, shards = cs$shards, dir = dir, parallel = cs$threads > 1L),
    reg = reg))
    jobs <- slurm_submit_array(reg, orvik_slurm_resources(threads = cs$threads))
    # one sbatch: every job is a task of the same array
    expect_identical(unique(sub("_[0-9]+$", "", jobs$batch.id)), sub("_1$", "", jobs$batch.id[[1]]),
                     info = info)
    expect_setequal(sub("^[0-9]+_", "", jobs$batch.id), as.character(seq_len(cs$shards)))
    expect_true(slurm_wait(reg), info = info)
    merged <- if (cs$dir) orvik_merge_shards(dir) else
      orvik_merge_shards(batchtools::reduceResultsList(reg = reg))
    expect_same_bytes(if (cs$dir) as.data.frame(merged) else merged$histogram, slurm_serial(3L),
                      info = info)
  }
})

test_that("the package's template gives each job the CPUs and OpenMP threads of its resources", {
  skip_without_slurm()
  reg <- slurm_registry()
  suppressMessages(batchtools::batchMap(function(i) {
    list(omp = Sys.getenv("OMP_NUM_THREADS"), cpus = Sys.getenv("SLURM_CPUS_PER_TASK"),
         threads = as.integer(orvik_threads()))
  }, i = 1:2, reg = reg))
  for (threads in c(1L, 2L)) {
    slurm_submit_array(reg, orvik_slurm_resources(threads = threads, memory = 512, walltime = 120))
    expect_true(slurm_wait(reg))
    got <- batchtools::reduceResultsList(reg = reg)
    want <- list(omp = as.character(threads), cpus = as.character(threads), threads = threads)
    for (g in got) expect_identical(g, want, info = sprintf("threads=%d", threads))
    suppressMessages(batchtools::resetJobs(reg = reg))
  }
})

test_that("a plain sbatch array writes shard files that merge to the serial bytes", {
  skip_without_slurm()
  for (cpus in c(1L, 2L)) {
    info <- sprintf("cpus-per-task=%d", cpus)
    work <- slurm_tempdir("orvik-slurm-array-")
    dir <- file.path(work, "delta-k3")
    id <- sbatch(write_array_script(work, k = 3L, shards = 4L, dir = dir, cpus = cpus),
                 c("--chdir", work))
    states <- wait_slurm_job(id)
    expect_true(all(states == "COMPLETED"), info = paste(info, names(states), states, collapse = ", "))
    expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), slurm_serial(3L), info = info)
  }
})

test_that("a shard job cancelled while it runs is the one shard submitted again, and the merge is whole", {
  skip_without_slurm()
  work <- slurm_tempdir("orvik-slurm-cancel-")
  dir <- file.path(work, "delta-k4")
  script <- write_array_script(work, k = 4L, shards = 3L, dir = dir)
  id <- sbatch(script, c("--chdir", work))
  # the shard's lock file exists while its job runs the shard
  lock <- file.path(dir, store_shard_lock_name("delta", 2L, 3L))
  wait_until(function() file.exists(lock), "shard 2 to start")
  slurm_cmd("scancel", paste0(id, "_2"))
  states <- wait_slurm_job(id)
  expect_identical(as.vector(states[paste0(id, "_", 1:3)]), c("COMPLETED", "CANCELLED", "COMPLETED"))
  expect_error(orvik_merge_shards(dir), "Missing: 2", class = "orvik_error_file")
  missing <- orvik_missing_shards(dir, karate, k = 4, shards = 3)
  expect_identical(missing, 2L)
  # the cancelled job's lock file is left behind; the shard runs all the same
  again <- sbatch(script, c("--chdir", work, paste0("--array=", paste(missing, collapse = ","))))
  states <- wait_slurm_job(again)
  expect_identical(as.vector(states), "COMPLETED")
  expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), slurm_serial(4L))
})

test_that("jobs submitted while the node is down wait, and run once it is back", {
  skip_without_slurm()
  dir <- slurm_tempdir("orvik-slurm-down-")
  reg <- slurm_registry()
  suppressMessages(batchtools::batchMap(function(shard, graph) {
    orvik_delta_shard(graph, k = 3, shard = shard, shards = 3, dir = dir)
  }, shard = 1:3, more.args = list(graph = karate), reg = reg))
  local_node_down()
  jobs <- slurm_submit_array(reg)
  array <- sub("_[0-9]+$", "", jobs$batch.id[[1]])
  Sys.sleep(1)
  states <- slurm_states(array)
  expect_true(all(states == "PENDING"), info = paste(states, collapse = ", "))
  expect_match(attr(states, "reason"), "DOWN", fixed = TRUE, all = TRUE)
  expect_identical(nrow(batchtools::findDone(reg = reg)), 0L)
  slurm_node_resume()
  expect_true(slurm_wait(reg))
  expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), slurm_serial(3L))
})

test_that("future.batchtools on Slurm runs orvik_delta(shards =, dir =) to the serial bytes", {
  skip_without_slurm()
  skip_if_not_installed("future.batchtools")
  local_slurm_plan(resources = orvik_slurm_resources(), workers = 4L)
  dir <- slurm_tempdir("orvik-slurm-future-")
  d <- orvik_delta(karate, k = 3, shards = 4, dir = dir)
  expect_same_bytes(as.data.frame(d), slurm_serial(3L))
  # a lost shard file: the same call again submits one job, for that shard
  unlink(file.path(dir, store_shard_name("delta", 3L, 4L)))
  before <- slurm_job_ids()
  again <- orvik_delta(karate, k = 3, shards = 4, dir = dir)
  expect_length(setdiff(slurm_job_ids(), before), 1L)
  expect_same_bytes(as.data.frame(again), slurm_serial(3L))
})

test_that("a job that fails in R reports the package's error", {
  skip_without_slurm()
  skip_if_not_installed("future.batchtools")
  # batchtools: the job's error message, as getErrorMessages() gives it
  reg <- slurm_registry()
  suppressMessages(batchtools::batchMap(function(shard) {
    orvik_delta_shard(karate, k = 1, shard = shard, shards = 2)
  }, shard = 3L, reg = reg))
  slurm_submit_array(reg)
  expect_false(slurm_wait(reg))
  errors <- batchtools::getErrorMessages(reg = reg)
  expect_identical(nrow(errors), 1L)
  expect_match(errors$message[[1]], "`shard` must lie between 1 and `shards` (2).", fixed = TRUE)
  # future.batchtools: the package's condition itself, class and all
  local_slurm_plan(resources = orvik_slurm_resources())
  f <- future::future(orvik.graph::orvik_delta_shard(orvik.graph::karate, k = 1, shard = 3,
                                                     shards = 2))
  expect_error(future::value(f), class = "orvik_error_argument")
})
