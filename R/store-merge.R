# The merge of a directory's shard files into one histogram file, and the
# check of the sweep's rows files beside them.
#
# Invariants:
#  - the merge reads a block of each file (2^20 pairs in all, shared out by
#    orvik_r_store.cpp), never a whole histogram;
#  - one merge opens at most merge_fanout() files; more are merged in
#    passes through hidden intermediate files (".<kind>-merge-*.part"),
#    which no shard or merged name matches and which the merge removes;
#  - rows files are not merged: every set belongs to exactly one shard (its
#    index mod the number of shards), so a range of sets is read from the
#    shards' files directly, each entered by binary search. A merged copy
#    would double the disk and cost a full pass for no faster read.

# The shard files of one sweep in dir, checked, merged into the merged file
# (kept when it is already complete for this sweep); the sweep's rows
# files, when it kept rows (rows = NA: when any rows file carries its
# fingerprint), checked and referred to.
merge_shard_dir <- function(dir, kind = NULL, fingerprint = NULL, rows = NA,
                            verify_rows = TRUE, call = rlang::caller_env()) {
  files <- list.files(dir, pattern = store_shard_pattern, full.names = TRUE)
  if (!is.null(kind)) files <- files[startsWith(basename(files), paste0(kind, "-"))]
  if (length(files) == 0L) {
    abort_file("No shard files in {.path {dir}}.", call = call)
  }
  infos <- lapply(files, store_info, verify = FALSE)
  bad <- vapply(infos, function(i) i$status != 0L, logical(1))
  if (any(bad)) {
    reasons <- vapply(infos[bad], `[[`, character(1), "message")
    abort_file(c("{sum(bad)} shard file{?s} in {.path {dir}} {?is/are} not complete.",
                  stats::setNames(paste0(basename(files[bad]), ": ", reasons),
                                  rep("x", sum(bad))),
                  i = "Run the same sweep with the same {.arg dir} again to redo them."),
                call = call)
  }
  prints <- vapply(infos, `[[`, character(1), "fingerprint")
  if (!is.null(fingerprint)) {
    keep <- prints == fingerprint
    files <- files[keep]
    infos <- infos[keep]
    prints <- prints[keep]
  }
  if (length(unique(prints)) > 1L) {
    abort_file(c("{.path {dir}} holds shards of {length(unique(prints))} different sweeps.",
                  i = "Give every sweep its own directory."), call = call)
  }
  first <- infos[[1L]]
  seen <- vapply(infos, `[[`, integer(1), "shard")
  check_shards_present(seen, first$shards, "The shards in {.path {dir}}", abort_file, call = call)
  files <- files[order(seen)]
  sets <- unique(stats::na.omit(vapply(infos, `[[`, numeric(1), "n_sets")))
  if (length(sets) > 1L) {
    abort_file("The shards disagree on the number of sets ({sets}).", call = call)
  }
  sets <- if (length(sets)) sets else NA_real_
  merged <- file.path(dir, store_merged_name(first$kind))
  if (!store_done(merged, first$fingerprint, 0L, first$shards)) {
    merge_in_passes(files, merged, first, sets, call)
  }
  rows_files <- shard_rows_files(dir, first, rows, verify_rows, call)
  new_orvik_sweep_file(merged, files, call, rows_files)
}

# How many files one merge may read at once. A merge opens all its inputs
# together, so a job array of more shards than the process may open files
# (ulimit -n, often 1024) is merged in passes; half the limit is left to R
# and its connections. The option is for tests.
merge_fanout <- function() {
  limit <- .Call(C_orvik_open_file_limit)
  fanout <- if (is.na(limit)) 256 else min(256, limit %/% 2)
  as.integer(max(2, getOption("orvik.graph.merge_fanout", fanout)))
}

# The name of an intermediate file of a merge in passes: hidden, and never
# one of the shard or merged names, so a killed merge leaves nothing that
# passes for either.
store_pass_name <- function(kind, pass, group) {
  sprintf(".%s-merge-%d-pass-%d-%05d.orvh.part", kind, Sys.getpid(), as.integer(pass),
          as.integer(group))
}

# Merges the shard files (in shard order) into merged, whose header is that
# of shard header `first` with shard 0. Past merge_fanout() files, groups of
# them are merged into intermediate files in the same directory first, and
# those again, until one merge takes what is left. Each pass adds the
# counts of equal numbers and keeps every NaN entry apart in the value
# order, so the final file holds the bytes one merge of all files gives.
# Intermediate files go as soon as the next pass has read them, and all of
# them when the merge ends, fails or is interrupted.
merge_in_passes <- function(files, merged, first, sets, call, fanout = merge_fanout()) {
  dir <- dirname(merged)
  made <- character()
  on.exit(unlink(made), add = TRUE)
  pass <- 0L
  while (length(files) > fanout) {
    pass <- pass + 1L
    groups <- ceiling(length(files) / fanout)
    parts <- split(files, ceiling(seq_along(files) * groups / length(files)))
    outputs <- file.path(dir, store_pass_name(first$kind, pass, seq_len(groups)))
    for (g in seq_len(groups)) {
      made <- c(made, outputs[[g]])
      store_merge(parts[[g]], outputs[[g]], first, sets, dir, call)
    }
    unlink(intersect(files, made))
    files <- outputs
  }
  store_merge(files, merged, first, sets, dir, call)
}

# One merge of histogram files by the library; a fault of the files is a
# file error, memory that could not be had a memory error.
store_merge <- function(inputs, output, first, sets, dir, call) {
  status <- tryCatch(
    .Call(C_orvik_store_merge, inputs, output, first$kind, first$k, sets,
          first$fingerprint, first$shards),
    error = function(e) {
      if (!allocation_failure(e)) stop(e)
      abort_merge_memory(dir, NA_real_, call)
    })
  if (is.null(status)) return(invisible())
  if (identical(attr(status, "status"), store_status("memory"))) {
    abort_merge_memory(dir, attr(status, "needed"), call)
  }
  abort_file("Cannot merge the shard files in {.path {dir}}: {status}.", call = call)
}

abort_merge_memory <- function(dir, needed, call) {
  hint <- "The merge reads a block of every file at once, whatever their size: free memory, or run it where the process may have more ({.code ulimit -v})."
  if (!is.na(needed)) {
    abort_needs_memory("The merge of the shard files in {.path {dir}}", needed, call, hint = hint)
  }
  memory <- machine_memory()
  abort_memory(c(
    "The merge of the shard files in {.path {dir}} ran out of memory.",
    x = "The machine has {format_bytes(memory$available)} ({memory$limit}).",
    i = hint
  ), call = call)
}

# The rows files of the sweep whose shard header is `first`, in shard
# order; character() when it kept none. Refuses a directory where some are
# partial or missing (or, with verify, damaged).
shard_rows_files <- function(dir, first, rows = NA, verify = TRUE, call = rlang::caller_env()) {
  files <- list.files(dir, pattern = store_rows_pattern(first$kind), full.names = TRUE)
  infos <- lapply(files, store_rows_info, verify = verify)
  bad <- vapply(infos, function(i) i$status != 0L, logical(1))
  if (any(bad)) {
    reasons <- vapply(infos[bad], `[[`, character(1), "message")
    abort_file(c("{sum(bad)} rows file{?s} in {.path {dir}} {?is/are} not complete.",
                  stats::setNames(paste0(basename(files[bad]), ": ", reasons),
                                  rep("x", sum(bad))),
                  i = "Run the same sweep with the same {.arg dir} again to redo them."),
                call = call)
  }
  mine <- vapply(infos, function(i) identical(i$fingerprint, first$fingerprint), logical(1))
  if (is.na(rows)) rows <- any(mine)
  if (!rows) return(character())
  files <- files[mine]
  seen <- vapply(infos[mine], `[[`, integer(1), "shard")
  check_shards_present(seen, first$shards, "The rows files in {.path {dir}}", abort_file,
                       hint = "Run the same sweep with the same {.arg dir} again to redo those shards.",
                       call = call)
  files[order(seen)]
}
