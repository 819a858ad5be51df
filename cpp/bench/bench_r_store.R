# A sweep written to disk under an address-space limit well below its
# merged histogram, against the same sweep held in memory, each run in a
# fresh process.
#
#   Rscript cpp/bench/bench_r_store.R [reps] [vertices]
#
# Workload: a weighted preferential-attachment graph (3 links per new
# vertex, seed 42, weights drawn uniformly from 0.5 to 2), 250 vertices by
# default, Delta k = 2: 31,125 sets and about 23 million distinct values,
# a merged file of about 370 MB. Each rep runs, one after another:
#   disk    orvik_delta(g, k = 2, shards = 32, dir = d) in a child R under
#           ulimit -v at that child's address space after a warm-up (measured
#           once, in a first child) plus a quarter of the largest merged file
#           the sweep can give (every value distinct; nearly all are);
#   memory  orvik_delta(g, k = 2), serial, in a child R without a limit;
#   merge   orvik_merge_shards(d) alone, in a child under the same limit,
#           after deleting the merged file.
# Peaks are the child's resident size (VmHWM, reset through
# /proc/self/clear_refs just before the call), so R's own start-up is left
# out of every figure; the times are the call's elapsed seconds. Reported,
# as ratios: the disk sweep's peak / the merged file size and / the memory
# sweep's peak; the disk sweep's time / the memory sweep's; the merge's time
# / the disk sweep's, and its peak / the merged file size. The first rep
# also checks that the merged file holds the bytes of the in-memory
# histogram. With 3 reps the run takes about 2.5 minutes of one core, and
# its largest process (the memory sweep and the check) 1.3 GB.
#
# Measured (3 reps, 15-core machine shared with other work, load about 5):
# a 348 MB merged file under a limit leaving 88 MB (0.25 of it); the disk
# sweep's peak RSS 0.28 of the merged file (0.07 above the child's baseline)
# and 0.13 of the memory sweep's; its time 1.42 [1.11-1.51] of the memory
# sweep's; the merge alone 0.23 [0.20-0.26] of the disk sweep's time, its
# peak RSS 0.24 of the merged file. The merge is bound by the CPU (its heap
# of inputs), not by the disk: its files are synced in well under a second.
#
#   BENCH_DIR=/some/disk Rscript cpp/bench/bench_r_store.R 3   # files elsewhere than tempdir()

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 3L
vertices <- if (length(args) >= 2L) as.integer(args[[2]]) else 250L
shards <- 32L
room_of_merged <- 0.25

suppressPackageStartupMessages(library(orvik.graph))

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

# The child: a warm-up on k = 1 takes every path once (R reserves the 64 MB
# stack of its regular-expression compiler at first use), then one call
# between two readings of /proc/self/status.
child_lines <- c(
  "suppressPackageStartupMessages(library(orvik.graph))",
  "options(cli.progress_show_after = Inf)",
  "args <- commandArgs(trailingOnly = TRUE)",
  "job <- readRDS(args[[1]])",
  "status <- function() {",
  "  s <- readLines('/proc/self/status')",
  "  kb <- function(f) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(paste0('^', f, ':'), s, value = TRUE)))",
  "  c(size = kb('VmSize'), peak = kb('VmPeak'), rss = kb('VmRSS'), hwm = kb('VmHWM'))",
  "}",
  "g <- job$graph",
  "invisible(orvik_delta(g, k = 1, shards = 2, dir = tempfile()))",
  "invisible(orvik_delta(g, k = 1))",
  "invisible(gc())",
  "out <- list(before = status())",
  "call <- switch(job$mode,",
  "  baseline = function() NULL,",
  "  disk = function() orvik_delta(g, k = 2, shards = job$shards, dir = job$dir),",
  "  memory = function() orvik_delta(g, k = 2),",
  "  merge = function() { unlink(file.path(job$dir, 'delta-merged.orvh')); orvik_merge_shards(job$dir) })",
  "writeLines('5', '/proc/self/clear_refs')",
  "elapsed <- system.time(res <- tryCatch(call(), error = function(e) e))[['elapsed']]",
  "out$after <- status()",
  "out$elapsed <- elapsed",
  "out$error <- if (inherits(res, 'error')) conditionMessage(res)",
  "if (job$mode %in% c('disk', 'merge') && is.null(out$error)) out$bytes <- file.size(res$path)",
  "if (job$mode == 'memory' && is.null(out$error)) {",
  "  h <- res$histogram",
  "  out$pairs <- nrow(h)",
  "  merged <- file.path(job$dir, 'delta-merged.orvh')",
  "  if (isTRUE(job$check) && file.exists(merged)) {",
  "    back <- as.data.frame(orvik_sweep_file(merged))",
  "    out$identical <- identical(writeBin(back$value, raw()), writeBin(h$value, raw())) &&",
  "      identical(back$count, as.double(h$count))",
  "  }",
  "}",
  "saveRDS(out, args[[2]])"
)

child_script <- tempfile(fileext = ".R")
writeLines(child_lines, child_script)

run_child <- function(job, limit_kb = NULL) {
  files <- tempfile(c("job-", "out-"), fileext = ".rds")
  on.exit(unlink(files))
  saveRDS(job, files[[1]])
  limit <- if (is.null(limit_kb)) "" else sprintf("ulimit -v %.0f; ", limit_kb)
  status <- system2("bash", c("-c", shQuote(sprintf(
    "%sR_LIBS=%s OMP_WAIT_POLICY=passive exec %s --vanilla %s %s %s", limit,
    shQuote(paste(.libPaths(), collapse = ":")), shQuote(file.path(R.home("bin"), "Rscript")),
    shQuote(child_script), shQuote(files[[1]]), shQuote(files[[2]])))))
  if (status != 0L || !file.exists(files[[2]])) stop(sprintf("the %s child exited with %d", job$mode, status))
  out <- readRDS(files[[2]])
  if (!is.null(out$error)) stop(sprintf("%s: %s", job$mode, out$error))
  out
}

mb <- function(kb) kb / 1024
peak_mb <- function(out) mb(out$after[["hwm"]])
load_line <- function() {
  la <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) "n/a")
  sprintf("load average %s, %d cores", la, parallel::detectCores())
}

g <- weighted_attachment(vertices)
root <- Sys.getenv("BENCH_DIR", tempdir())
dir <- file.path(root, sprintf("orvik-bench-store-%d", Sys.getpid()))

job <- list(graph = g, shards = shards, dir = dir)
sets <- choose(vertices, 2)
cat(sprintf("Delta k = 2 on a %d-vertex weighted attachment graph (%d edges, %s sets), %d shards; %d reps\n",
            vertices, nrow(g), format(sets, big.mark = ","), shards, reps))
cat(load_line(), "\n")

baseline <- run_child(c(job, list(mode = "baseline")))
# The limit is known before the first run: a quarter of the largest file the
# sweep can give (every value distinct), which nearly all of them are.
largest_file <- 160 + 16 * sets * nrow(g)
limit_kb <- baseline$before[["peak"]] + room_of_merged * largest_file / 1024

rows <- list()
for (r in seq_len(reps)) {
  # A fresh directory: complete shard files would be kept, not run again.
  unlink(dir, recursive = TRUE)
  disk <- run_child(c(job, list(mode = "disk")), limit_kb)
  merged_bytes <- disk$bytes
  memory <- run_child(c(job, list(mode = "memory", check = r == 1L)))
  if (r == 1L) {
    if (!isTRUE(memory$identical)) stop("the merged file differs from the in-memory histogram")
    cat(sprintf("merged file %.1f MB (%s values), identical to the in-memory histogram\n",
                merged_bytes / 2^20, format(memory$pairs, big.mark = ",")))
    cat(sprintf("limit: %.0f MB of address space, %.1f MB above the baseline (%.2f of the merged file)\n",
                mb(limit_kb), mb(limit_kb - baseline$before[["peak"]]),
                (limit_kb - baseline$before[["peak"]]) * 1024 / merged_bytes))
  }
  merge <- run_child(c(job, list(mode = "merge")), limit_kb)
  rows[[r]] <- data.frame(
    rep = r,
    disk_s = disk$elapsed, memory_s = memory$elapsed, merge_s = merge$elapsed,
    disk_mb = peak_mb(disk), memory_mb = peak_mb(memory), merge_mb = peak_mb(merge),
    disk_vm_mb = mb(disk$after[["peak"]] - disk$before[["peak"]]),
    base_mb = mb(disk$before[["rss"]])
  )
  x <- rows[[r]]
  cat(sprintf("rep %d: disk %.1f s %.0f MB | memory %.1f s %.0f MB | merge %.1f s %.0f MB\n",
              r, x$disk_s, x$disk_mb, x$memory_s, x$memory_mb, x$merge_s, x$merge_mb))
}
t <- do.call(rbind, rows)
file_mb <- merged_bytes / 2^20
ratios <- list(
  `disk sweep peak RSS / merged file` = t$disk_mb / file_mb,
  `disk sweep peak RSS / memory sweep peak RSS` = t$disk_mb / t$memory_mb,
  `disk sweep peak RSS above the baseline / merged file` = (t$disk_mb - t$base_mb) / file_mb,
  `disk sweep address space above the baseline / merged file` = t$disk_vm_mb / file_mb,
  `disk sweep time / memory sweep time` = t$disk_s / t$memory_s,
  `merge alone time / disk sweep time` = t$merge_s / t$disk_s,
  `merge alone time / memory sweep time` = t$merge_s / t$memory_s,
  `merge alone peak RSS / merged file` = t$merge_mb / file_mb
)
cat(sprintf("\nratios over %d reps: median [min-max]\n", reps))
for (name in names(ratios)) {
  v <- ratios[[name]]
  cat(sprintf("  %-58s %6.3f [%.3f-%.3f]\n", name, stats::median(v), min(v), max(v)))
}
cat(sprintf("peak RSS includes the child's baseline of about %.0f MB (R, the package, the warm-up)\n",
            stats::median(t$base_mb)))
cat(sprintf("after the runs: %s\n", load_line()))
unlink(dir, recursive = TRUE)
