# The shard routines C_delta_orvik_fit_strided and C_nabla_orvik_fit_strided:
# one stride class per call, returning only the rows it processed.

c_shard <- function(kind, g, k, offset, stride, keep = 1L, hist = 1L,
                    n_samples = 0L, seed = 1L) {
  fn <- switch(kind, delta = orvik.graph:::C_delta_orvik_fit_strided,
               nabla = orvik.graph:::C_nabla_orvik_fit_strided)
  .Call(fn, g$n, g$s, g$t, g$w, NULL, k, 0L, 200L, 1e-9, n_samples, seed, 0L,
        keep, hist, offset, stride)
}
c_whole <- function(kind, g, k, n_samples = 0L, seed = 1L) {
  fn <- switch(kind, delta = orvik.graph:::C_delta_orvik_fit,
               nabla = orvik.graph:::C_nabla_orvik_fit)
  .Call(fn, g$n, g$s, g$t, g$w, NULL, k, 0L, 200L, 1e-9, n_samples, seed, 0L, 1L, 1L)
}

graph <- list(n = 7L, s = c(0L, 0L, 1L, 1L, 2L, 3L, 4L, 5L, 2L),
              t = c(1L, 2L, 2L, 3L, 3L, 4L, 5L, 6L, 6L),
              w = c(1, 2, 0.5, 1, 3, 1, 2, 1, 1.5))
count_names <- c(delta = "num_subgraphs", nabla = "num_tuples")

# Adds the counts of equal values over several histogram frames.
merge_histograms <- function(frames) {
  value <- unlist(lapply(frames, `[[`, "value"))
  count <- unlist(lapply(frames, `[[`, "count"))
  keys <- sort(unique(value))
  list(value = keys, count = vapply(keys, function(x) sum(count[value == x]), 0))
}

test_that("the shards of a stride split make up the whole sweep", {
  for (kind in c("delta", "nabla")) {
    whole <- c_whole(kind, graph, 2L)
    total <- whole[[3]]
    for (stride in c(1L, 3L, 5L)) {
      shards <- lapply(seq_len(stride) - 1L, function(o) c_shard(kind, graph, 2L, o, stride))
      info <- paste(kind, stride)
      for (o in seq_len(stride) - 1L) {
        shard <- shards[[o + 1L]]
        expect_identical(names(shard), c("histogram", "rows", "multisets",
                                         count_names[[kind]]), info = info)
        expect_identical(shard[[4]], as.double(total), info = info)
        expected_rows <- seq(o, total - 1L, by = stride)
        expect_identical(shard$rows, as.double(expected_rows), info = info)
        expect_identical(shard$multisets,
                         whole$multisets[expected_rows + 1L, , drop = FALSE], info = info)
        expect_identical(.row_names_info(shard$histogram, 0L),
                         c(NA_integer_, -nrow(shard$histogram)), info = info)
      }
      merged <- merge_histograms(lapply(shards, `[[`, "histogram"))
      expect_identical(merged$value, whole$histogram$value, info = info)
      expect_identical(merged$count, whole$histogram$count, info = info)
    }
  }
})

test_that("a sampled shard returns the sampled rows", {
  for (kind in c("delta", "nabla")) {
    whole <- c_whole(kind, graph, 2L, n_samples = 5L, seed = 7L)
    shard <- c_shard(kind, graph, 2L, 0L, 1L, n_samples = 5L, seed = 7L)
    filled <- which(rowSums(!is.nan(whole$multisets)) > 0) - 1
    expect_identical(shard$rows, filled, info = kind)
    expect_identical(shard$multisets, whole$multisets[filled + 1, , drop = FALSE])
    expect_identical(shard$histogram, whole$histogram, info = kind)
    expect_lte(length(shard$rows), 5L)
  }
})

test_that("the flags choose the shard layout", {
  for (kind in c("delta", "nabla")) {
    full <- c_shard(kind, graph, 1L, 1L, 2L)
    bare <- c_shard(kind, graph, 1L, 1L, 2L, keep = 0L, hist = 0L)
    expect_identical(names(bare), c("histogram", count_names[[kind]]))
    expect_identical(nrow(bare$histogram), 0L)
    expect_identical(bare[[2]], full[[4]])
    rows_only <- c_shard(kind, graph, 1L, 1L, 2L, hist = 0L)
    expect_identical(nrow(rows_only$histogram), 0L)
    expect_identical(rows_only$multisets, full$multisets)
    hist_only <- c_shard(kind, graph, 1L, 1L, 2L, keep = 0L)
    expect_identical(hist_only$histogram, full$histogram)
  }
})

test_that("shards without sets return no rows", {
  for (kind in c("delta", "nabla")) {
    for (k in c(-1L, 8L)) {
      r <- c_shard(kind, graph, k, 0L, 2L)
      expect_identical(r$rows, double(0), info = paste(kind, k))
      expect_identical(dim(r$multisets), c(0L, 9L))
      expect_identical(r[[4]], 0)
    }
    # more shards than sets: the last shards are empty
    r <- c_shard(kind, graph, 0L, 1L, 4L)
    expect_identical(r$rows, double(0))
    expect_identical(r[[4]], 1)
  }
  zero <- c_shard("delta", graph, 0L, 0L, 4L)
  expect_identical(zero$rows, 0)
  expect_identical(zero$multisets, c_whole("delta", graph, 0L)$multisets)
})

test_that("offset and stride are checked", {
  cases <- list(
    list(offset = -1L, stride = 2L, msg = "offset must lie in 0..stride-1"),
    list(offset = 2L, stride = 2L, msg = "offset must lie in 0..stride-1"),
    list(offset = NA_integer_, stride = 2L, msg = "offset must lie in 0..stride-1"),
    list(offset = 0L, stride = 0L, msg = "stride must be at least 1"),
    list(offset = 0L, stride = NA_integer_, msg = "stride must be at least 1"),
    list(offset = 0, stride = 2L, msg = "offset must be an integer vector"),
    list(offset = 0L, stride = integer(0), msg = "stride has length 0")
  )
  for (kind in c("delta", "nabla")) {
    for (case in cases) {
      expect_error(c_shard(kind, graph, 1L, case$offset, case$stride),
                   paste0("orvik_", kind, "_fit_strided: ", case$msg), fixed = TRUE,
                   info = paste(kind, case$offset, case$stride))
    }
  }
})

test_that("shard results past R's limits are refused before the sweep runs", {
  big <- list(n = 2000L, s = c(0L, 1L), t = c(1L, 2L), w = NULL)
  expect_error(c_shard("delta", big, 3L, 0L, 1L),
               "orvik_delta_fit_strided: multisets would hold more than 2^31 - 1 values",
               fixed = TRUE)
  expect_error(c_shard("nabla", list(n = 100L, s = 0L, t = 1L, w = NULL), 50L, 0L, 1L),
               "orvik_nabla_fit_strided: number of tuples exceeds the 64-bit range",
               fixed = TRUE)
})
