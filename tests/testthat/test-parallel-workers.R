# Parallel calls where users make them: in workers forked from a session
# that has already run OpenMP code (parallel::mclapply, a future multicore
# plan), and in a process under an address-space limit (ulimit -v, as batch
# schedulers set it). Both used to end badly: the forked worker waited in
# libgomp for ever, and a team whose thread stacks did not fit ended R
# with exit status 1.
#
# Every case runs in a child R started with OMP_NUM_THREADS (the runtime
# reads it only at start) and is bounded by a timeout, so a hang fails the
# test instead of wedging the suite.

workers_graph <- function(n, m, seed) {
  set.seed(seed)
  s <- sample.int(n, m, replace = TRUE)
  list(n = as.integer(n), from = s,
       to = (s + sample.int(n - 1L, m, replace = TRUE) - 1L) %% n + 1L)
}

# 600 vertices and 8000 edges: far past ORVIK_OMP_MIN_WORK, so a parallel
# fit and the pair build of precompute = TRUE both open team regions.
big <- workers_graph(600L, 8000L, 1)
karate <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))

# The calls a worker makes, each opening at least one region: the parallel
# fit with and without the pair build, the serial fit whose pair build
# opens one, and the two parallel sweeps.
worker_calls <- function(big, karate, max_iter = 100L) {
  fit <- function(parallel, precompute) {
    orvik.graph::orvik_fit(big$n, from = big$from, to = big$to, parallel = parallel,
                           precompute = precompute, max_iter = max_iter)$edges$value
  }
  list(
    fit_parallel = function() fit(TRUE, FALSE),
    fit_parallel_precompute = function() fit(TRUE, TRUE),
    fit_serial_precompute = function() fit(FALSE, TRUE),
    delta_parallel = function()
      orvik.graph::orvik_delta(karate, k = 2, parallel = TRUE, keep_multisets = TRUE)[
        c("histogram", "multisets")],
    nabla_parallel_precompute = function()
      orvik.graph::orvik_nabla(karate, k = 1, parallel = TRUE, precompute = TRUE)$histogram
  )
}

# In a child R: first `prime` (what the session ran before forking), then
# every call in the session itself and in forked workers of `how`. Returns
# both sets of results.
fork_after <- function(prime, how, big, karate, worker_calls) {
  calls <- worker_calls(big, karate)
  calls[[prime]]()
  here <- lapply(calls, function(f) f())
  there <- switch(how,
    mclapply = parallel::mclapply(calls, function(f) f(), mc.cores = 2L,
                                  mc.preschedule = FALSE),
    multicore = {
      future::plan(future::multicore, workers = 2L)
      futures <- lapply(calls, function(f) future::future(f(), seed = NULL))
      lapply(futures, future::value)
    })
  list(here = here, there = there)
}

run_forking_child <- function(prime, how) {
  child_value(fork_after, list(prime, how, big, karate, worker_calls),
              env = c(OMP_NUM_THREADS = "4", OMP_WAIT_POLICY = "passive"), timeout = 90)
}

test_that("forked workers of a session that ran OpenMP code give the session's results", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_children_unwatched()
  cases <- expand.grid(prime = c("fit_parallel", "fit_serial_precompute", "delta_parallel"),
                       how = c("mclapply", "multicore"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    prime <- cases$prime[i]
    how <- cases$how[i]
    if (how == "multicore" && !requireNamespace("future", quietly = TRUE)) next
    info <- paste("after", prime, "in", how)
    res <- run_forking_child(prime, how)
    expect_identical(names(res$there), names(res$here), info = info)
    for (call in names(res$here)) {
      expect_identical(res$there[[call]], res$here[[call]], info = paste(info, "-", call))
    }
  }
})

# ------------------------------------------------- address-space limits

# One call under `ulimit -v limit_kb` in a fresh Rscript with 8 threads,
# after `fill_mb` of R memory has taken most of the room. Returns the exit
# status, the child's output and the result it returned (NULL if none).
under_limit <- function(call, limit_kb, fill_mb, m, max_iter) {
  environment(workers_graph) <- globalenv()
  environment(worker_calls) <- globalenv()
  run <- run_child(function(call, fill_mb, m, max_iter, g, worker_calls) {
    big <- g(if (m > 8000L) 50000L else 600L, m, 1)
    karate <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
    calls <- worker_calls(big, karate, max_iter)
    filler <- numeric(fill_mb * 2^17)
    r <- tryCatch(calls[[call]](), error = function(e) conditionMessage(e))
    message(grep("^Threads", readLines("/proc/self/status"), value = TRUE))
    r
  }, list(call, fill_mb, m, max_iter, workers_graph, worker_calls),
  env = c(OMP_NUM_THREADS = "8", OMP_WAIT_POLICY = "passive"), timeout = 60,
  limit_kb = limit_kb, stderr_to_stdout = TRUE)
  list(status = run$status, log = strsplit(run$stdout, "\n", fixed = TRUE)[[1]],
       result = run$value)
}

test_that("a parallel call under an address-space limit completes instead of ending R", {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "ulimit -v and /proc are Linux")
  skip_if_children_unwatched()
  skip_if(Sys.which("bash") == "", "no bash")
  calls <- worker_calls(big, karate)
  # 300 MB with 150 MB taken: a team of 8 threads' stacks no longer fits
  # (these exited with status 1); the 10^6-edge fit needs no filler, and
  # few passes to keep it short.
  cases <- list(
    list(call = "fit_parallel", fill = 150L, m = 8000L),
    list(call = "fit_parallel_precompute", fill = 150L, m = 8000L),
    list(call = "delta_parallel", fill = 150L, m = 8000L),
    list(call = "nabla_parallel_precompute", fill = 150L, m = 8000L),
    list(call = "fit_parallel", fill = 0L, m = 1000000L)
  )
  for (case in cases) {
    info <- sprintf("%s, m = %d, %d MB taken", case$call, case$m, case$fill)
    max_iter <- if (case$m == 8000L) 100L else 5L
    run <- under_limit(case$call, 300000L, case$fill, case$m, max_iter)
    expect_identical(run$status, 0L, info = paste(info, paste(run$log, collapse = "\n")))
    expect_false(any(grepl("Thread creation failed", run$log)), info = info)
    expected <- if (case$m == 8000L) calls[[case$call]]() else {
      g <- workers_graph(50000L, case$m, 1)
      orvik.graph::orvik_fit(g$n, from = g$from, to = g$to, max_iter = max_iter)$edges$value
    }
    expect_identical(run$result, expected, info = info)
  }
})

test_that("a killed multisession worker gives a classed error that names the remedy, which works", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if(.Platform$OS.type != "unix", "kills a worker with a signal")
  res <- child_value(function() {
    library(orvik.graph)
    future::plan(future::multisession, workers = 2L)
    kill_a_worker <- function() {
      f <- future::future(tools::pskill(Sys.getpid()))
      try(future::value(f), silent = TRUE)
    }
    routes <- list(
      memory = function() orvik_delta(karate, k = 2, shards = 2)$histogram,
      dir = function() as.data.frame(orvik_delta(karate, k = 2, shards = 2, dir = tempfile()))
    )
    lapply(routes, function(route) {
      kill_a_worker()
      first <- tryCatch(route(), error = identity)
      second <- tryCatch(route(), error = identity)
      # the remedy as the error gives it
      p <- future::plan()
      future::plan(p)
      list(first = class(first), message = conditionMessage(first), second = class(second),
           after = route())
    })
  }, timeout = 300)
  serial <- orvik_delta(orvik.graph::karate, k = 2)$histogram
  for (route in names(res)) {
    r <- res[[route]]
    expect_true("orvik_error_worker" %in% r$first, label = route)
    expect_true("orvik_error_worker" %in% r$second, label = route)
    expect_match(gsub("\\s+", " ", r$message), "p <- future::plan(); future::plan(p)", fixed = TRUE,
                 label = route)
    expect_same_bytes(r$after, serial, label = route)
  }
})
