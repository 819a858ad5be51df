# Progress and interrupts of long calls, as a user meets them: a real
# SIGINT sent to a child R process while a sweep or a fit runs in its
# compiled loop, caught there with tryCatch(interrupt = ), with the session
# still usable and its memory level afterwards; the bar and the estimate
# as cli prints them.

skip_if_no_child_r <- function() {
  skip_on_cran()
  skip_if(!file.exists("/proc/self/status"), "needs /proc (Linux)")
  skip_if_children_unwatched()
}

# Runs `what` `rounds` times in the child, each time interrupted by a SIGINT
# that a background shell sends `delay` seconds after the call starts, and
# reports per round whether the interrupt was caught, its latency (from the
# signal, stamped by the sending shell, to the handler) and the RSS after
# the round; then a follow-up call that must give the right answer.
interrupt_rounds <- function(what, rounds, delay) {
  library(orvik.graph)
  n <- 500000L
  from <- rep(seq_len(n), each = 4L)
  to <- (from - 1L + rep(seq_len(4L), n)) %% n + 1L
  kept <- if (what == "refit") orvik_graph(n, from, to)
  # tol = 0: every set takes every pass, so the sweeps last well past the
  # signal however fast the fits are.
  run <- switch(what,
    delta = function() orvik_delta(karate, k = 5, tol = 0),
    delta_parallel = function() orvik_delta(karate, k = 5, tol = 0, parallel = TRUE),
    nabla_parallel = function() orvik_nabla(karate, k = 4, tol = 0, parallel = TRUE,
                                            keep_multisets = FALSE),
    sharded = function() orvik_delta(karate, k = 5, tol = 0, shards = 3),
    fit = function() orvik_fit(n, from, to, max_iter = 200L, tol = 0),
    fit_parallel = function() orvik_fit(n, from, to, max_iter = 200L, tol = 0, parallel = TRUE),
    refit = function() orvik_refit(kept, max_iter = 200L, tol = 0)
  )
  rss_kb <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  stamp <- tempfile()
  out <- data.frame(caught = logical(rounds), latency = NA_real_, rss_kb = NA_real_)
  for (i in seq_len(rounds)) {
    unlink(stamp)
    system(sprintf("(sleep %s; date +%%s.%%N > %s; kill -INT %d) &", delay, stamp, Sys.getpid()))
    caught <- tryCatch({
      run()
      FALSE
    }, interrupt = function(e) TRUE)
    at <- as.numeric(Sys.time())
    for (w in 1:50) if (!file.exists(stamp)) Sys.sleep(0.1)
    out$caught[i] <- caught
    out$latency[i] <- at - as.numeric(readLines(stamp))
    gc()
    out$rss_kb[i] <- rss_kb()
  }
  follow_up <- switch(what,
    fit = , fit_parallel = orvik_fit(kite)$edges$value,
    refit = {
      orvik_refit(kept, max_iter = 2L, tol = 0)
      all(is.finite(orvik_edges(kept)$value))
    },
    orvik_delta(karate, k = 1)$histogram
  )
  list(rounds = out, follow_up = follow_up)
}

interrupt_cases <- list(
  list(what = "delta", threads = "1", rounds = 3L),
  list(what = "delta_parallel", threads = "2", rounds = 4L),
  list(what = "delta_parallel", threads = "4", rounds = 4L),
  list(what = "nabla_parallel", threads = "4", rounds = 4L),
  list(what = "sharded", threads = "1", rounds = 3L),
  list(what = "fit", threads = "1", rounds = 4L),
  list(what = "fit_parallel", threads = "4", rounds = 4L),
  list(what = "refit", threads = "1", rounds = 3L)
)

test_that("an interrupt stops sweeps and fits quickly and leaves the session usable", {
  skip_if_no_child_r()
  want_sweep <- orvik_delta(karate, k = 1)$histogram
  want_fit <- orvik_fit(kite)$edges$value
  for (case in interrupt_cases) {
    label <- paste0(case$what, ", OMP_NUM_THREADS=", case$threads)
    res <- child_value(interrupt_rounds, list(case$what, case$rounds, 1.5),
                    # one malloc arena and a fixed mmap threshold, so that
                    # freed blocks leave the resident size: with an arena
                    # per thread, and the heap keeping large freed blocks,
                    # it wanders by a hundred MB or more without a leak
                       env = c(OMP_NUM_THREADS = case$threads,
                               MALLOC_ARENA_MAX = "1", MALLOC_MMAP_THRESHOLD_ = "65536"),
                       timeout = 180)
    r <- res$rounds
    expect_true(all(r$caught), label = label)
    # 0.5 s is the aim (cpp/bench/bench_r_progress.R measures it); a loaded
    # machine gets a margin
    expect_true(all(r$latency < 2), label = paste(label, "latency", toString(round(r$latency, 3))))
    # memory levels off: no round keeps what it allocated. A round that
    # kept what it allocated would push the last round past every earlier
    # one.
    rss <- r$rss_kb / 1024
    above_mb <- rss[case$rounds] - max(rss[-case$rounds])
    expect_lt(above_mb, 40, label = paste(label, "RSS of the last round above all earlier rounds (MB)",
                                          toString(round(rss))))
    if (case$what %in% c("fit", "fit_parallel")) {
      expect_identical(res$follow_up, want_fit, label = label)
    } else if (case$what == "refit") {
      expect_true(res$follow_up, label = label)
    } else {
      expect_identical(res$follow_up, want_sweep, label = label)
    }
  }
})

test_that("an interrupted refit keeps the values of a complete pass", {
  skip_if_no_child_r()
  res <- child_value(function() {
    library(orvik.graph)
    n <- 300000L
    from <- rep(seq_len(n), each = 4L)
    to <- (from - 1L + rep(seq_len(4L), n)) %% n + 1L
    g <- orvik_graph(n, from, to)
    system(sprintf("(sleep 1.2; kill -INT %d) &", Sys.getpid()))
    tryCatch(orvik_refit(g, max_iter = 500L, tol = 0), interrupt = function(e) NULL)
    got <- orvik_edges(g)$value
    # the same record after p complete passes, for the p that matches
    h <- orvik_graph(n, from, to)
    for (p in 1:500) {
      orvik_refit(h, max_iter = 1L, tol = 0)
      if (identical(orvik_edges(h)$value, got)) return(p)
    }
    NA
  }, timeout = 180)
  expect_false(is.na(res))
})

test_that("the progress bar and the estimate appear when asked, and not when turned off", {
  skip_if_no_child_r()
  child <- function(progress) {
    library(orvik.graph)
    options(cli.progress_show_after = 0, cli.dynamic = FALSE, orvik.progress = progress)
    # tol = 0: every set takes every pass, so the sweep outlasts the
    # second after which the estimate is shown, however fast the fits are
    invisible(orvik_delta(karate, k = 4, tol = 0))
    invisible(orvik_fit(kite))
  }
  text <- run_child(child, list("bar"), timeout = 120, stderr_to_stdout = TRUE)$stdout
  expect_match(text, "Delta sweep", fixed = TRUE)
  expect_match(text, "[0-9]+%")
  expect_match(text, "Delta sweep: [0-9,]+ of 46,376 deletion sets in [0-9]+ s; about [0-9]+ s to go")

  text <- run_child(child, list(FALSE), timeout = 120, stderr_to_stdout = TRUE)$stdout
  expect_no_match(text, "Delta sweep")
})

test_that("a batch run's log gets the estimate alone, which suppressMessages() and 'none' silence", {
  skip_if_no_child_r()
  # Rscript with cli's defaults, as a scheduler's job runs it: a sweep of a
  # few seconds, past cli's show_after, where a bar would print its lines.
  child <- function(how) {
    library(orvik.graph)
    if (how == "none") options(orvik.progress = "none")
    run <- function() {
      invisible(orvik_delta(karate, k = 5))
      invisible(orvik_delta(karate, k = 4, shards = 2, dir = tempfile()))
    }
    if (how == "suppressed") suppressMessages(run()) else run()
    got <- NULL
    # tol = 0: every set takes every pass, so the sweep outlasts the
    # estimate's one-second mark on fast fits; its sets' not converging is
    # not this test's concern.
    swept <- function() {
      suppressWarnings(orvik_delta(karate, k = 4, tol = 0),
                       classes = "orvik_warning_not_converged")
    }
    withCallingHandlers(invisible(swept()), orvik_message_progress = function(m) {
      got <<- trimws(conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    cat("handled:", got, "\n")
  }
  outputs <- lapply(c(default = "default", suppressed = "suppressed", none = "none"), function(how) {
    run <- run_child(child, list(how), timeout = 120, stderr_to_stdout = TRUE)
    expect_identical(run$status, 0L, label = how)
    strsplit(run$stdout, "\n")[[1]]
  })
  estimate <- "^Delta sweep: [0-9,]+ of 278,256 deletion sets in [0-9]+ s; about [0-9]+ s to go[.]$"
  expect_identical(sum(grepl(estimate, outputs$default)), 1L)
  # nothing else: no bar line, no percentage, no shard bar of the directory route
  expect_identical(setdiff(outputs$default[!grepl(estimate, outputs$default)],
                           grep("^handled:", outputs$default, value = TRUE)), character())
  for (how in c("suppressed", "none")) {
    expect_identical(grep("^handled:", outputs[[how]], value = TRUE, invert = TRUE), character(),
                     label = how)
  }
  # a calling handler sees the estimate as a condition, in every mode but "none"
  expect_match(tail(outputs$default, 1), "handled: Delta sweep: [0-9,]+ of 46,376")
  expect_identical(trimws(tail(outputs$none, 1)), "handled:")
})

test_that("a handler that leaves at the estimate stops the sweep and gets its message", {
  exits <- list(
    `exiting handler` = function() {
      tryCatch(orvik_delta(karate, k = 4, tol = 0),
               orvik_message_progress = function(m) conditionMessage(m))
    },
    `error in a calling handler` = function() {
      tryCatch(withCallingHandlers(orvik_delta(karate, k = 4, tol = 0),
                                   orvik_message_progress = function(m) stop("no estimates here")),
               error = function(e) conditionMessage(e))
    }
  )
  old <- options(orvik.progress = TRUE)
  on.exit(options(old))
  for (name in names(exits)) {
    got <- exits[[name]]()
    if (is.list(got)) skip("the sweep ended within a second: no estimate")
    expect_match(got, "Delta sweep: [0-9,]+ of 46,376|no estimates here", label = name)
  }
  # the session goes on: the next sweep runs to its end
  expect_identical(orvik_delta(kite, k = 1)$total, 10)
})

test_that("'none' says nothing and a real interrupt still stops the sweep at once", {
  skip_if_no_child_r()
  run <- run_child(function() {
    library(orvik.graph)
    options(orvik.progress = "none", cli.progress_show_after = 0)
    system(sprintf("(sleep 1.5; kill -INT %d) &", Sys.getpid()))
    started <- Sys.time()
    caught <- tryCatch({
      orvik_delta(karate, k = 6)
      FALSE
    }, interrupt = function(e) TRUE)
    list(caught = caught, seconds = as.double(difftime(Sys.time(), started, units = "secs")))
  }, timeout = 120, stderr_to_stdout = TRUE)
  expect_true(run$finished, info = run$stdout)
  expect_true(run$value$caught)
  expect_lt(run$value$seconds, 5)
  expect_identical(trimws(run$stdout), "")
})

test_that("a slow progress display slows a sweep by at most about half", {
  skip_if_no_child_r()
  # Each update of the bar made to take 0.25 s, with cli ticking every
  # 50 ms: a loop that went back into R at every due tick would spend hours
  # on this sweep's 46,376 sets, one or two between two updates.
  child <- function() {
    library(orvik.graph)
    options(cli.progress_show_after = 0, cli.dynamic = FALSE)
    trace("progress_c_update", quote(Sys.sleep(0.25)), print = FALSE,
          where = asNamespace("cli"))
    plain <- system.time(local({
      old <- options(orvik.progress = FALSE)
      on.exit(options(old))
      orvik_delta(karate, k = 4)
    }))[["elapsed"]]
    shown <- system.time(orvik_delta(karate, k = 4))[["elapsed"]]
    c(plain = plain, shown = shown)
  }
  times <- child_value(child, timeout = 120, env = c(CLI_TICK_TIME = "50"))
  expect_lt(times[["shown"]], 2.5 * times[["plain"]] + 1.5)
})

test_that("a sweep of very many sets says so before it starts", {
  # karate, k = 17: 2.3e9 sets. The message comes before the sweep, so
  # leaving at the message leaves before any set is fitted.
  # Without a histogram it is admitted (its histogram is past memory).
  msg <- tryCatch(orvik_delta(karate, k = 17, histogram = FALSE),
                  orvik_message_many_sets = function(m) conditionMessage(m))
  expect_match(msg, "2,333,606,220 deletion sets", fixed = TRUE)
  expect_match(msg, "n_samples", fixed = TRUE)
  expect_match(msg, "of memory", fixed = TRUE)
  local({
    old <- options(orvik.many_sets = 10)
    on.exit(options(old))
    expect_message(orvik_nabla(kite, k = 1), class = "orvik_message_many_sets")
    expect_message(orvik_delta(kite, k = 2, shards = 2), class = "orvik_message_many_sets")
    # sampling counts the draws; below the threshold nothing is said
    expect_no_message(orvik_delta(kite, k = 2, n_samples = 5))
    expect_no_message(orvik_delta(kite, k = 0))
  })
})

test_that("progress leaves results alone", {
  on <- orvik_delta(karate, k = 2, keep_multisets = TRUE)
  off <- local({
    old <- options(orvik.progress = FALSE)
    on.exit(options(old))
    orvik_delta(karate, k = 2, keep_multisets = TRUE)
  })
  expect_identical(on, off)
})

# In this process as well, so that scripts/r-valgrind.sh (which runs no
# child sessions) checks the interrupt path: the stopped sweep and fit free
# everything they held.
test_that("an interrupt in this session stops a sweep and a fit and leaks nothing", {
  # valgrind's run is the one that checks what the stopped calls free
  if (!nzchar(Sys.getenv("ORVIK_VALGRIND"))) skip_on_cran()
  skip_if(.Platform$OS.type != "unix", "sends SIGINT with kill")
  for (what in c("sweep", "fit")) {
    system(sprintf("(sleep 0.5; kill -INT %d) &", Sys.getpid()))
    # tol = 0: every set takes every pass, so the sweep outlasts the signal
    # however fast the fits are.
    caught <- tryCatch({
      if (what == "sweep") orvik_delta(karate, k = 4, tol = 0, keep_multisets = TRUE)
      else orvik_fit(60000L, rep(1:30000, 2), c(2:30001, 3:30002), max_iter = 5000L, tol = 0)
      FALSE
    }, interrupt = function(e) TRUE)
    # A call that ended first must not leave the signal to stop this session.
    if (!caught) tryCatch(Sys.sleep(2), interrupt = function(e) NULL)
    expect_true(caught, label = what)
  }
  expect_identical(orvik_delta(kite, k = 1)$total, 10)
})
