# The paths a sweep with summaries can take, for the tests of the per-edge
# and per-vertex summaries: serial, a parallel team of each size, each
# number of shards in memory, and each number of shards written to a
# directory of its own.
#
# Invariants: every path of one case sweeps the same graph with the same
# arguments, so its summary matrix must hold the serial sweep's bytes. A
# sampled sweep is compared across team sizes only: in shards each shard
# draws its own sets. Each directory is removed once its case is checked.
#
# Thread safety: none needed; the test run is one R thread.

# For each row of `cases` (kind, k, variant, n_samples), sweeps the
# weighted random graph of seed `seed + row` serially and then on every
# path, expecting the serial summary matrix from each team of `threads` and
# each of `shards` in memory. For each of `shards` swept to a directory it
# calls check_on_disk(result, frame, info), where `frame` is
# summarise(serial sweep) and `info` names the case and the shard count.
expect_summaries_on_every_path <- function(cases, seed, threads, shards, summarise,
                                           check_on_disk) {
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    edges <- random_edges(seed + i, weighted = TRUE)
    sweep <- if (cs$kind == "delta") orvik_delta else orvik_nabla
    run <- function(...) {
      sweep(edges, k = cs$k, variant = cs$variant, n_samples = cs$n_samples,
            summaries = TRUE, ...)
    }
    serial <- run()
    frame <- summarise(serial)
    for (team in threads) {
      expect_same_bytes(as.vector(run(parallel = TRUE, threads = team)$summary),
                        as.vector(serial$summary), info = paste(cs$kind, team, "threads"))
    }
    if (cs$n_samples > 0) next
    for (count in shards) {
      expect_same_bytes(as.vector(run(shards = count)$summary), as.vector(serial$summary),
                        info = paste(cs$kind, count, "shards in memory"))
      dir <- tempfile("summaries-")
      check_on_disk(run(shards = count, dir = dir), frame,
                    paste(cs$kind, count, "shards on disk"))
      unlink(dir, recursive = TRUE)
    }
  }
}
