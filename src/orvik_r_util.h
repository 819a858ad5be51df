/*
 * orvik_r_util.h - the binding's shared declarations under their former
 * name, for the file routines (orvik_r_store.cpp, orvik_r_merge.cpp) that
 * still include it; new code includes orvik_r.h.
 */
#ifndef ORVIK_R_UTIL_H
#define ORVIK_R_UTIL_H

#include "orvik_r.h"

using namespace orvik_r;

#endif /* ORVIK_R_UTIL_H */
