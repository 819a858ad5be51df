# A real SIGINT to a child R process while it merges a directory of shard
# files on disk, as a user at a terminal sends it with Ctrl-C: the merge
# stops within its poll, the child's handler sees an interrupt, the
# directory holds no temporary and no merged file, the shard files are the
# bytes they were, and a rerun writes the merged file an uninterrupted
# merge writes.
#
# The shards are large enough (about 128 MB, over a second to merge here,
# longer on a loaded machine) that the signal lands inside the compiled
# merge: it is sent once the merge's own temporary file is in the
# directory, not after a delay, so a slow machine only widens the window.
# Promptness is checked by what is left (no merged file: the merge did not
# run to its end) rather than by a tight time bound.

skip_if_no_signals <- function() {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_children_unwatched()
  skip_if_not_installed("processx")
}

# 128 shards of 62,500 values each, shard s holding every 128th value from
# s on, so that every block of the merge takes from every file.
interrupt_shards <- 128L
interrupt_shard_values <- 62500L

write_interrupt_shards <- function(dir) {
  shards <- interrupt_shards
  total <- as.double(shards) * interrupt_shard_values
  for (s in seq_len(shards)) {
    value <- seq(s, by = shards, length.out = interrupt_shard_values) / 7
    path <- file.path(dir, sprintf("delta-shard-%05d-of-%05d.orvh", s, shards))
    status <- .Call(orvik.graph:::C_orvik_store_write, path, value,
                    rep(1, interrupt_shard_values), "delta", 1L, s, shards, total,
                    strrep("5", 32), NULL)
    if (!is.null(status)) stop("cannot write ", path, ": ", status, call. = FALSE)
  }
  file.path(dir, sprintf("delta-shard-%05d-of-%05d.orvh", seq_len(shards), shards))
}

# The child: merges dir (with the merge fanout given, NA for one merge) and
# prints how the merge ended and when, by its own clock.
interrupt_child_script <- function() {
  script <- tempfile("merge-child-", fileext = ".R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "library(orvik.graph)",
    "if (args[[2]] != 'NA') options(orvik.graph.merge_fanout = as.integer(args[[2]]))",
    "ended <- tryCatch({",
    "  orvik_merge_shards(args[[1]])",
    "  'finished'",
    "}, interrupt = function(e) paste('interrupt', paste(class(e), collapse = '/')))",
    "cat(sprintf('ended: %s at %.3f\\n', ended, as.numeric(Sys.time())))"
  ), script)
  script
}

# The temporaries (any "*.tmp-*" name, hidden ones too) and merge pass
# files in dir.
leftovers_in <- function(dir) {
  entries <- list.files(dir, all.files = TRUE, no.. = TRUE)
  entries[grepl("\\.tmp-", entries) | grepl("\\.part$", entries)]
}

# Starts the child on dir, waits for its merge to create a temporary file
# whose name matches `trigger`, sends SIGINT and waits for the child to
# exit. Returns the child's output, exit status, when the signal went (NA
# when that temporary never appeared) and whether the child outlived its
# timeout.
interrupt_merge <- function(dir, fanout, trigger, timeout = 120) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- interrupt_child_script()
  on.exit(unlink(script), add = TRUE)
  child <- processx::process$new(
    rscript, c("--vanilla", script, dir, as.character(fanout)),
    env = child_env(), stdout = "|", stderr = "2>&1", cleanup_tree = TRUE)
  on.exit(if (child$is_alive()) child$kill_tree(), add = TRUE)
  sent <- NA_real_
  deadline <- Sys.time() + timeout
  while (child$is_alive() && Sys.time() < deadline) {
    if (any(grepl(trigger, leftovers_in(dir)))) {
      sent <- as.numeric(Sys.time())
      tools::pskill(child$get_pid(), tools::SIGINT)
      break
    }
    Sys.sleep(0.005)
  }
  child$wait(max(1, as.numeric(deadline - Sys.time(), units = "secs")) * 1000)
  timed_out <- child$is_alive()
  if (timed_out) child$kill_tree()
  list(output = paste(child$read_all_output_lines(), collapse = "\n"),
       status = child$get_exit_status(), sent = sent, timed_out = timed_out)
}

test_that("a SIGINT stops a merge of shard files on disk and the rerun is exact", {
  skip_if_no_signals()
  # the copies: the shard files as written and the merge that was not
  # interrupted, in a directory of their own
  reference <- tempfile("merge-reference-")
  dir.create(reference)
  on.exit(unlink(reference, recursive = TRUE), add = TRUE)
  copies <- write_interrupt_shards(reference)
  began <- Sys.time()
  want <- orvik_merge_shards(reference)
  full_time <- as.numeric(Sys.time() - began, units = "secs")

  # one merge of all files; a merge in passes through intermediate files,
  # stopped in its last merge (into the merged file) and in a pass. A pass
  # that ran to its end would be stopped by R before the next, so only the
  # first two need the merge's own poll.
  cases <- list(
    list(label = "one merge", fanout = NA, trigger = "^delta-merged\\.orvh\\.tmp-"),
    list(label = "last merge of passes", fanout = 16L, trigger = "^delta-merged\\.orvh\\.tmp-"),
    list(label = "a pass", fanout = 16L, trigger = "\\.part\\.tmp-")
  )
  for (case in cases) {
    label <- case$label
    dir <- tempfile("merge-interrupted-")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    shards <- file.path(dir, basename(copies))
    file.copy(copies, shards)

    run <- interrupt_merge(dir, case$fanout, case$trigger)
    expect_false(run$timed_out, label = label)
    expect_false(is.na(run$sent), label = paste(label, "(the merge's temporary never appeared)"))
    ended <- regmatches(run$output, regexec("ended: ([^\n]*) at ([0-9.]+)", run$output))[[1]]
    expect_length(ended, 3L)
    if (length(ended) == 3L) {
      expect_match(ended[[2]], "^interrupt", label = paste(label, "ended"),
                   info = run$output)
      # generous, for a loaded machine: what proves the merge stopped early
      # is the merged file that is not there
      latency <- as.numeric(ended[[3]]) - run$sent
      expect_lt(latency, max(5, full_time / 2), label = paste(label, "latency"))
    }
    expect_false(file.exists(file.path(dir, "delta-merged.orvh")), label = label)
    expect_identical(leftovers_in(dir), character(), label = label)
    for (i in seq_along(shards)) {
      expect_same_bytes(shards[[i]], copies[[i]], label = paste(label, basename(shards[[i]])))
    }

    rerun <- orvik_merge_shards(dir)
    expect_s3_class(rerun, "orvik_sweep_file")
    expect_same_bytes(file.path(dir, "delta-merged.orvh"), want$path, label = label)
    expect_identical(leftovers_in(dir), character(), label = paste(label, "after the rerun"))
    # the shard files and both merged files of a case take about 256 MB
    unlink(dir, recursive = TRUE)
  }
})
