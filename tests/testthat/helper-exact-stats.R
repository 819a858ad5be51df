# Exact summary statistics in base R, independent of the library, for the
# tests of per-edge and per-vertex summaries (test-edge-summary.R,
# test-vertex-summary.R): the rule of orvik_edge_summary() with big
# integers, and small random graphs to run it on.

# Big integers are little-endian vectors of base-2^16 digits held in
# doubles; a sum of doubles is an integer in units of 2^-1074.
digit_base <- 65536
big_digits <- 300L

# Carries every digit into 0..65535 (x >= 0 as a whole).
big_normalise <- function(x) {
  for (i in seq_len(length(x) - 1L)) {
    q <- floor(x[[i]] / digit_base)
    x[[i]] <- x[[i]] - q * digit_base
    x[[i + 1L]] <- x[[i + 1L]] + q
  }
  x
}

# The exact sum of the finite, nonnegative doubles a as a big integer in
# units of 2^-1074.
big_sum_of <- function(a) {
  acc <- numeric(big_digits)
  a <- a[a != 0]
  if (!length(a)) return(acc)
  sub <- a < 2^-1022
  e <- floor(log2(a))
  e <- e - (2^e > a) + (2^(e + 1) <= a)
  pos <- ifelse(sub, 0, e - 52 + 1074)
  mant <- ifelse(sub, a * 2^1000 * 2^74, a / 2^(e - 52))
  d <- pos %/% 16
  s <- pos %% 16
  for (i in 0:3) {
    part <- floor(mant / digit_base^i) %% digit_base * 2^s
    sums <- rowsum(part, d + i + 1)
    at <- as.integer(rownames(sums))
    acc[at] <- acc[at] + sums[, 1]
  }
  big_normalise(acc)
}

big_compare <- function(a, b) {
  differ <- which(a != b)
  if (!length(differ)) return(0)
  top <- max(differ)
  if (a[[top]] > b[[top]]) 1 else -1
}

# a - b for a >= b.
big_subtract <- function(a, b) {
  x <- a - b
  for (i in seq_len(length(x) - 1L)) {
    if (x[[i]] < 0) {
      x[[i]] <- x[[i]] + digit_base
      x[[i + 1L]] <- x[[i + 1L]] - 1
    }
  }
  x
}

# A signed exact sum: list(sign, magnitude).
signed_sum_of <- function(x) {
  p <- big_sum_of(x[x > 0])
  n <- big_sum_of(-x[x < 0])
  if (big_compare(p, n) >= 0) list(sign = 1, mag = big_subtract(p, n))
  else list(sign = -1, mag = big_subtract(n, p))
}

big_square <- function(a) {
  used <- which(a != 0)
  out <- numeric(2L * big_digits)
  if (!length(used)) return(out)
  prods <- outer(a[used], a[used])
  at <- outer(used, used, "+") - 1L
  sums <- rowsum(as.vector(prods), as.vector(at))
  idx <- as.integer(rownames(sums))
  out[idx] <- out[idx] + sums[, 1]
  big_normalise(out)
}

# a * n * 2^(16 * digits + bits), in 2 * big_digits digits.
big_scale <- function(a, n, digits, bits) {
  out <- numeric(2L * big_digits)
  out[seq_along(a) + digits] <- a * n * 2^bits
  big_normalise(out)
}

# The big integer a times 2^-scale rounded to nearest double, ties to even.
big_round <- function(a, scale) {
  bits <- as.vector(t(sapply(0:15, function(j) floor(a / 2^j) %% 2)))
  ones <- which(bits == 1) - 1
  if (!length(ones)) return(0)
  t <- max(ones)
  low <- max(t - 52, scale - 1074)
  mant <- sum(2^(ones[ones >= low] - low))
  half <- (low - 1) %in% ones
  sticky <- any(ones < low - 1)
  if (half && (sticky || mant %% 2 == 1)) mant <- mant + 1
  mant * 2^(low - scale)
}

# The statistics of one edge's column x (NaN: no value) over sets (0-based),
# by the rule of orvik_edge_summary().
exact_edge_stats <- function(x, sets) {
  keep <- !is.na(x)
  v <- x[keep]
  s <- sets[keep]
  n <- length(v)
  out <- list(sets = n, min = NA_real_, min_set = NA_real_, max = NA_real_,
              max_set = NA_real_, mean = NA_real_, sd = NA_real_)
  if (!n) return(out)
  neg_zero <- v == 0 & 1 / v < 0
  lo <- min(v)
  at <- v == lo
  if (lo == 0 && any(at & neg_zero)) at <- at & neg_zero
  hi <- max(v)
  at_max <- v == hi
  if (hi == 0 && any(at_max & !neg_zero)) at_max <- at_max & !neg_zero
  out$min <- v[at][[1]]
  out$min_set <- min(s[at])
  out$max <- v[at_max][[1]]
  out$max_set <- min(s[at_max])
  if (any(is.infinite(v))) {
    out$mean <- if (all(v[is.infinite(v)] > 0)) Inf else if (all(v[is.infinite(v)] < 0)) -Inf else NaN
    return(out)
  }
  s1 <- signed_sum_of(v)
  out$mean <- s1$sign * big_round(s1$mag, 1074) / n
  if (n < 2) return(out)
  sq <- v * v
  if (any(is.infinite(sq))) {
    out$sd <- Inf
    return(out)
  }
  cc <- 134217729 * v
  xh <- cc - (cc - v)
  xl <- v - xh
  err <- ((xh * xh - sq) + (xh * xl + xh * xl)) + xl * xl
  err[!is.finite(err)] <- 0
  s2 <- signed_sum_of(c(sq, err))
  if (s2$sign < 0) return(c(out[1:6], sd = 0))
  d_plus <- big_scale(s2$mag, n, 1074 %/% 16, 1074 %% 16)
  sq1 <- big_square(s1$mag)
  d <- if (big_compare(d_plus, sq1) > 0) big_subtract(d_plus, sq1) else numeric(length(sq1))
  out$sd <- sqrt(big_round(d, 2148) / (n * (n - 1)))
  out
}

# The statistics columns of every edge from a sweep's kept rows, row r
# being set set_index[r] (every set in order when NULL), 1-based sets as
# orvik_edge_summary() gives them.
exact_summary <- function(rows, set_index = NULL) {
  sets <- if (is.null(set_index)) seq_len(nrow(rows)) - 1 else set_index - 1
  cols <- lapply(seq_len(ncol(rows)), function(e) exact_edge_stats(rows[, e], sets))
  field <- function(name) vapply(cols, function(c) as.double(c[[name]]), numeric(1))
  list(sets = field("sets"), min = field("min"), min_set = field("min_set") + 1,
       max = field("max"), max_set = field("max_set") + 1, mean = field("mean"),
       sd = field("sd"))
}

stat_columns <- c("sets", "min", "min_set", "max", "max_set", "mean", "sd")

# A connected-ish random graph on n vertices (weights when asked), as an
# edge-list data frame.
random_edges <- function(seed, n = 9, m = 16, weighted = FALSE) {
  pairs <- t(utils::combn(n, 2))
  set.seed(seed)
  pick <- pairs[sample(nrow(pairs), m), , drop = FALSE]
  flip <- stats::runif(m) < 0.5
  pick[flip, ] <- pick[flip, 2:1]
  edges <- data.frame(from = pick[, 1], to = pick[, 2])
  if (weighted) edges$weight <- round(stats::runif(m, 0.5, 3), 2)
  edges
}
