# Runs a testthat directory against the installed package and prints one
# plain summary line; exits non-zero on any failure or error.
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
# ORVIK_TEST_FILTER narrows the run to matching test files (scripts/r-valgrind.sh)
filter <- Sys.getenv("ORVIK_TEST_FILTER")
filter <- if (nzchar(filter)) filter else NULL
suppressPackageStartupMessages(library(testthat))
library(orvik.graph)
res <- as.data.frame(test_dir(dir, filter = filter, reporter = "summary", stop_on_failure = FALSE,
                              package = "orvik.graph", load_package = "installed"))
# where the run's time goes: the five slowest files, by the time of their tests
per_file <- sort(tapply(res$real, res$file, sum), decreasing = TRUE)
cat("Slowest test files:\n")
cat(sprintf("  %7.1f s  %s\n", head(per_file, 5L), names(head(per_file, 5L))), sep = "")
passed <- sum(res$passed)
failed <- sum(res$failed) + sum(as.integer(res$error))
cat(sprintf("R: %d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0) 1L else 0L)
