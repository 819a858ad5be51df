# Argument validation: the one layer every entry point (fits, kept graphs,
# sweeps, shards, chunked fits) calls for its options, so one option obeys
# one rule and raises one error wherever it is given.
#
# Every error is raised against the user's frame (see conditions.R for the
# classes): each exported function takes `call <- rlang::current_env()` and
# hands it down, and internal helpers take `call = rlang::caller_env()`.
# Checks return the value in the exact type the .Call routines take
# (integer counts, double tolerance, logical flags); nothing is coerced on
# the C side.

# The value as the message shows it: "It is 1.5." or "It is a string."
describe_value <- function(x) {
  if (is.numeric(x) && length(x) == 1L) {
    paste0(cli::format_inline("{.obj_type_friendly {x}}"), " (", x, ")")
  } else {
    cli::format_inline("{.obj_type_friendly {x}}")
  }
}

# A whole number from min to max, as an integer.
check_whole <- function(x, arg, call = rlang::caller_env(), min = 0,
                        max = .Machine$integer.max) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != floor(x) ||
      x < min || x > max) {
    shown <- describe_value(x)
    abort_argument(c(
      "{.arg {arg}} must be a single whole number from {min} to {format(max, scientific = FALSE)}.",
      x = "It is {shown}."
    ), call = call)
  }
  as.integer(x)
}

check_tol <- function(tol, call = rlang::caller_env(), arg = "tol") {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0) {
    shown <- describe_value(tol)
    abort_argument(c(
      "{.arg {arg}} must be a single finite number, at least 0.",
      x = "It is {shown}."
    ), call = call)
  }
  as.double(tol)
}

check_flag <- function(x, arg, call = rlang::caller_env()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    shown <- describe_value(x)
    abort_argument(c(
      "{.arg {arg}} must be {.code TRUE} or {.code FALSE}.",
      x = "It is {shown}."
    ), call = call)
  }
  x
}

check_orvik_input <- function(input, call = rlang::caller_env()) {
  if (!inherits(input, "orvik_input")) {
    abort_argument("{.arg input} must be an {.cls orvik_input}, not {.obj_type_friendly {input}}.",
                   call = call)
  }
  input
}

# The options of every fit.
check_fit_options <- function(max_iter, tol, precompute, parallel,
                              call = rlang::caller_env()) {
  list(
    max_iter = check_whole(max_iter, "max_iter", call),
    tol = check_tol(tol, call),
    precompute = check_flag(precompute, "precompute", call),
    parallel = check_flag(parallel, "parallel", call)
  )
}

sweep_option_defaults <- list(max_iter = 100L, tol = 1e-9, n_samples = 0L, seed = 1L,
                              precompute = FALSE, keep_multisets = FALSE,
                              compute_histogram = TRUE, summaries = FALSE, classes = FALSE)

# The options of every sweep, whole or sharded, from a list that may leave
# any of them out (the defaults of orvik_delta() fill in). Idempotent. The
# user calls the histogram flag `histogram`.
check_sweep_options <- function(opts = list(), call = rlang::caller_env()) {
  unknown <- setdiff(names(opts), c(names(sweep_option_defaults), "vids"))
  if (length(unknown)) {
    abort_internal("internal: unknown sweep option {unknown[[1]]}")
  }
  opts <- c(opts, sweep_option_defaults[setdiff(names(sweep_option_defaults), names(opts))])
  checked <- list(
    max_iter = check_whole(opts$max_iter, "max_iter", call),
    tol = check_tol(opts$tol, call),
    n_samples = check_whole(opts$n_samples, "n_samples", call),
    seed = check_whole(opts$seed, "seed", call, min = -.Machine$integer.max),
    precompute = check_flag(opts$precompute, "precompute", call),
    keep_multisets = check_flag(opts$keep_multisets, "keep_multisets", call),
    compute_histogram = check_flag(opts$compute_histogram, "histogram", call),
    classes = check_flag(opts$classes, "classes", call)
  )
  # Kept only when asked for, so a sweep without summaries carries the
  # options (and the result) it always had.
  if (check_flag(opts$summaries, "summaries", call)) checked$summaries <- TRUE
  # Candidates (check_vids()) only when given, so that the options, and the
  # fingerprint made of them, of a sweep of every vertex stay as they were.
  if (!is.null(opts$vids)) checked$vids <- as.integer(opts$vids)
  checked
}

# The candidate vertices of a sweep (`vids`): vertex names or 1-based ids,
# each once, returned as 0-based ids in ascending order, the order the
# sweep enumerates them in. NULL when not given, and when they are every
# vertex: that is the sweep of every vertex, with its bytes and its files.
check_vids <- function(vids, input, call = rlang::caller_env()) {
  if (is.null(vids)) return(NULL)
  if (is.factor(vids)) vids <- as.character(vids)
  if (!length(vids)) {
    abort_argument("{.arg vids} must name at least one vertex, or be {.code NULL} for all of them.",
                   call = call)
  }
  if (is.character(vids)) {
    if (is.null(input$vertex_names)) {
      abort_argument(c("{.arg vids} holds vertex names, but the vertices have no names.",
                       i = "Use 1-based vertex ids, or name the vertices."), call = call)
    }
    ids <- match(vids, input$vertex_names)
    unknown <- which(is.na(ids))
    if (length(unknown)) {
      abort_input(c("{.arg vids} names vertices the graph does not have.",
                    x = "Unknown: {.val {unique(vids[unknown])}}."),
                  call = call, class = "orvik_error_unknown_vertex")
    }
  } else if (is.numeric(vids)) {
    bad <- which(is.na(vids) | vids < 1 | vids > input$n | vids != floor(vids))
    if (length(bad)) {
      abort_argument(c("{.arg vids} must hold whole vertex ids from 1 to {big_number(input$n)}.",
                       x = "Element {bad[1]} is {.val {vids[bad[1]]}}."), call = call)
    }
    ids <- vids
  } else {
    abort_argument("{.arg vids} must hold vertex names or 1-based vertex ids, not {.obj_type_friendly {vids}}.",
                   call = call)
  }
  twice <- which(duplicated(ids))
  if (length(twice)) {
    abort_argument(c("{.arg vids} must name each vertex once.",
                     x = "{.val {vertex_labels(input, as.integer(ids[twice[1]]) - 1L)}} is given more than once."),
                   call = call)
  }
  if (length(ids) == input$n) return(NULL)
  sort(as.integer(ids)) - 1L
}

# Shard `shard` of `shards`, both whole numbers, the first within the second.
check_shard_index <- function(shard, shards, call = rlang::caller_env()) {
  shards <- check_whole(shards, "shards", call, min = 1)
  shard <- check_whole(shard, "shard", call, min = 1)
  if (shard > shards) {
    abort_argument(c("{.arg shard} must lie between 1 and {.arg shards} ({shards}).",
                     x = "It is {shard}."), call = call)
  }
  list(shard = shard, shards = shards)
}

# The effective weights the variant makes of the caller's weights must be
# finite: 2w for an undirected edge, w + w' for a directed edge and its
# reverse (the first edge the other way, itself for a self loop), w as given
# for the one-sided variants (see the variants table). A weight up to half
# the largest double cannot overflow, so only larger ones are looked at.
check_effective_weights <- function(w, from0, to0, variant, call, arg = "weights",
                                    what = "edge") {
  if (is.null(w)) return(invisible(w))
  large <- which(abs(w) > .Machine$double.xmax / 2)
  if (!length(large)) return(invisible(w))
  rule <- variant_row(variant)$weight_rule
  reverse <- rep(NA_integer_, length(large))
  if (rule == "doubled") {
    bad <- large
  } else if (rule == "plus_reverse") {
    reverse <- match(paste(to0[large], from0[large]), paste(from0, to0))
    over <- !is.na(reverse) & !is.finite(w[large] + w[reverse])
    bad <- large[over]
    reverse <- reverse[over]
  } else {
    bad <- integer()
  }
  if (length(bad)) {
    first <- bad[[1]]
    shown <- format(w[[first]], digits = 15)
    detail <- if (rule == "doubled") {
      "twice its weight {shown} is not finite."
    } else {
      "its weight {shown} plus that of its reverse {what} {reverse[[1]]} ({format(w[[reverse[[1]]]], digits = 15)}) is not finite."
    }
    abort_input(c(
      "{.arg {arg}} must stay finite in the {variant_name(variant)} variant.",
      x = paste("For {what} {first}{if (length(bad) > 1) paste0(' (one of ', length(bad), ')')},", detail),
      i = "Use weights of at most {format(.Machine$double.xmax / 2, digits = 4)} in absolute value."
    ), call = call, class = "orvik_error_weight")
  }
  invisible(w)
}

# A package option: a number >= min, or the default when unset; anything
# else is a classed error naming the option.
internal_number_option <- function(name, default, min = -Inf, whole = FALSE) {
  value <- getOption(name)
  if (is.null(value)) return(default)
  ok <- is.numeric(value) && length(value) == 1L && !is.na(value) && value >= min &&
    (!whole || (is.finite(value) && value == round(value)))
  if (!ok) {
    abort_argument(c("The option {.code {name}} must be {if (whole) 'a whole number' else 'a number'} of at least {min}.",
                     x = "It is {.code {deparse(value, nlines = 1L)}}."),
                   call = NULL)
  }
  value
}

# `kind` as users give it: "delta" or "nabla".
check_sweep_kind_arg <- function(kind, call) {
  if (!is.character(kind) || length(kind) != 1L || is.na(kind) || !kind %in% sweep_kind_names()) {
    abort_argument("{.arg kind} must be {.or {.val {sweep_kind_names()}}}.", call = call)
  }
  kind
}

# One or more numbers (NaN allowed), as doubles.
check_numbers <- function(x, arg, call = rlang::caller_env()) {
  if (!is.numeric(x) || !length(x)) {
    abort_argument("{.arg {arg}} must be one or more numbers.", call = call)
  }
  as.double(x)
}

# Edges of a sweep's kept rows: NULL for all m, 1-based numbers or the
# column labels; ascending, each once.
check_edge_columns <- function(edges, m, labels, call) {
  if (is.null(edges)) return(seq_len(m))
  if (is.character(edges)) {
    at <- match(edges, labels)
    if (anyNA(at)) {
      abort_argument("{.arg edges} names no edge {.val {edges[is.na(at)][[1L]]}}.", call = call)
    }
    return(sort(unique(at)))
  }
  if (!is.numeric(edges) || anyNA(edges) || any(edges < 1 | edges > m | edges != floor(edges))) {
    abort_argument("{.arg edges} must be edge numbers from 1 to {m}, or edge names.", call = call)
  }
  sort(unique(as.integer(edges)))
}

# Which axes of a plot are logarithmic, as graphics::plot() takes `log`.
check_log_axes <- function(log, call) {
  if (!is.character(log) || length(log) != 1L || !log %in% c("", "x", "y", "xy", "yx")) {
    abort_argument("{.arg log} must be {.val {''}}, {.val x}, {.val y} or {.val xy}.", call = call)
  }
  log
}
