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
//
// The cost of a verified read: one merged file of 22,000,000 pairs (352
// MB, a large sweep's merged histogram), opened and read in full in blocks
// of 65536 pairs (as R walks a file-backed result), by a reader opened
// unverified (header, size, trailer) and by one opened verified (every
// pair's order and the checksum first, then the same reads).
// BM_StoreReadVerified's "vs_base" is its mean time over
// BM_StoreReadUnverified's. The file is in the page cache for both (it was
// just written and read), so the ratio is the work of checking, not of the
// disk; from a cold cache the verified open reads the file once more.
//
// A large sweep's shards: 4 files of 10 M pairs written and then merged
// (BM_StoreWriteShards, BM_StoreMergeShards; items are input pairs).
#include <benchmark/benchmark.h>

#include <algorithm>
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

constexpr int64_t kLargePairs = 22000000;
constexpr int64_t kReadBlock = 65536;

const std::string &large_file() {
    static std::string path;
    if (!path.empty()) return path;
    std::vector<orvik_hist_pair_t> pairs(static_cast<size_t>(kLargePairs));
    double x = 0;
    uint64_t state = 7;
    for (orvik_hist_pair_t &p : pairs) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        x += 1e-6 * static_cast<double>((state >> 40) % 100 + 1);
        p.value = x;
        p.count = static_cast<int64_t>(1 + (state >> 60));
    }
    path = scratch().path() + "/large-merged.orvh";
    const orvik_store_header_t h = sweep_header(0, 8);
    if (orvik_store_write_pairs(path.c_str(), &h, pairs.data(), kLargePairs) != ORVIK_STORE_OK)
        std::abort();
    scratch().keep(path);
    return path;
}

std::map<uint32_t, double> &read_times() {
    static std::map<uint32_t, double> t;
    return t;
}

/* Opens the large file with flags and reads every pair; the time of both. */
double open_and_read(uint32_t flags, benchmark::State &state) {
    static std::vector<double> values(kReadBlock);
    static std::vector<int64_t> counts(kReadBlock);
    const auto t0 = std::chrono::steady_clock::now();
    orvik_store_reader_t *r = nullptr;
    orvik_store_header_t h;
    if (orvik_store_open(large_file().c_str(), flags, &h, &r) != ORVIK_STORE_OK) {
        state.SkipWithError("open failed");
        return 0;
    }
    double sum = 0;
    for (int64_t start = 0; start < h.n_pairs; start += kReadBlock) {
        int64_t got = 0;
        if (orvik_store_reader_pairs(r, start, kReadBlock, values.data(), counts.data(), &got) !=
            ORVIK_STORE_OK)
            state.SkipWithError("read failed");
        sum += values[0];
    }
    orvik_store_close(r);
    benchmark::DoNotOptimize(sum);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void read_large(benchmark::State &state, uint32_t flags) {
    large_file();
    double total = 0;
    int64_t iterations = 0;
    for (auto _ : state) {
        const double s = open_and_read(flags, state);
        state.SetIterationTime(s);
        total += s;
        ++iterations;
    }
    read_times()[flags] = total / static_cast<double>(iterations);
    state.SetBytesProcessed(iterations * (128 + 16 * kLargePairs + 32));
    auto base = read_times().find(ORVIK_STORE_UNVERIFIED);
    if (flags != ORVIK_STORE_UNVERIFIED && base != read_times().end())
        state.counters["vs_base"] = read_times()[flags] / base->second;
}

void BM_StoreReadUnverified(benchmark::State &state) { read_large(state, ORVIK_STORE_UNVERIFIED); }
void BM_StoreReadVerified(benchmark::State &state) { read_large(state, 0); }

// A directory sweep's shards at the size of a large Delta k = 2 run: 4
// files of 10,000,000 pairs whose values are drawn at random from one
// range, so that the merge takes from every file in no pattern (a shard
// holds the sets of its stride class; their values interleave like this).
// BM_StoreWriteShards writes the 4 files, synced as a sweep's shards are;
// BM_StoreMergeShards merges them into one (about 40 M pairs, 640 MB).
constexpr int kShards = 4;
constexpr int64_t kShardPairs = 10000000;

const std::vector<std::vector<orvik_hist_pair_t>> &shard_pairs() {
    static std::vector<std::vector<orvik_hist_pair_t>> pieces;
    if (!pieces.empty()) return pieces;
    uint64_t state = 5;
    auto draw = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state;
    };
    pieces.resize(kShards);
    for (std::vector<orvik_hist_pair_t> &piece : pieces) {
        std::vector<double> values(static_cast<size_t>(kShardPairs));
        for (double &v : values) v = 0.5 + static_cast<double>(draw() >> 11) * 0x1p-53;
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        for (double v : values)
            piece.push_back(orvik_hist_pair_t{v, static_cast<int64_t>(1 + (draw() >> 62))});
    }
    return pieces;
}

std::vector<std::string> write_shards(const std::string &stem) {
    std::vector<std::string> files;
    for (int f = 0; f < kShards; ++f) {
        const std::string path = scratch().path() + "/" + stem + "-" + std::to_string(f) + ".orvh";
        const orvik_store_header_t h = sweep_header(f + 1, kShards);
        const std::vector<orvik_hist_pair_t> &p = shard_pairs()[static_cast<size_t>(f)];
        if (orvik_store_write_pairs(path.c_str(), &h, p.data(), static_cast<int64_t>(p.size())) !=
            ORVIK_STORE_OK)
            std::abort();
        scratch().keep(path);
        files.push_back(path);
    }
    return files;
}

void BM_StoreWriteShards(benchmark::State &state) {
    shard_pairs();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        write_shards("write");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kShards * kShardPairs);
}

void BM_StoreMergeShards(benchmark::State &state) {
    const std::vector<std::string> files = write_shards("merge");
    std::vector<const char *> names;
    for (const std::string &f : files) names.push_back(f.c_str());
    const std::string out = scratch().path() + "/merged-shards.orvh";
    scratch().keep(out);
    const orvik_store_header_t h = sweep_header(0, kShards);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (orvik_store_merge(names.data(), kShards, out.c_str(), &h, 0) != ORVIK_STORE_OK)
            state.SkipWithError("merge failed");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.SetItemsProcessed(state.iterations() * kShards * kShardPairs);
}

BENCHMARK(BM_StoreVerify)->Arg(2)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreMerge)->Arg(2)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReadUnverified)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReadVerified)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWriteShards)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreMergeShards)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
