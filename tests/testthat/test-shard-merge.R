# The exact merge of shard results on hand-made shards: values that agree to
# 15 digits stay apart, counts add up exactly, rows land at their index and
# unprocessed rows keep the library's NaN pattern.

ns <- asNamespace("orvik.graph")

# A piece as shards hand them over: the histogram's columns as plain vectors.
piece <- function(value, count, rows = NULL, multisets = NULL, total = 4) {
  list(value = as.double(value), count = as.double(count),
       total = total, rows = rows, multisets = multisets)
}

test_that("histograms merge by exact value, never by printed digits", {
  a <- 0.1 + 0.2
  b <- 0.3 # differs from a in the last bit only
  big <- 2^52
  merged <- ns$merge_histogram_frames(list(
    ns$histogram_frame(c(b, 1, 2), c(1, big, 3)),
    ns$histogram_frame(c(a, 2), c(2, 5)),
    ns$histogram_frame(double(), double()),
    ns$histogram_frame(c(1, b), c(big, 4))
  ))
  # table() would fold a and b into one group; the fixture is only worth
  # something if it does.
  expect_length(table(c(a, b)), 1L)
  expect_identical(merged$value, c(b, a, 1, 2))
  expect_identical(merged$count, c(5, 2, 2 * big, 8))
  expect_identical(.row_names_info(merged, 0L), c(NA_integer_, -4L))
  expect_s3_class(merged, "data.frame")
})

test_that("every NaN entry stays an entry of its own, as in the library", {
  merged <- ns$merge_histogram_frames(list(
    ns$histogram_frame(c(1, NaN), c(1, 1)),
    ns$histogram_frame(c(NaN, 1), c(1, 2))
  ))
  expect_identical(merged$value, c(1, NaN, NaN))
  expect_identical(merged$count, c(3, 1, 1))
})

test_that("no histogram merges to a data frame of 0 rows", {
  merged <- ns$merge_histogram_frames(list(ns$histogram_frame(), NULL))
  expect_identical(names(merged), c("value", "count"))
  expect_identical(nrow(merged), 0L)
  expect_identical(merged$value, double())
})

test_that("rows land at their index; the others keep the library's NaN bytes", {
  m1 <- matrix(c(1, 2, NaN, 4, 5, 6), 2, 3, byrow = TRUE)
  m2 <- matrix(c(7, 8, 9), 1, 3)
  merged <- ns$merge_shard_results(
    list(piece(1, 5, rows = c(0, 2), multisets = m1),
         piece(2, 3, rows = 3, multisets = m2),
         piece(double(), double(), rows = double(), multisets = matrix(double(), 0, 3))),
    m = 3L, keep_multisets = TRUE)
  expect_identical(dim(merged$multisets), c(4L, 3L))
  expect_identical(merged$multisets[c(1, 3, 4), ], rbind(m1, m2))
  expect_same_bytes(merged$multisets[2, ], rep(as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, 0x7f)), 3))
  expect_identical(merged$total, 4)
})

test_that("shards that disagree on the total are refused; shards without draws do not count", {
  expect_identical(ns$shard_merged_total(list(piece(1, 1), piece(1, 1, total = NA))), 4)
  expect_error(ns$shard_merged_total(list(piece(1, 1), piece(1, 1, total = 5))),
               class = "orvik_error_shard")
})

test_that("n_samples is split over the shards, the first ones drawing one more", {
  draws <- function(n, shards) vapply(seq_len(shards), ns$shard_draws, 1L,
                                      n_samples = n, shards = shards)
  expect_identical(draws(10L, 4L), c(3L, 3L, 2L, 2L))
  expect_identical(draws(2L, 4L), c(1L, 1L, 0L, 0L))
  expect_identical(draws(8L, 1L), 8L)
  # Off (0 or negative) stays off in every shard.
  expect_identical(draws(0L, 3L), c(0L, 0L, 0L))
  expect_identical(draws(-2L, 2L), c(-2L, -2L))
})

test_that("shards are dealt out to groups in turn, one group per worker", {
  expect_identical(ns$shard_groups(16L, 2L), list(seq(1L, 15L, 2L), seq(2L, 16L, 2L)))
  expect_identical(ns$shard_groups(5L, 3L), list(c(1L, 4L), c(2L, 5L), 3L))
  expect_identical(ns$shard_groups(3L, Inf), list(1L, 2L, 3L))
  expect_identical(ns$shard_groups(4L, 1L), list(1:4))
})

test_that("grouped pieces merge to the same result as the single shards", {
  m1 <- matrix(c(1, 2, 3), 1, 3)
  m2 <- matrix(c(4, NaN, 6), 1, 3)
  m3 <- matrix(c(7, 8, 9), 1, 3)
  singles <- list(piece(c(1, 3), c(1, 1), rows = 0, multisets = m1),
                  piece(c(0.1 + 0.2, 3), c(2, 1), rows = 2, multisets = m2, total = NA),
                  piece(c(0.3, 1), c(1, 4), rows = 3, multisets = m3))
  grouped <- list(ns$shard_combine_pieces(singles[1:2]), ns$shard_combine_pieces(singles[3]))
  expect_identical(ns$merge_shard_results(grouped, 3L, TRUE),
                   ns$merge_shard_results(singles, 3L, TRUE))
})

test_that("pieces travel from the workers packed and come back bit for bit", {
  nan <- ns$library_nan()
  # a NaN of another sign and payload
  other_nan <- readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0xff)), "double", endian = "little")
  # Values across every width of gap: neighbours one bit apart, the whole
  # range of doubles, zeros of both signs, subnormals and infinities.
  spread <- c(-Inf, -.Machine$double.xmax, -1, -2^-1074, -0, 0, 2^-1074, 2^-1073, 1,
              1 + 2^-52, 2, 1e300, .Machine$double.xmax, Inf)
  long <- sort(unique(c(stats::runif(100), seq(1, 2, length.out = 37))))
  cases <- list(
    "mostly ones" = piece(c(-0, 0, 1, 2, nan), c(1, 1, 7, 1, 1)),
    "no ones" = piece(c(1, 2), c(3, 4)),
    "all ones" = piece(c(1, 2, 3), c(1, 1, 1)),
    "empty" = piece(double(), double()),
    "with rows" = piece(c(0.5, 2), c(1, 2^53), rows = c(0, 3),
                        multisets = matrix(c(1, 2, 3, 4), 2, 2)),
    "every gap width" = piece(spread, seq_along(spread) %% 3),
    "NaNs alone, repeated" = piece(c(nan, nan, other_nan), c(1, 1, 2)),
    "counts of 0 and 1" = piece(c(1, 2, 3), c(0, 1, 0)),
    "huge counts" = piece(c(1, 2, 3), c(2^62, 2^53 + 2, 1)),
    "blocks of 16 and a part" = piece(long, rep_len(c(1, 1, 1, 5, 1, 300), length(long))),
    "a lone number" = piece(2.5, 1)
  )
  for (name in names(cases)) {
    p <- cases[[name]]
    packed <- ns$shard_pack(p)
    expect_null(packed$value, info = name)
    back <- ns$shard_unpack_pieces(list(packed, packed))
    expect_identical(back[[1L]][names(p)], p, info = name)
    expect_identical(back[[2L]][names(p)], p, info = name)
    expect_lte(as.numeric(object.size(packed)), as.numeric(object.size(p)) + 1000)
  }
  # Values as close as a large sweep's take a few bytes each, not 16.
  dense <- piece(1 + seq_len(1000) * 2^-30, rep(1, 1000))
  expect_lt(length(ns$shard_pack(dense)$histogram_packed), 5 * 1000)
})

test_that("columns that the packed form cannot hold travel as they are", {
  cases <- list(
    "out of order" = piece(c(2, 1), c(1, 1)),
    "a number twice" = piece(c(1, 1), c(1, 2)),
    "a NaN before a number" = piece(c(NaN, 1), c(1, 1)),
    "a count that is not whole" = piece(c(1, 2), c(1, 0.5)),
    "a count of -0" = piece(c(1, 2), c(1, -0)),
    "a count past 2^63" = piece(c(1, 2), c(1, 2^63)),
    "integer counts" = list(value = c(1, 2), count = c(1L, 2L), total = 4)
  )
  for (name in names(cases)) {
    p <- cases[[name]]
    packed <- ns$shard_pack(p)
    expect_identical(packed, p, info = name)
    expect_identical(ns$shard_unpack_pieces(list(packed))[[1L]], p, info = name)
  }
})

test_that("a malformed packed histogram is refused, never read past its end", {
  good <- ns$shard_pack(piece(c(1, 2, 3, NaN), c(1, 7, 1, 2)))$histogram_packed
  n <- length(good)
  header <- 32L
  widths_at <- header + 1L # the first block's widths byte
  set_byte <- function(x, at, value) {
    x[at] <- as.raw(value)
    x
  }
  cases <- list(
    "cut short" = good[-n],
    "a byte too many" = c(good, as.raw(0)),
    "no header" = good[1:10],
    "another magic" = set_byte(good, 1L, 0x41),
    "a gap wider than 8 bytes" = set_byte(good, widths_at, 0x09),
    "a count wider than 8 bytes" = set_byte(good, widths_at, 0x98),
    "a number that does not ascend" = {
      # the second gap (after the first, 8 bytes wide) set to 0
      x <- good
      w <- as.integer(good[widths_at]) %% 16L
      x[widths_at + w + seq_len(w)] <- as.raw(0)
      x
    },
    "a number among the NaN entries" = set_byte(good, n - 8L, 0x3f), # its top byte
    "not a raw vector" = 1:3
  )
  for (name in names(cases)) {
    expect_error(.Call(ns$C_orvik_unpack_histograms, list(good, cases[[name]]), 1L),
                 class = "orvik_error", info = name)
  }
  expect_error(.Call(ns$C_orvik_unpack_histograms, list(good, cases[["cut short"]]), 1L),
               "element 2 of packed")
  # The decoder into flat pair arrays reads the same blocks.
  for (name in names(cases)) {
    expect_error(.Call(ns$C_orvik_unpack_histogram_pairs, list(good, cases[[name]]), 1L),
                 class = "orvik_error", info = name)
  }
})

test_that("pieces decoded as they arrive merge to the column merge's bytes at any team size", {
  nan <- ns$library_nan()
  other_nan <- readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0xff)), "double", endian = "little")
  set.seed(3)
  # Past the size where the merge of pair arrays is cut into value ranges,
  # with values the pieces share (their counts add up) and values of one.
  big <- sort(unique(stats::runif(70000)))
  shared <- big[seq(1, length(big), by = 3)]
  pieces <- list(
    piece(c(-Inf, -0, 1, 2, nan), c(1, 2, 7, 1, 1)),
    piece(c(0, 1, 2^62, other_nan), c(1, 2^53, 3, 1)),
    piece(double(), double()),
    piece(c(-1, 0, nan, nan, other_nan), c(0, 4, 1, 1, 1)),
    piece(big, rep_len(c(1, 2, 1, 300), length(big))),
    piece(sort(c(shared, 1 + stats::runif(5000))), rep(1, length(shared) + 5000))
  )
  columns <- .Call(ns$C_orvik_merge_histograms, lapply(pieces, `[[`, "value"),
                   lapply(pieces, `[[`, "count"), TRUE)
  arrived <- ns$shard_unpack_arrived(lapply(pieces, ns$shard_pack))
  expect_true(all(vapply(arrived, function(p) is.raw(p$histogram_pairs), logical(1))))
  pairs <- lapply(arrived, `[[`, "histogram_pairs")
  for (threads in c(1L, 2L, 3L, 8L)) {
    expect_same_bytes(.Call(ns$C_orvik_merge_histogram_pairs, pairs, threads), columns,
                      label = paste(threads, "threads"))
  }
  expect_same_bytes(ns$merge_piece_histograms(arrived), columns)
  # A piece that travelled as columns sends the others back to columns too.
  mixed <- c(arrived[-1], list(pieces[[1]]))
  expect_same_bytes(ns$merge_piece_histograms(mixed), columns)
  # Pairs out of order are refused, not merged.
  swapped <- pairs[[1]][c(17:32, 1:16, 33:length(pairs[[1]]))]
  expect_error(.Call(ns$C_orvik_merge_histogram_pairs, list(pairs[[2]], swapped), 2L),
               "pairs 2 is not sorted", class = "orvik_error")
})

test_that("a worker's group comes back as plain vectors, merged and packed", {
  g <- ns$as_orvik_input(data.frame(from = c(1, 2, 3, 1, 4, 5), to = c(2, 3, 1, 4, 5, 1)))
  opts <- ns$check_sweep_options(list())
  out <- ns$shard_group_worker(c(1L, 3L), "delta", g, 2L, opts, 4L, progress = NULL)
  expect_false(any(vapply(out, is.data.frame, logical(1))))
  back <- ns$shard_unpack_pieces(list(out))[[1L]]
  both <- lapply(c(1L, 3L), function(s) ns$run_shard("delta", g, 2L, opts, s, 4L))
  expected <- ns$merge_piece_histograms(both)
  expect_identical(back$value, expected$value)
  expect_identical(back$count, expected$count)
})

test_that("the session's merge of large shards, cut into parts for a team, keeps the unsplit bytes", {
  # karate, k = 3: about 420,000 values, past the size where the merge of
  # the pieces is cut into parts; every part count from one to past the
  # number of pieces.
  edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  serial <- orvik_delta(edges, k = 3)$histogram
  for (threads in c(1L, 2L, 3L, 8L)) {
    old <- orvik_threads(threads)
    sharded <- orvik_delta(edges, k = 3, shards = 5)$histogram
    orvik_threads(old)
    expect_same_bytes(sharded, serial, label = paste(threads, "threads"))
  }
  # The team routine itself on inputs R must put in order first.
  values <- list(c(3, -0, NaN, 0, 1), c(0, 2, 1, -0))
  counts <- list(c(1, 2, 1, 1, 4), c(5, 1, 1, 1))
  ns <- asNamespace("orvik.graph")
  expect_same_bytes(.Call(ns$C_orvik_merge_histograms_team, values, counts, FALSE, 4L),
                    .Call(ns$C_orvik_merge_histograms, values, counts, FALSE))
})
