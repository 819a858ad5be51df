# Rebuilds the package data sets in data/ from their sources. Run from the
# package root: Rscript inst/scripts/make-data.R

# Zachary's karate club: the edge list shipped in inst/extdata (1-based).
karate <- utils::read.csv("inst/extdata/karate.csv")
karate <- data.frame(from = as.integer(karate$from), to = as.integer(karate$to))
stopifnot(nrow(karate) == 78L, max(karate) == 34L)

# Krackhardt's kite, with the names of the vertices in Krackhardt (1990); the
# edges in the order of igraph's make_graph("Krackhardt kite").
kite_names <- c("Andre", "Beverly", "Carol", "Diane", "Ed", "Fernando",
                "Garth", "Heather", "Ike", "Jane")
kite_ids <- matrix(c(
  1, 2,  1, 3,  1, 4,  1, 6,  2, 4,  2, 5,  2, 7,  3, 4,  3, 6,
  4, 5,  4, 6,  4, 7,  5, 7,  6, 7,  6, 8,  7, 8,  8, 9,  9, 10
), ncol = 2, byrow = TRUE)
kite <- data.frame(from = kite_names[kite_ids[, 1]], to = kite_names[kite_ids[, 2]],
                   stringsAsFactors = FALSE)

# Padgett's Florentine families, marriage ties; the Pucci family has none.
flo_edges <- matrix(c(
  "Acciaiuoli", "Medici",
  "Castellani", "Peruzzi",
  "Castellani", "Strozzi",
  "Castellani", "Barbadori",
  "Medici", "Barbadori",
  "Medici", "Ridolfi",
  "Medici", "Tornabuoni",
  "Medici", "Albizzi",
  "Medici", "Salviati",
  "Salviati", "Pazzi",
  "Peruzzi", "Strozzi",
  "Peruzzi", "Bischeri",
  "Strozzi", "Ridolfi",
  "Strozzi", "Bischeri",
  "Ridolfi", "Tornabuoni",
  "Tornabuoni", "Guadagni",
  "Albizzi", "Ginori",
  "Albizzi", "Guadagni",
  "Bischeri", "Guadagni",
  "Guadagni", "Lamberteschi"
), ncol = 2, byrow = TRUE)
families <- sort(unique(c(flo_edges, "Pucci")))
florentine <- list(
  edges = data.frame(from = flo_edges[, 1], to = flo_edges[, 2], stringsAsFactors = FALSE),
  vertices = data.frame(name = families, stringsAsFactors = FALSE)
)
stopifnot(nrow(florentine$edges) == 20L, length(families) == 16L)

save(karate, file = "data/karate.rda", compress = "bzip2", version = 2)
save(kite, file = "data/kite.rda", compress = "bzip2", version = 2)
save(florentine, file = "data/florentine.rda", compress = "bzip2", version = 2)
