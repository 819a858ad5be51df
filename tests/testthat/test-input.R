# Input conversion: every accepted form reaches the same 0-based edge list,
# and every bad input is rejected in R with a classed error naming the
# argument.

input_of <- function(x, ...) orvik.graph:::as_orvik_input(x, ...)

kite_ids <- function() {
  nm <- c("Andre", "Beverly", "Carol", "Diane", "Ed", "Fernando", "Garth",
          "Heather", "Ike", "Jane")
  list(names = nm, from = match(kite$from, nm), to = match(kite$to, nm))
}

test_that("every input form gives the same 0-based edge list", {
  k <- kite_ids()
  forms <- list(
    data_frame = input_of(kite),
    character_matrix = input_of(as.matrix(kite)),
    numeric_matrix = input_of(cbind(k$from, k$to)),
    plain = input_of(10, k$from, k$to),
    vertices_frame = input_of(kite, vertices = data.frame(name = k$names))
  )
  if (requireNamespace("igraph", quietly = TRUE)) {
    forms$igraph <- input_of(igraph::graph_from_data_frame(kite, directed = FALSE,
                                                           vertices = data.frame(name = k$names)))
  }
  if (requireNamespace("Matrix", quietly = TRUE)) {
    a <- Matrix::sparseMatrix(i = k$from, j = k$to, dims = c(10, 10), symmetric = TRUE)
    forms$Matrix <- input_of(a)
  }
  for (form in names(forms)) {
    x <- forms[[form]]
    expect_s3_class(x, "orvik_input")
    expect_identical(x$n, 10L, info = form)
    expect_identical(x$from0, as.integer(k$from) - 1L, info = form)
    expect_identical(x$to0, as.integer(k$to) - 1L, info = form)
    expect_null(x$weights)
    expect_identical(x$variant, 0L, info = form)
  }
})

test_that("a vertices frame fixes the vertex set, its order and vertex weights", {
  edges <- data.frame(from = c("b", "c"), to = c("c", "a"))
  vertices <- data.frame(name = c("a", "b", "c", "lonely"), weight = c(1, 2, 3, 4))
  x <- input_of(edges, vertices = vertices)
  expect_identical(x$n, 4L)
  expect_identical(x$vertex_names, c("a", "b", "c", "lonely"))
  expect_identical(x$from0, c(1L, 2L))
  expect_identical(x$to0, c(2L, 0L))
  expect_identical(x$vertex_weights, c(1, 2, 3, 4))
  expect_null(input_of(edges, vertices = vertices, vertex_weights = NA)$vertex_weights)

  # vertex ids are looked up by value, not used as positions
  ids <- input_of(data.frame(from = c(10, 30), to = c(20, 10)),
                  vertices = data.frame(id = c(10, 20, 30)))
  expect_identical(ids$from0, c(0L, 2L))
  expect_identical(ids$to0, c(1L, 0L))
})

test_that("without vertices, names appear in order and numeric ids run to the largest", {
  x <- input_of(data.frame(from = c("x", "y"), to = c("z", "x")))
  expect_identical(x$vertex_names, c("x", "y", "z"))
  expect_identical(input_of(data.frame(from = 1, to = 5))$n, 5L)
  expect_identical(input_of(data.frame(from = 1, to = 5), n = 7)$n, 7L)
  expect_identical(input_of(cbind(1, 2), n = 4)$n, 4L)
})

test_that("edge weights: a weight column, another column, NA, or a vector", {
  d <- data.frame(from = c(1, 2), to = c(2, 3), weight = c(2, 5), w2 = c(7, 8))
  expect_identical(input_of(d)$weights, c(2, 5))
  expect_identical(input_of(d, weights = "w2")$weights, c(7, 8))
  expect_null(input_of(d, weights = NA)$weights)
  expect_identical(input_of(d, weights = c(1.5, 2.5))$weights, c(1.5, 2.5))
  expect_identical(input_of(3, c(1, 2), c(2, 3), weights = 1:2)$weights, c(1, 2))
})

test_that("igraph graphs follow igraph's weight rule and directedness", {
  skip_if_not_installed("igraph")
  g <- igraph::make_graph(c(1, 2, 2, 3, 3, 1), directed = TRUE)
  expect_identical(input_of(g)$variant, 1L)
  expect_identical(input_of(g, variant = "forward")$variant, 2L)
  igraph::E(g)$weight <- c(2, 3, 4)
  expect_identical(input_of(g)$weights, c(2, 3, 4))
  expect_null(input_of(g, weights = NA)$weights)
  expect_identical(input_of(g, weights = c(9, 9, 9))$weights, c(9, 9, 9))
  expect_null(input_of(g)$vertex_names)
  # a string names an edge attribute, as for vertex weights
  igraph::E(g)$strength <- c(5, 6, 7)
  expect_identical(input_of(g, weights = "strength")$weights, c(5, 6, 7))
  expect_error(input_of(g, weights = "size"), "strength", class = "orvik_error_input")
})

test_that("sparse adjacency: symmetric is undirected, entries are weights", {
  skip_if_not_installed("Matrix")
  sym <- Matrix::sparseMatrix(i = c(1, 1, 2), j = c(2, 3, 3), x = c(2, 3, 4),
                              dims = c(3, 3), symmetric = TRUE)
  x <- input_of(sym)
  expect_identical(x$variant, 0L)
  expect_identical(x$from0, c(0L, 0L, 1L))
  expect_identical(x$to0, c(1L, 2L, 2L))
  expect_identical(x$weights, c(2, 3, 4))
  expect_null(input_of(sym, weights = NA)$weights)

  # a general matrix holding a symmetric pattern is undirected too
  x_gen <- input_of(methods::as(sym, "generalMatrix"))
  expect_identical(x_gen[c("from0", "to0", "weights", "variant")],
                   x[c("from0", "to0", "weights", "variant")])

  dir <- Matrix::sparseMatrix(i = c(2, 1, 3), j = c(1, 2, 1), x = c(1, 5, 0), dims = c(3, 3))
  y <- input_of(dir)
  expect_identical(y$variant, 1L)
  expect_identical(y$from0, c(0L, 1L))  # row-major; the stored zero is no edge
  expect_identical(y$to0, c(1L, 0L))
  expect_identical(y$weights, c(5, 1))
  expect_error(input_of(Matrix::Matrix(0, 2, 3, sparse = TRUE)), class = "orvik_error_input")

  # symmetric but for rounding: still read exactly (directed, every entry),
  # and said, since a tolerance would drop entries whose weights differ
  near <- methods::as(sym, "generalMatrix")
  near[3, 2] <- 4 + 1e-12
  expect_warning(z <- input_of(near), "directed", class = "orvik_warning_nearly_symmetric")
  expect_identical(z$variant, 1L)
  expect_length(z$from0, 6L)
  expect_no_warning(input_of(dir))
})

test_that("bad inputs are rejected with classed errors naming the argument", {
  d <- data.frame(from = c(1, 2), to = c(2, 3))
  cases <- list(
    list(quote(input_of(d, weights = c(1, Inf))), "orvik_error_weight", "weights"),
    list(quote(input_of(d, weights = c(1, NaN))), "orvik_error_weight", "weights"),
    list(quote(input_of(d, weights = 1)), "orvik_error_length", "weights"),
    list(quote(input_of(d, vertex_weights = c(1, 2))), "orvik_error_length", "vertex_weights"),
    list(quote(input_of(d, vertex_weights = c(1, NA, 1))), "orvik_error_weight", "vertex_weights"),
    list(quote(input_of(data.frame(from = c(1, NA), to = c(2, 3)))), "orvik_error_input", "NA"),
    list(quote(input_of(data.frame(from = c("a", NA), to = c("b", "c")))), "orvik_error_input", "NA"),
    list(quote(input_of(data.frame(from = "a", to = "b"), vertices = data.frame(v = "a"))),
         "orvik_error_unknown_vertex", "\"b\""),
    list(quote(input_of(3, c(1, 4), c(2, 3))), "orvik_error_vertex_id", "from"),
    list(quote(input_of(3, c(0, 1), c(2, 3))), "orvik_error_vertex_id", "1 to 3"),
    list(quote(input_of(3, c(1.5, 1), c(2, 3))), "orvik_error_vertex_id", "whole"),
    list(quote(input_of(3, c(1, 2), 3)), "orvik_error_input", "same length"),
    list(quote(input_of(-1, integer(), integer())), "orvik_error_input", "n"),
    list(quote(input_of(d, variant = "sideways")), "orvik_error_input", "variant"),
    list(quote(input_of(d, wieghts = 1)), "orvik_error_input", "wieghts"),
    list(quote(input_of(d, vertices = data.frame(v = c(1, 1, 2)))), "orvik_error_input", "unique"),
    list(quote(input_of("karate")), "orvik_error_input", "must be a graph"),
    list(quote(input_of(matrix(1:6, 2))), "orvik_error_input", "two columns"),
    list(quote(input_of(3)), "orvik_error_input", "from")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[2]])
    expect_s3_class(err, "orvik_error")
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("errors point at the user's call", {
  err <- expect_error(orvik_fit(karate, weights = rep(NA_real_, 78)), class = "orvik_error_weight")
  expect_identical(err$call[[1]], quote(orvik_fit))
})

test_that("fits, kept graphs and sweeps give back their input", {
  x <- input_of(kite)
  expect_identical(input_of(orvik_fit(kite)), x)
  expect_identical(input_of(orvik_delta(kite, k = 0)), x)
  g <- orvik_graph(kite)
  on.exit(close(g))
  expect_identical(input_of(g), x)
  expect_identical(input_of(x, variant = "directed")$variant, 1L)
  expect_error(input_of(data.frame(from = "a", to = "b"), n = 3), class = "orvik_error_input")
})
