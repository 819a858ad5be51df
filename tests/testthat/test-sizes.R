# What the machine can hold: graphs past its memory, precomputed pairs past
# their limit, weights whose effective weight overflows, and counts that size
# allocations. Each is refused up front with a classed error against the
# user's call, whatever route the graph takes.
#
# A refusal that regresses would allocate gigabytes and, with overcommit,
# bring the OOM killer when they are touched: every case that could do so
# runs in a child R under `ulimit -v`, where such an allocation fails instead.

tri <- data.frame(from = c(1, 2, 1), to = c(2, 3, 3))

# Runs `cases` (a named list of quoted calls) in a child R limited to `kb`
# of address space; returns, per case, the error's class, its call's function
# and its message, or "no error".
run_limited <- function(cases, kb = 3e6) {
  skip_if_address_space_reserved()
  child_value(function(cases) {
    suppressPackageStartupMessages(library(orvik.graph))
    tri <- data.frame(from = c(1, 2, 1), to = c(2, 3, 3))
    lapply(cases, function(expr) tryCatch({ eval(expr); list(class = "no error") },
      error = function(e) list(class = class(e), fn = deparse(conditionCall(e)[[1]]),
                               message = conditionMessage(e))))
  }, list(cases), limit_kb = kb)
}

test_that("graphs past the machine's memory are refused by every route, against the user's call", {
  skip_on_os("windows")
  skip_if_children_unwatched()
  routes <- list(
    `data frame` = quote(orvik_fit(tri, n = 1e9)),
    plain = quote(orvik_fit(2^31 - 1, from = 1, to = 2)),
    parallel = quote(orvik_fit(2^31 - 1, from = 1, to = 2, parallel = TRUE)),
    `kept graph` = quote(orvik_graph(2^31 - 1, from = 1, to = 2)),
    chunked = quote(orvik_fit_chunked(1e9, from = 1, to = 2)),
    sweep = quote(orvik_delta(2^31 - 1, from = 1, to = 2, k = 0)),
    `parallel sweep` = quote(orvik_nabla(2^31 - 1, from = 1, to = 2, k = 0, parallel = TRUE)),
    `sharded sweep` = quote(orvik_delta(1e9, from = 1, to = 2, k = 0, shards = 1)),
    shard = quote(orvik_nabla_shard(2^31 - 1, from = 1, to = 2, k = 0, shard = 1, shards = 1))
  )
  fns <- vapply(routes, function(r) as.character(r[[1]]), "")
  res <- run_limited(routes)
  for (route in names(routes)) {
    r <- res[[route]]
    expect_true("orvik_error_memory" %in% r$class, info = route)
    expect_true("rlang_error" %in% r$class, info = route)
    expect_identical(r$fn, fns[[route]], info = route)
    expect_match(r$message, "needs about [0-9.]+ GB of memory", info = route)
    expect_match(r$message, "ulimit -v", info = route)
  }
})

test_that("counts that size allocations are bounded before anything is allocated", {
  skip_on_os("windows")
  skip_if_children_unwatched()
  cases <- list(
    # 3 sets: far fewer than the shards asked for (a list of 16 GB)
    shards = quote(orvik_delta(tri, k = 1, shards = 2^31 - 1)),
    nabla_shards = quote(orvik_nabla(tri, k = 1, shards = 1e6)),
    # 200 choose 5 sets: 2^31 - 1 draws of 8 bytes each
    draws = quote(orvik_delta(200, from = 1, to = 2, k = 5, n_samples = 2^31 - 1)),
    shard_draws = quote(orvik_delta_shard(200, from = 1, to = 2, k = 5, shard = 1,
                                          shards = 2, n_samples = 2^31 - 1))
  )
  res <- run_limited(cases)
  expect_true("orvik_error_argument" %in% res$shards$class)
  expect_match(res$shards$message, "at most the number of sets")
  expect_true("orvik_error_argument" %in% res$nabla_shards$class)
  for (case in c("draws", "shard_draws")) {
    expect_true("orvik_error_memory" %in% res[[case]]$class, info = case)
    expect_match(res[[case]]$message, "draws needs about 17.2 GB", info = case)
  }
  fns <- vapply(cases, function(r) as.character(r[[1]]), "")
  expect_identical(vapply(res, `[[`, "", "fn"), fns)
})

test_that("common-neighbour pairs past their limit name the limit and the remedy", {
  skip_under_valgrind("a graph of a million edges or more: the ASan run covers it")
  # complete graph of 1,700 vertices: 1,700 choose 3 triangles give
  # 2,452,166,700 pairs
  ends <- which(upper.tri(matrix(FALSE, 1700, 1700)), arr.ind = TRUE)
  complete <- data.frame(from = ends[, 1], to = ends[, 2])
  for (route in c("orvik_fit", "orvik_graph")) {
    err <- tryCatch(do.call(route, list(complete, precompute = TRUE)), error = identity)
    expect_s3_class(err, "orvik_error_precompute")
    expect_s3_class(err, "orvik_error_memory")
    expect_identical(conditionCall(err)[[1]], as.name(route))
    expect_identical(err$pairs, 2452166700)
    expect_match(conditionMessage(err), "2,452,166,700 pairs")
    expect_match(conditionMessage(err), "2^31 - 1", fixed = TRUE)
    expect_match(conditionMessage(err), "precompute = FALSE", fixed = TRUE)
  }
  err <- tryCatch(orvik_delta(complete, k = 0, precompute = TRUE), error = identity)
  expect_s3_class(err, "orvik_error_precompute")
  expect_identical(conditionCall(err)[[1]], quote(orvik_delta))
  # the remedy builds the same graph
  g <- orvik_graph(complete, precompute = FALSE)
  expect_identical(nrow(orvik_edges(g)), nrow(complete))
  close(g)
})

test_that("a pair bound past the limit is counted exactly and the pairs are built", {
  skip_under_valgrind("a graph of a million edges or more: the ASan run covers it")
  # 50,000 parallel edges: the bound is 50,000^2 pairs, the count 0
  parallel_edges <- data.frame(from = rep(1, 5e4), to = rep(2, 5e4))
  weights <- rep_len(c(1, 2.5, 0.25), 5e4)
  with_pairs <- orvik_fit(parallel_edges, weights = weights, precompute = TRUE, max_iter = 3)
  without <- orvik_fit(parallel_edges, weights = weights, precompute = FALSE, max_iter = 3)
  expect_true(with_pairs$precompute)
  expect_identical(with_pairs$edges, without$edges)
  expect_identical(with_pairs$vertices, without$vertices)
})

test_that("weights whose effective weight overflows are refused by every route, naming the edge", {
  huge <- c(1e308, 1, 1)
  routes <- list(
    `data frame` = quote(orvik_fit(tri, weights = huge)),
    plain = quote(orvik_fit(3, from = c(1, 2, 1), to = c(2, 3, 3), weights = huge)),
    matrix = quote(orvik_fit(cbind(c(1, 2, 1), c(2, 3, 3)), weights = huge)),
    `kept graph` = quote(orvik_graph(tri, weights = huge)),
    chunked = quote(orvik_fit_chunked(tri, weights = huge)),
    sweep = quote(orvik_delta(tri, k = 1, weights = huge)),
    `sharded sweep` = quote(orvik_nabla(tri, k = 1, weights = huge, shards = 2)),
    shard = quote(orvik_delta_shard(tri, k = 1, shard = 1, shards = 2, weights = huge)),
    `refit in another variant` =
      quote(orvik_fit(orvik_fit(tri, weights = huge, variant = "forward"), variant = "undirected")),
    query = quote(orvik_query(orvik_graph(tri), from = 1, to = 3, weight = -1e308))
  )
  if (requireNamespace("igraph", quietly = TRUE)) {
    routes$igraph <- quote(orvik_fit(igraph::set_edge_attr(igraph::make_graph(c(1, 2, 2, 3, 1, 3),
                                                                              directed = FALSE),
                                                           "weight", value = huge)))
  }
  for (route in names(routes)) {
    err <- tryCatch(eval(routes[[route]]), error = identity)
    expect_s3_class(err, "orvik_error_weight")
    expect_identical(conditionCall(err)[[1]], routes[[route]][[1]], info = route)
    expect_match(conditionMessage(err), "(edge|pair) 1", info = route)
    expect_match(conditionMessage(err), "not finite", info = route)
  }
})

test_that("what a variant makes of a weight decides whether it overflows", {
  cases <- list(
    # variant, from, to, weights, refused edge (NA: accepted)
    list("undirected", c(1, 2), c(2, 3), c(1, 1e308), 2),
    list("undirected", c(1, 2), c(2, 3), c(1, 8e307), NA),
    list("directed", c(1, 2), c(2, 3), c(1e308, 1e308), NA),   # no reverse: as given
    list("directed", c(1, 2), c(2, 1), c(1e308, 1e308), 1),    # w + w'
    list("directed", c(1, 2), c(2, 1), c(1e308, -1e308), NA),  # w + w' = 0
    list("directed", c(1, 1), c(2, 1), c(1, 1e308), 2),        # self loop: 2w
    list("forward", c(1, 2), c(2, 1), c(1e308, 1e308), NA),
    list("backward", c(1, 1), c(2, 1), c(1.7e308, 1.7e308), NA)
  )
  for (case in cases) {
    info <- paste(case[[1]], paste(case[[4]], collapse = " "))
    call <- quote(orvik_fit(3, from = f, to = t, weights = w, variant = v))
    env <- list2env(list(f = case[[2]], t = case[[3]], w = case[[4]], v = case[[1]]))
    res <- tryCatch(eval(call, env), error = identity)
    if (is.na(case[[5]])) {
      expect_s3_class(res, "orvik_fit")
      expect_true(all(is.finite(res$edges$effective_weight)), info = info)
    } else {
      expect_s3_class(res, "orvik_error_weight")
      expect_match(conditionMessage(res), paste("edge", case[[5]]), info = info)
    }
  }
})

test_that("the compiled routines refuse sizes and overflowing weights for direct callers", {
  fit <- orvik.graph:::C_orvik_fit
  err <- tryCatch(.Call(fit, 2L, 0L, 1L, 1e308, NULL, 0L, 10L, 1e-9, 0L), error = identity)
  expect_match(conditionMessage(err), "^orvik_fit: weights give an effective weight that is not finite")
  # a reverse pair of the directed variant; forward keeps the weights as given
  err <- tryCatch(.Call(fit, 2L, c(0L, 1L), c(1L, 0L), c(1e308, 1e308), NULL, 1L, 10L, 1e-9, 0L),
                  error = identity)
  expect_match(conditionMessage(err), "effective weight that is not finite")
  expect_type(.Call(fit, 2L, c(0L, 1L), c(1L, 0L), c(1e308, 1e308), NULL, 2L, 10L, 1e-9, 0L), "list")
  # non-finite weights given on purpose stay the caller's choice
  expect_type(.Call(fit, 2L, 0L, 1L, Inf, NULL, 0L, 10L, 1e-9, 0L), "list")

  memory <- .Call(orvik.graph:::C_orvik_memory)
  expect_named(memory, c("available", "limit"))
  expect_true(is.na(memory$available) || memory$available > 0)
})

test_that("the memory refusal of a direct call carries its figures", {
  skip_on_os("windows")
  skip_if_children_unwatched()
  cases <- list(init = quote(.Call(orvik.graph:::C_orvik_init, .Machine$integer.max, 0L, 1L,
                                   NULL, NULL, 0L, 0L)))
  res <- run_limited(cases)
  expect_true(all(c("orvik_error_memory", "orvik_error") %in% res$init$class))
  expect_false("rlang_error" %in% res$init$class)
  expect_match(res$init$message, "^orvik_init: the graph needs about [0-9]+ bytes, more than address space left under ulimit -v")
})

test_that("print and summary refuse a bad n, orvik_sweep_sets a bad names flag", {
  fit <- orvik_fit(tri)
  d <- orvik_delta(tri, k = 1)
  cases <- list(
    list(quote(print(fit, n = "a")), "print"),
    list(quote(summary(fit, n = c(1, 2))), "summary"),
    list(quote(print(d, n = -1)), "print"),
    list(quote(print(orvik_merge_histograms(d), n = NA)), "print"),
    list(quote(orvik_sweep_sets(d, names = "a")), "orvik_sweep_sets"),
    list(quote(orvik_sweep_sets(d, names = c(TRUE, FALSE))), "orvik_sweep_sets")
  )
  for (case in cases) {
    err <- tryCatch(utils::capture.output(eval(case[[1]])), error = identity)
    expect_s3_class(err, "orvik_error_argument")
    expect_true(as.character(conditionCall(err)[[1]]) %in% c(case[[2]], paste0(case[[2]], c(".orvik_fit", ".orvik_sweep", ".orvik_histogram"))),
                info = deparse(case[[1]]))
  }
})
