# Runs every .Call routine of orvik.graph under gctorture(TRUE) on many small
# inputs and compares each result with the same call made without torture:
# a missing PROTECT shows as a changed or corrupted result (or a crash), an
# unbalanced one as R's "stack imbalance" warning, which R prints on stderr
# (the caller greps the log). Error paths (bad input, closed handles) run
# under torture too and must raise the same message.
#
#   Rscript scripts/r-gctorture.R [seconds]
#
# seconds: time budget (default 240) for the random inputs after the fixed
# cases (size checks, progress); they grow from the smallest, and the
# smallest always runs whole, so a short budget still covers every routine. Prints one summary line
# "gctorture: N calls compared, M mismatches, E error paths, S sizes" and
# exits non-zero on any mismatch.
suppressPackageStartupMessages(library(orvik.graph))

args <- commandArgs(trailingOnly = TRUE)
budget <- if (length(args)) as.numeric(args[[1]]) else 240
started <- proc.time()[["elapsed"]]
budget_started <- started
out_of_time <- function() proc.time()[["elapsed"]] - budget_started > budget

routine <- function(name) getNativeSymbolInfo(name, "orvik.graph")

# One call, with or without torture; errors are returned as their message.
invoke <- function(fn, args, torture) {
  call <- as.call(c(list(quote(.Call), fn), args))
  gctorture(torture)
  on.exit(gctorture(FALSE))
  tryCatch(eval(call), error = function(e) structure(conditionMessage(e), class = "call_error"))
}

compared <- 0L
mismatches <- 0L
errors_seen <- 0L

check <- function(label, fn, args) {
  plain <- invoke(fn, args, FALSE)
  tortured <- invoke(fn, args, TRUE)
  compared <<- compared + 1L
  if (inherits(plain, "call_error")) errors_seen <<- errors_seen + 1L
  if (!identical(plain, tortured)) {
    mismatches <<- mismatches + 1L
    message("gctorture mismatch: ", label)
  }
  invisible(plain)
}

# A handle's life under torture: build, refit twice, query, read, close,
# and a second handle dropped for the finalizer.
check_handle <- function(label, n, s, t, w, vw, variant, precompute) {
  life <- function(torture) {
    gctorture(torture)
    on.exit(gctorture(FALSE))
    g <- .Call(routine("C_orvik_init"), n, s, t, w, vw, variant, precompute)
    r <- list(
      first = .Call(routine("C_orvik_fit_obj"), g, 20L, 1e-9),
      second = .Call(routine("C_orvik_fit_obj"), g, 20L, 1e-9),
      pair = .Call(routine("C_orvik_get_obj"), g, 0L, n - 1L, 30L, 1e-9, 1.5),
      result = .Call(routine("C_orvik_result"), g)
    )
    r$open <- .Call(routine("C_orvik_is_open"), g)
    .Call(routine("C_orvik_close"), g)
    r$still_open <- .Call(routine("C_orvik_is_open"), g)
    r$closed <- tryCatch(.Call(routine("C_orvik_result"), g), error = conditionMessage)
    dropped <- .Call(routine("C_orvik_init"), n, s, t, w, vw, variant, precompute)
    rm(dropped)
    gc()
    r
  }
  compared <<- compared + 1L
  if (!identical(life(FALSE), life(TRUE))) {
    mismatches <<- mismatches + 1L
    message("gctorture mismatch: ", label)
  }
}

random_graph <- function(n, m, weighted, seed) {
  set.seed(seed)
  s <- sample.int(n, m, replace = TRUE) - 1L
  t <- sample.int(n, m, replace = TRUE) - 1L
  list(n = as.integer(n), s = s, t = t,
       w = if (weighted) round(runif(m, 0.5, 3), 3) else NULL)
}

# The size checks: the memory figure, a vertex count past any machine's
# memory and weights whose effective weight overflows, refused under torture
# with the same condition.
check("memory", routine("C_orvik_memory"), list())
check("constants", routine("C_orvik_constants"), list())
check("open file limit", routine("C_orvik_open_file_limit"), list())
# (about 77 GB: skipped on a machine that could hold it)
memory <- .Call(routine("C_orvik_memory"))$available
if (!is.na(memory) && memory < 7e10) {
  check("vertices past memory", routine("C_orvik_init"),
        list(.Machine$integer.max, 0L, 1L, NULL, NULL, 0L, 0L))
}
check("overflowing weights", routine("C_orvik_fit"),
      list(2L, 0L, 1L, 1e308, NULL, 0L, 30L, 1e-9, 0L))
# The progress path: sweeps and a fit long enough (over 50 ms) to make
# their cli bar, set it and close it from inside the compiled loop, which
# runs R code through R_ToplevelExec; the bar shows at once so its R code
# runs too. cli's logger handler stands in for its bar: the compiled side
# makes the same calls, while the bar's drawing, which is cli's own R code,
# takes minutes per update under torture.
local({
  old <- options(cli.progress_show_after = 0, cli.dynamic = FALSE,
                 cli.progress_handlers_only = "logger")
  on.exit(options(old))
  n <- 34L
  s <- as.integer(rep(0:(n - 1L), each = 3L))
  t <- as.integer((s + rep(1:3, n)) %% n)
  sweep_args <- list(n, s, t, NULL, NULL, 3L, 0L, 30L, 1e-9, 0L, 1L, 0L, 0L, 1L)
  for (fn in c("C_delta_orvik_fit", "C_delta_orvik_fit_omp")) {
    check(paste("progress", fn), routine(fn), sweep_args)
  }
  check("progress C_delta_orvik_fit_strided", routine("C_delta_orvik_fit_strided"),
        c(sweep_args, list(0L, 2L)))
  for (run in list(list(FALSE, 0L, 2^40, TRUE, FALSE), list(TRUE, 2L, 2^40, FALSE, TRUE))) {
    check(sprintf("progress C_orvik_sweep_run parallel=%d", run[[1]]),
          routine("C_orvik_sweep_run"), c(list("delta"), sweep_args, run, list(NULL)))
  }
  check("progress C_orvik_shard_run", routine("C_orvik_shard_run"),
        c(list("delta"), sweep_args, list(0L, 2L, 2^40, FALSE, 0L, TRUE, FALSE, NULL)))
  check("progress C_orvik_shard_run parallel", routine("C_orvik_shard_run"),
        c(list("delta"), sweep_args, list(0L, 2L, 2^40, TRUE, 2L, TRUE, TRUE, NULL)))
  big <- 200000L
  bs <- as.integer(rep(0:(big - 1L), each = 2L))
  bt <- as.integer((bs + rep(1:2, big)) %% big)
  check("progress C_orvik_fit", routine("C_orvik_fit"),
        list(big, bs, bt, NULL, NULL, 0L, 20L, 0, 0L))
  check("progress C_orvik_fit_omp_threads", routine("C_orvik_fit_omp_threads"),
        list(big, bs, bt, NULL, NULL, 0L, 20L, 0, 0L, 2L))
})

budget_started <- proc.time()[["elapsed"]]
sizes <- 0L
for (n in c(2L, 3L, 4L, 5L, 6L, 8L)) {
  for (variant in 0:3) {
    if (out_of_time()) break
    sizes <- sizes + 1L
    g <- random_graph(n, 2L * n, weighted = variant %% 2 == 0, seed = n * 10 + variant)
    vw <- if (variant >= 2) seq(1, 2, length.out = n) else NULL
    pre <- as.integer(variant %% 2)
    edges <- list(g$n, g$s, g$t, g$w, vw)
    label <- sprintf("n=%d variant=%d", n, variant)
    fit_args <- c(edges, list(variant, 30L, 1e-9, pre))
    check(paste(label, "fit"), routine("C_orvik_fit"), fit_args)
    check(paste(label, "fit_omp"), routine("C_orvik_fit_omp"), fit_args)
    check(paste(label, "fit_omp_threads"), routine("C_orvik_fit_omp_threads"),
          c(fit_args, list(2L)))
    check(paste(label, "omp_info"), routine("C_orvik_omp_info"), list())
    check_handle(paste(label, "handle"), g$n, g$s, g$t, g$w, vw, variant, pre)
    for (k in 0:2) {
      # The first size covers every routine at every k; later ones stop at the budget.
      if (sizes > 1L && out_of_time()) break
      for (flags in list(c(1L, 1L), c(0L, 1L), c(1L, 0L))) {
        sweep_args <- c(edges, list(k, variant, 30L, 1e-9, 0L, 1L, pre, flags[1], flags[2]))
        for (fn in c("C_delta_orvik_fit", "C_nabla_orvik_fit", "C_delta_orvik_fit_omp",
                     "C_nabla_orvik_fit_omp")) {
          check(sprintf("%s %s k=%d flags=%d%d", label, fn, k, flags[1], flags[2]),
                routine(fn), sweep_args)
        }
        for (fn in c("C_delta_orvik_fit_strided", "C_nabla_orvik_fit_strided")) {
          check(sprintf("%s %s k=%d flags=%d%d", label, fn, k, flags[1], flags[2]),
                routine(fn), c(sweep_args, list(1L, 2L)))
        }
        for (kind in c("delta", "nabla")) {
          for (run in list(list(FALSE, 0L, 2^40, FALSE, TRUE), list(TRUE, 2L, 2^40, TRUE, TRUE),
                           list(TRUE, 2L, 3, FALSE, FALSE))) {
            check(sprintf("%s %s run k=%d flags=%d%d parallel=%d limit=%g", label, kind, k,
                          flags[1], flags[2], run[[1]], run[[3]]),
                  routine("C_orvik_sweep_run"), c(list(kind), sweep_args, run, list(NULL)))
          }
          for (limit in c(2^40, 3)) {
            check(sprintf("%s %s shard run k=%d flags=%d%d limit=%g", label, kind, k,
                          flags[1], flags[2], limit),
                  routine("C_orvik_shard_run"),
                  c(list(kind), sweep_args, list(1L, 2L, limit, limit > 3, 2L, TRUE, TRUE, NULL)))
          }
        }
      }
      for (kind in c("delta", "nabla")) {
        check(sprintf("%s %s count k=%d", label, kind, k), routine("C_orvik_sweep_count"),
              list(kind, g$n, k))
        rows_file <- file.path(tempdir(), sprintf("gct-%s-%s-%d.orvm", label, kind, k))
        hist_file <- file.path(tempdir(), sprintf("gct-%s-%s-%d.orvh", label, kind, k))
        for (limit in c(2^40, 3)) {
          check(sprintf("%s %s shard run rows k=%d limit=%g", label, kind, k, limit),
                routine("C_orvik_shard_run_rows"),
                c(list(kind), edges, list(k, variant, 30L, 1e-9, 0L, 1L, pre, 1L),
                  list(1L, 2L, limit, rows_file, hist_file, strrep("0b", 16), limit > 3, 2L, TRUE,
                       TRUE, NULL)))
        }
        unlink(c(rows_file, hist_file))
      }
      # The merge of the two stride classes, as the shard merge runs it, and
      # of their reversed copies, which it has to put in order first.
      halves <- lapply(0:1, function(o) {
        .Call(routine("C_delta_orvik_fit_strided"), g$n, g$s, g$t, g$w, vw, k, variant,
              30L, 1e-9, 0L, 1L, pre, 0L, 1L, o, 2L)$histogram
      })
      values <- lapply(halves, `[[`, "value")
      counts <- lapply(halves, `[[`, "count")
      check(sprintf("%s merge k=%d", label, k), routine("C_orvik_merge_histograms"),
            list(values, counts, TRUE))
      check(sprintf("%s merge reversed k=%d", label, k), routine("C_orvik_merge_histograms"),
            list(lapply(values, rev), lapply(counts, rev), FALSE))
      check(sprintf("%s merge unsorted k=%d", label, k), routine("C_orvik_merge_histograms"),
            list(list(c(2, 1)), list(c(1, 1)), TRUE))
      check(sprintf("%s merge team k=%d", label, k), routine("C_orvik_merge_histograms_team"),
            list(lapply(values, rev), lapply(counts, rev), FALSE, 2L))
      # The halves as they travel back from workers: packed, then unpacked
      # on a team, and a malformed piece refused.
      packed <- lapply(1:2, function(i) {
        .Call(routine("C_orvik_pack_histogram"), values[[i]], counts[[i]])
      })
      check(sprintf("%s pack k=%d", label, k), routine("C_orvik_pack_histogram"),
            list(values[[1]], counts[[1]]))
      if (!is.null(packed[[1]])) {
        check(sprintf("%s unpack k=%d", label, k), routine("C_orvik_unpack_histograms"),
              list(packed, 2L))
        check(sprintf("%s unpack malformed k=%d", label, k), routine("C_orvik_unpack_histograms"),
              list(list(packed[[1]][seq_len(length(packed[[1]]) %/% 2L)]), 1L))
        # Decoded into pair arrays as they arrive, merged, and one piece back
        # to columns.
        check(sprintf("%s unpack pairs k=%d", label, k), routine("C_orvik_unpack_histogram_pairs"),
              list(packed, 2L))
        pairs <- .Call(routine("C_orvik_unpack_histogram_pairs"), packed, 1L)
        check(sprintf("%s merge pairs k=%d", label, k), routine("C_orvik_merge_histogram_pairs"),
              list(pairs, 2L))
        check(sprintf("%s pairs frame k=%d", label, k), routine("C_orvik_histogram_pairs_frame"),
              list(pairs[[1]]))
      }
      # The same halves through histogram files: write, header, a block, merge.
      files <- file.path(tempdir(), sprintf("gct-%s-%d-%d.orvh", label, k, 1:3))
      fp <- strrep("0a", 16)
      for (i in 1:2) {
        check(sprintf("%s store write %d k=%d", label, i, k), routine("C_orvik_store_write"),
              list(files[i], values[[i]], counts[[i]], "delta", k, i, 2L, 10, fp, c(i, 7)))
      }
      check(sprintf("%s store info k=%d", label, k), routine("C_orvik_store_info"),
            list(files[1], TRUE))
      check(sprintf("%s store read k=%d", label, k), routine("C_orvik_store_read"),
            list(files[1], 1, 5))
      check(sprintf("%s store merge k=%d", label, k), routine("C_orvik_store_merge"),
            list(files[1:2], files[3], "delta", k, 10, fp, 2L))
      check(sprintf("%s store info absent k=%d", label, k), routine("C_orvik_store_info"),
            list(file.path(tempdir(), "absent.orvh"), FALSE))
      unlink(files)
      # Rows files of two shards: write, header, a range across both.
      rows_files <- file.path(tempdir(), sprintf("gct-%s-%d-%d.orvm", label, k, 1:2))
      for (i in 1:2) {
        check(sprintf("%s store rows write %d k=%d", label, i, k),
              routine("C_orvik_store_rows_write"),
              list(rows_files[i], c(i - 1, i + 1), matrix(c(1, 2, NaN, 4) * i, 2L, 2L),
                   "delta", k, i, 2L, 10, fp, c(i, 7)))
      }
      check(sprintf("%s store rows info k=%d", label, k), routine("C_orvik_store_rows_info"),
            list(rows_files[1], TRUE))
      check(sprintf("%s store rows read k=%d", label, k), routine("C_orvik_store_rows_read"),
            list(rows_files, 1, 5, 2L))
      check(sprintf("%s store rows info absent k=%d", label, k),
            routine("C_orvik_store_rows_info"), list(file.path(tempdir(), "absent.orvm"), FALSE))
      unlink(rows_files)
      # The per-edge summaries of the two stride classes: statistics, the
      # exact merge, files of both shards, their header, a read and the
      # merge of the files.
      parts <- lapply(0:1, function(o) {
        .Call(routine("C_orvik_shard_run"), "delta", g$n, g$s, g$t, g$w, vw, k, variant,
              30L, 1e-9, 0L, 1L, pre, 0L, 1L, o, 2L, 2^40, FALSE, 0L, TRUE, FALSE, NULL)$summary
      })
      if (!is.null(parts[[1L]])) {
        check(sprintf("%s summary stats k=%d", label, k), routine("C_orvik_summary_stats"),
              list(parts[[1L]], 0L, length(g$s)))
        check(sprintf("%s summary merge k=%d", label, k), routine("C_orvik_summary_merge"),
              list(parts))
        sums <- file.path(tempdir(), sprintf("gct-%s-%d-%d.orvs", label, k, 1:3))
        sets <- .Call(routine("C_orvik_sweep_count"), "delta", g$n, k)
        for (i in 1:2) {
          check(sprintf("%s summary write %d k=%d", label, i, k), routine("C_orvik_summary_write"),
                list(sums[i], parts[[i]], "delta", k, i, 2L, sets, fp, length(g$s)))
        }
        check(sprintf("%s summary info k=%d", label, k), routine("C_orvik_summary_info"),
              list(sums[1], TRUE))
        check(sprintf("%s summary read k=%d", label, k), routine("C_orvik_summary_read"),
              list(sums[1], -1L))
        check(sprintf("%s summary merge files k=%d", label, k),
              routine("C_orvik_summary_merge_files"),
              list(sums[1:2], sums[3], "delta", k, sets, fp, 2L, length(g$s), g$n))
        check(sprintf("%s summary read absent k=%d", label, k), routine("C_orvik_summary_read"),
              list(file.path(tempdir(), "absent.orvs"), -1L))
        unlink(sums)
      }
      # Digest files of two shards, their merge and read, and the grouping.
      digest_files <- file.path(normalizePath(tempdir()),
                                sprintf("gct-%s-%d-%d.orvd", label, k, 1:3))
      digests <- matrix(as.raw(rep(c(1:16, 1:16, 17:32), 2)), 16L, 6L)
      for (i in 1:2) {
        check(sprintf("%s digest write %d k=%d", label, i, k), routine("C_orvik_digest_write"),
              list(digest_files[i], c(i - 1, i + 1, i + 3), digests[, 1:3], "delta", k, i, 2L,
                   10, fp))
      }
      check(sprintf("%s digest merge k=%d", label, k), routine("C_orvik_digest_merge"),
            list(digest_files[1:2], digest_files[3], "delta", k, 2L, 10, fp))
      check(sprintf("%s digest read k=%d", label, k), routine("C_orvik_digest_read"),
            list(digest_files[1:2]))
      check(sprintf("%s digest classes k=%d", label, k), routine("C_orvik_digest_classes"),
            list(digests))
      check(sprintf("%s rows classes k=%d", label, k), routine("C_orvik_rows_classes"),
            list(matrix(c(1, 2, 2, 1, NaN, 3), 3L, 2L), 1:3, c(1L, 1L, 2L)))
      unlink(digest_files)
    }
    # Error paths: refused input must give the same message under torture.
    bad_edges <- list(g$n, g$s, c(g$t, 0L), g$w, vw)
    check(paste(label, "bad targets"), routine("C_orvik_fit"),
          c(bad_edges, list(variant, 30L, 1e-9, pre)))
    check(paste(label, "bad vertex weights"), routine("C_delta_orvik_fit_omp"),
          c(list(g$n, g$s, g$t, g$w, c(1, 2, 3, 4, 5, 6, 7, 8, 9)),
            list(1L, variant, 30L, 1e-9, 0L, 1L, pre, 1L, 1L)))
    check(paste(label, "bad variant"), routine("C_orvik_init"),
          c(edges[1:5], list(7L, pre)))
    check(paste(label, "not a handle"), routine("C_orvik_result"), list(list()))
    check(paste(label, "not a handle, open"), routine("C_orvik_is_open"), list(list()))
    check(paste(label, "bad kind"), routine("C_orvik_sweep_count"), list("both", g$n, 1L))
  }
}

cat(sprintf("gctorture: %d calls compared, %d mismatches, %d error paths, %d sizes, %.0f s\n",
            compared, mismatches, errors_seen, sizes, proc.time()[["elapsed"]] - started))
quit(status = if (mismatches > 0L) 1L else 0L)
