# Cost of running a sweep as shards, against the unsplit serial sweep
# measured in the same run.
#
#   Rscript cpp/bench/bench_r_shard.R [reps]
#
# Two Delta-sweep workloads of a few seconds each, histogram only:
#   karate  Zachary's karate club (34 vertices, 78 edges), k = 4: 46,376
#           small fits, 3.2 million edge values of which 0.76 million
#           distinct -- the histograms that travel and merge are large next
#           to the fitting work;
#   dense150, dense180  G(n, 0.3) random graphs (seed 42; 3,377 and 4,896
#           edges), k = 1: 150 or 180 large fits, all values distinct
#           (0.5 and 0.9 million); about 4 s and 7.5 s serially.
# For each it reports, as ratios to the unsplit serial call (.Call of
# C_delta_orvik_fit):
#   - 16 shards run one after another in this process (each shard enumerates
#     every set but fits only its own): target at most 1.15;
#   - 16 shards on a future multisession plan of 2 workers (workers started
#     and warmed up before timing): target a speed-up of at least 1.7.
# Every sharded result is checked to be identical to the unsplit one. The
# machine may be shared: the load average is printed with the timings.
#
# Then a value-heavy workload, pa160: a 160-vertex preferential-attachment
# graph (3 links per new vertex, seed 42; 474 edges), Delta k = 2: 12,720
# sets and 5.9 million distinct values, where moving and merging histograms
# costs most. Against one unsplit serial call it reports 16 in-process
# shards (target <= 1.1), 2 multisession workers (target >= 1.8 faster), the
# merge of the two halves' histograms (about 2.9 million values each) against
# the time of one half (target <= 0.1), and the peak resident memory of this
# process (VmHWM, reset through /proc/self/clear_refs) during a sharded
# sweep against the serial call's (target <= 1.3); the peaks are taken in
# this process after the timed runs, so memory the allocator kept from them
# raises all of them alike (a fresh process per peak gives cleaner figures
# on graphs much larger than this one). It runs on this
# package's internals as they were before the compiled merge as well, so
# the same script measures a build of the older commit.
#
#   BENCH_WORKLOADS=pa160 Rscript cpp/bench/bench_r_shard.R 3   # pa160 only

suppressPackageStartupMessages(library(orvik.graph))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 3L
shards <- 16L
options(cli.progress_show_after = Inf)

ns <- asNamespace("orvik.graph")
opts <- ns$check_sweep_options(list(max_iter = 100L, tol = 1e-9))

random_graph <- function(n, p = 0.3) {
  set.seed(42)
  pairs <- t(utils::combn(n, 2L))
  pairs <- pairs[stats::runif(nrow(pairs)) < p, ]
  ns$as_orvik_input(data.frame(from = pairs[, 1], to = pairs[, 2]))
}

workloads <- list(
  karate = list(k = 4L, input = ns$as_orvik_input(utils::read.csv(
    system.file("extdata", "karate.csv", package = "orvik.graph")))),
  dense150 = list(k = 1L, input = random_graph(150L)),
  dense180 = list(k = 1L, input = random_graph(180L))
)

unsplit <- function(input, k) {
  .Call(ns$C_delta_orvik_fit, input$n, input$from0, input$to0, input$weights,
        input$vertex_weights, k, input$variant, opts$max_iter, opts$tol, 0L, 1L,
        0L, 0L, 1L)
}
sharded <- function(input, k) ns$sweep_sharded("delta", input, k, opts, shards)

# Median elapsed seconds of `reps` runs; the last result goes to `last`,
# the fastest and slowest run to `spread`.
last <- NULL
spread <- NULL
timed <- function(f) {
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    gc(FALSE)
    times[i] <- system.time(last <<- f())[["elapsed"]]
  }
  spread <<- range(times)
  stats::median(times)
}
range_text <- function() sprintf("[%.2f-%.2f]", spread[1], spread[2])

load_line <- function() {
  la <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) "n/a")
  sprintf("load average %s, %s cores", la, parallel::detectCores())
}

have_future <- requireNamespace("future.apply", quietly = TRUE)
only <- Sys.getenv("BENCH_WORKLOADS")
if (nzchar(only)) workloads <- workloads[intersect(names(workloads), strsplit(only, ",")[[1]])]
cat(sprintf("Delta sweeps, %d shards, %d reps (median); %s\n", shards, reps, load_line()))
for (name in names(workloads)) {
  w <- workloads[[name]]
  t_serial <- timed(function() unsplit(w$input, w$k))
  reference <- last$histogram
  cat(sprintf("%s: %d vertices, %d edges, k = %d, %d distinct values\n", name, w$input$n,
              length(w$input$from0), w$k, nrow(reference)))
  cat(sprintf("  unsplit serial call                 %7.3f s\n", t_serial))

  t_here <- timed(function() sharded(w$input, w$k))
  stopifnot(identical(last$histogram, reference))
  cat(sprintf("  %d shards in this process           %7.3f s   ratio %.3f (target <= 1.15)\n",
              shards, t_here, t_here / t_serial))

  if (have_future) {
    old <- future::plan(future::multisession, workers = 2L)
    invisible(sharded(w$input, w$k)) # starts the workers and loads the package there
    t_two <- timed(function() sharded(w$input, w$k))
    future::plan(old)
    stopifnot(identical(last$histogram, reference))
    cat(sprintf("  %d shards on 2 multisession workers %7.3f s   speed-up %.2f (target >= 1.7)\n",
                shards, t_two, t_serial / t_two))
  } else {
    cat("  future.apply not installed: multisession run skipped\n")
  }
}
# ---------------------------------------------------------------- pa160

pa_graph <- function(n, links = 3L, seed = 42L) {
  set.seed(seed)
  from <- integer()
  to <- integer()
  ends <- integer()
  for (a in seq_len(links)) for (b in seq_len(a - 1L)) {
    from <- c(from, a)
    to <- c(to, b)
    ends <- c(ends, a, b)
  }
  for (t in (links + 1L):n) {
    chosen <- integer()
    while (length(chosen) < links) {
      c <- ends[sample.int(length(ends), 1L)]
      if (!(c %in% chosen)) chosen <- c(chosen, c)
    }
    from <- c(from, rep(t, links))
    to <- c(to, chosen)
    ends <- c(ends, rep(t, links), chosen)
  }
  ns$as_orvik_input(data.frame(from = from, to = to))
}

# Peak resident memory (MB) of this process while f() runs, and its result.
peak_mb <- function(f) {
  gc(FALSE)
  writeLines("5", "/proc/self/clear_refs")
  last <<- f()
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", status, value = TRUE))) / 1024
}

# A piece's histogram as a data frame, in the shape of either version.
piece_frame <- function(p) {
  if (!is.null(p$histogram)) p$histogram else ns$histogram_frame(p$value, p$count)
}

run_pa160 <- nzchar(only) && "pa160" %in% strsplit(only, ",")[[1]] || !nzchar(only)
if (run_pa160) {
  input <- pa_graph(160L)
  t_serial <- timed(function() unsplit(input, 2L))
  serial_range <- range_text()
  reference <- last$histogram
  cat(sprintf("pa160: %d vertices, %d edges, k = 2, %d distinct values\n", input$n,
              length(input$from0), nrow(reference)))
  cat(sprintf("  unsplit serial call                 %7.3f s %s\n", t_serial, serial_range))
  t_here <- timed(function() sharded(input, 2L))
  stopifnot(identical(last$histogram, reference))
  cat(sprintf("  %d shards in this process           %7.3f s %s  ratio %.3f (target <= 1.1)\n",
              shards, t_here, range_text(), t_here / t_serial))

  t_half <- timed(function() ns$run_shard("delta", input, 2L, opts, 1L, 2L))
  half_range <- range_text()
  halves <- list(piece_frame(last), piece_frame(ns$run_shard("delta", input, 2L, opts, 2L, 2L)))
  t_merge <- timed(function() ns$merge_histogram_frames(halves))
  stopifnot(identical(last$value, reference$value), identical(last$count, reference$count))
  cat(sprintf("  merge of the halves (%d + %d)   %7.3f s %s  ratio to one half (%.3f s %s) %.3f (target <= 0.1)\n",
              nrow(halves[[1]]), nrow(halves[[2]]), t_merge, range_text(), t_half, half_range,
              t_merge / t_half))
  rm(halves)

  if (have_future) {
    old <- future::plan(future::multisession, workers = 2L)
    invisible(sharded(input, 2L))
    for (n_shards in c(2L, shards)) {
      t_two <- timed(function() ns$sweep_sharded("delta", input, 2L, opts, n_shards))
      stopifnot(identical(last$histogram, reference))
      cat(sprintf("  %2d shards on 2 multisession workers %7.3f s %s  speed-up %.2f (target >= 1.8)\n",
                  n_shards, t_two, range_text(), t_serial / t_two))
    }
    m_two <- peak_mb(function() ns$sweep_sharded("delta", input, 2L, opts, shards))
    future::plan(old)
  }
  last <- NULL
  m_serial <- peak_mb(function() unsplit(input, 2L))
  last <- NULL
  m_here <- peak_mb(function() sharded(input, 2L))
  last <- NULL
  cat(sprintf("  peak memory: serial %6.0f MB, %d shards here %6.0f MB (ratio %.2f)", m_serial,
              shards, m_here, m_here / m_serial))
  if (have_future) cat(sprintf(", 2 workers %6.0f MB (ratio %.2f; target <= 1.3)", m_two, m_two / m_serial))
  cat("\n")
}
cat(sprintf("after the runs: %s\n", load_line()))

# ---------------------------------------------------------------- pa300
#
# Processes against threads: Delta k = 2 of a preferential-attachment
# graph (3 links per new vertex) of 300 vertices (BENCH_PA_N to choose:
# 300 take 7 to 11 s serially and give 40 million distinct values, 380
# take 16 to 20 s and give 81 million; the time grows as the cube of the
# size), as orvik_delta(shards = W) on W multisession
# workers against one orvik_delta(parallel = TRUE, threads = W) call, for
# W = 2, 4, 8 (BENCH_WORKERS to choose). The runs are interleaved, rep by
# rep, so a change of the machine's load reaches both alike; the ratio of
# the speed-ups (workers' over threads') is reported per rep, with its
# median and spread. Target: at least 0.9 on a sweep of 20 s or more. Every
# result is checked against the serial histogram.
#
#   BENCH_WORKLOADS=pa300 Rscript cpp/bench/bench_r_shard.R 3
#   BENCH_WORKLOADS=pa300 BENCH_PA_N=380 Rscript cpp/bench/bench_r_shard.R 3

if (nzchar(only) && "pa300" %in% strsplit(only, ",")[[1]] && have_future) {
  options(orvik.progress = "none")
  input <- pa_graph(as.integer(Sys.getenv("BENCH_PA_N", "300")))
  x <- data.frame(from = input$from0 + 1L, to = input$to0 + 1L)
  workers <- as.integer(strsplit(Sys.getenv("BENCH_WORKERS", "2,4,8"), ",")[[1]])
  elapsed <- function(f) {
    gc(FALSE)
    t <- system.time(last <<- f())[["elapsed"]]
    t
  }
  t_serial <- elapsed(function() orvik_delta(x, k = 2L))
  reference <- last$histogram
  cat(sprintf("pa%d: %d vertices, %d edges, k = 2, %d distinct values; serial %.2f s\n",
              input$n, input$n, length(input$from0), nrow(reference), t_serial))
  for (w in workers) {
    old <- future::plan(future::multisession, workers = w)
    invisible(orvik_delta(x, k = 1L, shards = w)) # starts the workers, loads the package
    ratios <- numeric(reps)
    for (i in seq_len(reps)) {
      t_threads <- elapsed(function() orvik_delta(x, k = 2L, parallel = TRUE, threads = w))
      stopifnot(identical(last$histogram, reference))
      t_workers <- elapsed(function() orvik_delta(x, k = 2L, shards = w))
      stopifnot(identical(last$histogram, reference))
      ratios[i] <- (t_serial / t_workers) / (t_serial / t_threads)
      cat(sprintf("  W = %d rep %d: %d threads %.2f s (speed-up %.2f), %d workers %.2f s (speed-up %.2f), ratio %.3f\n",
                  w, i, w, t_threads, t_serial / t_threads, w, t_workers, t_serial / t_workers,
                  ratios[i]))
    }
    future::plan(old)
    cat(sprintf("  W = %d: ratio median %.3f [%.3f-%.3f] (target >= 0.9); %s\n", w,
                stats::median(ratios), min(ratios), max(ratios), load_line()))
  }
}
