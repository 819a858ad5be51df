# One rule per option, whatever entry point it is given to: every bad value
# is refused with the same class, names the argument, and is reported
# against the user's own call.

graph_of_kite <- function() orvik_graph(kite)

# Each entry point with the arguments that make a valid call; a case adds
# or replaces one argument. `formals` lists what the function takes.
entry_points <- list(
  orvik_fit = list(args = list(kite), formals = names(formals(getS3method("orvik_fit", "default")))),
  orvik_fit_chunked = list(args = list(kite), formals = names(formals(orvik_fit_chunked))),
  orvik_graph = list(args = list(kite), formals = names(formals(orvik_graph))),
  orvik_refit = list(args = list(quote(graph_of_kite())), formals = names(formals(orvik_refit))),
  orvik_query = list(args = list(quote(orvik_refit(graph_of_kite())), from = 1, to = 2),
                     formals = names(formals(orvik_query))),
  orvik_delta = list(args = list(kite), formals = names(formals(orvik_delta))),
  orvik_nabla = list(args = list(kite), formals = names(formals(orvik_nabla))),
  orvik_delta_shard = list(args = list(kite, k = 1, shard = 1, shards = 2),
                           formals = names(formals(orvik_delta_shard))),
  orvik_nabla_shard = list(args = list(kite, k = 1, shard = 1, shards = 2),
                           formals = names(formals(orvik_nabla_shard)))
)

bad_values <- list(
  list("max_iter", -1), list("max_iter", 1.5), list("max_iter", NA), list("max_iter", "10"),
  list("max_iter", c(10, 20)), list("max_iter", 2^31),
  list("tol", -1), list("tol", Inf), list("tol", NaN), list("tol", NA_real_),
  list("tol", "small"), list("tol", c(1e-9, 1e-6)),
  list("precompute", 1), list("precompute", NA), list("precompute", "yes"),
  list("parallel", 1), list("parallel", NA),
  list("k", -1), list("k", 1.5), list("k", NA), list("k", "1"),
  list("n_samples", -1), list("n_samples", 0.5),
  list("seed", NA), list("seed", 1.5), list("seed", 2^31),
  list("keep_multisets", 1), list("keep_multisets", NA),
  list("histogram", 0), list("histogram", NA),
  list("shards", 0), list("shards", 1.5),
  list("shard", 0), list("shard", 3), list("shard", NA),
  list("chunk", 0), list("chunk", 2.5),
  list("variant", "sideways"), list("variant", 1)
)

call_entry <- function(name, changes) {
  args <- entry_points[[name]]$args
  args[names(changes)] <- changes
  eval(as.call(c(as.name(name), args)))
}

test_that("every entry point refuses every bad option alike, against the user's call", {
  skip_under_valgrind("refused in R before any compiled code runs")
  for (name in names(entry_points)) {
    takes <- entry_points[[name]]$formals
    for (case in bad_values) {
      arg <- case[[1]]
      if (!arg %in% takes) next
      info <- paste0(name, "(", arg, " = ", deparse(case[[2]]), ")")
      err <- tryCatch(call_entry(name, setNames(list(case[[2]]), arg)),
                      error = function(e) e)
      expect_s3_class(err, "orvik_error_argument")
      expect_s3_class(err, "orvik_error_input")
      expect_true(grepl(arg, conditionMessage(err), fixed = TRUE), info = info)
      expect_identical(conditionCall(err)[[1]], as.name(name), info = info)
    }
  }
})

test_that("the edges of every range are accepted by every entry point", {
  good_values <- list(list("max_iter", 0), list("tol", 0), list("seed", -5),
                      list("n_samples", 0), list("precompute", TRUE),
                      list("k", 0), list("chunk", 1), list("shards", 1))
  for (name in names(entry_points)) {
    takes <- entry_points[[name]]$formals
    for (case in good_values) {
      arg <- case[[1]]
      if (!arg %in% takes) next
      changes <- setNames(list(case[[2]]), arg)
      if (arg == "shards" && "shard" %in% takes) changes$shard <- 1
      # tol = 0 and max_iter = 0 leave sets unconverged, which sweeps warn of.
      expect_no_error(suppressWarnings(call_entry(name, changes),
                                       classes = "orvik_warning_not_converged"),
                      message = paste(name, arg))
    }
  }
})

test_that("a bad option and a bad graph are told apart by class", {
  graph_err <- tryCatch(orvik_delta(data.frame(a = 1)), error = identity)
  expect_s3_class(graph_err, "orvik_error_input")
  expect_false(inherits(graph_err, "orvik_error_argument"))
  option_err <- tryCatch(orvik_delta(kite, k = -1), error = identity)
  expect_s3_class(option_err, "orvik_error_argument")
})

test_that("the variant table gives every name its code and reading", {
  ns <- asNamespace("orvik.graph")
  variants <- ns$variant_table()
  expect_identical(variants$name, c("undirected", "directed", "forward", "backward"))
  for (i in seq_len(nrow(variants))) {
    name <- variants$name[[i]]
    fit <- orvik_fit(kite, variant = name)
    expect_identical(fit$variant, name)
    expect_identical(fit$input$variant, variants$code[[i]])
  }
  # an input that is not directed reads as undirected unless told otherwise
  plain <- ns$as_orvik_input(data.frame(from = c(1, 2), to = c(2, 3)))
  expect_identical(ns$variant_name(plain$variant), "undirected")
})
