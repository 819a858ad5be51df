# Classes of sets against automorphism orbits, and what keeping digests
# costs a sweep.
#
#   Rscript cpp/bench/bench_r_classes.R [reps]
#
# First a table: for graphs of known symmetry (tests/testthat/
# helper-orbits.R builds them, with a weighted ring whose weights leave one
# reflection) and for Delta and Nabla at k = 1 and 2, whether every orbit
# lies inside one class (it must) and whether the classes are exactly the
# orbits (a class may join sets no symmetry relates).
#
# Then the cost: the same sweeps with and without classes = TRUE, run in
# turn (with, without, with, ...) so that both see the same machine, median
# of reps runs each (5 by default) and the ratio of the fastest runs (the
# one least disturbed by other work), serial and on 4 threads. Needs the
# package installed (R_LIBS) and igraph.

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 5L

suppressPackageStartupMessages(library(orvik.graph))
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
top <- normalizePath(file.path(dirname(script), "..", ".."))
source(file.path(top, "tests", "testthat", "helper-orbits.R"))

graphs <- symmetric_graphs()
weighted <- igraph::make_ring(6)
igraph::E(weighted)$weight <- c(3, 1, 1, 1, 1, 1)

rows <- list()
for (name in c(names(graphs), "weighted ring")) {
  g <- if (name == "weighted ring") weighted else graphs[[name]]
  # The weighted ring's symmetries: the reflection fixing its heavy edge.
  generators <- if (name == "weighted ring") list(c(2L, 1L, 6L, 5L, 4L, 3L)) else
    orbit_generators(g)
  for (kind in c("delta", "nabla")) {
    sweep <- if (kind == "delta") orvik_delta else orvik_nabla
    for (k in 1:2) {
      x <- sweep(g, k = k, classes = TRUE, histogram = FALSE)
      orbits <- set_orbits(orvik_sweep_sets(x, names = FALSE), generators,
                           ordered = kind == "nabla")
      classes <- set_classes(x)
      rows[[length(rows) + 1L]] <- data.frame(
        graph = name, kind = kind, k = k, sets = x$total,
        orbits = max(orbits), classes = max(classes),
        inside = orbits_in_classes(orbits, classes),
        exact = same_partition(orbits, classes))
    }
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
for (kind in c("delta", "nabla")) for (k in 1:2) {
  sel <- table$kind == kind & table$k == k
  cat(sprintf("%s k = %d: classes are the orbits on %d of %d graphs; every orbit inside a class on %d\n",
              kind, k, sum(table$exact[sel]), sum(sel), sum(table$inside[sel])))
}

# ------------------------------------------------------------------ cost
median_time <- function(f) {
  t <- numeric(reps * 2L)
  for (i in seq_along(t)) t[i] <- system.time(f(i %% 2L == 1L))[["elapsed"]]
  list(with = stats::median(t[c(TRUE, FALSE)]), without = stats::median(t[c(FALSE, TRUE)]),
       with_min = min(t[c(TRUE, FALSE)]), without_min = min(t[c(FALSE, TRUE)]))
}
set.seed(3)
big <- igraph::sample_gnm(300, 1500)
mid <- igraph::sample_gnm(60, 240)
cases <- list(
  list(label = "delta k = 3, karate", run = function(classes, ...) orvik_delta(karate, k = 3, classes = classes, ...)),
  list(label = "nabla k = 2, G(60, 240)", run = function(classes, ...) orvik_nabla(mid, k = 2, classes = classes, ...)),
  list(label = "delta k = 1, G(300, 1500)", run = function(classes, ...) orvik_delta(big, k = 1, classes = classes, ...))
)
cat("\ncost of classes = TRUE (median of", reps, "interleaved runs each)\n")
for (case in cases) {
  for (threads in c(1L, 4L)) {
    par <- threads > 1L
    run <- function(classes) {
      if (par) case$run(classes, parallel = TRUE, threads = threads) else case$run(classes)
    }
    run(TRUE)
    m <- median_time(run)
    cat(sprintf("%-26s threads %d: with %.3f s, without %.3f s, ratio %.3f (of the fastest runs %.3f)\n",
                case$label, threads, m$with, m$without, m$with / m$without,
                m$with_min / m$without_min))
  }
}
