# Per-edge summaries of sweeps (summaries = TRUE, orvik_edge_summary()):
# equal, bit for bit, to the same statistics computed here from the kept
# rows with exact arithmetic written for the test, on random graphs of
# every variant, serial, at 1, 2, 4 and 8 threads, and in 1 to 7 shards,
# in memory and on disk; a rerun that finds a shard's summary file missing
# redoes that shard only; damaged summary files are refused; and the
# verbs users call on the result (orvik_annotate(), plot(), autoplot()).

# The exact statistics in base R are in helper-exact-stats.R.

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
  expect_summaries_on_every_path(
    cases, seed = 10, threads = c(1, 2, 4, 8), shards = 1:7, summarise = orvik_edge_summary,
    check_on_disk = function(on_disk, frame, info) {
      got <- orvik_edge_summary(on_disk)
      for (col in stat_columns) expect_same_bytes(got[[col]], frame[[col]], info = paste(info, col))
      expect_identical(got$min_vertices, frame$min_vertices)
    })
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
  # the same edges in another order, and a same-sized graph of other edges,
  # would each put every edge's statistics on another edge
  reversed <- igraph::graph_from_data_frame(karate[rev(seq_len(nrow(karate))), ], directed = FALSE,
                                            vertices = data.frame(name = 1:34))
  rewired <- igraph::rewire(g, igraph::keeping_degseq(niter = 20))
  for (other in list(reversed, rewired)) {
    expect_error(orvik_annotate(other, summary = d), "not of `g`'s edges", class = "orvik_error_input")
  }
  # endpoints listed the other way round are the same undirected edge
  flipped <- igraph::graph_from_edgelist(igraph::ends(g, igraph::E(g))[, 2:1], directed = FALSE)
  expect_same_bytes(igraph::edge_attr(orvik_annotate(flipped, summary = d), "orvik_max"), s$max)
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
