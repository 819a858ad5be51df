# A file-backed result is bound to the files it was made from: whatever
# later happens to them (another sweep in the same directory, a move, a
# flipped bit, a rewrite), a read gives the result's own data or a classed
# error, never other data and never a crash. And a shard whose rows file
# cannot be written stops at once.

safety_dir <- function() {
  d <- tempfile("orvik-bound-")
  dir.create(d)
  d
}

# Every way users read a file-backed result, each quiet on success.
file_readers <- list(
  print = function(x) utils::capture.output(print(x)),
  summary = function(x) summary(x),
  as.data.frame = function(x) as.data.frame(x),
  as.data.frame_range = function(x) as.data.frame(x, from = 0.5, to = 1),
  as.matrix = function(x) as.matrix(x, from = 1, n = 3),
  plot = function(x) {
    grDevices::pdf(NULL)
    on.exit(grDevices::dev.off())
    plot(x)
  },
  sets = function(x) orvik_sweep_sets(x, rows = 1:3)
)

expect_every_read_fails <- function(x, class = "orvik_error_file_changed", readers = file_readers) {
  for (name in names(readers)) {
    expect_error(readers[[name]](x), class = class, info = name)
  }
}

test_that("a result whose directory took another sweep refuses every read", {
  dir <- safety_dir()
  on.exit(unlink(dir, recursive = TRUE))
  d2 <- orvik_delta(karate, k = 2, shards = 4, dir = dir, keep_multisets = TRUE)
  for (name in names(file_readers)) expect_no_error(file_readers[[name]](d2), message = name)
  # the files of another sweep under the same names: first what a rerun
  # with k = 1 writes, then the same copied over by hand
  other <- safety_dir()
  on.exit(unlink(other, recursive = TRUE), add = TRUE)
  orvik_delta(karate, k = 1, shards = 4, dir = other, keep_multisets = TRUE)
  for (f in list.files(other)) file.copy(file.path(other, f), file.path(dir, f), overwrite = TRUE)
  expect_every_read_fails(d2)
  err <- tryCatch(summary(d2), error = identity)
  expect_match(conditionMessage(err), "k = 2", fixed = TRUE)
  expect_match(conditionMessage(err), "k = 1", fixed = TRUE)
})

test_that("rows files with more columns under a result are an error, not a crash", {
  dir <- safety_dir()
  wide <- safety_dir()
  on.exit(unlink(c(dir, wide), recursive = TRUE))
  d <- orvik_delta(kite, k = 1, shards = 2, dir = dir, keep_multisets = TRUE)
  orvik_delta(karate, k = 1, shards = 2, dir = wide, keep_multisets = TRUE)
  saved <- tempfile(fileext = ".rds")
  on.exit(unlink(saved), add = TRUE)
  saveRDS(d, saved)
  for (f in list.files(wide, pattern = "\\.orvm$")) {
    file.copy(file.path(wide, f), file.path(dir, f), overwrite = TRUE)
  }
  # in a child: a read past the matrix would end the process
  res <- child_value(function(saved) {
    loadNamespace("orvik.graph")
    d <- readRDS(saved)
    e <- tryCatch(as.matrix(d, from = 1, n = 3), error = identity)
    list(class = class(e), message = conditionMessage(e))
  }, args = list(saved = saved), timeout = 60)
  expect_true("orvik_error_file_changed" %in% res$class)
  expect_match(res$message, "78 edges")
})

test_that("a saved result whose directory moved says so", {
  parent <- safety_dir()
  on.exit(unlink(parent, recursive = TRUE))
  dir <- file.path(parent, "before")
  d <- orvik_delta(kite, k = 2, shards = 2, dir = dir, keep_multisets = TRUE)
  saved <- file.path(parent, "result.rds")
  saveRDS(d, saved)
  moved <- file.path(parent, "after")
  expect_true(file.rename(dir, moved))
  d <- readRDS(saved)
  expect_every_read_fails(d)
  err <- tryCatch(summary(d), error = identity)
  expect_match(conditionMessage(err), "not there any more")
  expect_match(conditionMessage(err), "orvik_sweep_file(", fixed = TRUE)
  # where it is now, it opens and reads as it did
  again <- orvik_sweep_file(file.path(moved, basename(d$path)))
  expect_identical(as.data.frame(again), as.data.frame(orvik_delta(kite, k = 2)$histogram))
})

# Flips one bit of the byte at offset (0-based) in place.
flip_bit <- function(path, offset) {
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, offset, rw = "read")
  byte <- readBin(con, "raw", 1L)
  seek(con, offset, rw = "write")
  writeBin(xor(byte, as.raw(1L)), con)
}

test_that("a damaged file is refused on open, and in place after opening", {
  dir <- safety_dir()
  on.exit(unlink(dir, recursive = TRUE))
  d <- orvik_delta(kite, k = 2, shards = 2, dir = dir, keep_multisets = TRUE)
  rows <- d$rows_files[[1L]]
  opened <- orvik_sweep_file(d$path)
  body <- 128 + 16 * 3 + 2  # inside the fourth pair's value
  flip_bit(d$path, body)
  expect_error(orvik_sweep_file(d$path), class = "orvik_error_file")
  # the opt-out opens it (only the header, size and trailer are checked)
  expect_s3_class(orvik_sweep_file(d$path, verify = FALSE), "orvik_sweep_file")
  # the results opened before the damage notice it at their next read
  for (x in list(d, opened)) {
    expect_every_read_fails(x, readers = file_readers[c("summary", "as.data.frame", "plot")])
  }
  flip_bit(d$path, body)
  flip_bit(rows, 128 + 8 + 3)
  expect_error(orvik_sweep_file(d$path), class = "orvik_error_file")
  expect_error(as.matrix(d, from = 1, n = 2), class = "orvik_error_file_changed")
  expect_error(orvik_sweep_file(d$path, verify = "yes"), class = "orvik_error_argument")
})

test_that("a file rewritten with the same bytes is verified again and read", {
  dir <- safety_dir()
  on.exit(unlink(dir, recursive = TRUE))
  d <- orvik_delta(kite, k = 2, shards = 2, dir = dir, keep_multisets = TRUE)
  want <- list(as.data.frame(d), as.matrix(d))
  for (f in c(d$path, d$rows_files)) {
    bytes <- readBin(f, "raw", file.size(f))
    Sys.sleep(0.01)
    writeBin(bytes, f)
  }
  expect_identical(list(as.data.frame(d), as.matrix(d)), want)
  expect_identical(want[[2L]], orvik_delta(kite, k = 2, keep_multisets = TRUE)$multisets)
})

test_that("one shard's file opens as that shard, with its own rows", {
  dir <- safety_dir()
  on.exit(unlink(dir, recursive = TRUE))
  d <- orvik_delta(kite, k = 2, shards = 3, dir = dir, keep_multisets = TRUE)
  shard <- orvik_sweep_file(file.path(dir, "delta-shard-00002-of-00003.orvh"))
  expect_identical(shard$shard, 2L)
  expect_output(print(shard), "shard 2 of 3 (of 45 deletion sets), not the whole sweep", fixed = TRUE)
  expect_output(print(d), "45 deletion sets, 3 shards", fixed = TRUE)
  rows <- as.matrix(shard)
  whole <- as.matrix(d)
  mine <- seq(2, 45, by = 3)
  # opened from its file alone, the shard does not know the graph's names
  expect_identical(unname(rows[mine, ]), unname(whole[mine, ]))
  expect_true(all(is.nan(rows[-mine, ])))
})

test_that("a FIFO opened as a result is refused at once", {
  skip_on_os("windows")
  dir <- safety_dir()
  on.exit(unlink(dir, recursive = TRUE))
  fifo <- file.path(dir, "delta-merged.orvh")
  skip_if(system2("mkfifo", shQuote(fifo)) != 0L, "no mkfifo")
  res <- child_value(function(fifo) {
    e <- tryCatch(orvik.graph::orvik_sweep_file(fifo), error = identity)
    class(e)
  }, args = list(fifo = fifo), timeout = 30)
  expect_true("orvik_error_file" %in% res)
})

test_that("a shard whose rows file hits the file size limit stops at once", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if_not_installed("processx")
  dir <- safety_dir()
  on.exit(unlink(dir, recursive = TRUE))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "dir <- commandArgs(trailingOnly = TRUE)[[1]]",
    "options(orvik.progress = FALSE)",
    "invisible(loadNamespace('orvik.graph'))",
    "cpu <- function() sum(proc.time()[c('user.self', 'sys.self')])",
    "started <- cpu()",
    "e <- tryCatch(orvik.graph::orvik_delta(orvik.graph::karate, k = 4, shards = 1, dir = dir,",
    "              keep_multisets = TRUE), error = identity)",
    "failed <- cpu() - started",
    "started <- cpu()",
    "orvik.graph::orvik_delta(orvik.graph::karate, k = 4)",
    "whole <- cpu() - started",
    "cat(sprintf('class=%s\\nfailed=%f\\nwhole=%f\\nleft=%d\\n', paste(class(e), collapse = ','),",
    "            failed, whole, length(setdiff(list.files(dir, all.files = TRUE, no.. = TRUE),",
"                                          'orvik-sweep.dcf'))))"
  ), script)
  # 64 KB: the 46,376 rows of 78 edges need 29 MB; SIGXFSZ ignored, so the
  # write fails with EFBIG as on a full disk instead of ending the process
  run <- processx::run("bash", c("-c", "trap '' XFSZ; ulimit -f 64; exec \"$0\" \"$@\"",
                                 file.path(R.home("bin"), "Rscript"), "--vanilla", script, dir),
                       env = child_env(), timeout = 120, error_on_status = FALSE)
  expect_identical(run$status, 0L, info = run$stderr)
  out <- strsplit(run$stdout, "\n")[[1]]
  field <- function(name) sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), out, value = TRUE))
  expect_match(field("class"), "orvik_error_file")
  # the sets fitted before the failure are a small part of the sweep (a
  # failure noticed only at the end takes longer than the whole sweep);
  # CPU time after the package is loaded, so that neither the load nor a
  # busy machine stretches one call and not the other
  expect_lt(as.numeric(field("failed")), as.numeric(field("whole")) / 2)
  # nothing of the shard is left; the directory keeps its manifest
  expect_identical(field("left"), "0")
})
