/*
 * orvik_r_classes.cpp - the .Call routines behind orvik_classes(): the
 * grouping of sets by their digests, the split of a group whose kept rows
 * differ, and digest files (write a shard's digests, read one or more
 * files, merge a sweep's files into one). R/classes.R calls them.
 *
 * Invariants: class numbers count from 1 in the order of each class's
 * first member (lowest position), so they depend on the digests alone,
 * never on a sort's tie order; rows are compared by the bits of their
 * values in the value order (the order of the digests), -0 before +0,
 * with the NaNs that mark missing values counted, not compared.
 *
 * Arguments are checked before anything is allocated; all working memory
 * is R's (R_alloc), so no object with a destructor is ever alive in a frame
 * an R error can leave. A file fault is returned to R as its message (R
 * raises it as orvik_error_file), as for the other store routines.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_r.h"
#include "orvik_digest.h"
#include "orvik_store_digest.h"
#include "orvik_value_order.h"

#include <algorithm>
#include <string.h>

namespace {

using namespace orvik_r;
namespace sd = orvik_store_digest;
using orvik_digest::kDigestBytes;

const binding_labels classes_labels = {"orvik_classes", "memory allocation failed"};

/* The raw matrix of digests: 16 rows, one column per set. */
R_xlen_t read_digests(SEXP digests) {
    if (TYPEOF(digests) != RAWSXP || XLENGTH(digests) % kDigestBytes != 0)
        fail_argument(classes_labels, "digests", "must be a raw matrix of 16 rows");
    return XLENGTH(digests) / kDigestBytes;
}

/* Orders positions by digest bytes, then by position. */
struct by_digest {
    const unsigned char *bytes;
    bool operator()(int a, int b) const {
        const int c = memcmp(bytes + static_cast<size_t>(a) * kDigestBytes,
                             bytes + static_cast<size_t>(b) * kDigestBytes, kDigestBytes);
        return c != 0 ? c < 0 : a < b;
    }
};

/* Numbers the groups of equal keys 1, 2, ... by their first position:
   first[i] is the lowest position of i's group (first[i] <= i). */
void number_by_first(const int *first, int n, int *out) {
    int next = 0;
    for (int i = 0; i < n; ++i) out[i] = first[i] == i ? ++next : out[first[i]];
}

/* A kept row in comparable form: its numbers' value-order keys sorted,
   after them the count of NaNs. */
int row_key(const double *m, R_xlen_t ld, int32_t n_edges, R_xlen_t row, uint64_t *key) {
    int numbers = 0, nans = 0;
    for (int32_t e = 0; e < n_edges; ++e) {
        const uint64_t b = orvik_common::bits_of(m[row + e * ld]);
        if (orvik_value_order::is_nan_bits(b)) ++nans;
        else key[numbers++] = orvik_value_order::order_key(b);
    }
    std::sort(key, key + numbers);
    key[numbers] = static_cast<uint64_t>(nans);
    return numbers + 1;
}

/* Header fields of a digest file from R. */
sd::header_t read_digest_header_args(SEXP kind, SEXP k, SEXP shard, SEXP shards, SEXP n_sets,
                                     SEXP fingerprint) {
    sd::header_t h;
    memset(&h, 0, sizeof h);
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING ||
        strlen(CHAR(STRING_ELT(kind, 0))) > 8)
        fail_argument(classes_labels, "kind", "must be \"delta\" or \"nabla\"");
    strcpy(h.kind, CHAR(STRING_ELT(kind, 0)));
    if (TYPEOF(fingerprint) != STRSXP || XLENGTH(fingerprint) != 1 ||
        STRING_ELT(fingerprint, 0) == NA_STRING || strlen(CHAR(STRING_ELT(fingerprint, 0))) != 32)
        fail_argument(classes_labels, "fingerprint", "must be 32 hex digits");
    strcpy(h.fingerprint, CHAR(STRING_ELT(fingerprint, 0)));
    h.k = read_int(k, classes_labels, "k");
    h.shard = read_int(shard, classes_labels, "shard");
    h.shards = read_int(shards, classes_labels, "shards");
    const double sets = read_double(n_sets, classes_labels, "n_sets");
    if (!(sets >= 0 && sets <= 9007199254740992.0 && sets == static_cast<double>(static_cast<int64_t>(sets))))
        fail_argument(classes_labels, "n_sets", "must be a whole number in range");
    h.n_sets = static_cast<int64_t>(sets);
    return h;
}

SEXP fault_message(int status) {
    if (status == ORVIK_STORE_OK) return R_NilValue;
    SEXP out = PROTECT(Rf_mkString(orvik_store_status_message(status)));
    Rf_setAttrib(out, Rf_install("status"), Rf_ScalarInteger(status));
    UNPROTECT(1);
    return out;
}

/* File names, expanded; R hands over the normalised names of a sweep's
   directory, so a relative one is a caller's slip. */
const char **read_paths(SEXP paths, const char *name) {
    if (TYPEOF(paths) != STRSXP || XLENGTH(paths) > INT32_MAX)
        fail_argument(classes_labels, name, "must be a character vector");
    const R_xlen_t n = XLENGTH(paths);
    const char **out = reinterpret_cast<const char **>(R_alloc(n > 0 ? n : 1, sizeof(char *)));
    for (R_xlen_t i = 0; i < n; ++i) {
        if (STRING_ELT(paths, i) == NA_STRING) fail_argument(classes_labels, name, "holds NA");
        out[i] = expanded_path(STRING_ELT(paths, i));
        if (out[i][0] != '/')
            fail_argument(classes_labels, name, "must hold absolute file names");
    }
    return out;
}

}  // namespace

namespace orvik_r ORVIK_HIDDEN {

bool take_digests(orvik_sweep::digest_tally &tally, owned_buffers *owned, int64_t *n) {
    const size_t count = tally.records.size();
    *n = static_cast<int64_t>(count);
    if (!tally.wanted && count == 0) return true;
    if (count > static_cast<size_t>(INT32_MAX)) return false; /* R's matrix of digests */
    void *copy = malloc_elements(count, sizeof(orvik_sweep::digest_record));
    if (!copy) return false;
    if (count > 0) memcpy(copy, tally.records.data(), count * sizeof(orvik_sweep::digest_record));
    owned->digests = copy;
    return true;
}

void set_digest_fields(SEXP list, R_xlen_t at, const void *records, int64_t n) {
    if (!records) return;
    const orvik_sweep::digest_record *r = static_cast<const orvik_sweep::digest_record *>(records);
    SEXP sets = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(list, at, sets);
    SEXP digests = Rf_allocMatrix(RAWSXP, kDigestBytes, static_cast<int>(n));
    SET_VECTOR_ELT(list, at + 1, digests);
    for (int64_t i = 0; i < n; ++i) {
        REAL(sets)[i] = static_cast<double>(r[i].index) + 1;
        orvik_digest::encode_digest(r[i].digest, RAW(digests) + i * kDigestBytes);
    }
}

SEXP append_digest_fields(SEXP list, const void *records, int64_t n) {
    PROTECT(list);
    const R_xlen_t len = XLENGTH(list);
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, len + 2));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, len + 2));
    for (R_xlen_t i = 0; i < len; ++i) {
        SET_VECTOR_ELT(out, i, VECTOR_ELT(list, i));
        SET_STRING_ELT(out_names, i, STRING_ELT(names, i));
    }
    SET_STRING_ELT(out_names, len, Rf_mkChar("digest_sets"));
    SET_STRING_ELT(out_names, len + 1, Rf_mkChar("digests"));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    set_digest_fields(out, len, records, n);
    UNPROTECT(3);
    return out;
}

bool read_classes_flag(SEXP classes, const binding_labels &labels) {
    return read_flag(classes, labels, "classes") != 0;
}

}  // namespace ORVIK_HIDDEN

extern "C" {

/* The class of every column of digests (a raw matrix, 16 rows): columns
   with equal digests share a class; classes numbered from 1 by their first
   column. An integer vector. */
attribute_hidden SEXP C_orvik_digest_classes(SEXP digests) {
    const R_xlen_t n = read_digests(digests);
    if (n > INT32_MAX) fail_argument(classes_labels, "digests", "has too many columns");
    const int count = static_cast<int>(n);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    int *order = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
    int *first = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
    for (int i = 0; i < count; ++i) order[i] = i;
    const by_digest less{RAW(digests)};
    std::sort(order, order + count, less);
    for (int i = 0; i < count;) {
        int j = i + 1;
        while (j < count &&
               memcmp(RAW(digests) + static_cast<size_t>(order[i]) * kDigestBytes,
                      RAW(digests) + static_cast<size_t>(order[j]) * kDigestBytes,
                      kDigestBytes) == 0)
            ++j;
        for (int t = i; t < j; ++t) first[order[t]] = order[i];
        i = j;
    }
    number_by_first(first, count, INTEGER(out));
    UNPROTECT(1);
    return out;
}

/* Splits classes by kept rows: members (integer, 1-based rows of the
   double matrix multisets) with classes (integer, as above, same length)
   get new classes in which every member's sorted row (value order, NaNs
   counted) is the same; numbered from 1 by first member. */
attribute_hidden SEXP C_orvik_rows_classes(SEXP multisets, SEXP members, SEXP classes) {
    if (TYPEOF(multisets) != REALSXP || !Rf_isMatrix(multisets))
        fail_argument(classes_labels, "multisets", "must be a double matrix");
    if (TYPEOF(members) != INTSXP || TYPEOF(classes) != INTSXP ||
        XLENGTH(members) != XLENGTH(classes) || XLENGTH(members) > INT32_MAX)
        fail_argument(classes_labels, "members", "and classes must be integer vectors of one length");
    const R_xlen_t ld = Rf_nrows(multisets);
    const int32_t n_edges = Rf_ncols(multisets);
    const int count = static_cast<int>(XLENGTH(members));
    const int *row = INTEGER(members);
    const int *cls = INTEGER(classes);
    int n_classes = 0;
    for (int i = 0; i < count; ++i) {
        if (row[i] == NA_INTEGER || row[i] < 1 || row[i] > ld)
            fail_argument(classes_labels, "members", "must be row numbers of multisets");
        if (cls[i] == NA_INTEGER || cls[i] < 1 || cls[i] > i + 1 || cls[i] > n_classes + 1)
            fail_argument(classes_labels, "classes", "must be numbered by first member");
        if (cls[i] > n_classes) n_classes = cls[i];
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    const size_t width = static_cast<size_t>(n_edges) + 1;
    uint64_t *key = reinterpret_cast<uint64_t *>(R_alloc(width, sizeof(uint64_t)));
    uint64_t *other = reinterpret_cast<uint64_t *>(R_alloc(width, sizeof(uint64_t)));
    int *first = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
    /* lead[c]: the latest member of class c seen so far that began a row
       group; next_lead chains a class's group leaders, in order */
    int *lead = reinterpret_cast<int *>(R_alloc(n_classes > 0 ? n_classes : 1, sizeof(int)));
    int *next_lead = reinterpret_cast<int *>(R_alloc(count > 0 ? count : 1, sizeof(int)));
    for (int c = 0; c < n_classes; ++c) lead[c] = -1;
    const double *m = REAL(multisets);
    for (int i = 0; i < count; ++i) {
        const int c = cls[i] - 1;
        const int len = row_key(m, ld, n_edges, row[i] - 1, key);
        first[i] = -1;
        int tail = -1;
        for (int g = lead[c]; g >= 0; tail = g, g = next_lead[g]) {
            if (row_key(m, ld, n_edges, row[g] - 1, other) == len &&
                memcmp(key, other, static_cast<size_t>(len) * sizeof(uint64_t)) == 0) {
                first[i] = g;
                break;
            }
        }
        if (first[i] < 0) {
            first[i] = i;
            next_lead[i] = -1;
            if (tail < 0) lead[c] = i;
            else next_lead[tail] = i;
        }
    }
    number_by_first(first, count, INTEGER(out));
    UNPROTECT(1);
    return out;
}

/* Writes a digest file: sets (double, 0-based set indices, ascending) and
   digests (raw, 16 bytes each). NULL, or the message of the fault (with
   its status). */
attribute_hidden SEXP C_orvik_digest_write(SEXP path, SEXP sets, SEXP digests, SEXP kind, SEXP k,
                                           SEXP shard, SEXP shards, SEXP n_sets,
                                           SEXP fingerprint) {
    const char *file = read_file_name(path, classes_labels, "path");
    const R_xlen_t n = read_digests(digests);
    if (TYPEOF(sets) != REALSXP || XLENGTH(sets) != n)
        fail_argument(classes_labels, "sets", "must be a double vector, one per digest");
    const sd::header_t h = read_digest_header_args(kind, k, shard, shards, n_sets, fingerprint);
    int64_t *index = reinterpret_cast<int64_t *>(R_alloc(n > 0 ? n : 1, sizeof(int64_t)));
    for (R_xlen_t i = 0; i < n; ++i) {
        const double s = REAL(sets)[i];
        if (!(s >= 0 && s < 9007199254740992.0 && s == static_cast<double>(static_cast<int64_t>(s))))
            fail_argument(classes_labels, "sets", "must hold whole numbers from 0");
        index[i] = static_cast<int64_t>(s);
    }
    const int status = sd::write_digests(file, h, index, RAW(digests), static_cast<int64_t>(n));
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(classes_labels, "a header field is out of range");
    return fault_message(status);
}

/* Reads digest files, each verified in full: a merged file, or shard
   files of one sweep. Returns list(sets, digests, kind, k, shards, n_sets,
   fingerprint, shard) with sets 0-based and ascending across the files,
   digests a raw matrix (16 rows), shard the files' shard numbers; or the
   message of the first fault. */
attribute_hidden SEXP C_orvik_digest_read(SEXP paths) {
    const char **files = read_paths(paths, "paths");
    const int32_t n_files = static_cast<int32_t>(XLENGTH(paths));
    sd::header_t *heads =
        reinterpret_cast<sd::header_t *>(R_alloc(n_files > 0 ? n_files : 1, sizeof(sd::header_t)));
    int64_t total = 0;
    for (int32_t i = 0; i < n_files; ++i) {
        const int status = sd::read_digest_header(files[i], &heads[i], false);
        if (status != ORVIK_STORE_OK) return fault_message(status);
        const sd::header_t &a = heads[0], &b = heads[i];
        if (strcmp(a.kind, b.kind) != 0 || a.k != b.k || a.shards != b.shards ||
            a.n_sets != b.n_sets || strcmp(a.fingerprint, b.fingerprint) != 0)
            return fault_message(ORVIK_STORE_ERR_MISMATCH);
        for (int32_t j = 0; j < i; ++j)
            if (heads[j].shard == b.shard) return fault_message(ORVIK_STORE_ERR_DUPLICATE);
        total += b.n_records;
    }
    /* R's matrix of digests holds at most 2^31 - 1 columns. */
    if (total > INT32_MAX) return fault_message(ORVIK_STORE_ERR_MEMORY);
    int64_t *index = reinterpret_cast<int64_t *>(R_alloc(total > 0 ? total : 1, sizeof(int64_t)));
    unsigned char *bytes = reinterpret_cast<unsigned char *>(
        R_alloc(total > 0 ? total : 1, kDigestBytes));
    int64_t at = 0;
    for (int32_t i = 0; i < n_files; ++i) {
        const int status = sd::read_digests(files[i], heads[i], index + at,
                                            bytes + at * kDigestBytes, heads[i].n_records);
        if (status != ORVIK_STORE_OK) return fault_message(status);
        at += heads[i].n_records;
    }
    /* Shard files interleave by set index: put every record in index order
       (indices are distinct, each file's in its own class). */
    int64_t *order = reinterpret_cast<int64_t *>(R_alloc(total > 0 ? total : 1, sizeof(int64_t)));
    for (int64_t i = 0; i < total; ++i) order[i] = i;
    if (n_files > 1)
        std::sort(order, order + total, [index](int64_t a, int64_t b) { return index[a] < index[b]; });
    const char *names[] = {"sets", "digests", "kind", "k", "shards", "n_sets", "fingerprint", "shard"};
    SEXP out = PROTECT(alloc_named_list(names, 8));
    SEXP sets = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(total));
    SET_VECTOR_ELT(out, 0, sets);
    SEXP dig = Rf_allocMatrix(RAWSXP, kDigestBytes, static_cast<int>(total));
    SET_VECTOR_ELT(out, 1, dig);
    for (int64_t i = 0; i < total; ++i) {
        REAL(sets)[i] = static_cast<double>(index[order[i]]);
        memcpy(RAW(dig) + i * kDigestBytes, bytes + order[i] * kDigestBytes, kDigestBytes);
    }
    SET_VECTOR_ELT(out, 2, Rf_mkString(n_files > 0 ? heads[0].kind : ""));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(n_files > 0 ? heads[0].k : NA_INTEGER));
    SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(n_files > 0 ? heads[0].shards : NA_INTEGER));
    SET_VECTOR_ELT(out, 5, Rf_ScalarReal(n_files > 0 ? static_cast<double>(heads[0].n_sets) : NA_REAL));
    SET_VECTOR_ELT(out, 6, Rf_mkString(n_files > 0 ? heads[0].fingerprint : ""));
    SEXP shard = Rf_allocVector(INTSXP, n_files);
    SET_VECTOR_ELT(out, 7, shard);
    for (int32_t i = 0; i < n_files; ++i) INTEGER(shard)[i] = heads[i].shard;
    UNPROTECT(1);
    return out;
}

/* Merges a sweep's digest files (inputs) into output (shard 0). NULL, or
   the message of the fault. */
attribute_hidden SEXP C_orvik_digest_merge(SEXP inputs, SEXP output, SEXP kind, SEXP k,
                                           SEXP shards, SEXP n_sets, SEXP fingerprint) {
    const char **files = read_paths(inputs, "inputs");
    const char *out = read_file_name(output, classes_labels, "output");
    SEXP zero = PROTECT(Rf_ScalarInteger(0));
    const sd::header_t h = read_digest_header_args(kind, k, zero, shards, n_sets, fingerprint);
    UNPROTECT(1);
    const int status =
        sd::merge_digests(files, static_cast<int32_t>(XLENGTH(inputs)), out, h);
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(classes_labels, "a header field is out of range");
    return fault_message(status);
}

} /* extern "C" */
