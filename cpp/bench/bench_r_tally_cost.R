# What keeping digests (classes = TRUE) and summaries (summaries = TRUE)
# costs a sweep, alone and together.
#
#   Rscript cpp/bench/bench_r_tally_cost.R [reps]
#
# The four settings run in turn (none, classes, summaries, both, none, ...)
# so that all see the same machine; for each, the median of reps runs of
# the sweep's CPU time and its ratio to the plain sweep, with the spread of
# the per-round ratios, and the ratio of the fastest runs (noise only ever
# adds time). Serial: the cost is per set and thread. Needs the package
# installed (R_LIBS) and igraph. To compare two builds, run it with each
# R_LIBS in turn, pinned to one core (taskset); cpp/bench/bench_summary_cost
# measures the same in shorter rounds.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 5L
suppressPackageStartupMessages(library(orvik.graph))

set.seed(5)
workloads <- list(
  "pa200 delta k=2" = list(g = igraph::sample_pa(200, m = 3, directed = FALSE), kind = "delta", k = 2),
  "er100 nabla k=2" = list(g = igraph::sample_gnm(100, 400), kind = "nabla", k = 2)
)
settings <- list(none = list(), classes = list(classes = TRUE), summaries = list(summaries = TRUE),
                 both = list(classes = TRUE, summaries = TRUE))

cpu_of <- function(w, extra) {
  sweep <- if (w$kind == "delta") orvik_delta else orvik_nabla
  t <- system.time(suppressMessages(do.call(sweep, c(list(w$g, k = w$k), extra))))
  t[["user.self"]] + t[["sys.self"]]
}

for (name in names(workloads)) {
  w <- workloads[[name]]
  times <- matrix(NA_real_, reps, length(settings), dimnames = list(NULL, names(settings)))
  for (r in seq_len(reps)) for (s in names(settings)) times[r, s] <- cpu_of(w, settings[[s]])
  ratios <- times / times[, "none"]
  cat(sprintf("%s: plain sweep %.2f s CPU (median of %d)\n", name, median(times[, "none"]), reps))
  for (s in names(settings)[-1]) {
    cat(sprintf("  %-9s median ratio %.3f  [%.3f .. %.3f]  ratio of medians %.3f  fastest %.3f\n",
                s, median(ratios[, s]), min(ratios[, s]), max(ratios[, s]),
                median(times[, s]) / median(times[, "none"]),
                min(times[, s]) / min(times[, "none"])))
  }
}
