# Protection and release: results built while R collects at every
# allocation, and routines whose result cannot be allocated by R. The
# valgrind run checks that nothing leaks on these paths.

small <- list(n = 5L, s = c(0L, 0L, 1L, 2L, 3L, 1L), t = c(1L, 2L, 2L, 3L, 4L, 4L),
              w = c(1, 2, 1, 0.5, 1, 3))

# Calls fn on args, with a collection at every allocation when torture is
# on. The call is built first, with the values inlined, so the torture
# covers little more than the routine itself.
call_routine <- function(fn, args, torture) {
  call <- as.call(c(list(quote(.Call), fn), args))
  gctorture(torture)
  result <- eval(call)
  gctorture(FALSE)
  result
}

every_routine <- function(g, torture) {
  edges <- list(g$n, g$s, g$t, g$w, NULL)
  sweep_args <- c(edges, list(1L, 0L, 100L, 1e-9, 0L, 1L, 0L, 1L, 1L))
  routine <- function(name, args) call_routine(getNativeSymbolInfo(name, "orvik.graph"),
                                               args, torture)
  handle <- routine("C_orvik_init", c(edges, list(0L, 0L)))
  out <- list(
    fit = routine("C_orvik_fit", c(edges, list(0L, 100L, 1e-9, 0L))),
    fit_omp = routine("C_orvik_fit_omp", c(edges, list(0L, 100L, 1e-9, 0L))),
    fit_obj = routine("C_orvik_fit_obj", list(handle, 100L, 1e-9)),
    get = routine("C_orvik_get_obj", list(handle, 0L, 4L, 100L, 1e-9, 1)),
    result = routine("C_orvik_result", list(handle)),
    delta = routine("C_delta_orvik_fit", sweep_args),
    nabla = routine("C_nabla_orvik_fit", sweep_args),
    delta_omp = routine("C_delta_orvik_fit_omp", sweep_args),
    nabla_omp = routine("C_nabla_orvik_fit_omp", sweep_args),
    delta_shard = routine("C_delta_orvik_fit_strided", c(sweep_args, list(1L, 2L))),
    nabla_shard = routine("C_nabla_orvik_fit_strided", c(sweep_args, list(0L, 3L))),
    version = routine("C_orvik_version", list())
  )
  routine("C_orvik_close", list(handle))
  out
}

test_that("results survive a garbage collection at every allocation", {
  plain <- every_routine(small, FALSE)
  tortured <- every_routine(small, TRUE)
  expect_identical(tortured, plain)
})

# R's vector heap after repeated collections (each one shrinks the trigger
# a little): what is in use and how far the trigger lies above it, in Mb.
settled_heap <- function() {
  last <- Inf
  for (i in 1:40) {
    g <- gc()
    if (g[2L, 4L] >= last) break
    last <- g[2L, 4L]
  }
  list(used = g[2L, 2L], trigger = g[2L, 4L], headroom = g[2L, 4L] - g[2L, 2L])
}

# Runs call() with R's vector heap capped just above its trigger, so that a
# result larger than the headroom fails inside R; returns the condition, or
# NULL when the cap cannot be set.
with_capped_heap <- function(call) {
  heap <- settled_heap()
  if (is.infinite(mem.maxVSize(heap$trigger + 1))) return(NULL)
  err <- tryCatch(call(), error = function(e) e)
  mem.maxVSize(Inf)
  err
}

test_that("a result R cannot allocate releases the record and the buffers", {
  target_mb <- settled_heap()$headroom + 16
  # the fit list holds two vectors of n doubles
  n <- as.integer(ceiling(target_mb * 2^20 / 16))
  err <- with_capped_heap(function()
    .Call(orvik.graph:::C_orvik_fit, n, 0L, 1L, NULL, NULL, 0L, 0L, 1e-9, 0L))
  skip_if(is.null(err), "the vector heap limit cannot be set here")
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "vector memory")

  # a multisets matrix of n deletion sets x 1000 edges (a ring on the first
  # 1000 vertices, the others isolated)
  n <- as.integer(max(2000, ceiling(target_mb * 2^20 / 8000)))
  s <- 0:999
  t <- c(1:999, 0L)
  sweep <- function(fn, ...)
    .Call(fn, n, s, t, NULL, NULL, 1L, 0L, 1L, 1e-9, 0L, 1L, 0L, 1L, 1L, ...)
  routines <- list(
    delta = function() sweep(orvik.graph:::C_delta_orvik_fit),
    delta_omp = function() sweep(orvik.graph:::C_delta_orvik_fit_omp),
    delta_shard = function() sweep(orvik.graph:::C_delta_orvik_fit_strided, 0L, 1L)
  )
  for (name in names(routines)) {
    err <- with_capped_heap(routines[[name]])
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "vector memory", info = name)
  }
  # R is still well after the failures
  expect_identical(.Call(orvik.graph:::C_orvik_fit, 2L, 0L, 1L, NULL, NULL, 0L,
                         10L, 1e-9, 0L)$iterations, 1L)
})
