suppressPackageStartupMessages(library(orvik.graph))
mode <- commandArgs(TRUE)[[1]]
set.seed(1); n <- 600L; m <- 600L
s <- sample.int(n, m, replace = TRUE); t <- (s + sample.int(n - 1L, m, replace = TRUE) - 1L) %% n + 1L
g <- orvik.graph:::as_orvik_input(n, from = s, to = t)
hwm <- function() { x <- readLines("/proc/self/status"); as.numeric(gsub("[^0-9]", "", x[grepl("^VmHWM", x)])) / 1024 }
rss <- function() { x <- readLines("/proc/self/status"); as.numeric(gsub("[^0-9]", "", x[grepl("^VmRSS", x)])) / 1024 }
invisible(gc()); base <- rss(); writeLines("5", "/proc/self/clear_refs")
tm <- system.time(res <- if (mode == "old") {
  .Call(orvik.graph:::C_delta_orvik_fit, g$n, g$from0, g$to0, g$weights, NULL, 2L, g$variant, 100L, 1e-9, 100L, 1L, 0L, 1L, 1L)$multisets
} else orvik_delta(g, k = 2, n_samples = 100, keep_multisets = TRUE)$multisets)
size <- as.numeric(object.size(res)) / 2^20
cat(sprintf("%s: matrix %.0f MiB, peak above baseline %.0f MiB, ratio %.2f, %.1f s\n", mode, size, hwm() - base, (hwm() - base) / size, tm[["elapsed"]]))
