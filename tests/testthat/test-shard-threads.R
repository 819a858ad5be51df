# Threads inside a shard: orvik_delta_shard(parallel = TRUE) and
# orvik_delta(dir =, parallel = TRUE) give the serial shard's bytes (its
# histogram, its rows in their order, its files) at every thread count, and
# a job's default team follows the CPUs the scheduler gave it.

# One graph with many distinct values and sets: enough sets per class for a
# team of four to share.
threads_graph <- local({
  edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  data.frame(from = edges[[1]], to = edges[[2]])
})

shard_cases <- list(
  list(name = "delta, class 2 of 3, rows kept", kind = "delta", k = 2, shard = 2, shards = 3,
       n_samples = 0L, keep = TRUE),
  list(name = "delta, sampled class", kind = "delta", k = 2, shard = 1, shards = 2,
       n_samples = 101L, keep = TRUE),
  list(name = "nabla, whole sweep as one shard", kind = "nabla", k = 1, shard = 1, shards = 1,
       n_samples = 0L, keep = FALSE),
  list(name = "nabla, sampled class of 4, rows kept", kind = "nabla", k = 2, shard = 4,
       shards = 4, n_samples = 57L, keep = TRUE)
)

run_case_shard <- function(case, ...) {
  fn <- if (case$kind == "delta") orvik_delta_shard else orvik_nabla_shard
  fn(threads_graph, k = case$k, shard = case$shard, shards = case$shards,
     n_samples = case$n_samples, seed = 3L, keep_multisets = case$keep, ...)
}

test_that("a shard with threads holds the serial shard's bytes at 1, 2 and 4 threads", {
  for (case in shard_cases) {
    serial <- run_case_shard(case)
    for (threads in c(1L, 2L, 4L)) {
      label <- sprintf("%s, %d threads", case$name, threads)
      team <- run_case_shard(case, parallel = TRUE, threads = threads)
      expect_same_bytes(team$histogram, serial$histogram, label = label)
      expect_identical(team$rows, serial$rows, label = label)
      if (case$keep) expect_same_bytes(team$multisets, serial$multisets, label = label)
      expect_identical(team$fingerprint, serial$fingerprint, label = label)
    }
  }
})

test_that("a shard with threads writes the serial shard's files, rows files included", {
  for (case in shard_cases[c(1, 4)]) {
    serial_dir <- tempfile("serial-")
    on.exit(unlink(serial_dir, recursive = TRUE), add = TRUE)
    serial <- run_case_shard(case, dir = serial_dir)
    for (threads in c(2L, 4L)) {
      team_dir <- tempfile("team-")
      on.exit(unlink(team_dir, recursive = TRUE), add = TRUE)
      team <- run_case_shard(case, dir = team_dir, parallel = TRUE, threads = threads)
      label <- sprintf("%s, %d threads", case$name, threads)
      expect_same_bytes(team$path, serial$path, label = label)
      expect_same_bytes(team$rows_path, serial$rows_path, label = label)
    }
  }
})

test_that("a sweep to a directory without shards runs with threads and equals the serial one", {
  serial <- orvik_delta(threads_graph, k = 2)
  for (threads in c(2L, 4L)) {
    dir <- tempfile("dir-team-")
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    on_disk <- orvik_delta(threads_graph, k = 2, parallel = TRUE, threads = threads, dir = dir)
    expect_s3_class(on_disk, "orvik_sweep_file")
    expect_same_bytes(as.data.frame(on_disk), serial$histogram)
  }
  # Explicit shards still go to the plan's workers, and say where threads go.
  expect_error(orvik_delta(threads_graph, k = 1, shards = 2, parallel = TRUE),
               "orvik_delta_shard", class = "orvik_error_input")
  expect_warning(orvik_delta_shard(threads_graph, k = 1, shard = 1, shards = 2, threads = 2),
                 class = "orvik_warning_threads")
})

test_that("a Slurm job's default team is its CPUs per task, capped by what OpenMP offers", {
  skip_on_cran()
  cases <- list(
    list(env = c(SLURM_CPUS_PER_TASK = "2", OMP_NUM_THREADS = "4"), threads = 2L),
    list(env = c(SLURM_CPUS_PER_TASK = "3", OMP_NUM_THREADS = "1"), threads = 1L),
    list(env = c(SLURM_CPUS_PER_TASK = "", OMP_NUM_THREADS = "3"), threads = 3L),
    list(env = c(SLURM_CPUS_PER_TASK = "none", OMP_NUM_THREADS = "2"), threads = 2L)
  )
  for (case in cases) {
    got <- child_value(function() {
      c(default = as.integer(orvik.graph::orvik_threads()),
        set = { orvik.graph::orvik_threads(1); as.integer(orvik.graph::orvik_threads()) })
    }, env = case$env)
    label <- paste(names(case$env), case$env, sep = "=", collapse = ", ")
    expect_identical(got[["default"]], case$threads, label = label)
    expect_identical(got[["set"]], 1L, label = label)
  }
})
