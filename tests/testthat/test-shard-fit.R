# Long fits in chunks of passes through a persistent graph give exactly the
# one-shot fit, wherever the chunk boundaries fall relative to the
# converging pass.

ns <- asNamespace("orvik.graph")

one_shot <- function(input, max_iter, tol, precompute = 0L) {
  .Call(ns$C_orvik_fit, input$n, input$from0, input$to0, input$weights,
        input$vertex_weights, input$variant, as.integer(max_iter), tol,
        as.integer(precompute))
}

test_that("a fit in chunks equals the one-shot fit for every chunk length", {
  # The path converges on its seventh pass (zero-based index 6) at 1e-6.
  path <- make_input(3L, c(1, 2), c(2, 3))
  karate <- local({
    e <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
    make_input(34L, e[[1]], e[[2]], weights = seq(0.5, 2, length.out = 78),
               vertex_weights = rep(c(1, 1.5), 17), variant = 0L)
  })
  cases <- list(
    list(path, 1e-6, c(0L, 3L, 6L, 7L, 100L)),
    list(path, 0, c(5L)), # never converges: every pass runs
    list(karate, 1e-12, c(4L, 200L)),
    list(make_input(4L, integer(), integer()), 1e-9, c(10L))
  )
  for (case in cases) {
    for (max_iter in case[[3]]) {
      for (precompute in c(FALSE, TRUE)) {
        expected <- one_shot(case[[1]], max_iter, case[[2]], precompute)
        for (chunk in c(1L, 2L, 3L, 6L, 7L, 1000L)) {
          got <- ns$fit_chunked(case[[1]], max_iter, case[[2]], precompute, chunk = chunk)
          expect_identical(got, expected)
        }
      }
    }
  }
  expect_identical(one_shot(path, 100L, 1e-6)$iterations, 6L)
})

test_that("chunk lengths are checked", {
  path <- make_input(3L, c(1, 2), c(2, 3))
  expect_error(ns$fit_chunked(path, 10L, 1e-6, FALSE, chunk = 0L), "chunk")
  expect_error(ns$fit_chunked(list(), 10L, 1e-6, FALSE), "orvik_input")
})

test_that("orvik_fit_chunked() returns the serial orvik_fit() object", {
  skip_if_not(exists("new_orvik_fit", envir = ns, inherits = FALSE), "fit objects not available")
  kar <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  for (chunk in c(1, 4, 100)) {
    expect_identical(orvik_fit_chunked(kar, chunk = chunk, tol = 1e-12),
                     orvik_fit(kar, tol = 1e-12))
  }
  expect_identical(orvik_fit_chunked(kar, max_iter = 3, precompute = TRUE, chunk = 2),
                   orvik_fit(kar, max_iter = 3, precompute = TRUE))
  expect_error(orvik_fit_chunked(kar, chunk = 0), "chunk")
})
