/*
 * orvik_r_lock.cpp - the .Call routines of a directory's claim: take and
 * drop a lock file's lock, and read and replace the small file that names
 * the sweep a directory holds (orvik_store_lock.cpp does the work;
 * R/store-dir.R calls these).
 *
 * A held lock is an external pointer tagged orvik_lock whose address is
 * the descriptor plus one (0: none held) and whose protected value is the
 * lock file's expanded path; it is made, with its finalizer,
 * before the lock is taken, so no R allocation can fail while a lock has
 * no owner. The lock is dropped once, by C_orvik_store_unlock or the
 * finalizer, which then clear the address. A fault of a file is not an R
 * error here but a status and message returned to R, which raises it with
 * its class.
 *
 * Thread safety: R's main thread only.
 */
#include "orvik_r.h"
#include "orvik_store.h"
#include "orvik_store_internal.h"

#include <stdint.h>
#include <string.h>

namespace {

using namespace orvik_r;

const binding_labels lock_labels = {"orvik_store_lock", "memory allocation failed"};

/* The manifest is a few lines; anything larger is not one. */
constexpr size_t kSmallFileMax = 65536;

/* The one absolute file name x holds, expanded, in memory that lasts to
   the end of the .Call. */
const char *one_path(SEXP x, const char *name) {
    if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
        fail_argument(lock_labels, name, "must be one file name");
    const char *expanded = R_ExpandFileName(Rf_translateChar(STRING_ELT(x, 0)));
    // R hands over normalised paths: a relative one would lock or write
    // beside whatever the working directory is.
    if (expanded[0] != '/')
        fail_argument(lock_labels, name, "must be an absolute file name");
    const size_t len = strlen(expanded) + 1;
    char *copy = R_alloc(len, 1);
    memcpy(copy, expanded, len);
    return copy;
}

SEXP lock_tag() { return Rf_install("orvik_lock"); }

/* The lock file's path is the pointer's protected value (a CHARSXP in
   the native encoding, as it was opened). */
void drop_lock(SEXP ptr) {
    const intptr_t held = reinterpret_cast<intptr_t>(R_ExternalPtrAddr(ptr));
    if (held > 0) {
        R_ClearExternalPtr(ptr);
        SEXP path = R_ExternalPtrProtected(ptr);
        orvik_store_internal::release_lock(static_cast<int>(held - 1),
                                           TYPEOF(path) == CHARSXP ? CHAR(path) : nullptr);
    }
}

void lock_finalizer(SEXP ptr) { drop_lock(ptr); }

}  // namespace

extern "C" {

/* list(status, message, busy, holder, lock): lock is the held lock, or
   NULL when it is busy (holder: the process the lock file names, NA when
   unknown) or the file is at fault (status, message). */
attribute_hidden SEXP C_orvik_store_lock(SEXP path) {
    const char *file = one_path(path, "path");
    SEXP where = PROTECT(Rf_mkChar(file));
    SEXP ptr = PROTECT(R_MakeExternalPtr(nullptr, lock_tag(), where));
    R_RegisterCFinalizerEx(ptr, lock_finalizer, TRUE);
    const char *names[] = {"status", "message", "busy", "holder", "lock"};
    SEXP out = PROTECT(alloc_named_list(names, 5));
    SEXP status = PROTECT(Rf_allocVector(INTSXP, 1));
    SEXP busy = PROTECT(Rf_allocVector(LGLSXP, 1));
    SEXP holder = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP message = PROTECT(Rf_mkString(""));
    SET_VECTOR_ELT(out, 0, status);
    SET_VECTOR_ELT(out, 1, message);
    SET_VECTOR_ELT(out, 2, busy);
    SET_VECTOR_ELT(out, 3, holder);
    // Every R object exists before the lock: nothing below allocates.
    const orvik_store_internal::lock_attempt got = orvik_store_internal::try_lock(file);
    INTEGER(status)[0] = got.status;
    LOGICAL(busy)[0] = got.busy;
    REAL(holder)[0] = got.holder > 0 ? static_cast<double>(got.holder) : NA_REAL;
    if (got.fd >= 0) {
        R_SetExternalPtrAddr(ptr, reinterpret_cast<void *>(static_cast<intptr_t>(got.fd) + 1));
        SET_VECTOR_ELT(out, 4, ptr);
    }
    if (got.status != ORVIK_STORE_OK)
        SET_VECTOR_ELT(out, 1, Rf_mkString(orvik_store_status_message(got.status)));
    UNPROTECT(7);
    return out;
}

attribute_hidden SEXP C_orvik_store_unlock(SEXP lock) {
    if (TYPEOF(lock) != EXTPTRSXP || R_ExternalPtrTag(lock) != lock_tag())
        fail_argument(lock_labels, "lock", "must be a lock");
    drop_lock(lock);
    return R_NilValue;
}

/* list(status, message, text): the file's text ("" on a fault). */
attribute_hidden SEXP C_orvik_store_text_read(SEXP path) {
    const char *file = one_path(path, "path");
    char *buffer = R_alloc(kSmallFileMax + 1, 1);
    size_t n = 0;
    const int status = orvik_store_internal::read_small_file(file, buffer, kSmallFileMax, &n);
    (void)n;
    const char *names[] = {"status", "message", "text"};
    SEXP out = PROTECT(alloc_named_list(names, 3));
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(status));
    SET_VECTOR_ELT(out, 1, Rf_mkString(status == ORVIK_STORE_OK ? ""
                                                                : orvik_store_status_message(status)));
    // A NUL ends the text: such a file is no manifest, and R strings hold none.
    SET_VECTOR_ELT(out, 2, Rf_ScalarString(Rf_mkCharCE(buffer, CE_UTF8)));
    UNPROTECT(1);
    return out;
}

/* NULL, or the message of the file's fault. */
attribute_hidden SEXP C_orvik_store_text_write(SEXP path, SEXP text) {
    const char *file = one_path(path, "path");
    if (TYPEOF(text) != STRSXP || XLENGTH(text) != 1 || STRING_ELT(text, 0) == NA_STRING)
        fail_argument(lock_labels, "text", "must be one string");
    const char *bytes = Rf_translateCharUTF8(STRING_ELT(text, 0));
    const int status = orvik_store_internal::replace_small_file(file, bytes, strlen(bytes));
    if (status == ORVIK_STORE_OK) return R_NilValue;
    return Rf_mkString(orvik_store_status_message(status));
}

}  // extern "C"
