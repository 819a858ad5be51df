# The compiled merge of histograms, C_orvik_merge_histograms: the library's
# k-way merge and value order, checked against the independent R statement
# of the order in helper-histogram.R.

ns <- asNamespace("orvik.graph")

c_merge <- function(values, counts, sorted = TRUE) {
  .Call(ns$C_orvik_merge_histograms, values, counts, sorted)
}

# A double with the given 16 hex digits as its bit pattern.
with_bits <- function(hex) {
  readBin(as.raw(strtoi(substring(hex, seq(1, 15, 2), seq(2, 16, 2)), 16L)),
          "double", size = 8L, endian = "big")
}
bits <- function(v) writeBin(as.double(v), raw(), size = 8L, endian = "big")

quiet_nan <- with_bits("7ff8000000000000")
payload_nan <- with_bits("7ff8000000000001")
negative_nan <- with_bits("fff8000000000000")
r_na <- NA_real_

# Each input sorted in the library's order, as sweeps hand them over.
sorted_input <- function(value, count) {
  o <- reference_order(value, count)
  list(value = value[o], count = count[o])
}

# The merge of the inputs as the reference counts it: the sum of their
# multisets, every NaN entry one entry of its own.
reference_merge <- function(inputs) {
  value <- unlist(lapply(inputs, `[[`, "value"))
  count <- unlist(lapply(inputs, `[[`, "count"))
  if (length(value) == 0L) return(list(value = double(), count = double()))
  nan <- is.na(value)
  numbers <- reference_histogram(value[!nan], count[!nan])
  v <- c(numbers$value, value[nan])
  c <- c(numbers$count, count[nan])
  o <- reference_order(v, c)
  list(value = v[o], count = c[o])
}

expect_merge_of <- function(inputs, info = NULL) {
  merged <- c_merge(lapply(inputs, `[[`, "value"), lapply(inputs, `[[`, "count"))
  expected <- reference_merge(inputs)
  expect_identical(bits(merged$value), bits(expected$value), info = info)
  expect_identical(merged$count, as.double(expected$count), info = info)
  expect_identical(names(merged), c("value", "count"), info = info)
  expect_identical(.row_names_info(merged, 0L), c(NA_integer_, -length(expected$value)),
                   info = info)
  expect_identical(class(merged), "data.frame", info = info)
  merged
}

test_that("the compiled merge agrees with the reference on a table of cases", {
  cases <- list(
    "no inputs" = list(),
    "empty inputs" = list(list(value = double(), count = double()),
                          list(value = double(), count = double())),
    "one input" = list(list(value = c(-1, 0.5, 3), count = c(2, 1, 7))),
    "one input and empty ones" = list(list(value = double(), count = double()),
                                      list(value = c(1, 2), count = c(1, 1)),
                                      list(value = double(), count = double())),
    "duplicates across inputs" = list(list(value = c(1, 2, 3), count = c(1, 2, 3)),
                                      list(value = c(2, 3, 4), count = c(10, 20, 30)),
                                      list(value = c(3, 5), count = c(100, 1))),
    "last-bit neighbours" = list(list(value = c(0.3, 1), count = c(1, 1)),
                                 list(value = c(0.1 + 0.2, 1 + .Machine$double.eps),
                                      count = c(2, 2))),
    "-0 and +0" = list(list(value = c(-0, 0), count = c(1, 2)),
                       list(value = 0, count = 4),
                       list(value = c(-1, -0), count = c(1, 8))),
    "infinities" = list(list(value = c(-Inf, 0, Inf), count = c(1, 1, 1)),
                        list(value = c(-Inf, Inf), count = c(2, 3)),
                        list(value = c(-.Machine$double.xmax, Inf), count = c(1, 5))),
    "NaNs with different payloads" = list(
      sorted_input(c(1, quiet_nan, payload_nan, negative_nan), c(1, 1, 1, 1)),
      sorted_input(c(quiet_nan, r_na, 2), c(1, 1, 1)),
      sorted_input(c(payload_nan, quiet_nan, quiet_nan), c(3, 2, 1))),
    "large counts" = list(list(value = 1, count = 2^52), list(value = 1, count = 2^52))
  )
  for (name in names(cases)) expect_merge_of(cases[[name]], info = name)
})

test_that("NaN entries are never merged, and follow the numbers by bit pattern, then count", {
  merged <- expect_merge_of(list(
    sorted_input(c(Inf, quiet_nan, payload_nan), c(1, 5, 1)),
    sorted_input(c(quiet_nan, negative_nan), c(2, 1))
  ))
  expect_identical(merged$count, c(1, 2, 5, 1, 1))
  expect_identical(substr(vapply(merged$value, function(v) paste(bits(v), collapse = ""), ""),
                          1, 16),
                   c("7ff0000000000000", "7ff8000000000000", "7ff8000000000000",
                     "7ff8000000000001", "fff8000000000000"))
})

test_that("-0 comes before +0 and the two stay apart", {
  merged <- expect_merge_of(list(list(value = c(-0, 0), count = c(1, 1)),
                                 list(value = c(-0, 0), count = c(2, 3))))
  expect_identical(1 / merged$value, c(-Inf, Inf))
  expect_identical(merged$count, c(3, 4))
})

test_that("many inputs merge as one count of all their values", {
  pool <- c(-2.5, -0, 0, 1, 1 + .Machine$double.eps, 0.1 + 0.2, 0.3, 1e300, -1e-300,
            Inf, -Inf, quiet_nan, payload_nan, negative_nan)
  for (seed in 1:10) {
    set.seed(seed)
    inputs <- lapply(seq_len(sample(2:40, 1)), function(i) {
      v <- sample(pool, sample(0:12, 1), replace = TRUE)
      h <- reference_histogram(v, as.double(sample.int(4, length(v), replace = TRUE)))
      list(value = h$value, count = as.double(h$count))
    })
    expect_merge_of(inputs, info = seed)
  }
})

test_that("a large merge, most values meeting in two or three inputs, agrees with the reference", {
  # 3 x some 25,000 entries drawn from about 40,000 values; -0, +0 and NaNs
  # of several patterns among them.
  set.seed(7)
  pool <- c(unique(round(stats::rnorm(60000), 4)), -0, 0, Inf, -Inf, quiet_nan, payload_nan,
            negative_nan, 1e300, -1e-300, .Machine$double.eps)
  inputs <- lapply(1:3, function(i) {
    v <- sample(pool, 40000L, replace = TRUE)
    v <- c(v[is.na(v)], unique(v[!is.na(v)]))
    h <- reference_histogram(v, as.double(sample.int(5, length(v), replace = TRUE)))
    list(value = h$value, count = as.double(h$count))
  })
  expect_merge_of(inputs)
})

test_that("the merge of the shards' histograms is the unsplit histogram", {
  g <- list(n = 9L, s = c(0L, 0L, 1L, 1L, 2L, 3L, 4L, 5L, 2L, 6L, 7L),
            t = c(1L, 2L, 2L, 3L, 3L, 4L, 5L, 6L, 6L, 7L, 8L))
  whole <- .Call(ns$C_nabla_orvik_fit, g$n, g$s, g$t, NULL, NULL, 2L, 0L, 200L, 1e-9,
                 0L, 1L, 0L, 0L, 1L)$histogram
  for (stride in c(1L, 2L, 7L, 40L)) {
    parts <- lapply(seq_len(stride) - 1L, function(o) {
      .Call(ns$C_nabla_orvik_fit_strided, g$n, g$s, g$t, NULL, NULL, 2L, 0L, 200L, 1e-9,
            0L, 1L, 0L, 0L, 1L, o, stride)$histogram
    })
    merged <- c_merge(lapply(parts, `[[`, "value"), lapply(parts, `[[`, "count"))
    expect_identical(merged, whole, info = stride)
  }
})

test_that("counts may be integer64 bit patterns", {
  as_integer64 <- function(x) {
    bytes <- unlist(lapply(x, function(v) {
      lo <- v %% 2^32
      hi <- v %/% 2^32
      c(writeBin(as.integer(if (lo >= 2^31) lo - 2^32 else lo), raw(), size = 4L, endian = "little"),
        writeBin(as.integer(hi), raw(), size = 4L, endian = "little"))
    }))
    structure(readBin(bytes, "double", n = length(x), size = 8L, endian = "little"),
              class = "integer64")
  }
  merged <- c_merge(list(c(1, 2), c(2, 3)), list(as_integer64(c(3, 2^40)), c(5, 1)))
  expect_identical(merged$value, c(1, 2, 3))
  expect_identical(merged$count, c(3, 2^40 + 5, 1))
  expect_error(c_merge(list(1), list(as_integer64(-1))), "negative or missing count")
})

test_that("inputs are checked before anything is merged", {
  cases <- list(
    list(list(c(2, 1)), list(c(1, 1)), "histogram 1 is not sorted in the value order"),
    list(list(c(1, 2), c(0, -0)), list(c(1, 1), c(1, 1)), "histogram 2 is not sorted"),
    list(list(c(quiet_nan, 1)), list(c(1, 1)), "not sorted"),
    list(list(c(payload_nan, quiet_nan)), list(c(1, 1)), "not sorted"),
    list(list(c(quiet_nan, quiet_nan)), list(c(2, 1)), "not sorted"),
    list(list(c(1, 2)), list(1), "different lengths"),
    list(list(1), list(-1), "not a whole number"),
    list(list(1), list(0.5), "not a whole number"),
    list(list(1), list(NaN), "not a whole number"),
    list(list(1), list(Inf), "not a whole number"),
    list(list(1), list(2^63), "not a whole number"),
    list(list(1L), list(1), "values that are not a double vector"),
    list(list(1), list(1L), "counts that are not a double vector"),
    list(list(1), list(), "must have the length of values"),
    list(1, list(1), "values must be a list")
  )
  for (case in cases) {
    expect_error(c_merge(case[[1]], case[[2]]), case[[3]], info = case[[3]])
  }
  # Equal numbers in one input are added up whatever the order of their counts.
  expect_identical(c_merge(list(c(1, 1)), list(c(5, 2)))$count, 7)
})

test_that("unsorted inputs are put in order when the caller asks for it", {
  inputs <- list(list(value = c(3, quiet_nan, -0, 1, 0, 1), count = c(1, 1, 2, 1, 1, 4)),
                 list(value = c(payload_nan, 3, quiet_nan), count = c(1, 2, 1)))
  merged <- c_merge(lapply(inputs, `[[`, "value"), lapply(inputs, `[[`, "count"),
                    sorted = FALSE)
  expected <- reference_merge(lapply(inputs, function(h) sorted_input(h$value, h$count)))
  expect_identical(bits(merged$value), bits(expected$value))
  expect_identical(merged$count, expected$count)
  # The caller's vectors are not reordered in place.
  expect_identical(inputs[[1]]$value, c(3, quiet_nan, -0, 1, 0, 1))
})

test_that("the R layer raises a classed error for an unsorted shard histogram", {
  pieces <- list(list(value = c(2, 1), count = c(1, 1), total = 2),
                 list(value = 3, count = 1, total = 2))
  expect_error(ns$merge_shard_results(pieces, 1L, FALSE), class = "orvik_error_histogram")
  expect_error(ns$shard_combine_pieces(pieces), class = "orvik_error_histogram")
  # Hand-made histograms given to orvik_merge_histograms() are put in order.
  expect_identical(orvik_merge_histograms(data.frame(value = c(2, 1), count = c(1, 1)))$value,
                   c(1, 2))
  expect_error(orvik_merge_histograms(data.frame(value = 1, count = -1)),
               class = "orvik_error_histogram")
})
