/*
 * orvik_r_progress.cpp - the progress and interrupt helper of the R
 * binding (see orvik_r_progress.h): the cli bar through cli's C API, the
 * estimate message, and the interrupt check, each run inside
 * R_ToplevelExec on R's main thread.
 *
 * CLI_SHOULD_TICK reads a flag of this file (cli's header keeps it per
 * compilation unit), set up by the first bar made here; every bar of the
 * package is therefore made here.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_r_progress.h"

#include <cli/progress.h>
/* R_interrupts_suspended, which R offers graphics devices for the same end */
#include <R_ext/GraphicsEngine.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

/* How often, at most, an interrupt is looked for when cli has no tick
   due (cli ticks every 200 ms in a dynamic terminal, every 3 s otherwise). */
constexpr double kInterruptEvery = 0.05;
/* The first look at R: calls shorter than this never touch R. */
constexpr double kFirstLook = 0.05;
/* When a sweep's estimate is given. */
constexpr double kEstimateAfter = 1.0;

double now_seconds() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

/* 1234567 as "1,234,567" (whole numbers below 2^63). */
void format_count(double x, char *out, size_t size) {
    char digits[32];
    snprintf(digits, sizeof digits, "%.0f", x);
    const size_t len = strlen(digits);
    size_t w = 0;
    for (size_t i = 0; i < len && w + 2 < size; ++i) {
        out[w++] = digits[i];
        const size_t left = len - i - 1;
        if (left > 0 && left % 3 == 0 && digits[0] != '-') out[w++] = ',';
    }
    out[w] = '\0';
}

void format_duration(double seconds, char *out, size_t size) {
    if (seconds < 90)
        snprintf(out, size, "%.0f s", seconds < 1 ? 1.0 : seconds);
    else if (seconds < 90 * 60)
        snprintf(out, size, "%.0f min", seconds / 60);
    else if (seconds < 48 * 3600)
        snprintf(out, size, "%.1f h", seconds / 3600);
    else if (seconds < 730 * 86400)
        snprintf(out, size, "%.0f days", seconds / 86400);
    else
        snprintf(out, size, "%.0f years", seconds / (365.25 * 86400));
}

SEXP cli_function(const char *name) {
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("cli"))));
    SEXP fn = Rf_findFun(Rf_install(name), ns);
    UNPROTECT(2);
    return fn;
}

/* ------------------------------------------- bodies run by R_ToplevelExec */

void make_bar(void *data) {
    r_progress *p = static_cast<r_progress *>(data);
    /* cli registers its C API when its namespace loads, which importing it
       in DESCRIPTION alone does not do */
    PROTECT(R_FindNamespace(PROTECT(Rf_mkString("cli"))));
    UNPROTECT(2);
    SEXP config = PROTECT(Rf_allocVector(VECSXP, 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 1));
    SET_STRING_ELT(names, 0, Rf_mkChar("name"));
    SET_VECTOR_ELT(config, 0, Rf_mkString(p->name));
    Rf_setAttrib(config, R_NamesSymbol, names);
    SEXP bar = PROTECT(cli_progress_bar(p->total, config));
    R_PreserveObject(bar);
    p->bar = bar;
    UNPROTECT(3);
}

void set_bar(void *data) {
    r_progress *p = static_cast<r_progress *>(data);
    cli_progress_set(p->bar, static_cast<double>(p->done));
}

void close_bar(void *data) {
    cli_progress_done(static_cast<r_progress *>(data)->bar);
}

void inform_estimate(void *data) {
    const r_progress *p = static_cast<const r_progress *>(data);
    const double elapsed = now_seconds() - p->started;
    const double done = static_cast<double>(p->done);
    const double left = (p->whole - done) * elapsed / done;
    char done_text[40], whole_text[40], elapsed_text[32], left_text[32], message[320];
    format_count(done, done_text, sizeof done_text);
    format_count(p->whole, whole_text, sizeof whole_text);
    format_duration(elapsed, elapsed_text, sizeof elapsed_text);
    format_duration(left, left_text, sizeof left_text);
    /* braces would be read by cli as glue */
    snprintf(message, sizeof message, "%s: %s of %s %s in %s; about %s to go.", p->name, done_text,
             whole_text, p->units, elapsed_text, left_text);
    SEXP text = PROTECT(Rf_mkString(message));
    SEXP call = PROTECT(Rf_lang2(cli_function("cli_inform"), text));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(2);
}

void check_interrupt(void *) {
    R_CheckUserInterrupt();
}

/* cli's R code with interrupts held back: an interrupt that came during
   it would end the R_ToplevelExec and be lost; held, it stays pending for
   check_interrupt. */
Rboolean run_holding_interrupts(void (*step)(void *), void *data) {
    const Rboolean suspended = R_interrupts_suspended;
    R_interrupts_suspended = TRUE;
    const Rboolean ok = R_ToplevelExec(step, data);
    R_interrupts_suspended = suspended;
    return ok;
}

/* A bar whose R code failed (R has printed why) is dropped; the call goes
   on without it. */
void run_bar_step(r_progress *p, void (*step)(void *)) {
    if (p->bar_failed) return;
    if (!run_holding_interrupts(step, p)) {
        p->bar_failed = 1;
        if (p->bar != R_NilValue) {
            R_ReleaseObject(p->bar);
            p->bar = R_NilValue;
        }
    }
}

}  // namespace

void r_progress_begin(r_progress *p, const char *name, const char *units, double total,
                      double whole, bool estimate) {
    p->hook.poll = nullptr;
    p->hook.ctx = p;
    snprintf(p->name, sizeof p->name, "%s", name);
    p->units = units;
    p->total = total;
    p->whole = whole;
    p->started = now_seconds();
    p->next_check = p->started + kFirstLook;
    p->estimate_after = estimate ? kEstimateAfter : -1.0;
    p->done = 0;
    p->bar = R_NilValue;
    p->interrupted = 0;
    p->estimated = 0;
    p->bar_failed = 0;
    SEXP option = Rf_GetOption1(Rf_install("orvik.progress"));
    const bool off =
        (TYPEOF(option) == LGLSXP && XLENGTH(option) == 1 && LOGICAL(option)[0] == FALSE);
    if (!off) p->hook.poll = r_progress_poll;
}

int r_progress_poll(void *ctx, int64_t done) {
    r_progress *p = static_cast<r_progress *>(ctx);
    if (p->interrupted) return 1;
    /* the clock first: cli's flag stays set until a bar is drawn, which
       before show_after would send every poll into R */
    const double now = now_seconds();
    if (now < p->next_check) return 0;
    const bool tick = p->bar != R_NilValue && CLI_SHOULD_TICK;
    p->done = done;
    if (p->bar == R_NilValue)
        run_bar_step(p, make_bar);
    else if (tick)
        run_bar_step(p, set_bar);
    if (!p->estimated && p->estimate_after >= 0 && now - p->started >= p->estimate_after) {
        p->estimated = 1;
        if (done > 0 && static_cast<double>(done) < p->whole)
            run_holding_interrupts(inform_estimate, p);
    }
    if (!R_ToplevelExec(check_interrupt, nullptr)) p->interrupted = 1;
    /* The loop then runs at least as long as R took: where R is slow (a
       busy console, a heavy progress handler, gctorture) the bar's updates
       take at most half of the call's time, rather than following one
       another with hardly any work between them. */
    const double after = now_seconds();
    p->next_check = after + std::max(kInterruptEvery, after - now);
    return p->interrupted;
}

int r_progress_end(r_progress *p) {
    if (p->bar != R_NilValue) {
        if (!p->interrupted) {
            p->done = static_cast<int64_t>(std::isnan(p->total) ? p->done : p->total);
        }
        run_holding_interrupts(close_bar, p);
        R_ReleaseObject(p->bar);
        p->bar = R_NilValue;
    }
    return p->interrupted;
}
