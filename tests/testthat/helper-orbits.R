# Automorphism orbits of vertex sets, for checking classes of sets against
# the symmetries of a graph: igraph's generators of the automorphism group,
# applied to every deletion set (unordered) or tuple (ordered) of a sweep,
# and the orbits as the connected components of "one generator maps this
# set to that one". cpp/bench/bench_r_classes.R reads this file too.
#
# Invariants: sets are the rows of orvik_sweep_sets(x, names = FALSE), in
# enumeration order; orbit ids are numbered by first set, as classes are.

# The generators as permutation vectors: p[i] is the image of vertex i.
orbit_generators <- function(g) lapply(igraph::automorphism_group(g), as.integer)

# The orbit of every set (row of `sets`) under the group the generators
# make; unordered sets are taken with their vertices sorted.
set_orbits <- function(sets, generators, ordered) {
  key <- function(m) {
    if (!ordered && ncol(m) > 1L) m <- t(apply(m, 1L, sort))
    do.call(paste, c(as.data.frame(m), sep = ","))
  }
  keys <- key(sets)
  n <- nrow(sets)
  from <- integer()
  to <- integer()
  for (p in generators) {
    image <- matrix(p[sets], nrow = n)
    from <- c(from, seq_len(n))
    to <- c(to, match(key(image), keys))
  }
  links <- igraph::make_graph(rbind(from, to), n = n, directed = FALSE)
  membership <- igraph::components(links)$membership
  match(membership, unique(membership))
}

# The class of every set of a sweep run with classes = TRUE, numbered by
# first set (every set has one: singletons included).
set_classes <- function(x) {
  cl <- orvik_classes(x, singletons = TRUE)
  out <- integer(x$total)
  out[cl$set] <- cl$class
  out
}

# Whether every orbit lies within one class, and whether the two
# partitions are the same.
orbits_in_classes <- function(orbits, classes) {
  all(tapply(classes, orbits, function(c) length(unique(c)) == 1L))
}
same_partition <- function(orbits, classes) {
  orbits_in_classes(orbits, classes) && orbits_in_classes(classes, orbits)
}

# Graphs of known symmetry, each an igraph graph with its edge weights (or
# none); the planted one is a random graph with a twin of vertex 1 added.
symmetric_graphs <- function() {
  planted <- local({
    set.seed(7)
    g <- igraph::sample_gnp(11, 0.35)
    g <- igraph::add_vertices(g, 1)
    igraph::add_edges(g, as.vector(rbind(12, igraph::neighbors(g, 1))))
  })
  list(
    ring = igraph::make_ring(8),
    star = igraph::make_star(7, mode = "undirected"),
    grid = igraph::make_lattice(c(3, 4)),
    bipartite = igraph::make_full_bipartite_graph(3, 4),
    petersen = igraph::make_graph("Petersen"),
    karate = igraph::make_graph("Zachary"),
    planted = planted
  )
}
