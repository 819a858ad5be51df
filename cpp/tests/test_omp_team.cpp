// The team of the calls that open parallel regions, where processes get
// into trouble with it:
//  - a process forked after a parallel region (as R's mclapply and future's
//    multicore plan fork the session) runs every call to the end, with the
//    parent's bits, instead of waiting in the runtime for the parent's
//    worker threads, which the child does not have;
//  - under an address-space limit (setrlimit(RLIMIT_AS), as ulimit -v sets
//    it) a call whose team's stacks would not fit runs on fewer threads,
//    with the same bits, instead of the runtime ending the process; and it
//    leaves the thread setting as it found it.
// Every child is waited for with a timeout, so a hang fails the test.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "orvik_test_util.h"

#ifdef _OPENMP
#  include <omp.h>
#endif

using namespace orvik_test;

namespace {

int default_team() {
#ifdef _OPENMP
    return omp_get_max_threads();
#else
    return 1;
#endif
}

// Past ORVIK_OMP_MIN_WORK, so the fit's passes and the pair build of a
// precomputed graph each open a team region.
EdgeInput fit_input() {
    RandomGraphOptions o;
    o.n_vertices = 1500;
    o.n_edges = 12000;
    o.seed = 11;
    o.weights = true;
    return random_graph(o);
}

EdgeInput sweep_input() {
    RandomGraphOptions o;
    o.n_vertices = 12;
    o.n_edges = 30;
    o.seed = 5;
    o.weights = true;
    return random_graph(o);
}

std::vector<double> fitted(const EdgeInput &in, int32_t precompute, orvik_fit_fn fit) {
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED, precompute);
    if (!g) return {};
    fit(g.get(), 100, 1e-10, nullptr, nullptr);
    std::vector<double> out = edge_values(g.get());
    out.insert(out.end(), g->vertex_orvik, g->vertex_orvik + g->n_vertices);
    return out;
}

// The histogram and the multisets matrix of a parallel sweep, as words.
std::vector<double> swept(const EdgeInput &in, bool nabla, int32_t precompute) {
    GraphPtr g = build_graph(in, ORVIK_UNDIRECTED, precompute);
    if (!g) return {};
    int32_t length = 0;
    double *multisets = nullptr;
    int64_t total = 0;
    double *flat = nabla ? orvik_nabla_fit_omp_strided_flat(g.get(), 2, 100, 1e-9, 0, 1, &length, 1,
                                                            &multisets, &total, 0, 1)
                         : orvik_delta_fit_omp_strided_flat(g.get(), 2, 100, 1e-9, 0, 1, &length, 1,
                                                            &multisets, &total, 0, 1);
    std::vector<double> out(flat, flat + (flat ? length : 0));
    if (multisets && total > 0) out.insert(out.end(), multisets, multisets + total * g->n_edges);
    std::free(flat);
    std::free(multisets);
    out.push_back(double(total));
    return out;
}

struct Call {
    const char *name;
    std::function<std::vector<double>()> run;
};

std::vector<Call> calls() {
    static const EdgeInput fit_graph = fit_input(), sweep_graph = sweep_input();
    return {
        {"fit_omp", [] { return fitted(fit_graph, 0, orvik_fit_omp); }},
        {"fit_omp_precompute", [] { return fitted(fit_graph, 1, orvik_fit_omp); }},
        {"fit_serial_precompute", [] { return fitted(fit_graph, 1, orvik_fit); }},
        {"delta_omp", [] { return swept(sweep_graph, false, 0); }},
        {"nabla_omp_precompute", [] { return swept(sweep_graph, true, 1); }},
    };
}

// Waits for child up to timeout; its exit status, or -1 when it had to be
// killed (a hang) and -2 when a signal ended it.
int wait_for(pid_t child, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(ForkedChild, RunsEveryCallToTheEndWithTheParentsBits) {
    std::vector<Call> table = calls();
    std::vector<std::vector<double>> parent;
    for (const Call &c : table) parent.push_back(c.run());  // the parent's pool is up now
    for (size_t i = 0; i < table.size(); ++i) {
        ASSERT_FALSE(parent[i].empty()) << table[i].name;
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Twice: the first call of a child is the one that used to hang,
            // the second checks that nothing stayed broken.
            bool same = true;
            for (int round = 0; round < 2; ++round) {
                const std::vector<double> mine = table[i].run();
                same = same && mine.size() == parent[i].size() &&
                       same_bits(mine.data(), parent[i].data(), mine.size());
            }
            _exit(same ? 0 : 3);
        }
        EXPECT_EQ(wait_for(child, std::chrono::seconds(20)), 0)
            << table[i].name << ": -1 is a hang, 3 different bits";
    }
    // The parent's own team is untouched by its children.
    EXPECT_EQ(table[0].run(), parent[0]);
}

// ------------------------------------------------ address-space limit

// Bytes the process has mapped now.
size_t mapped_bytes() {
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return size_t(pages) * size_t(sysconf(_SC_PAGESIZE));
}

const char *const kLimitCase = "ORVIK_TEST_LIMITED_CALL";

// Runs in a fresh copy of this program (started by the test below, with
// kLimitCase naming the call): computes the call's bits without a limit,
// then sets RLIMIT_AS to what is mapped plus 40 MB, less than the stacks
// of a team of eight, and makes the call again. The exit status says how
// it went: 0 same bits and the same thread setting afterwards.
TEST(LimitedCall, InFreshProcess) {
    const char *which = std::getenv(kLimitCase);
    if (!which) GTEST_SKIP() << "run by AddressSpaceLimit.*";
    for (const Call &c : calls()) {
        if (std::strcmp(c.name, which) != 0) continue;
        // Without a limit in a fresh process, in a forked one: the pool of
        // this process must not exist before the limited call.
        std::vector<double> expected;
        {
            int fds[2];
            if (pipe(fds) != 0) _exit(10);
            const pid_t helper = fork();
            if (helper == 0) {
                close(fds[0]);
                // One thread here: this is a forked child. Same bits anyway.
                const std::vector<double> v = c.run();
                const size_t n = v.size();
                if (write(fds[1], &n, sizeof n) != ssize_t(sizeof n)) _exit(1);
                if (write(fds[1], v.data(), n * sizeof(double)) != ssize_t(n * sizeof(double)))
                    _exit(1);
                _exit(0);
            }
            close(fds[1]);
            size_t n = 0;
            if (read(fds[0], &n, sizeof n) != ssize_t(sizeof n)) _exit(11);
            expected.resize(n);
            size_t got = 0;
            while (got < n * sizeof(double)) {
                const ssize_t r = read(fds[0], reinterpret_cast<char *>(expected.data()) + got,
                                       n * sizeof(double) - got);
                if (r <= 0) _exit(12);
                got += size_t(r);
            }
            close(fds[0]);
            waitpid(helper, nullptr, 0);
        }
        const int threads_before = default_team();
        struct rlimit as;
        getrlimit(RLIMIT_AS, &as);
        as.rlim_cur = mapped_bytes() + (size_t(40) << 20);
        if (setrlimit(RLIMIT_AS, &as) != 0) _exit(13);
        const std::vector<double> mine = c.run();
        if (mine.empty()) _exit(4);  // out of memory: a reported failure, not an exit
        if (mine.size() != expected.size() || !same_bits(mine.data(), expected.data(), mine.size()))
            _exit(5);
        if (default_team() != threads_before) _exit(6);
        _exit(0);
    }
    _exit(14);
}

TEST(AddressSpaceLimit, ACallWhoseTeamDoesNotFitRunsOnFewerThreads) {
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    for (const Call &c : calls()) {
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv(kLimitCase, c.name, 1);
            // Eight threads whatever the ctest variant: their stacks are what
            // does not fit.
            setenv("OMP_NUM_THREADS", "8", 1);
            execl(self, self, "--gtest_filter=LimitedCall.InFreshProcess",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        EXPECT_EQ(wait_for(child, std::chrono::seconds(60)), 0)
            << c.name
            << ": 1 is the runtime ending the process, 5 different bits, 6 the "
               "thread setting changed, -1 a hang";
    }
}

}  // namespace
