# Names of kept rows: the columns are the edges as igraph names them, the
# rows the sets of orvik_sweep_sets(), on every path that keeps rows (serial,
# parallel, sharded, rows files), and naming never touches a value.

ring <- function(n) data.frame(from = seq_len(n), to = c(seq_len(n)[-1L], 1L))

with_options <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  code
}

test_that("columns name the edges and rows the sets, with or without vertex names", {
  cases <- list(
    list(graph = kite, kind = "delta", k = 2L, first_row = "Andre,Beverly",
         first_col = "Andre|Beverly"),
    list(graph = kite, kind = "nabla", k = 2L, first_row = "Andre,Beverly",
         first_col = "Andre|Beverly"),
    list(graph = ring(5), kind = "delta", k = 1L, first_row = "1", first_col = "1|2"),
    list(graph = ring(5), kind = "nabla", k = 2L, first_row = "1,2", first_col = "1|2"),
    list(graph = ring(5), kind = "delta", k = 0L, first_row = "{}", first_col = "1|2")
  )
  for (case in cases) {
    info <- paste(case$kind, case$k, case$first_col)
    sweep <- if (case$kind == "delta") orvik_delta else orvik_nabla
    x <- sweep(case$graph, k = case$k, keep_multisets = TRUE)
    fit <- orvik_fit(case$graph)
    expect_identical(colnames(x$multisets), paste(fit$edges$from, fit$edges$to, sep = "|"),
                     info = info)
    sets <- orvik_sweep_sets(x)
    labels <- if (case$k == 0L) "{}" else apply(sets, 1L, paste, collapse = ",")
    expect_identical(rownames(x$multisets), labels, info = info)
    expect_identical(rownames(x$multisets)[[1L]], case$first_row, info = info)
    expect_identical(colnames(x$multisets)[[1L]], case$first_col, info = info)
  }
})

test_that("the names select the edges in igraph and keep one column per edge in a tibble", {
  skip_if_not_installed("igraph")
  g <- igraph::set_vertex_attr(igraph::make_graph("Zachary"), "name", value = paste0("m", 1:34))
  d <- orvik_delta(g, k = 1, keep_multisets = TRUE)
  expect_identical(colnames(d$multisets), igraph::as_ids(igraph::E(g)))
  expect_identical(as.vector(igraph::E(g)[colnames(d$multisets)]), seq_len(igraph::ecount(g)))

  # parallel edges: a later copy of a pair is told apart
  multi <- data.frame(from = c("a", "a", "b", "a"), to = c("b", "b", "c", "b"))
  m <- orvik_delta(multi, k = 1, keep_multisets = TRUE)$multisets
  expect_identical(colnames(m), c("a|b", "a|b#1", "b|c", "a|b#2"))
  skip_if_not_installed("tibble")
  tb <- tibble::as_tibble(m, rownames = "set")
  expect_identical(names(tb), c("set", colnames(m)))
  expect_identical(tb$set, c("a", "b", "c"))
})

test_that("every way of keeping rows names them alike and leaves the values as they are", {
  serial <- orvik_delta(kite, k = 2, keep_multisets = TRUE)
  others <- list(
    parallel = orvik_delta(kite, k = 2, keep_multisets = TRUE, parallel = TRUE, threads = 2),
    sharded = orvik_delta(kite, k = 2, keep_multisets = TRUE, shards = 3)
  )
  for (name in names(others)) {
    expect_identical(dimnames(others[[name]]$multisets), dimnames(serial$multisets), info = name)
    expect_same_bytes(others[[name]]$multisets, serial$multisets, info = name)
  }
  # the values are those of the unnamed rows the routine hands back
  input <- as_orvik_input(kite)
  opts <- orvik.graph:::check_sweep_options(list(keep_multisets = TRUE))
  raw <- orvik.graph:::sweep_whole("delta", input, 2L, opts, FALSE, 1L)
  expect_null(dimnames(raw$multisets))
  expect_same_bytes(serial$multisets, raw$multisets)
})

test_that("rows past the limit stay unnamed, columns are always named", {
  cases <- data.frame(limit = c(0, 44, 45, Inf), named = c(FALSE, FALSE, TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    d <- with_options(list(orvik.graph.row_names_max = cases$limit[[i]]),
                      orvik_delta(kite, k = 2, keep_multisets = TRUE))
    expect_identical(!is.null(rownames(d$multisets)), cases$named[[i]], info = cases$limit[[i]])
    expect_length(colnames(d$multisets), 18L)
  }
  expect_error(with_options(list(orvik.graph.row_names_max = "many"),
                            orvik_delta(kite, k = 2, keep_multisets = TRUE)),
               class = "orvik_error_argument")
})

test_that("blocks read from rows files carry the names of the rows in memory", {
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  mem <- orvik_nabla(kite, k = 2, keep_multisets = TRUE)
  disk <- orvik_nabla(kite, k = 2, keep_multisets = TRUE, shards = 3, dir = dir)
  expect_identical(as.matrix(disk), mem$multisets)
  blocks <- list(c(1, 1), c(10, 3), c(88, 3), c(91, 0))
  for (b in blocks) {
    rows <- seq.int(b[[1]], length.out = b[[2]])
    expect_identical(as.matrix(disk, from = b[[1]], n = b[[2]]),
                     mem$multisets[rows, , drop = FALSE], info = toString(b))
  }
  # opened from its files alone, the graph is unknown: edge and set numbers
  opened <- orvik_sweep_file(disk$path)
  block <- as.matrix(opened, from = 10, n = 2)
  expect_identical(dimnames(block), list(c("10", "11"), paste0("e", 1:18)))
  expect_same_bytes(block, mem$multisets[10:11, ])
})
