/*
 * failalloc_driver.cpp - allocation-failure injection over every public
 * routine that allocates, in the manner of SQLite's out-of-memory tests.
 *
 * For each scenario and each mode (the N-th allocation fails once; the
 * N-th and every later one fail), N runs 1, 2, 3, ... until a run no
 * longer reaches allocation N. Every run must end either in the result of
 * an undisturbed run, bit for bit, or in the degraded result that orvik.h
 * documents for that routine:
 *  - construction: NULL (the four arrays handed over are freed);
 *  - orvik_fit / orvik_fit_omp: record unchanged, *iterations =
 *    max_iterations, *delta = NaN;
 *  - orvik_get: NaN;
 *  - histogram: table released (entries NULL, capacity 0, size 0), later
 *    adds are no-ops, flatten gives NULL; an output array that cannot be
 *    had gives NULL and length 0;
 *  - sweeps: NULL histogram with length 0; matrix rows either complete or
 *    entirely NaN; a matrix that cannot be had leaves *multisets as it was
 *    (delta) or sets it NULL (nabla); the count is always reported.
 * No C++ exception may come out of the library. Leaks are found by
 * LeakSanitizer: the driver asks for a leak check after every run when it
 * is built with ASan, so a leak is tied to its scenario and N.
 *
 * Usage: failalloc_driver [--list | scenario]. Without an argument it runs
 * every scenario in a child process of its own (so LeakSanitizer's verdict
 * belongs to one scenario) and prints one line per scenario and mode with
 * the range of N covered, then a summary; exits non-zero on any violation
 * that is not a known, reported fault. A sweep histogram that silently
 * leaves out a subgraph is a violation too (FAILALLOC_STRICT=0 only counts
 * such runs).
 */
#include <chrono>
#include <cinttypes>
#include <map>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "failalloc.h"
#include "orvik.h"
#include "orvik_test_util.h"

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define ORVIK_FAILALLOC_LSAN 1
#  endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#  define ORVIK_FAILALLOC_LSAN 1
#endif
#ifdef ORVIK_FAILALLOC_LSAN
#  include <sanitizer/lsan_interface.h>
#endif

using orvik_test::EdgeInput;
using orvik_test::malloc_copy;

namespace {

// ------------------------------------------------------------ bookkeeping

// What the signal handler prints if the library aborts mid-run.
char g_current[256] = "(setup)";

extern "C" void on_fatal_signal(int sig) {
    const char msg[] = "failalloc: fatal signal during ";
    ssize_t rc = write(2, msg, sizeof msg - 1);
    rc = write(2, g_current, strlen(g_current));
    rc = write(2, "\n", 1);
    (void)rc;
    signal(sig, SIG_DFL);
    raise(sig);
}

int g_violations = 0;
bool g_leak_reported = false;
int64_t g_runs = 0, g_max_n = 0;
int64_t g_dropped_runs = 0;  // runs whose sweep silently left out a subgraph
// A histogram that silently leaves out a subgraph whose construction ran
// out of memory is a violation (the sweeps end without a histogram then);
// FAILALLOC_STRICT=0 only counts such runs.
bool g_strict = true;
// Listing mode: drive() only collects scenario names.
bool g_list_only = false;
std::vector<std::string> g_names;

// Faults already reported to their owners: such a scenario failing is
// shown as XFAIL and does not fail the run (FAILALLOC_STRICT=1 counts it).
// Remove an entry once its fault is mended.
const std::map<std::string, std::string> kKnownFaults = {};

// One run's verdict: empty when the outcome is acceptable.
using Verdict = std::string;

bool same_bytes(const void *a, const void *b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

bool all_nan_bits(const double *row, int64_t m) {
    for (int64_t e = 0; e < m; ++e) {
        uint64_t b;
        std::memcpy(&b, &row[e], sizeof b);
        if (b != 0x7ff8000000000000ULL) return false;
    }
    return true;
}

// Runs body between arm() and disarm(); an exception out of the library is
// itself a violation.
template <class F>
Verdict armed(int64_t n, bool persistent, F &&body) {
    Verdict v;
    failalloc::arm(n, persistent);
    try {
        body();
    } catch (const std::exception &ex) {
        v = std::string("C++ exception crossed the C ABI: ") + ex.what();
    } catch (...) {
        v = "C++ exception crossed the C ABI";
    }
    failalloc::disarm();
    return v;
}

// Drives one scenario: run(n, persistent, &hit) returns a verdict and says
// whether allocation n was reached. Prints the covered range.
void drive(const std::string &name, const std::string &filter,
           const std::function<Verdict(int64_t, bool, bool *)> &run) {
    if (g_list_only) {
        g_names.push_back(name);
        return;
    }
    if (name != filter) return;
    for (int mode = 0; mode < 2; ++mode) {
        const bool persistent = mode == 1;
        const auto t0 = std::chrono::steady_clock::now();
        int64_t n = 1, failures_here = 0;
        const int64_t limit = 200000;
        for (; n <= limit; ++n) {
            std::snprintf(g_current, sizeof g_current, "%s (%s) N=%" PRId64, name.c_str(),
                          persistent ? "for good" : "once", n);
            bool hit = false;
            Verdict v = run(n, persistent, &hit);
            if (!v.empty()) {
                ++failures_here;
                if (failures_here <= 5)
                    std::fprintf(stderr, "VIOLATION %s: %s\n", g_current, v.c_str());
            }
            if (!hit) break;
        }
#ifdef ORVIK_FAILALLOC_LSAN
        // One leak check per scenario and mode: a leak is reported again by
        // every later check, so only the first one is attributed.
        if (!g_leak_reported && __lsan_do_recoverable_leak_check() != 0) {
            g_leak_reported = true;
            ++failures_here;
            std::fprintf(stderr, "LEAK in %s (%s)\n", name.c_str(),
                         persistent ? "for good" : "once");
        }
#endif
        g_violations += static_cast<int>(failures_here);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("failalloc %-24s %-8s N=1..%-6" PRId64 " %-6s %6.2fs\n", name.c_str(),
                    persistent ? "for-good" : "once", n,
                    failures_here ? "FAILED" : (n > limit ? "LIMIT" : "ok"), secs);
        g_runs += n;
        if (n > g_max_n) g_max_n = n;
        std::fflush(stdout);
    }
}

// ------------------------------------------------------------ inputs

orvik_graph_t *build(const EdgeInput &in, int32_t variant, int32_t precompute) {
    return orvik_init_graph(
        in.n_vertices, in.n_edges(), malloc_copy(in.sources), malloc_copy(in.targets),
        in.has_weights ? malloc_copy(in.weights) : nullptr,
        in.has_vertex_weights ? malloc_copy(in.vertex_weights) : nullptr, variant, precompute);
}

// Two hubs that share more than 4096 leaves and are joined: the vertex step
// of both hubs and the edge step of the hub edge need heap scratch.
EdgeInput twin_hubs(bool joined) {
    const int32_t leaves = 4100;
    EdgeInput in;
    in.n_vertices = leaves + 2;
    for (int32_t l = 0; l < leaves; ++l) {
        in.sources.push_back(0);
        in.targets.push_back(2 + l);
        in.sources.push_back(2 + l);
        in.targets.push_back(1);
    }
    if (joined) {
        in.sources.push_back(0);
        in.targets.push_back(1);
    }
    return in;
}

EdgeInput small_random(int32_t n, int32_t m, uint64_t seed) {
    orvik_test::RandomGraphOptions o;
    o.n_vertices = n;
    o.n_edges = m;
    o.seed = seed;
    o.weights = true;
    o.vertex_weights = true;
    o.duplicates = true;
    o.mutual = true;
    o.self_loops = true;
    return orvik_test::random_graph(o);
}

// A record's observable state after a fit: what two records must share.
struct FitState {
    std::vector<int32_t> offsets, targets;
    std::vector<double> edge_weight, edge_orvik, vertex_orvik;
};

FitState state_of(const orvik_graph_t *g) {
    FitState s;
    const int32_t n = g->n_vertices, m = g->n_edges;
    s.offsets.assign(g->adj_offset, g->adj_offset + n + 1);
    s.targets.assign(g->adj_target, g->adj_target + g->adj_offset[n]);
    s.edge_weight.assign(g->edge_weight, g->edge_weight + m);
    s.edge_orvik.assign(g->edge_orvik, g->edge_orvik + m);
    s.vertex_orvik.assign(g->vertex_orvik, g->vertex_orvik + n);
    return s;
}

bool same_state(const FitState &a, const FitState &b) {
    return a.offsets == b.offsets && a.targets == b.targets &&
           same_bytes(a.edge_weight.data(), b.edge_weight.data(), a.edge_weight.size() * 8) &&
           a.edge_weight.size() == b.edge_weight.size() &&
           a.edge_orvik.size() == b.edge_orvik.size() &&
           same_bytes(a.edge_orvik.data(), b.edge_orvik.data(), a.edge_orvik.size() * 8) &&
           a.vertex_orvik.size() == b.vertex_orvik.size() &&
           same_bytes(a.vertex_orvik.data(), b.vertex_orvik.data(), a.vertex_orvik.size() * 8);
}

// ------------------------------------------------------------ scenarios

void construction(const std::string &filter) {
    struct Case {
        const char *name;
        EdgeInput in;
        int32_t variant, precompute;
    };
    std::vector<Case> cases;
    const char *names[4][2] = {{"init undirected", "init undirected+pre"},
                               {"init directed", "init directed+pre"},
                               {"init forward", "init forward+pre"},
                               {"init backward", "init backward+pre"}};
    for (int32_t variant = 0; variant < 4; ++variant)
        for (int32_t pre = 0; pre < 2; ++pre)
            cases.push_back(
                {names[variant][pre], small_random(40, 120, 11 + variant), variant, pre});
    cases.push_back({"init empty", EdgeInput{}, ORVIK_UNDIRECTED, 1});
    // Large enough for construction's parallel regions to open a team.
    cases.push_back({"init hubs undirected+pre", twin_hubs(true), ORVIK_UNDIRECTED, 1});
    cases.push_back({"init hubs directed", twin_hubs(true), ORVIK_DIRECTED, 0});
    for (const Case &c : cases) {
        orvik_graph_t *ref = build(c.in, c.variant, c.precompute);
        if (!ref) {
            std::fprintf(stderr, "VIOLATION %s: undisturbed construction returned NULL\n", c.name);
            ++g_violations;
            continue;
        }
        orvik_fit(ref, 5, 1e-12, nullptr, nullptr);
        const FitState want = state_of(ref);
        orvik_free_graph(ref);
        drive(c.name, filter, [&](int64_t n, bool persistent, bool *hit) {
            // The arrays are allocated outside the window; construction
            // takes them over on every path.
            int32_t *s = malloc_copy(c.in.sources), *t = malloc_copy(c.in.targets);
            double *w = c.in.has_weights ? malloc_copy(c.in.weights) : nullptr;
            double *vw = c.in.has_vertex_weights ? malloc_copy(c.in.vertex_weights) : nullptr;
            orvik_graph_t *g = nullptr;
            Verdict v = armed(n, persistent, [&] {
                g = orvik_init_graph(c.in.n_vertices, c.in.n_edges(), s, t, w, vw, c.variant,
                                     c.precompute);
            });
            *hit = failalloc::hit();
            if (g) {
                orvik_fit(g, 5, 1e-12, nullptr, nullptr);
                if (!same_state(state_of(g), want))
                    v += " record differs from an undisturbed construction";
                orvik_free_graph(g);
            }
            return v;
        });
    }
}

void fits(const std::string &filter) {
    const EdgeInput in = twin_hubs(true);
    for (int par = 0; par < 2; ++par) {
        for (int32_t pre = 0; pre < 2; ++pre) {
            orvik_fit_fn fit = par ? orvik_fit_omp : orvik_fit;
            std::string name = std::string(par ? "fit_omp" : "fit") + (pre ? "+pre hubs" : " hubs");
            orvik_graph_t *ref = build(in, ORVIK_UNDIRECTED, pre);
            int32_t ref_it = -1;
            double ref_delta = -1;
            fit(ref, 2, 1e-12, &ref_it, &ref_delta);
            const FitState want = state_of(ref);
            orvik_free_graph(ref);
            orvik_graph_t *g = build(in, ORVIK_UNDIRECTED, pre);
            const FitState fresh = state_of(g);
            drive(name, filter, [&](int64_t n, bool persistent, bool *hit) {
                // A fit that fails changes nothing, so one record serves
                // every failed run; a completed run needs a fresh one.
                int32_t it = -7;
                double delta = -7;
                Verdict v = armed(n, persistent, [&] { fit(g, 2, 1e-12, &it, &delta); });
                *hit = failalloc::hit();
                if (std::isnan(delta)) {
                    if (it != 2) v += " failed fit: iterations not max_iterations";
                    if (!same_state(state_of(g), fresh)) v += " failed fit changed the record";
                } else {
                    if (it != ref_it || std::memcmp(&delta, &ref_delta, sizeof delta) != 0)
                        v += " completed fit reports other iterations/delta";
                    if (!same_state(state_of(g), want)) v += " completed fit differs";
                    orvik_free_graph(g);
                    g = build(in, ORVIK_UNDIRECTED, pre);
                }
                return v;
            });
            orvik_free_graph(g);
        }
    }
}

void pair_query(const std::string &filter) {
    // Hubs 0 and 1 are not joined: the pair is a virtual edge whose merge
    // has more than 4096 common neighbours.
    orvik_graph_t *g = build(twin_hubs(false), ORVIK_UNDIRECTED, 0);
    orvik_fit(g, 2, 1e-12, nullptr, nullptr);
    const double want = orvik_get(g, 0, 1, 50, 1e-9, 1.0);
    const FitState before = state_of(g);
    drive("get hubs", filter, [&](int64_t n, bool persistent, bool *hit) {
        double got = 0;
        Verdict v = armed(n, persistent, [&] { got = orvik_get(g, 0, 1, 50, 1e-9, 1.0); });
        *hit = failalloc::hit();
        if (!std::isnan(got) && std::memcmp(&got, &want, sizeof got) != 0)
            v += " pair value differs from an undisturbed query";
        if (!same_state(state_of(g), before)) v += " query changed the record";
        return v;
    });
    orvik_free_graph(g);
}

// The values a histogram scenario adds: enough distinct ones to grow the
// table several times, repeats, NaN and both zeros.
std::vector<double> hist_values() {
    std::vector<double> vals;
    for (int i = 0; i < 300; ++i) vals.push_back(1.0 + i * 0.125);
    for (int i = 0; i < 100; ++i) vals.push_back(1.0 + (i % 7) * 0.125);
    vals.push_back(std::nan(""));
    vals.push_back(0.0);
    vals.push_back(-0.0);
    return vals;
}

void histogram(const std::string &filter) {
    const std::vector<double> vals = hist_values();
    auto fill = [&](orvik_hist_t *h) {
        orvik_hist_init(h, 0);
        for (double x : vals) orvik_hist_add(h, x);
        orvik_hist_add_count(h, 2.5, 3);
        orvik_hist_add_count(h, 99.0, 1LL << 40);
    };
    orvik_hist_t ref{};
    fill(&ref);
    int32_t ref_len = 0, ref_pairs = 0;
    double *ref_flat = orvik_hist_flatten(&ref, &ref_len);
    orvik_hist_free(&ref);
    drive("histogram", filter, [&](int64_t n, bool persistent, bool *hit) {
        orvik_hist_t h{};
        double *flat = nullptr;
        orvik_hist_pair_t *pairs = nullptr, *copy = nullptr;
        int32_t len = -1, np = -1, nc = -1;
        Verdict v = armed(n, persistent, [&] {
            fill(&h);
            flat = orvik_hist_flatten(&h, &len);
            pairs = orvik_hist_pairs(&h, &np);
            copy = orvik_hist_flat_to_pairs(ref_flat, ref_len, &nc);
        });
        *hit = failalloc::hit();
        const bool released = h.entries == nullptr;
        if (released) {
            if (h.capacity != 0 || h.size != 0) v += " released table not all-zero";
            if (flat || len != 0) v += " released table flattened to something";
            if (pairs || np != 0) v += " released table paired to something";
            orvik_hist_add(&h, 1.0);  // must stay a no-op
            if (h.entries || h.size) v += " add after release did something";
        } else if (h.size * 2 != static_cast<uint64_t>(ref_len)) {
            v += " surviving table lost values";
        }
        if (flat) {
            if (len != ref_len || !same_bytes(flat, ref_flat, sizeof(double) * len))
                v += " flatten differs";
        } else if (len != 0) {
            v += " NULL flatten with length != 0";
        }
        if (pairs) {
            if (np * 2 != ref_len || !same_bytes(pairs, ref_flat, sizeof(double) * ref_len))
                v += " pairs differ";
        } else if (np != 0) {
            v += " NULL pairs with count != 0";
        }
        if (copy) {
            if (nc * 2 != ref_len || !same_bytes(copy, ref_flat, sizeof(double) * ref_len))
                v += " flat_to_pairs differs";
        } else if (nc != 0) {
            v += " NULL flat_to_pairs with count != 0";
        }
        std::free(flat);
        std::free(pairs);
        std::free(copy);
        orvik_hist_free(&h);
        return v;
    });
    std::free(ref_flat);
    (void)ref_pairs;
}

// One sweep entry point in flat form, so every family shares the checks.
using FlatSweep =
    std::function<double *(orvik_graph_t *, int32_t *, int32_t, double **, int64_t *)>;

struct SweepCase {
    std::string name;
    bool nabla;  // matrix failure sets *multisets NULL instead of leaving it
    bool keep;   // ask for the matrix
    FlatSweep call;
};

// Counts of a flat pair array by the value's bit pattern.
std::map<uint64_t, int64_t> counts_of(const double *flat, int32_t len) {
    std::map<uint64_t, int64_t> c;
    for (int32_t i = 0; i + 1 < len; i += 2) {
        uint64_t v;
        int64_t n;
        std::memcpy(&v, &flat[i], sizeof v);
        std::memcpy(&n, &flat[i + 1], sizeof n);
        c[v] += n;
    }
    return c;
}

// The values a matrix holds (every entry but the NaN marker), by bit pattern.
std::map<uint64_t, int64_t> counts_of_matrix(const double *mat, int64_t rows, int64_t m) {
    std::map<uint64_t, int64_t> c;
    for (int64_t i = 0; i < rows * m; ++i) {
        uint64_t v;
        std::memcpy(&v, &mat[i], sizeof v);
        if (v != 0x7ff8000000000000ULL) c[v] += 1;
    }
    return c;
}

void sweep(const SweepCase &c, const EdgeInput &in, const std::string &filter) {
    // The nabla source carries precompute and the directed variant into
    // every tuple graph, so their allocations are failed too.
    orvik_graph_t *src = c.nabla ? build(in, ORVIK_DIRECTED, 1) : build(in, ORVIK_UNDIRECTED, 0);
    const int64_t m = src->n_edges;
    int32_t ref_len = 0;
    double *ref_mat = nullptr;
    int64_t ref_total = -1;
    double *ref = c.call(src, &ref_len, c.keep, c.keep ? &ref_mat : nullptr, &ref_total);
    if (!ref || (c.keep && !ref_mat)) {
        std::fprintf(stderr, "VIOLATION %s: undisturbed sweep gave no result\n", c.name.c_str());
        ++g_violations;
        std::free(ref);
        std::free(ref_mat);
        orvik_free_graph(src);
        return;
    }
    const std::map<uint64_t, int64_t> ref_counts = counts_of(ref, ref_len);
    static double sentinel_cell = 0;
    drive(c.name, filter, [&](int64_t n, bool persistent, bool *hit) {
        int32_t len = -1;
        double *mat = &sentinel_cell;
        int64_t total = -1;
        double *got = nullptr;
        Verdict v = armed(n, persistent, [&] {
            got = c.call(src, &len, c.keep, c.keep ? &mat : nullptr, &total);
        });
        *hit = failalloc::hit();
        if (total != ref_total) v += " count differs";
        if (!got && len != 0) v += " NULL histogram with length != 0";
        bool have_mat = false;
        if (c.keep) {
            if (c.nabla) {
                if (mat == &sentinel_cell) v += " nabla left *multisets untouched";
            } else if (mat == nullptr) {
                v += " delta set *multisets NULL";
            }
            have_mat = mat && mat != &sentinel_cell;
        }
        int64_t dropped = 0;  // rows left NaN that an undisturbed run fills
        if (have_mat) {
            for (int64_t r = 0; r < ref_total; ++r) {
                const double *row = mat + r * m, *want = ref_mat + r * m;
                if (same_bytes(row, want, sizeof(double) * m)) continue;
                if (!all_nan_bits(row, m)) {
                    v += " matrix row neither complete nor NaN";
                    break;
                }
                ++dropped;
            }
        }
        if (got) {
            const bool complete = len == ref_len && same_bytes(got, ref, sizeof(double) * len);
            if (!complete) {
                // A subgraph whose construction ran out of memory contributes
                // nothing and keeps a NaN row; the histogram must then hold
                // exactly the values of the rows that were written.
                const std::map<uint64_t, int64_t> have = counts_of(got, len);
                bool consistent = true;
                if (have_mat) {
                    consistent = have == counts_of_matrix(mat, ref_total, m) && dropped > 0;
                } else {
                    for (const auto &kv : have) {
                        auto it = ref_counts.find(kv.first);
                        consistent =
                            consistent && it != ref_counts.end() && kv.second <= it->second;
                    }
                }
                if (!consistent)
                    v += " histogram is neither complete nor the written rows'";
                else if (g_strict)
                    v += " histogram silently leaves out a subgraph";
                else
                    ++g_dropped_runs;
            } else if (dropped) {
                v += " complete histogram but rows left NaN";
            }
        }
        if (have_mat) std::free(mat);
        std::free(got);
        return v;
    });
    std::free(ref);
    std::free(ref_mat);
    orvik_free_graph(src);
}

void sweeps(const std::string &filter) {
    // Small enough that N runs to the last allocation of a whole sweep.
    const EdgeInput delta_in = small_random(7, 14, 5);
    const EdgeInput nabla_in = small_random(5, 8, 6);
    auto pairs_as_flat = [](orvik_hist_pair_t *p, int32_t np, int32_t *len) {
        // The pair array has the bytes of the flat array.
        *len = 2 * np;
        return reinterpret_cast<double *>(p);
    };
    std::vector<SweepCase> cases = {
        {"delta serial", false, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_delta_fit_strided_flat(g, 2, 30, 1e-9, 0, 1, len, keep, ms, tot, 0, 1);
         }},
        {"delta serial sampled", false, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_delta_fit_strided_flat(g, 2, 30, 1e-9, 9, 3, len, keep, ms, tot, 1, 2);
         }},
        {"delta pairs", false, false,
         [&](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             int32_t np = 0;
             orvik_hist_pair_t *p = orvik_delta_fit(g, 2, 30, 1e-9, 0, 1, &np, keep, ms, tot);
             return pairs_as_flat(p, np, len);
         }},
        {"delta omp", false, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_delta_fit_omp_strided_flat(g, 2, 30, 1e-9, 0, 1, len, keep, ms, tot, 0,
                                                     1);
         }},
        {"delta omp sampled", false, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_delta_fit_omp_strided_flat(g, 2, 30, 1e-9, 4, 7, len, keep, ms, tot, 0,
                                                     1);
         }},
        {"delta omp pairs", false, true,
         [&](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             int32_t np = 0;
             orvik_hist_pair_t *p = orvik_delta_fit_omp(g, 2, 30, 1e-9, 0, 1, &np, keep, ms, tot);
             return pairs_as_flat(p, np, len);
         }},
        {"nabla serial", true, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_nabla_fit_strided_flat(g, 2, 30, 1e-9, 0, 1, len, keep, ms, tot, 0, 1);
         }},
        {"nabla serial sampled", true, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_nabla_fit_strided_flat(g, 2, 30, 1e-9, 11, 2, len, keep, ms, tot, 0, 1);
         }},
        {"nabla pairs", true, false,
         [&](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             int32_t np = 0;
             orvik_hist_pair_t *p = orvik_nabla_fit(g, 2, 30, 1e-9, 0, 1, &np, keep, ms, tot);
             return pairs_as_flat(p, np, len);
         }},
        {"nabla omp", true, true,
         [](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             return orvik_nabla_fit_omp_strided_flat(g, 2, 30, 1e-9, 0, 1, len, keep, ms, tot, 0,
                                                     1);
         }},
        {"nabla omp pairs", true, true,
         [&](orvik_graph_t *g, int32_t *len, int32_t keep, double **ms, int64_t *tot) {
             int32_t np = 0;
             orvik_hist_pair_t *p = orvik_nabla_fit_omp(g, 2, 30, 1e-9, 0, 1, &np, keep, ms, tot);
             return pairs_as_flat(p, np, len);
         }},
    };
    for (const SweepCase &c : cases) sweep(c, c.nabla ? nabla_in : delta_in, filter);
}

void run_all_scenarios(const std::string &filter) {
    construction(filter);
    fits(filter);
    pair_query(filter);
    histogram(filter);
    sweeps(filter);
}

// The parent: one child process per scenario, so LeakSanitizer's verdict
// (at the child's exit) belongs to exactly one scenario. Children run
// before the parent has touched OpenMP, by fork + exec (popen).
int run_children(const char *self) {
    g_list_only = true;
    run_all_scenarios("");
    g_list_only = false;
    int failed = 0, xfail = 0;
    long long runs = 0, max_n = 0, dropped = 0;
    for (const std::string &name : g_names) {
        const std::string cmd = std::string("'") + self + "' '" + name + "'";
        FILE *child = popen(cmd.c_str(), "r");
        if (!child) return 2;
        char line[512];
        while (std::fgets(line, sizeof line, child)) {
            long long r, n, d;
            if (std::sscanf(line, "failalloc-child runs=%lld max_n=%lld dropped=%lld", &r, &n,
                            &d) == 3) {
                runs += r;
                max_n = n > max_n ? n : max_n;
                dropped += d;
            } else {
                std::fputs(line, stdout);
            }
        }
        const int status = pclose(child);
        if (status != 0) {
            auto known = kKnownFaults.find(name);
            if (known != kKnownFaults.end() && !g_strict) {
                ++xfail;
                std::printf("XFAIL %s: known fault: %s\n", name.c_str(), known->second.c_str());
            } else {
                ++failed;
                std::printf("FAILED %s (exit status %d)\n", name.c_str(), status);
            }
        } else if (kKnownFaults.count(name)) {
            std::printf(
                "XPASS %s: the known fault did not show in this run (mended, or not reached at "
                "this team size)\n",
                name.c_str());
        }
        std::fflush(stdout);
    }
    std::printf(
        "failalloc: %zu scenarios x 2 modes, %lld runs, N up to %lld, %d failed, "
        "%d known fault(s), %lld run(s) where a sweep left out a subgraph it could "
        "not build\n",
        g_names.size(), runs, max_n, failed, xfail, dropped);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *strict = std::getenv("FAILALLOC_STRICT");
    g_strict = !(strict && *strict == '0');
    if (argc < 2) return run_children(argv[0]);
    if (std::string(argv[1]) == "--list") {
        g_list_only = true;
        run_all_scenarios("");
        for (const std::string &name : g_names) std::printf("%s\n", name.c_str());
        return 0;
    }
    signal(SIGABRT, on_fatal_signal);
    signal(SIGSEGV, on_fatal_signal);
    run_all_scenarios(argv[1]);
    std::printf("failalloc-child runs=%lld max_n=%lld dropped=%lld\n", (long long)g_runs,
                (long long)g_max_n, (long long)g_dropped_runs);
    std::fflush(stdout);  // LeakSanitizer ends the process without flushing
    return g_violations == 0 ? 0 : 1;
}
