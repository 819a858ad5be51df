# One-shot fits through orvik_fit(): values, tables in input order, the fit
# status, and the methods.

test_that("small graphs reach their known values", {
  path <- orvik_fit(3, from = c(1, 2), to = c(2, 3), tol = 1e-6)
  expect_true(path$converged)
  expect_identical(path$passes, 7L)   # converges on its seventh pass
  expect_equal(path$edges$value, c(1.658967, 1.658967), tolerance = 1e-6)
  expect_equal(path$vertices$norm, c(2.705168, 3.261268, 2.705168), tolerance = 1e-6)
  tri <- orvik_fit(3, from = c(1, 2, 1), to = c(2, 3, 3))
  expect_equal(tri$edges$value, c(2, 2, 2))
})

test_that("edges and vertices are base data frames in input order", {
  fit <- orvik_fit(kite)
  expect_identical(class(fit$edges), "data.frame")
  expect_identical(names(fit$edges), c("from", "to", "weight", "effective_weight", "value"))
  expect_identical(names(fit$vertices), c("vertex", "weight", "norm"))
  expect_identical(fit$edges$from, kite$from)
  expect_identical(fit$edges$to, kite$to)
  expect_identical(fit$edges$weight, rep(1, 18))
  expect_identical(fit$edges$effective_weight, rep(2, 18))
  expect_identical(fit$vertices$vertex[1:2], c("Andre", "Beverly"))
  expect_identical(as.data.frame(fit), fit$edges)
  expect_identical(as.data.frame(fit, what = "vertices"), fit$vertices)
  expect_identical(orvik_edges(fit), fit$edges)
  expect_identical(orvik_vertices(fit), fit$vertices)

  # a reordered edge list gives the same values, reordered
  perm <- rev(seq_len(nrow(karate)))
  a <- orvik_fit(karate)
  b <- orvik_fit(karate[perm, ])
  expect_identical(b$edges$value, a$edges$value[perm])
})

test_that("values attach back to an igraph graph edge by edge", {
  skip_if_not_installed("igraph")
  g <- igraph::graph_from_data_frame(karate, directed = FALSE)
  expect_identical(orvik_fit(g)$edges$value, orvik_fit(karate)$edges$value)
})

test_that("weights and vertex weights reach the fit", {
  w <- seq(0.5, 2, length.out = 78)
  fit <- orvik_fit(karate, weights = w)
  expect_identical(fit$edges$weight, w)
  expect_identical(fit$edges$effective_weight, 2 * w)
  vw <- orvik_fit(karate, vertex_weights = rep(2, 34))
  expect_identical(vw$vertices$weight, rep(2, 34))
  expect_false(identical(vw$edges$value, orvik_fit(karate)$edges$value))
})

test_that("the fit status reports convergence and its pass", {
  stopped <- orvik_fit(karate, max_iter = 3)
  expect_false(stopped$converged)
  expect_identical(stopped$passes, 3L)
  none <- orvik_fit(karate, max_iter = 0)
  expect_false(none$converged)
  expect_identical(none$edges$value, rep(1, 78))
  expect_true(all(is.na(none$vertices$norm)))
  expect_output(print(none), "not fitted")
  expect_output(print(stopped), "not converged after 3 passes")
  expect_output(print(orvik_fit(karate)), "converged on pass 22")
})

test_that("variants by name, precompute and parallel give the expected values", {
  base <- orvik_fit(karate)
  expect_identical(orvik_fit(karate, precompute = TRUE)$edges$value, base$edges$value)
  expect_identical(orvik_fit(karate, parallel = TRUE)$edges$value, base$edges$value)
  expect_identical(orvik_fit(karate, variant = "directed")$variant, "directed")
  fwd <- orvik_fit(karate, variant = "forward")
  expect_identical(fwd$edges$effective_weight, rep(1, 78))
  for (arg in list(list(max_iter = -1), list(max_iter = 1.5), list(tol = -1),
                   list(tol = NA), list(precompute = NA), list(parallel = "yes"))) {
    expect_error(do.call(orvik_fit, c(list(karate), arg)), class = "orvik_error_input")
  }
})

test_that("graphs without edges and without vertices fit", {
  empty <- orvik_fit(3, from = integer(), to = integer())
  expect_identical(nrow(empty$edges), 0L)
  expect_equal(empty$vertices$norm, rep(2, 3))
  expect_output(print(empty), "3 vertices, 0 edges")
  nothing <- orvik_fit(0, integer(), integer())
  expect_identical(nrow(nothing$vertices), 0L)
})

test_that("print, summary and plot", {
  fit <- orvik_fit(karate)
  s <- summary(fit)
  expect_identical(s$strongest$value[1], max(fit$edges$value))
  expect_identical(s$weakest$value[1], min(fit$edges$value))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(fit), fit)
  skip_if_not_installed("igraph")
  expect_identical(plot(fit, type = "graph"), fit)
})

test_that("printed fits", {
  fit <- orvik_fit(karate)
  expect_snapshot(print(fit))
  expect_snapshot(summary(fit, n = 3))
})

test_that("large counts in printouts carry thousands marks", {
  n <- 2000
  fit <- orvik_fit(n, from = 1:(n - 1), to = 2:n, max_iter = 1)
  expect_output(print(fit, n = 1), "edges (first 1 of 1,999)", fixed = TRUE)
})
