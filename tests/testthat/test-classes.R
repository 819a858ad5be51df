# Classes of interchangeable sets: against the automorphism orbits of
# graphs of known symmetry (every orbit inside one class), the same digests
# on every path (threads, shards, samples, files), the split of a class
# whose rows differ, and what a sweep without digests, or a damaged digest
# file, gets.

test_that("every automorphism orbit lies inside one class, for Delta and Nabla at k = 1 and 2", {
  skip_if_not_installed("igraph")
  for (name in names(symmetric_graphs())) {
    g <- symmetric_graphs()[[name]]
    generators <- orbit_generators(g)
    for (kind in c("delta", "nabla")) {
      sweep <- if (kind == "delta") orvik_delta else orvik_nabla
      for (k in 1:2) {
        x <- sweep(g, k = k, classes = TRUE, histogram = FALSE)
        orbits <- set_orbits(orvik_sweep_sets(x, names = FALSE), generators,
                             ordered = kind == "nabla")
        expect_true(orbits_in_classes(orbits, set_classes(x)),
                    label = sprintf("%s, %s, k = %d", name, kind, k))
      }
    }
  }
})

test_that("vertex classes are the orbits where the graph's values tell its vertices apart", {
  skip_if_not_installed("igraph")
  cases <- list(
    list(g = igraph::make_ring(6), orbits = list(1:6)),
    list(g = igraph::make_star(5, mode = "undirected"), orbits = list(2:5)),
    list(g = igraph::make_full_bipartite_graph(2, 3), orbits = list(1:2, 3:5)),
    # a path: its ends, then the next pair in, then the middle
    list(g = igraph::make_ring(5, circular = FALSE), orbits = list(c(1, 5), c(2, 4)))
  )
  for (case in cases) {
    for (kind in c("delta", "nabla")) {
      cl <- orvik_vertex_classes(case$g, kind = kind)
      expect_identical(unname(split(cl$set, cl$class)),
                       lapply(case$orbits, as.double), label = kind)
      expect_true(all(cl$confirmed))
    }
  }
})

test_that("weights that break a symmetry split its orbit into the weighted graph's", {
  skip_if_not_installed("igraph")
  g <- igraph::make_ring(6)
  # One heavy edge, 1 -- 2: only the reflection that fixes it is left,
  # swapping 1 and 2, 3 and 6, 4 and 5.
  igraph::E(g)$weight <- c(3, 1, 1, 1, 1, 1)
  cl <- orvik_vertex_classes(g)
  expect_identical(unname(split(cl$set, cl$class)), list(c(1, 2), c(3, 6), c(4, 5)))
  unweighted <- orvik_vertex_classes(igraph::delete_edge_attr(g, "weight"))
  expect_identical(unweighted$set, as.double(1:6))
})

test_that("the classes frame names the members and keeps singletons on request", {
  d <- orvik_delta(kite, k = 1, classes = TRUE, keep_multisets = TRUE)
  all <- orvik_classes(d, singletons = TRUE)
  expect_named(all, c("class", "size", "set", "vertices", "confirmed"))
  expect_identical(sort(all$set), as.double(seq_len(d$total)))
  expect_identical(all$vertices, orvik_sweep_sets(d, rows = all$set)[, 1])
  expect_identical(all$size, as.integer(table(all$class)[all$class]))
  some <- orvik_classes(d)
  expect_true(all(some$size > 1L))
  expect_identical(some$set, all$set[all$size > 1L])
  # Classes are numbered by their first member, members listed by set.
  expect_identical(some$class, match(some$class, unique(some$class)))
  expect_false(is.unsorted(tapply(some$set, some$class, min)))
  # k = 2: a list of the pair's names per member
  d2 <- orvik_nabla(kite, k = 2, classes = TRUE)
  c2 <- orvik_classes(d2)
  expect_type(c2$vertices, "list")
  expect_identical(do.call(rbind, c2$vertices), orvik_sweep_sets(d2, rows = c2$set))
  expect_true(all(is.na(c2$confirmed)))
})

test_that("digests are the same bytes at every thread count, shard count and sample", {
  g <- as_orvik_input(florentine$edges, vertices = florentine$vertices)
  for (kind in c("delta", "nabla")) {
    sweep <- if (kind == "delta") orvik_delta else orvik_nabla
    for (n_samples in c(0L, 40L)) {
      serial <- sweep(g, k = 2, classes = TRUE, n_samples = n_samples)
      expect_identical(dim(serial$digests$digest), c(16L, length(serial$digests$set)))
      expect_false(is.unsorted(serial$digests$set, strictly = TRUE))
      for (threads in c(1L, 2L, 4L, 8L)) {
        p <- sweep(g, k = 2, classes = TRUE, n_samples = n_samples, parallel = TRUE,
                   threads = threads)
        expect_identical(p$digests, serial$digests, label = sprintf("%s threads %d", kind, threads))
      }
      if (n_samples > 0L) next  # shards split the draws: other sets
      for (shards in 1:7) {
        s <- sweep(g, k = 2, classes = TRUE, shards = shards)
        expect_identical(s$digests, serial$digests, label = sprintf("%s shards %d", kind, shards))
      }
    }
  }
})

test_that("the digests of a job array's shards merge into the whole sweep's", {
  whole <- orvik_delta(kite, k = 2, classes = TRUE)
  parts <- lapply(c(3, 1, 2), function(s) orvik_delta_shard(kite, k = 2, shard = s, shards = 3,
                                                            classes = TRUE))
  expect_identical(orvik_merge_shards(parts)$digests, whole$digests)
})

test_that("a job array writing to one directory merges into the whole sweep's classes", {
  whole <- orvik_nabla(kite, k = 2, classes = TRUE)
  dir <- tempfile("classes-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  # The jobs of an array finish in any order.
  for (s in c(2, 4, 1, 3)) {
    job <- orvik_nabla_shard(kite, k = 2, shard = s, shards = 4, classes = TRUE, dir = dir)
    expect_true(file.exists(job$digest_path))
  }
  # Merged from its files alone, the result does not carry the graph: the
  # classes come without vertex names.
  merged <- orvik_merge_shards(dir)
  expect_identical(orvik_classes(merged),
                   orvik_classes(whole)[c("class", "size", "set", "confirmed")])
})

test_that("shards on two multisession workers keep the digests of the calling process", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  serial <- orvik_delta(karate, k = 2, classes = TRUE)
  dir <- tempfile("classes-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  there <- orvik_delta(karate, k = 2, classes = TRUE, shards = 5)
  on_disk <- orvik_delta(karate, k = 2, classes = TRUE, shards = 3, dir = dir)
  expect_identical(there$digests, serial$digests)
  expect_identical(orvik_classes(on_disk), orvik_classes(serial))
})

test_that("classes from files on disk are the classes in memory, confirmed by the rows files", {
  memory <- orvik_nabla(kite, k = 2, classes = TRUE, keep_multisets = TRUE)
  for (shards in c(1L, 3L, 7L)) {
    dir <- tempfile("classes-")
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    f <- orvik_nabla(kite, k = 2, classes = TRUE, keep_multisets = TRUE, shards = shards,
                     dir = dir)
    expect_true(file.exists(file.path(dir, "nabla-merged.orvd")))
    expect_identical(orvik_classes(f), orvik_classes(memory))
    for (reopened in list(orvik_merge_shards(dir),
                          orvik_sweep_file(file.path(dir, "nabla-merged.orvh")))) {
      expect_identical(orvik_classes(reopened)[c("class", "size", "set", "confirmed")],
                       orvik_classes(memory)[c("class", "size", "set", "confirmed")])
    }
  }
  # Without rows on disk the classes are not confirmed, and otherwise the same.
  dir <- tempfile("classes-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  f <- orvik_nabla(kite, k = 2, classes = TRUE, shards = 2, dir = dir)
  expect_identical(orvik_classes(f)$set, orvik_classes(memory)$set)
  expect_true(all(is.na(orvik_classes(f)$confirmed)))
})

test_that("a rerun redoes a shard whose digest file is missing or damaged", {
  dir <- tempfile("classes-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  first <- orvik_delta(kite, k = 2, classes = TRUE, shards = 3, dir = dir)
  want <- orvik_classes(first)
  shard2 <- file.path(dir, "delta-shard-00002-of-00003.orvd")
  merged <- file.path(dir, "delta-merged.orvd")
  unlink(c(shard2, merged))
  again <- orvik_delta(kite, k = 2, classes = TRUE, shards = 3, dir = dir)
  expect_identical(again$skipped, c(1L, 3L))
  expect_identical(orvik_classes(again), want)
  # A damaged merged file is refused, never read as other classes, and so
  # is another sweep's.
  bytes <- readBin(merged, "raw", file.size(merged))
  bytes[128 + 24 + 9] <- xor(bytes[128 + 24 + 9], as.raw(1))
  writeBin(bytes, merged)
  expect_error(orvik_classes(again), class = "orvik_error_file")
  other <- tempfile("classes-")
  on.exit(unlink(other, recursive = TRUE), add = TRUE)
  orvik_delta(karate, k = 2, classes = TRUE, shards = 3, dir = other)
  file.copy(file.path(other, "delta-merged.orvd"), merged, overwrite = TRUE)
  expect_error(orvik_classes(again), class = "orvik_error_file_changed")
})

test_that("a class whose rows differ is split, with a warning", {
  d <- orvik_delta(kite, k = 1, classes = TRUE, keep_multisets = TRUE)
  truth <- orvik_classes(d, singletons = TRUE)
  # Every set given one digest: as if all of them collided.
  d$digests$digest[] <- as.raw(7)
  expect_warning(split <- orvik_classes(d, singletons = TRUE),
                 class = "orvik_warning_digest_collision")
  expect_identical(split, truth)
})

test_that("a sweep without digests says how to get them", {
  cases <- list(
    list(x = orvik_delta(kite, k = 1), class = "orvik_error_argument"),
    list(x = kite, class = "orvik_error_argument"),
    list(x = local({
      dir <- tempfile("classes-")
      orvik_delta(kite, k = 1, shards = 2, dir = dir)
    }), class = "orvik_error_argument")
  )
  for (case in cases) {
    expect_error(orvik_classes(case$x), "classes = TRUE|orvik_sweep", class = case$class)
  }
  expect_error(orvik_classes(orvik_delta(kite, k = 1, classes = TRUE), singletons = NA),
               class = "orvik_error_argument")
})

test_that("a sweep without classes keeps the fingerprint and files it had", {
  dir <- tempfile("classes-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  orvik_delta(kite, k = 1, shards = 2, dir = dir)
  expect_false(any(grepl("\\.orvd$", list.files(dir))))
  expect_false(any(grepl("^Classes", readLines(file.path(dir, "orvik-sweep.dcf")))))
  expect_null(orvik_delta(kite, k = 1)$digests)
})
