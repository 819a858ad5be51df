# Summaries, weighted quantiles and binned plots of value histograms,
# checked against the same statistics of the histogram expanded into one
# value per count.

expand <- function(h) rep(h$value, h$count)

sweeps <- list(
  delta_karate_1 = function() orvik_delta(karate, k = 1),
  delta_kite_2 = function() orvik_delta(kite, k = 2),
  nabla_kite_1 = function() orvik_nabla(kite, k = 1),
  nabla_sampled = function() orvik_nabla(karate, k = 2, n_samples = 15, seed = 3)
)

test_that("weighted quantiles are the type-1 quantiles of the expanded values", {
  probs <- c(0, 0.001, 0.1, 0.25, 1 / 3, 0.5, 0.9, 0.999, 1)
  for (name in names(sweeps)) {
    s <- sweeps[[name]]()
    expect_identical(quantile(s, probs), quantile(expand(s$histogram), probs, type = 1),
                     label = name)
    expect_identical(quantile(s$histogram, probs, names = FALSE),
                     unname(quantile(expand(s$histogram), probs, type = 1)), label = name)
  }
})

test_that("quantiles of hand-made histograms: unordered rows, NaN, infinities, blocks", {
  h <- data.frame(value = c(3, -Inf, 1, 2, 1, Inf), count = c(2, 1, 4, 1, 1, 3))
  ref <- c(3, -Inf, 1, 2, 1, Inf)
  expect_identical(quantile(orvik.graph:::as_orvik_histogram(h), c(0, 0.3, 0.5, 0.8, 1)),
                   quantile(rep(h$value, h$count), c(0, 0.3, 0.5, 0.8, 1), type = 1))
  with_nan <- orvik.graph:::new_orvik_histogram(c(1, 2, NaN), c(1, 3, 5))
  expect_error(quantile(with_nan), class = "orvik_error_input")
  expect_identical(quantile(with_nan, 0.5, na.rm = TRUE, names = FALSE), 2)
  expect_identical(quantile(orvik.graph:::new_orvik_histogram(), 0.5, names = FALSE), NA_real_)
  # more rows than one block of the walk, so the search crosses blocks
  n <- 200000
  big <- orvik.graph:::new_orvik_histogram(seq_len(n) / 7, rep_len(c(1, 5, 2), n))
  p <- c(0.1, 0.5, 0.77, 1)
  expect_identical(quantile(big, p), quantile(expand(big), p, type = 1))
})

test_that("summary counts, mean and most repeated values match the expansion", {
  for (name in names(sweeps)) {
    s <- sweeps[[name]]()
    x <- expand(s$histogram)
    sm <- summary(s, n = 4)
    expect_identical(sm$counted, sum(s$histogram$count), label = name)
    expect_identical(sm$rows, nrow(s$histogram), label = name)
    expect_equal(sm$mean, mean(x), tolerance = 1e-14, label = name)
    expect_identical(unname(sm$quantiles), unname(quantile(x, c(0, 0.25, 0.5, 0.75, 1), type = 1)))
    o <- order(-s$histogram$count, s$histogram$value)[1:4]
    expect_identical(sm$top, data.frame(value = s$histogram$value[o], count = s$histogram$count[o]))
    expect_identical(sm$total, s$total)
  }
  # across blocks, with ties at the threshold and NaN rows last
  n <- 300000
  counts <- rep_len(c(1, 2, 3), n)
  counts[c(5, 150000, 299990)] <- 9
  big <- orvik.graph:::new_orvik_histogram(c(seq_len(n - 2) / 3, NaN, NaN), counts)
  sm <- summary(big, n = 5)
  expect_identical(sm$top$count, c(9, 9, 9, 3, 3))
  expect_identical(sm$top$value, c(5, 150000, 299990, 3, 6) / 3)
  expect_identical(sm$nan, counts[n - 1] + counts[n])
  keep <- seq_len(n - 2)
  expect_equal(sm$mean, sum(big$value[keep] * counts[keep]) / sum(counts[keep]))
})

test_that("printed summaries", {
  expect_snapshot({
    summary(orvik_delta(kite, k = 1), n = 3)
    summary(orvik_nabla(kite, k = 2, n_samples = 1, seed = 2), n = 1)
    summary(orvik_delta(kite, k = 11))
    summary(orvik.graph:::new_orvik_histogram(c(0.5, NaN), c(1, 2)))
  })
})

test_that("binned plots count what hist() counts on the expanded values", {
  for (name in names(sweeps)) {
    s <- sweeps[[name]]()
    x <- expand(s$histogram)
    for (breaks in list(1, 7, 100, seq(min(x), max(x), length.out = 13))) {
      bins <- orvik.graph:::bin_histogram(orvik.graph:::ordered_histogram(s$histogram),
                                          breaks, NULL)
      ref <- hist(x, breaks = bins$breaks, plot = FALSE)
      expect_identical(bins$counts, as.double(ref$counts), label = name)
      expect_identical(sum(bins$counts), as.double(length(x)))
    }
  }
})

test_that("plot methods take graphical arguments and draw empty results quietly", {
  pdf(NULL)
  on.exit(dev.off())
  d <- orvik_delta(kite, k = 1)
  fit <- orvik_fit(kite)
  empty_fit <- orvik_fit(3, from = integer(), to = integer())
  empty_sweep <- suppressWarnings(orvik_delta(kite, k = 11))
  calls <- list(
    function() plot(fit, main = "x"),
    function() plot(fit, breaks = 20, xlab = "v"),
    function() plot(empty_fit),
    function() plot(empty_fit, main = "nothing"),
    function() plot(d, xlab = "v", main = "m"),
    function() plot(d, breaks = 5, col = "red"),
    function() plot(d, type = "needles", log = TRUE, main = "n"),
    function() plot(d, log = TRUE),
    function() plot(d$histogram, breaks = c(0, 1, 2)),
    function() plot(empty_sweep),
    function() plot(empty_sweep, type = "needles", main = "e"),
    function() plot(orvik.graph:::new_orvik_histogram(c(-Inf, 1, NaN), c(1, 2, 3)))
  )
  for (f in calls) expect_silent(f())
  expect_identical(plot(d), d)
  expect_error(plot(d, breaks = "x"), class = "orvik_error_input")
  skip_if_not_installed("igraph")
  expect_silent(plot(fit, type = "graph", main = "g"))
  expect_silent(plot(empty_fit, type = "graph"))
})

test_that("autoplot() draws sweeps and histograms with ggplot2", {
  skip_if_not_installed("ggplot2")
  d <- orvik_delta(kite, k = 1)
  for (args in list(list(), list(breaks = 10), list(type = "needles"), list(log = TRUE))) {
    p <- do.call(ggplot2::autoplot, c(list(d), args))
    expect_s3_class(p, "ggplot")
  }
  expect_s3_class(ggplot2::autoplot(d$histogram), "ggplot")
  p <- ggplot2::autoplot(d, breaks = 10)
  expect_identical(sum(p$data$count), sum(d$histogram$count))
  expect_s3_class(ggplot2::autoplot(suppressWarnings(orvik_delta(kite, k = 11))), "ggplot")
})

test_that("base and ggplot2 plots share their axes: counts from 0, one label, counts in full", {
  pdf(NULL)
  on.exit(dev.off())
  big <- orvik.graph:::new_orvik_histogram(c(1, 1.5, 2), c(2e6, 3e6, 5))
  cases <- expand.grid(type = c("bins", "needles"), log = c(FALSE, TRUE), stringsAsFactors = FALSE)
  foot <- function(log) if (log) 0.5 else 0
  for (i in seq_len(nrow(cases))) {
    type <- cases$type[i]
    log <- cases$log[i]
    plot(big, type = type, log = log)
    low <- graphics::par("usr")[3]
    expect_lte(if (log) 10^low else low, foot(log), label = paste(type, log))
  }
  skip_if_not_installed("ggplot2")
  for (i in seq_len(nrow(cases))) {
    type <- cases$type[i]
    log <- cases$log[i]
    info <- paste(type, log)
    p <- ggplot2::autoplot(big, type = type, log = log)
    built <- ggplot2::ggplot_build(p)
    range <- built$layout$panel_params[[1]]$y.range
    expect_lte(if (log) 10^range[1] else range[1], foot(log), label = info)
    expect_identical(p$labels$x, "orvik value", info = info)
    labels <- built$layout$panel_params[[1]]$y$get_labels()
    expect_false(any(grepl("e+", labels, fixed = TRUE)), info = info)
  }
})

test_that("every plot of a sweep, in memory or on disk, labels its axis orvik value", {
  on_disk <- orvik_delta(kite, k = 1, dir = tempfile("orvik-plot-"))
  empty_on_disk <- suppressWarnings(orvik_delta(kite, k = 11, dir = tempfile("orvik-plot-")))
  plots <- list(memory = function() plot(orvik_delta(kite, k = 1)),
                file = function() plot(on_disk),
                empty_file = function() plot(empty_on_disk))
  for (name in names(plots)) {
    # An uncompressed PDF holds its text as written, split only where it
    # is kerned: "[(or) -30 (vik v) 25 (alue)] TJ".
    path <- tempfile(fileext = ".pdf")
    grDevices::pdf(path, compress = FALSE)
    plots[[name]]()
    grDevices::dev.off()
    text <- gsub("\\)\\s*-?[0-9.]+\\s*\\(", "", readLines(path, warn = FALSE), useBytes = TRUE)
    unlink(path)
    expect_true(any(grepl("(orvik value)", text, fixed = TRUE, useBytes = TRUE)), label = name)
    expect_false(any(grepl("(edge value)", text, fixed = TRUE, useBytes = TRUE)), label = name)
  }
})

test_that("a sweep's file gives the quantiles and ggplot2 plots of its histogram", {
  dir <- tempfile("orvik-file-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  d <- orvik_delta(karate, k = 1)
  f <- orvik_delta(karate, k = 1, dir = dir)
  probs <- c(0, 0.1, 0.5, 0.9, 1)
  expect_identical(quantile(f, probs), quantile(d, probs))
  expect_identical(quantile(f, 0.5, names = FALSE), unname(quantile(d, 0.5)))
  expect_error(quantile(f, 2), class = "orvik_error_input")
  # the file's summary prints its most repeated values as exactly as the sweep's
  tail_of <- function(x) {
    out <- utils::capture.output(print(summary(x)))
    out[seq(grep("^most repeated", out), length(out))]
  }
  expect_identical(tail_of(f), tail_of(d))
  top <- summary(f)$top$value
  printed <- utils::tail(tail_of(f), length(top))
  expect_identical(as.double(sub("^ *([^ ]+) .*$", "\\1", printed)), top)
  skip_if_not_installed("ggplot2")
  for (type in c("bins", "needles")) {
    p <- ggplot2::autoplot(f, type = type, breaks = 10)
    expect_s3_class(p, "ggplot")
    expect_identical(p$data, ggplot2::autoplot(d, type = type, breaks = 10)$data)
  }
})

test_that("printed values tell distinct doubles apart and read back exactly", {
  # valgrind does long double arithmetic in double precision, so R's own
  # conversions between text and doubles are not exact under it
  skip_under_valgrind("R's text-to-double conversion is inexact under valgrind")
  two <- c(2, 2 * (1 + .Machine$double.eps), 2 * (1 + 2 * .Machine$double.eps))
  h <- orvik.graph:::new_orvik_histogram(two, c(1e6, 2, 3))
  out <- utils::capture.output(print(h))
  shown <- utils::capture.output(print(summary(h, n = 3)))
  for (text in c("2", "2.0000000000000004", "2.000000000000001")) {
    expect_true(any(grepl(paste0(" ", text, " "), paste0(out, " "), fixed = TRUE)), info = text)
    expect_true(any(grepl(paste0(" ", text, " "), paste0(shown, " "), fixed = TRUE)), info = text)
  }
  expect_false(any(grepl("e+06", c(out, shown), fixed = TRUE)))
  set.seed(3)
  x <- c(runif(500) * 10^sample(-300:300, 500, replace = TRUE), 0.1, 1 / 3, -0, 5e-324,
         .Machine$double.xmax)
  text <- orvik.graph:::format_value(x)
  expect_identical(as.double(text), x)
  # the shortest of 15, 16 and 17 significant digits that reads back
  widths <- vapply(15:17, function(d) sprintf("%.*g", d, x), character(length(x)))
  shortest <- apply(widths, 1, function(w) w[which(as.double(w) == as.double(w[3]))[1]])
  expect_identical(text, shortest)
  expect_identical(orvik.graph:::format_value(c(0.5, NaN, NA, Inf, -Inf, -0)),
                   c("0.5", "NaN", "NA", "Inf", "-Inf", "-0"))
})

test_that("n = 0 prints the header alone", {
  d <- orvik_delta(kite, k = 1)
  for (x in list(d, d$histogram, orvik_fit(kite))) {
    out <- utils::capture.output(print(x, n = 0))
    expect_false(any(grepl("rows|value +count|<0 rows>|^ *from", out)), info = class(x)[1])
  }
  expect_length(utils::capture.output(print(d$histogram, n = 0)), 1L)
})

test_that("print methods count in words that agree with the numbers", {
  one <- orvik_fit(1, from = 1, to = 1)
  two <- orvik_fit(2, from = 1, to = 2)
  expect_output(print(one), "1 vertex, 1 edge,", fixed = TRUE)
  expect_output(print(two), "2 vertices, 1 edge,", fixed = TRUE)
  expect_output(print(orvik_fit(3, from = c(1, 2), to = c(2, 3))), "3 vertices, 2 edges,", fixed = TRUE)
  expect_output(print(summary(two)), "2 vertices, 1 edge,", fixed = TRUE)
  g <- orvik_graph(two)
  expect_output(print(g), "2 vertices, 1 edge,", fixed = TRUE)
  close(g)
  expect_output(print(orvik_delta(two, k = 1)), "source graph: 2 vertices, 1 edge,", fixed = TRUE)
  expect_output(print(orvik_delta(two, k = 2)), "1 deletion set\n", fixed = TRUE)
  expect_output(print(summary(orvik_delta(two, k = 0))), "1 deletion set fitted", fixed = TRUE)
  expect_output(print(summary(orvik_delta(two, k = 0))), "1 value counted, 1 distinct", fixed = TRUE)
})
