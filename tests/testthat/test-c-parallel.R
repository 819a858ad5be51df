# The parallel routines C_orvik_fit_omp, C_delta_orvik_fit_omp and
# C_nabla_orvik_fit_omp, run in a child R per thread count: the OpenMP
# runtime reads OMP_NUM_THREADS only when R starts.

random_graph <- function(n, m, seed) {
  set.seed(seed)
  s <- sample.int(n, m, replace = TRUE) - 1L
  t <- (s + sample.int(n - 1L, m, replace = TRUE)) %% n
  list(n = as.integer(n), s = as.integer(s), t = as.integer(t),
       w = round(stats::runif(m, 0.5, 2), 2))
}

fit_graph <- random_graph(600L, 8000L, 1)
sweep_graph <- random_graph(9L, 18L, 2)

# Everything the child computes; self-contained, since the child runs the
# function without its environment.
parallel_results <- function(fit_graph, sweep_graph) {
  f <- fit_graph
  g <- sweep_graph
  sweep <- function(routine, k, keep, hist, variant = 0L) {
    .Call(routine, g$n, g$s, g$t, g$w, NULL, k, variant, 200L, 1e-9, 0L, 1L,
          0L, keep, hist)
  }
  delta <- orvik.graph:::C_delta_orvik_fit_omp
  nabla <- orvik.graph:::C_nabla_orvik_fit_omp
  list(
    fit = lapply(0:3, function(variant)
      .Call(orvik.graph:::C_orvik_fit_omp, f$n, f$s, f$t, f$w, NULL, variant,
            100L, 1e-10, 0L)),
    delta = sweep(delta, 2L, 1L, 1L),
    delta_directed = sweep(delta, 1L, 1L, 1L, variant = 1L),
    nabla = sweep(nabla, 2L, 1L, 1L),
    delta_bare = sweep(delta, 2L, 0L, 0L),
    nabla_rows_only = sweep(nabla, 2L, 1L, 0L),
    delta_none = sweep(delta, 10L, 1L, 1L),
    nabla_none = sweep(nabla, -1L, 1L, 1L),
    delta_zero = sweep(delta, 0L, 1L, 1L)
  )
}

serial_sweep <- function(kind, k, keep, hist, variant = 0L) {
  g <- sweep_graph
  fn <- switch(kind, delta = orvik.graph:::C_delta_orvik_fit,
               nabla = orvik.graph:::C_nabla_orvik_fit)
  .Call(fn, g$n, g$s, g$t, g$w, NULL, k, variant, 200L, 1e-9, 0L, 1L, 0L, keep, hist)
}

expect_parallel_layout <- function(par, ser, count_name, info) {
  expect_identical(names(par), c("histogram", "multisets", count_name), info = info)
  expect_identical(par$histogram, ser$histogram, info = info)
  expect_identical(par$multisets, t(ser$multisets), info = info)
  expect_identical(par[[3]], as.double(ser[[3]]), info = info)
}

test_that("the parallel routines equal the serial ones at every thread count", {
  serial_fit <- lapply(0:3, function(variant)
    .Call(orvik.graph:::C_orvik_fit, fit_graph$n, fit_graph$s, fit_graph$t,
          fit_graph$w, NULL, variant, 100L, 1e-10, 0L))
  delta <- serial_sweep("delta", 2L, 1L, 1L)
  delta_directed <- serial_sweep("delta", 1L, 1L, 1L, variant = 1L)
  nabla <- serial_sweep("nabla", 2L, 1L, 1L)
  zero <- serial_sweep("delta", 0L, 1L, 1L)
  for (threads in c(1L, 2L, 3L)) {
    info <- paste("threads:", threads)
    par <- child_value(parallel_results, list(fit_graph, sweep_graph),
                       env = c(OMP_NUM_THREADS = threads, OMP_WAIT_POLICY = "passive"))
    expect_identical(par$fit, serial_fit, info = info)
    expect_parallel_layout(par$delta, delta, "num_subgraphs", info)
    expect_parallel_layout(par$delta_directed, delta_directed, "num_subgraphs", info)
    expect_parallel_layout(par$nabla, nabla, "num_tuples", info)
    expect_parallel_layout(par$delta_zero, zero, "num_subgraphs", info)

    expect_identical(par$delta_bare,
                     list(histogram = NULL, multisets = NULL, num_subgraphs = 36),
                     info = info)
    expect_null(par$nabla_rows_only$histogram)
    expect_identical(par$nabla_rows_only$multisets, t(nabla$multisets), info = info)
    expect_identical(par$nabla_rows_only$num_tuples, 72, info = info)
    expect_identical(par$delta_none,
                     list(histogram = NULL, multisets = NULL, num_subgraphs = 0),
                     info = info)
    expect_identical(par$nabla_none,
                     list(histogram = NULL, multisets = NULL, num_tuples = 0),
                     info = info)
  }
})

test_that("parallel results past R's limits are refused before the sweep runs", {
  big <- list(n = 2000L, s = c(0L, 1L), t = c(1L, 2L))
  expect_error(.Call(orvik.graph:::C_delta_orvik_fit_omp, big$n, big$s, big$t,
                     NULL, NULL, 3L, 0L, 10L, 1e-6, 0L, 1L, 0L, 1L, 1L),
               "orvik_delta_fit_omp: multisets would hold more than 2^31 - 1 values",
               fixed = TRUE)
  expect_error(.Call(orvik.graph:::C_nabla_orvik_fit_omp, big$n, big$s, big$t,
                     NULL, NULL, 3L, 0L, 10L, 1e-6, 0L, 1L, 0L, 1L, 1L),
               "orvik_nabla_fit_omp: multisets would hold more than 2^31 - 1 values",
               fixed = TRUE)
  # Without edges the matrix holds no values, but it would have more columns
  # than an R dimension allows: 34 choose 17 and 16! / 7! exceed 2^31 - 1.
  expect_error(.Call(orvik.graph:::C_delta_orvik_fit_omp, 34L, integer(), integer(),
                     NULL, NULL, 17L, 0L, 0L, 0, 0L, 1L, 0L, 1L, 0L),
               "orvik_delta_fit_omp: number of subgraphs exceeds R's integer range",
               fixed = TRUE)
  expect_error(.Call(orvik.graph:::C_nabla_orvik_fit_omp, 16L, integer(), integer(),
                     NULL, NULL, 9L, 0L, 0L, 0, 0L, 1L, 0L, 1L, 0L),
               "orvik_nabla_fit_omp: number of tuples exceeds R's integer range",
               fixed = TRUE)
})
