# The admission of a sweep against what the sweep then takes, and what the
# admission costs.
#
#   Rscript cpp/bench/bench_r_admit.R          # every shape, then the cost
#   Rscript cpp/bench/bench_r_admit.R one NAME # one shape, in this process
#
# Each shape runs in a child R of its own, so the peak resident memory
# (VmHWM, reset through /proc/self/clear_refs just before the sweep) is the
# sweep's alone; the figure compared with the bound is that peak above the
# resident memory before the sweep. With dir, the files' bytes are set
# against the disk bound too. Every ratio is bound / measured: never below 1
# for memory and disk (the admission's promise), and the values bound is
# exact (1) for whole Delta sweeps.
#
# The cost: the admission alone against the sweep it admits, timed in the
# same run: (sweep + admission) / sweep.

suppressPackageStartupMessages(library(orvik.graph))
ns <- asNamespace("orvik.graph")
`%||%` <- function(a, b) if (is.null(a)) b else a

random_graph <- function(n, m, seed = 1) {
  set.seed(seed)
  s <- sample.int(n, m, replace = TRUE)
  ns$as_orvik_input(n, from = s, to = (s + sample.int(n - 1L, m, replace = TRUE) - 1L) %% n + 1L)
}

pa_graph <- function(n, seed = 5) {
  set.seed(seed)
  ns$as_orvik_input(igraph::sample_pa(n, m = 2, directed = FALSE))
}

# name = list(graph, kind, k, the sweep's other arguments)
shapes <- list(
  delta_serial = list(function() random_graph(300L, 300L), "delta", 2L, list()),
  delta_parallel = list(function() pa_graph(200L), "delta", 2L, list(parallel = TRUE, threads = 4L)),
  nabla_serial = list(function() random_graph(150L, 300L), "nabla", 2L, list()),
  delta_shards = list(function() random_graph(300L, 300L), "delta", 2L, list(shards = 4L)),
  delta_dir_rows = list(function() random_graph(200L, 400L), "delta", 2L,
                        list(shards = 3L, keep_multisets = TRUE, dir = "DIR")),
  nabla_sampled_rows = list(function() random_graph(400L, 500L), "nabla", 2L,
                            list(n_samples = 20000L, keep_multisets = TRUE))
)

status_mib <- function(field) {
  x <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", x[startsWith(x, field)])) * 1024
}

run_one <- function(name) {
  shape <- shapes[[name]]
  input <- shape[[1]]()
  args <- shape[[4]]
  if (identical(args$dir, "DIR")) args$dir <- tempfile("admit-")
  fn <- if (shape[[2]] == "delta") orvik_delta else orvik_nabla
  opts <- list(max_iter = 100L, tol = 1e-9, n_samples = args$n_samples %||% 0L, seed = 1L,
               precompute = TRUE, keep_multisets = isTRUE(args$keep_multisets),
               compute_histogram = TRUE)
  cost <- ns$admit_sweep(shape[[2]], input, shape[[3]], opts, shards = args$shards,
                         dir = args$dir, parallel = isTRUE(args$parallel),
                         threads = args$threads %||% 0L)
  invisible(gc())
  base <- status_mib("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  elapsed <- system.time(res <- do.call(fn, c(list(input, k = shape[[3]]), args)))[["elapsed"]]
  peak <- status_mib("VmHWM") - base
  h <- as.data.frame(res)
  disk <- if (!is.null(args$dir)) sum(file.size(list.files(args$dir, full.names = TRUE))) else NA
  cat(sprintf("%-20s values %.3g/%.3g = %.2f  distinct %.3g/%.3g = %.1f  memory %.0f/%.0f MiB = %.2f%s  %.1f s\n",
              name, cost$values, sum(h$count), cost$values / sum(h$count),
              cost$distinct, nrow(h), cost$distinct / nrow(h),
              cost$memory / 2^20, peak / 2^20, cost$memory / peak,
              if (is.na(disk)) "" else sprintf("  disk %.0f/%.0f MiB = %.2f", cost$disk / 2^20,
                                               disk / 2^20, cost$disk / disk),
              elapsed))
}

# The admission's time against its sweep's, in one process: each timed
# over enough calls to pass the clock's resolution, best of three rounds.
admission_cost <- function(label, kind, input, k) {
  fn <- if (kind == "delta") orvik_delta else orvik_nabla
  opts <- list(max_iter = 100L, tol = 1e-9, n_samples = 0L, seed = 1L, precompute = TRUE,
               keep_multisets = FALSE, compute_histogram = TRUE)
  per_call <- function(f, times) {
    min(replicate(3, system.time(for (i in seq_len(times)) f())[["elapsed"]])) / times
  }
  sweep <- per_call(function() fn(input, k = k), 20L)
  admit <- per_call(function() ns$admit_sweep(kind, input, k, opts), 2000L)
  cat(sprintf("%-20s sweep %.4f s, admission %.1f us: (sweep + admission) / sweep = %.4f\n",
              label, sweep, 1e6 * admit, (sweep + admit) / sweep))
}

args <- commandArgs(TRUE)
if (length(args) == 2L && args[[1]] == "one") {
  run_one(args[[2]])
} else {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  cat("bound / measured, each shape in its own R process\n")
  for (name in names(shapes)) {
    system2(file.path(R.home("bin"), "Rscript"), c(script, "one", name))
  }
  cat("\nthe admission's cost\n")
  admission_cost("karate delta k=1", "delta", ns$as_orvik_input(karate), 1L)
  admission_cost("karate delta k=2", "delta", ns$as_orvik_input(karate), 2L)
  admission_cost("kite nabla k=1", "nabla", ns$as_orvik_input(kite), 1L)
}
