# An independent statement of the library's histogram order, for checking
# the R merge: numbers ascending with -0 before +0, then every NaN, by bit
# pattern, then by count. It sorts on the bit patterns themselves, mapped to
# unsigned keys as the library maps them, and shares no code with the
# package.
bit_hex <- function(value) {
  vapply(value, function(v) {
    paste(as.character(writeBin(v, raw(), size = 8L, endian = "big")), collapse = "")
  }, "")
}

reference_order <- function(value, count) {
  hex <- bit_hex(value)
  nan <- is.na(value)
  # order key of a number: flip every bit of a negative, set the sign bit
  # of a positive; compared as 16 hex digits
  flip <- function(h) {
    digits <- strtoi(strsplit(h, "")[[1]], 16L)
    if (digits[[1]] >= 8L) digits <- 15L - digits else digits[[1]] <- digits[[1]] + 8L
    paste(sprintf("%x", digits), collapse = "")
  }
  key <- ifelse(nan, paste0("1", hex), paste0("0", vapply(hex, flip, "")))
  order(key, count, method = "radix")
}

# The histogram of a multiset of values, counted by bit pattern (NaN kept
# one entry per occurrence), in the library's order.
reference_histogram <- function(value, count = rep(1, length(value))) {
  hex <- bit_hex(value)
  nan <- is.na(value)
  groups <- ifelse(nan, paste0("nan", seq_along(value)), hex)
  first <- !duplicated(groups)
  sums <- vapply(split(count, factor(groups, levels = unique(groups))), sum, 0)
  v <- value[first]
  c <- unname(sums)
  o <- reference_order(v, c)
  list(value = v[o], count = c[o])
}
