# Multisets kept on disk: the rows read back from the shards' rows files
# against the in-memory matrix of the same sweep, resuming when a rows file
# is partial, foreign or missing, and the refusals.

mset_dir <- function() {
  d <- tempfile("orvik-mset-")
  dir.create(d)
  d
}

mset_edges <- data.frame(from = c(1, 2, 3, 4, 1, 2, 5, 6, 5),
                         to   = c(2, 3, 4, 1, 3, 5, 6, 4, 1))

sweep_fn <- function(kind) if (kind == "delta") orvik_delta else orvik_nabla
shard_fn <- function(kind) if (kind == "delta") orvik_delta_shard else orvik_nabla_shard

test_that("rows read from disk equal the in-memory multisets bit for bit", {
  # 2 draws over 5 shards leaves three shards without any; 40 draws over
  # the 15 or 30 sets draw some of them twice.
  cases <- expand.grid(kind = c("delta", "nabla"), n_samples = c(0L, 2L, 7L, 40L),
                       shards = c(1L, 3L, 5L), stringsAsFactors = FALSE)
  # valgrind checks the compiled paths, which four cases take all of
  # (both kinds, shards with and without draws); the rest would only spend
  # its time bound.
  if (nzchar(Sys.getenv("ORVIK_VALGRIND"))) {
    cases <- cases[cases$shards == 5L & cases$n_samples %in% c(0L, 2L), ]
  }
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    label <- sprintf("%s n_samples=%d shards=%d", cs$kind, cs$n_samples, cs$shards)
    in_memory <- sweep_fn(cs$kind)(mset_edges, k = 2, shards = cs$shards,
                                   n_samples = cs$n_samples, keep_multisets = TRUE)
    # On disk every set has its place (NaN where it was not drawn); in
    # memory a sampled sweep keeps the drawn sets' rows alone.
    want <- matrix(orvik.graph:::library_nan(), in_memory$total, in_memory$m)
    want[in_memory$set_index, ] <- in_memory$multisets

    swept <- sweep_fn(cs$kind)(mset_edges, k = 2, shards = cs$shards, n_samples = cs$n_samples,
                               keep_multisets = TRUE, dir = mset_dir())
    jobs_dir <- mset_dir()
    for (s in rev(seq_len(cs$shards))) {
      shard_fn(cs$kind)(mset_edges, k = 2, shard = s, shards = cs$shards,
                        n_samples = cs$n_samples, keep_multisets = TRUE, dir = jobs_dir)
    }
    merged <- orvik_merge_shards(jobs_dir)
    for (x in list(swept, merged)) {
      expect_same_bytes(as.matrix(x), want, label = label)
      expect_length(x$rows_files, cs$shards)
      for (w in list(c(1, 1), c(2, 5), c(nrow(want) - 2, 3), c(4, 0), c(nrow(want), 1))) {
        rows <- seq_len(w[2]) + w[1] - 1
        expect_same_bytes(as.matrix(x, from = w[1], n = w[2]),
                          want[rows, , drop = FALSE],
                         label = paste(label, "from", w[1], "n", w[2]))
      }
      expect_identical(as.data.frame(x), as.data.frame(in_memory), label = label)
    }
    # n past the last set reads to the end
    expect_same_bytes(as.matrix(swept, from = 3, n = 1e6),
                      want[3:nrow(want), , drop = FALSE], label = label)
  }
})

test_that("a sampled shard keeps each drawn set once, in set order, as its rows file does", {
  # 40 draws on a share of 10 tuples draw some twice
  s <- orvik_nabla_shard(mset_edges, k = 2, shard = 2, shards = 3, n_samples = 120,
                         seed = 5L, keep_multisets = TRUE)
  expect_true(all(diff(s$rows) > 0))
  expect_true(all((s$rows - 1) %% 3 == 1))
  dir <- mset_dir()
  f <- orvik_nabla_shard(mset_edges, k = 2, shard = 2, shards = 3, n_samples = 120,
                         seed = 5L, keep_multisets = TRUE, dir = dir)
  expect_true(file.exists(f$rows_path))
  info <- orvik.graph:::store_rows_info(f$rows_path, TRUE)
  expect_identical(info$n_rows, as.double(length(s$rows)))
  expect_identical(info$m, nrow(mset_edges))
})

test_that("the whole-matrix limit of R does not stop a sweep that keeps its rows on disk", {
  old <- options(orvik.graph.max_matrix_values = 100)
  on.exit(options(old), add = TRUE)
  expect_error(orvik_delta(mset_edges, k = 2, keep_multisets = TRUE),
               class = "orvik_error_memory")
  expect_error(orvik_delta_shard(mset_edges, k = 2, shard = 1, shards = 1,
                                 keep_multisets = TRUE),
               class = "orvik_error_memory")
  d <- orvik_delta(mset_edges, k = 2, keep_multisets = TRUE, dir = mset_dir())
  one <- orvik_delta_shard(mset_edges, k = 2, shard = 1, shards = 1, keep_multisets = TRUE,
                           dir = mset_dir())
  expect_s3_class(one, "orvik_shard_file")
  # R's limit applies to what is read back
  expect_error(as.matrix(d), class = "orvik_error_memory", regexp = "Read fewer rows")
  expect_identical(dim(as.matrix(d, from = 5, n = 11)), c(11L, 9L))
  options(old)
  expect_same_bytes(as.matrix(d),
                    orvik_delta(mset_edges, k = 2, keep_multisets = TRUE)$multisets)
})

test_that("a rerun redoes the shards whose rows files are partial, foreign or missing", {
  dir <- mset_dir()
  first <- orvik_nabla(mset_edges, k = 2, shards = 4, n_samples = 9, keep_multisets = TRUE,
                       dir = dir)
  rows <- first$rows_files
  want <- as.matrix(first)
  # shard 1 cut short, shard 2 from another sweep (another seed), shard 3
  # without its rows file; shard 4 untouched. Every histogram file stays.
  cut <- file_bytes(rows[1])
  writeBin(cut[seq_len(length(cut) - 8L)], rows[1])
  other <- orvik_nabla_shard(mset_edges, k = 2, shard = 2, shards = 4, n_samples = 9,
                             seed = 2L, keep_multisets = TRUE, dir = mset_dir())
  file.copy(other$rows_path, rows[2], overwrite = TRUE)
  unlink(rows[3])
  unlink(first$path)

  expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = "not complete")
  again <- orvik_nabla(mset_edges, k = 2, shards = 4, n_samples = 9, keep_multisets = TRUE,
                       dir = dir)
  expect_identical(again$skipped, 4L)
  expect_same_bytes(as.matrix(again), want)
  expect_false(any(grepl("\\.tmp-", list.files(dir))))
  # a job of a complete shard runs nothing
  expect_true(orvik_nabla_shard(mset_edges, k = 2, shard = 3, shards = 4, n_samples = 9,
                                keep_multisets = TRUE, dir = dir)$skipped)
})

test_that("damaged or missing rows files refuse the merge with a classed error", {
  dir <- mset_dir()
  d <- orvik_delta(mset_edges, k = 2, shards = 2, keep_multisets = TRUE, dir = dir)
  rows <- d$rows_files[2]
  bytes <- file_bytes(rows)
  cases <- list(
    list(what = "a value bit", at = 128L + 8L + 3L, regexp = "checksum"),
    list(what = "the magic", at = 2L, regexp = "not complete"),
    list(what = "the trailer", at = length(bytes) - 30L, regexp = "not complete")
  )
  for (cs in cases) {
    bad <- bytes
    bad[cs$at] <- xor(bad[cs$at], as.raw(0x10))
    writeBin(bad, rows)
    expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = cs$regexp,
                 label = cs$what)
  }
  writeBin(bytes, rows)
  expect_s3_class(orvik_merge_shards(dir), "orvik_sweep_file")
  unlink(rows)
  expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = "missing")
  # a reader of a file damaged after the merge gives a classed error too
  writeBin(bytes[seq_len(length(bytes) - 1L)], rows)
  expect_error(as.matrix(d), class = "orvik_error_file", regexp = "incomplete")
})

test_that("a rows file that cannot be written fails the shard with a classed error", {
  dir <- mset_dir()
  target <- file.path(dir, "delta-shard-00001-of-00001.orvm")
  # the final name, taken by a directory: the rename onto it fails (the
  # temporary names are fresh and unguessable, so none can be taken)
  dir.create(target)
  expect_error(orvik_delta(mset_edges, k = 1, keep_multisets = TRUE, dir = dir),
               class = "orvik_error_file", regexp = "Cannot write")
  expect_true(dir.exists(target))
  expect_length(list.files(dir, pattern = "tmp"), 0L)
  expect_false(file.exists(file.path(dir, "delta-shard-00001-of-00001.orvh")))
})

test_that("a shard keeps both its files or neither", {
  # the histogram's final name, taken by a directory: its rename fails after
  # the rows file was committed, and the rows file must go with it, so no
  # shard is ever left with rows and no histogram (one draw leaves shard 2
  # without any: its empty files are written in R)
  for (n_samples in c(0L, 1L)) {
    dir <- mset_dir()
    hist_path <- file.path(dir, "delta-shard-00002-of-00002.orvh")
    rows_path <- file.path(dir, "delta-shard-00002-of-00002.orvm")
    dir.create(hist_path)
    expect_error(orvik_delta(mset_edges, k = 1, shards = 2, n_samples = n_samples,
                             keep_multisets = TRUE, dir = dir),
                 class = "orvik_error_file", regexp = "Cannot write")
    expect_false(file.exists(rows_path))
    expect_length(list.files(dir, pattern = "tmp"), 0L)
    unlink(hist_path, recursive = TRUE)
    d <- orvik_delta(mset_edges, k = 1, shards = 2, n_samples = n_samples,
                     keep_multisets = TRUE, dir = dir)
    clean <- orvik_delta(mset_edges, k = 1, shards = 2, n_samples = n_samples,
                         keep_multisets = TRUE, dir = mset_dir())
    expect_same_bytes(as.matrix(d), as.matrix(clean))
  }
})

test_that("the file-backed result says where its rows are and refuses bad ranges", {
  dir <- mset_dir()
  d <- orvik_delta(mset_edges, k = 2, shards = 3, keep_multisets = TRUE, dir = dir)
  expect_output(print(d), "multisets: kept on disk, 15 x 9, in 3 rows files")
  expect_output(print(d), "delta-shard-\\*-of-00003\\.orvm")
  opened <- orvik_sweep_file(d$path)
  expect_identical(opened$rows_files, d$rows_files)
  expect_same_bytes(as.matrix(opened, from = 4, n = 6),
                    as.matrix(d, from = 4, n = 6))
  job <- orvik_delta_shard(mset_edges, k = 2, shard = 2, shards = 3, keep_multisets = TRUE,
                           dir = dir)
  expect_output(print(job), "rows: .*delta-shard-00002-of-00003\\.orvm")

  plain <- orvik_delta(mset_edges, k = 2, shards = 3, dir = mset_dir())
  expect_output(print(plain), "multisets: not kept")
  expect_error(as.matrix(plain), class = "orvik_error_file", regexp = "kept no multisets")
  for (bad in list(list(from = 0), list(from = 17), list(from = 1.5), list(from = NA),
                   list(n = -1), list(n = 2.5), list(from = "1"))) {
    expect_error(do.call(as.matrix, c(list(d), bad)), class = "orvik_error_input",
                 label = deparse(bad))
  }
  # from one past the last set reads nothing
  expect_identical(dim(as.matrix(d, from = 16)), c(0L, 9L))

  # the sets of the rows, as for the in-memory sweep
  mem <- orvik_delta(mset_edges, k = 2, keep_multisets = TRUE)
  expect_identical(orvik_sweep_sets(d, rows = c(2, 15)), orvik_sweep_sets(mem, rows = c(2, 15)))
  expect_error(orvik_sweep_sets(opened), class = "orvik_error_input", regexp = "carry its graph")
})

# In this process, so that the valgrind run checks it too: the stopped
# shard discards its rows file being written and leaks nothing.
test_that("an interrupted shard leaves no partial rows file behind", {
  skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT with kill")
  dir <- mset_dir()
  system(sprintf("(sleep 0.5; kill -INT %d) &", Sys.getpid()))
  caught <- tryCatch({
    orvik_delta(karate, k = 4, keep_multisets = TRUE, dir = dir)
    FALSE
  }, interrupt = function(e) TRUE)
  expect_true(caught)
  left <- list.files(dir)
  expect_false(any(grepl("\\.tmp-", left)))
  for (f in file.path(dir, grep("\\.orvm$", left, value = TRUE))) {
    expect_identical(orvik.graph:::store_rows_info(f)$status, 0L)
  }
})
