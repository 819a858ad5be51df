# Numbers and sizes as messages and printouts show them: edge values as
# the shortest text that reads back to the same double, whole numbers with
# thousands marks, byte counts in units, and the size of a graph.
#
# Edge values are what this package is about, and two of them that differ
# in their last bit are two histogram rows: R's printing (7 or at most 15
# significant digits) would show them as one number, so no value is ever
# printed through print(x, digits = ...) or format(x, digits = ...).

# The shortest of 15, 16 and 17 significant digits whose text reads back to
# the very double, per element (17 always does, so distinct values always
# print distinct). -0 keeps its sign; NaN, NA and the infinities print as
# R prints them.
format_value <- function(x) {
  x <- as.double(x)
  out <- as.character(x)
  finite <- which(is.finite(x))
  v <- x[finite]
  text <- sprintf("%.17g", v)
  for (digits in 16:15) {
    shorter <- sprintf("%.*g", digits, v)
    reads_back <- as.double(shorter) == v
    text[reads_back] <- shorter[reads_back]
  }
  out[finite] <- text
  out[is.na(x)] <- "NA"
  out[is.nan(x)] <- "NaN"
  out
}

# A data frame with its value columns as format_value() text and its count
# column as plain whole numbers (never 1e+06), for printing;
# print.data.frame right-aligns them as it does numbers.
with_exact_values <- function(frame, columns, counts = "count") {
  frame <- as.data.frame(frame, stringsAsFactors = FALSE)
  for (col in intersect(columns, names(frame))) frame[[col]] <- format_value(frame[[col]])
  for (col in intersect(counts, names(frame))) {
    frame[[col]] <- format(frame[[col]], scientific = FALSE, trim = TRUE)
  }
  frame
}

# A named vector of values (quantiles), printed as a named vector is, with
# exact value text.
print_exact_named <- function(x) {
  print(stats::setNames(format_value(x), names(x)), quote = FALSE, right = TRUE)
  invisible(x)
}

# Whole numbers as the messages show them: 2,147,483,647.
big_number <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB", "EB")
  power <- if (is.na(bytes) || bytes < 1000) 0 else min(floor(log(bytes, 1000)), length(units) - 1)
  if (power == 0) return(paste(big_number(bytes), "bytes"))
  paste(format(signif(bytes / 1000^power, 3)), units[[power + 1]])
}

# "1 vertex, 2 edges": the size of a graph as the print methods show it.
graph_size <- function(n, m) {
  n_text <- big_number(n)
  m_text <- big_number(m)
  cli::pluralize("{n_text} {cli::qty(n)}vert{?ex/ices}, {m_text} {cli::qty(m)}edge{?s}")
}
