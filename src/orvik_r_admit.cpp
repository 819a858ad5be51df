/*
 * orvik_r_admit.cpp - what a sweep's admission asks of the machine beyond
 * its memory (C_orvik_memory, in orvik_r.cpp): the space left on the file
 * system a sweep writes its files to. R sets the bound of a sweep's files
 * against it before the first refit (R/sweep-limits.R).
 *
 * Invariants: the path is an existing directory or file, chosen by R (the
 * nearest existing parent of the directory the files go to); the answer
 * is NA, never an error, when the file system cannot be asked, so an
 * unknown figure never refuses a sweep.
 *
 * Thread safety: R's main thread only. No C++ object with a destructor is
 * alive while R allocates or raises.
 */
#include "orvik_internal.h"
#include "orvik_r.h"

using namespace orvik_r;

namespace {

const binding_labels disk_labels = {"orvik_disk_free", "memory allocation failed"};

}  // namespace

extern "C" {

/* Bytes free for the user on the file system that holds path, or NA. */
attribute_hidden SEXP C_orvik_disk_free(SEXP path) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
        fail_argument(disk_labels, "path", "must be one file name");
    const char *name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
    const double bytes = orvik_internal::free_disk_bytes(name);
    return Rf_ScalarReal(bytes >= 0 ? bytes : NA_REAL);
}

} /* extern "C" */
