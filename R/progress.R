# Progress and interrupts of long calls. The compiled routines draw a cli
# progress bar, give a sweep's estimate and look for an interrupt from
# inside their loops (src/orvik_r_progress.cpp); when an interrupt stops
# one, it frees what it holds and returns NULL, and the wrapper passes the
# interrupt on as R's own, so tryCatch(interrupt = ) and the prompt see an
# ordinary interrupt.

# Passes on the interrupt that stopped a compiled routine (res is NULL);
# returns res otherwise. A routine that a progress message's handler left
# by a jump (src/orvik_r_progress.h) stopped too: the message is signalled
# again here, in R, so the handler's jump goes where it was meant to.
interrupted_call <- function(res) {
  if (is.null(res)) {
    held <- the$held_progress_message
    if (!is.null(held)) {
      the$held_progress_message <- NULL
      progress_message(held)
    }
    rlang::interrupt()
  }
  res
}

# The estimate of a sweep and the status lines of a long call, as the
# compiled routines signal them: an ordinary message, which
# suppressMessages() silences. A base condition whose text ends its line,
# so that it prints whole wherever it is signalled again.
progress_message <- function(text) {
  message(structure(class = c("orvik_message_progress", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL)))
}

hold_progress_message <- function(text) {
  the$held_progress_message <- text
  invisible()
}

# What orvik.progress asks for: "bar", "lines" (a session that is not
# interactive, by default: no bar), "none" (nothing said, interrupts still
# looked for) or "off" (FALSE: nothing at all).
progress_mode <- function() {
  option <- getOption("orvik.progress", TRUE)
  if (isFALSE(option)) return("off")
  if (identical(option, "none")) return("none")
  if (identical(option, "bar") || interactive()) return("bar")
  "lines"
}

# Whether a call draws a bar of its own in R (the shards of a sweep to a
# directory): as the compiled routines decide it.
progress_bar_wanted <- function() progress_mode() == "bar"

# Runs a worker's share of a sweep (a future's worker, never the session).
# A terminal sends Ctrl-C to every process of its job, the workers of a
# multisession or cluster plan on this machine included, and the shard stops
# at once. Left an interrupt, it would be taken by the worker's own loop,
# which then drops the task without an answer: the session's next future on
# that worker would wait for ever. As an error the task is answered and the
# worker is free for the next sweep at once.
#
# A worker keeps its shards' estimates and status lines to itself: future
# would hand them to the session only once the shard is done, when they
# are out of date (the session's progressr handler shows the shards done).
worker_interrupt_as_error <- function(expr) {
  tryCatch(withCallingHandlers(expr, orvik_message_progress = function(m) {
    invokeRestart("muffleMessage")
  }), interrupt = function(e) {
    abort_interrupted("A worker was interrupted while it ran a shard (process {Sys.getpid()}).",
                      call = NULL)
  })
}

# The session's side: when the session is still waiting (the interrupt
# reached a worker alone), the worker's error comes back and is reported
# against the user's call, without the worker's backtrace.
#
# A worker of a multisession or cluster plan that died (killed, out of
# memory, crashed) fails every future sent to it, this call's and every
# later one's, until the plan is set again, which starts new workers: the
# error says so.
with_worker_interrupts <- function(expr, call) {
  withCallingHandlers(expr, orvik_error_interrupted = function(e) {
    abort_interrupted(c("{conditionMessage(e)}",
                        i = "Run the same call again; with {.arg dir}, shards whose files are complete are not run again."),
                      call = call)
  }, FutureError = function(e) {
    if (!inherits(future::plan(), "cluster")) return()
    abort_worker(c("A worker of the future plan died or cannot be reached; the plan sends it no more futures.",
                   i = "Set the plan again, which starts new workers: {.code p <- future::plan(); future::plan(p)}, or the {.fn future::plan} call you made.",
                   i = "Then run the same call again; with {.arg dir}, shards whose files are complete are not run again."),
                 call = call, parent = e)
  })
}

# A sweep of very many sets says so before it starts (it does not ask:
# scripts run unattended). The count is the sets the call will fit; cost,
# the admission's figures, adds the memory and disk it may take.
announce_sweep <- function(kind, k, n, n_samples, cost = NULL) {
  many <- internal_number_option("orvik.many_sets", 1e7, min = 0)
  if (!is.numeric(many) || length(many) != 1L || is.na(many)) return(invisible())
  total <- count_sets(kind, n, k)
  if (total < 0) return(invisible())  # refused later: past 64 bits
  sets <- if (n_samples > 0L) min(total, n_samples) else total
  if (sets < many || progress_mode() == "none") return(invisible())
  family <- sweep_kind(kind)
  count <- big_number(sets)
  cli::cli_inform(c(
    "{family$title} of {count} {family$units} ({.arg k} = {k} on {n} vertices).",
    i = "This can take very long; interrupt with Ctrl-C (Esc), or sample with {.arg n_samples}.",
    i = if (!is.null(cost)) sweep_cost_words(cost)
  ), class = "orvik_message_many_sets")
  invisible()
}
