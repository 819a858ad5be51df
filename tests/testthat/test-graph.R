# Persistent graphs: refits continue in place, pair queries, state tables,
# and the closed and restored states.

test_that("refits continue from the values the last one left", {
  one_shot <- orvik_fit(karate)
  g <- orvik_graph(karate)
  on.exit(close(g))
  expect_output(print(g), "open")
  expect_output(print(g), "not fitted yet")
  expect_identical(orvik_edges(g)$value, rep(1, 78))
  expect_identical(orvik_refit(g, max_iter = 3), g)
  expect_identical(g$state$last$converged, FALSE)
  orvik_refit(g)
  # the same passes in two pieces end where one fit ends
  expect_identical(orvik_edges(g), one_shot$edges)
  expect_identical(orvik_vertices(g), one_shot$vertices)
  expect_identical(g$state$passes, 22L)
  expect_output(print(g), "2 refits, 22 passes in all")
  expect_identical(as.data.frame(g, what = "vertices"), one_shot$vertices)
})

test_that("pair queries take names or 1-based ids and are vectorised", {
  g <- orvik_graph(kite)
  on.exit(close(g))
  orvik_refit(g)
  edges <- orvik_edges(g)
  expect_identical(orvik_query(g, kite$from, kite$to), edges$value)
  k <- match(c("Andre", "Beverly"), orvik_vertices(g)$vertex)
  expect_identical(orvik_query(g, k[1], k[2]), edges$value[1])
  # a non-edge gets a value of its own, depending on the weight asked for
  q <- orvik_query(g, "Andre", c("Jane", "Jane"), weight = c(1, 3))
  expect_length(q, 2)
  expect_true(all(is.finite(q)))
  expect_false(q[1] == q[2])
  expect_identical(orvik_query(g, "Andre", "Jane", weight = 3), q[2])
  expect_error(orvik_query(g, "Andre", "Zoe"), class = "orvik_error_unknown_vertex")
  expect_error(orvik_query(g, 0, 1), class = "orvik_error_vertex_id")
  expect_error(orvik_query(g, 1:3, 1:2), class = "orvik_error_input")
  expect_identical(orvik_query(g, integer(), integer()), double())
})

test_that("a closed graph says so and close() can be repeated", {
  g <- orvik_graph(kite)
  expect_null(close(g))
  expect_null(close(g))
  expect_output(print(g), "closed")
  for (use in list(function() orvik_refit(g), function() orvik_query(g, 1, 2),
                   function() orvik_edges(g), function() orvik_vertices(g))) {
    err <- expect_error(use(), class = "orvik_error_closed")
    expect_match(conditionMessage(err), "closed", fixed = TRUE)
  }
  # a fresh graph from the closed one's input
  h <- orvik_graph(g)
  on.exit(close(h))
  expect_output(print(h), "open")
})

test_that("a graph restored from a file is recognised as closed", {
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  g <- orvik_graph(kite)
  saveRDS(g, path)
  close(g)
  restored <- readRDS(path)
  expect_error(orvik_refit(restored), class = "orvik_error_closed")

  msg <- child_value(function(path) {
    g <- readRDS(path)
    c(tryCatch(orvik.graph::orvik_refit(g), orvik_error_closed = conditionMessage),
      utils::capture.output(print(g))[1])
  }, list(path))
  expect_match(msg[1], "made in another R process", fixed = TRUE)
  expect_match(msg[2], "closed", fixed = TRUE)
})

test_that("graph arguments are checked", {
  expect_error(orvik_refit(orvik_fit(kite)), class = "orvik_error_input")
  g <- orvik_graph(kite)
  on.exit(close(g))
  expect_error(orvik_refit(g, max_iter = -1), class = "orvik_error_input")
  expect_error(orvik_query(g, 1, 2, weight = Inf), class = "orvik_error_weight")
})

test_that("an interrupted refit leaves a graph that says what its values are", {
  skip_on_cran()
  seen <- child_value(function() {
    library(orvik.graph)
    n <- 300000L
    from <- rep(seq_len(n), each = 4L)
    to <- (from - 1L + rep(seq_len(4L), n)) %% n + 1L
    g <- orvik_graph(n, from, to)
    system(sprintf("(sleep 1; kill -INT %d) &", Sys.getpid()))
    caught <- tryCatch({
      orvik_refit(g, max_iter = 100000L, tol = 0)
      FALSE
    }, interrupt = function(e) TRUE)
    printed <- utils::capture.output(print(g))
    told <- tryCatch({
      orvik_query(g, 1, 2)
      FALSE
    }, orvik_message_unfitted = function(m) TRUE)
    list(caught = caught, printed = printed, told = told,
         norms = anyNA(orvik_vertices(g)$norm), values = orvik_edges(g)$value[1:3])
  }, timeout = 120)
  expect_true(seen$caught)
  expect_false(any(grepl("not fitted yet", seen$printed)))
  expect_true(any(grepl("interrupted: the values are those of its last complete pass", seen$printed)))
  expect_false(seen$told)
  expect_false(seen$norms)
  expect_false(identical(seen$values, c(1, 1, 1)))
})

test_that("a kept graph sent to a future worker says it lives in the process that made it", {
  skip_on_cran()
  skip_if_not_installed("future")
  # one worker would be sequential, in this very process
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  g <- orvik_graph(kite)
  on.exit(close(g), add = TRUE)
  f <- future::future(tryCatch(orvik.graph::orvik_refit(g),
                               orvik_error_closed = function(e) conditionMessage(e)),
                      seed = NULL)
  msg <- future::value(f)
  expect_type(msg, "character")
  expect_match(msg, "made in another R process", fixed = TRUE)
  expect_match(msg, "worker", fixed = TRUE)
  # what it says to do works on the worker
  f <- future::future(nrow(orvik.graph::orvik_edges(orvik.graph::orvik_refit(orvik.graph::orvik_graph(g)))))
  expect_identical(future::value(f), 18L)
})

test_that("bad query pairs are named as pairs of the graph, not as edges", {
  g <- orvik_graph(kite)
  on.exit(close(g))
  cases <- list(
    list(from = "Andre", to = c("Carol", "Zed"), says = c("the graph does not have", "pair 2"),
         class = "orvik_error_unknown_vertex"),
    list(from = "Andre", to = NA_character_, says = "Pair 1 has", class = "orvik_error_input"),
    list(from = 1, to = 11, says = c("from 1 to 10", "Pair 1 has"), class = "orvik_error_vertex_id")
  )
  for (case in cases) {
    err <- expect_error(orvik_query(g, case$from, case$to), class = case$class)
    for (words in case$says) expect_match(conditionMessage(err), words, fixed = TRUE)
    expect_no_match(conditionMessage(err), "edge|`the graph")
  }
})
