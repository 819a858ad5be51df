# Defaults chosen from the graph: precompute (which must never change a
# value), the warning for vertex weights at or below zero, and the note for
# queries on a graph not fitted yet.

graphs <- list(
  karate = function() list(karate),
  kite = function() list(kite),
  florentine = function() list(florentine$edges, vertices = florentine$vertices),
  directed = function() list(3, from = c(1, 2, 3, 2), to = c(2, 3, 1, 1), variant = "directed"),
  forward_weighted = function() list(4, from = c(1, 2, 3, 1, 4), to = c(2, 3, 1, 3, 1),
                                     weights = c(1, 2, 0.5, 3, 1), variant = "forward"),
  no_edges = function() list(3, from = integer(), to = integer())
)

test_that("precompute chosen or forced gives the same values bit for bit", {
  for (name in names(graphs)) {
    g <- graphs[[name]]()
    fits <- lapply(list(NULL, TRUE, FALSE), function(p) do.call(orvik_fit, c(g, precompute = list(p))))
    for (f in fits[-1]) {
      expect_identical(f$edges, fits[[1]]$edges, label = name)
      expect_identical(f$vertices, fits[[1]]$vertices, label = name)
    }
    par <- do.call(orvik_fit, c(g, precompute = TRUE, parallel = TRUE))
    expect_identical(par$edges, fits[[1]]$edges, label = name)
    for (sweep in list(orvik_delta, orvik_nabla)) {
      a <- do.call(sweep, c(g, k = 1, precompute = TRUE, keep_multisets = TRUE))
      b <- do.call(sweep, c(g, k = 1, precompute = FALSE, keep_multisets = TRUE))
      expect_identical(a$histogram, b$histogram, label = name)
      expect_identical(a$multisets, b$multisets, label = name)
    }
  }
  for (p in c(TRUE, FALSE)) {
    kept <- orvik_graph(karate, precompute = p)
    orvik_refit(kept)
    expect_identical(orvik_edges(kept), orvik_fit(karate)$edges)
    close(kept)
  }
})

test_that("precompute = NULL follows the memory budget", {
  bytes <- orvik.graph:::precompute_bytes(orvik.graph:::as_orvik_input(karate))
  # karate: 78 edges; the bound sums the smaller degree of each edge
  deg <- tabulate(c(karate[[1]], karate[[2]]), 34)
  expect_identical(bytes$pairs, sum(pmin(deg[karate[[1]]], deg[karate[[2]]])) + 0)
  expect_identical(bytes$bytes, 8 * bytes$pairs + 4 * 79)
  expect_true(orvik_fit(karate)$precompute)
  withr_budget <- function(budget, code) {
    old <- options(orvik.precompute_budget = budget)
    on.exit(options(old))
    code
  }
  expect_false(withr_budget(bytes$bytes - 1, orvik_fit(karate)$precompute))
  expect_true(withr_budget(bytes$bytes, orvik_fit(karate)$precompute))
  expect_false(withr_budget(0, orvik_delta(karate, k = 1)$opts$precompute))
  expect_error(orvik_fit(karate, precompute = NA), class = "orvik_error_input")
  expect_error(orvik_graph(karate, precompute = "yes"), class = "orvik_error_input")
})

test_that("vertex weights at or below zero warn, once per call", {
  w <- rep(1, 10)
  for (bad in list(c(1), c(2, 7), 1:10)) {
    v <- w
    v[bad] <- c(0, -1)[seq_along(bad) %% 2 + 1]
    expect_warning(orvik_fit(kite, vertex_weights = v), class = "orvik_warning_vertex_weight")
    expect_warning(orvik_delta(kite, k = 0, vertex_weights = v), class = "orvik_warning_vertex_weight")
    expect_warning(g <- orvik_graph(kite, vertex_weights = v), class = "orvik_warning_vertex_weight")
    close(g)
  }
  expect_snapshot(fit <- orvik_fit(kite, vertex_weights = c(0, -2, rep(1, 8))))
  expect_no_warning(orvik_fit(kite, vertex_weights = rep(0.5, 10)))
  expect_no_warning(orvik_fit(kite))
  # a vertex whose norm is not positive has edges of value 0
  lone <- suppressWarnings(orvik_fit(2, from = 1, to = 2, vertex_weights = c(-10, 1)))
  expect_identical(lone$edges$value, 0)
})

test_that("queries on a graph not fitted yet say so", {
  g <- orvik_graph(kite)
  expect_message(v <- orvik_query(g, 1, 2), class = "orvik_message_unfitted")
  expect_identical(v, 1)
  expect_no_message(orvik_query(g, 1, 3))  # once per graph, not per call
  orvik_refit(g)
  expect_no_message(orvik_query(g, 1, 2))
  close(g)
})
