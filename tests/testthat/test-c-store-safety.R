# The store routines on files that are not what the caller expects: the
# dimensions come from the file's own header (a wrong m is a fault, never a
# write past the matrix), a FIFO at a store path is refused at once, the
# header's shard numbers are there to match against a file's name, and a
# merge refuses a shard given twice.

# A fresh directory under the session's temporary directory (removed with
# it when R exits).
fresh_dir <- function() {
  d <- tempfile("orvik-safety-")
  dir.create(d)
  d
}

sweep_dir <- function(k = 1L, shards = 2L) {
  dir <- fresh_dir()
  orvik_delta(karate, k = k, shards = shards, dir = dir, keep_multisets = TRUE)
  dir
}

rows_files <- function(dir) {
  list.files(dir, pattern = "\\.orvm$", full.names = TRUE)
}

test_that("a rows read takes its columns from the files and refuses another m", {
  dir <- sweep_dir()
  files <- rows_files(dir)
  m <- .Call(orvik.graph:::C_orvik_store_rows_info, files[[1L]], FALSE)$m
  expect_gt(m, 1L)
  rows <- .Call(orvik.graph:::C_orvik_store_rows_read, files, 0, 3, m)
  expect_identical(dim(rows), c(3L, m))
  for (wrong in c(1L, 0L, m - 1L, m + 1L)) {
    res <- .Call(orvik.graph:::C_orvik_store_rows_read, files, 0, 3, wrong)
    expect_type(res, "character")
    expect_match(res, "dimensions", info = wrong)
  }
})

test_that("a FIFO at a store path is refused at once, not waited on", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  dir <- fresh_dir()
  fifo <- file.path(dir, "delta-shard-00001-of-00002.orvh")
  skip_if(system2("mkfifo", shQuote(fifo)) != 0L, "no mkfifo")
  res <- callr::r(function(fifo, lib) {
    library(orvik.graph, lib.loc = lib)
    list(info = .Call(orvik.graph:::C_orvik_store_info, fifo, FALSE),
         rows = .Call(orvik.graph:::C_orvik_store_rows_info, fifo, TRUE),
         read = .Call(orvik.graph:::C_orvik_store_read, fifo, 0, 1))
  }, args = list(fifo = fifo, lib = dirname(find.package("orvik.graph"))), timeout = 60)
  expect_identical(res$info$status, 11L)
  expect_identical(res$rows$status, 11L)
  expect_match(res$info$message, "not a regular file")
  expect_match(res$read, "not a regular file")
})

test_that("the info routines give the header's shard and count to match a name", {
  dir <- sweep_dir(shards = 3L)
  for (f in list.files(dir, pattern = "-shard-", full.names = TRUE)) {
    reader <- if (endsWith(f, ".orvm")) orvik.graph:::C_orvik_store_rows_info else
      orvik.graph:::C_orvik_store_info
    info <- .Call(reader, f, FALSE)
    named <- as.integer(regmatches(basename(f), gregexpr("[0-9]+", basename(f)))[[1L]])
    expect_identical(c(info$shard, info$shards), named, info = basename(f))
  }
})

test_that("a merge refuses a shard file given twice under another name", {
  dir <- sweep_dir()
  one <- file.path(dir, "delta-shard-00001-of-00002.orvh")
  again <- file.path(dir, "delta-shard-1-of-2.orvh")
  file.copy(one, again)
  info <- .Call(orvik.graph:::C_orvik_store_info, one, FALSE)
  inputs <- c(one, file.path(dir, "delta-shard-00002-of-00002.orvh"), again)
  out <- file.path(dir, "twice.orvh")
  res <- .Call(orvik.graph:::C_orvik_store_merge, inputs, out, info$kind, info$k,
               info$n_sets, info$fingerprint, info$shards)
  expect_identical(attr(res, "status"), 14L)
  expect_match(res, "same shard")
  expect_false(file.exists(out))
  expect_length(list.files(dir, pattern = "tmp"), 0L)
})
