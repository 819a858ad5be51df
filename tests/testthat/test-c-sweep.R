# The serial sweep routines C_delta_orvik_fit and C_nabla_orvik_fit: the
# histogram data frame, the count x m multisets matrix and the count.

c_sweep <- function(kind, g, k, keep = 1L, hist = 1L, n_samples = 0L,
                    seed = 1L, max_iterations = 200L, epsilon = 1e-9,
                    variant = 0L, vertex_weights = NULL) {
  fn <- switch(kind, delta = orvik.graph:::C_delta_orvik_fit,
               nabla = orvik.graph:::C_nabla_orvik_fit)
  .Call(fn, g$n, g$s, g$t, g$w, vertex_weights, k, variant, max_iterations,
        epsilon, n_samples, seed, 0L, keep, hist)
}

c_fit_values <- function(g, max_iterations = 200L, epsilon = 1e-9) {
  .Call(orvik.graph:::C_orvik_fit, g$n, g$s, g$t, g$w, NULL, 0L,
        max_iterations, epsilon, 0L)$edge_orvik
}

complete_graph <- function(n) {
  pairs <- utils::combn(n, 2) - 1L
  list(n = as.integer(n), s = as.integer(pairs[1, ]), t = as.integer(pairs[2, ]),
       w = NULL)
}
path3 <- list(n = 3L, s = c(0L, 1L), t = c(1L, 2L), w = NULL)
weighted <- list(n = 6L, s = c(0L, 0L, 1L, 1L, 2L, 3L, 4L, 2L),
                 t = c(1L, 2L, 2L, 3L, 3L, 4L, 5L, 5L),
                 w = c(1, 2, 0.5, 1, 3, 1, 2, 1))

# The exact histogram of the values of a matrix, NaN left out.
histogram_of <- function(values) {
  values <- values[!is.nan(values)]
  keys <- sort(unique(values))
  list(value = keys, count = as.double(tabulate(match(values, keys), length(keys))))
}

expect_histogram_frame <- function(h, n_rows) {
  expect_identical(class(h), "data.frame")
  expect_identical(names(h), c("value", "count"))
  expect_true(is.double(h$value) && is.double(h$count))
  expect_identical(.row_names_info(h, 0L), c(NA_integer_, -as.integer(n_rows)))
}

test_that("a delta sweep over a path gives the known rows", {
  r <- c_sweep("delta", path3, 1L)
  expect_identical(names(r), c("histogram", "multisets", "num_subgraphs"))
  expect_identical(r$num_subgraphs, 3L)
  v <- c_fit_values(list(n = 2L, s = 0L, t = 1L))
  expected <- matrix(c(NaN, NaN, v, v, NaN, NaN), nrow = 3, ncol = 2)
  expect_identical(r$multisets, expected)
  expect_histogram_frame(r$histogram, 1L)
  expect_identical(r$histogram$value, v)
  expect_identical(r$histogram$count, 2)
})

test_that("the histogram counts exactly the values of the matrix", {
  for (kind in c("delta", "nabla")) {
    for (k in 1:2) {
      r <- c_sweep(kind, weighted, k)
      total <- if (kind == "delta") choose(6, k) else factorial(6) / factorial(6 - k)
      expect_identical(dim(r$multisets), as.integer(c(total, 8)))
      expected <- histogram_of(r$multisets)
      expect_identical(r$histogram$value, expected$value, info = paste(kind, k))
      expect_identical(r$histogram$count, expected$count, info = paste(kind, k))
      expect_histogram_frame(r[[1]], length(expected$value))
    }
  }
})

test_that("the flags choose the layout", {
  for (kind in c("delta", "nabla")) {
    full <- c_sweep(kind, weighted, 1L)
    count_name <- if (kind == "delta") "num_subgraphs" else "num_tuples"
    cases <- list(
      list(keep = 0L, hist = 0L, names = "histogram", rows = 0L),
      list(keep = 0L, hist = 1L, names = "histogram", rows = nrow(full$histogram)),
      list(keep = 1L, hist = 0L, names = c("histogram", "multisets", count_name),
           rows = 0L)
    )
    for (case in cases) {
      r <- c_sweep(kind, weighted, 1L, keep = case$keep, hist = case$hist)
      info <- paste(kind, case$keep, case$hist)
      expect_identical(names(r), case$names, info = info)
      expect_histogram_frame(r$histogram, case$rows)
      if (case$hist == 1L) expect_identical(r$histogram, full$histogram, info = info)
      if (case$keep == 1L) {
        expect_identical(r$multisets, full$multisets, info = info)
        expect_identical(r[[3]], full[[3]], info = info)
      }
    }
  }
})

test_that("k = 0 refits the whole graph as the one row", {
  values <- c_fit_values(weighted)
  for (kind in c("delta", "nabla")) {
    r <- c_sweep(kind, weighted, 0L)
    expect_identical(r[[3]], 1L)
    expect_identical(r$multisets, matrix(values, nrow = 1))
    expect_identical(sum(r$histogram$count), 8)
  }
})

test_that("counts without sets give an empty matrix", {
  cases <- list(
    list(kind = "delta", k = 7L, count = 0L), list(kind = "delta", k = -1L, count = 0L),
    list(kind = "nabla", k = 7L, count = 0L), list(kind = "nabla", k = -1L, count = 0L)
  )
  for (case in cases) {
    r <- c_sweep(case$kind, weighted, case$k)
    info <- paste(case$kind, case$k)
    expect_identical(r[[3]], case$count, info = info)
    expect_identical(r$multisets, matrix(double(), 0, 0), info = info)
    expect_histogram_frame(r$histogram, 0L)
  }
  # deleting every vertex leaves one set whose row has no value
  all_gone <- c_sweep("delta", weighted, 6L)
  expect_identical(all_gone$num_subgraphs, 1L)
  expect_identical(dim(all_gone$multisets), c(1L, 8L))
  expect_true(all(is.nan(all_gone$multisets)))
  # the nabla sweep fits every ordering for k = n
  every <- c_sweep("nabla", list(n = 3L, s = c(0L, 1L), t = c(1L, 2L), w = NULL), 3L)
  expect_identical(every$num_tuples, 6L)
  expect_false(anyNA(every$multisets))
})

test_that("sampled sweeps fill only the drawn rows", {
  # 10 deletion sets of K5, seed 1, 6 draws: stride positions 2, 5 and 9
  r <- c_sweep("delta", complete_graph(5L), 2L, n_samples = 6L, seed = 1L)
  filled <- which(rowSums(!is.nan(r$multisets)) > 0)
  expect_identical(filled, c(3L, 6L, 10L))
  expect_identical(r$num_subgraphs, 10L)
  # 12 tuples of 4 vertices, seed 1, 4 draws: tuple indices 2, 3 and 7
  r <- c_sweep("nabla", complete_graph(4L), 2L, n_samples = 4L, seed = 1L)
  filled <- which(rowSums(!is.nan(r$multisets)) > 0)
  expect_identical(filled, c(3L, 4L, 8L))
  expect_identical(sum(r$histogram$count), 3 * 6)
  # a sample as large as the class processes every set
  expect_identical(c_sweep("delta", complete_graph(5L), 2L, n_samples = 10L),
                   c_sweep("delta", complete_graph(5L), 2L))
})

test_that("nabla tuples of length one add n times m values", {
  r <- c_sweep("nabla", weighted, 1L, keep = 0L)
  expect_identical(sum(r$histogram$count), 6 * 8)
})

test_that("the source graph's vertex weights do not reach the sweeps", {
  vw <- c(2, 1, 3, 1, 5, 1)
  for (kind in c("delta", "nabla")) {
    expect_identical(c_sweep(kind, weighted, 1L, vertex_weights = vw),
                     c_sweep(kind, weighted, 1L), info = kind)
  }
})

test_that("results past R's limits are refused before the sweep runs", {
  # 2000 choose 3 sets of 2 edges: more than 2^31 - 1 values
  big <- list(n = 2000L, s = c(0L, 1L), t = c(1L, 2L), w = NULL)
  expect_error(c_sweep("delta", big, 3L),
               "orvik_delta_fit: multisets would hold more than 2^31 - 1 values",
               fixed = TRUE)
  # 2000 * 1999 * 1998 tuples do not fit R's integer count
  expect_error(c_sweep("nabla", big, 3L),
               "orvik_nabla_fit: number of tuples exceeds R's integer range", fixed = TRUE)
  expect_error(c_sweep("delta", list(n = 3000L, s = 0L, t = 1L, w = NULL), 3L),
               "orvik_delta_fit: number of subgraphs exceeds R's integer range",
               fixed = TRUE)
  # 100 choose 50 and 100! / 50! leave the 64-bit range
  expect_error(c_sweep("delta", list(n = 100L, s = 0L, t = 1L, w = NULL), 50L),
               "orvik_delta_fit: number of subgraphs exceeds the 64-bit range",
               fixed = TRUE)
  expect_error(c_sweep("nabla", list(n = 100L, s = 0L, t = 1L, w = NULL), 50L),
               "orvik_nabla_fit: number of tuples exceeds the 64-bit range",
               fixed = TRUE)
})

c_count <- function(kind, n, k) .Call(orvik.graph:::C_orvik_sweep_count, kind, n, k)

test_that("the set count is the count the sweeps report, sampled or not", {
  cases <- expand.grid(n = c(0L, 1L, 2L, 5L, 7L), k = c(0L, 1L, 2L, 3L, 5L, 7L, 8L))
  for (kind in c("delta", "nabla")) {
    for (i in seq_len(nrow(cases))) {
      n <- cases$n[[i]]
      k <- cases$k[[i]]
      edgeless <- list(n = n, s = integer(), t = integer(), w = NULL)
      info <- paste(kind, n, k)
      reported <- c_sweep(kind, edgeless, k, hist = 0L)[[3]]
      expect_identical(c_count(kind, n, k), as.double(reported), info = info)
      sampled <- c_sweep(kind, edgeless, k, hist = 0L, n_samples = 2L, seed = 5L)[[3]]
      expect_identical(c_count(kind, n, k), as.double(sampled), info = info)
    }
  }
  expect_identical(c_count("delta", 34L, 10L), 131128140)
  expect_identical(c_count("nabla", 34L, 5L), 34 * 33 * 32 * 31 * 30)
  # past 2^31 - 1, where the serial routines cannot report it
  expect_identical(c_count("delta", 3000L, 3L), choose(3000, 3))
  expect_identical(c_count("delta", 5L, -1L), 0)
  expect_identical(c_count("nabla", 5L, -1L), 0)
  expect_identical(c_count("delta", 100L, 50L), -1)
  expect_identical(c_count("nabla", 100L, 50L), -1)
})

test_that("the set count refuses what is not a kind, a vertex count or a size", {
  cases <- list(
    list("both", 3L, 1L, "kind must be \"delta\" or \"nabla\""),
    list(NA_character_, 3L, 1L, "kind must be \"delta\" or \"nabla\""),
    list(c("delta", "nabla"), 3L, 1L, "kind must be \"delta\" or \"nabla\""),
    list(1L, 3L, 1L, "kind must be \"delta\" or \"nabla\""),
    list("delta", 3, 1L, "n_vertices must be an integer vector"),
    list("delta", -1L, 1L, "n_vertices must not be negative"),
    list("nabla", NA_integer_, 1L, "n_vertices must not be negative"),
    list("nabla", 3L, 1, "k must be an integer vector"),
    list("nabla", 3L, integer(), "k has length 0")
  )
  for (case in cases) {
    expect_error(c_count(case[[1]], case[[2]], case[[3]]),
                 paste0("orvik_sweep_count: ", case[[4]]), fixed = TRUE,
                 info = case[[4]])
  }
})
