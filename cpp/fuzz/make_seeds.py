#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_orvik (cpp/fuzz/corpus/). Each seed follows
the input layout described at the top of fuzz_orvik.cpp; run from anywhere."""
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

W = {"1": 0, "2": 1, "0.5": 2, "0": 3, "-0": 4, "-1": 5, "3.25": 6, "tiny": 7,
     "huge": 8, "nan": 9, "inf": 10, "-inf": 11, "denorm": 12, "-2.5": 13, "7": 14}


def seed(flags, n, m, variant, edges, weights=(), vweights=(), iters=22, eps=0,
         queries=(), hist=(0, ()), sweep=None):
    out = bytearray([flags, n, m, variant])
    for s, t in edges:
        out += bytes([s, t])
    out += bytes(W[w] for w in weights)
    out += bytes(W[w] for w in vweights)
    out += bytes([iters, eps])
    out += bytes([len(queries)])
    for u, v, it, e, w in queries:
        out += bytes([u, v, it, e, W[w]])
    hint, extra = hist
    out += bytes([hint, len(extra)])
    for w, c in extra:
        out += bytes([W[w], c & 0xFF])
    if sweep:
        out += bytes(sweep)  # k, stride, offset, samples, seed, keep, nabla
    return bytes(out)


SEEDS = {
    "triangle": seed(0, 3, 3, 0, [(0, 1), (1, 2), (0, 2)],
                     queries=[(0, 2, 30, 0, "1"), (0, 0xF9, 30, 0, "1")],
                     hist=(0, [("1", 3), ("nan", 1), ("0", 2), ("-0", 1)]),
                     sweep=[2, 0, 1, 0, 1, 1, 0]),
    "path_weighted_directed": seed(1, 3, 3, 1, [(0, 1), (1, 0), (1, 2)],
                                   weights=["2", "3.25", "nan"],
                                   queries=[(0, 2, 30, 0, "0.5")],
                                   sweep=[2, 2, 2, 0, 5, 1, 1]),
    "forward_loops_dups_pre": seed(1 | 2 | 4, 5, 6, 2,
                                   [(0, 1), (0, 1), (2, 2), (3, 4), (4, 3), (1, 3)],
                                   weights=["1", "inf", "-1", "0", "huge", "denorm"],
                                   vweights=["1", "2", "-inf", "0.5", "tiny"],
                                   queries=[(1, 0, 5, 1, "1"), (4, 3, 0, 0, "7")],
                                   sweep=[1, 3, 2, 0x83, 9, 1, 0]),
    "backward_out_of_range": seed(0, 4, 2, 3, [(0, 1), (0xF9, 2)]),
    "negative_ids": seed(0, 4, 2, 0, [(0xF8, 1), (0, 0xFB)]),
    "negative_n": seed(0, 0xF8, 0, 0, []),
    "negative_m": seed(0, 4, 0xF0, 0, []),
    "huge_n_no_edges": seed(0, 0xFB, 0, 0, []),
    "max_n_no_edges": seed(0, 0xFA, 0, 2, []),
    "bad_variant": seed(0, 3, 1, 9, [(0, 1)]),
    "null_ids_no_edges": seed(8, 5, 0, 0, [], sweep=[1, 0, 1, 0, 0, 1, 0]),
    "null_ids_with_edges": seed(8, 5, 2, 0, [(0, 1), (1, 2)]),
    "zero_vertices": seed(0, 0, 0, 1, [], sweep=[0, 0, 1, 0, 0, 1, 1]),
    "nabla_stride": seed(4, 4, 5, 0, [(0, 1), (1, 2), (2, 3), (3, 0), (0, 2)],
                         sweep=[3, 2, 2, 0, 0, 1, 1]),
    "delta_sampled": seed(1, 6, 8, 0, [(0, 1), (1, 2), (2, 3), (3, 4), (4, 5), (5, 0),
                                       (0, 3), (1, 4)],
                          weights=["1", "2", "0.5", "3.25", "7", "1", "2", "-2.5"],
                          sweep=[3, 0, 1, 0x84, 1, 1, 0]),
    "delta_k_equals_n": seed(0, 3, 2, 0, [(0, 1), (1, 2)], sweep=[0xF0, 0, 1, 0, 0, 1, 0]),
    "large_generated": bytes([0x30 | 1 | 0x40, 0, 0, 0, 7, 7, 7, 7, 10, 20, 0, 3, 0]),
    "large_generated_pre": bytes([0x30 | 4, 0, 0, 0, 1, 2, 3, 4, 200, 100, 1, 3, 0]),
}

os.makedirs(HERE, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
print(f"wrote {len(SEEDS)} seeds to {HERE}")
