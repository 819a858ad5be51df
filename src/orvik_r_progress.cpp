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
#include <csetjmp>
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
/* Status lines without a bar: the first a minute in, each further one
   twice as far, then one an hour. */
constexpr double kFirstStatus = 60.0;
constexpr double kLongestStatusGap = 3600.0;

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

bool session_interactive() {
    SEXP call = PROTECT(Rf_lang1(Rf_install("interactive")));
    SEXP answer = Rf_eval(call, R_BaseEnv);
    UNPROTECT(1);
    return TYPEOF(answer) == LGLSXP && XLENGTH(answer) == 1 && LOGICAL(answer)[0] == TRUE;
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

/* The estimate's words: how far the call is towards whole units and
   about how long is left. */
void format_estimate(const r_progress *p, double whole, char *message, size_t size) {
    const double elapsed = now_seconds() - p->started;
    const double done = static_cast<double>(p->done);
    const double left = (whole - done) * elapsed / done;
    char done_text[40], whole_text[40], elapsed_text[32], left_text[32];
    format_count(done, done_text, sizeof done_text);
    format_count(whole, whole_text, sizeof whole_text);
    format_duration(elapsed, elapsed_text, sizeof elapsed_text);
    format_duration(left, left_text, sizeof left_text);
    /* braces would be read by cli as glue */
    snprintf(message, size, "%s: %s of %s %s in %s; about %s to go.", p->name, done_text,
             whole_text, p->units, elapsed_text, left_text);
}

/* The package's R function `name` called on the string text. */
SEXP package_call(const char *name, SEXP text) {
    SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("orvik.graph"))));
    SEXP call = Rf_lang2(Rf_findFun(Rf_install(name), ns), text);
    UNPROTECT(2);
    return call;
}

SEXP eval_call(void *call) {
    return Rf_eval(static_cast<SEXP>(call), R_GlobalEnv);
}

/* A jump out of the message's handlers comes back here, to the frame that
   called R_UnwindProtect, and is not continued: the call stops instead. */
void catch_jump(void *buffer, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf *>(buffer), 1);
}

SEXP unwind_token() {
    static SEXP token = R_NilValue;
    if (token == R_NilValue) {
        token = R_MakeUnwindCont();
        R_PreserveObject(token);
    }
    return token;
}

void hold_message(void *call) {
    Rf_eval(static_cast<SEXP>(call), R_GlobalEnv);
}

/* Signals the message as an ordinary condition, under the caller's
   handlers (not inside R_ToplevelExec, which hides them), with interrupts
   held back. Returns false when a handler left by a jump: the message is
   then held for the R wrapper, which signals it again from R. No object
   with a destructor lives in this frame, which the jump may skip. */
bool signal_progress_message(const char *message) {
    SEXP text = PROTECT(Rf_mkString(message));
    SEXP call = PROTECT(package_call("progress_message", text));
    SEXP token = unwind_token();
    const Rboolean suspended = R_interrupts_suspended;
    std::jmp_buf buffer;
    if (setjmp(buffer)) {
        R_interrupts_suspended = suspended;
        SETCAR(token, R_NilValue);
        SEXP hold = PROTECT(package_call("hold_progress_message", text));
        R_ToplevelExec(hold_message, hold);
        UNPROTECT(3);
        return false;
    }
    R_interrupts_suspended = TRUE;
    R_UnwindProtect(eval_call, call, catch_jump, &buffer, token);
    R_interrupts_suspended = suspended;
    SETCAR(token, R_NilValue);
    UNPROTECT(2);
    return true;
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
    p->next_status = kFirstStatus;
    SEXP option = Rf_GetOption1(Rf_install("orvik.progress"));
    const bool off =
        (TYPEOF(option) == LGLSXP && XLENGTH(option) == 1 && LOGICAL(option)[0] == FALSE);
    const bool named = TYPEOF(option) == STRSXP && XLENGTH(option) == 1 &&
                       STRING_ELT(option, 0) != NA_STRING;
    if (named && strcmp(CHAR(STRING_ELT(option, 0)), "none") == 0)
        p->mode = progress_none;
    else if (named && strcmp(CHAR(STRING_ELT(option, 0)), "bar") == 0)
        p->mode = progress_bar;
    else
        p->mode = session_interactive() ? progress_bar : progress_lines;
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
    if (p->mode == progress_bar) {
        if (p->bar == R_NilValue)
            run_bar_step(p, make_bar);
        else if (tick)
            run_bar_step(p, set_bar);
    }
    const double elapsed = now - p->started;
    /* The estimate speaks of the whole sweep; a status line of a call
       without one (a later shard, a fit) of this call's own units. */
    const double whole = p->estimate_after >= 0 ? p->whole : p->total;
    bool say = false;
    if (!p->estimated && p->estimate_after >= 0 && elapsed >= p->estimate_after) {
        p->estimated = 1;
        say = true;
    } else if (p->mode == progress_lines && elapsed >= p->next_status) {
        p->next_status = std::min(2 * p->next_status, p->next_status + kLongestStatusGap);
        say = true;
    }
    if (say && p->mode != progress_none && done > 0 && static_cast<double>(done) < whole) {
        char message[320];
        format_estimate(p, whole, message, sizeof message);
        if (!signal_progress_message(message)) p->interrupted = 1;
    }
    if (!p->interrupted && !R_ToplevelExec(check_interrupt, nullptr)) p->interrupted = 1;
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
