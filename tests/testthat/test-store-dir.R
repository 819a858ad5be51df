# A sweep's directory as users share it: one sweep per directory, files
# that count only under their own shard's name, literal names, stale
# temporaries, and locks between real processes.

dir_of <- function() {
  d <- tempfile("orvik-dir-")
  dir.create(d)
  d
}

files_md5 <- function(dir) {
  files <- list.files(dir, full.names = TRUE)
  stats::setNames(unname(tools::md5sum(files)), basename(files))
}

serial_histogram <- function(kind, k) {
  as.data.frame(if (kind == "delta") orvik_delta(karate, k = k)$histogram
                else orvik_nabla(karate, k = k)$histogram)
}

# A stale temporary as the library names them: "<final>.tmp-<pid>-<16 hex>".
stale_name <- function(final) paste0(final, ".tmp-999999-0123456789abcdef")

# Starts a child that holds the lock file `lock` until `release` exists;
# returns once the child holds it, with the child's process.
hold_lock <- function(lock, release) {
  skip_if_not_installed("callr")
  ready <- tempfile("ready-")
  child <- callr::r_bg(function(lock, ready, release) {
    held <- .Call(orvik.graph:::C_orvik_store_lock, lock)
    if (is.null(held$lock)) stop("the child could not take the lock")
    file.create(ready)
    while (!file.exists(release)) Sys.sleep(0.05)
    .Call(orvik.graph:::C_orvik_store_unlock, held$lock)
    TRUE
  }, list(lock = lock, ready = ready, release = release), libpath = .libPaths())
  deadline <- Sys.time() + 60
  while (!file.exists(ready) && child$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
  if (!file.exists(ready)) stop("the lock holder did not start: ", child$read_all_error())
  child
}

test_that("another sweep into a used directory is refused before any work, saying what is there", {
  dir <- dir_of()
  orvik_delta(karate, k = 2, shards = 4, dir = dir)
  before <- files_md5(dir)
  cases <- list(
    list(what = "another k", run = function() orvik_delta(karate, k = 1, shards = 4, dir = dir)),
    list(what = "another graph", run = function() orvik_delta(kite, k = 2, shards = 4, dir = dir)),
    list(what = "another kind", run = function() orvik_nabla(karate, k = 2, shards = 4, dir = dir)),
    list(what = "other shards", run = function() orvik_delta(karate, k = 2, shards = 3, dir = dir)),
    list(what = "a job with a wrong k",
         run = function() orvik_delta_shard(karate, k = 1, shard = 2, shards = 4, dir = dir))
  )
  for (cs in cases) {
    err <- expect_error(cs$run(), class = "orvik_error_dir_taken", label = cs$what)
    expect_s3_class(err, "orvik_error_file")
    text <- gsub("\\s+", " ", conditionMessage(err))
    for (part in c("Delta sweep, k = 2", "34 vertices and 78 edges", "4 shards",
                   "written [0-9]{4}-", "another `dir`", "overwrite = TRUE")) {
      expect_match(text, part, label = paste(cs$what, part))
    }
    expect_identical(files_md5(dir), before, label = cs$what)
  }
  # the saved k = 2 result still reads the k = 2 sweep
  expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), serial_histogram("delta", 2))
})

test_that("overwrite = TRUE removes only the other sweep's files", {
  dir <- dir_of()
  orvik_delta(karate, k = 2, shards = 4, keep_multisets = TRUE, dir = dir)
  writeLines("mine", file.path(dir, "notes.txt"))
  dir.create(file.path(dir, "plots"))
  writeLines("mine too", file.path(dir, "plots", "delta-shard-00001-of-00004.orvh"))
  writeBin(as.raw(1:10), file.path(dir, stale_name("delta-merged.orvh")))
  d1 <- orvik_delta(karate, k = 1, shards = 2, dir = dir, overwrite = TRUE)
  expect_same_bytes(as.data.frame(d1), serial_histogram("delta", 1))
  expect_setequal(list.files(dir),
                  c("delta-merged.orvh", "delta-shard-00001-of-00002.orvh",
                    "delta-shard-00002-of-00002.orvh", "notes.txt", "orvik-sweep.dcf", "plots"))
  expect_identical(readLines(file.path(dir, "plots", "delta-shard-00001-of-00004.orvh")),
                   "mine too")
  # the same for a job array: the first job takes the directory over, the
  # others find it theirs and keep its files
  jobs <- lapply(1:3, function(s) orvik_nabla_shard(karate, k = 1, shard = s, shards = 3,
                                                    dir = dir, overwrite = TRUE))
  expect_false(any(vapply(jobs, `[[`, logical(1), "skipped")))
  expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), serial_histogram("nabla", 1))
  expect_false(any(startsWith(list.files(dir), "delta-")))
  expect_error(orvik_delta(karate, k = 1, dir = dir, overwrite = NA),
               class = "orvik_error_argument")
})

test_that("a shard counts once, under its own name with its own header", {
  dir <- dir_of()
  orvik_delta(karate, k = 1, shards = 2, dir = dir)
  shard1 <- file.path(dir, "delta-shard-00001-of-00002.orvh")
  shard2 <- file.path(dir, "delta-shard-00002-of-00002.orvh")
  merged <- file.path(dir, "delta-merged.orvh")
  # shard 1's header under another name the old pattern took: left out
  file.copy(shard1, file.path(dir, "delta-shard-1-of-2.orvh"))
  unlink(merged)
  expect_message(m <- orvik_merge_shards(dir), "delta-shard-1-of-2.orvh",
                 class = "orvik_message_ignored")
  expect_identical(sum(as.data.frame(m)$count), 2496)
  expect_same_bytes(as.data.frame(m), serial_histogram("delta", 1))
  unlink(merged)
  expect_message(again <- orvik_delta(karate, k = 1, shards = 2, dir = dir),
                 class = "orvik_message_ignored")
  expect_identical(sum(as.data.frame(again)$count), 2496)
  # shard 1's file under shard 2's name: refused, never counted twice
  good2 <- file_bytes(shard2)
  file.copy(shard1, shard2, overwrite = TRUE)
  unlink(merged)
  expect_error(suppressMessages(orvik_merge_shards(dir)), class = "orvik_error_file",
               regexp = "header says delta shard 1 of 2")
  expect_false(file.exists(merged))
  # the rerun redoes the shard whose file is another's
  fixed <- suppressMessages(orvik_delta(karate, k = 1, shards = 2, dir = dir))
  expect_identical(fixed$skipped, 1L)
  expect_same_bytes(file_bytes(shard2), good2)
})

test_that("files of another sweep in the directory do not stop this one", {
  dir <- dir_of()
  first <- orvik_delta(karate, k = 1, shards = 2, keep_multisets = TRUE, dir = dir)
  want <- as.matrix(first)
  # a damaged rows file and a histogram file of a three-shard sweep
  writeBin(as.raw(rep(0x5a, 300)), file.path(dir, "delta-shard-00001-of-00003.orvm"))
  other <- dir_of()
  orvik_delta_shard(karate, k = 1, shard = 2, shards = 3, dir = other)
  file.copy(file.path(other, "delta-shard-00002-of-00003.orvh"), dir)
  unlink(first$path)
  expect_message(again <- orvik_delta(karate, k = 1, shards = 2, keep_multisets = TRUE, dir = dir),
                 class = "orvik_message_ignored")
  expect_identical(again$skipped, 1:2)
  expect_same_bytes(as.matrix(again), want)
  expect_message(orvik_merge_shards(dir), class = "orvik_message_ignored")
})

test_that("directory names are literal: a glob in the path reaches no other directory", {
  top <- dir_of()
  final <- "delta-shard-00001-of-00001.orvh"
  for (name in c("x[1a]", "y*")) {
    dir <- file.path(top, name)
    neighbours <- file.path(top, if (name == "y*") c("yz", "y") else c("x1", "xa"))
    for (n in neighbours) {
      dir.create(n, showWarnings = FALSE)
      writeBin(as.raw(1:4), file.path(n, stale_name(final)))
    }
    d <- orvik_delta(karate, k = 1, dir = dir)
    expect_same_bytes(as.data.frame(d), serial_histogram("delta", 1))
    expect_identical(normalizePath(dirname(d$path)), normalizePath(dir))
    for (n in neighbours) {
      expect_true(file.exists(file.path(n, stale_name(final))), label = paste(name, n))
      expect_false(file.exists(file.path(n, final)), label = paste(name, n))
    }
  }
})

test_that("a rerun removes its own stale temporaries, a killed merge's too, and nothing else", {
  dir <- dir_of()
  d <- orvik_delta(karate, k = 1, shards = 2, dir = dir)
  unlink(file.path(dir, "delta-shard-00002-of-00002.orvh"))
  stale <- c(stale_name("delta-shard-00002-of-00002.orvh"), stale_name("delta-merged.orvh"),
             ".delta-merge-999999-pass-1-00001.orvh.part",
             stale_name(".delta-merge-999999-pass-1-00002.orvh.part"))
  kept <- c("notes.orvh.tmp-999999-0123456789abcdef", "delta-merged.orvh.tmp-old",
            stale_name("delta-shard-00001-of-00002.orvh.bak"))
  for (f in c(stale, kept)) writeBin(as.raw(1:64), file.path(dir, f))
  again <- orvik_delta(karate, k = 1, shards = 2, dir = dir)
  expect_identical(again$skipped, 1L)
  left <- list.files(dir, all.files = TRUE, no.. = TRUE)
  expect_false(any(stale %in% left))
  expect_true(all(kept %in% left))
  # a merge killed before its rename: a completing rerun removes its temporary
  writeBin(as.raw(1:64), file.path(dir, stale_name("delta-merged.orvh")))
  orvik_delta(karate, k = 1, shards = 2, dir = dir)
  expect_false(file.exists(file.path(dir, stale_name("delta-merged.orvh"))))
})

test_that("links and FIFOs planted in the directory are neither followed nor waited on", {
  skip_on_os("windows")
  dir <- dir_of()
  victim <- tempfile("victim-")
  writeLines("untouched", victim)
  # a link at the manifest's temporary name and at a lock file's name
  file.symlink(victim, file.path(dir, paste0("orvik-sweep.dcf.tmp-", Sys.getpid())))
  d <- orvik_delta(karate, k = 1, shards = 2, dir = dir)
  expect_identical(readLines(victim), "untouched")
  expect_true(is.na(Sys.readlink(file.path(dir, "orvik-sweep.dcf"))) ||
                !nzchar(Sys.readlink(file.path(dir, "orvik-sweep.dcf"))))
  file.symlink(victim, file.path(dir, ".delta-merged.lock"))
  unlink(d$path)
  expect_error(orvik_merge_shards(dir), class = "orvik_error_file", regexp = "not a regular file")
  expect_identical(readLines(victim), "untouched")
  unlink(file.path(dir, ".delta-merged.lock"))

  # FIFOs at a lock's, a foreign shard's and the manifest's name, in a child
  # with a timeout, so that a wait would fail the test, not hang it
  run <- run_child(function(dir) {
    library(orvik.graph)
    fifo <- function(name) system2("mkfifo", file.path(dir, name))
    fifo("delta-shard-00001-of-00003.orvh")
    fifo(".delta-shard-00001-of-00002.lock")
    # a complete shard is skipped without its lock: shard 1 has to run
    unlink(file.path(dir, "delta-shard-00001-of-00002.orvh"))
    lock <- tryCatch(orvik_delta(karate, k = 1, shards = 2, dir = dir), error = identity)
    unlink(file.path(dir, ".delta-shard-00001-of-00002.lock"))
    orvik_delta_shard(karate, k = 1, shard = 1, shards = 2, dir = dir)
    merged <- suppressMessages(orvik_merge_shards(dir))
    unlink(file.path(dir, "orvik-sweep.dcf"))
    fifo("orvik-sweep.dcf")
    manifest <- tryCatch(orvik_delta(karate, k = 1, shards = 2, dir = dir), error = identity)
    list(lock = class(lock), lock_message = conditionMessage(lock),
         merged = sum(as.data.frame(merged)$count),
         manifest = class(manifest), manifest_message = conditionMessage(manifest))
  }, list(dir = dir), timeout = 60)
  expect_false(run$timed_out)
  expect_true(run$finished, info = run$stderr)
  expect_true("orvik_error_file" %in% run$value$lock)
  expect_match(gsub("\\s+", " ", run$value$lock_message),
               "Cannot lock shard 1 of 2 in .* is not a regular file")
  expect_identical(run$value$merged, 2496)
  expect_true("orvik_error_dir_taken" %in% run$value$manifest)
  expect_match(run$value$manifest_message, "cannot read")
})

test_that("a second process on the same shard waits, and different shards run at once", {
  skip_on_os("windows")
  dir <- dir_of()
  orvik_delta_shard(karate, k = 1, shard = 2, shards = 2, dir = dir)
  release <- tempfile("release-")
  child <- hold_lock(file.path(dir, ".delta-shard-00001-of-00002.lock"), release)
  on.exit({ file.create(release); child$wait(10000); child$kill() }, add = TRUE)
  # shard 2 is not held: it runs (here: is found complete) without a wait
  expect_no_message(orvik_delta_shard(karate, k = 1, shard = 2, shards = 2, dir = dir))
  # shard 1 is: a bounded wait gives up naming the holder
  err <- local({
    old <- options(orvik.graph.lock_timeout = 0.3)
    on.exit(options(old))
    expect_error(suppressMessages(
      orvik_delta_shard(karate, k = 1, shard = 1, shards = 2, dir = dir)),
      class = "orvik_error_locked")
  })
  expect_match(conditionMessage(err), paste("process", child$get_pid()))
  expect_false(file.exists(file.path(dir, "delta-shard-00001-of-00002.orvh")))
  # nor may another sweep take the directory over while it is held
  expect_error(orvik_delta(karate, k = 2, dir = dir, overwrite = TRUE),
               class = "orvik_error_locked")
  expect_true(file.exists(file.path(dir, "delta-shard-00002-of-00002.orvh")))
  # unbounded, it waits until the holder lets go, then runs
  system(sprintf("(sleep 1; touch '%s') &", release))
  expect_message(s1 <- orvik_delta_shard(karate, k = 1, shard = 1, shards = 2, dir = dir),
                 "Waiting for process", class = "orvik_message_waiting")
  expect_false(s1$skipped)
  expect_same_bytes(as.data.frame(orvik_merge_shards(dir)), serial_histogram("delta", 1))
  expect_false(any(grepl("\\.lock$", list.files(dir, all.files = TRUE))))
})

test_that("two processes running the same sweep into one directory both finish", {
  skip_if_not_installed("callr")
  dir <- dir_of()
  sweep <- function(dir) {
    d <- suppressMessages(orvik.graph::orvik_delta(orvik.graph::karate, k = 2, shards = 8,
                                                   keep_multisets = TRUE, dir = dir))
    list(histogram = as.data.frame(d), rows = as.matrix(d))
  }
  children <- lapply(1:2, function(i) callr::r_bg(sweep, list(dir = dir), libpath = .libPaths()))
  for (ch in children) ch$wait(120000)
  want <- orvik_delta(karate, k = 2, keep_multisets = TRUE)
  for (ch in children) {
    expect_identical(ch$get_exit_status(), 0L, info = ch$read_all_error())
    got <- ch$get_result()
    expect_same_bytes(got$histogram, as.data.frame(want$histogram))
    expect_same_bytes(got$rows, want$multisets)
  }
  expect_false(any(grepl("\\.tmp-|\\.lock$|\\.part$", list.files(dir, all.files = TRUE))))
})

test_that("orvik_merge_shards() refuses what it cannot merge without side effects", {
  top <- dir_of()
  missing <- file.path(top, "no", "such", "dir")
  expect_error(orvik_merge_shards(missing), class = "orvik_error_file", regexp = "no directory")
  expect_false(dir.exists(file.path(top, "no")))
  cases <- list(
    list(what = "a sweep", x = orvik_delta(kite, k = 1), regexp = "whole sweep"),
    list(what = "a sweep on disk", x = orvik_delta(kite, k = 1, dir = dir_of()),
         regexp = "whole sweep"),
    list(what = "a list of sweeps", x = list(orvik_delta(kite, k = 1)),
         regexp = "must be an <orvik_shard>"),
    list(what = "a shard file", x = orvik_delta_shard(kite, k = 1, shard = 1, shards = 1,
                                                     dir = dir_of()),
         regexp = "Merge the directory")
  )
  for (cs in cases) {
    expect_error(orvik_merge_shards(cs$x), class = "orvik_error_shard", regexp = cs$regexp,
                 label = cs$what)
  }
})

test_that("internal options set to nonsense give classed errors naming them", {
  dir <- dir_of()
  d <- orvik_delta(karate, k = 1, shards = 3, dir = dir)
  cases <- list(
    list(option = "orvik.graph.merge_fanout", value = "x"),
    list(option = "orvik.graph.merge_fanout", value = 1),
    list(option = "orvik.graph.merge_fanout", value = 2.5),
    list(option = "orvik.graph.merge_fanout", value = NA),
    list(option = "orvik.graph.lock_timeout", value = "soon"),
    list(option = "orvik.graph.lock_timeout", value = -1)
  )
  for (cs in cases) {
    unlink(d$path)
    err <- local({
      old <- options(stats::setNames(list(cs$value), cs$option))
      on.exit(options(old))
      expect_error(orvik_merge_shards(dir), class = "orvik_error_argument",
                   label = paste(cs$option, format(cs$value)))
    })
    expect_match(conditionMessage(err), cs$option, fixed = TRUE)
  }
})

test_that("the sweeps' own options set to nonsense give classed errors naming them", {
  cases <- list(
    list(option = "orvik.graph.max_histogram_entries", value = "many"),
    list(option = "orvik.graph.max_matrix_values", value = -1),
    list(option = "orvik.graph.max_disk_bytes", value = c(1, 2)),
    list(option = "orvik.many_sets", value = NA)
  )
  for (cs in cases) {
    err <- local({
      old <- options(stats::setNames(list(cs$value), cs$option))
      on.exit(options(old))
      # the disk figure is read for a sweep to a directory alone
      dir <- if (cs$option == "orvik.graph.max_disk_bytes") dir_of()
      expect_error(orvik_delta(karate, k = 1, keep_multisets = TRUE, dir = dir),
                   class = "orvik_error_argument", label = paste(cs$option, format(cs$value)))
    })
    expect_match(conditionMessage(err), cs$option, fixed = TRUE)
  }
})

test_that("a merge out of file descriptors says so, in a process under ulimit -n", {
  skip_on_os("windows")
  dir <- dir_of()
  d <- orvik_delta(karate, k = 2, shards = 300, dir = dir)
  unlink(d$path)
  # a fan-out above what the process may open: the library runs out of
  # descriptors opening the inputs
  run <- run_child(function(dir) {
    options(orvik.graph.merge_fanout = 300L)
    err <- tryCatch(orvik.graph::orvik_merge_shards(dir), error = identity)
    list(class = class(err), message = conditionMessage(err))
  }, list(dir = dir), open_files = 256L, timeout = 60)
  expect_true(run$finished, info = run$stderr)
  expect_true("orvik_error_file" %in% run$value$class)
  text <- gsub("\\s+", " ", run$value$message)
  expect_match(text, "no file descriptor left")
  expect_match(text, "ulimit -n", fixed = TRUE)
  expect_false(file.exists(d$path))
})
