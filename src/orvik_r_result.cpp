/*
 * orvik_r_result.cpp - building the R results of the .Call routines from
 * what the library handed back: the release of a routine's buffers around
 * the building, named lists, copied vectors, the transposed multisets
 * matrix and the histogram data frame.
 *
 * Invariants: every builder returns its object unprotected, as R's
 * allocators do, and protects what it holds while it allocates more; a
 * routine's library buffers are freed exactly once, by release_owned, on
 * the normal path and on a long jump alike.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_r.h"

#include <stdlib.h>
#include <string.h>

namespace orvik_r ORVIK_HIDDEN {

void release_owned(void *data, Rboolean /* jump */) {
    owned_buffers *owned = static_cast<owned_buffers *>(data);
    free(owned->pairs);
    free(owned->multisets);
    free(owned->rows);
    free(owned->digests);
    orvik_free_graph(owned->graph);
    owned->pairs = nullptr;
    owned->multisets = nullptr;
    owned->rows = nullptr;
    owned->digests = nullptr;
    owned->graph = nullptr;
}

/* Runs build(data) with R_UnwindProtect, so owned is released whether R
   completes the result or fails while making it. token must be a protected
   continuation made before any buffer was owned. */
SEXP build_then_release(SEXP (*build)(void *), void *data, owned_buffers *owned, SEXP token) {
    return R_UnwindProtect(build, data, release_owned, owned, token);
}

/* A named list of fixed length with its names attached. Returned
   unprotected, as R's allocators return their objects. */
SEXP alloc_named_list(const char *const *names, R_xlen_t length) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, length));
    SEXP list_names = PROTECT(Rf_allocVector(STRSXP, length));
    for (R_xlen_t i = 0; i < length; ++i) SET_STRING_ELT(list_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(list, R_NamesSymbol, list_names);
    UNPROTECT(2);
    return list;
}

SEXP copy_int_vector(const int32_t *values, R_xlen_t length) {
    SEXP x = Rf_allocVector(INTSXP, length);
    if (length > 0) memcpy(INTEGER(x), values, static_cast<size_t>(length) * sizeof(int32_t));
    return x;
}

SEXP copy_double_vector(const double *values, R_xlen_t length) {
    SEXP x = Rf_allocVector(REALSXP, length);
    if (length > 0) memcpy(REAL(x), values, static_cast<size_t>(length) * sizeof(double));
    return x;
}

/* The histogram data frame: double columns "value" and "count", compact
   row names, class "data.frame". Fills the columns through fill(value,
   count, n, source), so both pair arrays and flat pair arrays feed it
   without a converted copy. Returns the frame unprotected. */
SEXP histogram_frame(int32_t n_rows, void (*fill)(double *, double *, int32_t, const void *),
                     const void *source) {
    const int32_t n = n_rows > 0 ? n_rows : 0;
    SEXP frame = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("value"));
    SET_STRING_ELT(names, 1, Rf_mkChar("count"));
    SEXP value = PROTECT(Rf_allocVector(REALSXP, n));
    SEXP count = PROTECT(Rf_allocVector(REALSXP, n));
    if (n > 0) fill(REAL(value), REAL(count), n, source);
    SET_VECTOR_ELT(frame, 0, value);
    SET_VECTOR_ELT(frame, 1, count);
    Rf_setAttrib(frame, R_NamesSymbol, names);
    SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(row_names)[0] = R_NaInt;
    INTEGER(row_names)[1] = -n;
    Rf_setAttrib(frame, R_RowNamesSymbol, row_names);
    SEXP frame_class = PROTECT(Rf_mkString("data.frame"));
    Rf_setAttrib(frame, R_ClassSymbol, frame_class);
    UNPROTECT(6);
    return frame;
}

/* Counts become doubles: exact up to 2^53. */
void fill_from_pairs(double *value, double *count, int32_t n, const void *source) {
    const orvik_hist_pair_t *pairs = static_cast<const orvik_hist_pair_t *>(source);
    for (int32_t i = 0; i < n; ++i) {
        value[i] = pairs[i].value;
        count[i] = static_cast<double>(pairs[i].count);
    }
}

/* The odd words of a flat pair array hold int64 counts: read by memcpy. */
void fill_from_flat(double *value, double *count, int32_t n, const void *source) {
    const double *flat = static_cast<const double *>(source);
    for (int32_t i = 0; i < n; ++i) {
        int64_t c;
        memcpy(&c, &flat[2 * static_cast<size_t>(i) + 1], sizeof c);
        value[i] = flat[2 * static_cast<size_t>(i)];
        count[i] = static_cast<double>(c);
    }
}

/* The histogram data frame of a pair array; the array is neither read when
   n_pairs <= 0 nor kept or freed. Returned unprotected. */
SEXP pairs_to_data_frame(const orvik_hist_pair_t *pairs, int32_t n_pairs) {
    return histogram_frame(n_pairs, fill_from_pairs, pairs);
}

SEXP transposed_matrix(const double *buffer, int64_t count, int32_t n_edges) {
    const R_xlen_t rows = static_cast<R_xlen_t>(count);
    SEXP matrix = Rf_allocMatrix(REALSXP, static_cast<int>(rows), n_edges);
    double *out = REAL(matrix);
    for (R_xlen_t i = 0; i < rows; ++i) {
        const double *row = buffer + i * n_edges;
        for (int32_t j = 0; j < n_edges; ++j) out[i + static_cast<R_xlen_t>(j) * rows] = row[j];
    }
    return matrix;
}

}  // namespace ORVIK_HIDDEN
