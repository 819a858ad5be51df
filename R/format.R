# Numbers and sizes as messages and printouts show them: whole numbers
# with thousands marks, byte counts in units, and the size of a graph.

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
