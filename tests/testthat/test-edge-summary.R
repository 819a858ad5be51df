# Per-edge summaries of sweeps (summaries = TRUE, orvik_edge_summary()):
# equal, bit for bit, to the same statistics computed here from the kept
# rows with exact arithmetic written for the test, on random graphs of
# every variant, serial, at 1, 2, 4 and 8 threads, and in 1 to 7 shards,
# in memory and on disk; a rerun that finds a shard's summary file missing
# redoes that shard only; damaged summary files are refused; and the
# verbs users call on the result (orvik_annotate(), plot(), autoplot()).

# ---- exact statistics in base R, independent of the library ----
# Big integers are little-endian vectors of base-2^16 digits held in
# doubles; a sum of doubles is an integer in units of 2^-1074.
digit_base <- 65536
big_digits <- 300L

# Carries every digit into 0..65535 (x >= 0 as a whole).
big_normalise <- function(x) {
  for (i in seq_len(length(x) - 1L)) {
    q <- floor(x[[i]] / digit_base)
    x[[i]] <- x[[i]] - q * digit_base
    x[[i + 1L]] <- x[[i + 1L]] + q
  }
  x
}

# The exact sum of the finite, nonnegative doubles a as a big integer in
# units of 2^-1074.
big_sum_of <- function(a) {
  acc <- numeric(big_digits)
  a <- a[a != 0]
  if (!length(a)) return(acc)
  sub <- a < 2^-1022
  e <- floor(log2(a))
  e <- e - (2^e > a) + (2^(e + 1) <= a)
  pos <- ifelse(sub, 0, e - 52 + 1074)
  mant <- ifelse(sub, a * 2^1000 * 2^74, a / 2^(e - 52))
  d <- pos %/% 16
  s <- pos %% 16
  for (i in 0:3) {
    part <- floor(mant / digit_base^i) %% digit_base * 2^s
    sums <- rowsum(part, d + i + 1)
    at <- as.integer(rownames(sums))
    acc[at] <- acc[at] + sums[, 1]
  }
  big_normalise(acc)
}

big_compare <- function(a, b) {
  differ <- which(a != b)
  if (!length(differ)) return(0)
  top <- max(differ)
  if (a[[top]] > b[[top]]) 1 else -1
}

# a - b for a >= b.
big_subtract <- function(a, b) {
  x <- a - b
  for (i in seq_len(length(x) - 1L)) {
    if (x[[i]] < 0) {
      x[[i]] <- x[[i]] + digit_base
      x[[i + 1L]] <- x[[i + 1L]] - 1
    }
  }
  x
}

# A signed exact sum: list(sign, magnitude).
signed_sum_of <- function(x) {
  p <- big_sum_of(x[x > 0])
  n <- big_sum_of(-x[x < 0])
  if (big_compare(p, n) >= 0) list(sign = 1, mag = big_subtract(p, n))
  else list(sign = -1, mag = big_subtract(n, p))
}

big_square <- function(a) {
  used <- which(a != 0)
  out <- numeric(2L * big_digits)
  if (!length(used)) return(out)
  prods <- outer(a[used], a[used])
  at <- outer(used, used, "+") - 1L
  sums <- rowsum(as.vector(prods), as.vector(at))
  idx <- as.integer(rownames(sums))
  out[idx] <- out[idx] + sums[, 1]
  big_normalise(out)
}

# a * n * 2^(16 * digits + bits), in 2 * big_digits digits.
big_scale <- function(a, n, digits, bits) {
  out <- numeric(2L * big_digits)
  out[seq_along(a) + digits] <- a * n * 2^bits
  big_normalise(out)
}

# The big integer a times 2^-scale rounded to nearest double, ties to even.
big_round <- function(a, scale) {
  bits <- as.vector(t(sapply(0:15, function(j) floor(a / 2^j) %% 2)))
  ones <- which(bits == 1) - 1
  if (!length(ones)) return(0)
  t <- max(ones)
  low <- max(t - 52, scale - 1074)
  mant <- sum(2^(ones[ones >= low] - low))
  half <- (low - 1) %in% ones
  sticky <- any(ones < low - 1)
  if (half && (sticky || mant %% 2 == 1)) mant <- mant + 1
  mant * 2^(low - scale)
}

# The statistics of one edge's column x (NaN: no value) over sets (0-based),
# by the rule of orvik_edge_summary().
exact_edge_stats <- function(x, sets) {
  keep <- !is.na(x)
  v <- x[keep]
  s <- sets[keep]
  n <- length(v)
  out <- list(sets = n, min = NA_real_, min_set = NA_real_, max = NA_real_,
              max_set = NA_real_, mean = NA_real_, sd = NA_real_)
  if (!n) return(out)
  neg_zero <- v == 0 & 1 / v < 0
  lo <- min(v)
  at <- v == lo
  if (lo == 0 && any(at & neg_zero)) at <- at & neg_zero
  hi <- max(v)
  at_max <- v == hi
  if (hi == 0 && any(at_max & !neg_zero)) at_max <- at_max & !neg_zero
  out$min <- v[at][[1]]
  out$min_set <- min(s[at])
  out$max <- v[at_max][[1]]
  out$max_set <- min(s[at_max])
  if (any(is.infinite(v))) {
    out$mean <- if (all(v[is.infinite(v)] > 0)) Inf else if (all(v[is.infinite(v)] < 0)) -Inf else NaN
    return(out)
  }
  s1 <- signed_sum_of(v)
  out$mean <- s1$sign * big_round(s1$mag, 1074) / n
  if (n < 2) return(out)
  sq <- v * v
  if (any(is.infinite(sq))) {
    out$sd <- Inf
    return(out)
  }
  cc <- 134217729 * v
  xh <- cc - (cc - v)
  xl <- v - xh
  err <- ((xh * xh - sq) + (xh * xl + xh * xl)) + xl * xl
  err[!is.finite(err)] <- 0
  s2 <- signed_sum_of(c(sq, err))
  if (s2$sign < 0) return(c(out[1:6], sd = 0))
  d_plus <- big_scale(s2$mag, n, 1074 %/% 16, 1074 %% 16)
  sq1 <- big_square(s1$mag)
  d <- if (big_compare(d_plus, sq1) > 0) big_subtract(d_plus, sq1) else numeric(length(sq1))
  out$sd <- sqrt(big_round(d, 2148) / (n * (n - 1)))
  out
}

# The statistics columns of every edge from a sweep's kept rows, row r
# being set set_index[r] (every set in order when NULL), 1-based sets as
# orvik_edge_summary() gives them.
exact_summary <- function(rows, set_index = NULL) {
  sets <- if (is.null(set_index)) seq_len(nrow(rows)) - 1 else set_index - 1
  cols <- lapply(seq_len(ncol(rows)), function(e) exact_edge_stats(rows[, e], sets))
  field <- function(name) vapply(cols, function(c) as.double(c[[name]]), numeric(1))
  list(sets = field("sets"), min = field("min"), min_set = field("min_set") + 1,
       max = field("max"), max_set = field("max_set") + 1, mean = field("mean"),
       sd = field("sd"))
}

stat_columns <- c("sets", "min", "min_set", "max", "max_set", "mean", "sd")

# A connected-ish random graph on n vertices (weights when asked), as an
# edge-list data frame.
random_edges <- function(seed, n = 9, m = 16, weighted = FALSE) {
  pairs <- t(utils::combn(n, 2))
  set.seed(seed)
  pick <- pairs[sample(nrow(pairs), m), , drop = FALSE]
  flip <- stats::runif(m) < 0.5
  pick[flip, ] <- pick[flip, 2:1]
  edges <- data.frame(from = pick[, 1], to = pick[, 2])
  if (weighted) edges$weight <- round(stats::runif(m, 0.5, 3), 2)
  edges
}

test_that("summaries equal the exact statistics of the kept rows on every variant", {
  cases <- expand.grid(variant = c("undirected", "directed", "forward", "backward"),
                       kind = c("delta", "nabla"), stringsAsFactors = FALSE)
  cases$k <- c(1, 2, 2, 1, 2, 1, 1, 2)
  cases$n_samples <- c(0, 0, 11, 0, 0, 0, 7, 0)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    edges <- random_edges(i, weighted = i %% 2 == 0)
    sweep <- if (cs$kind == "delta") orvik_delta else orvik_nabla
    d <- sweep(edges, k = cs$k, variant = cs$variant, n_samples = cs$n_samples,
               keep_multisets = TRUE, summaries = TRUE)
    got <- orvik_edge_summary(d)
    want <- exact_summary(d$multisets, d$set_index)
    info <- paste(cs$kind, cs$variant, "k =", cs$k, "samples =", cs$n_samples)
    for (col in stat_columns) expect_same_bytes(got[[col]], want[[col]], info = paste(info, col))
  }
})

test_that("summaries have the same bytes at every thread count and shard count, in memory and on disk", {
  cases <- data.frame(kind = c("delta", "nabla", "delta"), k = c(2, 1, 1),
                      variant = c("undirected", "directed", "forward"), n_samples = c(0, 0, 9),
                      stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    edges <- random_edges(10 + i, weighted = TRUE)
    sweep <- if (cs$kind == "delta") orvik_delta else orvik_nabla
    run <- function(...) {
      sweep(edges, k = cs$k, variant = cs$variant, n_samples = cs$n_samples,
            summaries = TRUE, ...)
    }
    serial <- run()
    frame <- orvik_edge_summary(serial)
    for (threads in c(1, 2, 4, 8)) {
      expect_same_bytes(as.vector(run(parallel = TRUE, threads = threads)$summary),
                        as.vector(serial$summary), info = paste(cs$kind, threads, "threads"))
    }
    # Sampled sweeps in shards draw per shard: their sets differ from the
    # serial draws, so only unsampled sweeps are compared across shards.
    if (cs$n_samples > 0) next
    for (shards in 1:7) {
      expect_same_bytes(as.vector(run(shards = shards)$summary), as.vector(serial$summary),
                        info = paste(cs$kind, shards, "shards in memory"))
      dir <- tempfile("summaries-")
      on_disk <- orvik_edge_summary(run(shards = shards, dir = dir))
      for (col in stat_columns) {
        expect_same_bytes(on_disk[[col]], frame[[col]],
                          info = paste(cs$kind, shards, "shards on disk", col))
      }
      expect_identical(on_disk$min_vertices, frame$min_vertices)
      unlink(dir, recursive = TRUE)
    }
  }
})

test_that("a job array's shards merge into the summaries of the whole sweep, from R or from their directory", {
  whole <- orvik_delta(florentine$edges, vertices = florentine$vertices, k = 2, summaries = TRUE)
  parts <- lapply(c(3, 1, 2), function(s) {
    orvik_delta_shard(florentine$edges, vertices = florentine$vertices, k = 2, shard = s,
                      shards = 3, summaries = TRUE)
  })
  expect_same_bytes(as.vector(orvik_merge_shards(parts)$summary), as.vector(whole$summary))
  dir <- tempfile("summaries-")
  on.exit(unlink(dir, recursive = TRUE))
  for (s in 1:3) {
    orvik_delta_shard(florentine$edges, vertices = florentine$vertices, k = 2, shard = s,
                      shards = 3, summaries = TRUE, dir = dir)
  }
  merged <- orvik_edge_summary(orvik_merge_shards(dir))
  want <- orvik_edge_summary(whole)
  for (col in stat_columns) expect_same_bytes(merged[[col]], want[[col]])
})

test_that("a sweep to a directory redoes the shard whose summary file is gone, and reads back the same", {
  dir <- tempfile("summaries-")
  on.exit(unlink(dir, recursive = TRUE))
  first <- orvik_delta(kite, k = 2, shards = 3, dir = dir, summaries = TRUE)
  want <- orvik_edge_summary(first)
  unlink(file.path(dir, c("delta-shard-00002-of-00003.orvs", "delta-merged.orvs")))
  again <- orvik_delta(kite, k = 2, shards = 3, dir = dir, summaries = TRUE)
  expect_identical(again$skipped, c(1L, 3L))
  expect_identical(orvik_edge_summary(again), want)
  # Opened from its files, the result knows the statistics, not the graph.
  bare <- orvik_edge_summary(orvik_sweep_file(first$path))
  for (col in stat_columns) expect_same_bytes(bare[[col]], want[[col]])
  expect_true(all(is.na(bare$from)) && all(is.na(bare$min_vertices)))
})

test_that("a damaged or foreign summary file is refused, never read as summaries", {
  dir <- tempfile("summaries-")
  on.exit(unlink(dir, recursive = TRUE))
  f <- orvik_delta(kite, k = 1, shards = 2, dir = dir, summaries = TRUE)
  merged <- file.path(dir, "delta-merged.orvs")
  good <- readBin(merged, "raw", file.size(merged))
  damage <- list(
    flipped = function(b) { b[200] <- xor(b[200], as.raw(1)); b },
    truncated = function(b) b[-length(b)]
  )
  for (what in names(damage)) {
    writeBin(damage[[what]](good), merged)
    expect_error(orvik_edge_summary(f), class = "orvik_error_file", info = what)
  }
  # Another sweep's merged summaries under this sweep's name.
  other <- tempfile("summaries-")
  on.exit(unlink(other, recursive = TRUE), add = TRUE)
  orvik_delta(kite, k = 1, shards = 2, dir = other, summaries = TRUE, max_iter = 50)
  file.copy(file.path(other, "delta-merged.orvs"), merged, overwrite = TRUE)
  expect_error(orvik_edge_summary(f), "another sweep", class = "orvik_error_file")
})

test_that("summaries are asked for: without them the verb says how to get them", {
  dir <- tempfile("summaries-")
  on.exit(unlink(dir, recursive = TRUE))
  for (x in list(orvik_delta(kite, k = 1), orvik_delta(kite, k = 1, shards = 2, dir = dir))) {
    expect_error(orvik_edge_summary(x), "summaries = TRUE", class = "orvik_error_argument")
  }
  expect_null(orvik_delta(kite, k = 1)$summary)
})

test_that("equal values give sd 0 and an edge a set never keeps has no figures", {
  # A star: deleting the centre leaves no edge; every leaf deletion leaves
  # the other edges with values equal by symmetry.
  star <- data.frame(from = c(1, 1, 1), to = c(2, 3, 4))
  s <- orvik_edge_summary(orvik_delta(star, k = 1, summaries = TRUE))
  expect_identical(s$sets, c(2, 2, 2))
  expect_identical(s$sd, c(0, 0, 0))
  expect_identical(s$min, s$max)
  pair <- orvik_edge_summary(orvik_delta(data.frame(from = 1, to = 2), k = 1, summaries = TRUE))
  expect_identical(pair$sets, 0)
  expect_true(all(is.na(unlist(pair[c("min", "min_set", "max", "max_set", "mean", "sd")]))))
})

test_that("the summary names the vertices of the sets behind each extreme", {
  d <- orvik_delta(kite, k = 2, summaries = TRUE, keep_multisets = TRUE)
  s <- orvik_edge_summary(d)
  sets <- orvik_sweep_sets(d, rows = s$min_set)
  expect_identical(s$min_vertices, apply(sets, 1, paste, collapse = ", "))
  expect_identical(s$from, d$input$vertex_names[d$input$from0 + 1L])
  ids <- orvik_edge_summary(d, names = FALSE)
  expect_identical(ids$from, d$input$from0 + 1L)
})

test_that("orvik_annotate() puts the summary on the graph's edges", {
  skip_if_not_installed("igraph")
  g <- igraph::make_graph("Zachary")
  d <- orvik_delta(g, k = 1, summaries = TRUE)
  s <- orvik_edge_summary(d)
  annotated <- orvik_annotate(g, summary = d)
  for (col in c("sets", "min", "max", "mean", "sd")) {
    expect_same_bytes(igraph::edge_attr(annotated, paste0("orvik_", col)), s[[col]])
  }
  expect_identical(igraph::E(annotated)$orvik, orvik_edge_values(g))
  expect_error(orvik_annotate(igraph::make_ring(5), summary = d), class = "orvik_error_input")
})

test_that("the range plot draws the widest edges, in base graphics and with ggplot2", {
  s <- orvik_edge_summary(orvik_delta(karate, k = 1, summaries = TRUE))
  # a pdf device, as the other plot tests use: the bitmap devices' font
  # libraries keep caches that a leak checker reports
  path <- tempfile(fileext = ".pdf")
  on.exit(unlink(path))
  grDevices::pdf(path)
  expect_identical(plot(s, n = 10), s)
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(s, n = 10)
  built <- ggplot2::ggplot_build(p)
  widest <- s[order(-(s$max - s$min)), ][1:10, ]
  expect_equal(sort(built$data[[1]]$x), sort(widest$min))
  expect_equal(sort(built$data[[2]]$x), sort(widest$mean))
})

test_that("summaries past the memory a process may have are refused before any refit", {
  skip_on_cran()
  skip_if_children_unwatched()
  # 100,000 edges: summaries take about 61 MB per thread, 550 MB for a team
  # of eight and the result, more than half of what is left under 1 GB of
  # address space; the same sweep without them takes a few MB.
  run <- run_child(function() {
    library(orvik.graph)
    n <- 100000L
    ring <- data.frame(from = seq_len(n), to = c(seq_len(n)[-1], 1L))
    outcome <- function(summaries) {
      tryCatch({
        orvik_delta(ring, k = 1, n_samples = 2, parallel = TRUE, threads = 8,
                    summaries = summaries)
        "ran"
      }, orvik_error_memory = function(e) paste("refused:", conditionMessage(e)))
    }
    c(without = outcome(FALSE), with = outcome(TRUE))
  }, limit_kb = 1e6, timeout = 120)
  expect_true(run$finished, info = child_failure(run))
  # the refusal's own figures say why, should the sweep without summaries
  # ever be refused too
  expect_identical(run$value[["without"]], "ran")
  expect_match(run$value[["with"]], "^refused:")
})
