# orvik_value_sets(): the sets and edges whose kept values are the ones
# asked for, by bits (-0 apart from 0, a NaN only by its own pattern), in
# memory and in blocks from rows files, against answers known by hand and
# a plain scan of the whole matrix.

ring <- function(n) data.frame(from = seq_len(n), to = c(seq_len(n)[-1L], 1L))

with_options <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  code
}

# Every (row, column) of m whose bits are those of one of `values`, by row
# then column: the answer by brute force.
reference_hits <- function(m, values) {
  at <- which(matrix(bit_hex(as.vector(m)) %in% bit_hex(values), nrow(m)), arr.ind = TRUE)
  at[order(at[, 1L], at[, 2L]), , drop = FALSE]
}

test_that("a ring with one vertex deleted gives its end-edge value on the two edges beside the gap", {
  n <- 8L
  d <- orvik_delta(ring(n), k = 1, keep_multisets = TRUE)
  # deleting vertex v leaves a path whose end edges are (v+1, v+2) and (v-2, v-1)
  end_value <- d$multisets[1L, "2|3"]
  got <- orvik_value_sets(d, end_value)
  edge_of <- function(a) ((a - 1L) %% n) + 1L  # edge a joins a and a + 1
  want_edges <- unlist(lapply(seq_len(n), function(v) sort(c(edge_of(v + 1L), edge_of(v - 2L)))))
  expect_identical(got$set, rep(as.double(seq_len(n)), each = 2L))
  expect_identical(got$edge, as.integer(want_edges))
  expect_identical(got$vertices, as.character(rep(seq_len(n), each = 2L)))
  expect_identical(paste(got$from, got$to, sep = "|"), colnames(d$multisets)[got$edge])
  expect_same_bytes(got$value, rep(end_value, 2L * n))
  skip_if_not_installed("tibble")
  tb <- orvik_delta(tibble::as_tibble(ring(n)), k = 1, keep_multisets = TRUE)
  expect_identical(orvik_value_sets(tb, end_value), tibble::as_tibble(got))
})

test_that("the sets found are those of a plain scan, in memory and on disk, for either kind", {
  set.seed(3)
  g <- data.frame(from = sample.int(9, 24, TRUE), to = sample.int(9, 24, TRUE))
  g <- g[g$from != g$to, ]
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(kind = "delta", k = 2L, shards = 3L, block = 2^20),
    list(kind = "delta", k = 2L, shards = 2L, block = 7),
    list(kind = "nabla", k = 1L, shards = 4L, block = 5)
  )
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    sweep <- if (case$kind == "delta") orvik_delta else orvik_nabla
    mem <- sweep(g, k = case$k, keep_multisets = TRUE)
    disk <- sweep(g, k = case$k, keep_multisets = TRUE, shards = case$shards,
                  dir = file.path(dir, i))
    h <- mem$histogram
    # values that recur, one that occurs once, one that never occurs
    values <- c(h$value[order(-h$count)][1:3], h$value[match(1, h$count)], 123.5)
    edges_cases <- list(NULL, c(5L, 2L), colnames(mem$multisets)[c(1, 9)])
    for (edges in edges_cases) {
      info <- paste(case$kind, case$block, toString(edges))
      columns <- if (is.character(edges)) match(edges, colnames(mem$multisets)) else
        edges %||% seq_len(ncol(mem$multisets))
      columns <- sort(columns)
      want <- reference_hits(mem$multisets[, columns, drop = FALSE], values)
      # a file opened on its own knows no graph: no vertices, edges by number
      opened <- orvik_sweep_file(disk$path)
      if (is.character(edges)) edges_opened <- paste0("e", columns) else edges_opened <- edges
      for (x in list(mem, disk, opened)) {
        got <- with_options(list(orvik.graph.scan_block_values = case$block),
                            orvik_value_sets(x, values,
                                             edges = if (is.null(x$input)) edges_opened else edges))
        expect_identical(got$set, as.double(want[, 1L]), info = info)
        expect_identical(got$edge, columns[want[, 2L]], info = info)
        vertices <- if (is.null(x$input)) NA_character_ else rownames(mem$multisets)[want[, 1L]]
        expect_identical(got$vertices, rep_len(vertices, nrow(want)), info = info)
        expect_same_bytes(got$value, mem$multisets[cbind(want[, 1L], columns[want[, 2L]])],
                          info = info)
      }
    }
  }
})

test_that("zeros are told apart by sign and NaNs by their bits", {
  bits <- function(hex) readBin(as.raw(strtoi(substring(hex, seq(1, 15, 2), seq(2, 16, 2)), 16L)),
                                "double", size = 8L, endian = "big")
  fitted_nan <- bits("fff8000000000000")
  other_nan <- bits("7ff8000000000001")
  no_value <- bits("7ff8000000000000")
  rows <- matrix(c(0, -0, 1, fitted_nan,
                   -0, other_nan, no_value, 1,
                   no_value, no_value, no_value, no_value), nrow = 3L, byrow = TRUE)
  x <- orvik.graph:::new_orvik_sweep(NULL, rows, 3, "delta", 1L,
                                     make_input(4, c(1, 2, 3, 4), c(2, 3, 4, 1)),
                                     orvik.graph:::check_sweep_options())
  cases <- list(
    list(value = 0, at = rbind(c(1, 1))),
    list(value = -0, at = rbind(c(1, 2), c(2, 1))),
    list(value = c(0, -0), at = rbind(c(1, 1), c(1, 2), c(2, 1))),
    list(value = fitted_nan, at = rbind(c(1, 4))),
    list(value = other_nan, at = rbind(c(2, 2))),
    list(value = NA_real_, at = matrix(0, 0, 2)),
    list(value = 1, at = rbind(c(1, 3), c(2, 4)))
  )
  for (case in cases) {
    got <- orvik_value_sets(x, case$value)
    info <- toString(bit_hex(case$value))
    expect_identical(unname(cbind(got$set, got$edge)), unname(case$at) + 0, info = info)
    expect_same_bytes(got$value, rows[cbind(case$at[, 1L], case$at[, 2L])], info = info)
  }
  expect_error(orvik_value_sets(x, c(1, no_value)), class = "orvik_error_argument")
})

test_that("results without kept rows are refused by class, saying how to keep them", {
  # bad values and edges are in the table of test-validate.R
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  cases <- list(
    list(x = orvik_delta(kite, k = 1), class = "orvik_error_argument"),
    list(x = orvik_delta(kite, k = 1, dir = dir), class = "orvik_error_file"),
    list(x = orvik_delta(kite, k = 1)$histogram, class = "orvik_error_argument")
  )
  for (i in seq_along(cases)) {
    err <- expect_error(orvik_value_sets(cases[[i]]$x, 1), class = cases[[i]]$class, info = i)
    if (i < 3L) expect_match(conditionMessage(err), "keep_multisets = TRUE", fixed = TRUE, info = i)
  }
})
