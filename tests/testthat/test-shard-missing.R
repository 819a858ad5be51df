# Only the shards a directory is missing are run: orvik_delta(shards =, dir =)
# under a plan sends futures for those alone (under a scheduler each future
# is a job that waits in the queue), and orvik_missing_shards() names them
# for a job array.

missing_graph <- local({
  edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  data.frame(from = edges[[1]], to = edges[[2]])
})

# A plan that runs every future here, as sequential does, and counts them;
# it has no worker limit, so each shard is a future of its own (as under
# future.batchtools).
counting_plan <- function() {
  counter <- new.env()
  counter$futures <- 0L
  strategy <- function(..., envir = parent.frame()) {
    counter$futures <- counter$futures + 1L
    future::sequential(..., envir = envir)
  }
  class(strategy) <- c("counting", "future", "function")
  list(strategy = strategy, counter = counter)
}

shard_file <- function(dir, s, shards, ext = "orvh") {
  file.path(dir, sprintf("delta-shard-%05d-of-%05d.%s", s, shards, ext))
}

test_that("a rerun under a plan submits a future only for each shard the directory lacks", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  plan <- counting_plan()
  old <- future::plan(plan$strategy)
  on.exit(future::plan(old), add = TRUE)
  cases <- list(
    list(name = "histogram file lost", keep = FALSE, lose = function(d) unlink(shard_file(d, 3, 4))),
    list(name = "rows file lost", keep = TRUE, lose = function(d) unlink(shard_file(d, 2, 4, "orvm"))),
    list(name = "histogram file cut short", keep = FALSE, lose = function(d) {
      path <- shard_file(d, 1, 4)
      bytes <- readBin(path, "raw", file.size(path))
      writeBin(bytes[seq_len(length(bytes) - 9L)], path)
    }),
    list(name = "summary file lost", keep = FALSE, summaries = TRUE,
         lose = function(d) unlink(shard_file(d, 4, 4, "orvs"))),
    list(name = "summary file cut short", keep = TRUE, summaries = TRUE, lose = function(d) {
      path <- shard_file(d, 2, 4, "orvs")
      bytes <- readBin(path, "raw", file.size(path))
      writeBin(bytes[seq_len(length(bytes) - 5L)], path)
    }),
    list(name = "digest file lost", keep = FALSE, classes = TRUE,
         lose = function(d) unlink(shard_file(d, 1, 4, "orvd"))),
    list(name = "nothing lost", keep = FALSE, lose = function(d) NULL)
  )
  for (case in cases) {
    dir <- tempfile("missing-")
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    plan$counter$futures <- 0L
    summaries <- isTRUE(case$summaries)
    classes <- isTRUE(case$classes)
    first <- orvik_delta(missing_graph, k = 2, shards = 4, dir = dir, keep_multisets = case$keep,
                         summaries = summaries, classes = classes)
    expect_identical(plan$counter$futures, 4L, label = case$name)
    before <- as.data.frame(first)
    case$lose(dir)
    lost <- orvik_missing_shards(dir, missing_graph, k = 2, shards = 4,
                                 keep_multisets = case$keep, summaries = summaries,
                                 classes = classes)
    if (case$name != "nothing lost") expect_length(lost, 1L)
    plan$counter$futures <- 0L
    again <- orvik_delta(missing_graph, k = 2, shards = 4, dir = dir, keep_multisets = case$keep,
                         summaries = summaries, classes = classes)
    expect_identical(plan$counter$futures, length(lost), label = case$name)
    expect_identical(setdiff(1:4, again$skipped), lost, label = case$name)
    expect_same_bytes(as.data.frame(again), before, label = case$name)
    if (summaries) {
      stats <- function(x) {
        unlist(lapply(orvik_edge_summary(x)[c("sets", "min", "min_set", "max", "max_set",
                                              "mean", "sd")], as.double))
      }
      expect_same_bytes(stats(again), stats(first), label = case$name)
    }
    if (classes) expect_identical(orvik_classes(again), orvik_classes(first), label = case$name)
    expect_identical(orvik_missing_shards(dir, missing_graph, k = 2, shards = 4,
                                          keep_multisets = case$keep, summaries = summaries,
                                          classes = classes),
                     integer(), label = case$name)
  }
})

test_that("orvik_missing_shards() names the shards a job array has still to run", {
  dir <- tempfile("missing-jobs-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  missing <- function(...) orvik_missing_shards(dir, missing_graph, k = 1, shards = 5, ...)
  expect_identical(missing(), 1:5)
  for (s in c(2L, 5L)) orvik_delta_shard(missing_graph, k = 1, shard = s, shards = 5, dir = dir)
  expect_identical(missing(), c(1L, 3L, 4L))
  # A sweep of the same directory with other arguments is another sweep.
  refusals <- list(
    `another k` = function() orvik_missing_shards(dir, missing_graph, k = 2, shards = 5),
    `another shard count` = function() orvik_missing_shards(dir, missing_graph, k = 1, shards = 4),
    `another option` = function() missing(n_samples = 10L),
    `another kind` = function() missing(kind = "nabla")
  )
  for (name in names(refusals)) {
    expect_error(refusals[[name]](), class = "orvik_error_dir_taken", label = name)
  }
  for (s in c(1L, 3L, 4L)) orvik_delta_shard(missing_graph, k = 1, shard = s, shards = 5, dir = dir)
  expect_identical(missing(), integer())
  merged <- orvik_merge_shards(dir)
  expect_same_bytes(as.data.frame(merged), orvik_delta(missing_graph, k = 1)$histogram)
  expect_error(missing(kind = "gamma"), class = "orvik_error_input")
})
