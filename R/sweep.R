# Sweeps: orvik_delta() (delete every k-vertex set, refit) and orvik_nabla()
# (single out every ordered k-tuple by position weights, refit), and their
# result. Whatever ran them -- the serial routines, the parallel ones or the
# sharded driver -- the result is normalised by new_orvik_sweep() into one
# "orvik_sweep":
#   histogram  an "orvik_histogram" data frame, 0 rows when empty, never NULL
#   multisets  NULL (not kept) or a double matrix, one row per deletion set
#              or tuple in enumeration order, one column per source edge
#   total      the number of deletion sets or tuples, a double, counted by
#              the library (R's choose() is not exact)
#   set_index  NULL (not kept) or the 1-based set of every multisets row: all
#              of them, or a sampled sweep's drawn sets, in enumeration order
#   unconverged, max_passes
#              the sets whose fit did not converge within max_iter passes
#              (a double) and the most passes a set took (an integer); NA
#              when not known (shards of older versions)
#   summary    present only with summaries = TRUE: the edges' exact
#              accumulators, then the vertices' (orvik_edge_summary() and
#              orvik_vertex_summary() read them)
# The serial routines lay multisets out one set per row and report the count
# only when multisets are kept; the parallel ones one set per column and
# always report it. Everything below hides that difference. What a sweep may
# ask for and how a run that could not finish is reported is in
# sweep-limits.R; the sets behind the rows in sweep-sets.R.

#' Delta and Nabla sweeps
#'
#' `orvik_delta()` deletes every set of `k` vertices in turn, refits the
#' graph that is left and counts every resulting edge value;
#' `orvik_nabla()` gives every ordered `k`-tuple of distinct vertices
#' distinct position weights (square roots of primes), refits the whole
#' graph and counts its edge values. Both count values exactly: two values
#' share a histogram row only when they are the same double.
#'
#' Deletion sets are enumerated in lexicographic order of their ascending
#' vertex ids, tuples in lexicographic order; row `r` of `multisets` belongs
#' to set `set_index[r]` of them ([orvik_sweep_sets()] lists them): every
#' set in order, or with sampling only the drawn sets, in enumeration order.
#' A Delta row holds `NaN` for the edges of deleted vertices.
#'
#' @section Convergence:
#' Every set is refitted for at most `max_iter` passes. The result counts
#' the sets whose fit did not converge (their last pass still changed a
#' value by `tol` or more, as [orvik_fit()] reports "not converged") in
#' `unconverged`, and the most passes any set took in `max_passes`; `print()`
#' and `summary()` show both. When any set did not converge the sweep warns
#' (class `orvik_warning_not_converged`, with the fields `unconverged`,
#' `max_passes` and `max_iter`): the histogram then holds the values of
#' last passes, not fixed points. Raise `max_iter` and run it again. A sweep
#' with `max_iter = 0` fits nothing: its sets count as not converged, as
#' [orvik_fit()] says, without a warning.
#'
#' The columns of `multisets` are named after the edges as igraph names
#' them, `"from|to"` with vertex names (or 1-based ids), so that for a
#' graph with vertex names `igraph::E(g)[colnames(d$multisets)]` finds
#' them; a repeated pair
#' (parallel edges) gets `"#1"`, `"#2"`, ... on its later copies, so that
#' `as.data.frame()` and `tibble::as_tibble()` keep one column per edge.
#' The rows are named after their sets, the vertices joined by commas in
#' the order of [orvik_sweep_sets()] (`"Andre,Carol"`; `"{}"` for `k = 0`),
#' when there are at most 10,000 of them (the option
#' `orvik.graph.row_names_max` sets another limit): a name costs about 70
#' bytes and a microsecond, so larger matrices keep unnamed rows and
#' [orvik_sweep_sets()] lists the sets of the rows asked for.
#'
#' @inheritParams orvik_fit
#' @param x A graph in any form [orvik_fit()] accepts, or an `orvik_fit`,
#'   `orvik_graph` or `orvik_sweep` made from one.
#' @param k Number of vertices deleted per set (Delta), or tuple length
#'   (Nabla). `k = 0` refits the graph once. A `k` above the number of
#'   vertices gives an empty sweep (no sets), with a warning of class
#'   `orvik_warning_empty_sweep`.
#' @param vids `NULL` for every vertex, or the candidate vertices (vertex
#'   names or 1-based ids, each once): Delta then deletes `k` of the
#'   candidates only and Nabla forms tuples of candidates only, so a sweep
#'   over 50 candidates of a 5,000-vertex graph fits `choose(50, k)` sets,
#'   not `choose(5000, k)`. The rest of the graph stays in every refit.
#'   Candidates are taken in ascending vertex id order, whatever order they
#'   are given in; sets and tuples are enumerated as for the whole sweep,
#'   over the candidates, and each is fitted exactly as there, so a row of
#'   the sweep over candidates is, bit for bit, the whole sweep's row of the
#'   same set or tuple. `total`, the rows, sampling, shards and files all
#'   count the candidates' sets, and digests ([orvik_classes()]) and
#'   summaries ([orvik_edge_summary()]) number them among the candidates,
#'   as [orvik_sweep_sets()] does, which names their vertices.
#'   Every vertex as candidate is the sweep of every vertex (`vids` `NULL`).
#' @param n_samples `0` to fit every set or tuple; otherwise the number of
#'   random draws. Each draw picks one set (or tuple) by its index from the
#'   library's own generator; a set drawn more than once is fitted once, so
#'   between 1 and `n_samples` sets are fitted, and `n_samples` at or above
#'   the number of sets fits them all. The drawn sets depend only on `seed`
#'   and `n_samples` (and on `shards`, which split the draws), never on the
#'   number of threads: a sampled parallel sweep fits exactly the sets of
#'   the serial one and gives the same result byte for byte.
#' @param seed Seed of the library's own sampling generator (R's random
#'   number generator is not used or changed).
#' @param keep_multisets Keep one row of edge values per set or tuple: in
#'   `multisets`, or with `dir` in rows files on disk.
#' @param histogram Collect the histogram of edge values.
#' @param summaries Keep each edge's summary over the sets (how many give it
#'   a value, its smallest and largest value and the first set giving each,
#'   its mean and standard deviation), and the same for each vertex's norm,
#'   accumulated exactly as the sweep runs, with no rows kept; read them
#'   with [orvik_edge_summary()] and [orvik_vertex_summary()]. It costs
#'   about 600 bytes per edge and per vertex, and thread (and per shard
#'   file), and some time per set, so it is off by default.
#' @param classes Keep a 128-bit digest of the values each set or tuple
#'   leaves (24 bytes a set with its index, in memory or with `dir` in a
#'   digest file per shard), for [orvik_classes()]: the sets whose values
#'   are the same multiset, found without keeping the values. Off by
#'   default, as it costs memory in proportion to the sets fitted. The
#'   digests are the same at any thread count, shard count or worker
#'   layout.
#' @param parallel Use several threads (OpenMP). The result is identical to
#'   the serial one, with or without sampling. With `dir` and no `shards`,
#'   the one shard runs with the threads (as [orvik_delta_shard()] does);
#'   `shards` of their own are spread over the workers of the \pkg{future}
#'   plan instead, and are refused with `parallel = TRUE`.
#' @param threads Number of threads when `parallel = TRUE`: `NULL` for the
#'   default of [orvik_threads()], or a whole number from 1 to 1024. Given
#'   without `parallel = TRUE` it warns (class `orvik_warning_threads`) and
#'   the sweep runs serially.
#' @param shards `NULL`, or the number of shards: the sweep runs as that many
#'   stride classes, on the workers of the current \pkg{future} plan when one
#'   is set (in this process otherwise), and their results are merged
#'   exactly; see [orvik_delta_shard()].
#' @section Vertex weights:
#' A sweep with `k >= 1` does not use the graph's vertex weights: a Delta
#' sweep refits every subgraph with all vertex weights 1, and a Nabla sweep
#' gives the tuple's vertices their position weights and every other vertex
#' weight 1. So `vertex_weights` given to such a sweep is an error (class
#' `orvik_error_vertex_weights`) that says so, rather than a weighted sweep
#' that silently equals the unweighted one; weights the graph carries itself
#' (igraph's `V(g)$weight`, a `weight` column of `vertices`, an `orvik_fit`
#' made with vertex weights) are left aside with a note shown once per
#' session (class `orvik_message_vertex_weights`; for an igraph graph or
#' an edge list `vertex_weights = NA` leaves them aside without the note). `k = 0` refits the source graph and uses
#' them, as [orvik_fit()] does.
#'
#' @section Limits and errors:
#' Everything a sweep returns is checked before the first refit. From the
#' set count and the graph the sweep bounds its values (every edge a set
#' keeps, each possibly distinct), its memory, its histogram and rows
#' bytes and, with `dir`, its files; past the memory the process can have,
#' the histogram's array or the file system's free space it is refused at
#' once with the figures and routes that fit (`dir` with a shard count,
#' `n_samples`, `histogram = FALSE`). The bounds assume distinct values:
#' `options(orvik.graph.admission = FALSE)` runs a sweep whose values
#' repeat past them. A kept
#' `multisets` matrix has `m` values per set, or with sampling per drawn set
#' (at most `n_samples` rows); past R's limit of 2^31 - 1 values, or when R
#' cannot allocate it, the sweep stops at once with an error of class
#' `orvik_error_memory` (keep the rows on disk with `dir`, run it shard by
#' shard with [orvik_delta_shard()], each shard keeping only its own rows,
#' or keep no multisets). The matrix is allocated once, in R, and filled in
#' place.
#'
#' The histogram is counted in one array of at most 2^30 - 1 distinct
#' values. A sweep that runs out of memory while counting stops with class
#' `orvik_error_memory`; one with more distinct values than the array holds
#' stops with class `orvik_error_histogram`. Neither ever passes for an
#' empty histogram; the messages say what works in each case (`shards`,
#' `n_samples`, `histogram = FALSE`).
#'
#' @param dir `NULL`, or a directory: each shard writes its histogram to its
#'   own file there as it finishes, the files are merged on disk into one,
#'   and the result is an [orvik_sweep_file] that refers to it (no
#'   histogram is held in memory). With `keep_multisets = TRUE` each shard
#'   also writes its rows, as they are fitted, to a rows file of its own
#'   (no shard holds its rows in memory, and R's matrix limits do not
#'   apply); read any range of them with
#'   [as.matrix()][as.matrix.orvik_sweep_file]. Running the same call
#'   again skips the shards whose files are all complete. Without `shards`,
#'   one shard. A directory holds one sweep, named in its manifest
#'   `orvik-sweep.dcf`: another sweep (another graph, `k`, options or number
#'   of shards) is refused before any work, with an error of class
#'   `orvik_error_dir_taken` that says what the directory holds. A second
#'   process on the same shard or merge waits for the first (a lock file per
#'   shard; the option `orvik.graph.lock_timeout`, in seconds, makes it give
#'   up with an error of class `orvik_error_locked`).
#' @param overwrite With `dir`: `TRUE` removes the files of another sweep
#'   the directory holds (its shard, rows and merged files and their
#'   leftovers, nothing else) instead of refusing to run.
#' @return An object of class `orvik_sweep`, a list with `kind` (`"delta"`
#'   or `"nabla"`), `k`, `histogram` (an [orvik_histogram][orvik_merge_histograms]
#'   data frame with double columns `value` and `count`, ascending by value),
#'   `multisets` (`NULL` or a double matrix with one row per set, or per
#'   drawn set when sampled, and `m` columns), `set_index` (`NULL`, or the
#'   1-based index of the set of each `multisets` row, a double vector),
#'   `total` (number of sets or tuples, a double), `unconverged` (the sets
#'   that did not converge, a double) and `max_passes` (the most passes a set
#'   took), `n`, `m`, `variant`, `summary` (`NULL`, or with
#'   `summaries = TRUE` the edges' and vertices' exact accumulators, which
#'   [orvik_edge_summary()] and [orvik_vertex_summary()] read), the settings
#'   used, and `digests`:
#'   `NULL`, or with `classes = TRUE` a list of `set` (the processed sets'
#'   1-based numbers, ascending) and `digest` (a raw matrix of 16 rows,
#'   column `i` the digest of `set[i]`); a sweep over chosen vertices also
#'   `vids`, its candidates (names, or 1-based ids) in ascending id order.
#'   With `dir`, an [orvik_sweep_file] instead.
#' @seealso [orvik_sweep_sets()], [orvik_merge_histograms()].
#' @export
#' @examples
#' d <- orvik_delta(karate, k = 1)
#' d
#' plot(d)
#'
#' nb <- orvik_nabla(kite, k = 1, keep_multisets = TRUE)
#' dim(nb$multisets)
#' head(orvik_sweep_sets(nb))
orvik_delta <- function(x, k = 1L, ..., vids = NULL, variant = NULL, max_iter = 100L, tol = 1e-9,
                        n_samples = 0L, seed = 1L, precompute = NULL,
                        keep_multisets = FALSE, histogram = TRUE,
                        parallel = FALSE, shards = NULL, threads = NULL,
                        dir = NULL, overwrite = FALSE, summaries = FALSE, classes = FALSE) {
  run_sweep("delta", x, k, ..., vids = vids, variant = variant, max_iter = max_iter, tol = tol,
            n_samples = n_samples, seed = seed, precompute = precompute,
            keep_multisets = keep_multisets, histogram = histogram, classes = classes,
            parallel = parallel, shards = shards, threads = threads, dir = dir,
            overwrite = overwrite, summaries = summaries, call = rlang::current_env())
}

#' @rdname orvik_delta
#' @export
orvik_nabla <- function(x, k = 1L, ..., vids = NULL, variant = NULL, max_iter = 100L, tol = 1e-9,
                        n_samples = 0L, seed = 1L, precompute = NULL,
                        keep_multisets = FALSE, histogram = TRUE,
                        parallel = FALSE, shards = NULL, threads = NULL,
                        dir = NULL, overwrite = FALSE, summaries = FALSE, classes = FALSE) {
  run_sweep("nabla", x, k, ..., vids = vids, variant = variant, max_iter = max_iter, tol = tol,
            n_samples = n_samples, seed = seed, precompute = precompute,
            keep_multisets = keep_multisets, histogram = histogram, classes = classes,
            parallel = parallel, shards = shards, threads = threads, dir = dir,
            overwrite = overwrite, summaries = summaries, call = rlang::current_env())
}

# The two sweep families: the one place R tells them apart. For each kind
# the name the routines C_orvik_sweep_run and C_orvik_shard_run take, the
# name under which they report the number of sets, how messages and
# printouts speak of it and how its sets are listed.
sweep_kinds <- function() {
  list(
    delta = list(name = "delta",
                 count_name = "num_subgraphs", title = "Delta sweep", label = "Delta",
                 unit = "deletion set", units = "deletion sets", unrank = unrank_subsets),
    nabla = list(name = "nabla",
                 count_name = "num_tuples", title = "Nabla sweep", label = "Nabla",
                 unit = "tuple", units = "tuples", unrank = unrank_tuples)
  )
}

sweep_kind <- function(kind) {
  if (!is.character(kind) || length(kind) != 1L || !kind %in% sweep_kind_names()) {
    abort_internal("internal: kind must be {.or {.val {sweep_kind_names()}}}")
  }
  sweep_kinds()[[kind]]
}

run_sweep <- function(kind, x, k, ..., vids = NULL, variant, max_iter, tol, n_samples, seed,
                      precompute, keep_multisets, histogram, parallel, shards,
                      threads = NULL, call, dir = NULL, overwrite = FALSE, summaries = FALSE,
                      classes = FALSE) {
  input <- as_orvik_input(x, ..., variant = variant, call = call)
  k <- check_whole(k, "k", call)
  check_sweep_vertex_weights(input, k, given_vertex_weights(...), kind, call)
  opts <- check_sweep_options(list(
    max_iter = max_iter, tol = tol, n_samples = n_samples, seed = seed,
    precompute = resolve_precompute(precompute, input, call), keep_multisets = keep_multisets,
    compute_histogram = histogram, summaries = summaries, classes = classes,
    vids = check_vids(vids, input, call)
  ), call)
  pool <- sweep_pool(input, opts)
  parallel <- check_flag(parallel, "parallel", call)
  # A sweep to a directory without shards is one shard, which may run
  # with a team; shards of their own are spread over the plan's workers.
  split <- !is.null(shards)
  if (!is.null(dir) && !split) shards <- 1L
  warn_serial_threads(threads, parallel, call)
  threads <- resolve_threads(threads, call)
  # Everything that can be known not to fit is refused before any work.
  total <- check_total(sweep_count(kind, input, k, opts), kind, k, pool, call)
  warn_no_sets(kind, k, pool, call, candidates = !is.null(opts$vids))
  # Rows kept on disk go to their files as they are fitted: no R matrix
  # holds them, so R's limits do not apply.
  if (opts$keep_multisets && is.null(dir)) {
    check_multisets_size(kind, kept_rows(opts, total), length(input$from0), call = call,
                         sampled = sweep_sampled(opts, total))
  }

  if (!is.null(shards)) {
    if (parallel && split) {
      abort_argument(c(
        "Give either {.arg shards} or {.code parallel = TRUE}, not both.",
        i = "Shards are spread over the workers of the current {.pkg future} plan.",
        i = "For threads inside each shard, run them as jobs: {.code orvik_{kind}_shard(..., parallel = TRUE)}."
      ), call = call)
    }
    shards <- check_whole(shards, "shards", call, min = 1)
    check_sweep_sizes(opts, total, shards, call)
    cost <- admit_sweep(kind, input, k, opts, shards = shards, dir = dir, parallel = parallel,
                        threads = threads, call = call)
    announce_sweep(kind, k, pool, opts$n_samples, cost)
    if (!is.null(dir)) {
      return(warn_sweep_not_converged(with_size_checks(with_binding_errors(
        sweep_to_dir(kind, input, k, opts, shards, dir, call, overwrite = overwrite,
                     team = shard_team(parallel, threads)), call),
        call), call))
    }
    res <- with_size_checks(sweep_sharded(kind, input, k, opts, shards, call = call), call)
    check_total(res$total, kind, k, pool, call)
    return(warn_sweep_not_converged(new_orvik_sweep(
      res$histogram, res$multisets, res$total, kind, k, input, opts, routine = "sharded",
      shards = shards, convergence = res$convergence, set_index = res$set_index,
      summary = res$summary, digests = res$digests), call))
  }
  check_sweep_sizes(opts, total, call = call)
  cost <- admit_sweep(kind, input, k, opts, parallel = parallel, threads = threads, call = call)
  announce_sweep(kind, k, pool, opts$n_samples, cost)
  res <- with_size_checks(sweep_whole(kind, input, k, opts, parallel, threads, call), call)
  check_total(res$total, kind, k, pool, call)
  warn_sweep_not_converged(new_orvik_sweep(
    res$histogram, res$multisets, res$total, kind, k, input, opts,
    routine = if (parallel) "parallel" else "serial", convergence = res$convergence,
    set_index = res$set_index, summary = res$summary, digests = res$digests), call)
}

# The convergence count of a sweep or part of one: the sets that did not
# converge and the most passes a set took, NA when not known.
sweep_convergence <- function(unconverged = NA_real_, max_passes = NA_integer_) {
  list(unconverged = if (is.null(unconverged)) NA_real_ else as.double(unconverged),
       max_passes = if (is.null(max_passes)) NA_integer_ else as.integer(max_passes))
}

# A sweep result (in memory or on disk) whose sets did not all converge
# warns; returns the result. max_iter = 0 asks for no pass at all, so its
# sets are counted as not converged (as orvik_fit() says) but not warned of.
warn_sweep_not_converged <- function(x, call) {
  max_iter <- if (!is.null(x$opts)) x$opts$max_iter else x$max_passes
  if (!is.null(x$unconverged) && !is.na(x$unconverged) && x$unconverged > 0 &&
      isTRUE(max_iter > 0)) {
    family <- sweep_kind(x$kind)
    what <- if (x$unconverged == 1) family$unit else family$units
    warn_not_converged(x$unconverged, x$max_passes, max_iter, what, call)
  }
  x
}

# "every deletion set converged (at most 12 passes)", or how many did not.
convergence_words <- function(x) {
  if (is.null(x$unconverged) || is.na(x$unconverged)) return("not known (files of an older version)")
  family <- sweep_kind(x$kind)
  if (x$unconverged == 0 && x$max_passes == 0) return("nothing was fitted")
  if (x$unconverged == 0) {
    return(sprintf("every %s converged (at most %s pass%s)", family$unit,
                   big_number(x$max_passes), if (x$max_passes == 1) "" else "es"))
  }
  sprintf("%s %s did not converge within %s pass%s: raise max_iter", big_number(x$unconverged),
          if (x$unconverged == 1) family$unit else family$units, big_number(x$max_passes),
          if (x$max_passes == 1) "" else "es")
}

# Whether the caller named vertex weights of their own (NA, which ignores
# them, is no weight).
given_vertex_weights <- function(...) {
  dots <- list(...)
  w <- dots[["vertex_weights"]]
  !is.null(w) && !is.null(drop_na_flag(w))
}

# A sweep with k >= 1 fits subgraphs whose vertices all weigh 1 (Delta) or
# whose weights are the tuple's position weights and 1 elsewhere (Nabla):
# the source graph's vertex weights take no part. Weights the caller gave
# are refused, so a weighted sweep is never mistaken for the unweighted one
# it would be; weights the graph carries itself (igraph's V(g)$weight, a
# vertices frame's weight column, a weighted fit) are noted once. k = 0
# refits the source graph and uses them.
check_sweep_vertex_weights <- function(input, k, given, kind, call) {
  if (k == 0L) return(warn_vertex_weights(input, call))
  if (is.null(input$vertex_weights)) return(invisible())
  label <- sweep_kind(kind)$label
  why <- if (kind == "delta") {
    "A Delta sweep refits each subgraph with every vertex of weight 1."
  } else {
    "A Nabla sweep gives the tuple's vertices their position weights and every other vertex weight 1."
  }
  if (given) {
    abort_vertex_weights(c(
      "{.arg vertex_weights} has no effect on a {label} sweep with {.code k = {k}}.",
      i = why,
      i = "Drop {.arg vertex_weights}, or use {.code k = 0} to refit the weighted graph itself."
    ), call = call)
  }
  inform_sweep_ignores_vertex_weights(label, why, call)
}

# More vertices per set than the graph (or the candidates) has: no set at
# all, so the sweep is empty; said, so that it is not taken for a sweep that
# found nothing.
warn_no_sets <- function(kind, k, n, call, candidates = FALSE) {
  if (k > n) {
    units <- sweep_kind(kind)$units
    cli::cli_warn(c(
      if (candidates) "{.arg k} = {k} is more than the {n} vert{?ex/ices} of {.arg vids}: there are no {units}, and the sweep is empty."
      else "{.arg k} = {k} is more than the graph's {n} vert{?ex/ices}: there are no {units}, and the sweep is empty.",
      i = "Choose {.arg k} from 0 to {n}."
    ), class = c("orvik_warning_empty_sweep", "orvik_warning"), call = call)
  }
  invisible()
}

# The vertices a sweep makes its sets of: its candidates (opts$vids,
# 0-based and ascending) or every vertex. Counts and set numbers are those
# of the enumeration over them.
sweep_pool <- function(input, opts) {
  if (is.null(opts$vids)) input$n else length(opts$vids)
}

# Number of deletion sets or tuples of a whole sweep over its candidates.
sweep_count <- function(kind, input, k, opts) {
  count_sets(kind, sweep_pool(input, opts), k)
}

# The arguments of a sweep routine, in the routines' order: the fourteen of
# a whole sweep, then the stride class of a strided one. The candidates
# (opts$vids) come last in the routines that take them.
sweep_routine_args <- function(input, k, opts, offset = NULL, stride = NULL) {
  args <- list(
    n_vertices = input$n, sources = input$from0, targets = input$to0,
    weights = input$weights, vertex_weights = input$vertex_weights,
    k = as.integer(k), variant = input$variant, max_iterations = opts$max_iter,
    epsilon = opts$tol, n_samples = opts$n_samples, seed = opts$seed,
    precompute = as.integer(opts$precompute),
    keep_multisets = as.integer(opts$keep_multisets),
    compute_histogram = as.integer(opts$compute_histogram)
  )
  if (!is.null(stride)) args <- c(args, list(offset = offset, stride = stride))
  args
}

# Calls a registered routine with an argument list made for it.
call_routine <- function(routine, args) {
  do.call(.Call, c(list(routine), unname(args)))
}

# Number of deletion sets or tuples of a whole sweep on n vertices
# (sampling and strides do not change it), from the library, as a double.
count_sets <- function(kind, n, k) {
  .Call(C_orvik_sweep_count, kind, as.integer(n), as.integer(k))
}

# A whole sweep, serial or parallel: the kept matrix is allocated first, in
# R, and filled in place; a sampled parallel sweep fits the serial one's
# sets. Returns list(histogram, multisets, set_index, total, convergence,
# summary).
sweep_whole <- function(kind, input, k, opts, parallel, threads,
                        call = rlang::caller_env()) {
  args <- c(list(C_orvik_sweep_run, sweep_kind(kind)$name),
            unname(sweep_routine_args(input, k, opts)),
            list(parallel, as.integer(threads), as.double(histogram_entry_limit()),
                 isTRUE(opts$summaries), isTRUE(opts$classes), opts$vids))
  res <- with_binding_errors(interrupted_call(do.call(.Call, args)), call)
  check_run_status(res$status, kind, res$total, length(input$from0), opts, call)
  list(histogram = res$histogram,
       multisets = if (opts$keep_multisets) res$multisets,
       set_index = if (opts$keep_multisets) res$set_index,
       total = res$total,
       convergence = sweep_convergence(res$unconverged, res$max_passes),
       summary = if (isTRUE(opts$summaries)) res$summary,
       digests = routine_digests(res))
}

#' Build an orvik_sweep from its parts
#'
#' Internal: the one normaliser for every way a sweep is run.
#'
#' @param histogram A data frame with `value` and `count`, or `NULL`.
#' @param multisets `NULL` or a double matrix, one row per entry of
#'   `set_index` by `m` columns.
#' @param total Number of deletion sets or tuples.
#' @param convergence `sweep_convergence()` of the sweep's sets.
#' @param set_index The 1-based set of each multisets row (`NULL`: every
#'   set, in order).
#' @noRd
new_orvik_sweep <- function(histogram, multisets, total, kind, k, input, opts,
                            routine = "serial", shards = NULL,
                            convergence = sweep_convergence(), set_index = NULL,
                            summary = NULL, digests = NULL) {
  kind <- sweep_kind(kind)$name
  total <- as.double(total)
  m <- length(input$from0)
  if (!is.null(multisets)) {
    if (is.null(set_index)) set_index <- seq_len(total)
    set_index <- as.double(set_index)
    if (!is.matrix(multisets) ||
        !identical(as.double(dim(multisets)), c(as.double(length(set_index)), as.double(m)))) {
      abort_internal(
        "Internal error: multisets of dimension {dim(multisets)} for {length(set_index)} sets and {m} edges.")
    }
    storage.mode(multisets) <- "double"
    # Named in place (no copy of the values): row r is set set_index[r].
    dimnames(multisets) <- multisets_dimnames(kind, k, input, set_index, vids = opts$vids)
  } else {
    set_index <- NULL
  }
  out <- structure(list(
    kind = kind,
    k = as.integer(k),
    histogram = as_orvik_histogram(histogram),
    multisets = multisets,
    set_index = set_index,
    total = total,
    unconverged = convergence$unconverged,
    max_passes = convergence$max_passes,
    n = input$n,
    m = m,
    variant = variant_name(input$variant),
    input = input,
    opts = opts,
    routine = routine,
    shards = shards,
    digests = digests
  ), class = "orvik_sweep")
  # Only a sweep that kept summaries has the field (x$summary is NULL
  # either way).
  if (!is.null(summary)) out$summary <- summary
  # Only a sweep over chosen vertices has them: one of every vertex is as
  # it always was.
  if (!is.null(opts$vids)) out$vids <- sweep_vids(out)
  out
}

# The candidates of a sweep as users name them (vertex names, or 1-based
# ids), in the sweep's order; NULL for a sweep of every vertex.
sweep_vids <- function(x) {
  if (is.null(x$opts$vids)) return(NULL)
  vertex_labels(x$input, x$opts$vids)
}

# The candidates as a line of a printout: how many, and the first few.
vids_line <- function(x, show = 8L) {
  vids <- sweep_vids(x)
  shown <- paste(utils::head(vids, show), collapse = ", ")
  sprintf("candidates: %s of %s vertices (%s%s)\n", big_number(length(vids)), big_number(x$input$n),
          shown, if (length(vids) > show) ", ..." else "")
}

sweep_title <- function(x) sweep_kind(x$kind)$title

sweep_unit <- function(x) sweep_kind(x$kind)$unit

# What the multisets line of a printed sweep says.
multisets_words <- function(x) {
  if (is.null(x$multisets)) return("not kept")
  unit <- sweep_unit(x)
  rows <- nrow(x$multisets)
  if (rows < x$total) {
    return(sprintf("%s x %d (one drawn %s per row, set_index says which; one edge per column)",
                   big_number(rows), ncol(x$multisets), unit))
  }
  sprintf("%s x %d (one %s per row, one edge per column)", big_number(rows),
          ncol(x$multisets), unit)
}

#' @export
print.orvik_sweep <- function(x, ..., n = 6L) {
  n <- check_whole(n, "n", rlang::current_env())
  unit <- sweep_unit(x)
  cat(sprintf("<orvik_sweep> %s, k = %d: %s %s%s\n", sweep_title(x), x$k,
              big_number(x$total), unit,
              if (x$total == 1) "" else "s"))
  sampled <- x$opts$n_samples > 0 && x$opts$n_samples < x$total
  cat(sprintf("source graph: %s, %s; %s%s%s\n", graph_size(x$n, x$m), x$variant,
              x$routine, if (!is.null(x$shards)) paste0(" (", format(x$shards), " shards)") else "",
              if (sampled) sprintf("; %d draws, seed %d", x$opts$n_samples, x$opts$seed) else ""))
  if (!is.null(x$opts$vids)) cat(vids_line(x))
  cat(sprintf("multisets: %s\n", multisets_words(x)))
  cat(sprintf("convergence: %s\n", convergence_words(x)))
  if (!is.null(summaries_words(x))) cat(sprintf("summaries: %s\n", summaries_words(x)))
  print(x$histogram, n = n)
  invisible(x)
}

#' @rdname plot.orvik_histogram
#' @export
plot.orvik_sweep <- function(x, type = c("bins", "needles"), breaks = 100L, log = FALSE, ...) {
  plot_histogram(x$histogram, type = type, breaks = breaks, log = log, ...,
                 default_main = sprintf("%s, k = %d", sweep_title(x), x$k),
                 call = rlang::current_env())
  invisible(x)
}

#' @export
as.data.frame.orvik_sweep <- function(x, row.names = NULL, optional = FALSE, ...) {
  h <- x$histogram
  class(h) <- "data.frame"
  as.data.frame(h, row.names = row.names, optional = optional, ...)
}
