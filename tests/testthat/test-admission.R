# A sweep is admitted before its first refit: from the set count and the
# graph, a bound on its values, memory and files against what the process
# can have, the histogram's array and the file system's free space. A sweep
# past them is refused at once with its figures and routes that fit, and
# every route named works. Limits are lowered by internal options (or by
# `ulimit -v` in a child R) so small graphs reach them.

with_opts <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  code
}

# The number after `what` ("shards = 4", "n_samples = 1,322") in a message.
suggested <- function(err, what) {
  msg <- conditionMessage(err)
  hit <- regmatches(msg, regexpr(paste0(what, " = [0-9,]+"), msg))
  expect_length(hit, 1L)
  as.numeric(gsub("[^0-9]", "", hit))
}

cost_of <- function(kind, x, k, ..., route = "whole", shards = 1L) {
  ns <- asNamespace("orvik.graph")
  input <- ns$as_orvik_input(x)
  opts <- modifyList(list(max_iter = 100L, tol = 1e-9, n_samples = 0L, seed = 1L,
                          precompute = TRUE, keep_multisets = FALSE,
                          compute_histogram = TRUE), list(...))
  ns$sweep_cost(kind, input, k, opts, route = route, shards = shards)
}

# A new, empty directory for a sweep's files.
fresh_dir <- function() {
  d <- tempfile("orvik-admit-")
  dir.create(d)
  d
}

test_that("a sweep past the histogram's array and the memory is refused within a second", {
  skip_if_not_installed("igraph")
  set.seed(5)
  g <- igraph::sample_pa(300, m = 2, directed = FALSE)
  time <- system.time(err <- expect_error(
    orvik_delta(g, k = 3, parallel = TRUE, threads = 4), class = "orvik_error_histogram"))
  # valgrind runs the timed fit behind the estimate 20 to 50 times slower
  if (!nzchar(Sys.getenv("ORVIK_VALGRIND"))) expect_lt(time[["elapsed"]], 1)
  expect_s3_class(err, "orvik_error_memory")
  expect_identical(conditionCall(err)[[1]], quote(orvik_delta))
  msg <- conditionMessage(err)
  # The figures: sets, values (every edge of no deleted vertex, exactly),
  # the array's limit, memory against the process's.
  expect_match(msg, "4,455,100 deletion sets", fixed = TRUE)
  expect_match(msg, "2,606,678,712 values from 597 edges", fixed = TRUE)
  expect_match(msg, "at most 1,073,741,823", fixed = TRUE)
  expect_match(msg, "of memory; the process can have", fixed = TRUE)
  # The routes: files on disk in shards, sampling, rows instead.
  expect_match(msg, "dir = <directory>, shards = ", fixed = TRUE)
  expect_match(msg, "n_samples = ", fixed = TRUE)
  expect_match(msg, "histogram = FALSE, keep_multisets = TRUE", fixed = TRUE)
  expect_equal(err$values, 2606678712)
  expect_gt(err$needed, err$available)
  # The shards named keep each under the array and in memory.
  shards <- suggested(err, "shards")
  expect_lte(ceiling(4455100 / shards) * 597, 2^30 - 1)
  expect_lte(32 * ceiling(4455100 / shards) * 597, err$available)
})

test_that("every way to run a sweep is admitted against the same bound", {
  full <- orvik_delta(karate, k = 1)
  limit <- nrow(full$histogram) %/% 4
  calls <- list(
    whole = quote(orvik_delta(karate, k = 1)),
    parallel = quote(orvik_delta(karate, k = 1, parallel = TRUE, threads = 2)),
    sharded = quote(orvik_delta(karate, k = 1, shards = 2)),
    dir = quote(orvik_delta(karate, k = 1, dir = file.path(tempdir(), "admit-dir"), shards = 2)),
    one_shard = quote(orvik_delta_shard(karate, k = 1, shard = 1, shards = 2)),
    nabla = quote(orvik_nabla(karate, k = 1))
  )
  with_opts(list(orvik.graph.max_histogram_entries = limit), {
    for (name in names(calls)) {
      err <- expect_error(eval(calls[[name]]), class = "orvik_error_histogram", info = name)
      expect_identical(conditionCall(err)[[1]], calls[[name]][[1]], info = name)
      expect_match(conditionMessage(err), "cannot complete", info = name)
    }
  })
  expect_false(dir.exists(file.path(tempdir(), "admit-dir")))
})

test_that("the bound on values is exact for a whole Delta sweep and never below any count", {
  loop <- data.frame(from = c(1, 2, 3, 3, 4), to = c(2, 3, 1, 3, 1))
  cases <- list(
    list("delta", karate, 0), list("delta", karate, 1), list("delta", karate, 2),
    list("delta", kite, 3), list("delta", loop, 1), list("delta", loop, 2),
    list("nabla", kite, 1), list("nabla", kite, 2), list("nabla", karate, 0)
  )
  for (case in cases) {
    kind <- case[[1]]; x <- case[[2]]; k <- case[[3]]
    info <- paste(kind, k, nrow(as.data.frame(x)))
    sweep <- if (kind == "delta") orvik_delta(x, k = k) else orvik_nabla(x, k = k)
    counted <- sum(sweep$histogram$count)
    cost <- cost_of(kind, x, k)
    if (kind == "delta" || k == 0) {
      expect_equal(cost$values, counted, info = info)
    } else {
      expect_gte(cost$values, counted, label = info)
    }
    expect_gte(cost$distinct, nrow(sweep$histogram), label = info)
    # Samples and shards: a bound on the part, never below what it counts.
    sampled <- if (kind == "delta") orvik_delta(x, k = k, n_samples = 7, seed = 2) else
      orvik_nabla(x, k = k, n_samples = 7, seed = 2)
    expect_gte(cost_of(kind, x, k, n_samples = 7L)$values, sum(sampled$histogram$count))
    for (s in 1:3) {
      part <- if (kind == "delta") orvik_delta_shard(x, k = k, shard = 1, shards = s) else
        orvik_nabla_shard(x, k = k, shard = 1, shards = s)
      expect_gte(cost_of(kind, x, k, route = "shard", shards = s)$piece_values,
                 sum(part$histogram$count), label = paste(info, s))
    }
  }
})

test_that("the routes of a refusal work: more shards, files on disk, sampling, rows alone", {
  full <- orvik_delta(karate, k = 2)
  with_opts(list(orvik.graph.max_histogram_entries = nrow(full$histogram) %/% 3), {
    err <- expect_error(orvik_delta(karate, k = 2), class = "orvik_error_histogram")
    expect_identical(orvik_delta(karate, k = 2, shards = suggested(err, "shards"))$histogram,
                     full$histogram)
    dir <- fresh_dir()
    on_disk <- orvik_delta(karate, k = 2, dir = dir, shards = suggested(err, "shards"))
    expect_identical(as.data.frame(on_disk), as.data.frame(full))
    sampled <- orvik_delta(karate, k = 2, n_samples = suggested(err, "n_samples"))
    expect_gt(nrow(sampled$histogram), 0)
    rows <- orvik_delta(karate, k = 2, histogram = FALSE, keep_multisets = TRUE,
                        dir = fresh_dir())
    expect_s3_class(rows, "orvik_sweep_file")
  })
})

test_that("a sweep whose values repeat runs past its bound when the admission is off", {
  full <- orvik_delta(karate, k = 1)
  # Fewer distinct values than the bound: the array holds them.
  limit <- nrow(full$histogram)
  expect_lt(limit, sum(full$histogram$count))
  with_opts(list(orvik.graph.max_histogram_entries = limit), {
    err <- expect_error(orvik_delta(karate, k = 1), class = "orvik_error_histogram")
    expect_match(conditionMessage(err), "orvik.graph.admission = FALSE", fixed = TRUE)
    past <- with_opts(list(orvik.graph.admission = FALSE), orvik_delta(karate, k = 1))
    expect_identical(past$histogram, full$histogram)
  })
})

test_that("files past the file system's free space are refused before any shard runs", {
  dir <- fresh_dir()
  with_opts(list(orvik.graph.max_disk_bytes = 1000), {
    err <- expect_error(orvik_delta(karate, k = 2, dir = dir, shards = 2),
                        class = "orvik_error_file")
    expect_match(conditionMessage(err), "of disk; the file system of", fixed = TRUE)
    expect_identical(conditionCall(err)[[1]], quote(orvik_delta))
    expect_length(list.files(dir), 0L)
    # In memory the same sweep needs no disk.
    expect_s3_class(orvik_delta(karate, k = 2, shards = 2), "orvik_sweep")
  })
  # Files a run again keeps or replaces count as free for it: what a new
  # directory is refused, the same directory again is not.
  done <- orvik_delta(karate, k = 1, dir = dir, shards = 2)
  used <- sum(file.size(list.files(dir, full.names = TRUE)))
  with_opts(list(orvik.graph.max_disk_bytes = used), {
    expect_error(orvik_delta(karate, k = 1, dir = fresh_dir(), shards = 2),
                 class = "orvik_error_file")
    again <- orvik_delta(karate, k = 1, dir = dir, shards = 2)
    expect_identical(as.data.frame(again), as.data.frame(done))
  })
})

test_that("the free space of a file system is read for a path, NA without one", {
  free <- .Call(orvik.graph:::C_orvik_disk_free, tempdir())
  expect_true(is.double(free) && free > 0)
  expect_identical(.Call(orvik.graph:::C_orvik_disk_free, file.path(tempdir(), "no", "such")),
                   NA_real_)
  for (bad in list(NULL, 1, NA_character_, c("a", "b"))) {
    expect_error(.Call(orvik.graph:::C_orvik_disk_free, bad), class = "orvik_error_argument")
  }
  # A directory still to be made is measured on its nearest parent.
  expect_equal(orvik.graph:::disk_free(file.path(tempdir(), "not", "yet")), free,
               tolerance = 0.01)
})

test_that("under an address-space limit a sweep past memory is refused with routes that work", {
  skip_on_os(c("windows", "mac"))
  skip_on_cran()
  g <- "set.seed(2); n <- 150L; s <- sample.int(n, 600L, replace = TRUE); t <- (s + sample.int(n - 1L, 600L, replace = TRUE) - 1L) %% n + 1L"
  run <- function(code) child_value(function(code) {
    suppressPackageStartupMessages(library(orvik.graph))
    tryCatch(eval(parse(text = code), envir = globalenv()),
             error = function(e) list(class = class(e), message = conditionMessage(e)))
  }, list(code), env = c(OMP_WAIT_POLICY = "passive"), limit_kb = 3e5)
  res <- run(paste(g, "; t0 <- proc.time()[[3]]; r <- tryCatch(orvik_delta(n, from = s, to = t, k = 2, parallel = TRUE, threads = 4), error = function(e) e); list(class = class(r), message = conditionMessage(r), elapsed = proc.time()[[3]] - t0)"))
  expect_true("orvik_error_memory" %in% res$class)
  expect_match(res$message, "ulimit -v", fixed = TRUE)
  expect_lt(res$elapsed, 1)
  shards <- regmatches(res$message, regexpr("shards = [0-9]+", res$message))
  draws <- gsub(",", "", regmatches(res$message, regexpr("n_samples = [0-9,]+", res$message)))
  expect_length(shards, 1L)
  expect_length(draws, 1L)
  res <- run(paste0(g, "; d <- tempfile(); a <- orvik_delta(n, from = s, to = t, k = 2, dir = d, ", shards,
                    "); b <- orvik_delta(n, from = s, to = t, k = 2, ", draws,
                    "); c(a$total, nrow(b$histogram) > 0)"))
  expect_identical(res, c(11175, 1))
})
