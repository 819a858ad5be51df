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
# files, when it kept rows (rows = NA: as the directory's manifest says,
# or when any of the sweep's rows files is there), checked and referred
# to. The sweep is the one the manifest names (or, in a directory without
# one, the one the shard files' headers name); only the files under its
# shards' names are read, so files of anything else there cannot stop it.
merge_shard_dir <- function(dir, kind = NULL, fingerprint = NULL, rows = NA,
                            verify_rows = TRUE, call = rlang::caller_env(), classes = NA) {
  entries <- dir_entries(dir)
  sweep <- dir_sweep_identity(dir, entries, kind, fingerprint, call)
  if (is.na(rows) && !is.null(sweep$multisets)) rows <- sweep$multisets
  if (is.na(classes)) classes <- isTRUE(sweep$classes)
  shard_names <- store_shard_name(sweep$kind, seq_len(sweep$shards), sweep$shards)
  infos <- check_sweep_files(dir, entries, shard_names, sweep, store_info, "shard", call)
  note_ignored_files(dir, entries, shard_names, sweep)
  files <- file.path(dir, shard_names)
  first <- infos[[1L]]
  sets <- unique(stats::na.omit(vapply(infos, `[[`, numeric(1), "n_sets")))
  if (length(sets) > 1L) {
    abort_file("The shards disagree on the number of sets ({sets}).", call = call)
  }
  sets <- if (length(sets)) sets else NA_real_
  merged <- file.path(dir, store_merged_name(first$kind))
  merge_once(dir, files, merged, first, sets, entries, call)
  rows_files <- shard_rows_files(dir, first, rows, verify_rows, call, entries = entries)
  result <- new_orvik_sweep_file(merged, files, call, rows_files)
  result$summary_path <- merge_summary_dir(dir, first, sets, call)
  if (classes) result$digest_file <- merge_dir_digests(dir, first, sets, call)
  result
}

# The merge under the directory's merge lock: a second process merging
# the same sweep waits and then finds the merged file complete. Under the
# lock every temporary of the merged file and every pass file of the kind
# is a killed merge's leftover, and goes.
merge_once <- function(dir, files, merged, first, sets, entries, call) {
  lock <- store_lock(file.path(dir, store_merge_lock_name(first$kind)),
                     sprintf("the merge in '%s'", dir), call)
  on.exit(store_unlock(lock), add = TRUE)
  entries <- dir_entries(dir)
  bases <- sub(store_temp_suffix_pattern, "", entries)
  temporary <- grepl(store_temp_suffix_pattern, entries)
  pass <- grepl(store_pass_pattern, bases) & startsWith(bases, paste0(".", first$kind, "-"))
  leftovers <- entries[pass | (temporary & bases == basename(merged))]
  remove_files(file.path(dir, leftovers))
  if (!store_done(merged, first$fingerprint, 0L, first$shards)) {
    merge_in_passes(files, merged, first, sets, call)
  }
  invisible()
}

# kind, fingerprint, shards and (when known) whether rows were kept of the
# sweep dir holds: from the manifest, else from the headers of the files
# under shard names.
dir_sweep_identity <- function(dir, entries, kind, fingerprint, call) {
  manifest <- read_manifest(dir)
  if (!is.null(manifest) && !is.na(manifest["Fingerprint"]) &&
      (is.null(fingerprint) || identical(unname(manifest["Fingerprint"]), fingerprint))) {
    return(list(kind = manifest[["Kind"]], fingerprint = manifest[["Fingerprint"]],
                shards = as.integer(manifest[["Shards"]]),
                multisets = identical(unname(manifest["Multisets"]), "yes"),
                classes = identical(unname(manifest["Classes"]), "yes")))
  }
  named <- parse_shard_names(entries)
  if (!is.null(kind)) named <- named[named$kind == kind, , drop = FALSE]
  if (nrow(named) == 0L) abort_file("No shard files in {.path {dir}}.", call = call)
  infos <- lapply(file.path(dir, named$name), store_info, verify = FALSE)
  good <- vapply(seq_along(infos), function(i) header_matches_name(infos[[i]], named[i, ]),
                 logical(1))
  prints <- vapply(infos[good], `[[`, character(1), "fingerprint")
  if (!is.null(fingerprint)) prints <- prints[prints == fingerprint]
  if (length(unique(prints)) > 1L) {
    abort_file(c("{.path {dir}} holds shards of {length(unique(prints))} different sweeps.",
                 i = "Give every sweep its own directory."), call = call)
  }
  if (length(prints) == 0L) {
    bad <- !good
    if (any(bad)) {
      reasons <- vapply(infos[bad], function(i) i$message %|% "another shard's header",
                        character(1))
      abort_file(c("{sum(bad)} shard file{?s} in {.path {dir}} {?is/are} not complete.",
                   stats::setNames(paste0(named$name[bad], ": ", reasons), rep("x", sum(bad))),
                   i = "Run the same sweep with the same {.arg dir} again to redo them."),
                 call = call)
    }
    abort_file("No shard files of this sweep in {.path {dir}}.", call = call)
  }
  first <- infos[good][prints == prints[[1L]]][[1L]]
  list(kind = first$kind, fingerprint = first$fingerprint, shards = first$shards,
       multisets = NULL)
}

# The shard files' names in entries that are the names the package gives:
# kind, shard, shards and name. A name with other digits ("-1-of-2") is
# not one.
parse_shard_names <- function(entries, ext = "orvh") {
  pattern <- sprintf("^(delta|nabla)-shard-([0-9]+)-of-([0-9]+)\\.%s$", ext)
  names <- entries[grepl(pattern, entries)]
  parts <- regmatches(names, regexec(pattern, names))
  out <- data.frame(
    name = names,
    kind = vapply(parts, `[[`, character(1), 2L),
    shard = suppressWarnings(as.integer(vapply(parts, `[[`, character(1), 3L))),
    shards = suppressWarnings(as.integer(vapply(parts, `[[`, character(1), 4L))),
    stringsAsFactors = FALSE)
  canonical <- !is.na(out$shard) & !is.na(out$shards) &
    out$name == sprintf("%s-shard-%05d-of-%05d.%s", out$kind, out$shard, out$shards, ext)
  out[canonical, , drop = FALSE]
}

# Whether a complete file's header is the shard its name gives.
header_matches_name <- function(info, named) {
  info$status == 0L && identical(info$kind, named$kind) && info$shard == named$shard &&
    info$shards == named$shards
}

# The headers of the sweep's files under `names` (one per shard, in shard
# order), refusing the sweep when one is absent, not complete, another
# shard's or another sweep's.
check_sweep_files <- function(dir, entries, names, sweep, reader, what, call,
                              verify = FALSE, hint = NULL) {
  present <- names %in% entries
  infos <- lapply(file.path(dir, names), function(p) {
    if (file.exists(p) || !is.na(Sys.readlink(p))) reader(p, verify = verify) else NULL
  })
  reasons <- vapply(seq_along(infos), function(s) {
    i <- infos[[s]]
    if (is.null(i)) return(NA_character_)
    if (i$status != 0L) return(store_fault_words(i$status, i$message))
    if (!identical(i$kind, sweep$kind) || i$shard != s || i$shards != sweep$shards) {
      return(sprintf("its header says %s shard %d of %d", i$kind, i$shard, i$shards))
    }
    if (!identical(i$fingerprint, sweep$fingerprint)) return("holds another sweep's shard")
    NA_character_
  }, character(1))
  bad <- !is.na(reasons)
  if (any(bad)) {
    abort_file(c("{sum(bad)} {what} file{?s} in {.path {dir}} {?is/are} not complete or not this sweep's.",
                 stats::setNames(paste0(names[bad], ": ", reasons[bad]), rep("x", sum(bad))),
                 i = "Run the same sweep with the same {.arg dir} again to redo them."),
               call = call)
  }
  if (!all(present)) {
    check_shards_present(which(present), length(names),
                         sprintf("The %s files in {.path {dir}}", what), abort_file,
                         hint = hint %||% "Run the same sweep with the same {.arg dir} again to redo those shards.",
                         call = call)
  }
  infos
}

# Says which files under shard names the merge left out.
note_ignored_files <- function(dir, entries, used, sweep) {
  pattern <- "^(delta|nabla)-shard-.*\\.orv[hm]$"
  ignored <- setdiff(entries[grepl(pattern, entries)],
                     c(used, store_rows_name(sweep$kind, seq_len(sweep$shards), sweep$shards)))
  if (length(ignored) == 0L) return(invisible())
  shown <- utils::head(ignored, 10L)
  cli::cli_inform(c(
    "Left out {length(ignored)} file{?s} in {.path {dir}} that {?is/are} not among this sweep's {sweep$shards} shard{?s}:",
    stats::setNames(shown, rep("*", length(shown)))),
    class = "orvik_message_ignored")
}

# How many files one merge may read at once. A merge opens all its inputs
# together, so a job array of more shards than the process may open files
# (ulimit -n, often 1024) is merged in passes; half the limit is left to R
# and its connections. The option is for tests.
merge_fanout <- function() {
  limit <- .Call(C_orvik_open_file_limit)
  fanout <- if (is.na(limit)) 256 else min(256, limit %/% 2)
  as.integer(max(2, internal_number_option("orvik.graph.merge_fanout", fanout, min = 2,
                                             whole = TRUE)))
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
  code <- attr(status, "status")
  if (identical(code, store_status("memory"))) {
    abort_merge_memory(dir, attr(status, "needed"), call)
  }
  # The library removed its temporary file; the caller's exits remove
  # the passes.
  if (identical(code, store_status("stopped"))) rlang::interrupt()
  abort_file(c("Cannot merge the shard files in {.path {dir}}: {store_fault_words(code, status)}.",
               i = store_fault_hint(code)), call = call)
}

# A store status in words, for files a sweep found as they are.
store_fault_words <- function(status, message) {
  if (is.null(status) || is.na(status)) return(message)
  if (identical(status, store_status("not_regular"))) {
    return("is not a regular file (a directory, FIFO, device, socket or link stands at that name)")
  }
  if (identical(status, store_status("descriptors"))) {
    return("cannot be opened: the process has no file descriptor left")
  }
  if (identical(status, store_status("duplicate"))) {
    return("two of the files hold the same shard")
  }
  as.character(message)
}

store_fault_hint <- function(status) {
  if (identical(status, store_status("descriptors"))) {
    return("Raise the limit on open files ({.code ulimit -n}), or close connections this session holds open.")
  }
  if (identical(status, store_status("not_regular"))) {
    return("Remove what stands at that name; the package writes plain files only.")
  }
  NULL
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
# order; character() when it kept none. Only the files under its shards'
# rows names are read; refuses the sweep when one of them is absent,
# partial, another's (or, with verify, damaged).
shard_rows_files <- function(dir, first, rows = NA, verify = TRUE, call = rlang::caller_env(),
                             entries = dir_entries(dir)) {
  names <- store_rows_name(first$kind, seq_len(first$shards), first$shards)
  if (is.na(rows)) {
    present <- names[names %in% entries]
    rows <- any(vapply(file.path(dir, present), function(p) {
      identical(store_rows_info(p, FALSE)$fingerprint, first$fingerprint)
    }, logical(1)))
  }
  if (!rows) return(character())
  check_sweep_files(dir, entries, names, first, store_rows_info, "rows", call, verify = verify)
  file.path(dir, names)
}
