# Documentation of the networks shipped as package data (built by
# inst/scripts/make-data.R).

#' Zachary's karate club
#'
#' The friendships among the 34 members of a university karate club observed
#' by Wayne Zachary in the 1970s, before the club split in two: 34 vertices
#' and 78 undirected edges.
#'
#' @format A data frame with 78 rows and 2 integer columns, `from` and `to`:
#'   1-based ids of the two members joined by each edge. The same edge list
#'   is in `system.file("extdata", "karate.csv", package = "orvik.graph")`.
#' @source W. W. Zachary (1977). An information flow model for conflict and
#'   fission in small groups. *Journal of Anthropological Research* 33(4),
#'   452--473.
#' @examples
#' orvik_fit(karate)
"karate"

#' Krackhardt's kite
#'
#' David Krackhardt's fictitious ten-person social network, the classic
#' example on which degree, betweenness and closeness centrality disagree:
#' 10 named vertices and 18 undirected edges.
#'
#' @format A data frame with 18 rows and 2 character columns, `from` and
#'   `to`: the names of the two people joined by each edge, in the edge order
#'   of igraph's `make_graph("Krackhardt kite")`.
#' @source D. Krackhardt (1990). Assessing the political landscape:
#'   structure, cognition, and power in organizations. *Administrative
#'   Science Quarterly* 35(2), 342--369.
#' @examples
#' orvik_fit(kite)
"kite"

#' Florentine families
#'
#' Marriage ties among the leading families of Renaissance Florence, as
#' collected by John Padgett: 16 families and 20 undirected ties. The Pucci
#' family has no marriage tie, so the vertex list is needed to keep it.
#'
#' @format A list of two data frames: `edges` (20 rows, character columns
#'   `from` and `to`) and `vertices` (16 rows, character column `name`, in
#'   alphabetical order).
#' @source J. F. Padgett and C. K. Ansell (1993). Robust action and the rise
#'   of the Medici, 1400--1434. *American Journal of Sociology* 98(6),
#'   1259--1319.
#' @examples
#' orvik_fit(florentine$edges, vertices = florentine$vertices)
"florentine"
