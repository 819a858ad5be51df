# Thread counts: orvik_threads() and the threads argument, results that do
# not depend on them, and OpenMP's setting left as it was. Thread counts
# given by OMP_NUM_THREADS are tried in child R processes, since the OpenMP
# runtime reads the variable only when R starts.

omp_max_threads <- function() .Call(orvik.graph:::C_orvik_omp_info)[[1]]

sweep_parts <- function(x) x[c("histogram", "multisets", "total")]

test_that("orvik_threads() reports, sets and restores the default", {
  old <- orvik_threads(0)
  on.exit(orvik_threads(old))
  n <- orvik_threads()
  expect_identical(as.integer(n), omp_max_threads())
  info <- attr(n, "openmp")
  expect_named(info, c("max_threads", "num_procs", "thread_limit", "enabled"))
  expect_identical(info$max_threads, omp_max_threads())

  expect_invisible(orvik_threads(3))
  expect_identical(as.integer(orvik_threads()), 3L)
  # prints as one line, not as an integer with its attributes
  expect_identical(length(utils::capture.output(print(orvik_threads()))), 1L)
  expect_output(print(orvik_threads()), "^Parallel calls use 3 threads")
  expect_identical(orvik_threads(2), 3L)
  expect_identical(orvik_threads(0), 2L)
  expect_identical(as.integer(orvik_threads()), omp_max_threads())
  expect_message(orvik_threads(verbose = TRUE), "Parallel calls use")
  # Setting the default changes no OpenMP setting.
  before <- omp_max_threads()
  orvik_threads(5)
  expect_identical(omp_max_threads(), before)
})

test_that("thread counts are validated as one layer", {
  cases <- list(-1, 1.5, "2", NA, c(1, 2), 1025)
  for (bad in cases) {
    expect_error(orvik_threads(bad), class = "orvik_error_argument")
    err <- expect_error(orvik_delta(kite, k = 1, parallel = TRUE, threads = bad),
                        class = "orvik_error_argument")
    expect_identical(conditionCall(err)[[1]], quote(orvik_delta))
    expect_error(orvik_fit(kite, parallel = TRUE, threads = bad), class = "orvik_error_argument")
  }
  # A call's own threads starts at 1; 0 is only the default's "all".
  expect_error(orvik_nabla(kite, k = 1, parallel = TRUE, threads = 0),
               class = "orvik_error_argument")
})

test_that("results are identical at threads = 1, 2, 4 and OpenMP's setting is left alone", {
  before <- omp_max_threads()
  serial_fit <- orvik_fit(karate)
  serial <- list(
    delta = orvik_delta(karate, k = 2, keep_multisets = TRUE),
    sampled = orvik_delta(karate, k = 2, n_samples = 30, seed = 3, keep_multisets = TRUE),
    nabla = orvik_nabla(kite, k = 2, n_samples = 17, seed = 5, keep_multisets = TRUE),
    rows_only = orvik_nabla(kite, k = 2, histogram = FALSE, keep_multisets = TRUE)
  )
  for (threads in c(1L, 2L, 4L)) {
    info <- paste("threads:", threads)
    fit <- orvik_fit(karate, parallel = TRUE, threads = threads)
    expect_identical(fit$edges, serial_fit$edges, info = info)
    expect_identical(omp_max_threads(), before, info = info)
    par <- list(
      delta = orvik_delta(karate, k = 2, keep_multisets = TRUE, parallel = TRUE, threads = threads),
      sampled = orvik_delta(karate, k = 2, n_samples = 30, seed = 3, keep_multisets = TRUE,
                            parallel = TRUE, threads = threads),
      nabla = orvik_nabla(kite, k = 2, n_samples = 17, seed = 5, keep_multisets = TRUE,
                          parallel = TRUE, threads = threads),
      rows_only = orvik_nabla(kite, k = 2, histogram = FALSE, keep_multisets = TRUE,
                              parallel = TRUE, threads = threads)
    )
    for (name in names(serial)) {
      expect_identical(sweep_parts(par[[name]]), sweep_parts(serial[[name]]),
                       info = paste(info, name))
    }
    expect_identical(omp_max_threads(), before, info = info)
  }
  # A call that fails still leaves the setting alone.
  withr_opts <- options(orvik.graph.max_histogram_entries = 5)
  on.exit(options(withr_opts))
  expect_error(orvik_delta(karate, k = 2, parallel = TRUE, threads = 2),
               class = "orvik_error_histogram")
  expect_identical(omp_max_threads(), before)
})

test_that("n_samples draws are fitted at most once each, the same sets at every team size", {
  s <- orvik_delta(karate, k = 2, n_samples = 30, seed = 3, keep_multisets = TRUE)
  fitted <- sum(rowSums(!is.na(s$multisets)) > 0)
  expect_lte(fitted, 30)
  expect_gt(fitted, 0)
  expect_identical(sum(s$histogram$count), as.double(sum(!is.na(s$multisets))))
  # At or above the number of sets every set is fitted.
  all <- orvik_delta(kite, k = 1, n_samples = 10, keep_multisets = TRUE)
  expect_identical(sweep_parts(all), sweep_parts(orvik_delta(kite, k = 1, keep_multisets = TRUE)))
})

test_that("sampled sweeps equal the serial one at OMP_NUM_THREADS 1, 2, 4 and 8", {
  child <- function() {
    library(orvik.graph)
    parts <- function(x) x[c("histogram", "multisets", "total")]
    list(
      max_threads = .Call(orvik.graph:::C_orvik_omp_info)[[1]],
      delta = parts(orvik_delta(karate, k = 2, n_samples = 30, seed = 3, keep_multisets = TRUE,
                                parallel = TRUE)),
      nabla = parts(orvik_nabla(karate, k = 2, n_samples = 200, seed = 9, keep_multisets = TRUE,
                                parallel = TRUE)),
      sharded = parts(orvik_delta(karate, k = 2, n_samples = 30, seed = 3, shards = 3)),
      fit_two = orvik_fit(karate, parallel = TRUE, threads = 2)$edges,
      after = .Call(orvik.graph:::C_orvik_omp_info)[[1]]
    )
  }
  serial <- list(
    delta = sweep_parts(orvik_delta(karate, k = 2, n_samples = 30, seed = 3, keep_multisets = TRUE)),
    nabla = sweep_parts(orvik_nabla(karate, k = 2, n_samples = 200, seed = 9, keep_multisets = TRUE)),
    sharded = sweep_parts(orvik_delta(karate, k = 2, n_samples = 30, seed = 3, shards = 3))
  )
  for (threads in c(1L, 2L, 4L, 8L)) {
    info <- paste("OMP_NUM_THREADS:", threads)
    got <- child_value(child, env = c(OMP_NUM_THREADS = threads, OMP_WAIT_POLICY = "passive"))
    expect_identical(got$max_threads, threads, info = info)
    for (name in names(serial)) expect_identical(got[[name]], serial[[name]], info = paste(info, name))
    expect_identical(got$fit_two, orvik_fit(karate)$edges, info = info)
    expect_identical(got$after, threads, info = info)
  }
})

test_that("threads without parallel = TRUE say that the call runs on one thread", {
  calls <- list(
    fit = function(...) orvik_fit(kite, ...),
    delta = function(...) orvik_delta(kite, k = 1, ...),
    nabla = function(...) orvik_nabla(kite, k = 1, ...)
  )
  for (name in names(calls)) {
    run <- calls[[name]]
    expect_warning(serial <- run(threads = 2), "parallel = TRUE", class = "orvik_warning_threads",
                   info = name)
    expect_identical(serial, run(), info = name)
    expect_no_warning(run(threads = 2, parallel = TRUE))
    # a bad count is an argument error first, not a warning
    expect_error(run(threads = 0), class = "orvik_error_argument", info = name)
  }
})
