# Progress and interrupts of long calls. The compiled routines draw a cli
# progress bar, give a sweep's estimate and look for an interrupt from
# inside their loops (src/orvik_r_progress.cpp); when an interrupt stops
# one, it frees what it holds and returns NULL, and the wrapper passes the
# interrupt on as R's own, so tryCatch(interrupt = ) and the prompt see an
# ordinary interrupt.

# Passes on the interrupt that stopped a compiled routine (res is NULL);
# returns res otherwise.
interrupted_call <- function(res) {
  if (is.null(res)) rlang::interrupt()
  res
}

# A sweep of very many sets says so before it starts (it does not ask:
# scripts run unattended). The count is the sets the call will fit.
announce_sweep <- function(kind, k, n, n_samples) {
  many <- getOption("orvik.many_sets", 1e7)
  if (!is.numeric(many) || length(many) != 1L || is.na(many)) return(invisible())
  total <- count_sets(kind, n, k)
  if (total < 0) return(invisible())  # refused later: past 64 bits
  sets <- if (n_samples > 0L) min(total, n_samples) else total
  if (sets < many) return(invisible())
  family <- sweep_kind(kind)
  count <- format(sets, big.mark = ",", scientific = FALSE)
  cli::cli_inform(c(
    "{family$title} of {count} {family$units} ({.arg k} = {k} on {n} vertices).",
    i = "This can take very long; interrupt with Ctrl-C (Esc), or sample with {.arg n_samples}."
  ), class = "orvik_message_many_sets")
  invisible()
}
