# Shards under a future plan: two multisession workers give the same bytes
# as the calling process alone, with and without sampling.

ns <- asNamespace("orvik.graph")

karate <- local({
  e <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  structure(list(n = 34L, from0 = as.integer(e[[1]] - 1), to0 = as.integer(e[[2]] - 1),
                 weights = NULL, vertex_weights = NULL, variant = 0L,
                 vertex_names = NULL, directed = FALSE), class = "orvik_input")
})

with_two_workers <- function(code) {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

test_that("two multisession workers give the unsplit sweep and the in-process shards", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not(exists("C_delta_orvik_fit_strided", envir = ns, inherits = FALSE),
              "strided sweep routines not registered")
  runs <- list(
    list("delta", 2L, list(keep_multisets = TRUE), 5L),
    list("nabla", 2L, list(keep_multisets = TRUE, n_samples = 60L, seed = 9L), 6L),
    list("delta", 2L, list(n_samples = 25L, seed = -4L), 3L)
  )
  here <- lapply(runs, function(r) ns$sweep_sharded(r[[1]], karate, r[[2]], r[[3]], r[[4]]))
  there <- with_two_workers({
    expect_true(ns$shard_plan_active())
    lapply(runs, function(r) ns$sweep_sharded(r[[1]], karate, r[[2]], r[[3]], r[[4]]))
  })
  expect_false(ns$shard_plan_active())
  expect_identical(there, here)

  serial <- .Call(ns$C_delta_orvik_fit, karate$n, karate$from0, karate$to0, NULL, NULL,
                  2L, 0L, 100L, 1e-9, 0L, 1L, 0L, 1L, 1L)
  expect_identical(there[[1]]$histogram, serial$histogram)
  expect_identical(writeBin(as.vector(there[[1]]$multisets), raw()),
                   writeBin(as.vector(serial$multisets), raw()))
})

test_that("progress from workers reaches a progressr handler", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  skip_if_not(exists("C_delta_orvik_fit_strided", envir = ns, inherits = FALSE),
              "strided sweep routines not registered")
  steps <- 0L
  handler <- progressr::make_progression_handler("count", enable = TRUE, reporter = list(
    update = function(config, state, progression, ...) steps <<- state$step
  ))
  with_two_workers(progressr::with_progress(
    ns$sweep_sharded("delta", karate, 1L, list(), 4L),
    handlers = handler, enable = TRUE
  ))
  expect_identical(as.integer(steps), 4L)
})

test_that("orvik_delta(shards =) on two multisession workers gives the serial sweep's bytes", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  serial <- orvik_delta(edges, k = 2, keep_multisets = TRUE)
  for (shards in c(2L, 7L)) {
    there <- with_two_workers(orvik_delta(edges, k = 2, keep_multisets = TRUE, shards = shards))
    bytes <- function(v) writeBin(as.vector(v), raw(), size = 8L, endian = "little")
    expect_identical(bytes(there$histogram$value), bytes(serial$histogram$value), info = shards)
    expect_identical(there$histogram$count, serial$histogram$count, info = shards)
    expect_identical(bytes(there[["multisets"]]), bytes(serial[["multisets"]]), info = shards)
    expect_identical(dim(there[["multisets"]]), dim(serial[["multisets"]]), info = shards)
    expect_identical(there[["total"]], serial[["total"]], info = shards)
  }
})
