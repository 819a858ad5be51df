# igraph and tidygraph graphs as inputs and outputs: the verbs give what
# orvik_fit() gives on the same graph, in E(g) order, and both routes to
# vertex weights (igraph attribute, vertices data frame) agree.

weighted_zachary <- function() {
  g <- igraph::make_graph("Zachary")
  igraph::V(g)$name <- paste0("v", seq_len(igraph::vcount(g)))
  igraph::V(g)$weight <- seq(0.5, 2, length.out = igraph::vcount(g))
  igraph::V(g)$size <- rep(c(1, 3), length.out = igraph::vcount(g))
  igraph::E(g)$weight <- rep(c(1, 2, 0.5), length.out = igraph::ecount(g))
  g
}

test_that("vertex weights of an igraph graph follow igraph's convention", {
  skip_if_not_installed("igraph")
  g <- weighted_zachary()
  frame <- igraph::as_data_frame(g, what = "both")
  cases <- list(
    list(args = list(), vertex = "weight"),
    list(args = list(vertex_weights = "size"), vertex = "size"),
    list(args = list(vertex_weights = NA), vertex = NULL),
    list(args = list(vertex_weights = rep(2, 34)), vertex = "two")
  )
  frame$vertices$two <- 2
  for (case in cases) {
    via_igraph <- do.call(orvik_fit, c(list(g), case$args))
    vertices <- frame$vertices
    via_frame <- orvik_fit(frame$edges, vertices = vertices,
                           vertex_weights = if (is.null(case$vertex)) NA else case$vertex)
    expect_identical(via_igraph$edges$value, via_frame$edges$value)
    expect_identical(via_igraph$vertices$norm, via_frame$vertices$norm)
  }
  expect_false(identical(orvik_fit(g)$edges$value, orvik_fit(g, vertex_weights = NA)$edges$value))
  expect_error(orvik_fit(g, vertex_weights = "nope"), class = "orvik_error_input")
})

test_that("orvik_edge_values() and orvik_annotate() align with E(g) and V(g)", {
  skip_if_not_installed("igraph")
  g <- weighted_zachary()
  # reorder the edges so that E(g) order differs from any sorted order
  g <- igraph::permute(g, rev(seq_len(igraph::vcount(g))))
  fit <- orvik_fit(g)
  expect_identical(orvik_edge_values(g), fit$edges$value)
  ends <- igraph::ends(g, igraph::E(g))
  expect_identical(fit$edges$from, ends[, 1])
  expect_identical(fit$edges$to, ends[, 2])
  a <- orvik_annotate(g, weights = NA)
  expect_identical(igraph::E(a)$orvik, orvik_fit(g, weights = NA)$edges$value)
  expect_identical(igraph::V(a)$orvik_norm, orvik_fit(g, weights = NA)$vertices$norm)
  b <- orvik_annotate(g, edge_attr = "sim", vertex_attr = "nrm")
  expect_identical(igraph::E(b)$sim, fit$edges$value)
  expect_identical(igraph::V(b)$nrm, fit$vertices$norm)
  expect_error(orvik_annotate(karate), class = "orvik_error_input")
  expect_error(orvik_annotate(g, edge_attr = NA), class = "orvik_error_input")
  d <- igraph::make_graph(c(1, 2, 2, 3, 3, 1, 2, 1), directed = TRUE)
  expect_identical(orvik_edge_values(d), orvik_fit(d)$edges$value)
  expect_identical(orvik_fit(d)$variant, "directed")
})

test_that("orvik_edge_value() works inside tidygraph's mutate() on edges", {
  skip_if_not_installed("tidygraph")
  g <- weighted_zachary()
  tg <- tidygraph::as_tbl_graph(g)
  out <- tidygraph::mutate(tidygraph::activate(tg, "edges"), orvik = orvik_edge_value(),
                       plain = orvik_edge_value(weights = NA))
  edges <- tibble::as_tibble(out)
  expect_identical(edges$orvik, orvik_fit(g)$edges$value)
  expect_identical(edges$plain, orvik_fit(g, weights = NA)$edges$value)
  expect_error(tidygraph::mutate(tidygraph::activate(tg, "nodes"), x = orvik_edge_value()),
               class = "orvik_error_input")
  expect_error(orvik_edge_value(), class = "orvik_error_input")
  a <- orvik_annotate(tg)
  expect_s3_class(a, "tbl_graph")
  expect_identical(tibble::as_tibble(tidygraph::activate(a, "edges"))$orvik, orvik_fit(g)$edges$value)
})

test_that("orvik_vertex_norm() works inside tidygraph's mutate() on nodes", {
  skip_if_not_installed("tidygraph")
  g <- weighted_zachary()
  tg <- tidygraph::as_tbl_graph(g)
  # nodes reordered by a tidygraph verb before the fit: norms follow them
  tg <- tidygraph::arrange(tidygraph::activate(tg, "nodes"), -weight)
  out <- tidygraph::mutate(tg, norm = orvik_vertex_norm(), plain = orvik_vertex_norm(weights = NA))
  nodes <- tibble::as_tibble(out)
  arranged <- igraph::as.igraph(tg)
  expect_identical(igraph::V(arranged)$name[[1L]], "v34")
  expect_identical(nodes$norm, orvik_fit(arranged)$vertices$norm)
  expect_identical(nodes$plain, orvik_fit(arranged, weights = NA)$vertices$norm)
  expect_identical(nodes$norm, igraph::V(orvik_annotate(arranged))$orvik_norm)
  expect_error(tidygraph::mutate(tidygraph::activate(tg, "edges"), x = orvik_vertex_norm()),
               class = "orvik_error_input")
  expect_error(orvik_vertex_norm(), class = "orvik_error_input")
})

test_that("edge lists use from and to columns wherever they stand", {
  ids <- data.frame(id = c(10, 20, 30), from = c(1, 2, 3), to = c(2, 3, 1))
  named <- data.frame(w = 1:3, to = c("b", "c", "a"), from = c("a", "b", "c"))
  plain <- data.frame(a = c(1, 2, 3), b = c(2, 3, 1))
  triangle <- orvik_fit(3, from = c(1, 2, 3), to = c(2, 3, 1))$edges$value
  expect_identical(orvik_fit(ids)$edges$value, triangle)
  expect_identical(orvik_fit(ids)$edges$from, c(1L, 2L, 3L))
  expect_identical(orvik_fit(named)$edges$from, c("a", "b", "c"))
  expect_identical(orvik_fit(named)$edges$to, c("b", "c", "a"))
  expect_identical(orvik_fit(plain)$edges$value, triangle)
  # only one of the two names: the first two columns, as before
  half <- data.frame(from = c(1, 2, 3), x = c(2, 3, 1))
  expect_identical(orvik_fit(half)$edges$value, triangle)
  expect_error(orvik_fit(data.frame(id = 1, from = 1, to = 5), n = 3),
               class = "orvik_error_vertex_id")
  expect_snapshot(orvik_fit(data.frame(id = 1, from = 1, to = NA)), error = TRUE)
})

test_that("endpoint columns: source/target by name, no mix of ids and names, no attribute column", {
  abc <- orvik_fit(data.frame(from = c("a", "b", "c", "a"), to = c("b", "c", "a", "d")))
  by_name <- list(
    data.frame(id = 1:4, source = c("a", "b", "c", "a"), target = c("b", "c", "a", "d")),
    data.frame(target = c("b", "c", "a", "d"), year = 2001:2004, source = c("a", "b", "c", "a"))
  )
  for (x in by_name) {
    fit <- orvik_fit(x)
    expect_identical(fit$edges[c("from", "to", "value")], abc$edges[c("from", "to", "value")])
  }
  refused <- list(
    mixed = data.frame(a = 1:3, b = c("x", "y", "z")),
    mixed_factor = data.frame(a = factor(c("x", "y", "z")), b = c(2, 3, 1)),
    year_first = data.frame(year = c(2001, 2002, 2003), a = c(1, 2, 3), b = c(2, 3, 1)),
    weight_second = data.frame(a = c(1, 2, 3), weight = c(2, 3, 1), b = c(2, 3, 1))
  )
  for (case in names(refused)) {
    err <- expect_error(orvik_fit(refused[[case]]), class = "orvik_error_columns", info = case)
    expect_s3_class(err, "orvik_error_input")
  }
  expect_match(conditionMessage(expect_error(orvik_fit(refused$year_first))), "year")
})

test_that("tibble in, tibble out", {
  skip_if_not_installed("tibble")
  e <- tibble::tibble(from = c("a", "b", "c"), to = c("b", "c", "a"))
  fit <- orvik_fit(e)
  expect_s3_class(fit$edges, "tbl_df")
  expect_s3_class(fit$vertices, "tbl_df")
  expect_identical(as.data.frame(fit$edges), orvik_fit(as.data.frame(e))$edges)
  g <- orvik_graph(e)
  expect_s3_class(orvik_edges(g), "tbl_df")
  close(g)
  expect_false(inherits(orvik_fit(as.data.frame(e))$edges, "tbl_df"))
  expect_false(inherits(orvik_fit(karate)$edges, "tbl_df"))
})
