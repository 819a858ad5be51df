# Classes of interchangeable sets: the digests a sweep keeps of its sets
# (classes = TRUE), grouped by orvik_classes(), and the vertex classes of a
# graph (orvik_vertex_classes()). Also the digests' way through shards and
# directories: pieces, their combination, and digest files (.orvd) beside a
# shard's histogram file and merged beside the merged one.
#
# Invariants:
#  - a sweep's digests are list(set, digest): set the 1-based enumeration
#    indices of the processed sets, ascending, digest a raw matrix with 16
#    rows, column i the digest of set[i]; the same bytes at any thread
#    count, shard count or worker layout, in memory and on disk;
#  - a class is a set of sets with one digest; where kept rows are at hand
#    every class is confirmed by comparing its members' sorted rows, and a
#    class whose rows differ (two multisets with one digest) is split, with
#    a warning;
#  - class numbers follow the first member in enumeration order, so they
#    depend on the digests alone.

#' Classes of interchangeable sets
#'
#' Groups the deletion sets (Delta) or tuples (Nabla) of a sweep run with
#' `classes = TRUE` by the multiset of edge values each leaves: two sets are
#' in one class when their fitted edges have the same values, counted with
#' their multiplicities and compared by their bits (`-0` and `+0` apart).
#' For `k = 1` the sets are single vertices, and the classes are classes of
#' vertices.
#'
#' What a class means: an automorphism of the graph that maps one set onto
#' another gives both sets the same multiset of values, so sets that are
#' interchangeable under the graph's symmetries always share a class. The
#' converse does not hold: equal multisets are necessary for such an
#' automorphism, not sufficient, and a class may join sets that no symmetry
#' relates (on regular graphs, for instance).
#'
#' The sweep keeps one 128-bit digest per set (24 bytes with its index, in
#' memory or in the sweep's `.orvd` files), not its values. Two different
#' multisets share a digest with probability about 2^-128; among 10^9 sets,
#' the chance that any two do is about 10^-21. Where the sweep kept its rows
#' (`keep_multisets = TRUE`, in memory or on disk), every class is
#' confirmed by comparing its members' sorted rows, and a class whose rows
#' differ is split, with a warning of class
#' `orvik_warning_digest_collision`.
#'
#' @param x An `orvik_sweep`, or an [orvik_sweep_file], run with
#'   `classes = TRUE`.
#' @param singletons Also list the sets that are alone in their class.
#' @return A data frame with one row per member, ordered by class and then
#'   by set: `class` (integer, numbered from 1 in the order of each class's
#'   first set), `size` (integer, members of the class), `set` (double,
#'   the set's 1-based number in enumeration order, as in
#'   [orvik_sweep_sets()]), `vertices` (the set's vertex names, or ids
#'   when the graph has no names: a character or integer column for
#'   `k = 1`, a list column of `k` names per set otherwise; left out for a
#'   file-backed result opened from its files, which does not carry its
#'   graph) and `confirmed` (`TRUE` when the class was checked against kept
#'   rows, `NA` when no rows were kept). One row per member keeps the frame
#'   tidy: `split(d$set, d$class)` gives the classes as a list, and dplyr's
#'   `group_by(class)` works on it directly.
#' @seealso [orvik_vertex_classes()] for the vertices of a graph at once.
#' @export
#' @examples
#' d <- orvik_delta(karate, k = 1, classes = TRUE)
#' head(orvik_classes(d))
#'
#' # pairs of vertices whose deletion leaves the same values
#' d2 <- orvik_delta(kite, k = 2, classes = TRUE, keep_multisets = TRUE)
#' orvik_classes(d2)
orvik_classes <- function(x, singletons = FALSE) {
  call <- rlang::current_env()
  singletons <- check_flag(singletons, "singletons", call)
  digests <- sweep_digests(x, call)
  ids <- .Call(C_orvik_digest_classes, digests$digest)
  confirmed <- NA
  rows <- class_rows_of(x, digests$set, call)
  if (!is.null(rows)) {
    split_ids <- .Call(C_orvik_rows_classes, rows$matrix, rows$row, ids)
    if (max(c(0L, split_ids)) != max(c(0L, ids))) {
      cli::cli_warn(c(
        "{max(split_ids) - max(ids)} class{?es} held sets whose values differ, and {?was/were} split.",
        i = "Their digests agreed by chance (about 2^-128 per pair of sets)."
      ), class = c("orvik_warning_digest_collision", "orvik_warning"), call = call)
    }
    ids <- split_ids
    confirmed <- TRUE
  }
  classes_frame(x, digests$set, ids, singletons, confirmed)
}

#' Classes of interchangeable vertices
#'
#' Which vertices of a graph are alike: a Delta sweep (or a Nabla sweep)
#' with `k = 1` and `classes = TRUE`, grouped by [orvik_classes()]. Two
#' vertices share a class when deleting either one (Delta), or singling
#' either one out (Nabla), leaves the same multiset of edge values; every
#' automorphism orbit of the graph lies inside one class (see
#' [orvik_classes()] for what a class does and does not tell).
#'
#' @inheritParams orvik_delta
#' @param kind `"delta"` or `"nabla"`.
#' @param singletons Also list the vertices that are alone in their class.
#' @param confirm Keep the sweep's rows (one per vertex) and confirm every
#'   class against them.
#' @param ... Passed on to [orvik_delta()] or [orvik_nabla()] (e.g.
#'   `variant`, `max_iter`, `parallel`).
#' @return The data frame of [orvik_classes()], one row per vertex.
#' @export
#' @examples
#' orvik_vertex_classes(kite)
#' if (requireNamespace("igraph", quietly = TRUE)) {
#'   orvik_vertex_classes(igraph::make_ring(6))
#' }
orvik_vertex_classes <- function(x, ..., kind = c("delta", "nabla"), singletons = FALSE,
                                 confirm = TRUE) {
  call <- rlang::current_env()
  kind <- rlang::arg_match(kind)
  confirm <- check_flag(confirm, "confirm", call)
  sweep <- if (kind == "delta") orvik_delta else orvik_nabla
  s <- sweep(x, k = 1L, ..., classes = TRUE, keep_multisets = confirm, histogram = FALSE)
  orvik_classes(s, singletons = singletons)
}

# The digests of a sweep, in memory or in its merged digest file.
sweep_digests <- function(x, call) {
  if (inherits(x, "orvik_sweep_file")) {
    if (is.null(x$digest_file)) {
      abort_argument(c("This sweep kept no digests on disk.",
                       i = "Run it with {.code classes = TRUE}."), call = call)
    }
    return(read_digest_files(x$digest_file, call, x$fingerprint))
  }
  if (!inherits(x, "orvik_sweep")) {
    abort_argument("{.arg x} must be an {.cls orvik_sweep} or {.cls orvik_sweep_file}, not {.obj_type_friendly {x}}.",
                   call = call)
  }
  if (is.null(x$digests)) {
    abort_argument(c("This sweep kept no digests of its sets.",
                     i = "Run it with {.code classes = TRUE}."), call = call)
  }
  x$digests
}

# The kept rows of the sets `sets` as list(matrix, row): row[i] the row of
# sets[i] in matrix. NULL when the sweep kept none (or, on disk, when they
# would not fit in one R matrix).
class_rows_of <- function(x, sets, call) {
  if (inherits(x, "orvik_sweep_file")) {
    if (!length(x$rows_files) || length(sets) == 0L ||
        x$sets * x$m > matrix_value_limit()) return(NULL)
    return(list(matrix = as.matrix(x), row = as.integer(sets)))
  }
  if (is.null(x$multisets)) return(NULL)
  # A sampled sweep may keep only its drawn rows, with their sets named.
  index <- x$set_index
  row <- if (is.null(index)) sets else match(sets, index)
  if (anyNA(row)) return(NULL)
  list(matrix = x$multisets, row = as.integer(row))
}

# The tidy frame of classes: members ordered by class, then set.
classes_frame <- function(x, sets, ids, singletons, confirmed) {
  size <- tabulate(ids, nbins = max(c(0L, ids)))
  keep <- if (singletons) rep(TRUE, length(ids)) else size[ids] > 1L
  kept_ids <- ids[keep]
  # Renumbered over the classes listed, still by first member.
  renumbered <- match(kept_ids, unique(kept_ids))
  order <- order(renumbered, sets[keep])
  set <- sets[keep][order]
  out <- data.frame(class = renumbered[order], size = size[kept_ids][order], set = set)
  vertices <- class_vertices(x, set)
  if (!is.null(vertices)) out$vertices <- vertices
  out$confirmed <- rep(confirmed, nrow(out))
  rownames(out) <- NULL
  out
}

# The vertices of each set: a vector for k = 1, a list of k for k >= 2;
# NULL when the result does not carry its graph.
class_vertices <- function(x, set) {
  if (inherits(x, "orvik_sweep_file") && is.null(x$input)) return(NULL)
  if (x$k == 0L) return(NULL)
  ids <- if (length(set)) orvik_sweep_sets(x, rows = set) else
    matrix(integer(), 0L, x$k)
  if (x$k == 1L) return(ids[, 1L])
  lapply(seq_len(nrow(ids)), function(i) ids[i, ])
}

# ------------------------------------------------------------ pieces

no_digests <- function() list(set = double(), digest = matrix(raw(), 16L, 0L))

# A routine's digests as a sweep keeps them, NULL when it kept none.
routine_digests <- function(res) {
  if (is.null(res[["digests"]])) return(NULL)
  list(set = res[["digest_sets"]], digest = res[["digests"]])
}

# The digests of several pieces (shards) as one, ordered by set: each
# piece holds its own stride class, so their sets never meet.
combine_digests <- function(parts) {
  parts <- Filter(Negate(is.null), parts)
  if (!length(parts)) return(NULL)
  if (length(parts) == 1L) return(parts[[1L]])
  set <- unlist(lapply(parts, `[[`, "set"), use.names = FALSE)
  digest <- do.call(cbind, lapply(parts, `[[`, "digest"))
  order <- order(set)
  list(set = set[order], digest = digest[, order, drop = FALSE])
}

# ------------------------------------------------------------ files

store_digest_name <- function(kind, shard, shards) {
  sprintf("%s-shard-%05d-of-%05d.orvd", kind, as.integer(shard), as.integer(shards))
}

store_merged_digest_name <- function(kind) sprintf("%s-merged.orvd", kind)

# A digest file's sweep fields as store_done() reads them, or
# list(status, message); a verified read of the whole file.
store_digest_info <- function(path, verify = TRUE) {
  got <- .Call(C_orvik_digest_read, path)
  if (is.character(got)) return(list(status = attr(got, "status"), message = as.character(got)))
  list(status = 0L, fingerprint = got$fingerprint, shard = got$shard, shards = got$shards,
       kind = got$kind, k = got$k, n_sets = got$n_sets)
}

# Writes a shard's digests (a piece's) to path; NULL, or what went wrong.
write_shard_digests <- function(digests, path, kind, k, shard, shards, n_sets, fingerprint) {
  if (is.null(digests)) digests <- no_digests()
  fault <- .Call(C_orvik_digest_write, path, as.double(digests$set - 1), digests$digest, kind,
                 as.integer(k), as.integer(shard), as.integer(shards), as.double(n_sets),
                 fingerprint)
  if (is.null(fault)) NULL else as.character(fault)
}

# Reads digest files (the merged one, or a sweep's shard files) as the
# sweep's digests; files of another sweep than `fingerprint` are refused.
read_digest_files <- function(paths, call, fingerprint = NULL) {
  got <- .Call(C_orvik_digest_read, paths)
  if (is.character(got)) {
    abort_file("{.path {paths[[1L]]}}: {as.character(got)}.", call = call)
  }
  if (!is.null(fingerprint) && !identical(got$fingerprint, fingerprint)) {
    abort_file_changed(c("{.path {paths[[1L]]}} holds the digests of another sweep.",
                         i = "Run the sweep again with {.code classes = TRUE}."), call = call)
  }
  list(set = got$sets + 1, digest = got$digests)
}

# The digest file beside a sweep's histogram file: the merged one for a
# merged file, the shard's own for a shard's; NULL when there is none of
# the same sweep.
own_digest_file <- function(dir, x) {
  shard <- if (x$shard == 0L) 0L else x$shard
  path <- file.path(dir, if (shard == 0L) store_merged_digest_name(x$kind) else
    store_digest_name(x$kind, x$shard, x$shards))
  if (!file.exists(path)) return(NULL)
  if (store_done(path, x$fingerprint, shard, x$shards, reader = store_digest_info)) path
}

# Merges the shards' digest files of a directory into its merged digest
# file (unless a complete one of the sweep is there); its path.
merge_dir_digests <- function(dir, first, sets, call) {
  files <- file.path(dir, store_digest_name(first$kind, seq_len(first$shards), first$shards))
  merged <- file.path(dir, store_merged_digest_name(first$kind))
  if (store_done(merged, first$fingerprint, 0L, first$shards, reader = store_digest_info)) {
    return(merged)
  }
  missing <- !vapply(seq_along(files), function(s) {
    store_done(files[[s]], first$fingerprint, s, first$shards, reader = store_digest_info)
  }, logical(1))
  if (any(missing)) {
    abort_file(c("The digest files of {.path {dir}} are incomplete: {sum(missing)} of {first$shards} missing or damaged.",
                 i = "Run the sweep again with {.code classes = TRUE}: it redoes those shards."),
               call = call)
  }
  # The digest files know the number of sets even where no shard drew one.
  sets <- store_digest_info(files[[1L]])$n_sets
  fault <- .Call(C_orvik_digest_merge, files, merged, first$kind, as.integer(first$k),
                 as.integer(first$shards), as.double(sets), first$fingerprint)
  if (!is.null(fault)) abort_file("Cannot write {.path {merged}}: {as.character(fault)}.", call = call)
  merged
}
