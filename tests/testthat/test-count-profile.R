# orvik_count_profile(): how many values were counted how many times, by
# exact counts, alike for a histogram, a sweep and a file read in blocks,
# with its plots.

ring <- function(n) data.frame(from = seq_len(n), to = c(seq_len(n)[-1L], 1L))
star <- function(leaves) data.frame(from = 1L, to = seq_len(leaves) + 1L)

# The profile by brute force: for every distinct count of a number, the
# rows with that count.
reference_profile <- function(h) {
  count <- h$count[!is.na(h$value) & h$count > 0]
  counts <- sort(unique(count))
  values <- vapply(counts, function(c) sum(count == c), 0)
  list(count = counts, values = values, total = counts * values)
}

test_that("symmetric graphs give the profiles their symmetry implies", {
  cases <- list(
    # each of the 8 paths a deletion leaves has 3 pairs of mirror edges
    list(name = "ring 8, Delta 1", sweep = function() orvik_delta(ring(8), k = 1),
         count = 16, values = 3),
    # each of the 5 stars a leaf's deletion leaves has 4 equal edges; deleting
    # the centre leaves none
    list(name = "star 5, Delta 1", sweep = function() orvik_delta(star(5), k = 1),
         count = 20, values = 1),
    # a refit of the whole ring: its 8 edges are alike
    list(name = "ring 8, Delta 0", sweep = function() orvik_delta(ring(8), k = 0),
         count = 8, values = 1)
  )
  for (case in cases) {
    s <- orvik_count_profile(case$sweep())
    expect_s3_class(s, "orvik_count_profile")
    expect_identical(s$count, case$count, info = case$name)
    expect_identical(s$values, case$values, info = case$name)
    expect_identical(s$total, case$count * case$values, info = case$name)
  }
})

test_that("a histogram, its sweep and its file, read in many blocks, give one profile", {
  dir <- tempfile()
  on.exit(unlink(dir, recursive = TRUE))
  d <- orvik_delta(karate, k = 3)
  f <- orvik_delta(karate, k = 3, shards = 2, dir = dir)
  expect_gt(f$pairs, orvik.graph:::store_block)  # more than one block
  want <- reference_profile(d$histogram)
  for (x in list(d$histogram, d, f)) {
    s <- orvik_count_profile(x)
    expect_identical(list(count = s$count, values = s$values, total = s$total), want,
                     info = class(x)[[1]])
  }
  expect_identical(sum(want$total), sum(d$histogram$count))
})

test_that("counts are grouped exactly, NaNs and empty rows left out", {
  h <- data.frame(value = c(-1, -0, 0, 1, 2, 3, NaN, NaN, 4),
                  count = c(2^53 - 1, 2^53 - 2, 2^53 - 1, 3, 3, 0, 1, 3, 1e16))
  s <- orvik_count_profile(h)
  expect_identical(s$count, c(3, 2^53 - 2, 2^53 - 1, 1e16))
  expect_identical(s$values, c(2, 1, 2, 1))
  empty <- orvik_count_profile(data.frame(value = c(NaN, 1), count = c(5, 0)))
  expect_identical(nrow(empty), 0L)
  expect_error(orvik_count_profile(list(1, 2)), class = "orvik_error_input")
})

test_that("the profile plots its needles in base graphics and ggplot2", {
  s <- orvik_count_profile(orvik_delta(karate, k = 2))
  path <- tempfile(fileext = ".pdf")
  on.exit(unlink(path))
  grDevices::pdf(path)
  for (args in list(list(), list(y = "total", log = "x"), list(log = "xy", main = "K"))) {
    expect_identical(do.call(plot, c(list(s), args)), s, info = toString(args))
  }
  plot(orvik_count_profile(data.frame(value = 1, count = 0)))
  grDevices::dev.off()
  expect_error(plot(s, log = "z"), class = "orvik_error_argument")

  skip_if_not_installed("ggplot2")
  for (y in c("values", "total")) {
    built <- ggplot2::ggplot_build(ggplot2::autoplot(s, y = y, log = "y"))
    needles <- built$data[[1L]]
    expect_identical(needles$x, s$count, info = y)
    expect_equal(10^needles$yend, s[[y]], info = y)
    expect_identical(built$plot$labels$title, "Delta sweep, k = 2")
  }
})
