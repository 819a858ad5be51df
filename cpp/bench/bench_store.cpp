// Store benchmarks: the streaming merge of histogram files against reading
// and verifying the same inputs alone (what any merge has to do), for a
// few wide files and for many narrow ones holding the same pairs in all.
//
// Workloads: 2 files of 2^20 pairs and 32 files of 2^16 pairs (2^21 pairs
// either way), numbers ascending by random steps, so that neighbouring
// files interleave; block 2^15 pairs per input, as a merge of many shards
// uses. The files live in a temporary directory made at start and removed
// at exit. The page cache holds the inputs; the merged file is synced to
// disk as every merge syncs it, so its times include that sync.
//
// BM_StoreMerge reports the counter "vs_base": its mean time over
// BM_StoreVerify's of the same workload, measured earlier in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvik_store.h"

namespace {

constexpr int64_t kBlock = int64_t(1) << 15;

orvik_store_header_t sweep_header(int32_t shard, int32_t shards) {
    orvik_store_header_t h;
    std::memset(&h, 0, sizeof h);
    h.flags = ORVIK_STORE_FLAG_SETS_KNOWN;
    h.n_sets = 1000;
    h.shard = shard;
    h.shards = shards;
    h.k = 2;
    std::strcpy(h.kind, "delta");
    std::strcpy(h.fingerprint, "00112233445566778899aabbccddeeff");
    return h;
}

// The directory of the benchmark's files, removed with them at exit.
class scratch_dir {
public:
    scratch_dir() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvik-bench-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~scratch_dir() {
        for (const std::string &f : files_) std::remove(f.c_str());
        if (!path_.empty()) rmdir(path_.c_str());
    }
    const std::string &path() const { return path_; }
    void keep(const std::string &file) { files_.push_back(file); }

private:
    std::string path_;
    std::vector<std::string> files_;
};

scratch_dir &scratch() {
    static scratch_dir d;
    return d;
}

// The input files of a workload of n files, written on first use.
const std::vector<std::string> &inputs(int n) {
    static std::map<int, std::vector<std::string>> made;
    std::vector<std::string> &files = made[n];
    if (!files.empty()) return files;
    const int64_t per_file = (int64_t(1) << 21) / n;
    uint64_t state = 42;
    std::vector<orvik_hist_pair_t> pairs(static_cast<size_t>(per_file));
    for (int f = 0; f < n; ++f) {
        double x = 0;
        for (orvik_hist_pair_t &p : pairs) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            x += 1e-6 * static_cast<double>((state >> 40) % 100 + 1);
            p.value = x;
            p.count = static_cast<int64_t>(1 + (state >> 60));
        }
        const std::string path =
            scratch().path() + "/in-" + std::to_string(n) + "-" + std::to_string(f) + ".orvh";
        const orvik_store_header_t h = sweep_header(f + 1, n);
        if (orvik_store_write_pairs(path.c_str(), &h, pairs.data(), per_file) != ORVIK_STORE_OK)
            std::abort();
        scratch().keep(path);
        files.push_back(path);
    }
    return files;
}

std::map<int, double> &verify_times() {
    static std::map<int, double> t;
    return t;
}

void BM_StoreVerify(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> &files = inputs(n);
    double total = 0;
    int64_t iterations = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const std::string &f : files) {
            orvik_store_header_t h;
            if (orvik_store_read_header(f.c_str(), &h, 1) != ORVIK_STORE_OK)
                state.SkipWithError("verify failed");
        }
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        ++iterations;
    }
    verify_times()[n] = total / static_cast<double>(iterations);
}

void BM_StoreMerge(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> &files = inputs(n);
    std::vector<const char *> names;
    for (const std::string &f : files) names.push_back(f.c_str());
    const std::string out = scratch().path() + "/merged-" + std::to_string(n) + ".orvh";
    scratch().keep(out);
    const orvik_store_header_t h = sweep_header(0, n);
    double total = 0;
    int64_t iterations = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (orvik_store_merge(names.data(), n, out.c_str(), &h, kBlock) != ORVIK_STORE_OK)
            state.SkipWithError("merge failed");
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        ++iterations;
    }
    auto it = verify_times().find(n);
    if (it != verify_times().end())
        state.counters["vs_base"] = total / static_cast<double>(iterations) / it->second;
}

BENCHMARK(BM_StoreVerify)->Arg(2)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreMerge)->Arg(2)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
