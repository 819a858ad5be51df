# Sweeps over chosen vertices (vids =): Delta deletes k of the candidates
# only, Nabla forms tuples of candidates only. Every set is fitted as in
# the sweep of every vertex, so each row must be, bit for bit, the full
# sweep's row of the same set, on every route (serial, parallel, shards,
# files, job-array shards), sampled or not; the sets are numbered among
# the candidates everywhere (total, rows, orvik_sweep_sets(), files), and a
# sweep over other candidates is another sweep.

# The rows of `full` that belong to the sets of `part`, matched by the
# vertices orvik_sweep_sets() names.
full_rows_of <- function(part, full) {
  key <- function(s) apply(s, 1L, paste, collapse = "-")
  match(key(orvik_sweep_sets(part, names = FALSE)), key(orvik_sweep_sets(full, names = FALSE)))
}

vids_graph <- function() {
  # a weighted random graph with a few vertices of equal neighbourhoods,
  # small enough that the full sweeps of k = 2 stay cheap
  set.seed(11)
  edges <- unique(t(apply(matrix(sample(14, 80, replace = TRUE), ncol = 2), 1L, sort)))
  edges <- edges[edges[, 1] != edges[, 2], ]
  data.frame(from = edges[, 1], to = edges[, 2], weight = round(runif(nrow(edges), 0.5, 3), 2))
}

shard_fn_of <- function(kind) {
  switch(kind, delta = orvik_delta_shard, nabla = orvik_nabla_shard)
}

vids_cases <- expand.grid(kind = c("delta", "nabla"), k = 1:3, stringsAsFactors = FALSE)
vids_chosen <- c(13, 2, 7, 4, 11)  # given out of order: sorted by id

test_that("each row of a sweep over candidates is the full sweep's row of its set, on every route", {
  g <- vids_graph()
  for (i in seq_len(nrow(vids_cases))) {
    kind <- vids_cases$kind[i]
    k <- vids_cases$k[i]
    sweep <- switch(kind, delta = orvik_delta, nabla = orvik_nabla)
    full <- sweep(g, k = k, keep_multisets = TRUE)
    serial <- sweep(g, k = k, vids = vids_chosen, keep_multisets = TRUE)
    info <- sprintf("%s k = %d", kind, k)
    expect_equal(serial$total, orvik.graph:::count_sets(kind, length(vids_chosen), k), info = info)
    sets <- orvik_sweep_sets(serial, names = FALSE)
    expect_true(all(sets %in% vids_chosen), info = info)
    rows <- full_rows_of(serial, full)
    expect_false(anyNA(rows), info = info)
    # the candidates' sets keep the full sweep's order
    expect_identical(rows, sort(rows), info = info)
    expect_same_bytes(serial$multisets, full$multisets[rows, , drop = FALSE], info = info)
    expect_equal(sum(serial$histogram$count), sum(!is.na(serial$multisets)), info = info)

    dir <- tempfile("vids-")
    routes <- list(
      parallel = sweep(g, k = k, vids = vids_chosen, keep_multisets = TRUE, parallel = TRUE,
                       threads = 3),
      shards = sweep(g, k = k, vids = vids_chosen, keep_multisets = TRUE, shards = 4),
      jobs = orvik_merge_shards(lapply(1:3, function(s) {
        shard_fn_of(kind)(g, k = k, shard = s, shards = 3, vids = vids_chosen,
                                   keep_multisets = TRUE)
      }))
    )
    on_disk <- sweep(g, k = k, vids = vids_chosen, keep_multisets = TRUE, shards = 2, dir = dir)
    for (route in names(routes)) {
      expect_same_bytes(routes[[route]]$histogram, serial$histogram, info = paste(info, route))
      expect_same_bytes(routes[[route]]$multisets, serial$multisets, info = paste(info, route))
      expect_identical(routes[[route]]$vids, serial$vids, info = paste(info, route))
    }
    expect_same_bytes(as.data.frame(on_disk), as.data.frame(serial), info = paste(info, "dir"))
    expect_same_bytes(as.matrix(on_disk), serial$multisets, info = paste(info, "dir"))
    expect_identical(orvik_sweep_sets(on_disk), orvik_sweep_sets(serial), info = paste(info, "dir"))
    expect_identical(on_disk$vids, serial$vids, info = paste(info, "dir"))
    unlink(dir, recursive = TRUE)
  }
})

# The routes of a sweep over candidates with digests and summaries, each
# giving a result that names its sets (an orvik_sweep, or the
# orvik_sweep_file of a directory): in one process serially and with
# teams, shards in memory, directories (one shard with a team, several
# shards), and job-array shards with teams, merged in memory or from their
# directory.
tally_routes <- list(
  serial = function(run, shard_fn, dir) run(),
  threads1 = function(run, shard_fn, dir) run(parallel = TRUE, threads = 1),
  threads2 = function(run, shard_fn, dir) run(parallel = TRUE, threads = 2),
  threads3 = function(run, shard_fn, dir) run(parallel = TRUE, threads = 3),
  threads8 = function(run, shard_fn, dir) run(parallel = TRUE, threads = 8),
  shards3 = function(run, shard_fn, dir) run(shards = 3),
  dir_team = function(run, shard_fn, dir) run(dir = dir, parallel = TRUE, threads = 3),
  dir_shards = function(run, shard_fn, dir) run(dir = dir, shards = 2),
  jobs_team = function(run, shard_fn, dir) {
    orvik_merge_shards(lapply(1:3, function(s) {
      shard_fn(shard = s, shards = 3, parallel = TRUE, threads = 2)
    }))
  },
  jobs_dir_team = function(run, shard_fn, dir) {
    for (s in 1:2) shard_fn(shard = s, shards = 2, parallel = TRUE, threads = 3, dir = dir)
    res <- run(dir = dir, shards = 2)  # every shard complete: only the merge runs
    stopifnot(identical(res$skipped, 1:2))
    res
  }
)

# What a route's result says about its sets, as comparable values.
tally_view <- function(x) {
  rows <- if (inherits(x, "orvik_sweep_file")) as.matrix(x) else x$multisets
  list(histogram = as.data.frame(x), rows = rows, dimnames = dimnames(rows),
       sets = orvik_sweep_sets(x), classes = orvik_classes(x, singletons = TRUE),
       summary = orvik_edge_summary(x), vids = x$vids,
       value_sets = orvik_value_sets(x, rows[2, 1]))
}

test_that("digests, classes, summaries and row names of a sweep over candidates speak of the right sets on every route", {
  g <- vids_graph()
  for (kind in c("delta", "nabla")) {
    sweep <- switch(kind, delta = orvik_delta, nabla = orvik_nabla)
    full <- sweep(g, k = 2, keep_multisets = TRUE, classes = TRUE)
    run <- function(...) {
      sweep(g, k = 2, vids = vids_chosen, keep_multisets = TRUE, classes = TRUE,
            summaries = TRUE, ...)
    }
    shard_fn <- function(...) {
      shard_fn_of(kind)(g, k = 2, vids = vids_chosen, keep_multisets = TRUE, classes = TRUE,
                        summaries = TRUE, ...)
    }
    serial <- run()
    rows <- full_rows_of(serial, full)
    # each set's digest is the full sweep's digest of the same set
    expect_identical(serial$digests$set, as.double(seq_len(serial$total)), info = kind)
    expect_identical(serial$digests$digest, full$digests$digest[, rows, drop = FALSE], info = kind)
    # kept rows are named after their sets' vertices, as the full sweep's
    expect_identical(dimnames(serial$multisets),
                     list(rownames(full$multisets)[rows], colnames(full$multisets)), info = kind)
    # classes name the candidates' sets: set i of the candidates is set
    # rows[i] of the full sweep, whose class it shares
    cls <- orvik_classes(serial, singletons = TRUE)
    full_sets <- orvik_sweep_sets(full, rows = rows[cls$set])
    expect_identical(cls$vertices, lapply(seq_len(nrow(full_sets)), function(i) full_sets[i, ]),
                     info = kind)
    full_cls <- orvik_classes(full, singletons = TRUE)
    full_class <- full_cls$class[match(rows[cls$set], full_cls$set)]
    expect_identical(match(cls$class, cls$class), match(full_class, full_class), info = kind)
    # the sets that hold a value are named by their vertices
    hits <- orvik_value_sets(serial, serial$multisets[2, 1])
    expect_identical(hits$vertices,
                     apply(orvik_sweep_sets(full, rows = rows[hits$set]), 1L, paste,
                           collapse = ","), info = kind)
    # the extremes' sets are numbered among the candidates' sets and named
    # by their vertices
    summary <- orvik_edge_summary(serial)
    for (e in which(!is.na(summary$min_set))) {
      expect_identical(summary$min[e], min(serial$multisets[, e], na.rm = TRUE), info = kind)
      expect_identical(serial$multisets[summary$min_set[e], e], summary$min[e], info = kind)
      expect_identical(summary$min_vertices[e],
                       paste(orvik_sweep_sets(full, rows = rows[summary$min_set[e]]),
                             collapse = ", "), info = kind)
      expect_identical(summary$max_vertices[e],
                       paste(orvik_sweep_sets(serial, rows = summary$max_set[e]), collapse = ", "),
                       info = kind)
    }
    want <- tally_view(serial)
    for (route in names(tally_routes)) {
      dir <- tempfile("vids-")
      got <- tally_view(tally_routes[[route]](run, shard_fn, dir))
      info <- paste(kind, route)
      expect_same_bytes(got$histogram, want$histogram, info = info)
      expect_same_bytes(got$rows, want$rows, info = info)
      for (field in c("dimnames", "sets", "classes", "summary", "vids")) {
        expect_identical(got[[field]], want[[field]], info = paste(info, field))
      }
      unlink(dir, recursive = TRUE)
    }
  }
})

test_that("a sampled sweep over candidates draws among their sets, the same at any thread count", {
  g <- vids_graph()
  for (kind in c("delta", "nabla")) {
    sweep <- switch(kind, delta = orvik_delta, nabla = orvik_nabla)
    full <- sweep(g, k = 2, keep_multisets = TRUE)
    serial <- sweep(g, k = 2, vids = vids_chosen, n_samples = 7, seed = 3, keep_multisets = TRUE)
    # the rows of the drawn sets, numbered among the candidates' sets
    drawn <- serial$set_index
    expect_true(length(drawn) >= 1 && length(drawn) <= 7, info = kind)
    expect_true(all(drawn <= serial$total), info = kind)
    rows <- full_rows_of(serial, full)  # one per kept row
    expect_true(all(orvik_sweep_sets(serial, drawn, names = FALSE) %in% vids_chosen), info = kind)
    expect_same_bytes(serial$multisets, full$multisets[rows, , drop = FALSE], info = kind)
    for (threads in c(2, 4)) {
      par <- sweep(g, k = 2, vids = vids_chosen, n_samples = 7, seed = 3, keep_multisets = TRUE,
                   parallel = TRUE, threads = threads)
      expect_same_bytes(par$multisets, serial$multisets, info = paste(kind, threads))
      expect_identical(par$set_index, serial$set_index, info = paste(kind, threads))
      expect_same_bytes(par$histogram, serial$histogram, info = paste(kind, threads))
    }
  }
})

test_that("every vertex as candidate, by id or name and in any order, is the sweep of every vertex", {
  for (kind in c("delta", "nabla")) {
    sweep <- switch(kind, delta = orvik_delta, nabla = orvik_nabla)
    full <- sweep(florentine$edges, vertices = florentine$vertices, k = 2, keep_multisets = TRUE)
    names <- rev(florentine$vertices[[1]])
    every <- sweep(florentine$edges, vertices = florentine$vertices, k = 2, vids = names,
                   keep_multisets = TRUE)
    expect_same_bytes(every$histogram, full$histogram, info = kind)
    expect_same_bytes(every$multisets, full$multisets, info = kind)
    expect_null(every$vids)
    # and so are its digests and summaries
    tallied <- function(...) {
      sweep(florentine$edges, vertices = florentine$vertices, k = 2, classes = TRUE,
            summaries = TRUE, ...)
    }
    with_all <- tallied(vids = names)
    without <- tallied()
    expect_identical(with_all$digests, without$digests, info = kind)
    expect_identical(with_all$summary, without$summary, info = kind)
    # names and ids of the same candidates are the same sweep
    some <- sweep(florentine$edges, vertices = florentine$vertices, k = 2, vids = names[c(3, 1, 5)])
    ids <- match(names[c(3, 1, 5)], florentine$vertices[[1]])
    expect_same_bytes(sweep(florentine$edges, vertices = florentine$vertices, k = 2,
                            vids = ids)$histogram, some$histogram, info = kind)
    expect_identical(some$vids, florentine$vertices[[1]][sort(ids)])
  }
})

test_that("the admission counts the candidates' sets, not the whole graph's", {
  # Nabla k = 3 on 3,000 vertices is 2.7e10 tuples, far past a kept matrix;
  # over 6 candidates it is 120 tuples.
  n <- 3000
  ring <- data.frame(from = seq_len(n), to = c(seq_len(n)[-1], 1))
  expect_error(orvik_nabla(ring, k = 3, keep_multisets = TRUE), class = "orvik_error")
  few <- orvik_nabla(ring, k = 3, vids = c(1, 2, 3, 1500, 2999, 3000), keep_multisets = TRUE)
  expect_equal(few$total, 120)
  expect_equal(dim(few$multisets), c(120, n))
  # every candidate tuple's vertices are candidates
  expect_true(all(orvik_sweep_sets(few) %in% c(1, 2, 3, 1500, 2999, 3000)))
})

test_that("a directory or a merge refuses the shards of other candidates", {
  g <- vids_graph()
  dir <- tempfile("vids-")
  on.exit(unlink(dir, recursive = TRUE))
  orvik_delta(g, k = 2, vids = c(1, 2, 3, 4), shards = 2, dir = dir)
  err <- expect_error(orvik_delta(g, k = 2, vids = c(1, 2, 3, 5), shards = 2, dir = dir),
                      class = "orvik_error_dir_taken")
  expect_match(conditionMessage(err), "over the candidates 4 (1, 2, 3, 4)", fixed = TRUE)
  expect_error(orvik_delta(g, k = 2, shards = 2, dir = dir), class = "orvik_error_dir_taken")
  # the same candidates again find their files complete
  again <- orvik_delta(g, k = 2, vids = c(4, 3, 2, 1), shards = 2, dir = dir)
  expect_identical(again$skipped, 1:2)
  parts <- list(orvik_delta_shard(g, k = 2, shard = 1, shards = 2, vids = c(1, 2, 3, 4)),
                orvik_delta_shard(g, k = 2, shard = 2, shards = 2, vids = c(1, 2, 3, 5)))
  expect_error(orvik_merge_shards(parts), class = "orvik_error_shard")
  # the jobs' check of what is left to run knows the candidates' sweep
  expect_identical(orvik_missing_shards(dir, g, k = 2, shards = 2, vids = c(1, 2, 3, 4)),
                   integer())
  expect_error(orvik_missing_shards(dir, g, k = 2, shards = 2, vids = c(1, 2, 3, 5)),
               class = "orvik_error_dir_taken")
  expect_identical(orvik_missing_shards(tempfile(), g, k = 2, shards = 2, vids = 1:4), 1:2)
})

test_that("the vertex classes among candidates are the vertex classes of the graph, cut to them", {
  # a ring: every vertex is in one class, and so is every candidate
  ring <- data.frame(from = 1:8, to = c(2:8, 1))
  chosen <- c(6L, 1L, 3L)
  for (kind in c("delta", "nabla")) {
    some <- orvik_vertex_classes(ring, kind = kind, vids = chosen)
    all <- orvik_vertex_classes(ring, kind = kind)
    expect_identical(some$vertices, sort(chosen), info = kind)
    expect_identical(unique(some$class), 1L, info = kind)
    expect_identical(all$class[match(sort(chosen), all$vertices)], some$class, info = kind)
  }
})

test_that("bad candidates are refused with the argument's name", {
  g <- vids_graph()
  named <- florentine
  cases <- list(
    list(vids = 0, class = "orvik_error_argument", what = "from 1 to"),
    list(vids = c(1, 99), class = "orvik_error_argument", what = "from 1 to"),
    list(vids = 1.5, class = "orvik_error_argument", what = "whole"),
    list(vids = c(2, NA), class = "orvik_error_argument", what = "Element 2"),
    list(vids = c(3, 4, 3), class = "orvik_error_argument", what = "once"),
    list(vids = integer(), class = "orvik_error_argument", what = "at least one"),
    list(vids = list(1, 2), class = "orvik_error_argument", what = "names or 1-based"),
    list(vids = "a", class = "orvik_error_argument", what = "no names")
  )
  for (case in cases) {
    for (sweep in list(orvik_delta, orvik_nabla)) {
      err <- expect_error(sweep(g, k = 1, vids = case$vids), class = case$class)
      expect_match(conditionMessage(err), "vids", info = deparse(case$vids))
      expect_match(conditionMessage(err), case$what, info = deparse(case$vids))
    }
  }
  expect_error(orvik_delta(named$edges, vertices = named$vertices, k = 1, vids = "Nobody"),
               class = "orvik_error_unknown_vertex")
  expect_error(orvik_delta_shard(g, k = 1, shard = 1, shards = 2, vids = 0),
               class = "orvik_error_argument")
})

test_that("the sweep routines refuse candidates that are not ascending ids of the graph", {
  g <- vids_graph()
  input <- as_orvik_input(g)
  bad <- list(c(2L, 1L), c(1L, 1L), c(-1L, 2L), c(0L, input$n), c(1, 2), c(1L, NA))
  for (vids in bad) {
    # parallel, threads, max_entries, summaries, classes, then the candidates
    args <- c(list(orvik.graph:::C_orvik_sweep_run, "delta"),
              unname(orvik.graph:::sweep_routine_args(input, 1L, orvik.graph:::check_sweep_options())),
              list(FALSE, 0L, 1e6, FALSE, FALSE, vids))
    expect_error(do.call(.Call, args), "orvik_sweep_run: vids must", info = deparse(vids))
  }
})

test_that("more vertices per set than candidates is an empty sweep, said so", {
  g <- vids_graph()
  expect_warning(d <- orvik_delta(g, k = 3, vids = c(1, 2)),
                 "more than the 2 vertices of `vids`", class = "orvik_warning_empty_sweep")
  expect_equal(d$total, 0)
  expect_equal(nrow(d$histogram), 0)
  # k = 2 of 2 candidates: the one set deletes both
  both <- orvik_delta(g, k = 2, vids = c(1, 2), keep_multisets = TRUE)
  expect_equal(both$total, 1)
  expect_identical(orvik_sweep_sets(both), matrix(1:2, 1))
})

test_that("a sweep over candidates prints them", {
  d <- orvik_delta(florentine$edges, vertices = florentine$vertices, k = 1,
                   vids = florentine$vertices[[1]][c(9, 2, 5)])
  line <- sprintf("candidates: 3 of %d vertices (%s)", nrow(florentine$vertices),
                  paste(florentine$vertices[[1]][c(2, 5, 9)], collapse = ", "))
  out <- capture.output(print(d))
  expect_match(out[1], "3 deletion sets")
  expect_true(line %in% out)
  dir <- tempfile("vids-")
  on.exit(unlink(dir, recursive = TRUE))
  f <- orvik_delta(florentine$edges, vertices = florentine$vertices, k = 1,
                   vids = florentine$vertices[[1]][c(9, 2, 5)], dir = dir)
  expect_true(line %in% capture.output(print(f)))
})

test_that("a Slurm job array of shards over candidates, each on its CPUs, merges to the session's sweep", {
  skip_without_slurm()
  g <- vids_graph()
  dir <- tempfile("vids-slurm-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  want <- orvik_nabla(g, k = 2, vids = vids_chosen, summaries = TRUE, classes = TRUE)
  expect_identical(orvik_missing_shards(dir, g, k = 2, shards = 3, kind = "nabla",
                                        vids = vids_chosen, summaries = TRUE, classes = TRUE),
                   1:3)
  reg <- slurm_registry()
  suppressMessages(batchtools::batchMap(function(shard, graph, vids, dir) {
    orvik_nabla_shard(graph, k = 2, shard = shard, shards = 3, vids = vids, dir = dir,
                      summaries = TRUE, classes = TRUE, parallel = TRUE)
  }, shard = 1:3, more.args = list(graph = g, vids = vids_chosen, dir = dir), reg = reg))
  slurm_submit_array(reg, orvik_slurm_resources(threads = 2L))
  expect_true(slurm_wait(reg))
  expect_identical(orvik_missing_shards(dir, g, k = 2, shards = 3, kind = "nabla",
                                        vids = vids_chosen, summaries = TRUE, classes = TRUE),
                   integer())
  # the session's call finds every shard done and merges them
  got <- orvik_nabla(g, k = 2, vids = vids_chosen, summaries = TRUE, classes = TRUE,
                     shards = 3, dir = dir)
  expect_identical(got$skipped, 1:3)
  expect_same_bytes(as.data.frame(got), want$histogram)
  expect_identical(orvik_classes(got, singletons = TRUE), orvik_classes(want, singletons = TRUE))
  expect_identical(orvik_edge_summary(got), orvik_edge_summary(want))
})
