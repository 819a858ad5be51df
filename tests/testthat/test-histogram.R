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
