# A sweep's directory: which sweep it holds, which of its files belong to
# that sweep, and the locks that keep processes apart.
#
# Invariants:
#  - a directory holds one sweep: its manifest (orvik-sweep.dcf) names the
#    sweep's fingerprint, kind, k, graph size and shards; a run of another
#    sweep is refused before any work unless it asks to overwrite, which
#    removes that sweep's files alone (store names, their temporaries and
#    merge passes; never other files, never lock files);
#  - every name is literal or matched against a fixed pattern after the
#    directory is listed: a user's path is never a pattern;
#  - a shard file counts only under the one name the package gives its
#    shard, with the shard, shards and kind of its header equal to the
#    name's; other files are ignored with a note, never counted;
#  - one lock file per shard, one for the merge and one for the directory
#    (flock, dropped by the system when a process dies; the file exists
#    while its lock is held, or is a dead holder's leftover): a second process
#    on the same shard or merge waits, shards of one sweep are written by
#    different processes at once, and stale temporaries are removed only
#    under their lock, where no live writer can own them.
#
# Lock files and the manifest are read and written by the library
# (src/orvik_store_lock.cpp): no link is followed and no FIFO waited on.

store_manifest_name <- "orvik-sweep.dcf"

store_dir_lock_name <- ".orvik-dir.lock"

# The lock of a shard (both its files) or of the merge.
store_shard_lock_name <- function(kind, shard, shards) {
  sprintf(".%s-shard-%05d-of-%05d.lock", kind, as.integer(shard), as.integer(shards))
}

store_merge_lock_name <- function(kind) sprintf(".%s-merged.lock", kind)

store_lock_pattern <- "^\\.(delta|nabla)-(shard-[0-9]+-of-[0-9]+|merged)\\.lock$"

# What the library appends to a final name for its temporary file.
store_temp_suffix_pattern <- "\\.tmp-[0-9]+-[0-9a-f]{16}$"

store_final_pattern <- "^(delta|nabla)-(shard-[0-9]+-of-[0-9]+\\.orv[hmsd]|merged\\.orv[hsd])$"

store_pass_pattern <- "^\\.(delta|nabla)-merge-[0-9]+-pass-[0-9]+-[0-9]+\\.orvh\\.part$"

dir_entries <- function(dir) {
  list.files(dir, all.files = TRUE, no.. = TRUE, include.dirs = TRUE)
}

# The temporaries in dir of the final names given (basenames), matched
# literally: never a glob of a path.
store_temporaries <- function(dir, finals, entries = dir_entries(dir)) {
  temps <- entries[grepl(store_temp_suffix_pattern, entries)]
  bases <- sub(store_temp_suffix_pattern, "", temps)
  file.path(dir, temps[bases %in% finals])
}

remove_files <- function(paths) {
  if (length(paths)) unlink(paths, force = TRUE)
  invisible()
}

# ---------------------------------------------------------------- locks

lock_wait_limit <- function() {
  internal_number_option("orvik.graph.lock_timeout", Inf, min = 0)
}

# Takes the lock at path, waiting (interruptibly) while another process
# holds it: the caller drops it with store_unlock(). `what` says what the
# lock guards, for the messages (formatted text, used as it is).
store_lock <- function(path, what, call) {
  limit <- lock_wait_limit()
  started <- Sys.time()
  told <- FALSE
  repeat {
    got <- .Call(C_orvik_store_lock, path)
    # Where the system has no flock the library grants every lock (NULL).
    if (got$status == 0L && !got$busy) return(got$lock)
    if (!got$busy) {
      abort_file(c("Cannot lock {what}: {.path {path}} {store_fault_words(got$status, got$message)}.",
                   i = "Lock files are plain files the package makes; remove whatever is at that name."),
                 call = call)
    }
    holder <- if (is.na(got$holder)) "another process" else paste("process", got$holder)
    waited <- as.double(difftime(Sys.time(), started, units = "secs"))
    if (waited >= limit) {
      abort_locked(c("{holder} is working on {what}.",
                     i = "Wait until it ends, or give this sweep another {.arg dir}."),
                   call = call)
    }
    if (!told) {
      cli::cli_inform("Waiting for {holder}, which is working on {what}.",
                      class = "orvik_message_waiting")
      told <- TRUE
    }
    Sys.sleep(min(0.2, max(0.01, limit - waited)))
  }
}

store_unlock <- function(lock) {
  if (!is.null(lock)) .Call(C_orvik_store_unlock, lock)
  invisible()
}

# ------------------------------------------------------------- manifest

# The manifest's fields of a sweep, as text.
sweep_manifest <- function(kind, k, input, opts, shards, fingerprint) {
  c(Fingerprint = fingerprint, Kind = kind, K = as.character(k),
    Vertices = as.character(input$n), Edges = as.character(length(input$from0)),
    Shards = as.character(shards), Samples = as.character(opts$n_samples),
    Multisets = if (isTRUE(opts$keep_multisets)) "yes" else "no",
    # Only a sweep with digests says so: other manifests read as before.
    Classes = if (isTRUE(opts$classes)) "yes",
    # a sweep over chosen vertices only: how many, and the first few
    Candidates = if (!is.null(opts$vids)) manifest_candidates(input, opts$vids),
    Written = format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"),
    Process = paste(Sys.info()[["nodename"]], Sys.getpid()))
}

manifest_candidates <- function(input, vids, show = 8L) {
  labels <- vertex_labels(input, utils::head(vids, show))
  sprintf("%d (%s%s)", length(vids), paste(labels, collapse = ", "),
          if (length(vids) > show) ", ..." else "")
}

write_manifest <- function(dir, fields, call) {
  text <- paste0(paste0(names(fields), ": ", fields, collapse = "\n"), "\n")
  fault <- .Call(C_orvik_store_text_write, file.path(dir, store_manifest_name), text)
  if (!is.null(fault)) {
    abort_file("Cannot write {.path {file.path(dir, store_manifest_name)}}: {fault}.", call = call)
  }
  invisible()
}

# The manifest's fields, NULL when there is none; a manifest that cannot
# be read or names no sweep gives a Fingerprint of NA.
read_manifest <- function(dir) {
  path <- file.path(dir, store_manifest_name)
  # A dangling link is there (and refused) though file.exists() says not.
  link <- Sys.readlink(path)
  if (!file.exists(path) && (is.na(link) || !nzchar(link))) return(NULL)
  got <- .Call(C_orvik_store_text_read, path)
  lines <- if (got$status == 0L) strsplit(got$text, "\n", fixed = TRUE)[[1L]] else character()
  lines <- lines[grepl("^[A-Za-z]+: ", lines)]
  fields <- stats::setNames(sub("^[A-Za-z]+: ", "", lines), sub(": .*$", "", lines))
  if (!grepl("^[0-9a-f]{32}$", fields["Fingerprint"] %|% "")) fields["Fingerprint"] <- NA
  fields
}

`%|%` <- function(x, y) if (is.null(x) || length(x) == 0L || is.na(x)) y else x

# ---------------------------------------------------------- what is there

# The store files in dir by name, with their headers: one row per final
# name (histogram, rows or merged file).
store_dir_files <- function(dir, entries = dir_entries(dir)) {
  names <- entries[grepl(store_final_pattern, entries)]
  infos <- lapply(names, function(n) {
    reader <- if (endsWith(n, ".orvm")) store_rows_info else
      if (endsWith(n, ".orvs")) summary_info else
      if (endsWith(n, ".orvd")) store_digest_info else store_info
    reader(file.path(dir, n), FALSE)
  })
  list(names = names, infos = infos)
}

# A description of the sweep in dir other than `fingerprint`, or NULL when
# dir holds no other: the manifest's, or (for a directory without one)
# what the files' headers say.
other_sweep_in_dir <- function(dir, fingerprint) {
  manifest <- read_manifest(dir)
  if (!is.null(manifest)) {
    if (identical(unname(manifest["Fingerprint"]), fingerprint)) return(NULL)
    return(describe_manifest(manifest, dir))
  }
  # Files whose header cannot be read are no sweep's: a run replaces them
  # under its own names, and the merge leaves out the others.
  files <- store_dir_files(dir)
  prints <- vapply(files$infos, function(i) i$fingerprint %|% NA_character_, character(1))
  other <- which(!is.na(prints) & prints != fingerprint)
  if (length(other) == 0L) return(NULL)
  other <- other[[1L]]
  info <- files$infos[[other]]
  when <- format(file.mtime(file.path(dir, files$names[[other]])), "%Y-%m-%d %H:%M:%S %Z")
  sprintf("a %s sweep, k = %d, %d shard%s (files written %s)",
          sweep_kind(info$kind)$label, info$k, info$shards,
          if (info$shards == 1L) "" else "s", when)
}

describe_manifest <- function(m, dir) {
  if (is.na(m["Fingerprint"]) || !m["Kind"] %in% sweep_kind_names()) {
    return(sprintf("a file %s the package cannot read", store_manifest_name))
  }
  sprintf("a %s sweep, k = %s, of a graph of %s vertices and %s edges%s, %s shard%s, written %s by %s",
          sweep_kind(m[["Kind"]])$label, m["K"], m["Vertices"], m["Edges"],
          if (is.na(m["Candidates"])) "" else paste0(" over the candidates ", m[["Candidates"]]),
          m["Shards"], if (identical(unname(m["Shards"]), "1")) "" else "s", m["Written"],
          m["Process"])
}

# The shards (1-based) of the sweep `fingerprint` whose files in dir are
# not all complete: a histogram file, with keep_multisets a rows file, with
# summaries a summary file and with classes a digest file, each complete
# (checksum included) with this sweep's fingerprint, shard and shards. All
# of them for a directory that is not there.
store_missing_shards <- function(dir, kind, opts, shards, fingerprint) {
  if (!dir.exists(dir)) return(seq_len(shards))
  rows <- isTRUE(opts$keep_multisets)
  summaries <- isTRUE(opts$summaries)
  classes <- isTRUE(opts$classes)
  complete <- vapply(seq_len(shards), function(s) {
    store_done(file.path(dir, store_shard_name(kind, s, shards)), fingerprint, s, shards) &&
      (!rows || store_done(file.path(dir, store_rows_name(kind, s, shards)), fingerprint, s,
                           shards, reader = store_rows_info)) &&
      (!summaries || summary_done(file.path(dir, store_summary_name(kind, s, shards)),
                                  fingerprint, s, shards)) &&
      (!classes || store_done(file.path(dir, store_digest_name(kind, s, shards)), fingerprint,
                              s, shards, reader = store_digest_info))
  }, logical(1))
  which(!complete)
}

# What a run of shard s reports when its files were found complete.
store_shard_done_entry <- function(dir, kind, opts, shard, shards) {
  list(shard = shard, path = file.path(dir, store_shard_name(kind, shard, shards)),
       rows_path = if (isTRUE(opts$keep_multisets)) file.path(dir, store_rows_name(kind, shard, shards)),
       digest_path = if (isTRUE(opts$classes)) file.path(dir, store_digest_name(kind, shard, shards)),
       skipped = TRUE)
}

# Makes dir the sweep's, under the directory's lock: refuses a directory
# that holds another sweep (or, with overwrite, removes that sweep's files
# first) and writes the manifest when it is not already this sweep's.
claim_dir <- function(dir, manifest, overwrite, call) {
  lock <- store_lock(file.path(dir, store_dir_lock_name),
                     sprintf("the directory '%s'", dir), call)
  on.exit(store_unlock(lock), add = TRUE)
  fingerprint <- manifest[["Fingerprint"]]
  other <- other_sweep_in_dir(dir, fingerprint)
  if (!is.null(other)) {
    if (!isTRUE(overwrite)) {
      abort_dir_taken(c("{.path {dir}} holds another sweep: {other}.",
                        i = "Give this sweep another {.arg dir}, or use {.code overwrite = TRUE} to remove that sweep's files (and only those)."),
                      call = call)
    }
    remove_other_sweep(dir, fingerprint, call)
  }
  current <- read_manifest(dir)
  if (is.null(current) || !identical(unname(current["Fingerprint"]), fingerprint)) {
    write_manifest(dir, manifest, call)
  }
  invisible(dir)
}

# Removes every store file in dir that is not of `fingerprint`, with the
# temporaries and merge passes, once no process holds a shard or merge
# lock there.
remove_other_sweep <- function(dir, fingerprint, call) {
  entries <- dir_entries(dir)
  locks <- list()
  on.exit(for (l in locks) store_unlock(l), add = TRUE)
  for (name in entries[grepl(store_lock_pattern, entries)]) {
    got <- .Call(C_orvik_store_lock, file.path(dir, name))
    if (is.null(got$lock) && isTRUE(got$busy)) {
      holder <- if (is.na(got$holder)) "Another process" else paste("Process", got$holder)
      abort_locked(c("{holder} is still writing the sweep {.path {dir}} holds; it is not removed.",
                     i = "Wait until it ends, or give this sweep another {.arg dir}."),
                   call = call)
    }
    locks <- c(locks, list(got$lock))
  }
  files <- store_dir_files(dir, entries)
  prints <- vapply(files$infos, function(i) i$fingerprint %|% NA_character_, character(1))
  finals <- files$names[!prints %in% fingerprint]
  temps <- entries[grepl(store_temp_suffix_pattern, entries)]
  stale <- temps[grepl(store_final_pattern, sub(store_temp_suffix_pattern, "", temps)) |
                   grepl(store_pass_pattern, sub(store_temp_suffix_pattern, "", temps))]
  passes <- entries[grepl(store_pass_pattern, entries)]
  remove_files(file.path(dir, c(finals, stale, passes)))
}
