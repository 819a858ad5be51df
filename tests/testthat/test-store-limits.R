# A sweep whose histogram is larger than the memory the process may use
# completes when it is written to a directory, and the same sweep held in
# memory fails with a classed error. The limit is real: `ulimit -v` on a
# child R, set to the address space that child reaches after loading the
# package and warming up (measured in a first child), plus a margin smaller
# than the merged file.

# A preferential-attachment graph (3 links per new vertex) with weights
# drawn at random: nearly every value of a Delta sweep is distinct, so the
# histogram grows with the number of sets. 120 vertices, k = 2: 7,140 sets,
# about 2.4 million distinct values, a merged file of about 39 MB.
weighted_attachment <- function(n, links = 3L, seed = 42L) {
  set.seed(seed)
  from <- integer()
  to <- integer()
  ends <- integer()
  for (a in seq_len(links)) for (b in seq_len(a - 1L)) {
    from <- c(from, a)
    to <- c(to, b)
    ends <- c(ends, a, b)
  }
  for (v in (links + 1L):n) {
    chosen <- integer()
    while (length(chosen) < links) {
      pick <- ends[sample.int(length(ends), 1L)]
      if (!(pick %in% chosen)) chosen <- c(chosen, pick)
    }
    from <- c(from, rep(v, links))
    to <- c(to, chosen)
    ends <- c(ends, rep(v, links), chosen)
  }
  data.frame(from = from, to = to, weight = round(stats::runif(length(from), 0.5, 2), 3))
}

# What the child runs: the warm-up takes every path the limited sweep takes
# once, on k = 1, so that what R reserves on first use (the 64 MB stack of
# its regular-expression compiler, the pages of a deep C stack, the code of
# cli's errors) is in the baseline and not in the margin. Then, with a job,
# one sweep; the result or the error goes to the output file, with the
# address space before and after (and a collection first, so that what a
# failed sweep left for the collector does not keep the file from opening).
limit_child_lines <- c(
  "suppressPackageStartupMessages(library(orvik.graph))",
  "args <- commandArgs(trailingOnly = TRUE)",
  "job <- readRDS(args[[1]])",
  "address_space <- function() {",
  "  status <- readLines('/proc/self/status')",
  "  kb <- function(f) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(paste0('^', f, ':'), status, value = TRUE)))",
  "  c(size = kb('VmSize'), peak = kb('VmPeak'))",
  "}",
  "g <- job$graph",
  "if (!is.null(job$options)) options(job$options)",
  "invisible(orvik_delta(g, k = 1, shards = 2, dir = tempfile()))",
  "invisible(orvik_delta(g, k = 1, shards = 2))",
  "invisible(tryCatch(orvik_delta(g, k = -1), error = conditionMessage))",
  "deep <- function(n) if (n > 0) deep(n - 1) + 0 else 0",
  "invisible(deep(200))",
  # R compiles a top-level function on its second call: here, not after a
  # failed merge, when what is left may not hold the compiler's work.
  "invisible(address_space())",
  "out <- list(before = address_space())",
  "if (!is.null(job$dir) || isTRUE(job$in_memory) || !is.null(job$merge)) {",
  "  res <- tryCatch({",
  "    r <- if (!is.null(job$merge)) orvik_merge_shards(job$merge)",
  "         else if (is.null(job$dir)) orvik_delta(g, k = job$k, shards = job$shards)",
  "         else orvik_delta(g, k = job$k, shards = job$shards, dir = job$dir)",
  "    list(class = class(r), path = r$path)",
  "  }, error = function(e) list(class = class(e), message = conditionMessage(e),",
  "                                call = deparse(conditionCall(e))))",
  "  out <- c(out, list(result = res, after = address_space()))",
  "}",
  "invisible(gc())",
  "saveRDS(out, args[[2]])"
)

# Runs the child under `ulimit -v limit_kb` (none when NULL) and `ulimit -n
# open_files` (none when NULL); returns its exit status, its stderr and
# what it saved. This child keeps its own launcher, without R_TESTS as
# every child: its margins were measured with it, and started through
# run_script() the in-memory merge runs out of room while formatting its
# error.
run_limit_child <- function(job, limit_kb = NULL, open_files = NULL) {
  files <- tempfile(c("child-", "job-", "out-", "err-"), fileext = c(".R", ".rds", ".rds", ".txt"))
  on.exit(unlink(files))
  writeLines(limit_child_lines, files[[1]])
  saveRDS(job, files[[2]])
  limit <- paste(c(if (!is.null(limit_kb)) sprintf("ulimit -v %.0f; ", limit_kb),
                   if (!is.null(open_files)) sprintf("ulimit -n %d; ", as.integer(open_files))),
                 collapse = "")
  status <- system2("bash", c("-c", shQuote(sprintf(
    "unset R_TESTS; %sR_LIBS=%s OMP_WAIT_POLICY=passive exec %s --vanilla %s %s %s", limit,
    shQuote(paste(.libPaths(), collapse = ":")), shQuote(file.path(R.home("bin"), "Rscript")),
    shQuote(files[[1]]), shQuote(files[[2]]), shQuote(files[[3]])))),
    stdout = FALSE, stderr = files[[4]])
  list(status = status, stderr = paste(readLines(files[[4]], warn = FALSE), collapse = "\n"),
       out = if (file.exists(files[[3]])) readRDS(files[[3]]))
}

# The pair section of a histogram file as the in-memory histogram gives it:
# value bits and an int64 count per pair (counts here are below 2^31).
expected_pair_bytes <- function(h) {
  stopifnot(all(h$count < 2^31))
  n <- length(h$value)
  as.vector(rbind(matrix(writeBin(as.double(h$value), raw(), size = 8L, endian = "little"), 8L),
                  matrix(writeBin(as.integer(h$count), raw(), size = 4L, endian = "little"), 4L),
                  matrix(as.raw(0), 4L, n)))
}

file_pair_bytes <- function(path, pairs) file_bytes(path)[128 + seq_len(16 * pairs)]

# Real limits need Linux (ulimit -v, /proc), a child R that nothing else
# watches, and no sanitizer's reserved shadow memory.
skip_unless_limits_apply <- function() {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "ulimit -v and /proc are Linux")
  skip_if(Sys.which("bash") == "", "no bash")
  skip_if_children_unwatched()
  skip_if_address_space_reserved()
}

test_that("a sweep larger than the memory left to the process completes on disk, not in memory", {
  skip_unless_limits_apply()
  g <- weighted_attachment(120L)
  job <- list(graph = g, k = 2L, shards = 8L)
  reference <- orvik_delta(g, k = 2)$histogram
  merged_bytes <- 128 + 16 * nrow(reference) + 32

  baseline <- run_limit_child(job)
  expect_identical(baseline$status, 0L, info = baseline$stderr)
  # 0.6 of the merged file: the in-memory sweep needs the whole histogram at
  # least twice over (the shards' pieces, then their merge); the one on disk
  # needed 0.33 of it (counting one shard of 8, measured), so the margin
  # leaves room for the allocator's slack without nearing the file's size.
  margin_kb <- 0.6 * merged_bytes / 1024
  limit_kb <- baseline$out$before[["peak"]] + margin_kb

  dir <- tempfile("orvik-store-limit-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  on_disk <- run_limit_child(c(job, list(dir = dir)), limit_kb)
  expect_identical(on_disk$status, 0L, info = on_disk$stderr)
  res <- on_disk$out$result
  expect_identical(res$class, "orvik_sweep_file", info = paste(res$message, on_disk$stderr))
  # What the limit left to this child is less than the file it wrote.
  room_kb <- limit_kb - on_disk$out$before[["peak"]]
  expect_lt(room_kb * 1024, merged_bytes)
  expect_identical(file.size(res$path), merged_bytes)

  in_memory <- run_limit_child(c(job, list(in_memory = TRUE)), limit_kb)
  expect_identical(in_memory$status, 0L, info = in_memory$stderr)
  err <- in_memory$out$result
  expect_true("orvik_error_memory" %in% err$class, info = paste(err$class, collapse = " "))
  expect_match(err$call, "^orvik_delta\\(")

  # The file holds the bytes of the unlimited, unsplit in-memory sweep.
  f <- orvik_sweep_file(res$path)
  expect_identical(f$pairs, as.double(nrow(reference)))
  expect_identical(f$total, orvik.graph:::count_sets("delta", 120L, 2L))
  expect_same_bytes(file_pair_bytes(res$path, nrow(reference)), expected_pair_bytes(reference))
  back <- as.data.frame(f)
  expect_same_bytes(back$value, reference$value)
  expect_identical(back$count, as.double(reference$count))
})

test_that("the merge of many shard files holds a bounded block budget, not a block per file", {
  skip_unless_limits_apply()
  # 200 small shard files: a block of 64k pairs (1 MB) for each would take
  # 200 MB, the shared budget takes 16 MB.
  job <- list(graph = karate, k = 2L, shards = 200L)
  baseline <- run_limit_child(job)
  expect_identical(baseline$status, 0L, info = baseline$stderr)
  limit_kb <- baseline$out$before[["peak"]] + 24 * 1024
  dir <- tempfile("orvik-store-limit-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  run <- run_limit_child(c(job, list(dir = dir)), limit_kb)
  expect_identical(run$status, 0L, info = run$stderr)
  res <- run$out$result
  expect_identical(res$class, "orvik_sweep_file", info = paste(res$message, run$stderr))
  back <- as.data.frame(orvik_sweep_file(res$path))
  reference <- orvik_delta(karate, k = 2)$histogram
  expect_same_bytes(back$value, reference$value)
  expect_identical(back$count, as.double(reference$count))
})

test_that("a job array of more shard files than the process may open merges in passes", {
  skip_unless_limits_apply()
  # R refuses to start below about 200 open files; 300 shards are more
  # than 256, and a merge of all of them at once fails to open the last.
  dir <- tempfile("orvik-store-files-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  old <- options(orvik.graph.merge_fanout = 1000L)
  single <- orvik_delta(karate, k = 2, shards = 300, dir = dir)
  options(old)
  one_pass <- file_bytes(single$path)
  unlink(single$path)

  run <- run_limit_child(list(graph = karate, merge = dir), open_files = 256L)
  expect_identical(run$status, 0L, info = run$stderr)
  res <- run$out$result
  expect_identical(res$class, "orvik_sweep_file", info = paste(res$message, run$stderr))
  expect_same_bytes(res$path, one_pass)
  reference <- orvik_delta(karate, k = 2)$histogram
  expect_same_bytes(file_pair_bytes(res$path, nrow(reference)), expected_pair_bytes(reference))
  # the shards, the merged file and the manifest
  expect_length(list.files(dir, all.files = TRUE, no.. = TRUE), 302L)
})

test_that("a merge that runs out of memory is a memory error, in memory and on disk", {
  skip_unless_limits_apply()
  # In memory: 1.6 times the histogram past the warmed-up child holds the
  # shards' pieces (the histogram once over, in eighths) but not the merged
  # copy beside them; 1.4 to 1.8 fail in the merge (measured at 80 vertices).
  g <- weighted_attachment(100L)
  job <- list(graph = g, k = 2L, shards = 8L)
  histogram_bytes <- 16 * nrow(orvik_delta(g, k = 2)$histogram)
  baseline <- run_limit_child(job)
  expect_identical(baseline$status, 0L, info = baseline$stderr)
  limit_kb <- baseline$out$before[["peak"]] + 1.6 * histogram_bytes / 1024
  # Past the admission, which refuses this sweep at once (its bound counts
  # every value distinct): the merge's own failure is what is tested here.
  run <- run_limit_child(c(job, list(in_memory = TRUE,
                                     options = list(orvik.graph.admission = FALSE))), limit_kb)
  expect_identical(run$status, 0L, info = run$stderr)
  err <- run$out$result
  expect_true("orvik_error_memory" %in% err$class, info = paste(err$class, collapse = " "))
  expect_false("orvik_error_input" %in% err$class)
  expect_match(err$message, "cannot be merged: R ran out of memory")
  expect_match(err$message, "dir")
  expect_match(err$call, "^orvik_delta\\(")

  # On disk: the merge of 16 shard files holds a block of 1 MB for each and
  # one for the output; 8 MB past the warmed-up child is half of that.
  dir <- tempfile("orvik-store-merge-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  d <- orvik_delta(karate, k = 2, shards = 16, dir = dir)
  unlink(d$path)
  baseline <- run_limit_child(list(graph = karate))
  expect_identical(baseline$status, 0L, info = baseline$stderr)
  run <- run_limit_child(list(graph = karate, merge = dir),
                         baseline$out$before[["peak"]] + 8 * 1024)
  expect_identical(run$status, 0L, info = run$stderr)
  err <- run$out$result
  expect_true("orvik_error_memory" %in% err$class, info = paste(err$class, collapse = " "))
  expect_false("orvik_error_file" %in% err$class)
  # cli wraps the message at the console width, wherever the path ends
  expect_match(gsub("\\s+", " ", err$message), "merge of the shard files .* needs about 17.8 MB")
  expect_match(err$call, "^orvik_merge_shards\\(")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
                   c(sprintf("delta-shard-%05d-of-00016.orvh", 1:16), "orvik-sweep.dcf"))
})
