# The persistent graph: C_orvik_init, C_orvik_fit_obj, C_orvik_get_obj,
# C_orvik_result, C_orvik_close, C_orvik_is_open and the finalizer.

c_init <- function(n, sources, targets, weights = NULL, vertex_weights = NULL,
                   variant = 0L, precompute = 0L) {
  .Call(orvik.graph:::C_orvik_init, n, sources, targets, weights,
        vertex_weights, variant, precompute)
}
c_fit_obj <- function(g, max_iterations = 100L, epsilon = 1e-6) {
  .Call(orvik.graph:::C_orvik_fit_obj, g, max_iterations, epsilon)
}
c_get <- function(g, u, v, max_iterations = 100L, epsilon = 1e-12, weight = 1) {
  .Call(orvik.graph:::C_orvik_get_obj, g, u, v, max_iterations, epsilon, weight)
}
c_result <- function(g) .Call(orvik.graph:::C_orvik_result, g)
c_close <- function(g) .Call(orvik.graph:::C_orvik_close, g)
c_is_open <- function(g) .Call(orvik.graph:::C_orvik_is_open, g)

path <- list(n = 3L, s = c(0L, 1L), t = c(1L, 2L))

test_that("a new handle holds the starting values", {
  g <- c_init(path$n, path$s, path$t)
  expect_identical(typeof(g), "externalptr")
  expect_null(attributes(g))
  r <- c_result(g)
  expect_identical(names(r), c("sources", "targets", "edge_orvik",
                               "edge_weight", "vertex_orvik"))
  expect_identical(r$sources, path$s)
  expect_identical(r$targets, path$t)
  expect_identical(r$edge_orvik, c(1, 1))
  expect_identical(r$edge_weight, c(2, 2))
  expect_identical(r$vertex_orvik, c(0, 0, 0))
  # before any fit the norms are 0, so a non-edge has value 0
  expect_identical(c_get(g, 0L, 2L), 0)
  expect_identical(c_get(g, 0L, 1L), 1)
  c_close(g)
})

test_that("refitting a handle continues from its values", {
  g <- c_init(path$n, path$s, path$t)
  first <- c_fit_obj(g)
  expect_identical(names(first), c("iterations", "delta"))
  expect_identical(first$iterations, 6L)
  one_shot <- .Call(orvik.graph:::C_orvik_fit, path$n, path$s, path$t, NULL,
                    NULL, 0L, 100L, 1e-6, 0L)
  r <- c_result(g)
  expect_identical(r$edge_orvik, one_shot$edge_orvik)
  expect_identical(r$vertex_orvik, one_shot$vertex_orvik)
  expect_identical(first$delta, one_shot$delta)
  second <- c_fit_obj(g)
  expect_identical(second$iterations, 0L)
  expect_true(second$delta < first$delta)
  none <- c_fit_obj(g, max_iterations = 0L)
  expect_identical(none, list(iterations = 0L, delta = 0))
  c_close(g)
})

test_that("pair queries read edges and solve non-edges", {
  g <- c_init(path$n, path$s, path$t)
  c_fit_obj(g, epsilon = 1e-12)
  values <- c_result(g)$edge_orvik
  expect_identical(c_get(g, 0L, 1L), values[1])
  expect_identical(c_get(g, 2L, 1L), values[2])
  far <- c_get(g, 0L, 2L)
  expect_true(is.finite(far) && far > 0)
  expect_false(identical(c_get(g, 0L, 2L, weight = 3), far))
  expect_identical(c_result(g)$edge_orvik, values)
  c_close(g)
})

test_that("a closed handle refuses every routine but close", {
  g <- c_init(path$n, path$s, path$t)
  expect_true(c_is_open(g))
  expect_null(c_close(g))
  expect_false(c_is_open(g))
  expect_null(c_close(g))
  expect_false(c_is_open(g))
  expect_error(c_fit_obj(g), "orvik_fit_obj: graph already closed", fixed = TRUE)
  expect_error(c_get(g, 0L, 1L), "orvik_get_obj: graph already closed", fixed = TRUE)
  expect_error(c_result(g), "orvik_result: graph already closed", fixed = TRUE)
})

test_that("a handle restored by readRDS counts as closed", {
  g <- c_init(path$n, path$s, path$t)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(g, file)
  restored <- readRDS(file)
  expect_false(c_is_open(restored))
  expect_true(c_is_open(g))
  expect_error(c_result(restored), "orvik_result: graph already closed", fixed = TRUE)
  expect_error(c_fit_obj(restored), "orvik_fit_obj: graph already closed", fixed = TRUE)
  expect_error(c_get(restored, 0L, 1L), "orvik_get_obj: graph already closed",
               fixed = TRUE)
  expect_null(c_close(restored))
  # the original is untouched
  expect_identical(c_result(g)$edge_orvik, c(1, 1))
  c_close(g)
})

test_that("objects that are not graph handles are refused", {
  # a registered routine's address is an external pointer of another kind:
  # freeing it as a record would corrupt memory
  foreign <- getNativeSymbolInfo("C_orvik_fit", "orvik.graph")$address
  not_handles <- list(NULL, 1L, "graph", list(), new("externalptr"), foreign)
  calls <- list(
    orvik_fit_obj = function(x) c_fit_obj(x),
    orvik_get_obj = function(x) c_get(x, 0L, 0L),
    orvik_result = function(x) c_result(x),
    orvik_close = function(x) c_close(x),
    orvik_is_open = function(x) c_is_open(x)
  )
  for (label in names(calls)) {
    for (i in seq_along(not_handles)) {
      expect_error(calls[[label]](not_handles[[i]]),
                   paste0(label, ": graph is not a graph handle made by orvik_init"),
                   fixed = TRUE, info = paste(label, i))
    }
  }
})

test_that("pair ids outside the graph are refused", {
  g <- c_init(path$n, path$s, path$t)
  on.exit(c_close(g))
  cases <- list(
    list(u = -1L, v = 0L, arg = "u"), list(u = 3L, v = 0L, arg = "u"),
    list(u = NA_integer_, v = 0L, arg = "u"), list(u = 0L, v = 3L, arg = "v"),
    list(u = 0L, v = -1L, arg = "v"), list(u = 0L, v = NA_integer_, arg = "v")
  )
  for (case in cases) {
    expect_error(c_get(g, case$u, case$v),
                 paste0("orvik_get_obj: ", case$arg, " must lie in 0..n_vertices-1"),
                 fixed = TRUE, info = paste(case$u, case$v))
  }
  expect_error(c_get(g, 0, 1L), "orvik_get_obj: u must be an integer vector", fixed = TRUE)
  expect_error(c_get(g, 0L, 1L, weight = 1L),
               "orvik_get_obj: weight must be a double vector", fixed = TRUE)
  expect_error(c_fit_obj(g, max_iterations = integer(0)),
               "orvik_fit_obj: max_iterations has length 0", fixed = TRUE)
  expect_error(c_fit_obj(g, epsilon = "small"),
               "orvik_fit_obj: epsilon must be a double vector", fixed = TRUE)
})

test_that("handles dropped without closing are released by the finalizer", {
  for (i in 1:20) c_init(path$n, path$s, path$t)
  closed <- c_init(path$n, path$s, path$t)
  c_close(closed)
  rm(closed)
  gc()
  # the leak check of the valgrind run sees anything left behind
  expect_identical(c_result(c_init(2L, 0L, 1L))$edge_orvik, 1)
})
