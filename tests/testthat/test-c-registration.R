# The routine table, the version routine and what R checks before a routine
# runs.

routines <- c(
  C_orvik_fit = 9L, C_delta_orvik_fit = 14L, C_nabla_orvik_fit = 14L,
  C_orvik_version = 0L, C_orvik_init = 7L, C_orvik_fit_obj = 3L,
  C_orvik_get_obj = 6L, C_orvik_result = 1L, C_orvik_close = 1L,
  C_orvik_fit_omp = 9L, C_delta_orvik_fit_omp = 14L,
  C_nabla_orvik_fit_omp = 14L, C_delta_orvik_fit_strided = 16L,
  C_nabla_orvik_fit_strided = 16L, C_orvik_is_open = 1L,
  C_orvik_sweep_count = 3L, C_orvik_memory = 0L, C_orvik_sweep_run = 21L,
  C_orvik_shard_run = 23L, C_orvik_shard_run_rows = 25L, C_orvik_fit_omp_threads = 10L,
  C_orvik_omp_info = 0L,
  C_orvik_merge_histograms = 3L, C_orvik_merge_histograms_team = 4L,
  C_orvik_pack_histogram = 2L, C_orvik_unpack_histograms = 2L,
  C_orvik_unpack_histogram_pairs = 2L, C_orvik_merge_histogram_pairs = 2L,
  C_orvik_histogram_pairs_frame = 1L, C_orvik_store_write = 10L,
  C_orvik_store_info = 2L,
  C_orvik_store_read = 3L, C_orvik_store_merge = 7L, C_orvik_open_file_limit = 0L,
  C_orvik_store_rows_write = 10L, C_orvik_store_rows_info = 2L, C_orvik_store_rows_read = 4L,
  C_orvik_constants = 0L, C_orvik_store_lock = 1L, C_orvik_store_unlock = 1L,
  C_orvik_store_text_read = 1L, C_orvik_store_text_write = 2L, C_orvik_disk_free = 1L,
  C_orvik_summary_stats = 3L, C_orvik_summary_merge = 1L, C_orvik_summary_write = 9L,
  C_orvik_summary_info = 2L, C_orvik_summary_read = 2L, C_orvik_summary_merge_files = 9L,
  C_orvik_digest_classes = 1L, C_orvik_rows_classes = 3L, C_orvik_digest_write = 9L,
  C_orvik_digest_read = 1L, C_orvik_digest_merge = 7L
)

test_that("the routine table lists every routine in order with its arity", {
  table <- getDLLRegisteredRoutines("orvik.graph")$.Call
  expect_identical(names(table), names(routines))
  arities <- vapply(table, function(r) as.integer(r$numParameters), 0L)
  expect_identical(arities, routines)
  others <- getDLLRegisteredRoutines("orvik.graph")[c(".C", ".Fortran", ".External")]
  expect_true(all(lengths(others) == 0L))
})

test_that("the version routine returns the package version", {
  v <- .Call(orvik.graph:::C_orvik_version)
  expect_identical(v, "0.8.3")
  expect_identical(v, as.character(utils::packageVersion("orvik.graph")))
})

test_that("names outside the table are not found", {
  # dynamic lookup is off, so exported library symbols are unreachable
  expect_error(.Call("orvik_init_graph", PACKAGE = "orvik.graph"))
  expect_error(.Call("orvik_graph_finalizer", NULL, PACKAGE = "orvik.graph"))
  expect_identical(.Call("C_orvik_version", PACKAGE = "orvik.graph"), "0.8.3")
})

test_that("R rejects a call with the wrong number of arguments", {
  expect_error(.Call(orvik.graph:::C_orvik_fit, 3L), "expecting 9")
  expect_error(.Call(orvik.graph:::C_orvik_version, 1L), "expecting 0")
  expect_error(.Call(orvik.graph:::C_delta_orvik_fit_strided, 1L), "expecting 16")
  expect_error(.Call(orvik.graph:::C_orvik_sweep_count, "delta"), "expecting 3")
  expect_error(.Call(orvik.graph:::C_orvik_is_open), "expecting 1")
  expect_error(.Call(orvik.graph:::C_orvik_sweep_run, "delta"), "expecting 21")
  expect_error(.Call(orvik.graph:::C_orvik_omp_info, 1L), "expecting 0")
  expect_error(.Call(orvik.graph:::C_orvik_merge_histograms, list()), "expecting 3")
})

test_that("the shared object exports R_init_orvik_graph and no routine", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  skip_on_os(c("windows", "mac"))
  so <- getLoadedDLLs()[["orvik.graph"]][["path"]]
  symbols <- sub("^.* ", "", system2(nm, c("-D", "--defined-only", shQuote(so)),
                                     stdout = TRUE))
  expect_identical(grep("^(C_|R_)", symbols, value = TRUE), "R_init_orvik_graph")
  expect_false(any(c(names(routines), "orvik_graph_finalizer") %in% symbols))
})
