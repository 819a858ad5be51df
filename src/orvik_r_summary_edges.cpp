/*
 * orvik_r_summary_edges.cpp - the .Call routines of per-edge and
 * per-vertex summaries: the statistics of a run of a sweep's summary
 * records, the exact merge of several (shards run in memory), and summary
 * files (write a shard's, read one, read its header, merge files). R
 * holds a sweep's summaries as a raw vector of the records a summary file
 * lays out (orvik_store_summary.h): the m edges', then the n vertices'
 * (none in a version 1 file), so that merges stay exact wherever the
 * shards ran and R splits the two kinds only by the edge count.
 *
 * Every record is checked before it is used (record_consistent, and
 * against a file's header by the store); a fault of a file is a message
 * returned to R (R/edge-summary.R raises it with its class), a fault of
 * an argument an R error. Cells and records live on the stack or in R's
 * own vectors: no C++ object with a destructor is alive in any frame an R
 * error can jump over.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_edge_summary.h"
#include "orvik_r.h"
#include "orvik_store.h"
#include "orvik_store_summary.h"

#include <string.h>

namespace {

using namespace orvik_r;
using orvik_store_summary::summary_header;
using orvik_summary::cell;

const binding_labels summary_labels = {"orvik_summary", "memory allocation failed"};

int64_t record_size() {
    return orvik_store_summary::record_bytes();
}

/* The number of records of a summary vector; an error for anything but a
   raw vector of whole records. */
int32_t read_records(SEXP x, const char *name) {
    if (TYPEOF(x) != RAWSXP || XLENGTH(x) % record_size() != 0 ||
        XLENGTH(x) / record_size() > INT32_MAX)
        fail_argument(summary_labels, name, "must be a raw vector of summary records");
    return static_cast<int32_t>(XLENGTH(x) / record_size());
}

/* Record e of the summary vector x, checked. */
cell record_of(SEXP x, int32_t e, const char *name) {
    cell c;
    if (!orvik_store_summary::record_consistent(RAW(x) + record_size() * e, &c))
        fail_argument(summary_labels, name, "holds a record no sweep can have made");
    return c;
}

/* A 0-based set index as R's 1-based one, NA for none. */
double r_set(int64_t set) {
    return set < 0 ? NA_REAL : static_cast<double>(set) + 1.0;
}

double defined_or_na(double x, bool defined) {
    return defined ? x : NA_REAL;
}

int64_t read_whole(SEXP x, const char *name) {
    const double v = read_double(x, summary_labels, name);
    if (!(v >= 0 && v <= 9007199254740992.0 && v == static_cast<double>(static_cast<int64_t>(v))))
        fail_argument(summary_labels, name, "must be a whole number in range");
    return static_cast<int64_t>(v);
}

/* A summary file's sweep fields from R (the store checks their ranges). */
summary_header read_header(SEXP kind, SEXP k, SEXP shard, SEXP shards, SEXP n_sets,
                           SEXP sets_counted, SEXP fingerprint, int32_t m, int32_t n) {
    summary_header h;
    memset(&h, 0, sizeof h);
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING ||
        strlen(CHAR(STRING_ELT(kind, 0))) > 8)
        fail_argument(summary_labels, "kind", "must be \"delta\" or \"nabla\"");
    strcpy(h.kind, CHAR(STRING_ELT(kind, 0)));
    if (TYPEOF(fingerprint) != STRSXP || XLENGTH(fingerprint) != 1 ||
        STRING_ELT(fingerprint, 0) == NA_STRING || strlen(CHAR(STRING_ELT(fingerprint, 0))) != 32)
        fail_argument(summary_labels, "fingerprint", "must be 32 hex digits");
    strcpy(h.fingerprint, CHAR(STRING_ELT(fingerprint, 0)));
    h.version = orvik_store_summary::kVersion;
    h.k = read_int(k, summary_labels, "k");
    h.shard = read_int(shard, summary_labels, "shard");
    h.shards = read_int(shards, summary_labels, "shards");
    h.n_sets = read_whole(n_sets, "n_sets");
    h.sets_counted = read_whole(sets_counted, "sets_counted");
    h.m = m;
    h.n = n;
    return h;
}

SEXP counted_symbol() {
    return Rf_install("sets");
}

/* The sets a summary vector counted: its attribute "sets". */
double counted_of(SEXP x) {
    SEXP a = Rf_getAttrib(x, counted_symbol());
    if (TYPEOF(a) != REALSXP || XLENGTH(a) != 1 || !(REAL(a)[0] >= 0))
        fail_argument(summary_labels, "summary", "must carry the number of sets it counted");
    return REAL(a)[0];
}

void set_counted(SEXP x, double sets) {
    SEXP a = PROTECT(Rf_ScalarReal(sets));
    Rf_setAttrib(x, counted_symbol(), a);
    UNPROTECT(1);
}

SEXP status_result(int status) {
    if (status == ORVIK_STORE_OK) return R_NilValue;
    SEXP out = PROTECT(Rf_mkString(orvik_store_status_message(status)));
    Rf_setAttrib(out, Rf_install("status"), Rf_ScalarInteger(status));
    UNPROTECT(1);
    return out;
}

/* A file's header as the named list the info and read routines share,
   with room for `extra` more elements after it. */
SEXP header_list(const summary_header &h, const char *extra) {
    const char *names[] = {"status", "version", "m",    "n",           "sets_counted", "n_sets",
                           "shard",  "shards",  "k",    "kind",        "fingerprint",  extra};
    const R_xlen_t n = extra ? 12 : 11;
    SEXP out = PROTECT(alloc_named_list(names, n));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(static_cast<int>(h.version)));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(h.m));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(h.n));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(h.sets_counted)));
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(static_cast<double>(h.n_sets)));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(h.shard));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(h.shards));
    SET_VECTOR_ELT(out, 8, Rf_ScalarInteger(h.k));
    SET_VECTOR_ELT(out, 9, Rf_mkString(h.kind));
    SET_VECTOR_ELT(out, 10, Rf_mkString(h.fingerprint));
    UNPROTECT(1);
    return out;
}

}  // namespace

namespace orvik_r {

namespace {

void encode_table(const orvik_summary::table &t, int32_t count, unsigned char *out) {
    cell empty;
    empty.clear();
    for (int32_t e = 0; e < count; ++e) {
        const cell &c = t.cells.empty() ? empty : t.cells[static_cast<size_t>(e)];
        orvik_store_summary::encode_record(c, out + record_size() * e);
    }
}

}  // namespace

void encode_summaries(const orvik_sweep::set_tally &t, int32_t m, int32_t n, unsigned char *out) {
    encode_table(t.summaries.edges, m, out);
    encode_table(t.vertex_summaries.vertices, n, out + record_size() * m);
}

void set_summary_sets(SEXP summary, double sets) {
    set_counted(summary, sets);
}

SEXP alloc_summary(int32_t m, int32_t n) {
    SEXP x = Rf_allocVector(RAWSXP, (static_cast<R_xlen_t>(m) + n) * record_size());
    memset(RAW(x), 0, static_cast<size_t>(XLENGTH(x)));
    return x;
}

}  // namespace orvik_r

extern "C" {

/* The statistics of records first + 1 .. first + count of summary (the
   edges' from 0, the vertices' from the edge count) as
   list(sets, min, min_set, max, max_set, mean, sd), double columns: sets
   1-based, NA where an edge or vertex has no value (and sd where it has
   one). */
attribute_hidden SEXP C_orvik_summary_stats(SEXP summary, SEXP first, SEXP count) {
    const int32_t records = read_records(summary, "summary");
    const int32_t from = read_int(first, summary_labels, "first");
    const int32_t m = read_int(count, summary_labels, "count");
    if (from < 0 || m < 0 || m > records - from)
        fail_argument(summary_labels, "count", "must lie within the summary's records");
    const char *names[] = {"sets", "min", "min_set", "max", "max_set", "mean", "sd"};
    SEXP out = PROTECT(alloc_named_list(names, 7));
    double *col[7];
    for (int i = 0; i < 7; ++i) {
        SET_VECTOR_ELT(out, i, Rf_allocVector(REALSXP, m));
        col[i] = REAL(VECTOR_ELT(out, i));
    }
    for (int32_t e = 0; e < m; ++e) {
        const orvik_summary::statistics s =
            orvik_summary::finish(record_of(summary, from + e, "summary"));
        const bool any = s.sets > 0;
        col[0][e] = static_cast<double>(s.sets);
        col[1][e] = defined_or_na(s.min, any);
        col[2][e] = r_set(s.min_set);
        col[3][e] = defined_or_na(s.max, any);
        col[4][e] = r_set(s.max_set);
        col[5][e] = defined_or_na(s.mean, any);
        col[6][e] = defined_or_na(s.sd, s.sets > 1);
    }
    UNPROTECT(1);
    return out;
}

/* The exact merge of a list of summary vectors of equal length: the
   records of one sweep that counted every set they counted (attribute
   "sets": their sum). */
attribute_hidden SEXP C_orvik_summary_merge(SEXP parts) {
    if (TYPEOF(parts) != VECSXP || XLENGTH(parts) < 1)
        fail_argument(summary_labels, "parts", "must be a non-empty list of summaries");
    const R_xlen_t n = XLENGTH(parts);
    const int32_t m = read_records(VECTOR_ELT(parts, 0), "parts");
    for (R_xlen_t i = 1; i < n; ++i)
        if (read_records(VECTOR_ELT(parts, i), "parts") != m)
            fail_argument(summary_labels, "parts", "must all have the same number of records");
    double sets = 0;
    for (R_xlen_t i = 0; i < n; ++i) sets += counted_of(VECTOR_ELT(parts, i));
    SEXP out = PROTECT(alloc_summary(m, 0));
    set_counted(out, sets);
    for (int32_t e = 0; e < m; ++e) {
        cell merged;
        merged.clear();
        for (R_xlen_t i = 0; i < n; ++i) merged.merge(record_of(VECTOR_ELT(parts, i), e, "parts"));
        orvik_store_summary::encode_record(merged, RAW(out) + record_size() * e);
    }
    UNPROTECT(1);
    return out;
}

/* Writes summary (whose attribute "sets" is the number of sets it
   counted; its first m records the edges', the others the vertices') to
   the summary file path with the given sweep fields; NULL, or the message
   of the file's fault (attribute "status"). */
attribute_hidden SEXP C_orvik_summary_write(SEXP path, SEXP summary, SEXP kind, SEXP k, SEXP shard,
                                            SEXP shards, SEXP n_sets, SEXP fingerprint, SEXP m) {
    const char *file = read_file_name(path, summary_labels, "path");
    const int32_t records = read_records(summary, "summary");
    const int32_t edges = read_int(m, summary_labels, "m");
    if (edges < 0 || edges > records)
        fail_argument(summary_labels, "m", "must not exceed the summary's records");
    SEXP counted = PROTECT(Rf_ScalarReal(counted_of(summary)));
    const summary_header h =
        read_header(kind, k, shard, shards, n_sets, counted, fingerprint, edges, records - edges);
    UNPROTECT(1);
    const int status = orvik_store_summary::write_summary_records(file, h, RAW(summary));
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(summary_labels, "a header field is out of range");
    return status_result(status);
}

/* The header of the summary file path as a named list (status 0), or
   list(status, message) for a file fault. verify reads every record. */
attribute_hidden SEXP C_orvik_summary_info(SEXP path, SEXP verify) {
    const char *file = read_file_name(path, summary_labels, "path");
    const bool full = read_flag(verify, summary_labels, "verify") != 0;
    summary_header h;
    const int status = orvik_store_summary::read_summary_header(file, &h, full);
    if (status != ORVIK_STORE_OK) {
        const char *names[] = {"status", "message"};
        SEXP out = PROTECT(alloc_named_list(names, 2));
        SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
        SET_VECTOR_ELT(out, 1, Rf_mkString(orvik_store_status_message(status)));
        UNPROTECT(1);
        return out;
    }
    return header_list(h, nullptr);
}

/* The records of the summary file path (its m edges', then its n
   vertices'), verified, as the header list of C_orvik_summary_info ending
   with "summary"; or the message of a file fault (one of another m than
   the caller's, when m is not -1, included). */
attribute_hidden SEXP C_orvik_summary_read(SEXP path, SEXP m) {
    const char *file = read_file_name(path, summary_labels, "path");
    const int32_t edges = read_int(m, summary_labels, "m");
    summary_header h;
    int status = orvik_store_summary::read_summary_header(file, &h, false);
    if (status == ORVIK_STORE_OK && edges >= 0 && h.m != edges) status = ORVIK_STORE_ERR_DIMENSION;
    if (status != ORVIK_STORE_OK) return status_result(status);
    SEXP records = PROTECT(alloc_summary(h.m, h.n));
    status = orvik_store_summary::read_summary_records(file, &h, RAW(records),
                                                      orvik_store_summary::records_of(h));
    if (status != ORVIK_STORE_OK) {
        UNPROTECT(1);
        return status_result(status);
    }
    set_counted(records, static_cast<double>(h.sets_counted));
    SEXP out = PROTECT(header_list(h, "summary"));
    SET_VECTOR_ELT(out, 11, records);
    UNPROTECT(2);
    return out;
}

/* Merges the summary files inputs into output (shard 0) with the sweep's
   fields (m edges, n vertices); NULL, or the message of the fault
   (attribute "status"). */
attribute_hidden SEXP C_orvik_summary_merge_files(SEXP inputs, SEXP output, SEXP kind, SEXP k,
                                                  SEXP n_sets, SEXP fingerprint, SEXP shards,
                                                  SEXP m, SEXP n_vertices) {
    if (TYPEOF(inputs) != STRSXP || XLENGTH(inputs) > INT32_MAX)
        fail_argument(summary_labels, "inputs", "must be a character vector of file names");
    const char *out = read_file_name(output, summary_labels, "output");
    const int32_t edges = read_int(m, summary_labels, "m");
    const int32_t vertices = read_int(n_vertices, summary_labels, "n");
    SEXP zero = PROTECT(Rf_ScalarInteger(0));
    SEXP none = PROTECT(Rf_ScalarReal(0));
    const summary_header h =
        read_header(kind, k, zero, shards, n_sets, none, fingerprint, edges, vertices);
    const R_xlen_t n = XLENGTH(inputs);
    SEXP names = PROTECT(
        Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * static_cast<R_xlen_t>(sizeof(const char *))));
    const char **files = reinterpret_cast<const char **>(RAW(names));
    for (R_xlen_t i = 0; i < n; ++i) {
        if (STRING_ELT(inputs, i) == NA_STRING)
            fail_argument(summary_labels, "inputs", "must not hold NA");
        files[i] = expanded_path(STRING_ELT(inputs, i));
    }
    const int status =
        orvik_store_summary::merge_summaries(files, static_cast<int32_t>(n), out, h);
    UNPROTECT(3);
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(summary_labels, "a header field is out of range");
    return status_result(status);
}

}  // extern "C"
