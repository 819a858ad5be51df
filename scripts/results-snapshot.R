# Writes every result of a fixed list of fits and sweeps on the bundled data
# sets (serial, parallel, sampled, sharded, kept rows, on disk) to one
# directory: an .rds of the in-memory results and the files of a sweep to
# disk, so two builds of the package can be compared file by file with cmp.
#   Rscript scripts/results-snapshot.R OUT_DIR
suppressPackageStartupMessages(library(orvik.graph))
out <- commandArgs(trailingOnly = TRUE)[[1]]
dir.create(out, showWarnings = FALSE, recursive = TRUE)
options(orvik.progress = FALSE)

plain <- function(x) {
  x <- unclass(x)
  if (is.list(x)) lapply(x, function(e) if (is.environment(e) || is.function(e)) NULL else e) else x
}
graphs <- list(karate = list(karate), kite = list(kite),
               florentine = list(florentine$edges, vertices = florentine$vertices))
variants <- c("undirected", "directed", "forward", "backward")
res <- list()
for (gname in names(graphs)) {
  g <- graphs[[gname]]
  for (v in variants) {
    for (pre in c(TRUE, FALSE)) {
      key <- paste("fit", gname, v, pre, sep = "/")
      res[[key]] <- plain(do.call(orvik_fit, c(g, variant = v, precompute = pre)))
    }
    res[[paste("fit3", gname, v, sep = "/")]] <- plain(do.call(orvik_fit, c(g, variant = v, max_iter = 3L)))
  }
  for (family in c("delta", "nabla")) {
    sweep <- get(paste0("orvik_", family))
    for (k in 0:2) {
      res[[paste(family, gname, k, "serial", sep = "/")]] <- plain(do.call(sweep, c(g, k = k, keep_multisets = TRUE)))
      res[[paste(family, gname, k, "parallel", sep = "/")]] <-
        plain(do.call(sweep, c(g, k = k, keep_multisets = TRUE, parallel = TRUE, threads = 3L)))
      res[[paste(family, gname, k, "sampled", sep = "/")]] <-
        plain(do.call(sweep, c(g, k = k, n_samples = 7L, seed = 11L, keep_multisets = TRUE)))
      if (k > 0) res[[paste(family, gname, k, "shards", sep = "/")]] <- plain(do.call(sweep, c(g, k = k, shards = 3L)))
      res[[paste(family, gname, k, "directed", sep = "/")]] <- plain(do.call(sweep, c(g, k = k, variant = "directed")))
    }
  }
}
res[["chunked"]] <- plain(orvik_fit_chunked(karate, chunk = 5L))
saveRDS(res, file.path(out, "results.rds"), version = 3)

d <- file.path(out, "delta-k2-dir")
unlink(d, recursive = TRUE)
invisible(orvik_delta(karate, k = 2, shards = 4, dir = d, keep_multisets = TRUE))
n <- file.path(out, "nabla-k1-dir")
unlink(n, recursive = TRUE)
invisible(orvik_nabla(florentine$edges, vertices = florentine$vertices, k = 1, shards = 2, dir = n))
cat(length(res), "results;", length(list.files(out, recursive = TRUE)), "files in", out, "\n")
