# Per-vertex summaries of sweeps (summaries = TRUE, orvik_vertex_summary()):
# equal, bit for bit, to the statistics computed here (helper-exact-stats.R)
# from the norms of each set's own refit by orvik_fit() (the induced
# subgraph for Delta, the position-weighted graph for Nabla), on random
# graphs of every variant, with the lane fit and with one set at a time;
# the same bytes at 1, 2 and 8 threads and in 1 to 5 shards, in memory and
# on disk; summary files of the first version read as edges only; and the
# verbs users call on the result.

# The norms each kept row's set gets from its own fit: a sets x n matrix,
# NA where the set gives the vertex no norm (deleted, or a set that leaves
# no edge and is not fitted).
refit_norms <- function(d, variant) {
  input <- d$input
  n <- input$n
  from <- input$from0 + 1L
  to <- input$to0 + 1L
  w <- input$weights
  position <- sqrt(c(2, 3, 5, 7, 11, 13, 17, 19))
  sets <- orvik_sweep_sets(d, names = FALSE)
  out <- matrix(NA_real_, nrow(sets), n)
  for (r in seq_len(nrow(sets))) {
    set <- sets[r, ]
    if (d$kind == "nabla") {
      vw <- rep(1, n)
      vw[set] <- position[seq_along(set)]
      out[r, ] <- orvik_fit(n, from, to, weights = w, vertex_weights = vw,
                            variant = variant)$vertices$norm
      next
    }
    kept <- !(from %in% set | to %in% set)
    if (!any(kept)) next
    survivors <- setdiff(seq_len(n), set)
    fit <- orvik_fit(length(survivors), match(from[kept], survivors), match(to[kept], survivors),
                     weights = w[kept], variant = variant)
    out[r, survivors] <- fit$vertices$norm
  }
  out
}

vertex_cases <- function() {
  cases <- expand.grid(variant = c("undirected", "directed", "forward", "backward"),
                       kind = c("delta", "nabla"), stringsAsFactors = FALSE)
  cases$k <- c(1, 2, 2, 1, 2, 1, 1, 2)
  cases$n_samples <- c(0, 0, 11, 0, 0, 0, 7, 0)
  # sweeps over chosen vertices: the sets are the candidates', every vertex
  # keeps its norm where it is not deleted
  chosen <- c(1L, 2L, 3L, 5L)
  cases$vids <- I(list(NULL, chosen, NULL, chosen, NULL, chosen, chosen, NULL))
  cases
}

# For each case: the summary columns of the sweep and of the refits.
vertex_comparisons <- function(cases) {
  lapply(seq_len(nrow(cases)), function(i) {
    cs <- cases[i, ]
    # small and sparse, so that some Delta pairs leave no edge
    edges <- random_edges(20 + i, n = 8, m = if (i %% 3 == 0) 6 else 12, weighted = i %% 2 == 0)
    sweep <- if (cs$kind == "delta") orvik_delta else orvik_nabla
    d <- sweep(edges, k = cs$k, variant = cs$variant, n_samples = cs$n_samples,
               keep_multisets = TRUE, summaries = TRUE, vids = cs$vids[[1]])
    got <- orvik_vertex_summary(d)
    want <- exact_summary(refit_norms(d, cs$variant), d$set_index)
    list(info = paste(cs$kind, cs$variant, "k =", cs$k, "samples =", cs$n_samples,
                      "vids =", paste(cs$vids[[1]], collapse = ",")),
         got = got[stat_columns], want = want[stat_columns])
  })
}

test_that("vertex summaries equal the exact statistics of each set's own refit on every variant", {
  for (cmp in vertex_comparisons(vertex_cases())) {
    for (col in stat_columns) {
      expect_same_bytes(cmp$got[[col]], cmp$want[[col]], info = paste(cmp$info, col))
    }
  }
})

test_that("one set at a time gives the vertex summaries of the lane fit", {
  skip_on_cran()
  # The lane fit is chosen once per process: a child that starts with it off.
  lanes_off <- child_value(function(helpers, fns) {
    library(orvik.graph)
    sys.source(helpers, envir = globalenv())
    for (name in names(fns)) {
      f <- fns[[name]]
      environment(f) <- globalenv()
      assign(name, f, envir = globalenv())
    }
    vertex_comparisons(vertex_cases())
  }, args = list(helpers = normalizePath(test_path("helper-exact-stats.R")),
                 fns = list(refit_norms = refit_norms, vertex_cases = vertex_cases,
                            vertex_comparisons = vertex_comparisons)),
  env = c(ORVIK_LANES = "scalar"))
  lanes_on <- vertex_comparisons(vertex_cases())
  for (i in seq_along(lanes_on)) {
    for (col in stat_columns) {
      expect_same_bytes(lanes_off[[i]]$got[[col]], lanes_on[[i]]$got[[col]],
                        info = paste(lanes_on[[i]]$info, col))
      expect_same_bytes(lanes_off[[i]]$got[[col]], lanes_off[[i]]$want[[col]],
                        info = paste("one at a time:", lanes_on[[i]]$info, col))
    }
  }
})

test_that("vertex summaries have the same bytes at every thread count and shard count, in memory and on disk", {
  cases <- data.frame(kind = c("delta", "nabla", "delta"), k = c(2, 1, 1),
                      variant = c("undirected", "directed", "backward"), n_samples = c(0, 0, 9),
                      stringsAsFactors = FALSE)
  expect_summaries_on_every_path(
    cases, seed = 30, threads = c(1, 2, 8), shards = 1:5, summarise = orvik_vertex_summary,
    check_on_disk = function(on_disk, frame, info) {
      # the result as the sweep returns it, and as opened again from its files
      for (from_file in list(on_disk, orvik_sweep_file(on_disk$path))) {
        got <- orvik_vertex_summary(from_file)
        for (col in stat_columns) {
          expect_same_bytes(got[[col]], frame[[col]], info = paste(info, col))
        }
      }
      expect_identical(orvik_vertex_summary(on_disk), frame)
    })
})

test_that("a job array's shards merge into the vertex summaries of the whole sweep, in any order", {
  whole <- orvik_nabla(florentine$edges, vertices = florentine$vertices, k = 1, summaries = TRUE)
  parts <- lapply(c(2, 4, 1, 3), function(s) {
    orvik_nabla_shard(florentine$edges, vertices = florentine$vertices, k = 1, shard = s,
                      shards = 4, summaries = TRUE)
  })
  expect_identical(orvik_vertex_summary(orvik_merge_shards(parts)), orvik_vertex_summary(whole))
})

test_that("summary files of the first version read as edges only and merge as before", {
  dir <- tempfile("summaries-v1-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  file.copy(list.files(test_path("fixtures", "summary-v1"), full.names = TRUE), dir)
  now <- orvik_delta(kite, k = 2, summaries = TRUE)
  old <- orvik_sweep_file(file.path(dir, "delta-merged.orvh"))
  edges_then <- orvik_edge_summary(old)
  edges_now <- orvik_edge_summary(now)
  for (col in stat_columns) expect_same_bytes(edges_then[[col]], edges_now[[col]], info = col)
  expect_error(orvik_vertex_summary(old), "no vertex part", class = "orvik_error_argument")
  # Merged again from the first version's shard files.
  unlink(file.path(dir, c("delta-merged.orvh", "delta-merged.orvs")))
  remerged <- orvik_merge_shards(dir)
  expect_same_bytes(orvik_edge_summary(remerged)$mean, edges_now$mean)
  expect_error(orvik_vertex_summary(remerged), "no vertex part", class = "orvik_error_argument")
  skip_if_not_installed("igraph")
  g <- orvik_annotate(igraph::graph_from_data_frame(kite, directed = FALSE), summary = remerged)
  expect_same_bytes(igraph::E(g)$orvik_mean, edges_now$mean)
  expect_null(igraph::V(g)$orvik_norm_mean)
})

test_that("a deleted vertex has no norm in its set, and a set that leaves no edge gives none", {
  # A path 1 - 2 - 3: deleting 2 leaves no edge, so no vertex has a norm
  # there; deleting 1 or 3 leaves the other edge.
  path <- data.frame(from = c(1, 2), to = c(2, 3))
  s <- orvik_vertex_summary(orvik_delta(path, k = 1, summaries = TRUE))
  expect_identical(s$sets, c(1, 2, 1))
  expect_identical(s$min_set, c(3, 1, 1))
  # A lone edge: each deletion leaves nothing to fit.
  pair <- orvik_vertex_summary(orvik_delta(data.frame(from = 1, to = 2), k = 1,
                                           summaries = TRUE))
  expect_identical(pair$sets, c(0, 0))
  expect_true(all(is.na(unlist(pair[c("min", "min_set", "max", "max_set", "mean", "sd")]))))
  # Nabla gives every vertex a norm in every tuple.
  nb <- orvik_vertex_summary(orvik_nabla(path, k = 1, summaries = TRUE))
  expect_identical(nb$sets, c(3, 3, 3))
})

test_that("the vertex summary names each vertex and the sets behind its extremes", {
  d <- orvik_delta(kite, k = 2, summaries = TRUE, keep_multisets = TRUE)
  s <- orvik_vertex_summary(d)
  expect_identical(s$vertex, seq_len(10))
  expect_identical(s$name, d$input$vertex_names)
  sets <- orvik_sweep_sets(d, rows = s$max_set)
  expect_identical(s$max_vertices, apply(sets, 1, paste, collapse = ", "))
  ids <- orvik_vertex_summary(d, names = FALSE)
  expect_identical(ids$max_vertices, apply(orvik_sweep_sets(d, rows = s$max_set, names = FALSE),
                                           1, paste, collapse = ", "))
  # a deletion set never holds the vertex whose norm it gives
  expect_false(any(mapply(function(v, set) v %in% strsplit(set, ", ")[[1]], s$name,
                          s$min_vertices)))
  bare <- orvik_vertex_summary(orvik_sweep_file(orvik_delta(kite, k = 2, summaries = TRUE,
                                                            dir = tempfile())$path))
  expect_same_bytes(bare$mean, s$mean)
  expect_true(all(is.na(bare$name)) && all(is.na(bare$min_vertices)))
})

test_that("orvik_annotate() puts the vertex summary on the graph's vertices", {
  skip_if_not_installed("igraph")
  g <- igraph::make_graph("Zachary")
  d <- orvik_nabla(g, k = 1, summaries = TRUE)
  s <- orvik_vertex_summary(d)
  annotated <- orvik_annotate(g, summary = d)
  for (col in stat_columns) {
    expect_same_bytes(igraph::vertex_attr(annotated, paste0("orvik_norm_", col)), s[[col]],
                      info = col)
  }
  expect_same_bytes(igraph::E(annotated)$orvik_max, orvik_edge_summary(d)$max)
  only <- orvik_annotate(g, summary = s, vertex_attr = "n")
  expect_same_bytes(igraph::V(only)$n_sd, s$sd)
  expect_null(igraph::E(only)$orvik_sd)
  expect_error(orvik_annotate(igraph::make_ring(5), summary = s), "vertices",
               class = "orvik_error_input")
})

test_that("print() and summary() of a sweep say that it kept summaries", {
  with <- orvik_delta(kite, k = 1, summaries = TRUE)
  without <- orvik_delta(kite, k = 1)
  expect_match(paste(capture.output(print(with)), collapse = "\n"), "orvik_vertex_summary()",
               fixed = TRUE)
  expect_match(paste(capture.output(print(summary(with))), collapse = "\n"),
               "summaries: per edge and per vertex", fixed = TRUE)
  expect_no_match(paste(capture.output(print(without), print(summary(without))), collapse = "\n"),
                  "summaries:")
})
