# What a sweep cannot return is refused before the first refit, and a
# histogram that could not be built is an error that names its cause, never
# an empty result. Every remedy an error names is followed here and must
# work. The limits are lowered by internal options so small graphs reach
# them; real memory limits are set with `ulimit -v` in a child R.

# Evaluates code with options set, restoring them afterwards.
with_opts <- function(opts, code) {
  old <- options(opts)
  on.exit(options(old))
  code
}

unlimited <- list(orvik.graph.max_matrix_values = NULL,
                  orvik.graph.max_histogram_entries = NULL)

# The number in "shards = N" of an error message.
suggested_shards <- function(err) {
  hit <- regmatches(conditionMessage(err), regexpr("shards = [0-9,]+", conditionMessage(err)))
  expect_length(hit, 1L)
  as.integer(gsub("[^0-9]", "", hit))
}

# Runs `code` (a string) in a child R under an address-space limit of `kb`
# KiB and returns the value it saves, or the error's class and message.
run_limited <- function(kb, code) {
  skip_on_os(c("windows", "mac"))
  skip_on_cran()
  child_value(function(code) {
    suppressPackageStartupMessages(library(orvik.graph))
    tryCatch(eval(parse(text = code), envir = globalenv()),
             error = function(e) list(class = class(e), message = conditionMessage(e),
                                      call = deparse(conditionCall(e))))
  }, list(code), env = c(OMP_WAIT_POLICY = "passive"), limit_kb = kb)
}

big_sparse <- function(n, m, seed = 1) {
  set.seed(seed)
  s <- sample.int(n, m, replace = TRUE)
  list(n = n, from = s, to = (s + sample.int(n - 1L, m, replace = TRUE) - 1L) %% n + 1L)
}

test_that("a multisets matrix past R's limit is refused at once, by every sweep path", {
  g <- big_sparse(2000L, 1100L)  # 1,999,000 deletion sets x 1,100 edges
  cases <- list(
    delta = quote(orvik_delta(g$n, from = g$from, to = g$to, k = 2, keep_multisets = TRUE)),
    parallel = quote(orvik_delta(g$n, from = g$from, to = g$to, k = 2, keep_multisets = TRUE,
                                 parallel = TRUE)),
    # Its drawn rows alone pass the limit.
    sampled = quote(orvik_delta(g$n, from = g$from, to = g$to, k = 2, keep_multisets = TRUE,
                                n_samples = 1990000)),
    sharded = quote(orvik_delta(g$n, from = g$from, to = g$to, k = 2, keep_multisets = TRUE,
                                shards = 3)),
    nabla = quote(orvik_nabla(g$n, from = g$from, to = g$to, k = 2, keep_multisets = TRUE))
  )
  for (name in names(cases)) {
    time <- system.time(err <- expect_error(eval(cases[[name]]), class = "orvik_error_memory"))
    expect_lt(time[["elapsed"]], 5)
    expect_match(conditionMessage(err), "more than an R matrix can", info = name)
    expect_identical(conditionCall(err)[[1]], cases[[name]][[1]], info = name)
    # The shard count it suggests keeps every shard under the limit.
    kind <- sub("orvik_", "", as.character(cases[[name]][[1]]))
    total <- orvik.graph:::count_sets(kind, g$n, 2)
    per_shard <- ceiling(total / suggested_shards(err)) * length(g$from)
    expect_lte(per_shard, .Machine$integer.max)
  }
  # More sets than an R dimension allows, with no edge at all.
  expect_error(orvik_delta(34, from = integer(), to = integer(), k = 17, keep_multisets = TRUE,
                           max_iter = 0), class = "orvik_error_memory")
})

test_that("a sampled sweep's matrix holds its drawn rows alone, and only they are admitted", {
  full <- orvik_delta(kite, k = 2, keep_multisets = TRUE)  # 45 sets x 18 edges
  with_opts(list(orvik.graph.max_matrix_values = 100), {
    expect_error(orvik_delta(kite, k = 2, keep_multisets = TRUE), class = "orvik_error_memory")
    cases <- list(whole = list(), parallel = list(parallel = TRUE, threads = 3L),
                  shards = list(shards = 2L))
    for (name in names(cases)) {
      s <- do.call(orvik_delta, c(list(kite, k = 2, n_samples = 5L, seed = 2L,
                                       keep_multisets = TRUE), cases[[name]]))
      expect_lte(nrow(s$multisets), 5L, label = name)
      expect_length(s$set_index, nrow(s$multisets))
      expect_false(is.unsorted(s$set_index, strictly = TRUE))
      expect_same_bytes(s$multisets, full$multisets[s$set_index, , drop = FALSE],
                        label = name)
      expect_identical(orvik_sweep_sets(s), orvik_sweep_sets(full, s$set_index))
    }
    # Past the limit the drawn rows are refused before any work, and the
    # rows on disk are offered; they work.
    err <- expect_error(orvik_delta(kite, k = 2, n_samples = 10L, keep_multisets = TRUE),
                        class = "orvik_error_memory")
    expect_match(conditionMessage(err), "drawn sets")
    expect_match(conditionMessage(err), "dir = <directory>", fixed = TRUE)
    on_disk <- orvik_delta(kite, k = 2, n_samples = 10L, keep_multisets = TRUE,
                           dir = tempfile("orvik-limits-"))
    with_opts(unlimited, {
      in_memory <- orvik_delta(kite, k = 2, n_samples = 10L, keep_multisets = TRUE, shards = 1L)
      expect_same_bytes(as.matrix(on_disk)[in_memory$set_index, , drop = FALSE],
                        in_memory$multisets)
    })
  })
})

test_that("the remedies for a matrix past the limit work", {
  full <- orvik_delta(karate, k = 1, keep_multisets = TRUE)
  with_opts(list(orvik.graph.max_matrix_values = 900), {
  err <- expect_error(orvik_delta(karate, k = 1, keep_multisets = TRUE),
                      class = "orvik_error_memory")
  expect_match(conditionMessage(err), "keep_multisets = FALSE")
  expect_identical(orvik_delta(karate, k = 1)$histogram, full$histogram)
  shards <- suggested_shards(err)
  parts <- lapply(seq_len(shards), function(s)
    orvik_delta_shard(karate, k = 1, shard = s, shards = shards, keep_multisets = TRUE))
  for (p in parts) expect_identical(p$multisets, full$multisets[p$rows, , drop = FALSE])
  expect_setequal(unlist(lapply(parts, `[[`, "rows")), seq_len(34))
  # One shard too big for the limit says how many shards fit.
  err <- expect_error(orvik_delta_shard(karate, k = 1, shard = 1, shards = 2,
                                        keep_multisets = TRUE), class = "orvik_error_memory")
  expect_identical(suggested_shards(err), shards)
  })
})

test_that("a histogram with more distinct values than its array holds is an error, not empty", {
  full <- orvik_delta(karate, k = 1)
  limit <- nrow(full$histogram) - 1
  nb <- orvik_nabla(kite, k = 1)
  with_opts(list(orvik.graph.max_histogram_entries = nrow(nb$histogram) - 1),
            expect_error(orvik_nabla(kite, k = 1), class = "orvik_error_histogram"))
  with_opts(list(orvik.graph.max_histogram_entries = limit), {
  for (parallel in c(FALSE, TRUE)) {
    err <- expect_error(orvik_delta(karate, k = 1, parallel = parallel),
                        class = "orvik_error_histogram")
    expect_identical(conditionCall(err)[[1]], quote(orvik_delta))
    expect_match(conditionMessage(err), "more distinct values than one array holds")
  }

  # Followed: the suggested shards, rows in place of the histogram, sampling.
  err <- expect_error(orvik_delta(karate, k = 1), class = "orvik_error_histogram")
  sharded <- orvik_delta(karate, k = 1, shards = suggested_shards(err))
  expect_identical(sharded$histogram, full$histogram)
  rows <- orvik_delta(karate, k = 1, histogram = FALSE, keep_multisets = TRUE)
  expect_identical(rows$multisets, with_opts(unlimited, orvik_delta(karate, k = 1, keep_multisets = TRUE))$multisets)
  expect_gt(nrow(orvik_delta(karate, k = 1, n_samples = 3)$histogram), 0)
  })

  # Too few shards: each shard is checked, and the message asks for more.
  with_opts(list(orvik.graph.max_histogram_entries = ceiling(limit / 4)), {
  err <- expect_error(orvik_delta(karate, k = 1, shards = 2), class = "orvik_error_histogram")
  expect_identical(conditionCall(err)[[1]], quote(orvik_delta))
  more <- suggested_shards(err)
  expect_identical(orvik_delta(karate, k = 1, shards = more)$histogram, full$histogram)
  err <- expect_error(orvik_delta_shard(karate, k = 1, shard = 1, shards = 1),
                      class = "orvik_error_histogram")
  expect_identical(conditionCall(err)[[1]], quote(orvik_delta_shard))
  })
})

test_that("a kept matrix R cannot allocate fails before any refit, and the remedies work", {
  # 1,999,000 x 1,000 doubles are 16 GB: under a 3 GB limit R refuses them.
  # The admission refuses the sweep before (test-admission.R); past it, R's
  # own refusal is still reported before any refit.
  g <- "options(orvik.graph.admission = FALSE); set.seed(1); n <- 2000L; s <- sample.int(n, 1000L, replace = TRUE); t <- (s + sample.int(n - 1L, 1000L, replace = TRUE) - 1L) %% n + 1L"
  res <- run_limited(3e6, paste(g, "; t0 <- proc.time()[[3]]; r <- tryCatch(orvik_delta(n, from = s, to = t, k = 2, keep_multisets = TRUE), error = function(e) e); list(class = class(r), message = conditionMessage(r), call = deparse(conditionCall(r)), elapsed = proc.time()[[3]] - t0)"))
  expect_true("orvik_error_memory" %in% res$class)
  expect_match(res$message, "could not allocate the multisets matrix", fixed = TRUE)
  expect_match(res$call[[1]], "^orvik_delta\\(")
  expect_lt(res$elapsed, 5)
  # Followed: no multisets (sampled, to keep the test short), or the rows
  # of one shard of many.
  res <- run_limited(3e6, paste(g, "; a <- orvik_delta(n, from = s, to = t, k = 2, n_samples = 50); b <- orvik_delta_shard(n, from = s, to = t, k = 2, shard = 1, shards = 2000, keep_multisets = TRUE); list(nrow(a$histogram) > 0, dim(b$multisets))"))
  expect_identical(res[[1]], TRUE)
  expect_identical(res[[2]], c(1000L, 1000L))
})

test_that("a histogram that runs out of memory is an error, and histogram = FALSE works", {
  # Past the admission (which refuses it at once: test-admission.R).
  g <- "options(orvik.graph.admission = FALSE); set.seed(2); n <- 150L; s <- sample.int(n, 600L, replace = TRUE); t <- (s + sample.int(n - 1L, 600L, replace = TRUE) - 1L) %% n + 1L"
  res <- run_limited(3e5, paste(g, "; orvik_delta(n, from = s, to = t, k = 2, parallel = TRUE, threads = 4)"))
  expect_true("orvik_error_memory" %in% res$class)
  expect_match(res$message, "ran out of memory while counting", fixed = TRUE)
  expect_match(res$call[[1]], "^orvik_delta\\(")
  res <- run_limited(3e5, paste(g, "; d <- orvik_delta(n, from = s, to = t, k = 2, parallel = TRUE, threads = 4, histogram = FALSE); e <- orvik_delta(n, from = s, to = t, k = 2, n_samples = 200); c(d$total, nrow(e$histogram) > 0)"))
  expect_identical(res, c(11175, 1))
})
