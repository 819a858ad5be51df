# What progress and interrupt polling cost, and how fast an interrupt
# lands. Run by hand with the package installed:
#
#   Rscript cpp/bench/bench_r_progress.R [reps]
#
# Cost: the same call with the hook (the default) and without it
# (options(orvik.progress = FALSE) gives the library a null hook: the plain
# routines' code path), interleaved, reps times each; the ratio of medians.
# Latency: a child R (callr) runs the call, a background shell stamps the
# time and sends SIGINT, the child's interrupt handler stamps its own time.
suppressPackageStartupMessages(library(orvik.graph))

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[[1]]) else 15L

ring <- function(n, width) {
  from <- rep(seq_len(n), each = width)
  list(n = n, from = from, to = (from - 1L + rep(seq_len(width), n)) %% n + 1L)
}

set.seed(60)
g60 <- local({
  pairs <- t(combn(60, 2))
  pairs[sample(nrow(pairs), 240), ]
})
big <- ring(500000L, 4L)  # 2e6 edges

timed <- function(progress, fn) {
  old <- options(orvik.progress = progress)
  on.exit(options(old))
  gc()
  system.time(fn())[["elapsed"]]
}

cost <- function(label, fn) {
  on <- off <- numeric(reps)
  for (i in seq_len(reps)) {
    if (i %% 2L) {
      on[i] <- timed(TRUE, fn)
      off[i] <- timed(FALSE, fn)
    } else {
      off[i] <- timed(FALSE, fn)
      on[i] <- timed(TRUE, fn)
    }
  }
  cat(sprintf("%-34s with/without hook: %.4f  (medians %.3f s / %.3f s, %d reps)\n",
              label, median(on) / median(off), median(on), median(off), reps))
}

cost("delta k = 2, 60 vertices", function() orvik_delta(g60, k = 2))
cost("delta k = 2, 60 vertices, parallel", function() orvik_delta(g60, k = 2, parallel = TRUE))
cost("fit, 2e6 edges, 10 passes", function() orvik_fit(big$n, big$from, big$to, max_iter = 10L, tol = 0))

latency_child <- function(what, rounds) {
  library(orvik.graph)
  n <- 500000L
  from <- rep(seq_len(n), each = 4L)
  to <- (from - 1L + rep(seq_len(4L), n)) %% n + 1L
  run <- switch(what,
    serial = function() orvik_delta(karate, k = 5),
    parallel = function() orvik_delta(karate, k = 5, parallel = TRUE),
    sharded = function() orvik_delta(karate, k = 5, shards = 4),
    fit = function() orvik_fit(n, from, to, max_iter = 500L, tol = 0),
    fit_parallel = function() orvik_fit(n, from, to, max_iter = 500L, tol = 0, parallel = TRUE))
  stamp <- tempfile()
  vapply(seq_len(rounds), function(i) {
    unlink(stamp)
    system(sprintf("(sleep 1.3; date +%%s.%%N > %s; kill -INT %d) &", stamp, Sys.getpid()))
    at <- tryCatch({ run(); NA_real_ }, interrupt = function(e) as.numeric(Sys.time()))
    while (!file.exists(stamp)) Sys.sleep(0.05)
    at - as.numeric(readLines(stamp))
  }, numeric(1))
}

for (case in list(c("serial", "1"), c("parallel", "4"), c("sharded", "1"),
                  c("fit", "1"), c("fit_parallel", "4"))) {
  lat <- callr::r(latency_child, list(case[[1]], 5L),
                  env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = case[[2]]))
  cat(sprintf("interrupt latency %-14s OMP_NUM_THREADS=%s: median %.3f s, max %.3f s (5 rounds)\n",
              case[[1]], case[[2]], median(lat), max(lat)))
}
