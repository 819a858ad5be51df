/*
 * orvik_store_internal.h - what the binding and the tests need of the
 * store beside its C interface: how large a block the file merge reads per
 * input when it merges many files, and the memory that takes.
 *
 * Internal header (C++ only, not installed); hidden visibility. Pure
 * functions: safe from any thread.
 */
#ifndef ORVIK_STORE_INTERNAL_H
#define ORVIK_STORE_INTERNAL_H

#include <cstdint>

#include "orvik_common.h"

namespace orvik_store_internal ORVIK_HIDDEN {

/* Pairs per input block of a merge of n files, for orvik_store_merge's
   block_pairs. */
int64_t merge_block_pairs(int64_t n_inputs);

/* The bytes of the blocks a merge of n files holds at once: one per input
   and one for the output. A double, as it is reported, not allocated. */
double merge_block_bytes(int64_t n_inputs, int64_t block_pairs);

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_STORE_INTERNAL_H */
