# The package as a whole: its help page, the compiled routines it loads and
# the per-session token that lets a graph handle tell whether it was made in
# this R process (handles do not survive saveRDS()/save()).

#' orvik.graph: self-consistent edge similarities and vertex sweeps
#'
#' Fits a self-consistent similarity value (its *orvik value*) to every edge
#' of a graph and a norm to every vertex by fixed-point iteration, and runs
#' two sweeps on top of the fit: the Delta sweep deletes every set of `k`
#' vertices and refits what is left; the Nabla sweep singles out every
#' ordered `k`-tuple of vertices by position weights and refits. Both count
#' the exact edge values in a histogram.
#'
#' The main entry points are:
#' * [orvik_fit()] fits a graph given as an igraph graph, an edge-list data
#'   frame, a two-column matrix, a sparse adjacency matrix or plain
#'   `(n, from, to)`;
#' * [orvik_graph()] keeps a graph alive between calls, refits it in place
#'   with [orvik_refit()] and answers pair queries with [orvik_query()];
#' * [orvik_delta()] and [orvik_nabla()] run the sweeps;
#' * [karate], [kite] and [florentine] are small classic networks to try
#'   them on.
#'
#' Vertex ids are 1-based (or vertex names) everywhere in R.
#'
#' @section Errors:
#' Every function checks its arguments by the same rules and reports a
#' mistake against the call you made, with a condition class to catch it
#' by (all of them also have class `orvik_error`):
#' * `orvik_error_input`: the graph cannot be read (finer classes
#'   `orvik_error_vertex_id`, `orvik_error_unknown_vertex`,
#'   `orvik_error_length` and `orvik_error_weight` say why);
#' * `orvik_error_argument`, a subclass of `orvik_error_input`: an option
#'   such as `k`, `max_iter`, `tol`, `seed`, a flag or a shard number is out
#'   of range or of the wrong type;
#' * `orvik_error_shard`: shards given to [orvik_merge_shards()] do not make
#'   up one sweep;
#' * `orvik_error_closed`: a kept graph was closed or restored from a file;
#' * `orvik_error_interrupted`: a worker of a future plan was interrupted
#'   while it ran a shard and the session was still waiting for it (a
#'   Ctrl-C in a terminal reaches the session too, which then stops with an
#'   ordinary interrupt);
#' * `orvik_error_worker`: a worker of a multisession or cluster plan died
#'   or cannot be reached; every later future on it fails too until the plan
#'   is set again (`p <- future::plan(); future::plan(p)` starts new
#'   workers);
#' * `orvik_error_memory`: the graph (or the draws of `n_samples`, or the
#'   shards) needs more memory than the machine has; the finer class
#'   `orvik_error_precompute` says that its common-neighbour pairs pass
#'   their limit of 2^31 - 1 and `precompute = FALSE` is needed. Also a
#'   sweep's output that cannot be had (a multisets matrix past R's limits
#'   or one R cannot allocate, refused before any work), or a sweep that ran
#'   out of memory while counting its histogram or merging its shards (in
#'   memory or on disk);
#' * `orvik_error_histogram`: a sweep's histogram has more distinct values
#'   than the library's array holds (2^30 - 1), or a histogram to merge has
#'   counts that are not whole numbers from 0, or a shard's histogram is not
#'   in the library's order (these two also of class `orvik_error_input`).
#'
#' @section Progress and interrupts:
#' In an interactive session sweeps and fits show a \pkg{cli} progress bar
#' from inside their compiled loops, so bar, ETA and rate follow cli's
#' options (`cli.progress_show_after`, progress handlers), and an
#' interrupt (Ctrl-C, Esc) stops them within a fraction of a second: the
#' call frees what it holds and you see an ordinary interrupt, which
#' `tryCatch(interrupt = )` catches. An interrupted [orvik_refit()] leaves
#' the graph with the values of its last complete pass. A sweep that runs
#' longer than a second says how many sets it has done of how many and
#' about how long it will take, and one of more than
#' `getOption("orvik.many_sets", 1e7)` sets says so before it starts.
#' Outside an interactive session (`Rscript`, a batch job) there is no bar,
#' whose redraws would fill a log: after the estimate, a long call prints a
#' status line in the same words after 1, 2, 4, ... minutes, then once an
#' hour. The estimate and the status lines are messages of class
#' `orvik_message_progress`, so `suppressMessages()` silences them.
#' `options(orvik.progress = "none")` says nothing at all, while an
#' interrupt still stops the call at once; `"bar"` shows cli's bar in any
#' session; `FALSE` turns bar, messages and interrupt polling off (an
#' interrupt then waits for the call to end). What an interrupt does to the
#' workers of a future plan, and how to get them back at once, is shown in
#' `vignette("scaling-out")`.
#'
#' @keywords internal
#' @useDynLib orvik.graph, .registration = TRUE
#' @importFrom graphics hist plot plot.new title
#' @importFrom stats quantile
#' @importFrom utils head
"_PACKAGE"

the <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  # Touches neither the random number generator nor any option: the token
  # only has to differ between R processes.
  the$session <- paste(Sys.getpid(), format(as.numeric(Sys.time()), digits = 17))
  register_suggested_methods()
  invisible()
}

#' Version of the compiled library
#'
#' @return The version string of the compiled core, a character vector of
#'   length 1; it equals the package version.
#' @export
#' @examples
#' orvik_version()
orvik_version <- function() {
  .Call(C_orvik_version)
}
