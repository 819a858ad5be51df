# Whether a sweep's sets converged: the count of those that did not and the
# most passes one took, against orvik_fit() on each set's own graph, on
# every route a sweep takes (threads, shards in memory, files, shard jobs
# and their merges, sampled or not), and for files written before the
# count existed.

# What orvik_fit() says of each set: a Delta set's graph is the karate club
# without its vertices, a Nabla tuple's the club with the tuple's vertex
# weighted sqrt(2) (k = 1).
per_set_fits <- function(kind, max_iter, sets = seq_len(34)) {
  n <- 34L
  vapply(sets, function(v) {
    fit <- if (kind == "delta") {
      keep <- karate$from != v & karate$to != v
      orvik_fit(data.frame(from = karate$from[keep], to = karate$to[keep]), max_iter = max_iter)
    } else {
      w <- rep(1, n)
      w[v] <- sqrt(2)
      orvik_fit(n, karate$from, karate$to, vertex_weights = w, max_iter = max_iter)
    }
    c(unconverged = !fit$converged, passes = fit$passes)
  }, numeric(2))
}

expected_counts <- function(kind, max_iter, sets = seq_len(34)) {
  fits <- per_set_fits(kind, max_iter, sets)
  list(unconverged = sum(fits["unconverged", ]), max_passes = as.integer(max(fits["passes", ])))
}

conv_dir <- function() {
  d <- tempfile("orvik-conv-")
  dir.create(d)
  d
}

counts_of <- function(x) list(unconverged = x$unconverged, max_passes = x$max_passes)

sweep_of <- function(kind) if (kind == "delta") orvik_delta else orvik_nabla

quietly <- function(expr) suppressWarnings(expr, classes = "orvik_warning_not_converged")

test_that("a sweep that runs out of passes warns, prints and summarises how many sets", {
  w <- expect_warning(d <- orvik_delta(karate, k = 1, max_iter = 3),
                      class = "orvik_warning_not_converged")
  expect_identical(counts_of(d), list(unconverged = 34, max_passes = 3L))
  expect_identical(c(w$unconverged, w$max_passes, w$max_iter), c(34, 3, 3))
  expect_match(conditionMessage(w), "34 deletion sets did not converge")
  expect_match(conditionMessage(w), "max_iter", fixed = TRUE)
  expect_match(paste(capture.output(print(d)), collapse = "\n"),
               "convergence: 34 deletion sets did not converge within 3 passes")
  expect_match(paste(capture.output(print(summary(d))), collapse = "\n"),
               "convergence: 34 deletion sets did not converge")

  # No pass at all: every set counts as not converged, as orvik_fit() says,
  # and the sweep that asked for it is not warned.
  expect_no_warning(none <- orvik_nabla(karate, k = 1, max_iter = 0))
  expect_identical(counts_of(none), list(unconverged = 34, max_passes = 0L))
  expect_false(orvik_fit(karate, max_iter = 0)$converged)

  expect_no_warning(ok <- orvik_delta(karate, k = 1))
  expect_identical(counts_of(ok), expected_counts("delta", 100L))
  expect_match(paste(capture.output(print(ok)), collapse = "\n"),
               "every deletion set converged \\(at most 23 passes\\)")
})

test_that("the counts are orvik_fit()'s, set by set, at a limit some sets reach", {
  cases <- expand.grid(kind = c("delta", "nabla"), max_iter = c(1L, 20L, 22L, 100L),
                       stringsAsFactors = FALSE)
  mixed <- FALSE
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    want <- expected_counts(cs$kind, cs$max_iter)
    mixed <- mixed || (want$unconverged > 0 && want$unconverged < 34)
    got <- quietly(sweep_of(cs$kind)(karate, k = 1, max_iter = cs$max_iter))
    expect_identical(counts_of(got), want, label = sprintf("%s max_iter=%d", cs$kind, cs$max_iter))
  }
  expect_true(mixed)
})

test_that("threads, shards, files and shard jobs give the same counts, sampled or not", {
  max_iter <- 22L
  for (kind in c("delta", "nabla")) {
    sweep <- sweep_of(kind)
    shard_fn <- if (kind == "delta") orvik_delta_shard else orvik_nabla_shard
    for (n_samples in c(0L, 15L)) {
      label <- sprintf("%s n_samples=%d", kind, n_samples)
      run <- function(...) {
        quietly(sweep(karate, k = 1, max_iter = max_iter, n_samples = n_samples, seed = 4L,
                      keep_multisets = TRUE, ...))
      }
      serial <- run()
      sets <- serial$set_index
      expect_identical(counts_of(serial), expected_counts(kind, max_iter, sets), label = label)
      for (threads in c(1L, 2L, 4L)) {
        expect_identical(counts_of(run(parallel = TRUE, threads = threads)), counts_of(serial),
                         label = paste(label, "threads", threads))
      }
      for (shards in 1:4) {
        in_memory <- run(shards = shards)
        # Sampled shards draw their own sets: the count is of those.
        want <- if (n_samples == 0L) counts_of(serial) else
          expected_counts(kind, max_iter, in_memory$set_index)
        what <- paste(label, "shards", shards)
        expect_identical(counts_of(in_memory), want, label = what)
        on_disk <- run(shards = shards, dir = conv_dir())
        expect_identical(counts_of(on_disk), want, label = paste(what, "on disk"))
        jobs <- lapply(seq_len(shards), function(s) {
          quietly(shard_fn(karate, k = 1, shard = s, shards = shards, max_iter = max_iter,
                           n_samples = n_samples, seed = 4L, keep_multisets = TRUE))
        })
        expect_identical(counts_of(quietly(orvik_merge_shards(rev(jobs)))), want,
                         label = paste(what, "jobs"))
        jobs_dir <- conv_dir()
        for (s in seq_len(shards)) {
          quietly(shard_fn(karate, k = 1, shard = s, shards = shards, max_iter = max_iter,
                           n_samples = n_samples, seed = 4L, keep_multisets = TRUE,
                           dir = jobs_dir))
        }
        merged <- quietly(orvik_merge_shards(jobs_dir))
        expect_identical(counts_of(merged), want, label = paste(what, "jobs on disk"))
        # The merged file carries the count: opened again, it says the same.
        reopened <- orvik_sweep_file(merged$path)
        expect_identical(counts_of(reopened), want, label = paste(what, "reopened"))
      }
    }
  }
})

test_that("merges warn as the sweeps do, and a merged shard job tells its own count", {
  jobs <- lapply(1:2, function(s) {
    quietly(orvik_delta_shard(karate, k = 1, shard = s, shards = 2, max_iter = 3))
  })
  expect_identical(counts_of(jobs[[1]]), list(unconverged = 17, max_passes = 3L))
  expect_match(paste(capture.output(print(jobs[[1]])), collapse = "\n"),
               "convergence: 17 deletion sets did not converge")
  w <- expect_warning(orvik_merge_shards(jobs), class = "orvik_warning_not_converged")
  expect_identical(w$unconverged, 34)
})

test_that("files of the first version open and merge, their convergence unknown", {
  dir <- conv_dir()
  file.copy(list.files(test_path("fixtures", "sweep-v1"), full.names = TRUE), dir)
  # The same sweep made today, in memory.
  now <- quietly(orvik_delta(kite, k = 1, max_iter = 3, shards = 2, keep_multisets = TRUE))
  old <- orvik_sweep_file(file.path(dir, "delta-merged.orvh"))
  expect_identical(counts_of(old), list(unconverged = NA_real_, max_passes = NA_integer_))
  expect_match(paste(capture.output(print(old)), collapse = "\n"), "convergence: not known")
  expect_match(paste(capture.output(print(summary(old))), collapse = "\n"),
               "convergence: not known")
  expect_identical(as.data.frame(old), as.data.frame(now))
  expect_same_bytes(as.matrix(old), now$multisets)
  # Merged again from the old shard files: still unknown, and no warning.
  unlink(file.path(dir, "delta-merged.orvh"))
  expect_no_warning(remerged <- orvik_merge_shards(dir))
  expect_identical(counts_of(remerged), counts_of(old))
  expect_identical(as.data.frame(remerged), as.data.frame(now))
  # A run of the same sweep finds the old shards complete and keeps them.
  unlink(file.path(dir, "delta-merged.orvh"))
  again <- orvik_delta(kite, k = 1, max_iter = 3, shards = 2, keep_multisets = TRUE, dir = dir)
  expect_identical(again$skipped, 1:2)
  expect_identical(counts_of(again), counts_of(old))
})
