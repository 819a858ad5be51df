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
