# Byte-for-byte equality for the tests: files, raw vectors, doubles (their
# bit patterns, so a NaN payload, its sign and -0 count) and histograms
# (value bits, then count bits).
#
# Invariants: doubles are compared as little-endian 8-byte patterns, the
# order the library writes them; matrices must have equal dimensions too.
# identical() alone would take every NaN for every other NaN.
#
# Thread safety: none needed; the test run is one R thread.

# A double vector or matrix as its little-endian bit patterns.
double_bytes <- function(x) writeBin(as.double(as.vector(x)), raw(), size = 8L, endian = "little")

# The whole file at `path`.
file_bytes <- function(path) readBin(path, "raw", n = file.size(path))

# What expect_same_bytes() compares of `x`: a raw vector as it is, a string
# as the file it names, doubles as their bits, a histogram (a list or data
# frame with value and count) as its value bits followed by its count bits.
bytes_of <- function(x) {
  if (is.raw(x)) return(x)
  if (is.character(x) && length(x) == 1L) return(file_bytes(x))
  if (is.double(x)) return(double_bytes(x))
  if (is.list(x) && all(c("value", "count") %in% names(x))) {
    return(c(double_bytes(x$value), double_bytes(x$count)))
  }
  stop("no bytes to compare in an object of class ", class(x)[[1]], call. = FALSE)
}

# Where two byte vectors part, for a failure message (NULL when equal):
# their lengths, the first differing offset, how many bytes differ, and
# the bytes from that offset on each side.
bytes_difference <- function(actual, expected) {
  common <- min(length(actual), length(expected))
  differ <- which(actual[seq_len(common)] != expected[seq_len(common)])
  if (!length(differ) && length(actual) == length(expected)) return(NULL)
  at <- if (length(differ)) differ[[1]] else common + 1L
  window <- function(b) {
    shown <- b[at - 1L + seq_len(min(16L, max(0L, length(b) - at + 1L)))]
    if (length(shown)) paste(as.character(shown), collapse = " ") else "(ends)"
  }
  sprintf("%d bytes against %d; %d of the common bytes differ, the first at offset %d:\n  actual:   %s\n  expected: %s",
          length(actual), length(expected), length(differ), at - 1L,
          window(actual), window(expected))
}

# Passes when `object` and `expected` hold the same bytes (see bytes_of())
# and, when both are matrices, the same dimensions.
expect_same_bytes <- function(object, expected, info = NULL, label = NULL) {
  act <- quasi_label(rlang::enquo(object), label, arg = "object")
  if (is.matrix(act$val) && is.matrix(expected) && !identical(dim(act$val), dim(expected))) {
    fail(sprintf("%s has dimensions %s, not %s", act$lab, toString(dim(act$val)),
                 toString(dim(expected))), info = info)
    return(invisible(act$val))
  }
  difference <- bytes_difference(bytes_of(act$val), bytes_of(expected))
  expect(is.null(difference), sprintf("%s differs byte for byte: %s", act$lab, difference),
         info = info)
  invisible(act$val)
}
