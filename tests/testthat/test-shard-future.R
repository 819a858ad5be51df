# Shards under a future plan: two multisession workers give the same bytes
# as the calling process alone, with and without sampling.

ns <- asNamespace("orvik.graph")

karate <- local({
  e <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  structure(list(n = 34L, from0 = as.integer(e[[1]] - 1), to0 = as.integer(e[[2]] - 1),
                 weights = NULL, vertex_weights = NULL, variant = 0L,
                 vertex_names = NULL, directed = FALSE), class = "orvik_input")
})

with_two_workers <- function(code) {
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

test_that("two multisession workers give the unsplit sweep and the in-process shards", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not(exists("C_delta_orvik_fit_strided", envir = ns, inherits = FALSE),
              "strided sweep routines not registered")
  runs <- list(
    list("delta", 2L, list(keep_multisets = TRUE), 5L),
    list("nabla", 2L, list(keep_multisets = TRUE, n_samples = 60L, seed = 9L), 6L),
    list("delta", 2L, list(n_samples = 25L, seed = -4L), 3L)
  )
  here <- lapply(runs, function(r) ns$sweep_sharded(r[[1]], karate, r[[2]], r[[3]], r[[4]]))
  there <- with_two_workers({
    expect_true(ns$shard_plan_active())
    lapply(runs, function(r) ns$sweep_sharded(r[[1]], karate, r[[2]], r[[3]], r[[4]]))
  })
  expect_false(ns$shard_plan_active())
  expect_identical(there, here)

  serial <- .Call(ns$C_delta_orvik_fit, karate$n, karate$from0, karate$to0, NULL, NULL,
                  2L, 0L, 100L, 1e-9, 0L, 1L, 0L, 1L, 1L)
  expect_identical(there[[1]]$histogram, serial$histogram)
  expect_same_bytes(as.vector(there[[1]]$multisets), as.vector(serial$multisets))
})

test_that("progress from workers reaches a progressr handler", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("progressr")
  skip_if_not(exists("C_delta_orvik_fit_strided", envir = ns, inherits = FALSE),
              "strided sweep routines not registered")
  steps <- 0L
  handler <- progressr::make_progression_handler("count", enable = TRUE, reporter = list(
    update = function(config, state, progression, ...) steps <<- state$step
  ))
  with_two_workers(progressr::with_progress(
    ns$sweep_sharded("delta", karate, 1L, list(), 4L),
    handlers = handler, enable = TRUE
  ))
  expect_identical(as.integer(steps), 4L)
})

test_that("orvik_delta(shards =) on two multisession workers gives the serial sweep's bytes", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  edges <- utils::read.csv(system.file("extdata", "karate.csv", package = "orvik.graph"))
  serial <- orvik_delta(edges, k = 2, keep_multisets = TRUE)
  for (shards in c(2L, 7L)) {
    there <- with_two_workers(orvik_delta(edges, k = 2, keep_multisets = TRUE, shards = shards))
    expect_same_bytes(there$histogram$value, serial$histogram$value, info = shards)
    expect_identical(there$histogram$count, serial$histogram$count, info = shards)
    expect_same_bytes(there[["multisets"]], serial[["multisets"]], info = shards)
    expect_identical(dim(there[["multisets"]]), dim(serial[["multisets"]]), info = shards)
    expect_identical(there[["total"]], serial[["total"]], info = shards)
  }
})

# ------------------------------------------------------------ interrupts
#
# A Ctrl-C in a terminal reaches every process of the job: the session and
# the workers of a multisession plan (started by the session, in its process
# group). Esc in RStudio, or an interrupt sent to the session alone, leaves
# the workers running their shards to the end. The child R below plays the
# session, in a process group of its own (callr starts it so); the test
# sends the interrupt as the terminal or as RStudio would and times the
# next sharded sweep.

# The processes of process group `pgid` with their CPU time in clock ticks
# (Linux /proc).
group_cpu <- function(pgid) {
  stats <- lapply(list.files("/proc", pattern = "^[0-9]+$", full.names = TRUE), function(d) {
    # a process may end between the listing and the read
    line <- tryCatch(suppressWarnings(readLines(file.path(d, "stat"), warn = FALSE)),
                     error = function(e) "")
    fields <- strsplit(sub("^.*\\) ", "", line), " ")[[1]]
    if (length(fields) < 13L || fields[3] != pgid) return(NULL)
    c(pid = as.numeric(basename(d)), ticks = sum(as.numeric(fields[12:13])))
  })
  do.call(rbind, stats)
}

# The session: for each case a plan of two workers (multisession, or a
# cluster the session made and holds), a sweep of two long shards that the
# test interrupts, the case's remedy, and the next sharded sweep, timed
# from the moment the interrupt came.
interrupted_session <- function(cases) {
  library(orvik.graph)
  say <- function(...) {
    cat(..., "\n", sep = "")
    flush(stdout())
  }
  serial <- orvik_delta(karate, k = 2)$histogram
  cl <- NULL
  for (i in seq_len(nrow(cases))) {
    if (!is.null(cl)) {
      future::plan(future::sequential)
      parallel::stopCluster(cl)
      cl <- NULL
    }
    if (cases$plan[i] == "cluster") {
      cl <- parallelly::makeClusterPSOCK(2)
      future::plan(future::cluster, workers = cl)
    } else {
      future::plan(future::multisession, workers = 2)
    }
    invisible(orvik_delta(karate, k = 1, shards = 2))
    say("sweep")
    got <- tryCatch(orvik_delta(karate, k = 6, n_samples = 1e6, seed = 1, shards = 2),
                    interrupt = function(e) "interrupted",
                    orvik_error_interrupted = function(e) {
                      paste0("error:", as.character(conditionCall(e)[[1]]))
                    })
    start <- Sys.time()
    switch(cases$remedy[i],
      replan = {
        future::plan(future::sequential)
        future::plan(future::multisession, workers = 2)
      },
      interrupt_workers = parallelly::killNode(cl, signal = tools::SIGINT))
    same <- identical(orvik_delta(karate, k = 2, shards = 2)$histogram, serial)
    say("next ", if (is.character(got)) got else "finished", " ",
        same, " ", format(as.numeric(Sys.time() - start, units = "secs")))
  }
  future::plan(future::sequential)
  if (!is.null(cl)) parallel::stopCluster(cl)
}

test_that("after an interrupt the next sharded sweep runs at once on workers of this machine", {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "reads /proc")
  skip_if_not_installed("callr")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("parallelly")
  skip_if_children_unwatched()
  # terminal: Ctrl-C reaches every process of the job, no remedy needed;
  # session: the interrupt reaches the session alone, whose workers are
  # busy: interrupting the workers of a cluster the session holds, or
  # setting the plan again (fresh workers), gives them back;
  # workers: the session, still waiting, reports the workers' interrupt
  # against the user's call.
  # The replan case comes last: its old workers go on with their shards.
  cases <- data.frame(signal = c("terminal", "session", "workers", "session"),
                      plan = c("multisession", "cluster", "multisession", "multisession"),
                      remedy = c("none", "interrupt_workers", "none", "replan"),
                      outcome = c("interrupted", "interrupted", "error:orvik_delta",
                                  "interrupted"))
  child <- callr::r_bg(interrupted_session, args = list(cases),
                       libpath = .libPaths(), stdout = "|", stderr = "2>&1")
  on.exit(child$kill_tree(), add = TRUE)
  pgid <- as.character(child$get_pid())
  deadline <- Sys.time() + 60
  lines <- character()
  wait_for <- function(pattern, n) {
    while (sum(grepl(pattern, lines)) < n && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(200)
      lines <<- c(lines, child$read_output_lines())
    }
    grep(pattern, lines, value = TRUE)
  }
  for (i in seq_len(nrow(cases))) {
    info <- paste(cases$signal[i], "interrupt on", cases$plan[i], "plan, remedy", cases$remedy[i])
    expect_length(wait_for("^sweep", i), i)
    # Both workers busy in their shards: the group's CPU has grown by a
    # second past the session's own.
    base <- sum(group_cpu(pgid)[, "ticks"])
    while (sum(group_cpu(pgid)[, "ticks"]) - base < 1.2 * 100 && Sys.time() < deadline) {
      Sys.sleep(0.1)
    }
    group <- group_cpu(pgid)[, "pid"]
    pids <- switch(cases$signal[i], terminal = group, session = child$get_pid(),
                   workers = setdiff(group, child$get_pid()))
    tools::pskill(pids, tools::SIGINT)
    done <- wait_for("^next", i)
    expect_length(done, i)
    fields <- strsplit(done[i], " ")[[1]]
    expect_identical(fields[2:3], c(cases$outcome[i], "TRUE"), info = info)
    # A shard runs some 15 s on this graph; busy workers would be waited for.
    expect_lt(as.numeric(fields[4]), 8, label = info)
  }
  expect_true(Sys.time() < deadline, info = paste(lines, collapse = "\n"))
})
