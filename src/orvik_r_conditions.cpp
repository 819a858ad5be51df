/*
 * orvik_r_conditions.cpp - every error the R binding raises, through the
 * package's one condition constructor: stop_compiled(message, class, data)
 * in the orvik.graph namespace, which appends the base classes
 * ("orvik_error", "error", "condition") and raises. This file names only a
 * condition's specific classes, most specific first; it builds no class
 * vector of R's own and R never parses a message to classify an error.
 *
 * Invariants: a condition is raised from a frame that holds no object with
 * a destructor (the callers hold none either, see orvik_r.h); the message
 * is used verbatim: "label: reason".
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_r.h"

#include <stdio.h>

namespace orvik_r ORVIK_HIDDEN {

namespace {

// Fits every "label: name reason" of the binding; a longer one is cut.
constexpr size_t kMessageBytes = 1024;

// Calls stop_compiled(message, classes, data); data is a protected named
// list or R_NilValue for none. Does not return.
[[noreturn]] void raise_condition(const char *message, const char *const *classes, int n_classes,
                                  SEXP data) {
    SEXP name = PROTECT(Rf_mkString("orvik.graph"));
    SEXP ns = PROTECT(R_FindNamespace(name));
    SEXP msg = PROTECT(Rf_mkString(message));
    SEXP cls = PROTECT(Rf_allocVector(STRSXP, n_classes));
    for (int i = 0; i < n_classes; ++i) SET_STRING_ELT(cls, i, Rf_mkChar(classes[i]));
    SEXP fields = data;
    if (fields == R_NilValue) fields = Rf_allocVector(VECSXP, 0);
    PROTECT(fields);
    SEXP call = PROTECT(Rf_lang4(Rf_install("stop_compiled"), msg, cls, fields));
    Rf_eval(call, ns);
    UNPROTECT(6);
    Rf_error("%s", message); /* not reached: stop_compiled does not return */
}

[[noreturn]] void raise_one(const char *cls, const char *message) {
    const char *const classes[] = {cls};
    raise_condition(message, classes, 1, R_NilValue);
}

SEXP real_or_na(double x) {
    return Rf_ScalarReal(x >= 0 ? x : NA_REAL);
}

// The figures of a refusal, as the R functions restate it.
SEXP refusal_fields(double needed, double available, const char *limit, double pairs) {
    static const char *const names[] = {"needed", "available", "limit", "pairs"};
    SEXP data = PROTECT(alloc_named_list(names, 4));
    SET_VECTOR_ELT(data, 0, real_or_na(needed));
    SET_VECTOR_ELT(data, 1, real_or_na(available));
    SET_VECTOR_ELT(data, 2, Rf_mkString(limit));
    SET_VECTOR_ELT(data, 3, real_or_na(pairs));
    UNPROTECT(1);
    return data;
}

[[noreturn]] void fail_memory(const binding_labels &labels, const orvik_internal::admission &a) {
    static const char *const classes[] = {"orvik_error_memory"};
    char message[kMessageBytes];
    snprintf(message, sizeof message,
             "%s: the graph needs about %.0f bytes, more than %s (%.0f bytes)", labels.label,
             a.needed, a.limit, a.available);
    SEXP data = PROTECT(refusal_fields(a.needed, a.available, a.limit, a.pairs));
    raise_condition(message, classes, 1, data);
}

[[noreturn]] void fail_pairs(const binding_labels &labels, double pairs) {
    static const char *const classes[] = {"orvik_error_precompute", "orvik_error_memory"};
    char message[kMessageBytes];
    snprintf(message, sizeof message,
             "%s: %.0f common-neighbour pairs pass the limit of 2^31 - 1; "
             "precompute = 0 fits without them",
             labels.label, pairs);
    SEXP data = PROTECT(refusal_fields(-1.0, -1.0, "common-neighbour pairs", pairs));
    raise_condition(message, classes, 2, data);
}

}  // namespace

void fail(const binding_labels &labels, const char *reason) {
    char message[kMessageBytes];
    snprintf(message, sizeof message, "%s: %s", labels.label, reason);
    raise_one("orvik_error_argument", message);
}

void fail_argument(const binding_labels &labels, const char *name, const char *reason) {
    char message[kMessageBytes];
    snprintf(message, sizeof message, "%s: %s %s", labels.label, name, reason);
    raise_one("orvik_error_argument", message);
}

void fail_closed(const binding_labels &labels) {
    char message[kMessageBytes];
    snprintf(message, sizeof message, "%s: graph already closed", labels.label);
    raise_one("orvik_error_closed", message);
}

void fail_allocation(const binding_labels &labels) {
    char message[kMessageBytes];
    snprintf(message, sizeof message, "%s: %s", labels.label, labels.alloc_reason);
    static const char *const classes[] = {"orvik_error_allocation", "orvik_error_memory"};
    raise_condition(message, classes, 2, R_NilValue);
}

void fail_too_many_values(const binding_labels &labels) {
    char message[kMessageBytes];
    snprintf(message, sizeof message,
             "%s: the histogram holds more distinct values than its array allows", labels.label);
    raise_one("orvik_error_histogram", message);
}

void fail_admission(const binding_labels &labels, const orvik_internal::admission &refusal) {
    if (refusal.outcome == orvik_internal::verdict::too_many_pairs)
        fail_pairs(labels, refusal.pairs);
    if (refusal.outcome == orvik_internal::verdict::too_large) fail_memory(labels, refusal);
    fail_allocation(labels);
}

}  // namespace ORVIK_HIDDEN
