# The conditions of compiled code and the constants R reads from the
# library: classes are what R tells errors apart by, so a class that goes
# missing or a message that cli rewrites is a fault users meet.

ns <- asNamespace("orvik.graph")

test_that("an error from compiled code keeps its message, classes and fields", {
  cases <- list(
    argument = list(class = "orvik_error_argument", data = list(),
                    message = "orvik_fit: n_vertices must not be negative"),
    closed = list(class = "orvik_error_closed", data = list(),
                  message = "orvik_fit_obj: the graph {was} closed"),
    precompute = list(class = c("orvik_error_precompute", "orvik_error_memory"),
                      data = list(needed = NA_real_, available = NA_real_,
                                  limit = "common-neighbour pairs", pairs = 3e9),
                      message = "orvik_init: 3000000000 common-neighbour pairs pass the limit")
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    e <- tryCatch(ns$stop_compiled(case$message, case$class, case$data), error = identity)
    expect_identical(class(e), c(case$class, "orvik_error", "error", "condition"), info = name)
    expect_identical(conditionMessage(e), case$message, info = name)
    expect_null(conditionCall(e))
    for (field in names(case$data)) expect_identical(e[[field]], case$data[[field]], info = name)
    expect_true(ns$from_compiled_code(e), info = name)
  }
})

test_that("a compiled refusal of a graph is restated against the user's call", {
  refuse <- function() {
    ns$stop_compiled("orvik_init: the graph needs about 8000000000 bytes",
                     "orvik_error_memory",
                     list(needed = 8e9, available = 1e9, limit = "physical memory",
                          pairs = NA_real_))
  }
  user_call <- function() ns$with_size_checks(refuse(), rlang::current_env())
  e <- tryCatch(user_call(), error = identity)
  expect_s3_class(e, "orvik_error_memory")
  expect_s3_class(e, "rlang_error")
  expect_match(conditionMessage(e), "needs about 8 GB of memory")
  expect_identical(e$needed, 8e9)
  expect_identical(deparse(conditionCall(e)), "user_call()")
})

test_that("errors inside binding routines are told apart by class, never by message", {
  run <- function(expr) {
    tryCatch(ns$with_binding_errors(expr, call = NULL), error = identity)
  }
  # a plain R error inside a routine is R's allocation that failed
  r_alloc <- run(stop("cannot allocate vector of size 8.0 Gb"))
  expect_s3_class(r_alloc, "orvik_error_memory")
  expect_match(conditionMessage(r_alloc), "ran out of memory")
  # a routine's own working allocation, whatever its words
  own_alloc <- run(ns$stop_compiled("orvik_sweep_run: no room", "orvik_error_memory"))
  expect_s3_class(own_alloc, "orvik_error_memory")
  expect_match(conditionMessage(own_alloc), "ran out of memory")
  # a routine's own check passes as it is, even when it speaks of memory
  own_check <- run(ns$stop_compiled("orvik_sweep_run: memory must be given",
                                    "orvik_error_argument"))
  expect_identical(class(own_check),
                   c("orvik_error_argument", "orvik_error", "error", "condition"))
  # an error of another kind (a future's own, say) is a fault of the package
  other <- run(stop(structure(class = c("FutureError", "error", "condition"),
                              list(message = "cannot allocate a worker", call = NULL))))
  expect_s3_class(other, "orvik_error_internal")
})

test_that("the library's constants reach R as the library defines them", {
  k <- ns$library_constants()
  expect_identical(k$variants$code,
                   c(undirected = 0L, directed = 1L, forward = 2L, backward = 3L))
  expect_identical(ns$sweep_kind_names(), c("delta", "nabla"))
  expect_identical(names(ns$sweep_kinds()), ns$sweep_kind_names())
  expect_identical(k$limits[["histogram_entries"]], 2^30 - 1)
  expect_identical(k$limits[["matrix_values"]], 2^31 - 1)
  expect_identical(k$statuses$store[["memory"]], 9L)
  expect_identical(k$statuses$sweep[c("ok", "too_many_values", "matrix_memory")],
                   c(ok = 0L, too_many_values = 2L, matrix_memory = 3L))
  expect_identical(writeBin(ns$library_nan(), raw(), endian = "little"),
                   as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, 0x7f)))
  expect_identical(k$store[["header_size"]] + k$store[["trailer_size"]], 160L)
})

test_that("the limits options lower but never raise a library limit", {
  withr_options <- function(opts, expr) {
    old <- options(opts)
    on.exit(options(old))
    expr
  }
  expect_identical(withr_options(list(orvik.graph.max_histogram_entries = 10),
                                 ns$histogram_entry_limit()), 10)
  expect_identical(withr_options(list(orvik.graph.max_histogram_entries = 2^40),
                                 ns$histogram_entry_limit()), 2^30 - 1)
  expect_identical(withr_options(list(orvik.graph.max_matrix_values = 2^40),
                                 ns$matrix_value_limit()), 2^31 - 1)
})

test_that("a call that is refused says nothing before its error", {
  g <- orvik_graph(kite)
  on.exit(close(g))
  old <- options(orvik.many_sets = 1)
  on.exit(options(old), add = TRUE)
  refused <- list(
    `unfitted query, bad id` = quote(orvik_query(g, from = 99, to = 1)),
    `unfitted query, bad tol` = quote(orvik_query(g, from = 1, to = 2, tol = -1)),
    `announced sweep, shards and parallel` = quote(orvik_delta(kite, k = 1, shards = 2, parallel = TRUE)),
    `announced sweep, too many shards` = quote(orvik_nabla(kite, k = 1, shards = 1e6))
  )
  for (name in names(refused)) {
    said <- list()
    err <- withCallingHandlers(
      tryCatch(eval(refused[[name]]), error = identity),
      message = function(m) {
        said[[length(said) + 1L]] <<- conditionMessage(m)
        invokeRestart("muffleMessage")
      })
    expect_s3_class(err, "orvik_error_input")
    expect_length(said, 0L)
  }
  # a call that is answered still says it
  expect_message(orvik_query(g, from = 1, to = 2), class = "orvik_message_unfitted")
  expect_message(orvik_delta(kite, k = 1), class = "orvik_message_many_sets")
})
