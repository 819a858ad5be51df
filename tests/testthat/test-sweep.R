# Sweeps through orvik_delta() and orvik_nabla(): one normalised object
# whatever ran them, rows that mean what they say, and counts from the
# library.

drop_vertex <- function(edges, v) edges[edges$from != v & edges$to != v, ]

test_that("a Delta row is the fit of the graph without its deletion set", {
  d <- orvik_delta(karate, k = 1, keep_multisets = TRUE)
  expect_s3_class(d, "orvik_sweep")
  expect_identical(d$total, 34)
  expect_identical(dim(d$multisets), c(34L, 78L))
  for (v in c(1, 17, 34)) {
    survives <- karate$from != v & karate$to != v
    rest <- karate[survives, ]
    # renumber the surviving vertices 1..33 in order
    ids <- setdiff(1:34, v)
    refit <- orvik_fit(33, match(rest$from, ids), match(rest$to, ids))
    expect_identical(unname(d$multisets[v, survives]), refit$edges$value, info = v)
    expect_true(all(is.nan(d$multisets[v, !survives])))
  }
  # the histogram counts every value of every row
  expect_identical(sum(d$histogram$count), sum(!is.na(d$multisets)) + 0)
})

test_that("a Nabla row is the fit with position weights on its tuple", {
  nb <- orvik_nabla(kite, k = 2, keep_multisets = TRUE)
  expect_identical(nb$total, 90)
  sets <- orvik_sweep_sets(nb, names = FALSE)
  for (r in c(1, 45, 90)) {
    vw <- rep(1, 10)
    vw[sets[r, ]] <- sqrt(c(2, 3))
    expect_identical(unname(nb$multisets[r, ]), orvik_fit(kite, vertex_weights = vw)$edges$value,
                     info = r)
  }
})

test_that("serial, parallel and sharded sweeps give one identical object", {
  for (sweep in list(orvik_delta, orvik_nabla)) {
    serial <- sweep(kite, k = 2, keep_multisets = TRUE)
    parallel <- sweep(kite, k = 2, keep_multisets = TRUE, parallel = TRUE)
    sharded <- sweep(kite, k = 2, keep_multisets = TRUE, shards = 3)
    for (other in list(parallel, sharded)) {
      expect_identical(other$histogram, serial$histogram)
      expect_identical(other$multisets, serial$multisets)
      expect_identical(other$total, serial$total)
    }
    bare <- sweep(kite, k = 2)
    expect_null(bare$multisets)
    expect_identical(bare$histogram, serial$histogram)
    expect_identical(bare$total, serial$total)
    expect_identical(sweep(kite, k = 2, parallel = TRUE)$total, serial$total)
  }
})

test_that("parallel sweeps match serial ones at other thread counts", {
  res <- child_value(function() {
    s <- orvik.graph::orvik_delta(orvik.graph::karate, k = 1, keep_multisets = TRUE)
    p <- orvik.graph::orvik_delta(orvik.graph::karate, k = 1, keep_multisets = TRUE,
                                  parallel = TRUE)
    identical(s$histogram, p$histogram) && identical(s$multisets, p$multisets)
  }, env = c(OMP_NUM_THREADS = "3"))
  expect_true(res)
})

test_that("histograms are classed data frames, never NULL", {
  for (parallel in c(FALSE, TRUE)) {
    off <- orvik_delta(kite, k = 1, histogram = FALSE, keep_multisets = TRUE,
                       parallel = parallel)
    expect_s3_class(off$histogram, c("orvik_histogram", "data.frame"))
    expect_identical(nrow(off$histogram), 0L)
    expect_identical(names(off$histogram), c("value", "count"))
    expect_identical(dim(off$multisets), c(10L, 18L))
    on <- orvik_delta(kite, k = 1, parallel = parallel)
    expect_type(on$histogram$count, "double")
    expect_false(is.unsorted(on$histogram$value))
  }
})

test_that("edge cases of k and of the graph", {
  for (parallel in c(FALSE, TRUE)) {
    info <- paste("parallel:", parallel)
    zero <- orvik_delta(kite, k = 0, keep_multisets = TRUE, parallel = parallel)
    expect_identical(zero$total, 1, info = info)
    expect_identical(unname(zero$multisets[1, ]), orvik_fit(kite)$edges$value, info = info)
    expect_warning(big <- orvik_delta(kite, k = 11, keep_multisets = TRUE, parallel = parallel),
                   class = "orvik_warning_empty_sweep")
    expect_identical(big$total, 0, info = info)
    expect_identical(dim(big$multisets), c(0L, 18L), info = info)
    expect_identical(nrow(big$histogram), 0L, info = info)
    edgeless <- orvik_nabla(4, integer(), integer(), k = 2, keep_multisets = TRUE,
                            parallel = parallel)
    expect_identical(edgeless$total, 12, info = info)
    expect_identical(dim(edgeless$multisets), c(12L, 0L), info = info)
  }
  expect_warning(none <- orvik_nabla(kite, k = 11), "no tuples", class = "orvik_warning_empty_sweep")
  expect_identical(none$total, 0)
  expect_no_warning(orvik_nabla(kite, k = 10, n_samples = 1))
  expect_identical(orvik_nabla(kite, k = 3)$total, 720)
  expect_identical(orvik_delta(kite, k = 5)$total, 252)
})

test_that("vertex weights: refused when given to a sweep with k >= 1, noted once when the graph carries them", {
  w <- seq(0.5, 5, length.out = 10)
  unweighted <- list(delta = orvik_delta(kite, k = 1), nabla = orvik_nabla(kite, k = 1))
  for (kind in names(unweighted)) {
    sweep <- if (kind == "delta") orvik_delta else orvik_nabla
    for (k in 1:2) {
      err <- expect_error(sweep(kite, k = k, vertex_weights = w),
                          class = "orvik_error_vertex_weights", info = kind)
      expect_s3_class(err, "orvik_error_argument")
      expect_match(conditionMessage(err), "no effect", info = kind)
      expect_match(conditionMessage(err), "weight 1", info = kind)
    }
    shard <- if (kind == "delta") orvik_delta_shard else orvik_nabla_shard
    expect_error(shard(kite, k = 1, shard = 1, shards = 2, vertex_weights = w),
                 class = "orvik_error_vertex_weights", info = kind)
    # NA says "no vertex weights": nothing to refuse or note
    expect_no_condition(sweep(kite, k = 1, vertex_weights = NA))
    # k = 0 refits the source graph with its weights
    zero <- sweep(kite, k = 0, vertex_weights = w, keep_multisets = TRUE)
    expect_identical(unname(zero$multisets[1, ]), orvik_fit(kite, vertex_weights = w)$edges$value)
  }
  notes <- orvik.graph:::notes_given
  rm(list = ls(notes), envir = notes)
  carried <- orvik_fit(kite, vertex_weights = w)
  expect_message(d <- orvik_delta(carried, k = 1), "take no part", class = "orvik_message_vertex_weights")
  expect_identical(d$histogram, unweighted$delta$histogram)
  expect_no_message(n <- orvik_nabla(carried, k = 1))
  expect_identical(n$histogram, unweighted$nabla$histogram)
  skip_if_not_installed("igraph")
  rm(list = ls(notes), envir = notes)
  g <- igraph::graph_from_data_frame(kite, directed = FALSE)
  g <- igraph::set_vertex_attr(g, "weight", value = 2)
  expect_message(orvik_delta(g, k = 1), class = "orvik_message_vertex_weights")
  expect_no_message(orvik_delta(g, k = 1))
  expect_error(orvik_delta(g, k = 1, vertex_weights = "weight"), class = "orvik_error_vertex_weights")
})

test_that("sampling fits at most n_samples sets, by seed", {
  a <- orvik_delta(karate, k = 2, n_samples = 5, seed = 7, keep_multisets = TRUE)
  expect_identical(a$total, 561)
  fitted <- which(rowSums(!is.na(a$multisets)) > 0)
  expect_lte(length(fitted), 5)
  expect_gte(length(fitted), 1)
  b <- orvik_delta(karate, k = 2, n_samples = 5, seed = 7, keep_multisets = TRUE)
  expect_identical(b$multisets, a$multisets)
  expect_output(print(a), "5 draws, seed 7")
})

test_that("sweep arguments are checked", {
  expect_error(orvik_delta(kite, k = -1), class = "orvik_error_input")
  expect_error(orvik_delta(kite, k = 1.5), class = "orvik_error_input")
  expect_error(orvik_nabla(kite, n_samples = -1), class = "orvik_error_input")
  expect_error(orvik_delta(kite, shards = 2, parallel = TRUE), class = "orvik_error_input")
  expect_error(orvik_delta(kite, histogram = NA), class = "orvik_error_input")
})

test_that("sets and tuples are listed in enumeration order", {
  d <- orvik_delta(4, integer(), integer(), k = 2)
  expect_identical(orvik_sweep_sets(d),
                   matrix(c(1L, 2L, 1L, 3L, 1L, 4L, 2L, 3L, 2L, 4L, 3L, 4L), ncol = 2, byrow = TRUE))
  nb <- orvik_nabla(3, integer(), integer(), k = 2)
  expect_identical(orvik_sweep_sets(nb),
                   matrix(c(1L, 2L, 1L, 3L, 2L, 1L, 2L, 3L, 3L, 1L, 3L, 2L), ncol = 2, byrow = TRUE))

  big <- orvik_delta(9, integer(), integer(), k = 4)
  expect_identical(orvik_sweep_sets(big), t(utils::combn(9L, 4L)))
  expect_identical(orvik_sweep_sets(big, rows = c(126, 1, 60)),
                   orvik_sweep_sets(big)[c(126, 1, 60), ])

  tuples <- orvik_nabla(5, integer(), integer(), k = 3)
  grid <- as.matrix(expand.grid(c = 1:5, b = 1:5, a = 1:5)[, 3:1])
  distinct <- grid[apply(grid, 1, function(r) !anyDuplicated(r)), ]
  dimnames(distinct) <- NULL
  storage.mode(distinct) <- "integer"
  expect_identical(orvik_sweep_sets(tuples), distinct)
  expect_identical(orvik_sweep_sets(tuples, rows = 37), distinct[37, , drop = FALSE])

  named <- orvik_sweep_sets(orvik_delta(kite, k = 1), rows = 10)
  expect_identical(named, matrix("Jane"))
  expect_error(orvik_sweep_sets(big, rows = 127), class = "orvik_error_input")
})

test_that("print and plot", {
  d <- orvik_delta(kite, k = 1, keep_multisets = TRUE)
  expect_output(print(d), "Delta sweep, k = 1: 10 deletion sets")
  expect_output(print(orvik_nabla(kite, k = 1)), "multisets: not kept")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(d), d)
  expect_identical(plot(d, log = TRUE), d)
  empty <- suppressWarnings(orvik_delta(kite, k = 11))
  expect_identical(plot(empty), empty)
  expect_identical(as.data.frame(d), as.data.frame(unclass(d$histogram)))
})

test_that("printed sweeps", {
  expect_snapshot(print(orvik_delta(kite, k = 1, keep_multisets = TRUE)))
})

test_that("a count past 64 bits is refused, not reported as an empty sweep", {
  # 30!/10! nabla tuples and C(70, 35) deletion sets both exceed 2^63 - 1;
  # the library then sweeps nothing and reports -1.
  path30 <- data.frame(from = 1:29, to = 2:30)
  path70 <- data.frame(from = 1:69, to = 2:70)
  cases <- list(
    function() orvik_nabla(path30, k = 20, max_iter = 1L),
    function() orvik_nabla(path30, k = 20, max_iter = 1L, parallel = TRUE),
    function() orvik_nabla(path30, k = 20, max_iter = 1L, shards = 2),
    function() orvik_delta(path70, k = 35, max_iter = 1L, n_samples = 2),
    function() orvik_delta_shard(path70, k = 35, shard = 1, shards = 2, max_iter = 1L)
  )
  for (i in seq_along(cases)) {
    expect_error(cases[[i]](), "64-bit count", class = "orvik_error_argument", info = i)
  }
})
