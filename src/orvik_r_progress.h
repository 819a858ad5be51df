/*
 * orvik_r_progress.h - progress and interrupts of the long .Call routines:
 * the one helper through which a sweep or a fit, while the library runs,
 * touches R (a cli progress bar, a one-line estimate of a sweep's time, and
 * R_CheckUserInterrupt), always from R's main thread and always inside
 * R_ToplevelExec, so no long jump leaves R code into the library's frames.
 *
 * The library calls r_progress_poll (as orvik_progress_t.poll) on the
 * thread that started the call, which for a .Call routine is R's main
 * thread, after every set or slice. It costs a clock read until something
 * is due: cli's tick flag (CLI_SHOULD_TICK) or, for interrupts, the next
 * check 50 ms on. On an interrupt it answers "stop"; the routine, once the
 * library has freed its buffers, returns R NULL and the R wrapper signals
 * the interrupt again as R's own.
 *
 * What the call shows, by the option orvik.progress read when it starts:
 *   TRUE (default)  in an interactive session a cli bar and the estimate;
 *                   otherwise (Rscript, a batch job) no bar, whose redraws
 *                   would fill a log, but the estimate once and a status
 *                   line in the same words at growing intervals (1, 2, 4 ...
 *                   minutes, then every hour);
 *   "bar"           the cli bar and the estimate in any session (cli's own
 *                   options then decide what a log gets);
 *   "none"          nothing at all, with interrupts looked for as always;
 *   FALSE           no hook at all (nothing shown, and an interrupt waits
 *                   for the call to end).
 * The estimate and the status lines are message conditions of class
 * orvik_message_progress, signalled where the caller's handlers see them
 * (suppressMessages() silences them). A handler that leaves by a jump (an
 * exiting handler, an error) stops the call: the jump is caught here, the
 * library frees what it holds, and the R wrapper signals the message again
 * from R, where the jump may go where it was meant to.
 *
 * An r_progress is plain data (no destructor): it lives in a routine's
 * frame, which Rf_error may leave by a long jump before the library runs.
 * The bar is made lazily by the first due poll and kept alive with
 * R_PreserveObject until r_progress_end releases it.
 *
 * Thread safety: R's main thread only; the library never calls the hook
 * from another thread.
 */
#ifndef ORVIK_R_PROGRESS_H
#define ORVIK_R_PROGRESS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#include <stdint.h>

#include "orvik.h"

/* What a call shows (see above). */
enum r_progress_mode { progress_bar = 0, progress_lines = 1, progress_none = 2 };

struct r_progress {
    orvik_progress_t hook; /* hook.poll is NULL when progress is off */
    int mode;              /* an r_progress_mode */
    double next_status;    /* seconds from the start of the next status line */
    char name[96];         /* the bar's name, e.g. "Delta sweep": a copy, as the
                              caller's string may not outlive the call */
    const char *units;     /* what the estimate counts, e.g. "deletion sets" */
    double total;          /* units the call will finish (NA_REAL: unknown) */
    double whole;          /* the estimate's whole: units of all shards */
    double started;        /* seconds, steady clock */
    double next_check;
    double estimate_after; /* seconds from the start; negative: no estimate */
    int64_t done;
    SEXP bar; /* preserved, or R_NilValue */
    int interrupted;
    int estimated;
    int bar_failed;
};

/* Sets up p for a call of total units (reads orvik.progress; may raise an
   R error only there, so call it before anything is owned). estimate: give
   the one-line estimate once the call has run a second; whole: the units
   the estimate speaks of when the call is one shard of a larger sweep
   (total otherwise). */
attribute_hidden void r_progress_begin(r_progress *p, const char *name, const char *units,
                                       double total, double whole, bool estimate);

/* The library's poll (ctx is the r_progress). */
attribute_hidden int r_progress_poll(void *ctx, int64_t done);

/* After the library call: closes the bar. Returns nonzero when an
   interrupt stopped the call. */
attribute_hidden int r_progress_end(r_progress *p);

#endif /* ORVIK_R_PROGRESS_H */
