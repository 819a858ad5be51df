# Sweeps split into shards: the merge of any number of stride classes is the
# unsplit sweep, byte for byte; with sampling the result depends only on the
# seed, n_samples and the number of shards.

ns <- asNamespace("orvik.graph")

skip_without_strided <- function() {
  skip_if_not(exists("C_delta_orvik_fit_strided", envir = ns, inherits = FALSE),
              "strided sweep routines not registered")
  skip_if_not(exists("as_orvik_input", envir = ns, inherits = FALSE),
              "input conversion not available")
}

karate <- local({
  edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  make_input(34L, edges[[1]], edges[[2]])
})

# Mutual pairs, unequal weights and vertex weights: what the directed
# variants read differently.
weighted_directed <- function(variant) {
  make_input(6L, c(1, 2, 2, 3, 4, 5, 6, 1, 3), c(2, 1, 3, 4, 5, 6, 1, 4, 6),
             weights = c(1.5, 0.25, 2, 1, 3, 0.5, 1.25, 2.5, 0.75),
             vertex_weights = c(1, 2, 0.5, 1.5, 1, 3), variant = variant)
}

no_edges <- make_input(4L, integer(), integer())

unsplit <- function(kind, input, k, opts) {
  routine <- if (kind == "delta") ns$C_delta_orvik_fit else ns$C_nabla_orvik_fit
  .Call(routine, input$n, input$from0, input$to0, input$weights,
        input$vertex_weights, as.integer(k), input$variant, opts$max_iter,
        opts$tol, opts$n_samples, opts$seed, opts$precompute,
        opts$keep_multisets, opts$compute_histogram)
}

# `merged` is the list of the sharded driver or an "orvik_sweep"; `serial`
# the list of the unsplit .Call routine.
expect_same_sweep <- function(merged, serial, keep) {
  if (!inherits(merged, "orvik_sweep")) {
    expect_identical(merged$histogram, serial$histogram)
  }
  expect_same_bytes(merged$histogram$value, serial$histogram$value)
  expect_identical(merged$histogram$count, serial$histogram$count)
  if (!keep) {
    expect_null(merged$multisets)
    return(invisible())
  }
  total <- serial[[3]]
  expect_identical(merged$total, as.double(total))
  if (total > 0 && nrow(merged$multisets) < total) {
    # A sampled sweep keeps the drawn sets' rows; the others are NaN in the
    # routine's full matrix.
    expect_same_bytes(merged$multisets, serial$multisets[merged$set_index, , drop = FALSE])
    expect_true(all(is.nan(serial$multisets[-merged$set_index, ])))
  } else if (total > 0) {
    expect_identical(dim(merged$multisets), dim(serial$multisets))
    expect_same_bytes(merged$multisets, serial$multisets)
  } else {
    expect_identical(nrow(merged$multisets), 0L)
  }
}

# The merged shards and orvik_delta(shards = ) give the same "orvik_sweep"
# (the number of shards may be stored as integer or double).
expect_same_object <- function(merged, direct) {
  expect_equal(merged$shards, direct$shards)
  merged$shards <- direct$shards <- NULL
  expect_identical(merged, direct)
}

test_that("merged shards equal the unsplit sweep, byte for byte", {
  skip_without_strided()
  cases <- list(
    list("delta", karate, 1L, c(1L, 2L, 7L, 40L)),
    list("delta", karate, 2L, c(3L, 16L)),
    list("delta", weighted_directed(1L), 2L, c(1L, 4L, 20L)),
    list("delta", weighted_directed(2L), 3L, c(2L, 5L)),
    list("delta", karate, 0L, c(1L, 3L)),
    list("delta", karate, 34L, c(1L, 2L)),
    list("delta", karate, 35L, c(1L, 2L)),
    list("delta", no_edges, 1L, c(1L, 3L)),
    list("nabla", karate, 1L, c(1L, 5L, 40L)),
    list("nabla", weighted_directed(3L), 2L, c(1L, 4L, 31L)),
    list("nabla", weighted_directed(0L), 0L, c(2L)),
    list("nabla", weighted_directed(1L), 7L, c(2L)),
    list("nabla", no_edges, 2L, c(3L))
  )
  flags <- list(c(keep = TRUE, hist = TRUE), c(keep = TRUE, hist = FALSE),
                c(keep = FALSE, hist = TRUE))
  for (case in cases) {
    for (flag in flags) {
      opts <- ns$check_sweep_options(list(keep_multisets = flag[["keep"]],
                                    compute_histogram = flag[["hist"]],
                                    precompute = case[[3]] == 2L))
      serial <- unsplit(case[[1]], case[[2]], case[[3]], opts)
      for (shards in case[[4]]) {
        merged <- ns$sweep_sharded(case[[1]], case[[2]], case[[3]], opts, shards)
        expect_same_sweep(merged, serial, flag[["keep"]])
      }
    }
  }
})

test_that("a shard holds only its own stride class, with 1-based rows", {
  skip_without_strided()
  part <- orvik_delta_shard(karate, k = 1, shard = 2, shards = 5, keep_multisets = TRUE)
  expect_s3_class(part, "orvik_shard")
  expect_identical(part$rows, as.double(seq(2, 34, by = 5)))
  expect_identical(dim(part$multisets), c(length(part$rows), 78L))
  expect_identical(part$total, 34)
  full <- unsplit("delta", karate, 1L, ns$check_sweep_options(list(keep_multisets = TRUE)))
  expect_same_bytes(part$multisets, full$multisets[part$rows, ])
  expect_output(print(part), "shard 2 of 5")
  expect_output(print(part), "7 rows kept")
})

test_that("shards run one by one from a scheduler merge to the sweep, in any order", {
  skip_without_strided()
  skip_if_not(exists("as_orvik_input.data.frame", envir = ns), "input conversion not available")
  edges <- data.frame(from = c(1, 2, 3, 4, 5, 1, 2), to = c(2, 3, 4, 5, 1, 3, 5),
                      weight = c(1, 2, 1, 0.5, 1, 1.5, 2))
  input <- ns$as_orvik_input(edges)
  for (kind in c("delta", "nabla")) {
    shard_fn <- if (kind == "delta") orvik_delta_shard else orvik_nabla_shard
    parts <- lapply(c(3, 1, 4, 2), function(s) {
      shard_fn(edges, k = 2, shard = s, shards = 4, keep_multisets = TRUE)
    })
    merged <- orvik_merge_shards(parts)
    expect_s3_class(merged, "orvik_sweep")
    opts <- ns$check_sweep_options(list(keep_multisets = TRUE))
    expect_same_sweep(merged, unsplit(kind, input, 2L, opts), keep = TRUE)
    sweep_fn <- if (kind == "delta") orvik_delta else orvik_nabla
    expect_same_object(merged, sweep_fn(edges, k = 2, keep_multisets = TRUE, shards = 4))
  }
})

test_that("a sampled sweep depends only on the seed, n_samples and the number of shards", {
  skip_without_strided()
  sampled <- function(shards, seed = 7L, n_samples = 40L, kind = "delta") {
    opts <- ns$check_sweep_options(list(n_samples = n_samples, seed = seed, keep_multisets = TRUE))
    ns$sweep_sharded(kind, karate, 2L, opts, shards)
  }
  opts <- ns$check_sweep_options(list(n_samples = 40L, seed = 7L, keep_multisets = TRUE))
  # One shard is the unsplit sampled call.
  expect_same_sweep(sampled(1L), unsplit("delta", karate, 2L, opts), keep = TRUE)
  expect_same_sweep(sampled(1L, kind = "nabla"), unsplit("nabla", karate, 2L, opts), keep = TRUE)

  four <- sampled(4L)
  parts <- lapply(4:1, function(s) {
    orvik_delta_shard(karate, k = 2, shard = s, shards = 4, n_samples = 40L, seed = 7L,
                      keep_multisets = TRUE)
  })
  merged <- orvik_merge_shards(parts)
  expect_identical(merged$histogram$value, four$histogram$value)
  expect_identical(merged$histogram$count, four$histogram$count)
  expect_identical(merged$multisets, four$multisets)
  expect_same_object(merged, orvik_delta(karate, k = 2, n_samples = 40L, seed = 7L,
                                         keep_multisets = TRUE, shards = 4))
  # The 40 draws are split 10 per shard, and each processed set is a row.
  processed <- rowSums(!is.nan(four$multisets)) > 0
  expect_lte(sum(processed), 40)
  expect_gt(sum(processed), 30)
  expect_identical(vapply(parts, function(p) length(p$rows), 1L) <= 10L, rep(TRUE, 4))
  expect_false(identical(sampled(4L, seed = 8L)$histogram, four$histogram))
  expect_false(identical(sampled(5L)$histogram, four$histogram))
})

test_that("shards without draws process nothing and the merge still knows the total", {
  skip_without_strided()
  opts <- ns$check_sweep_options(list(n_samples = 3L, seed = 11L, keep_multisets = TRUE))
  parts <- lapply(1:5, function(s) {
    orvik_delta_shard(karate, k = 1, shard = s, shards = 5, n_samples = 3L, seed = 11L,
                      keep_multisets = TRUE)
  })
  expect_identical(vapply(parts, function(p) length(p$rows), 1L), c(1L, 1L, 1L, 0L, 0L))
  expect_true(is.na(parts[[5]]$total))
  merged <- orvik_merge_shards(parts)
  expect_identical(merged$total, 34)
  direct <- ns$sweep_sharded("delta", karate, 1L, opts, 5L)
  expect_identical(merged$multisets, direct$multisets)
  expect_identical(merged$histogram$value, direct$histogram$value)
  expect_identical(sum(rowSums(!is.nan(merged$multisets)) > 0), 3L)
})

test_that("a sampled shard is the same under any OpenMP thread count", {
  skip_without_strided()
  skip_on_cran()
  run <- function() {
    e <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
    input <- structure(list(n = 34L, from0 = as.integer(e[[1]] - 1), to0 = as.integer(e[[2]] - 1),
                            weights = NULL, vertex_weights = NULL, variant = 0L,
                            vertex_names = NULL, directed = FALSE), class = "orvik_input")
    orvik.graph::orvik_nabla_shard(input, k = 2, shard = 2, shards = 3, n_samples = 50L,
                                   seed = 3L, keep_multisets = TRUE)
  }
  here <- run()
  there <- child_value(run, env = c(OMP_NUM_THREADS = "3"))
  expect_identical(there, here)
})

test_that("shard arguments are checked and named in errors", {
  skip_without_strided()
  expect_error(orvik_delta_shard(karate, k = 1, shard = 0, shards = 2),
               class = "orvik_error_argument")
  expect_error(orvik_delta_shard(karate, k = 1, shard = 3, shards = 2), "shard")
  expect_error(orvik_delta_shard(karate, k = 1, shard = 1, shards = 0), "shards")
  expect_error(orvik_delta_shard(karate, k = 1.5, shard = 1, shards = 2), "k")
  expect_error(orvik_nabla_shard(karate, k = 1, shard = 1, shards = 2, seed = NA), "seed")
  expect_error(ns$sweep_sharded("delta", karate, 1L, list(), 0L), "shards")
  expect_error(ns$sweep_sharded("delta", list(n = 3), 1L, list(), 2L), "orvik_input")
})

test_that("merging refuses shards of different sweeps, missing or repeated shards", {
  skip_without_strided()
  part <- function(s, shards = 3, k = 1, seed = 1L, input = karate, kind = "delta") {
    fn <- if (kind == "delta") orvik_delta_shard else orvik_nabla_shard
    fn(input, k = k, shard = s, shards = shards, seed = seed)
  }
  good <- lapply(1:3, part)
  expect_identical(orvik_merge_shards(good)$total, 34)
  mismatched <- list(
    k = part(3, k = 2), seed = part(3, seed = 2L), kind = part(3, kind = "nabla"),
    shards = part(3, shards = 4),
    graph = part(3, input = make_input(34L, karate$from0 + 1L, karate$to0 + 1L,
                                       weights = rep(2, 78)))
  )
  for (odd in mismatched) {
    expect_error(orvik_merge_shards(c(good[1:2], list(odd))), "different sweeps",
                 class = "orvik_error_shard")
  }
  expect_error(orvik_merge_shards(good[c(1, 3)]), "incomplete", class = "orvik_error_shard")
  expect_error(orvik_merge_shards(good[c(1, 2, 3, 2)]), "more than once")
  expect_error(orvik_merge_shards(c(good, list(karate))), "orvik_shard")
  expect_error(orvik_merge_shards(list()), "non-empty")
})

test_that("an interrupt stops a sweep between shards and leaves the session usable", {
  skip_without_strided()
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  session$call(function() {
    e <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
    input <- structure(list(n = 34L, from0 = as.integer(e[[1]] - 1), to0 = as.integer(e[[2]] - 1),
                            weights = NULL, vertex_weights = NULL, variant = 0L,
                            vertex_names = NULL, directed = FALSE), class = "orvik_input")
    tryCatch({
      orvik.graph:::sweep_sharded("delta", input, 4L, list(), 400L)
      "finished"
    }, interrupt = function(e) "interrupted")
  })
  Sys.sleep(1)
  session$interrupt()
  expect_identical(session$poll_process(10000), "ready")
  expect_identical(session$read()$result, "interrupted")
  after <- session$run(function() {
    e <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
    orvik.graph::orvik_delta_shard(e, k = 1, shard = 1, shards = 1)$total
  })
  expect_identical(after, 34)
})

test_that("the progress bar of in-process shards and chunked fits can be shown", {
  skip_without_strided()
  old <- options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  on.exit(options(old), add = TRUE)
  opts <- ns$check_sweep_options(list())
  expect_identical(
    suppressMessages(ns$sweep_sharded("nabla", karate, 1L, opts, 3L))$histogram,
    unsplit("nabla", karate, 1L, opts)$histogram)
  expect_identical(suppressMessages(ns$fit_chunked(karate, 30L, 1e-12, FALSE, chunk = 4L)),
                   .Call(ns$C_orvik_fit, karate$n, karate$from0, karate$to0, NULL, NULL,
                         0L, 30L, 1e-12, 0L))
})
