# The exact merge of histograms: grouping by double equality, never by the
# 15-digit text that table() and factor() use.

hist_of <- function(value, count) data.frame(value = value, count = count)

test_that("values that differ in their last bit stay apart", {
  x <- 1
  y <- 1 + .Machine$double.eps
  expect_length(table(c(x, y)), 1)  # what the merge must not do
  merged <- orvik_merge_histograms(hist_of(c(x, 2), c(1, 1)), hist_of(c(y, x), c(4, 2)))
  expect_s3_class(merged, c("orvik_histogram", "data.frame"))
  expect_identical(merged$value, c(x, y, 2))
  expect_identical(merged$count, c(3, 4, 1))
})

test_that("merging is exact, ordered, and keeps every NaN apart", {
  merged <- orvik_merge_histograms(list(hist_of(c(3, NaN), c(1, 1)),
                                        hist_of(c(NaN, 0.5, 3), c(1, 2, 2^52))))
  expect_identical(merged$value[1:2], c(0.5, 3))
  expect_identical(merged$count, c(2, 2^52 + 1, 1, 1))
  expect_true(all(is.nan(merged$value[3:4])))
})

test_that("sweeps, empty histograms and nothing at all merge", {
  a <- orvik_delta(kite, k = 1)
  b <- orvik_delta(kite, k = 2)
  ab <- orvik_merge_histograms(a, b, hist_of(double(), double()))
  expect_identical(sum(ab$count), sum(a$histogram$count) + sum(b$histogram$count))
  expect_false(is.unsorted(ab$value))
  expect_identical(orvik_merge_histograms(a), a$histogram)
  expect_identical(nrow(orvik_merge_histograms()), 0L)
  expect_error(orvik_merge_histograms(data.frame(v = 1)), class = "orvik_error_input")
})

test_that("histograms print their size", {
  expect_output(print(orvik_merge_histograms(hist_of(c(1, 2), c(3, 4)))),
                "2 distinct values, 7 counted")
})

test_that("both merges keep -0 and +0 apart, -0 first, as the library counts them", {
  # R's ==, unique(), match() and order() take -0 for +0; the library's
  # histograms key on the bit pattern.
  sign_of_zeros <- function(v) ifelse(v == 0, sign(1 / v), NA)
  parts <- list(hist_of(c(-1, 0, 2), c(1, 2, 1)), hist_of(c(-0, 0, 2), c(4, 1, 1)),
                hist_of(-0, 3))
  shard_merge <- function(hs) asNamespace("orvik.graph")$merge_histogram_frames(hs)
  for (merged in list(orvik_merge_histograms(parts), shard_merge(parts))) {
    expect_identical(merged$value, c(-1, 0, 0, 2))
    expect_identical(sign_of_zeros(merged$value), c(NA, -1, 1, NA))
    expect_identical(merged$count, c(1, 7, 3, 2))
  }
})

test_that("NaN entries follow every number, ordered by bit pattern, then count", {
  nan_with_bits <- function(hex) {
    readBin(as.raw(strtoi(substring(hex, seq(1, 15, 2), seq(2, 16, 2)), 16L)),
            "double", size = 8L, endian = "big")
  }
  high <- nan_with_bits("7ff8000000000001")
  low <- nan_with_bits("7ff8000000000000")
  merged <- orvik_merge_histograms(hist_of(c(1, high, low), c(1, 1, 5)),
                                   hist_of(c(low, 3), c(2, 1)))
  expect_identical(merged$count, c(1, 1, 2, 5, 1))
  bits <- as.character(writeBin(merged$value[3:5], raw(), size = 8L, endian = "big"))
  expect_identical(bits[c(8, 16, 24)], c("00", "00", "01"))
})

test_that("the merge agrees with an independent count by bit pattern", {
  nan_payload <- readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0x7f)), "double", size = 8L,
                         endian = "little")
  pool <- c(-2.5, -0, 0, 1, 1 + .Machine$double.eps, 0.1 + 0.2, 0.3, 1e300, -1e-300,
            Inf, -Inf, NaN, nan_payload)
  for (seed in 1:20) {
    set.seed(seed)
    values <- sample(pool, 30, replace = TRUE)
    counts <- as.double(sample.int(5, 30, replace = TRUE))
    cut <- sample.int(29, 1)
    merged <- orvik_merge_histograms(hist_of(values[1:cut], counts[1:cut]),
                                     hist_of(values[-(1:cut)], counts[-(1:cut)]))
    expected <- reference_histogram(values, counts)
    bits <- function(v) writeBin(v, raw(), size = 8L, endian = "big")
    expect_identical(bits(merged$value), bits(expected$value), info = seed)
    expect_identical(merged$count, expected$count, info = seed)
  }
})
