/*
 * orvik_r_constants.cpp - the library's constants as R reads them: the
 * variant table, the sweep kinds, the limits R checks sizes against, the
 * status codes R tells apart, the one quiet NaN and the file format's
 * numbers. R (R/constants.R) calls C_orvik_constants once per session and
 * reads every such rule from its answer instead of keeping a copy.
 *
 * Invariants: every value here is taken from the library's own tables and
 * macros, so a change there reaches R with no edit on the R side; the
 * names are the R side's, and only additions may be made to them.
 *
 * Thread safety: R's main thread only (it allocates R objects). No C++
 * object with a destructor is alive while R allocates.
 */
#include "orvik_common.h"
#include "orvik_edge_summary.h"
#include "orvik_limits.h"
#include "orvik_r.h"
#include "orvik_store.h"
#include "orvik_store_summary.h"
#include "orvik_variant.h"

namespace {

using orvik_r::alloc_named_list;

/* A named integer vector of n entries. */
SEXP named_ints(const char *const *names, const int32_t *values, int n) {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        INTEGER(out)[i] = values[i];
        SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, labels);
    UNPROTECT(2);
    return out;
}

/* A named double vector of n entries. */
SEXP named_doubles(const char *const *names, const double *values, int n) {
    SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, n));
    for (int i = 0; i < n; ++i) {
        REAL(out)[i] = values[i];
        SET_STRING_ELT(labels, i, Rf_mkChar(names[i]));
    }
    Rf_setAttrib(out, R_NamesSymbol, labels);
    UNPROTECT(2);
    return out;
}

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic error "-Wswitch"
#endif

const char *weight_rule_name(orvik_core::WeightRule rule) {
    switch (rule) {
        case orvik_core::WeightRule::doubled:
            return "doubled";
        case orvik_core::WeightRule::plus_reverse:
            return "plus_reverse";
        case orvik_core::WeightRule::as_given:
            break;
    }
    return "as_given";
}

#if defined(__GNUC__) || defined(__clang__)
#  pragma GCC diagnostic pop
#endif

/* The variants in code order: their codes named by the names users give,
   and per variant the adjacency entries one edge makes, whether its edges
   have a direction (every variant but the one whose edges list both ends)
   and its weight rule, all read from kVariants. */
SEXP variant_table() {
    using orvik_core::kVariants;
    static const char *const columns[] = {"code", "entries_per_edge", "directed",
                                          "weight_rule"};
    const int n = orvik_core::kVariantCount;
    SEXP out = PROTECT(alloc_named_list(columns, 4));
    SEXP code = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    SEXP entries = PROTECT(Rf_allocVector(INTSXP, n));
    SEXP directed = PROTECT(Rf_allocVector(LGLSXP, n));
    SEXP rule = PROTECT(Rf_allocVector(STRSXP, n));
    for (int v = 0; v < n; ++v) {
        INTEGER(code)[v] = kVariants[v].code;
        SET_STRING_ELT(names, v, Rf_mkChar(kVariants[v].name));
        INTEGER(entries)[v] = orvik_core::entries_per_edge(kVariants[v].entries);
        LOGICAL(directed)[v] = kVariants[v].entries != orvik_core::EntryRule::both_ends;
        SET_STRING_ELT(rule, v, Rf_mkChar(weight_rule_name(kVariants[v].weight)));
    }
    Rf_setAttrib(code, R_NamesSymbol, names);
    SET_VECTOR_ELT(out, 0, code);
    SET_VECTOR_ELT(out, 1, entries);
    SET_VECTOR_ELT(out, 2, directed);
    SET_VECTOR_ELT(out, 3, rule);
    UNPROTECT(6);
    return out;
}

/* The sweep kinds R passes by name to the sweep routines, in code order. */
SEXP kind_table() {
    using orvik_internal::kKindCount;
    using orvik_internal::kKinds;
    SEXP out = PROTECT(Rf_allocVector(INTSXP, kKindCount));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, kKindCount));
    for (int32_t i = 0; i < kKindCount; ++i) {
        INTEGER(out)[i] = static_cast<int32_t>(kKinds[i].kind);
        SET_STRING_ELT(names, i, Rf_mkChar(kKinds[i].name));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

SEXP limit_table() {
    static const char *const names[] = {"histogram_entries", "matrix_values", "pairs"};
    const double values[] = {static_cast<double>(orvik_limits::kMaxHistogramEntries),
                             static_cast<double>(orvik_limits::kMaxRMatrixValues),
                             static_cast<double>(orvik_limits::kMaxCommonPairs)};
    return named_doubles(names, values, 3);
}

/* The status vocabularies R tells apart: a sweep run's (the engine's
   sweep_status, and the binding's code for a multisets matrix R could not
   allocate) and the store's. */
SEXP status_table() {
    static const char *const groups[] = {"sweep", "store"};
    static const char *const sweep_names[] = {"ok", "memory", "too_many_values",
                                              "matrix_memory", "stopped"};
    using namespace orvik_internal;
    static const int32_t sweep_codes[] = {status_ok, status_memory, status_too_many_values,
                                          status_matrix_memory, status_stopped};
    static const char *const store_names[] = {"ok",       "argument", "open",     "io",
                                              "header",   "incomplete", "checksum", "order",
                                              "mismatch", "memory",   "rows",
                                              "not_regular", "descriptors", "dimension",
                                              "duplicate", "stopped"};
    static const int32_t store_codes[] = {
        ORVIK_STORE_OK,           ORVIK_STORE_ERR_ARGUMENT, ORVIK_STORE_ERR_OPEN,
        ORVIK_STORE_ERR_IO,       ORVIK_STORE_ERR_HEADER,   ORVIK_STORE_ERR_INCOMPLETE,
        ORVIK_STORE_ERR_CHECKSUM, ORVIK_STORE_ERR_ORDER,    ORVIK_STORE_ERR_MISMATCH,
        ORVIK_STORE_ERR_MEMORY,   ORVIK_STORE_ERR_ROWS,     ORVIK_STORE_ERR_NOT_REGULAR,
        ORVIK_STORE_ERR_DESCRIPTORS, ORVIK_STORE_ERR_DIMENSION, ORVIK_STORE_ERR_DUPLICATE,
        ORVIK_STORE_ERR_STOPPED};
    SEXP out = PROTECT(alloc_named_list(groups, 2));
    SET_VECTOR_ELT(out, 0, named_ints(sweep_names, sweep_codes, 5));
    SET_VECTOR_ELT(out, 1, named_ints(store_names, store_codes, 16));
    UNPROTECT(1);
    return out;
}

SEXP store_table() {
    static const char *const names[] = {"version",         "rows_version",
                                        "header_size",     "pair_size",
                                        "trailer_size",    "flag_sets_known",
                                        "summary_version", "summary_record_size",
                                        "summary_cell_size"};
    const int32_t values[] = {ORVIK_STORE_VERSION,
                              ORVIK_STORE_ROWS_VERSION,
                              ORVIK_STORE_HEADER_SIZE,
                              ORVIK_STORE_PAIR_SIZE,
                              ORVIK_STORE_TRAILER_SIZE,
                              ORVIK_STORE_FLAG_SETS_KNOWN,
                              static_cast<int32_t>(orvik_store_summary::kVersion),
                              static_cast<int32_t>(orvik_store_summary::record_bytes()),
                              static_cast<int32_t>(orvik_summary::cell_columns::kBytesPerCell)};
    return named_ints(names, values, 9);
}

}  // namespace

extern "C" {

/* list(variants, kinds, limits, statuses, nan, store); see the tables above. */
attribute_hidden SEXP C_orvik_constants(void) {
    static const char *const names[] = {"variants", "kinds", "limits",
                                        "statuses", "nan",   "store"};
    SEXP out = PROTECT(alloc_named_list(names, 6));
    SET_VECTOR_ELT(out, 0, variant_table());
    SET_VECTOR_ELT(out, 1, kind_table());
    SET_VECTOR_ELT(out, 2, limit_table());
    SET_VECTOR_ELT(out, 3, status_table());
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(orvik_common::quiet_nan()));
    SET_VECTOR_ELT(out, 5, store_table());
    UNPROTECT(1);
    return out;
}

} /* extern "C" */
