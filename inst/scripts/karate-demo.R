# The main job's demo: fits Zachary's karate club, prints its strongest and
# weakest edges, runs the Delta and Nabla sweeps with k = 1, prints their
# histograms and writes them to CSV files and a PNG plot.
#
# Usage: Rscript karate-demo.R [output directory]   (default: the current one)

suppressPackageStartupMessages(library(orvik.graph))
args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "."
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cat("== Zachary's karate club: orvik values of its 78 friendships\n")
fit <- orvik_fit(karate)
print(fit, n = 0)
ranked <- fit$edges[order(fit$edges$value, decreasing = TRUE), c("from", "to", "value")]
# Values as the package prints them: the shortest text that reads back to
# the same double, so two values that differ print differently.
exact <- function(edges) {
  edges$value <- orvik.graph:::format_value(edges$value)
  edges
}
cat("\nStrongest edges:\n")
print(exact(head(ranked, 5)), row.names = FALSE)
cat("\nWeakest edges:\n")
print(exact(ranked[rev(seq_len(nrow(ranked)))[1:5], ]), row.names = FALSE)

cat("\n== Delta sweep, k = 1: every member removed in turn\n")
delta <- orvik_delta(karate, k = 1)
print(delta, n = 10)

cat("\n== Nabla sweep, k = 1: every member singled out in turn\n")
nabla <- orvik_nabla(karate, k = 1)
print(nabla, n = 10)

csv <- file.path(out_dir, c("karate-delta-k1.csv", "karate-nabla-k1.csv"))
utils::write.csv(as.data.frame(delta), csv[1], row.names = FALSE)
utils::write.csv(as.data.frame(nabla), csv[2], row.names = FALSE)

png_file <- file.path(out_dir, "karate-histograms.png")
type <- if (isTRUE(capabilities("cairo"))) "cairo" else getOption("bitmapType")
grDevices::png(png_file, width = 1400, height = 600, res = 110, type = type)
op <- graphics::par(mfrow = c(1, 2))
plot(delta, log = TRUE)
plot(nabla, log = TRUE)
graphics::par(op)
invisible(grDevices::dev.off())

cat("\nFull histograms written to:\n ", paste(normalizePath(csv), collapse = "\n  "), "\n")
cat("Histogram plot written to:\n ", normalizePath(png_file), "\n")
