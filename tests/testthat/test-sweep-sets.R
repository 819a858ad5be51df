# orvik_sweep_sets(): the sets and tuples behind a sweep's rows, at the
# cost of the rows listed (never rows x vertices), with sizes refused by
# class and empty listings that keep their k columns.

# The next k-subset of 1..n in lexicographic order, and the next ordered
# k-tuple of distinct vertices: what rank r + 1 must give after rank r.
next_subset <- function(s, n) {
  k <- length(s)
  i <- max(which(s < n - k + seq_len(k)))
  s[i:k] <- s[i] + seq_len(k - i + 1L)
  s
}

next_tuple <- function(t, n) {
  k <- length(t)
  for (i in rev(seq_len(k))) {
    free <- setdiff(seq_len(n), t[seq_len(i - 1L)])
    later <- free[free > t[i]]
    if (length(later)) {
      rest <- setdiff(free, later[1L])
      return(c(t[seq_len(i - 1L)], later[1L], utils::head(rest, k - i)))
    }
  }
  stop("no next tuple")
}

test_that("consecutive ranks give lexicographic successors on large graphs", {
  cases <- list(
    list(kind = "delta", n = 60, k = 50, next_of = next_subset),
    list(kind = "delta", n = 400, k = 3, next_of = next_subset),
    list(kind = "nabla", n = 300, k = 3, next_of = next_tuple),
    list(kind = "nabla", n = 12, k = 12, next_of = next_tuple)
  )
  for (case in cases) {
    # a sweep object without running it: only kind, n, k and total matter here
    x <- structure(list(kind = case$kind, k = as.integer(case$k), n = case$n,
                        total = orvik.graph:::count_sets(case$kind, case$n, case$k),
                        input = list(n = case$n)), class = "orvik_sweep")
    total <- x$total
    starts <- unique(c(1, 2, floor(total / 3), floor(total / 2), total - 1))
    sets <- orvik_sweep_sets(x, rows = c(starts, starts + 1))
    half <- length(starts)
    for (i in seq_len(half)) {
      expect_identical(as.integer(case$next_of(sets[i, ], case$n)), sets[half + i, ],
                       info = sprintf("n = %d, k = %d, row %.0f", case$n, case$k, starts[i]))
    }
    expect_identical(sets[1L, ], seq_len(case$k))
    last <- orvik_sweep_sets(x, rows = total)
    expect_identical(last[1L, ], if (x$kind == "delta") as.integer(case$n - case$k + seq_len(case$k))
                     else as.integer(case$n - seq_len(case$k) + 1L))
  }
})

test_that("listing every tuple of a large Nabla sweep costs its rows, not rows x vertices", {
  skip_on_cran()
  # 12,000 x 12,000 logicals alone would be 576 MB; the limit is far below
  res <- child_value(function() {
    nb <- orvik.graph::orvik_nabla(12000, integer(), integer(), k = 1)
    started <- proc.time()[["elapsed"]]
    sets <- orvik.graph::orvik_sweep_sets(nb, rows = seq_len(12000))
    list(seconds = proc.time()[["elapsed"]] - started, sets = sets)
  }, limit_kb = 600 * 1024, timeout = 120)
  expect_identical(res$sets, matrix(seq_len(12000L), ncol = 1L))
  expect_lt(res$seconds, 2)
})

test_that("listings past an R matrix or memory are memory errors, before any work", {
  d <- orvik_delta(kite, k = 2)
  old <- options(orvik.graph.max_matrix_values = 5)
  on.exit(options(old))
  expect_error(orvik_sweep_sets(d, rows = 1:3), class = "orvik_error_memory")
  expect_identical(dim(orvik_sweep_sets(d, rows = 1:2)), c(2L, 2L))
})

test_that("an empty listing keeps its k columns, with names or without", {
  cases <- list(
    list(x = orvik_delta(kite, k = 2), names = TRUE, type = "character"),
    list(x = orvik_delta(kite, k = 2), names = FALSE, type = "integer"),
    list(x = orvik_nabla(kite, k = 3), names = TRUE, type = "character"),
    list(x = orvik_nabla(5, integer(), integer(), k = 3), names = TRUE, type = "integer")
  )
  for (case in cases) {
    sets <- orvik_sweep_sets(case$x, rows = integer(), names = case$names)
    expect_identical(dim(sets), c(0L, case$x$k))
    expect_type(sets, case$type)
  }
  named <- orvik_sweep_sets(orvik_delta(kite, k = 2), rows = c(1, 45))
  expect_identical(named, matrix(c("Andre", "Beverly", "Ike", "Jane"), ncol = 2, byrow = TRUE))
})

test_that("the sets of a file-backed result need its files as they were", {
  dir <- tempfile("orvik-sets-")
  on.exit(unlink(dir, recursive = TRUE))
  d <- orvik_delta(kite, k = 2, shards = 2, dir = dir, keep_multisets = TRUE)
  expect_identical(orvik_sweep_sets(d, rows = 1:3),
                   orvik_sweep_sets(orvik_delta(kite, k = 2), rows = 1:3))
  unlink(d$path)
  expect_error(orvik_sweep_sets(d, rows = 1), class = "orvik_error_file_changed")
})
