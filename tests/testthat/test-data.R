# The shipped networks and the demo that runs on them.

test_that("the shipped networks have their published sizes", {
  csv <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  expect_identical(karate, data.frame(from = as.integer(csv$from), to = as.integer(csv$to)))
  cases <- list(
    list(fit = orvik_fit(karate), n = 34L, m = 78L),
    list(fit = orvik_fit(kite), n = 10L, m = 18L),
    list(fit = orvik_fit(florentine$edges, vertices = florentine$vertices), n = 16L, m = 20L)
  )
  for (case in cases) {
    expect_identical(case$fit$n, case$n)
    expect_identical(case$fit$m, case$m)
    expect_true(case$fit$converged)
  }
  # Pucci married into none of the other families: kept only by the vertex list
  expect_true("Pucci" %in% florentine$vertices$name)
  expect_false("Pucci" %in% c(florentine$edges$from, florentine$edges$to))
})

test_that("the demo prints its results and writes the histogram plot", {
  script <- system.file("scripts", "karate-demo.R", package = "orvik.graph")
  out <- tempfile("demo")
  on.exit(unlink(out, recursive = TRUE))
  res <- run_script(script, out)
  expect_identical(res$status, 0L, info = res$stderr)
  expect_match(res$stdout, "Strongest edges", fixed = TRUE)
  expect_match(res$stdout, "Weakest edges", fixed = TRUE)
  expect_match(res$stdout, "Delta sweep, k = 1: 34 deletion sets", fixed = TRUE)
  expect_match(res$stdout, "Nabla sweep, k = 1: 34 tuples", fixed = TRUE)
  png_file <- file.path(out, "karate-histograms.png")
  expect_true(file.exists(png_file))
  skip_if_not_installed("png")
  expect_identical(dim(png::readPNG(png_file))[1:2], c(600L, 1400L))
  delta <- utils::read.csv(file.path(out, "karate-delta-k1.csv"))
  expect_identical(as.double(delta$count), orvik_delta(karate, k = 1)$histogram$count)
})
