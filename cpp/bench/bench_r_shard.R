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

suppressPackageStartupMessages(library(orvik.graph))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1]]) else 3L
shards <- 16L
options(cli.progress_show_after = Inf)

ns <- asNamespace("orvik.graph")
opts <- ns$shard_options(list(max_iter = 100L, tol = 1e-9))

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

# Median elapsed seconds of `reps` runs; the last result goes to `last`.
last <- NULL
timed <- function(f) {
  times <- numeric(reps)
  for (i in seq_len(reps)) {
    gc(FALSE)
    times[i] <- system.time(last <<- f())[["elapsed"]]
  }
  stats::median(times)
}

load_line <- function() {
  la <- tryCatch(readLines("/proc/loadavg", n = 1L), error = function(e) "n/a")
  sprintf("load average %s, %s cores", la, parallel::detectCores())
}

have_future <- requireNamespace("future.apply", quietly = TRUE)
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
cat(sprintf("after the runs: %s\n", load_line()))
