# What the R binding adds to a one-shot fit: .Call(C_orvik_fit) against the
# same work done in C (orvik_init_graph + orvik_fit + orvik_free_graph on
# arrays that already exist), on one random graph of 2e6 edges, in one run.
#
#   Rscript cpp/bench/bench_r_marshal.R [edges] [reps] [passes]
#
# The fit runs a fixed number of passes (epsilon 0), 10 by default: fewer
# than a fit to convergence, so the binding's share is if anything
# overstated.
#
# Needs the package installed (R_LIBS) and a compiler: the C side is a small
# routine built here with R CMD SHLIB against the installed package library.
# Reports the median time of each side and their ratio.

args <- commandArgs(trailingOnly = TRUE)
m <- if (length(args) >= 1) as.integer(args[[1]]) else 2000000L
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
n <- m %/% 10L
max_iterations <- if (length(args) >= 3) as.integer(args[[3]]) else 10L
epsilon <- 0

suppressPackageStartupMessages(library(orvik.graph))
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
top <- normalizePath(file.path(dirname(script), "..", ".."))
libs <- system.file("libs", package = "orvik.graph")

# The C side: copies the ids into malloc'ed arrays outside the clock (a C
# caller holds them already), then builds, fits and frees inside it.
c_source <- '
#include <R.h>
#include <Rinternals.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "orvik.h"

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

SEXP bench_c_fit(SEXP n, SEXP sources, SEXP targets, SEXP max_iterations, SEXP epsilon) {
    int32_t m = LENGTH(sources);
    int32_t *s = malloc(m * sizeof(int32_t)), *t = malloc(m * sizeof(int32_t));
    memcpy(s, INTEGER(sources), m * sizeof(int32_t));
    memcpy(t, INTEGER(targets), m * sizeof(int32_t));
    int32_t iterations = 0;
    double delta = 0.0;
    double start = now();
    orvik_graph_t *g = orvik_init_graph(INTEGER(n)[0], m, s, t, NULL, NULL, 0, 0);
    orvik_fit(g, INTEGER(max_iterations)[0], REAL(epsilon)[0], &iterations, &delta);
    double elapsed = now() - start;
    orvik_free_graph(g);
    SEXP out = PROTECT(allocVector(REALSXP, 2));
    REAL(out)[0] = elapsed;
    REAL(out)[1] = iterations;
    UNPROTECT(1);
    return out;
}
'
build <- file.path(tempdir(), "bench_r_marshal")
dir.create(build, showWarnings = FALSE)
src <- file.path(build, "bench_c_fit.c")
writeLines(c_source, src)
Sys.setenv(PKG_CPPFLAGS = paste0("-I", file.path(top, "src")),
           PKG_LIBS = sprintf("-L%s -l:orvik.graph.so -Wl,-rpath,%s", libs, libs))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", file.path(build, "bench_c_fit.so"), src),
                  stdout = FALSE)
stopifnot(status == 0L)
dyn.load(file.path(build, "bench_c_fit.so"))

set.seed(42)
sources <- sample.int(n, m, replace = TRUE) - 1L
targets <- as.integer((sources + sample.int(n - 1L, m, replace = TRUE)) %% n)

r_side <- function() {
  gc()
  t <- system.time(res <- .Call(orvik.graph:::C_orvik_fit, n, sources, targets,
                                NULL, NULL, 0L, max_iterations, epsilon, 0L))
  c(t[["elapsed"]], res$iterations)
}
c_side <- function() {
  gc()
  .Call("bench_c_fit", n, sources, targets, max_iterations, epsilon)
}

r_times <- c_times <- numeric(reps)
# alternate which side runs first, so drift in the machine's state (other
# load, turbo) does not favour one side
for (i in seq_len(reps)) {
  if (i %% 2L == 1L) {
    r <- r_side()
    c <- c_side()
  } else {
    c <- c_side()
    r <- r_side()
  }
  stopifnot(r[2] == c[2])
  r_times[i] <- r[1]
  c_times[i] <- c[1]
}
cat(sprintf("graph: %d vertices, %d edges, undirected; %d passes; %d runs each\n",
            n, m, max_iterations, reps))
cat(sprintf("C_orvik_fit (.Call):               median %.3f s\n", median(r_times)))
cat(sprintf("orvik_init_graph + orvik_fit (C):  median %.3f s\n", median(c_times)))
cat(sprintf("runs (R): %s\n", paste(sprintf("%.3f", r_times), collapse = " ")))
cat(sprintf("runs (C): %s\n", paste(sprintf("%.3f", c_times), collapse = " ")))
cat(sprintf("ratio R / C: %.3f\n", median(r_times) / median(c_times)))
