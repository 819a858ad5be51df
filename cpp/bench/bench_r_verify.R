# The cost of opening a merged histogram file verified (every pair, its
# order and the checksum, one streaming pass) against unverified (header,
# exact size and trailer), and of a later read's check that the file is
# still the one opened.
#
#   Rscript cpp/bench/bench_r_verify.R [reps] [pairs]
#
# Workload: a merged file of 22 million distinct values (352 MB by
# default), written once through the package's own writer; the page cache
# holds it for every rep (the first open of a cold file costs the disk's
# read time either way). Each rep opens it with orvik_sweep_file(verify =
# TRUE) and with verify = FALSE, alternately, and reads one block of
# 65,536 pairs through the result. Reported: the median seconds of each and
# the ratio verified / unverified, and the block read's seconds.
#
# Measured (5 reps, 22,000,000 pairs, 352 MB, warm page cache, machine
# shared with other builds): verified open 0.50 s, unverified 0.001 s
# (ratio about 500: the unverified open reads 160 bytes), 1.4 s per GB
# verified; a block read with its two identity checks 0.002 s.
suppressPackageStartupMessages(library(orvik.graph))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 5L
pairs <- if (length(args) >= 2L) as.numeric(args[[2L]]) else 22e6

dir <- tempfile("bench-verify-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
path <- file.path(dir, "delta-merged.orvh")
fault <- .Call(orvik.graph:::C_orvik_store_write, path, as.double(seq_len(pairs)),
               rep(1, pairs), "delta", 2L, 0L, 1L, pairs, strrep("0", 32), NULL)
stopifnot(is.null(fault))
invisible(gc())
cat(sprintf("file: %.0f MB, %s pairs\n", file.size(path) / 1e6, format(pairs, big.mark = ",", scientific = FALSE)))

seconds <- function(expr) system.time(expr)[["elapsed"]]
verified <- unverified <- block <- numeric(reps)
for (r in seq_len(reps)) {
  verified[r] <- seconds(x <- orvik_sweep_file(path, verify = TRUE))
  unverified[r] <- seconds(y <- orvik_sweep_file(path, verify = FALSE))
  block[r] <- seconds(as.data.frame(x, n = 65536))
}
cat(sprintf("open verified:   %.3f s (median of %d)\n", stats::median(verified), reps))
cat(sprintf("open unverified: %.4f s\n", stats::median(unverified)))
cat(sprintf("ratio verified / unverified: %.0f\n",
            stats::median(verified) / max(stats::median(unverified), 1e-4)))
cat(sprintf("verified open / file size: %.2f s per GB\n",
            stats::median(verified) / (file.size(path) / 1e9)))
cat(sprintf("block of 65,536 pairs with its two identity checks: %.4f s\n", stats::median(block)))
