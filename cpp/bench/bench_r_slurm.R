# A sweep as Slurm jobs on the local cluster, against one parallel call in
# a session, measured in the same run.
#
#   scripts/slurm-local.sh start /tmp/orvik-bench && . /tmp/orvik-bench/env.sh
#   R_LIBS=build/rlib Rscript cpp/bench/bench_r_slurm.R
#   scripts/slurm-local.sh stop /tmp/orvik-bench
#
# Two Delta sweeps of some 15-40 s serially, as the machine's load goes
# (BENCH_WORKLOADS=dense360 or pa300 runs one; dense420 and pa420 are larger
# variants, run only when named):
#   dense360  a G(360, 0.3) random graph (seed 42, as bench_r_shard.R's
#             dense graphs; 19,361 edges), k = 1: 360 large fits, some 7
#             million distinct values -- the fits dominate;
#   pa300     a 300-vertex preferential-attachment graph (3 links per new
#             vertex, seed 42; 894 edges), k = 2: 44,850 small fits and tens
#             of millions of distinct values -- the histograms' merge weighs.
# The cluster must have 4 CPUs (the script stops when it has fewer). Timed,
# one after another:
#   serial    one serial call in this session (the reference for speed-ups)
#   threads4  one call with parallel = TRUE, threads = 4 in this session
#   jobs4x1   a plain `sbatch --array=1-4` of one CPU per task, each task
#             orvik_delta_shard(dir =), then orvik_merge_shards(dir)
#   jobs2x2   `sbatch --array=1-2 --cpus-per-task=2`, each task
#             orvik_delta_shard(dir =, parallel = TRUE)
#   bt4x1     batchtools with the package's template: 4 jobs in one chunk
#             as one array (chunks.as.arrayjobs = TRUE), then the merge
# The routes take turns for BENCH_REPS rounds (default 3); each route's
# median round is shown. Each cluster route is split into submit (until sbatch returned), run
# (until the last task left the queue) and merge (orvik_merge_shards() on
# the directory). Targets: jobs4x1 and jobs2x2 at most 1.3 x threads4.
# Every merged histogram is checked to hold the bytes of the serial one.
# The machine may be shared: the load average is printed with the timings.

suppressPackageStartupMessages(library(orvik.graph))
options(orvik.progress = "none")
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

if (!nzchar(Sys.getenv("SLURM_CONF"))) {
  stop("no cluster: run scripts/slurm-local.sh start DIR and source DIR/env.sh first", call. = FALSE)
}
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = "root")
Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), OMP_NUM_THREADS = "4")
cpus <- as.integer(system2("sinfo", c("-h", "-n", "localhost", "-o", "%c"), stdout = TRUE))
if (cpus < 4L) stop(sprintf("the cluster has %d CPUs; this benchmark needs 4", cpus), call. = FALSE)

pa_edges <- function(n, links = 3L, seed = 42L) {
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
  data.frame(from = from, to = to)
}

dense_edges <- function(n, p = 0.3, seed = 42L) {
  set.seed(seed)
  pairs <- t(utils::combn(n, 2L))
  pairs <- pairs[stats::runif(nrow(pairs)) < p, ]
  data.frame(from = pairs[, 1], to = pairs[, 2])
}

now <- function() proc.time()[["elapsed"]]

bits <- function(h) {
  writeBin(c(as.double(h$value), as.double(h$count)), raw(), size = 8L, endian = "little")
}

job_listed <- function(id) {
  length(system2("squeue", c("-h", "-r", "-j", id, "-o", "%i"), stdout = TRUE, stderr = FALSE)) > 0L
}

wait_job <- function(id) {
  while (job_listed(id)) Sys.sleep(0.05)
}

# The vignette's job array, with `tasks` tasks of `cpus` CPUs each.
array_script <- function(name, tasks, cpus, dir) {
  path <- file.path(work, paste0(name, ".sh"))
  writeLines(c(
    "#!/bin/bash",
    sprintf("#SBATCH --array=1-%d", tasks),
    sprintf("#SBATCH --cpus-per-task=%d", cpus),
    sprintf("#SBATCH --output=%s", file.path(work, paste0(name, "-%a.log"))),
    "Rscript -e 'library(orvik.graph)",
    "  g <- readRDS(\"graph.rds\")",
    "  s <- as.integer(Sys.getenv(\"SLURM_ARRAY_TASK_ID\"))",
    sprintf("  orvik_delta_shard(g, k = %d, shard = s, shards = %d, dir = \"%s\", parallel = %s)'",
            k, tasks, dir, if (cpus > 1L) "TRUE" else "FALSE")
  ), path)
  path
}

run_array <- function(name, tasks, cpus) {
  dir <- tempfile(name, tmpdir = work)
  script <- array_script(name, tasks, cpus, dir)
  t0 <- now()
  id <- system2("sbatch", c("--parsable", "--chdir", work, script), stdout = TRUE)
  t1 <- now()
  wait_job(id)
  t2 <- now()
  merged <- orvik_merge_shards(dir)
  t3 <- now()
  list(submit = t1 - t0, run = t2 - t1, merge = t3 - t2, total = t3 - t0,
       bits = bits(as.data.frame(merged)))
}

run_batchtools <- function(tasks) {
  dir <- tempfile("bt", tmpdir = work)
  reg <- suppressMessages(batchtools::makeRegistry(
    file.dir = tempfile("bt-registry", tmpdir = work), conf.file = NA, packages = "orvik.graph",
    make.default = FALSE))
  reg$cluster.functions <- batchtools::makeClusterFunctionsSlurm(
    orvik_slurm_template(), scheduler.latency = 0.2, fs.latency = 0)
  suppressMessages(batchtools::batchMap(function(shard, graph, k, shards, dir) {
    orvik_delta_shard(graph, k = k, shard = shard, shards = shards, dir = dir)
  }, shard = seq_len(tasks), more.args = list(graph = edges, k = k, shards = tasks, dir = dir),
  reg = reg))
  ids <- batchtools::findJobs(reg = reg)
  ids$chunk <- 1L
  t0 <- now()
  suppressMessages(batchtools::submitJobs(
    ids, resources = c(orvik_slurm_resources(), chunks.as.arrayjobs = TRUE), reg = reg))
  t1 <- now()
  ok <- suppressMessages(batchtools::waitForJobs(reg = reg, sleep = 0.1))
  t2 <- now()
  if (!ok) stop("batchtools jobs failed", call. = FALSE)
  merged <- orvik_merge_shards(dir)
  t3 <- now()
  list(submit = t1 - t0, run = t2 - t1, merge = t3 - t2, total = t3 - t0,
       bits = bits(as.data.frame(merged)))
}

in_session <- function(...) {
  t0 <- now()
  d <- orvik_delta(edges, k = k, ...)
  list(submit = NA, run = now() - t0, merge = NA, total = now() - t0, bits = bits(d$histogram))
}

bench_workload <- function(name, graph, k) {
  edges <<- graph
  k <<- k
  work <<- tempfile("orvik-bench-slurm-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  saveRDS(edges, file.path(work, "graph.rds"))
  cat(sprintf("\n%s: Delta k = %d, %d vertices, %d edges, %s sets\n", name, k,
              max(edges$from, edges$to), nrow(edges), format(choose(max(edges$from, edges$to), k), big.mark = ",")))
  routes <- list(
    threads4 = function() in_session(parallel = TRUE, threads = 4L),
    jobs4x1 = function() run_array("jobs4x1", 4L, 1L),
    jobs2x2 = function() run_array("jobs2x2", 2L, 2L),
    bt4x1 = function() run_batchtools(4L)
  )
  serial <- in_session()
  # the routes take turns, `reps` rounds; each keeps its median round (by total)
  # (each result's bits are compared at once: pa300's histograms are large)
  rounds <- lapply(seq_len(reps), function(i) lapply(routes, function(route) {
    r <- route()
    r$same <- identical(r$bits, serial$bits)
    r$bits <- NULL
    r
  }))
  results <- c(list(serial = serial), lapply(stats::setNames(nm = names(routes)), function(route) {
    runs <- lapply(rounds, `[[`, route)
    totals <- vapply(runs, `[[`, 0, "total")
    median_run <- runs[[order(totals)[[(length(totals) + 1L) %/% 2L]]]]
    median_run$same <- all(vapply(runs, `[[`, NA, "same"))
    median_run$totals <- totals
    median_run
  }))
  cat(sprintf("distinct values: %s; load average: %s\n",
              format(length(results$serial$bits) / 16, big.mark = ","),
              paste(readLines("/proc/loadavg"), collapse = " ")))
  ref <- results$threads4$total
  cat(sprintf("%-9s %8s %8s %8s %8s %10s %12s\n", "route", "submit", "run", "merge", "total",
              "/threads4", "speed-up"))
  for (route in names(results)) {
    r <- results[[route]]
    cat(sprintf("%-9s %8s %8.2f %8s %8.2f %10.2f %12.2f\n", route,
                if (is.na(r$submit)) "-" else sprintf("%.2f", r$submit), r$run,
                if (is.na(r$merge)) "-" else sprintf("%.2f", r$merge), r$total,
                r$total / ref, results$serial$total / r$total))
  }
  cat(sprintf("totals of the %d rounds: %s\n", reps,
              paste(vapply(names(routes), function(r)
                sprintf("%s %s", r, paste(sprintf("%.2f", results[[r]]$totals), collapse = "/")), ""),
                collapse = "; ")))
  same <- vapply(results[-1], `[[`, NA, "same")
  cat(sprintf("identical to serial: %s\n", paste(names(same), same, sep = "=", collapse = " ")))
  targets <- c(jobs4x1 = results$jobs4x1$total / ref <= 1.3, jobs2x2 = results$jobs2x2$total / ref <= 1.3)
  cat(sprintf("target <= 1.3 x threads4: %s\n", paste(names(targets), targets, sep = "=", collapse = " ")))
  all(same)
}

workloads <- list(dense360 = function() bench_workload("dense360", dense_edges(360L), 1L),
                  pa300 = function() bench_workload("pa300", pa_edges(300L), 2L),
                  dense420 = function() bench_workload("dense420", dense_edges(420L), 1L),
                  pa420 = function() bench_workload("pa420", pa_edges(420L), 2L))
# dense420 and pa420 (about 1.6 and 2 times the work of dense360 and pa300)
# run only when named: they keep the serial sweep above 20 s on a quiet
# machine.
if (!nzchar(Sys.getenv("BENCH_WORKLOADS"))) workloads <- workloads[c("dense360", "pa300")]
only <- Sys.getenv("BENCH_WORKLOADS")
if (nzchar(only)) workloads <- workloads[intersect(names(workloads), strsplit(only, ",")[[1]])]
ok <- vapply(workloads, function(run) run(), logical(1))
if (!all(ok)) quit(status = 1L)
