# Argument checking shared by every routine that builds a graph: every bad
# argument is refused with "label: reason" before anything is allocated (the
# valgrind run checks that nothing leaks on these paths).

base_args <- list(
  n_vertices = 3L, sources = c(0L, 1L), targets = c(1L, 2L), weights = NULL,
  vertex_weights = NULL, k = 1L, variant = 0L, max_iterations = 50L,
  epsilon = 1e-6, n_samples = 0L, seed = 1L, precompute = 0L,
  keep_multisets = 1L, compute_histogram = 1L, offset = 0L, stride = 1L
)
edge_part <- c("n_vertices", "sources", "targets", "weights", "vertex_weights")
fit_part <- c(edge_part, "variant", "max_iterations", "epsilon", "precompute")
sweep_part <- c(edge_part, "k", "variant", "max_iterations", "epsilon",
                "n_samples", "seed", "precompute", "keep_multisets",
                "compute_histogram")

routines <- list(
  list(fn = "C_orvik_fit", label = "orvik_fit", args = fit_part),
  list(fn = "C_orvik_fit_omp", label = "orvik_fit_omp", args = fit_part),
  list(fn = "C_orvik_init", label = "orvik_init",
       args = c(edge_part, "variant", "precompute")),
  list(fn = "C_delta_orvik_fit", label = "orvik_delta_fit", args = sweep_part),
  list(fn = "C_nabla_orvik_fit", label = "orvik_nabla_fit", args = sweep_part),
  list(fn = "C_delta_orvik_fit_omp", label = "orvik_delta_fit_omp", args = sweep_part),
  list(fn = "C_nabla_orvik_fit_omp", label = "orvik_nabla_fit_omp", args = sweep_part),
  list(fn = "C_delta_orvik_fit_strided", label = "orvik_delta_fit_strided",
       args = c(sweep_part, "offset", "stride")),
  list(fn = "C_nabla_orvik_fit_strided", label = "orvik_nabla_fit_strided",
       args = c(sweep_part, "offset", "stride"))
)

call_routine <- function(routine, changes = list()) {
  args <- base_args[routine$args]
  for (name in names(changes)) args[name] <- list(changes[[name]])
  result <- do.call(.Call, c(list(getNativeSymbolInfo(routine$fn, "orvik.graph")),
                             unname(args)))
  if (routine$fn == "C_orvik_init") .Call(orvik.graph:::C_orvik_close, result)
  result
}

bad_cases <- list(
  list("n_vertices", -1L, "n_vertices must not be negative"),
  list("n_vertices", NA_integer_, "n_vertices must not be negative"),
  list("n_vertices", 3, "n_vertices must be an integer vector"),
  list("n_vertices", TRUE, "n_vertices must be an integer vector"),
  list("n_vertices", integer(0), "n_vertices has length 0"),
  list("sources", c(0, 1), "sources must be an integer vector"),
  list("sources", c(FALSE, TRUE), "sources must be an integer vector"),
  list("sources", NULL, "sources must be an integer vector"),
  list("sources", c(0L, 3L), "sources holds an id outside 0..n_vertices-1 (or NA)"),
  list("sources", c(-1L, 1L), "sources holds an id outside 0..n_vertices-1 (or NA)"),
  list("sources", c(NA, 1L), "sources holds an id outside 0..n_vertices-1 (or NA)"),
  list("targets", c(1, 2), "targets must be an integer vector"),
  list("targets", 1L, "targets must have the length of sources"),
  list("targets", c(1L, 2L, 0L), "targets must have the length of sources"),
  list("targets", c(1L, 5L), "targets holds an id outside 0..n_vertices-1 (or NA)"),
  list("targets", c(1L, NA), "targets holds an id outside 0..n_vertices-1 (or NA)"),
  list("weights", c(1, 1, 1), "weights must have the length of sources"),
  list("weights", c(1L, 1L), "weights must be a double vector or NULL"),
  list("vertex_weights", c(1, 1), "vertex_weights length mismatch"),
  list("vertex_weights", c(1, 1, 1, 1), "vertex_weights length mismatch"),
  list("vertex_weights", 1:3, "vertex_weights must be a double vector or NULL"),
  list("variant", 4L, "variant must be 0, 1, 2 or 3"),
  list("variant", -1L, "variant must be 0, 1, 2 or 3"),
  list("variant", NA_integer_, "variant must be 0, 1, 2 or 3"),
  list("variant", 0, "variant must be an integer vector"),
  list("max_iterations", 50, "max_iterations must be an integer vector"),
  list("max_iterations", integer(0), "max_iterations has length 0"),
  list("epsilon", 1L, "epsilon must be a double vector"),
  list("epsilon", double(0), "epsilon has length 0"),
  list("precompute", "yes", "precompute must be an integer or logical vector"),
  list("precompute", logical(0), "precompute has length 0"),
  list("k", 1, "k must be an integer vector"),
  list("k", integer(0), "k has length 0"),
  list("n_samples", 0, "n_samples must be an integer vector"),
  list("seed", 1, "seed must be an integer vector"),
  list("seed", integer(0), "seed has length 0"),
  list("keep_multisets", "on", "keep_multisets must be an integer or logical vector"),
  list("compute_histogram", 1, "compute_histogram must be an integer or logical vector"),
  list("compute_histogram", integer(0), "compute_histogram has length 0")
)

test_that("every routine refuses bad arguments with its own label", {
  for (routine in routines) {
    expect_no_error(call_routine(routine))
    for (case in bad_cases) {
      name <- case[[1]]
      if (!name %in% routine$args) next
      expect_error(call_routine(routine, setNames(list(case[[2]]), name)),
                   paste0(routine$label, ": ", case[[3]]), fixed = TRUE,
                   info = paste(routine$fn, name, deparse(case[[2]])))
    }
  }
})

test_that("the length message is exactly the fixed one", {
  for (routine in routines) {
    err <- tryCatch(call_routine(routine, list(vertex_weights = 1)),
                    error = conditionMessage)
    expect_identical(err, paste0(routine$label, ": vertex_weights length mismatch"))
  }
})

test_that("NULL weights and an empty edge list are accepted", {
  for (routine in routines) {
    expect_no_error(call_routine(routine, list(sources = integer(0),
                                               targets = integer(0))))
    expect_no_error(call_routine(routine, list(weights = c(1, 2),
                                               vertex_weights = c(1, 2, 3))))
    expect_no_error(call_routine(routine, list(n_vertices = 0L, sources = integer(0),
                                               targets = integer(0))))
  }
})

test_that("logical flags are taken as flags", {
  for (routine in routines[4:9]) {
    expect_identical(call_routine(routine, list(keep_multisets = TRUE,
                                                compute_histogram = FALSE)),
                     call_routine(routine, list(keep_multisets = 1L,
                                                compute_histogram = 0L)),
                     info = routine$fn)
  }
})

# Every other routine R calls, with what it says first when every argument
# is the string "x": each refuses garbage with its own label before it
# touches a handle, a file or memory. NULL marks a routine without arguments,
# NA one that answers NA for a name of no file.
garbage_refusals <- list(
  C_orvik_version = NULL,
  C_orvik_memory = NULL,
  C_orvik_constants = NULL,
  C_orvik_omp_info = NULL,
  C_orvik_open_file_limit = NULL,
  C_orvik_fit_obj = "orvik_fit_obj: graph is not a graph handle made by orvik_init",
  C_orvik_get_obj = "orvik_get_obj: graph is not a graph handle made by orvik_init",
  C_orvik_result = "orvik_result: graph is not a graph handle made by orvik_init",
  C_orvik_close = "orvik_close: graph is not a graph handle made by orvik_init",
  C_orvik_is_open = "orvik_is_open: graph is not a graph handle made by orvik_init",
  C_orvik_sweep_count = 'orvik_sweep_count: kind must be "delta" or "nabla"',
  C_orvik_sweep_run = 'orvik_sweep_run: kind must be "delta" or "nabla"',
  C_orvik_shard_run = 'orvik_shard_run: kind must be "delta" or "nabla"',
  C_orvik_shard_run_rows = 'orvik_shard_run: kind must be "delta" or "nabla"',
  C_orvik_fit_omp_threads = "orvik_fit_omp: threads must be an integer vector",
  C_orvik_merge_histograms = "orvik_merge_histograms: values must be a list",
  C_orvik_merge_histograms_team = "orvik_merge_histograms: threads must be an integer vector",
  C_orvik_pack_histogram = "orvik_pack_histogram: values must be a double vector",
  C_orvik_unpack_histograms = "orvik_pack_histogram: packed must be a list",
  C_orvik_unpack_histogram_pairs = "orvik_pack_histogram: packed must be a list",
  C_orvik_merge_histogram_pairs = "orvik_merge_histogram_pairs: pairs must be a list",
  C_orvik_histogram_pairs_frame = "orvik_merge_histogram_pairs: pairs must be a flat pair array",
  C_orvik_store_write = "orvik_store: values and counts must be double vectors",
  C_orvik_store_info = "orvik_store: verify must be an integer or logical vector",
  C_orvik_store_read = "orvik_store: start must be a double vector",
  C_orvik_store_merge = "orvik_store: fingerprint must be 32 hex digits",
  C_orvik_store_rows_write = "orvik_store: rows must be a double vector",
  C_orvik_store_rows_info = "orvik_store: verify must be an integer or logical vector",
  C_orvik_store_rows_read = "orvik_store: from must be a double vector",
  C_orvik_store_lock = "orvik_store_lock: path must be an absolute file name",
  C_orvik_store_unlock = "orvik_store_lock: lock must be a lock",
  C_orvik_store_text_read = "orvik_store_lock: path must be an absolute file name",
  C_orvik_store_text_write = "orvik_store_lock: path must be an absolute file name",
  # "x" is a path, of no file: the free space is not known, never an error.
  C_orvik_disk_free = NA,
  C_orvik_summary_stats = "orvik_summary: summary must be a raw vector of summary records",
  C_orvik_summary_merge = "orvik_summary: parts must be a non-empty list of summaries",
  C_orvik_summary_write = "orvik_summary: summary must be a raw vector of summary records",
  C_orvik_summary_info = "orvik_summary: verify must be an integer or logical vector",
  C_orvik_summary_read = "orvik_summary: m must be an integer vector",
  C_orvik_summary_merge_files = "orvik_summary: m must be an integer vector",
  C_orvik_digest_classes = "orvik_classes: digests must be a raw matrix of 16 rows",
  C_orvik_rows_classes = "orvik_classes: multisets must be a double matrix",
  C_orvik_digest_write = "orvik_classes: digests must be a raw matrix of 16 rows",
  C_orvik_digest_read = "orvik_classes: paths must hold absolute file names",
  C_orvik_digest_merge = "orvik_classes: inputs must hold absolute file names"
)

test_that("every registered routine has a row in one of the argument tables", {
  registered <- names(getDLLRegisteredRoutines("orvik.graph")$.Call)
  tabled <- c(vapply(routines, `[[`, "", "fn"), names(garbage_refusals))
  expect_identical(setdiff(registered, tabled), character(), label = "routines without a row")
  expect_identical(setdiff(tabled, registered), character(), label = "rows of no routine")
})

test_that("every other routine refuses garbage arguments with its own label", {
  table <- getDLLRegisteredRoutines("orvik.graph")$.Call
  for (fn in names(garbage_refusals)) {
    arity <- table[[fn]]$numParameters
    call <- c(list(getNativeSymbolInfo(fn, "orvik.graph")), rep(list("x"), arity))
    want <- garbage_refusals[[fn]]
    if (is.null(want)) {
      expect_identical(arity, 0L, info = fn)
      expect_no_error(do.call(.Call, call), message = fn)
    } else if (identical(want, NA)) {
      expect_identical(do.call(.Call, call), NA_real_, info = fn)
    } else {
      expect_error(do.call(.Call, call), want, fixed = TRUE, info = fn)
    }
  }
})
