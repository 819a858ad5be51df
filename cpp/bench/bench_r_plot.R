# plot() and summary() of a large value histogram: time and peak memory on
# a synthetic histogram of 5e7 distinct values (the size of a large sweep's
# result), against the size of the histogram itself.
#
#   Rscript cpp/bench/bench_r_plot.R [rows] [reps]
#
# The histogram is built first; then, for each step, the peak resident size
# (VmHWM) is reset through /proc/self/clear_refs and read back from
# /proc/self/status afterwards, so the figure is what the step added on top
# of what was already resident. plot() draws to a png device (falling back
# to a null pdf device without png support). Linux only (the /proc files).
# Needs the package installed (R_LIBS).

args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1) as.numeric(args[[1]]) else 5e7
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 3L

suppressPackageStartupMessages(library(orvik.graph))

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(paste0(field, ":"), "", line)), " +")[[1]][1])
}
reset_peak <- function() writeLines("5", "/proc/self/clear_refs")

# Distinct ascending values in [0, 2) with a few NaN rows last, as the
# library orders them, and counts from 1 to 7.
h <- orvik.graph:::new_orvik_histogram(
  value = c(seq(0, 2, length.out = rows - 3), NaN, NaN, NaN),
  count = as.double(seq_len(rows) %% 7L + 1L)
)
invisible(gc(full = TRUE))
data_mb <- (object.size(h$value) + object.size(h$count)) / 2^20

measure <- function(label, expr) {
  times <- numeric(reps)
  peaks <- numeric(reps)
  for (i in seq_len(reps)) {
    invisible(gc(full = TRUE))
    base <- status_kb("VmRSS")
    reset_peak()
    times[i] <- system.time(force(expr()))[["elapsed"]]
    peaks[i] <- (status_kb("VmHWM") - base) / 1024
  }
  cat(sprintf("%-28s median %6.3f s (min %6.3f), peak +%7.1f MB (%.2f x the histogram)\n",
              label, stats::median(times), min(times), max(peaks), max(peaks) / data_mb))
}

png_file <- tempfile(fileext = ".png")
open_device <- function() {
  if (capabilities("png")) grDevices::png(png_file) else grDevices::pdf(NULL)
}

cat(sprintf("histogram: %s rows, %.0f MB (value and count)\n",
            format(rows, big.mark = ",", scientific = FALSE), data_mb))
measure("plot(h) (100 bins, png)", function() {
  open_device(); on.exit(grDevices::dev.off()); plot(h)
})
measure("summary(h)", function() summary(h))
measure("quantile(h, na.rm = TRUE)", function() quantile(h, na.rm = TRUE))
unlink(png_file)
