# The one-shot serial fit routine C_orvik_fit.

c_fit <- function(n, sources, targets, weights = NULL, vertex_weights = NULL,
                  variant = 0L, max_iterations = 100L, epsilon = 1e-6,
                  precompute = 0L) {
  .Call(orvik.graph:::C_orvik_fit, n, sources, targets, weights,
        vertex_weights, variant, max_iterations, epsilon, precompute)
}

fit_names <- c("sources", "targets", "edge_orvik", "edge_weight",
               "vertex_orvik", "iterations", "delta", "vertex_weights")

test_that("a path converges to its known values", {
  r <- c_fit(3L, c(0L, 1L), c(1L, 2L))
  expect_identical(names(r), fit_names)
  expect_identical(r$sources, c(0L, 1L))
  expect_identical(r$targets, c(1L, 2L))
  expect_identical(r$iterations, 6L)
  expect_equal(r$edge_orvik, c(1.658967, 1.658967), tolerance = 1e-6)
  expect_equal(r$vertex_orvik, c(2.705168, 3.261268, 2.705168), tolerance = 1e-6)
  expect_true(is.double(r$delta) && length(r$delta) == 1L && r$delta < 1e-6)
  expect_identical(r$edge_weight, c(2, 2))
  expect_identical(r$vertex_weights, c(1, 1, 1))
})

test_that("a single edge and a triangle converge to 2", {
  edge <- c_fit(2L, 0L, 1L)
  expect_identical(edge$iterations, 1L)
  expect_equal(edge$edge_orvik, 2)
  tri <- c_fit(3L, c(0L, 1L, 0L), c(1L, 2L, 2L))
  expect_equal(tri$edge_orvik, c(2, 2, 2))
  expect_equal(tri$vertex_orvik, rep(sqrt(12), 3))
})

test_that("edge_weight follows the variant for unweighted edges", {
  # 0->1 and 1->0 form a mutual pair; 1->2 has no reverse edge
  s <- c(0L, 1L, 1L)
  t <- c(1L, 0L, 2L)
  cases <- list(
    list(variant = 0L, expected = c(2, 2, 2)),
    list(variant = 1L, expected = c(2, 2, 1)),
    list(variant = 2L, expected = c(1, 1, 1)),
    list(variant = 3L, expected = c(1, 1, 1))
  )
  for (case in cases) {
    r <- c_fit(3L, s, t, variant = case$variant)
    expect_identical(r$edge_weight, case$expected, info = case$variant)
  }
  r <- c_fit(2L, c(0L, 1L), c(1L, 0L), weights = c(2, 3), variant = 1L)
  expect_identical(r$edge_weight, c(5, 5))
})

test_that("vertex weights are handed over and returned", {
  vw <- c(1, 2, 3)
  r <- c_fit(3L, c(0L, 1L), c(1L, 2L), vertex_weights = vw)
  expect_identical(r$vertex_weights, vw)
  expect_false(identical(r$edge_orvik, c_fit(3L, c(0L, 1L), c(1L, 2L))$edge_orvik))
})

test_that("no pass runs with max_iterations 0 or below", {
  r <- c_fit(3L, c(0L, 1L), c(1L, 2L), max_iterations = 0L)
  expect_identical(r$iterations, 0L)
  expect_identical(r$delta, 0)
  expect_identical(r$edge_orvik, c(1, 1))
  expect_identical(r$vertex_orvik, c(0, 0, 0))
  expect_identical(c_fit(3L, c(0L, 1L), c(1L, 2L), max_iterations = -3L)$iterations, -3L)
})

test_that("a graph without edges gives empty edge vectors", {
  r <- c_fit(4L, integer(0), integer(0))
  expect_identical(r$sources, integer(0))
  expect_identical(r$edge_orvik, double(0))
  expect_identical(r$edge_weight, double(0))
  expect_identical(r$vertex_orvik, rep(2, 4))
  expect_identical(r$vertex_weights, rep(1, 4))
  expect_identical(r$iterations, 0L)
  empty <- c_fit(0L, integer(0), integer(0))
  expect_identical(empty$vertex_orvik, double(0))
})

test_that("precomputed common neighbours give the same fit", {
  s <- c(0L, 0L, 1L, 1L, 2L, 3L)
  t <- c(1L, 2L, 2L, 3L, 3L, 4L)
  for (variant in 0:3) {
    plain <- c_fit(5L, s, t, variant = variant, epsilon = 1e-12)
    pre <- c_fit(5L, s, t, variant = variant, epsilon = 1e-12, precompute = 1L)
    expect_identical(pre, plain, info = variant)
  }
})

test_that("a logical precompute flag is taken as a flag", {
  expect_identical(c_fit(3L, c(0L, 1L), c(1L, 2L), precompute = TRUE),
                   c_fit(3L, c(0L, 1L), c(1L, 2L), precompute = 1L))
})
