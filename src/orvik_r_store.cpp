/*
 * orvik_r_store.cpp - the .Call routines of histogram files: write a shard's
 * histogram, read a file's header, read a block of its pairs, and merge
 * files into one; and of rows files: write a shard's rows from R, read a
 * file's header, and read a range of sets across a sweep's rows files
 * (orvik_store.h does the work; R/store.R calls these). The info routines
 * add the file's stamp (size, modification time, stored checksum), by
 * which R/sweep-file.R tells that a result's file is still the one it was
 * made from.
 *
 * Arguments are checked and raise R errors "label: reason" before anything
 * else; a fault of a file itself (absent, partial, corrupt, another sweep)
 * is not an R error here but a message returned to R, which raises it with
 * its class (orvik_error_file; a merge's failed allocation carries its
 * status and the bytes its blocks needed, so that R raises it as a memory
 * error; a read's fault carries its status, so that R tells a file whose
 * dimensions changed under a result by the code). The library functions
 * hold no R memory and
 * return before any R object is built, so no C++ object with a destructor
 * is ever alive in a frame an R error can jump over. Dimensions come from
 * the files: a read allocates from a file's header or has the library
 * check the caller's dimensions against it before anything is written.
 *
 * The merge looks for an interrupt every 50 ms (unless the option
 * orvik.progress is FALSE), inside R_ToplevelExec, from R's main thread; an
 * interrupt stops it with its temporary file removed, and the routine
 * returns the stop as a fault (status ORVIK_STORE_ERR_STOPPED) for R to
 * pass on as an interrupt.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_common.h"
#include "orvik_r.h"
#include "orvik_store.h"
#include "orvik_store_internal.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#  include <sys/resource.h>
#  include <unistd.h>
#endif

namespace {

using namespace orvik_r;

const binding_labels store_labels = {"orvik_store", "memory allocation failed"};

/* int64 fields travel as doubles holding whole numbers. */
int64_t read_whole(SEXP x, const char *name, double lo) {
    const double v = read_double(x, store_labels, name);
    if (!(v >= lo && v <= 9007199254740992.0 && v == static_cast<double>(static_cast<int64_t>(v))))
        fail_argument(store_labels, name, "must be a whole number in range");
    return static_cast<int64_t>(v);
}

/* The sweep's fields both kinds of header share (Header is
   orvik_store_header_t or orvik_store_rows_header_t, zeroed); the writers
   check their ranges. */
template <class Header>
void read_sweep_args(SEXP kind, SEXP k, SEXP shard, SEXP shards, SEXP fingerprint, Header *h) {
    if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1 || STRING_ELT(kind, 0) == NA_STRING ||
        strlen(CHAR(STRING_ELT(kind, 0))) > 8)
        fail_argument(store_labels, "kind", "must be \"delta\" or \"nabla\"");
    strcpy(h->kind, CHAR(STRING_ELT(kind, 0)));
    if (TYPEOF(fingerprint) != STRSXP || XLENGTH(fingerprint) != 1 ||
        STRING_ELT(fingerprint, 0) == NA_STRING || strlen(CHAR(STRING_ELT(fingerprint, 0))) != 32)
        fail_argument(store_labels, "fingerprint", "must be 32 hex digits");
    strcpy(h->fingerprint, CHAR(STRING_ELT(fingerprint, 0)));
    h->k = read_int(k, store_labels, "k");
    h->shard = read_int(shard, store_labels, "shard");
    h->shards = read_int(shards, store_labels, "shards");
}

/* The convergence count of a file to write: NULL, or c(unconverged,
   max_passes) as doubles, NA when not known. */
template <class Header>
void read_convergence_arg(SEXP convergence, Header *h) {
    if (convergence == R_NilValue) return;
    if (TYPEOF(convergence) != REALSXP || XLENGTH(convergence) != 2)
        fail_argument(store_labels, "convergence", "must be NULL or two doubles");
    const double unconverged = REAL(convergence)[0], passes = REAL(convergence)[1];
    if (ISNAN(unconverged) || ISNAN(passes)) return;
    if (!(unconverged >= 0 && unconverged <= 9007199254740992.0 && passes >= 0 &&
          passes <= INT32_MAX &&
          unconverged == static_cast<double>(static_cast<int64_t>(unconverged)) &&
          passes == static_cast<double>(static_cast<int32_t>(passes))))
        fail_argument(store_labels, "convergence", "must hold whole numbers from 0");
    h->convergence_known = 1;
    h->unconverged = static_cast<int64_t>(unconverged);
    h->max_passes = static_cast<int32_t>(passes);
}

/* The convergence count of a header as two list fields from at: the sets
   that did not converge (a double) and the most passes (an integer), NA
   when the file does not know them. */
template <class Header>
void set_convergence_fields(SEXP out, R_xlen_t at, const Header &h) {
    SET_VECTOR_ELT(out, at, Rf_ScalarReal(h.convergence_known ? static_cast<double>(h.unconverged)
                                                              : NA_REAL));
    SET_VECTOR_ELT(out, at + 1, Rf_ScalarInteger(h.convergence_known ? h.max_passes : NA_INTEGER));
}

/* The header fields of a histogram file to write; NA or a negative n_sets
   means unknown. */
orvik_store_header_t read_header_args(SEXP kind, SEXP k, SEXP shard, SEXP shards, SEXP n_sets,
                                      SEXP fingerprint, SEXP convergence = R_NilValue) {
    orvik_store_header_t h;
    memset(&h, 0, sizeof h);
    read_sweep_args(kind, k, shard, shards, fingerprint, &h);
    read_convergence_arg(convergence, &h);
    const double sets = read_double(n_sets, store_labels, "n_sets");
    if (ISNAN(sets) || sets < 0) {
        h.n_sets = -1;
    } else {
        h.n_sets = read_whole(n_sets, "n_sets", 0);
        h.flags = ORVIK_STORE_FLAG_SETS_KNOWN;
    }
    return h;
}

/* The header of a shard's rows file from R. */
orvik_store_rows_header_t read_rows_header_args(SEXP kind, SEXP k, SEXP shard, SEXP shards,
                                                SEXP n_sets, SEXP fingerprint, int32_t m,
                                                SEXP convergence) {
    orvik_store_rows_header_t h;
    memset(&h, 0, sizeof h);
    read_sweep_args(kind, k, shard, shards, fingerprint, &h);
    read_convergence_arg(convergence, &h);
    h.m = m;
    h.n_sets = read_whole(n_sets, "n_sets", 0);
    return h;
}

/* What the info routines return for a file that is not complete:
   list(status, message). */
SEXP file_fault(int status) {
    const char *names[] = {"status", "message"};
    SEXP out = PROTECT(alloc_named_list(names, 2));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, Rf_mkString(orvik_store_status_message(status)));
    UNPROTECT(1);
    return out;
}

SEXP status_result(int status) {
    if (status == ORVIK_STORE_OK) return R_NilValue;
    return Rf_mkString(orvik_store_status_message(status));
}

/* A merge's fault message with its status (attribute "status") and, for a
   failed allocation, the bytes of the blocks the merge holds at once: one
   per input and one for the output (attribute "needed"). */
SEXP merge_status_result(int status, R_xlen_t n_inputs, int64_t block_pairs) {
    if (status == ORVIK_STORE_OK) return R_NilValue;
    SEXP out = PROTECT(status_result(status));
    Rf_setAttrib(out, Rf_install("status"), Rf_ScalarInteger(status));
    if (status == ORVIK_STORE_ERR_MEMORY) {
        const double needed = orvik_store_internal::merge_block_bytes(n_inputs, block_pairs);
        Rf_setAttrib(out, Rf_install("needed"), Rf_ScalarReal(needed));
    }
    UNPROTECT(1);
    return out;
}

/* The merge's interrupt check: plain data, so it may live in a frame an R
   error leaves. */
struct merge_interrupts {
    orvik_progress_t hook;
    double next_check;
    int interrupted;
};

constexpr double kInterruptEvery = 0.05;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void check_interrupt(void *) { R_CheckUserInterrupt(); }

int poll_merge(void *ctx, int64_t) {
    merge_interrupts *m = static_cast<merge_interrupts *>(ctx);
    const double now = steady_seconds();
    if (now < m->next_check) return 0;
    if (!R_ToplevelExec(check_interrupt, nullptr)) m->interrupted = 1;
    m->next_check = steady_seconds() + kInterruptEvery;
    return m->interrupted;
}

/* Sets up m; no hook when the option orvik.progress is FALSE. */
void begin_merge_interrupts(merge_interrupts *m) {
    SEXP option = Rf_GetOption1(Rf_install("orvik.progress"));
    const bool off =
        TYPEOF(option) == LGLSXP && XLENGTH(option) == 1 && LOGICAL(option)[0] == FALSE;
    m->hook.poll = off ? nullptr : poll_merge;
    m->hook.ctx = m;
    m->next_check = steady_seconds() + kInterruptEvery;
    m->interrupted = 0;
}

/* What identifies a complete file between reads: its size, its
   modification time (seconds and nanoseconds) and the checksum its trailer
   stores (the last 8 bytes, as 16 hex digits). Reading it costs one open
   and one 8-byte read, never the body. */
struct file_stamp {
    double size;
    double mtime_sec;
    double mtime_nsec;
    char checksum[17];
};

double mtime_nanoseconds(const struct stat &st) {
#if defined(__APPLE__)
    return static_cast<double>(st.st_mtimespec.tv_nsec);
#elif defined(_WIN32)
    (void)st;
    return 0.0;
#else
    return static_cast<double>(st.st_mtim.tv_nsec);
#endif
}

/* Opens without blocking (a FIFO at the name must not wait for a writer)
   and refuses anything but a regular file. */
int read_stamp(const char *path, file_stamp *out) {
    struct stat st;
    if (stat(path, &st) != 0) return ORVIK_STORE_ERR_OPEN;
    if (!S_ISREG(st.st_mode)) return ORVIK_STORE_ERR_NOT_REGULAR;
#ifdef _WIN32
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return ORVIK_STORE_ERR_OPEN;
    unsigned char tail[8];
    const bool read_ok = st.st_size >= 8 && fseek(f, -8L, SEEK_END) == 0 &&
                         fread(tail, 1, 8, f) == 8;
    fclose(f);
#else
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? ORVIK_STORE_ERR_DESCRIPTORS
                                                          : ORVIK_STORE_ERR_OPEN;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ORVIK_STORE_ERR_NOT_REGULAR;
    }
    unsigned char tail[8];
    const bool read_ok = st.st_size >= 8 && pread(fd, tail, 8, st.st_size - 8) == 8;
    close(fd);
#endif
    if (!read_ok) return ORVIK_STORE_ERR_INCOMPLETE;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        /* little-endian on disk: the most significant byte is the last */
        const unsigned char b = tail[7 - i];
        out->checksum[2 * i] = hex[b >> 4];
        out->checksum[2 * i + 1] = hex[b & 15];
    }
    out->checksum[16] = '\0';
    out->size = static_cast<double>(st.st_size);
    out->mtime_sec = static_cast<double>(st.st_mtime);
    out->mtime_nsec = mtime_nanoseconds(st);
    return ORVIK_STORE_OK;
}

/* A read's fault message with its status (attribute "status"), so that R
   tells a file whose dimensions changed from other faults by the code. */
SEXP read_status_result(int status) {
    if (status == ORVIK_STORE_OK) return R_NilValue;
    SEXP out = PROTECT(status_result(status));
    Rf_setAttrib(out, Rf_install("status"), Rf_ScalarInteger(status));
    UNPROTECT(1);
    return out;
}

/* Ends an info list with the stamp's three fields (size, mtime =
   c(seconds, nanoseconds), checksum) at positions at, at + 1, at + 2. */
void set_stamp_fields(SEXP out, R_xlen_t at, const file_stamp &stamp) {
    SET_VECTOR_ELT(out, at, Rf_ScalarReal(stamp.size));
    SEXP mtime = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, at + 1, mtime);
    REAL(mtime)[0] = stamp.mtime_sec;
    REAL(mtime)[1] = stamp.mtime_nsec;
    SET_VECTOR_ELT(out, at + 2, Rf_mkString(stamp.checksum));
}

}  // namespace

extern "C" {

/* Writes a sorted histogram (double values and whole double counts) to
   path, with the convergence count of its sets (NULL, or c(unconverged,
   max_passes), NA when not known). Returns NULL, or the message of the
   file fault. */
attribute_hidden SEXP C_orvik_store_write(SEXP path, SEXP values, SEXP counts, SEXP kind, SEXP k,
                                          SEXP shard, SEXP shards, SEXP n_sets, SEXP fingerprint,
                                          SEXP convergence) {
    const char *file = read_file_name(path, store_labels, "path");
    if (TYPEOF(values) != REALSXP || TYPEOF(counts) != REALSXP)
        fail_argument(store_labels, "values", "and counts must be double vectors");
    if (XLENGTH(values) != XLENGTH(counts))
        fail_argument(store_labels, "counts", "must have the length of values");
    const orvik_store_header_t h =
        read_header_args(kind, k, shard, shards, n_sets, fingerprint, convergence);
    const int status = orvik_store_write_columns(file, &h, REAL(values), REAL(counts),
                                                 static_cast<int64_t>(XLENGTH(values)));
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(store_labels, "a header field is out of range");
    return status_result(status);
}

/* The header of path as a named list (status 0) ending with the file's
   stamp (size, mtime, checksum), or list(status, message) for a file
   fault. verify reads every pair. */
attribute_hidden SEXP C_orvik_store_info(SEXP path, SEXP verify) {
    const char *file = read_file_name(path, store_labels, "path");
    const int full = read_flag(verify, store_labels, "verify");
    orvik_store_header_t h;
    int status = orvik_store_read_header(file, &h, full != 0);
    file_stamp stamp;
    if (status == ORVIK_STORE_OK) status = read_stamp(file, &stamp);
    if (status != ORVIK_STORE_OK) return file_fault(status);
    const char *names[] = {"status",      "version",    "n_pairs", "total_count", "n_sets",
                           "shard",       "shards",     "k",       "kind",        "fingerprint",
                           "unconverged", "max_passes", "size",    "mtime",       "checksum"};
    SEXP out = PROTECT(alloc_named_list(names, 15));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(static_cast<int>(h.version)));
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(h.n_pairs)));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(h.total_count)));
    SET_VECTOR_ELT(
        out, 4,
        Rf_ScalarReal((h.flags & ORVIK_STORE_FLAG_SETS_KNOWN) ? static_cast<double>(h.n_sets)
                                                              : NA_REAL));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(h.shard));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(h.shards));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(h.k));
    SET_VECTOR_ELT(out, 8, Rf_mkString(h.kind));
    SET_VECTOR_ELT(out, 9, Rf_mkString(h.fingerprint));
    set_convergence_fields(out, 10, h);
    set_stamp_fields(out, 12, stamp);
    UNPROTECT(1);
    return out;
}

/* Up to n pairs from pair start (0-based, whole doubles) as
   list(value, count), counts as doubles; or the message of a file fault.
   The vectors are as long as the file's own header allows. A block read,
   so unverified (orvik_store_read_pairs): the checksum is checked once,
   when the caller opens the file (C_orvik_store_info with verify). */
attribute_hidden SEXP C_orvik_store_read(SEXP path, SEXP start, SEXP n) {
    const char *file = read_file_name(path, store_labels, "path");
    const int64_t from = read_whole(start, "start", 0);
    int64_t want = read_whole(n, "n", 0);
    if (want > R_XLEN_T_MAX) want = R_XLEN_T_MAX;
    orvik_store_header_t h;
    int status = orvik_store_read_header(file, &h, 0);
    if (status != ORVIK_STORE_OK) return read_status_result(status);
    const int64_t left = from < h.n_pairs ? h.n_pairs - from : 0;
    if (want > left) want = left;
    const char *names[] = {"value", "count"};
    SEXP out = PROTECT(alloc_named_list(names, 2));
    SEXP value = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(want));
    SET_VECTOR_ELT(out, 0, value);
    SEXP count = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(want));
    SET_VECTOR_ELT(out, 1, count);
    int64_t got = 0;
    /* the counts arrive as int64 in the count vector's storage, then are
       turned into doubles in place */
    int64_t *raw = reinterpret_cast<int64_t *>(REAL(count));
    status = orvik_store_read_pairs(file, from, want, REAL(value), raw, &got);
    if (status != ORVIK_STORE_OK) {
        UNPROTECT(1);
        return read_status_result(status);
    }
    if (got != want) {
        UNPROTECT(1);
        return read_status_result(ORVIK_STORE_ERR_INCOMPLETE);
    }
    double *dst = REAL(count);
    for (int64_t i = 0; i < got; ++i) {
        const int64_t c = raw[i];
        dst[i] = static_cast<double>(c);
    }
    UNPROTECT(1);
    return out;
}

/* Merges the files named by inputs into output. Returns NULL or the
   message of a file fault (with its status, see merge_status_result). */
attribute_hidden SEXP C_orvik_store_merge(SEXP inputs, SEXP output, SEXP kind, SEXP k, SEXP n_sets,
                                          SEXP fingerprint, SEXP shards) {
    if (TYPEOF(inputs) != STRSXP || XLENGTH(inputs) > INT32_MAX)
        fail_argument(store_labels, "inputs", "must be a character vector of file names");
    const char *out = read_file_name(output, store_labels, "output");
    SEXP zero = PROTECT(Rf_ScalarInteger(0));
    const orvik_store_header_t h = read_header_args(kind, k, zero, shards, n_sets, fingerprint);
    const R_xlen_t n = XLENGTH(inputs);
    SEXP names = PROTECT(
        Rf_allocVector(RAWSXP, (n > 0 ? n : 1) * static_cast<R_xlen_t>(sizeof(const char *))));
    const char **files = reinterpret_cast<const char **>(RAW(names));
    for (R_xlen_t i = 0; i < n; ++i) {
        if (STRING_ELT(inputs, i) == NA_STRING)
            fail_argument(store_labels, "inputs", "must not hold NA");
        files[i] = expanded_path(STRING_ELT(inputs, i));
    }
    const int64_t block = orvik_store_internal::merge_block_pairs(n);
    merge_interrupts interrupts;
    begin_merge_interrupts(&interrupts);
    const int status =
        orvik_store_merge_progress(files, static_cast<int32_t>(n), out, &h, block, &interrupts.hook);
    UNPROTECT(2);
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(store_labels, "a header field is out of range");
    return merge_status_result(status, n, block);
}

/* The number of files the process may have open at once (its soft
   RLIMIT_NOFILE), or NA where there is no such limit to read. */
attribute_hidden SEXP C_orvik_open_file_limit(void) {
#ifdef _WIN32
    return Rf_ScalarReal(NA_REAL);
#else
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return Rf_ScalarReal(NA_REAL);
    return Rf_ScalarReal(static_cast<double>(limit.rlim_cur));
#endif
}

/* Writes a shard's rows from R: rows (0-based set indices, doubles,
   ascending) and multisets (a double matrix, one row per entry of rows).
   Returns NULL, or the message of the file fault (rows out of order or
   outside the shard included). */
attribute_hidden SEXP C_orvik_store_rows_write(SEXP path, SEXP rows, SEXP multisets, SEXP kind,
                                               SEXP k, SEXP shard, SEXP shards, SEXP n_sets,
                                               SEXP fingerprint, SEXP convergence) {
    const char *file = read_file_name(path, store_labels, "path");
    if (TYPEOF(rows) != REALSXP) fail_argument(store_labels, "rows", "must be a double vector");
    SEXP dim = Rf_getAttrib(multisets, R_DimSymbol);
    if (TYPEOF(multisets) != REALSXP || TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2)
        fail_argument(store_labels, "multisets", "must be a double matrix");
    const R_xlen_t n = XLENGTH(rows);
    if (INTEGER(dim)[0] != n)
        fail_argument(store_labels, "multisets", "must have one row per entry of rows");
    const int32_t m = INTEGER(dim)[1];
    const orvik_store_rows_header_t h =
        read_rows_header_args(kind, k, shard, shards, n_sets, fingerprint, m, convergence);
    const double *r = REAL(rows);
    for (R_xlen_t i = 0; i < n; ++i)
        if (!(r[i] >= 0 && r[i] <= 9007199254740992.0 && r[i] == static_cast<int64_t>(r[i])))
            fail_argument(store_labels, "rows", "must hold whole numbers from 0");
    double *row = reinterpret_cast<double *>(R_alloc(m > 0 ? static_cast<size_t>(m) : 1,
                                                     sizeof(double)));
    const double *values = REAL(multisets);
    /* No R call from begin to commit or discard. */
    orvik_store_rows_writer_t *writer = nullptr;
    int status = orvik_store_rows_begin(file, &h, &writer);
    if (status == ORVIK_STORE_ERR_ARGUMENT) fail(store_labels, "a header field is out of range");
    for (R_xlen_t i = 0; status == ORVIK_STORE_OK && i < n; ++i) {
        for (int32_t e = 0; e < m; ++e) row[e] = values[i + static_cast<R_xlen_t>(e) * n];
        status = orvik_store_rows_append(writer, static_cast<int64_t>(r[i]), row);
    }
    if (writer) {
        if (status == ORVIK_STORE_OK)
            status = orvik_store_rows_commit(writer);
        else
            orvik_store_rows_discard(writer);
    }
    return status_result(status);
}

/* The header of a rows file as a named list (status 0) ending with its
   stamp, or list(status, message) for a file fault. verify reads every
   record. */
attribute_hidden SEXP C_orvik_store_rows_info(SEXP path, SEXP verify) {
    const char *file = read_file_name(path, store_labels, "path");
    const int full = read_flag(verify, store_labels, "verify");
    orvik_store_rows_header_t h;
    int status = orvik_store_read_rows_header(file, &h, full != 0);
    file_stamp stamp;
    if (status == ORVIK_STORE_OK) status = read_stamp(file, &stamp);
    if (status != ORVIK_STORE_OK) return file_fault(status);
    const char *names[] = {"status",      "version",    "m",    "n_rows", "n_sets",
                           "shard",       "shards",     "k",    "kind",   "fingerprint",
                           "unconverged", "max_passes", "size", "mtime",  "checksum"};
    SEXP out = PROTECT(alloc_named_list(names, 15));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(0));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(static_cast<int>(h.version)));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(h.m));
    SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(h.n_rows)));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(static_cast<double>(h.n_sets)));
    SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(h.shard));
    SET_VECTOR_ELT(out, 6, Rf_ScalarInteger(h.shards));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(h.k));
    SET_VECTOR_ELT(out, 8, Rf_mkString(h.kind));
    SET_VECTOR_ELT(out, 9, Rf_mkString(h.fingerprint));
    set_convergence_fields(out, 10, h);
    set_stamp_fields(out, 12, stamp);
    UNPROTECT(1);
    return out;
}

/* The rows of sets from .. from + n - 1 (0-based, whole doubles) out of the
   rows files paths, as an n x m double matrix that holds the library's
   quiet NaN where no file has the set; or the message of a file fault,
   among them files whose number of edges is not m. The range read is the
   unverified one (ORVIK_STORE_UNVERIFIED): it costs the rows read, where a
   verified one would read every file in full on each call; the files'
   checksums are for the caller to check when it opens them
   (C_orvik_store_rows_info with verify). */
attribute_hidden SEXP C_orvik_store_rows_read(SEXP paths, SEXP from, SEXP n, SEXP m) {
    if (TYPEOF(paths) != STRSXP || XLENGTH(paths) > INT32_MAX)
        fail_argument(store_labels, "paths", "must be a character vector of file names");
    const int64_t first = read_whole(from, "from", 0);
    const int64_t count = read_whole(n, "n", 0);
    const int32_t edges = read_int(m, store_labels, "m");
    if (edges < 0) fail_argument(store_labels, "m", "must be at least 0");
    if (count > INT32_MAX) fail_argument(store_labels, "n", "must be at most 2^31 - 1 rows");
    if (edges > 0 && count > R_XLEN_T_MAX / edges)
        fail_argument(store_labels, "n", "gives more values than an R vector holds");
    const R_xlen_t n_paths = XLENGTH(paths);
    SEXP names = PROTECT(Rf_allocVector(
        RAWSXP, (n_paths > 0 ? n_paths : 1) * static_cast<R_xlen_t>(sizeof(const char *))));
    const char **files = reinterpret_cast<const char **>(RAW(names));
    for (R_xlen_t i = 0; i < n_paths; ++i) {
        if (STRING_ELT(paths, i) == NA_STRING)
            fail_argument(store_labels, "paths", "must not hold NA");
        files[i] = expanded_path(STRING_ELT(paths, i));
    }
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(count), edges));
    double *cells = REAL(out);
    const R_xlen_t size = static_cast<R_xlen_t>(count) * edges;
    const double nan = orvik_common::quiet_nan();
    for (R_xlen_t i = 0; i < size; ++i) cells[i] = nan;
    int64_t found = 0;
    const int status =
        orvik_store_read_row_range(files, static_cast<int32_t>(n_paths), first, count, edges,
                                   ORVIK_STORE_UNVERIFIED, cells, count, &found);
    UNPROTECT(2);
    if (status != ORVIK_STORE_OK) return read_status_result(status);
    return out;
}

} /* extern "C" */
