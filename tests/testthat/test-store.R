# Sweeps written to a directory: the merged file against the in-memory
# merge, resuming after a killed run, damaged files, and the file-backed
# result's methods against the in-memory ones.

# The library's quiet NaN (R's own NaN may carry the sign bit).
shard_nan_of <- function() {
  readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, 0x7f)), "double", size = 8L, endian = "little")
}

# A fresh directory under the session's temporary directory (removed with
# it when R exits).
store_dir <- function() {
  d <- tempfile("orvik-store-")
  dir.create(d)
  d
}

# expr with merges reading at most fanout files at once.
with_merge_fanout <- function(fanout, expr) {
  old <- options(orvik.graph.merge_fanout = fanout)
  on.exit(options(old))
  expr
}

store_edges <- data.frame(from = c(1, 2, 3, 4, 1, 2, 5, 6, 5),
                          to   = c(2, 3, 4, 1, 3, 5, 6, 4, 1))

test_that("a sweep merged on disk equals the in-memory sweep byte for byte", {
  cases <- expand.grid(kind = c("delta", "nabla"), k = 1:2, shards = c(1, 2, 3, 5),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    sweep <- if (cs$kind == "delta") orvik_delta else orvik_nabla
    dir <- store_dir()
    on_disk <- sweep(store_edges, k = cs$k, shards = cs$shards, dir = dir)
    in_memory <- sweep(store_edges, k = cs$k, shards = cs$shards)
    label <- sprintf("%s k=%d shards=%d", cs$kind, cs$k, cs$shards)
    expect_s3_class(on_disk, "orvik_sweep_file")
    got <- as.data.frame(on_disk)
    expect_same_bytes(got, in_memory$histogram, label = label)
    expect_identical(on_disk$total, in_memory$total, label = label)
    expect_identical(on_disk$pairs, as.double(nrow(in_memory$histogram)), label = label)
  }
})

test_that("the merge of hand-made histogram files equals the compiled in-memory merge", {
  nan <- shard_nan_of()
  neg_nan <- readBin(as.raw(c(1, 0, 0, 0, 0, 0, 0xf8, 0xff)), "double", size = 8L,
                     endian = "little")
  pieces <- list(
    list(value = c(-Inf, -0, 1, 2, Inf, nan, neg_nan), count = c(1, 2, 3, 4, 5, 6, 7)),
    list(value = c(-1, 0, 1, nan), count = c(1, 1, 1, 6)),
    list(value = c(-0, 0, 2.5, nan, nan, neg_nan), count = c(3, 0, 1, 1, 2, 7)),
    list(value = double(), count = double())
  )
  for (n in 1:4) {
    use <- pieces[seq_len(n)]
    dir <- store_dir()
    fp <- strrep("ab", 16)
    for (s in seq_len(n)) {
      status <- .Call(orvik.graph:::C_orvik_store_write,
                      file.path(dir, sprintf("delta-shard-%05d-of-%05d.orvh", s, n)),
                      use[[s]]$value, use[[s]]$count, "delta", 1L, s, n, 10, fp, NULL)
      expect_null(status)
    }
    merged <- orvik_merge_shards(dir)
    expected <- orvik.graph:::merge_histogram_vectors(lapply(use, `[[`, "value"),
                                                      lapply(use, `[[`, "count"),
                                                      sorted = TRUE, call = NULL)
    got <- as.data.frame(merged)
    expect_same_bytes(got, expected, label = paste(n, "inputs"))
    # Merged two files at a time, the NaN entries of equal bits (kept apart,
    # ordered by count) meet across passes and must come out in one order.
    one_pass <- file_bytes(merged$path)
    unlink(merged$path)
    in_passes <- with_merge_fanout(2L, orvik_merge_shards(dir))
    expect_same_bytes(in_passes$path, one_pass, label = paste(n, "inputs two at a time"))
  }
})

test_that("more shard files than one merge may open merge in passes to the same bytes", {
  dir <- store_dir()
  single <- with_merge_fanout(1000L, orvik_delta(karate, k = 2, shards = 40, dir = dir))
  one_pass <- file_bytes(single$path)
  serial <- orvik_delta(karate, k = 2)$histogram
  got <- as.data.frame(single)
  expect_same_bytes(got, serial)
  # 2 and 3 take several passes (40 -> 20 -> 10 -> 5 -> 3 -> 2, 40 -> 14 ->
  # 5 -> 2), 8 two (40 -> 5), 39 one group of 40 cut in two, 40 none.
  for (fanout in c(2L, 3L, 8L, 39L, 40L)) {
    unlink(single$path)
    merged <- with_merge_fanout(fanout, orvik_merge_shards(dir))
    expect_same_bytes(merged$path, one_pass, label = paste("fanout", fanout))
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                     c("delta-merged.orvh", sprintf("delta-shard-%05d-of-00040.orvh", 1:40),
                       "orvik-sweep.dcf"),
                     label = paste("files left by fanout", fanout))
  }
})

test_that("a merge in passes that fails leaves no intermediate file behind", {
  dir <- store_dir()
  d <- orvik_delta(karate, k = 2, shards = 12, dir = dir)
  unlink(d$path)
  # The last shard's counts no longer match its checksum: the merge fails in
  # the last group of the first pass, after the other groups were written.
  last <- file.path(dir, "delta-shard-00012-of-00012.orvh")
  bytes <- file_bytes(last)
  bytes[128L + 9L] <- as.raw(0x7f)
  writeBin(bytes, last)
  expect_error(with_merge_fanout(3L, orvik_merge_shards(dir)), class = "orvik_error_file",
               regexp = "checksum")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                   c(sprintf("delta-shard-%05d-of-00012.orvh", 1:12), "orvik-sweep.dcf"))
})

test_that("a rerun skips complete shards and redoes partial and foreign ones", {
  dir <- store_dir()
  first <- orvik_delta(store_edges, k = 2, shards = 4, dir = dir)
  expect_identical(first$skipped, integer())
  files <- sort(list.files(dir, pattern = "shard", full.names = TRUE))
  expect_length(files, 4L)
  before <- unname(tools::md5sum(files))
  # Damage as a killed or mistaken run leaves it: shard 2 cut short, shard 3
  # from another sweep (the fingerprint of k = 1), a leftover temporary of
  # shard 4 beside its complete file, and no merged file.
  cut <- file_bytes(files[2])
  writeBin(cut[seq_len(length(cut) - 40L)], files[2])
  other <- orvik_delta_shard(store_edges, k = 1, shard = 3, shards = 4, dir = store_dir())
  file.copy(other$path, files[3], overwrite = TRUE)
  writeBin(as.raw(1:10), paste0(files[4], ".tmp-99999"))
  unlink(first$path)
  old_time <- as.POSIXct("2000-01-01", tz = "UTC")
  Sys.setFileTime(files, old_time)

  again <- orvik_delta(store_edges, k = 2, shards = 4, dir = dir)
  expect_identical(again$skipped, c(1L, 4L))
  times <- file.mtime(files)
  expect_equal(as.numeric(times[c(1, 4)]), rep(as.numeric(old_time), 2))
  expect_true(all(times[2:3] > old_time))
  expect_identical(unname(tools::md5sum(files)), before)
  expect_identical(as.data.frame(again), as.data.frame(orvik_delta(store_edges, k = 2)$histogram))
  # a complete directory merges again without running anything
  third <- orvik_delta(store_edges, k = 2, shards = 4, dir = dir)
  expect_identical(third$skipped, 1:4)
})

test_that("a job array's shard files merge from the directory alone", {
  dir <- store_dir()
  jobs <- lapply(3:1, function(s) orvik_nabla_shard(store_edges, k = 1, shard = s, shards = 3, dir = dir))
  expect_s3_class(jobs[[1]], "orvik_shard_file")
  expect_false(jobs[[1]]$skipped)
  expect_true(orvik_nabla_shard(store_edges, k = 1, shard = 2, shards = 3, dir = dir)$skipped)
  merged <- orvik_merge_shards(dir)
  expect_identical(as.data.frame(merged),
                   as.data.frame(orvik_nabla(store_edges, k = 1)$histogram))
  # the sweep itself finds the jobs' files and runs nothing
  expect_identical(orvik_nabla(store_edges, k = 1, shards = 3, dir = dir)$skipped, 1:3)
})

test_that("incomplete, mixed and damaged directories are refused with a classed error", {
  dir <- store_dir()
  orvik_delta_shard(store_edges, k = 1, shard = 1, shards = 3, dir = dir)
  expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = "missing")
  orvik_delta_shard(store_edges, k = 1, shard = 2, shards = 3, dir = dir)
  # a job with other options is refused before it runs
  expect_error(orvik_delta_shard(store_edges, k = 1, shard = 3, shards = 3, dir = dir,
                                 max_iter = 7L),
               class = "orvik_error_dir_taken")
  expect_false(file.exists(file.path(dir, "delta-shard-00003-of-00003.orvh")))
  # a directory without its manifest (an older version's) is told apart
  # by the files' headers
  other <- store_dir()
  orvik_delta_shard(store_edges, k = 1, shard = 3, shards = 3, dir = other, max_iter = 7L)
  file.copy(file.path(other, "delta-shard-00003-of-00003.orvh"), dir)
  unlink(file.path(dir, "orvik-sweep.dcf"))
  expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = "different sweeps")
  expect_error(orvik_merge_shards(store_dir()), class = "orvik_error_file")

  dir <- store_dir()
  d <- orvik_delta(store_edges, k = 1, shards = 2, dir = dir)
  shard1 <- file.path(dir, "delta-shard-00001-of-00002.orvh")
  bytes <- file_bytes(shard1)
  damage <- list(magic = 1L, version = 9L, reserved = 100L)
  for (name in names(damage)) {
    bad <- bytes
    bad[damage[[name]]] <- as.raw(0x5a)
    writeBin(bad, shard1)
    unlink(d$path)
    expect_error(orvik_merge_shards(dir), class = "orvik_error_file", label = name)
    expect_error(orvik_sweep_file(shard1), class = "orvik_error_file", label = name)
  }
  # a flipped count passes the header check but not the checksum
  bad <- bytes
  bad[128L + 9L] <- as.raw(0x7f)
  writeBin(bad, shard1)
  unlink(d$path)
  expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = "checksum")
  expect_false(file.exists(d$path))
  writeBin(bytes, shard1)
  expect_s3_class(orvik_merge_shards(dir), "orvik_sweep_file")
})

test_that("as.data.frame reads a value range and a number of rows", {
  dir <- store_dir()
  nan <- shard_nan_of()
  value <- c(-Inf, -2, -0, 0, 0.5, 1, 1.5, Inf, nan)
  count <- c(1, 2, 3, 4, 5, 6, 7, 8, 9)
  .Call(orvik.graph:::C_orvik_store_write, file.path(dir, "delta-shard-00001-of-00001.orvh"),
        value, count, "delta", 1L, 1L, 1L, 10, strrep("0", 32), NULL)
  x <- orvik_merge_shards(dir)
  cases <- list(
    list(args = list(), rows = 1:9),
    list(args = list(n = 3), rows = 1:3),
    list(args = list(n = 0), rows = integer()),
    list(args = list(from = 0), rows = 3:8),       # -0 == 0
    list(args = list(from = 0.5, to = 1), rows = 5:6),
    list(args = list(to = -2), rows = 1:2),
    list(args = list(from = -Inf, to = Inf), rows = 1:8),
    list(args = list(from = Inf), rows = 8L),
    list(args = list(from = 0.7, to = 0.8), rows = integer()),
    list(args = list(from = 1, n = 2), rows = 6:7)
  )
  for (cs in cases) {
    got <- do.call(as.data.frame, c(list(x), cs$args))
    expect_same_bytes(got, list(value = value[cs$rows], count = count[cs$rows]),
                      label = deparse(cs$args))
  }
  expect_error(as.data.frame(x, from = 2, to = 1), class = "orvik_error_input")
  expect_error(as.data.frame(x, n = -1), class = "orvik_error_input")
})

test_that("summary and bins read from the file equal the in-memory ones", {
  dir <- store_dir()
  d <- orvik_delta(karate, k = 2, shards = 3, dir = dir)
  m <- orvik_delta(karate, k = 2)
  for (n in c(0L, 1L, 5L, 40L)) {
    got <- summary(d, n = n, probs = c(0, 0.1, 0.5, 0.99, 1))
    want <- summary(m, n = n, probs = c(0, 0.1, 0.5, 0.99, 1))
    expect_equal(got$mean, want$mean, tolerance = 1e-14)
    got$mean <- want$mean <- NULL
    expect_identical(unclass(got), unclass(want))
  }
  # a histogram with NaNs and infinities
  value <- c(-Inf, 1, 2, 3, Inf, shard_nan_of())
  count <- c(2, 3, 3, 1, 1, 4)
  other <- store_dir()
  .Call(orvik.graph:::C_orvik_store_write, file.path(other, "nabla-shard-00001-of-00001.orvh"),
        value, count, "nabla", 1L, 1L, 1L, 10, strrep("1", 32), NULL)
  h <- orvik.graph:::as_orvik_histogram(orvik.graph:::histogram_frame(value, count))
  got <- summary(orvik_merge_shards(other), n = 2)
  want <- summary(h, n = 2)
  for (field in c("rows", "counted", "nan", "mean", "quantiles", "top")) {
    expect_identical(got[[field]], want[[field]], label = field)
  }
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  for (breaks in list(7L, 100L, c(0.5, 1.5, 2.5, 3.5))) {
    file_bins <- plot(d, breaks = breaks)
    mem_bins <- orvik.graph:::bin_histogram(orvik.graph:::ordered_histogram(m$histogram),
                                            breaks, NULL)
    expect_identical(file_bins$counts, mem_bins$counts)
    expect_identical(file_bins$breaks, mem_bins$breaks)
  }
})

test_that("a run killed while writing leaves no file that passes for complete", {
  skip_on_cran()
  skip_if_not_installed("callr")
  if (file.exists(test_path("helper-valgrind.R"))) skip_if_children_unwatched()
  skip_if(nzchar(Sys.getenv("ORVIK_VALGRIND")), "children are not watched under valgrind")
  dir <- store_dir()
  n <- 28
  edges <- data.frame(from = c(1:n, 1:n), to = c(c(2:n, 1), ((1:n + 6) %% n) + 1))
  # The child is killed while it works through the shards.
  child <- callr::r_bg(function(lib, dir, edges) {
    library(orvik.graph, lib.loc = lib)
    orvik_delta(edges, k = 3, shards = 100, dir = dir)
  }, args = list(lib = dirname(system.file(package = "orvik.graph")), dir = dir, edges = edges))
  deadline <- Sys.time() + 60
  while (length(list.files(dir, pattern = "shard-0000[3-9]")) == 0L && Sys.time() < deadline &&
         child$is_alive()) Sys.sleep(0.02)
  child$kill()
  done <- list.files(dir, pattern = "\\.orvh$")
  expect_gt(length(done), 0L)
  expect_false(file.exists(file.path(dir, "delta-merged.orvh")))
  expect_error(orvik_merge_shards(dir), class = "orvik_error_file")
  # the same call finishes it, skipping the shards the child completed
  again <- orvik_delta(edges, k = 3, shards = 100, dir = dir)
  expect_identical(again$skipped, seq_along(done))
  expect_false(any(grepl("\\.tmp-", list.files(dir))))
  expect_identical(as.data.frame(again), as.data.frame(orvik_delta(edges, k = 3)$histogram))
})
