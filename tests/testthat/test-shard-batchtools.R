# The routes a scheduler's user takes, on batchtools' local backends:
# batchtools itself (a registry, one job per shard writing its file into
# the shared directory, failed jobs submitted again) and future.batchtools
# as the plan under orvik_delta(shards =, dir =). The directory is where
# the jobs meet; its merge must give the bytes of the serial sweep.

bt_edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))

bt_dir <- function() {
  d <- tempfile("orvik-bt-")
  dir.create(d)
  d
}

bt_serial <- function(kind, k, ...) {
  sweep <- if (kind == "delta") orvik_delta else orvik_nabla
  sweep(bt_edges, k = k, ...)$histogram
}

# A registry in a temporary directory, with no configuration file of the
# user's and batchtools' messages kept out of the test log. Jobs run in
# this process, or each in an R process of its own with external = TRUE.
bt_registry <- function(external = FALSE) {
  reg <- suppressMessages(batchtools::makeRegistry(
    file.dir = tempfile("orvik-reg-"), conf.file = NA, packages = "orvik.graph",
    make.default = FALSE, seed = 1L))
  reg$cluster.functions <- batchtools::makeClusterFunctionsInteractive(external = external)
  reg
}

# One job per shard, as the vignette writes it; `fail_once` names a shard
# whose job fails on its first try (a node lost), before it writes anything.
bt_map_shards <- function(reg, kind, k, shards, dir, fail_once = 0L) {
  marker <- tempfile("orvik-failed-once-")
  suppressMessages(batchtools::batchMap(
    function(shard, kind, graph, k, shards, dir, fail_once, marker) {
      if (shard == fail_once && !file.exists(marker)) {
        file.create(marker)
        stop("node lost")
      }
      run <- if (kind == "delta") orvik_delta_shard else orvik_nabla_shard
      run(graph, k = k, shard = shard, shards = shards, dir = dir)
    },
    shard = seq_len(shards),
    more.args = list(kind = kind, graph = bt_edges, k = k, shards = shards, dir = dir,
                     fail_once = fail_once, marker = marker),
    reg = reg))
}

bt_submit <- function(reg, ids = NULL) {
  suppressMessages({
    batchtools::submitJobs(ids, reg = reg)
    batchtools::waitForJobs(reg = reg)
  })
}

bt_skipped <- function(reg) {
  vapply(batchtools::reduceResultsList(reg = reg), `[[`, logical(1), "skipped")
}

test_that("batchtools jobs writing their shards to one directory merge to the serial sweep", {
  skip_on_cran()
  skip_if_not_installed("batchtools")
  skip_under_valgrind("batchtools' bookkeeping is R code, with nothing compiled to check")
  cases <- list(
    list(kind = "delta", k = 2L, shards = 3L, external = FALSE),
    list(kind = "nabla", k = 1L, shards = 4L, external = FALSE),
    list(kind = "delta", k = 2L, shards = 2L, external = TRUE)
  )
  for (cs in cases) {
    info <- sprintf("%s k=%d shards=%d external=%s", cs$kind, cs$k, cs$shards, cs$external)
    dir <- bt_dir()
    reg <- bt_registry(cs$external)
    bt_map_shards(reg, cs$kind, cs$k, cs$shards, dir)
    expect_true(bt_submit(reg), info = info)
    expect_identical(nrow(batchtools::findNotDone(reg = reg)), 0L, info = info)
    merged <- orvik_merge_shards(dir)
    expect_s3_class(merged, "orvik_sweep_file")
    expect_same_bytes(as.data.frame(merged), bt_serial(cs$kind, cs$k),
                      info = info)
  }
})

test_that("a failed batchtools job is submitted again alone; the other shards are not redone", {
  skip_on_cran()
  skip_if_not_installed("batchtools")
  skip_under_valgrind("batchtools' bookkeeping is R code, with nothing compiled to check")
  dir <- bt_dir()
  reg <- bt_registry()
  bt_map_shards(reg, "delta", 2L, 3L, dir, fail_once = 2L)
  expect_false(bt_submit(reg))
  expect_identical(batchtools::findErrors(reg = reg)$job.id, 2L)
  expect_identical(batchtools::findNotDone(reg = reg)$job.id, 2L)
  expect_error(orvik_merge_shards(dir), "1 of 3 missing", class = "orvik_error_file")

  files <- list.files(dir, pattern = "shard", full.names = TRUE)
  old_time <- as.POSIXct("2000-01-01", tz = "UTC")
  Sys.setFileTime(files, old_time)
  expect_true(bt_submit(reg, batchtools::findErrors(reg = reg)))
  expect_identical(as.numeric(file.mtime(files)), rep(as.numeric(old_time), 2))
  serial <- bt_serial("delta", 2L)
  expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), serial)
})

test_that("a shard file lost after its job finished is redone alone when all jobs run again", {
  skip_on_cran()
  skip_if_not_installed("batchtools")
  skip_under_valgrind("batchtools' bookkeeping is R code, with nothing compiled to check")
  serial <- bt_serial("nabla", 1L)
  damage <- list(
    truncated = function(f) writeBin(file_bytes(f)[1:100], f),
    deleted = function(f) unlink(f)
  )
  for (how in names(damage)) {
    dir <- bt_dir()
    reg <- bt_registry()
    bt_map_shards(reg, "nabla", 1L, 3L, dir)
    expect_true(bt_submit(reg), info = how)
    files <- sort(list.files(dir, pattern = "shard", full.names = TRUE))
    damage[[how]](files[3])
    expect_error(orvik_merge_shards(dir), class = "orvik_error_file")
    # batchtools counts the job as done; submitting every job again runs
    # only the shard without a complete file.
    expect_true(bt_submit(reg, batchtools::findDone(reg = reg)), info = how)
    expect_identical(bt_skipped(reg), c(TRUE, TRUE, FALSE), info = how)
    expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), serial,
                      info = how)
  }
})

# plan(batchtools_local): every future is a batchtools job run by an R
# process of its own, one at a time. Its registries go to a temporary
# directory, not to .future/ in the working directory.
with_batchtools_local <- function(code) {
  old_options <- options(future.cache.path = tempfile("orvik-future-"))
  on.exit(options(old_options), add = TRUE)
  old <- future::plan(future.batchtools::batchtools_local)
  on.exit(future::plan(old), add = TRUE)
  ran <- tryCatch(future::value(future::future(Sys.getpid())), error = function(e) NULL)
  if (!is.numeric(ran) || ran == Sys.getpid()) {
    skip("future.batchtools cannot run a local job here")
  }
  force(code)
}

test_that("orvik_delta(shards =, dir =) under plan(batchtools_local) gives the serial sweep", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("future.batchtools")
  skip_if_children_unwatched()
  sampled <- list(n_samples = 200L, seed = 42L)
  cases <- list(
    list(kind = "delta", k = 2L, shards = 3L, opts = list()),
    list(kind = "nabla", k = 1L, shards = 4L, opts = list()),
    list(kind = "delta", k = 3L, shards = 4L, opts = sampled)
  )
  sweep_of <- function(cs, ...) {
    sweep <- if (cs$kind == "delta") orvik_delta else orvik_nabla
    do.call(sweep, c(list(bt_edges, k = cs$k), cs$opts, list(...)))
  }
  # A sampled sweep depends on seed, n_samples and shards alone: the
  # expected result is the same shards run here, one after another.
  expected <- lapply(cases, function(cs) {
    if (length(cs$opts)) sweep_of(cs, shards = cs$shards)$histogram else bt_serial(cs$kind, cs$k)
  })
  there <- with_batchtools_local({
    expect_true(orvik.graph:::shard_plan_active())
    list(on_disk = lapply(cases, function(cs) sweep_of(cs, shards = cs$shards, dir = bt_dir())),
         in_memory = sweep_of(cases[[3]], shards = cases[[3]]$shards))
  })
  for (i in seq_along(cases)) {
    info <- sprintf("%s k=%d shards=%d", cases[[i]]$kind, cases[[i]]$k, cases[[i]]$shards)
    expect_s3_class(there$on_disk[[i]], "orvik_sweep_file")
    expect_same_bytes(as.data.frame(there$on_disk[[i]]), expected[[i]],
                      info = info)
  }
  expect_same_bytes(there$in_memory$histogram, expected[[3]])
})
