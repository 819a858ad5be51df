# What an interrupt of a sharded sweep on a future plan of two local
# workers leaves behind, and how soon the next sharded sweep runs after
# each remedy: the figures of "After an interrupt" in the "Scaling out"
# vignette.
#
#   R_LIBS=build/rlib Rscript cpp/bench/bench_r_interrupt.R
#
# Each case starts a session (a child Rscript of this file, in a process
# group of its own as a terminal's job is), which runs a sampled Delta sweep
# of karate (k = 6, 10^6 draws) in two shards of some 16 s on its two
# workers. Three seconds in, the interrupt goes to the whole group (Ctrl-C
# in a terminal) or to the session alone (Esc in RStudio); the session
# applies the remedy and runs orvik_delta(karate, k = 2, shards = 2). It
# reports the seconds from the interrupt to the prompt and to the end of
# that next sweep, and the state of the old workers then (/proc: R
# running, S sleeping, Z ended).
#
# Remedies: none; resetWorkers(plan()); plan(sequential) and the
# multisession plan again; on a cluster the session made itself,
# parallelly::killNode(cl, signal = tools::SIGINT), or killNode(cl) and a
# new cluster. Linux only (process groups, /proc). Takes about a minute.

session <- function(remedy) {
  library(future)
  library(orvik.graph)
  stamp <- function(what) {
    cat(sprintf("%.3f %s\n", as.numeric(Sys.time()), what))
    flush(stdout())
  }
  own_cluster <- remedy %in% c("interrupt_nodes", "kill_nodes")
  cl <- NULL
  if (own_cluster) {
    cl <- parallelly::makeClusterPSOCK(2)
    plan(cluster, workers = cl)
  } else {
    plan(multisession, workers = 2)
  }
  invisible(orvik_delta(karate, k = 1, shards = 2))
  pids <- unique(unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid())))
  stamp("start")
  tryCatch(orvik_delta(karate, k = 6, n_samples = 1e6, seed = 1, shards = 2),
           interrupt = function(e) NULL)
  stamp("prompt")
  switch(remedy,
    none = NULL,
    reset_workers = resetWorkers(plan()),
    replan = {
      plan(sequential)
      plan(multisession, workers = 2)
    },
    interrupt_nodes = parallelly::killNode(cl, signal = tools::SIGINT),
    kill_nodes = {
      parallelly::killNode(cl)
      cl <- parallelly::makeClusterPSOCK(2)
      plan(cluster, workers = cl)
    })
  d <- orvik_delta(karate, k = 2, shards = 2)
  stamp("next")
  state <- vapply(pids, function(p) {
    f <- sprintf("/proc/%d/stat", p)
    if (file.exists(f)) strsplit(sub("^.*\\) ", "", readLines(f)), " ")[[1]][1] else "gone"
  }, "")
  stamp(paste("workers", paste(state, collapse = ",")))
}

run_case <- function(remedy, signal, script) {
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"),
                             c(script, "--session", remedy), stdout = "|", stderr = "|")
  on.exit(p$kill_tree(), add = TRUE)
  lines <- character()
  read_until <- function(pattern, limit) {
    deadline <- Sys.time() + limit
    while (!any(grepl(pattern, lines)) && p$is_alive() && Sys.time() < deadline) {
      p$poll_io(100)
      lines <<- c(lines, p$read_output_lines())
    }
  }
  read_until(" start$", 60)
  Sys.sleep(3)
  at <- as.numeric(Sys.time())
  if (signal == "terminal") {
    system2("/bin/kill", c("-INT", "--", paste0("-", p$get_pid())))
  } else {
    p$interrupt()
  }
  read_until(" workers ", 120)
  when <- function(what) {
    hit <- grep(paste0(" ", what), lines, value = TRUE)
    if (length(hit)) as.numeric(sub(" .*", "", hit[1])) - at else NA_real_
  }
  workers <- sub(".* workers ", "", grep(" workers ", lines, value = TRUE))
  data.frame(signal = signal, remedy = remedy, prompt_s = round(when("prompt"), 2),
             next_sweep_s = round(when("next"), 2),
             old_workers = if (length(workers)) workers else "(next sweep not done in 120 s)")
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2L && args[1] == "--session") {
  session(args[2])
} else {
  script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
  cases <- rbind(
    data.frame(signal = "terminal", remedy = "none"),
    data.frame(signal = "session",
               remedy = c("none", "reset_workers", "replan", "interrupt_nodes", "kill_nodes")))
  cat(sprintf("load average: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
  rows <- lapply(seq_len(nrow(cases)), function(i) run_case(cases$remedy[i], cases$signal[i], script))
  print(do.call(rbind, rows), row.names = FALSE)
}
