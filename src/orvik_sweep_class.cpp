#if defined(__clang__)
#  pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#  pragma GCC optimize("fp-contract=off")
#endif
/*
 * orvik_sweep_class.cpp - one stride class of a sweep (a shard) with a
 * team of threads, its rows handed to the caller's callback in increasing
 * row order on the calling thread, as the serial run of the class hands
 * them (run_class_team of orvik_sweep.h, which orvik_sweep_api.cpp's
 * run_sweep calls for a one-class request with a team).
 *
 * How: thread t of P fits the sets whose ordinal among the class's
 * processed sets is t mod P (the finer class offset + stride * t modulo
 * stride * P; with sampling the class's drawn list, every P-th from the
 * t-th, as the whole sweep's parallel driver splits it). The others put
 * their rows into a window of slots, ordinal j in slot j mod W; thread 0,
 * the calling thread, fits its own sets and, between them, hands the
 * window's rows to the callback in ordinal order. A thread whose slot is
 * still taken waits for thread 0 to hand that row on.
 *
 * Invariants:
 *  - every thread fits its sets in increasing order and delivers one row
 *    per processed set, so the rows leave in increasing order;
 *  - the histogram is the merge of the threads' exact counts: the bytes of
 *    the serial class at every team size (sampling included: the class's
 *    drawn list is the serial selection's, turned into indices);
 *  - the callback and the progress hook run on the calling thread only.
 *
 * Thread safety: one call's window and per-thread records are shared by
 * its team only; the slot of ordinal j is written by its owner while
 * ready says it is free and read by thread 0 once ready says it holds j
 * (release/acquire on ready and delivered).
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "orvik.h"
#include "orvik_common.h"
#include "orvik_lanes.h"
#include "orvik_omp.h"
#include "orvik_progress.h"
#include "orvik_sweep.h"
#include "orvik_sweep_count.h"

namespace orvik_sweep ORVIK_HIDDEN {

namespace {

// Rows a thread may be ahead of thread 0 by: a lane batch's rows leave
// together, so a window of a few batches per thread keeps the team fitting
// while thread 0 fits a batch of its own.
constexpr int64_t kRowsAheadPerThread = 4 * orvik_core::kLanes;

// The window's values take at most this many bytes (but always one slot
// per thread, which is what it takes to make progress).
constexpr int64_t kWindowBytes = int64_t(64) << 20;

// Waits a little: yields at first, then sleeps, so a thread that waits
// long (thread 0 fitting a large batch) leaves its core to others.
class backoff {
public:
    void pause() {
        if (++spins_ < 64) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    void reset() { spins_ = 0; }

private:
    int spins_ = 0;
};

// The rows between the team and the calling thread.
class row_window {
public:
    // Throws std::bad_alloc.
    row_window(int32_t team, int32_t m, row_fn out, void *out_ctx)
        : m_(m), out_(out), out_ctx_(out_ctx), finished_(static_cast<size_t>(team)) {
        const int64_t per_row = std::max<int64_t>(1, m) * static_cast<int64_t>(sizeof(double));
        slots_ = std::max<int64_t>(team, std::min<int64_t>(team * kRowsAheadPerThread,
                                                           kWindowBytes / per_row));
        values_.reset(new double[static_cast<size_t>(slots_ * std::max<int32_t>(m, 1))]);
        index_.reset(new int64_t[static_cast<size_t>(slots_)]);
        ready_.reset(new std::atomic<int64_t>[static_cast<size_t>(slots_)]);
        for (int64_t s = 0; s < slots_; ++s) ready_[s].store(-1, std::memory_order_relaxed);
        for (auto &f : finished_) f.store(false, std::memory_order_relaxed);
        team_ = team;
    }

    // A thread other than 0: puts the row of ordinal j into its slot, once
    // thread 0 has handed on the row that held it. Returns at once when
    // the call gives up (stop asked, or thread 0 can no longer hand on).
    void put(int64_t j, int64_t row, const double *values, const orvik_progress::view &progress) {
        backoff wait;
        while (j >= delivered_.load(std::memory_order_acquire) + slots_) {
            if (abandoned_.load(std::memory_order_relaxed) || progress.stopped()) return;
            wait.pause();
        }
        const int64_t s = j % slots_;
        index_[s] = row;
        if (m_ > 0) std::memcpy(values_.get() + s * m_, values, sizeof(double) * m_);
        ready_[s].store(j, std::memory_order_release);
    }

    // Any thread: it fitted its last set.
    void finish(int32_t t) { finished_[static_cast<size_t>(t)].store(true, std::memory_order_release); }

    // Thread 0: hands on every row before ordinal `until`, waiting for those
    // not there yet; a row whose owner finished without it (a stop, a
    // failure) is passed over. until < 0: every row the team delivers.
    void hand_on(int64_t until, const orvik_progress::view &progress) {
        backoff wait;
        while (until < 0 || next_ < until) {
            const int64_t s = next_ % slots_;
            if (ready_[s].load(std::memory_order_acquire) == next_) {
                out_(out_ctx_, index_[s], values_.get() + s * m_);
                advance();
                wait.reset();
                continue;
            }
            if (owner_finished(next_)) {
                // Its owner's rows after this one never come either; when
                // every thread has finished, nothing more will.
                if (ready_[s].load(std::memory_order_acquire) == next_) continue;
                if (until < 0 && all_finished()) break;
                advance();
                continue;
            }
            if (progress.check()) {
                abandon();
                return;
            }
            wait.pause();
        }
    }

    // Thread 0: its own row of ordinal j, after every earlier one.
    void own(int64_t j, int64_t row, const double *values, const orvik_progress::view &progress) {
        hand_on(j, progress);
        if (abandoned()) return;
        out_(out_ctx_, row, values);
        advance();
    }

    // Thread 0: the rows still waiting are dropped; waiting threads go on.
    void abandon() { abandoned_.store(true, std::memory_order_relaxed); }
    bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

    int32_t team() const { return team_; }

private:
    void advance() {
        ++next_;
        delivered_.store(next_, std::memory_order_release);
    }
    bool owner_finished(int64_t j) const {
        return finished_[static_cast<size_t>(j % team_)].load(std::memory_order_acquire);
    }
    bool all_finished() const {
        for (const auto &f : finished_)
            if (!f.load(std::memory_order_acquire)) return false;
        // Every put happened before its thread's finish: one last look.
        return ready_[next_ % slots_].load(std::memory_order_acquire) != next_;
    }

    int32_t m_;
    row_fn out_;
    void *out_ctx_;
    int32_t team_ = 1;
    int64_t slots_ = 1;
    std::unique_ptr<double[]> values_;
    std::unique_ptr<int64_t[]> index_;
    std::unique_ptr<std::atomic<int64_t>[]> ready_;  // the ordinal a slot holds, -1: none
    std::vector<std::atomic<bool>> finished_;
    std::atomic<int64_t> delivered_{0};  // rows handed on (thread 0 writes it)
    int64_t next_ = 0;                   // thread 0's copy
    std::atomic<bool> abandoned_{false};
};

// What a thread's row callback knows: the window, its ordinals (t, t + P,
// ...) and its progress view.
struct team_rows {
    row_window *window;
    int32_t t;
    int64_t next;
    orvik_progress::view progress;
};

void put_team_row(void *ctx, int64_t row, const double *values) {
    team_rows *mine = static_cast<team_rows *>(ctx);
    if (mine->t == 0) {
        mine->window->own(mine->next, row, values, mine->progress);
    } else {
        mine->window->put(mine->next, row, values, mine->progress);
    }
    mine->next += mine->window->team();
}

// One thread's share: its finer class or its part of the drawn list.
core_result run_member(enumerate_fn enumerate, const sweep_params &params, stride_class cls,
                       bool want_hist, row_window *window, orvik_progress::control *progress,
                       int32_t t, int32_t team) noexcept {
    core_result out;
    team_rows mine{window, t, t, orvik_progress::view(progress, t == 0)};
    try {
        const stride_class own{cls.offset + cls.stride * t, cls.stride * team};
        sweep_params p = params;
        p.listed_first = t;
        p.listed_step = team;
        row_sink sink;
        sink.m = params.graph->n_edges;
        if (window) {
            sink.fn = put_team_row;
            sink.ctx = &mine;
        }
        sink.progress = mine.progress;
        out.tally = set_tally(p.wants);
        scoped_hist hist(want_hist);
        enumerate(p, own, set_report{hist, out.tally}, sink);
        hist.finish(&out, p.max_entries);
    } catch (...) {
        std::free(out.flat);
        out = core_result();
        out.failed = true;
        out.status = status_memory;
    }
    if (window) {
        window->finish(t);
        if (t == 0) {
            // Thread 0 that failed hands nothing on; the others must not wait.
            if (out.failed) window->abandon();
            else window->hand_on(-1, mine.progress);
        }
    }
    return out;
}

}  // namespace

core_result run_class_team(enumerate_fn enumerate, const sweep_params &params, stride_class cls,
                           bool want_hist, row_fn rows, void *ctx,
                           orvik_progress::control *progress) {
    const int slots = std::max(1, omp_get_max_threads());
    std::vector<core_result> per_thread(static_cast<size_t>(slots));
    std::unique_ptr<row_window> window;
    if (rows) window.reset(new row_window(slots, params.graph->n_edges, rows, ctx));
    bool team_mismatch = false;
#ifdef _OPENMP
#  pragma omp parallel
#endif
    {
        const int t = omp_get_thread_num();
        const int team = omp_get_num_threads();
        if (team != slots) {
            // The runtime gave fewer threads than asked for (a thread limit,
            // nested regions): ordinals would skip a member. Thread 0 runs
            // the class alone below.
            if (t == 0) team_mismatch = true;
        } else {
            per_thread[static_cast<size_t>(t)] =
                run_member(enumerate, params, cls, want_hist, window.get(), progress, t, team);
        }
    }
    if (team_mismatch) {
        for (core_result &r : per_thread) std::free(r.flat);
        per_thread.assign(1, core_result());
        if (rows) window.reset(new row_window(1, params.graph->n_edges, rows, ctx));
        per_thread[0] = run_member(enumerate, params, cls, want_hist, window.get(), progress, 0, 1);
    }
    core_result merged;
    int32_t status = status_ok;
    bool failed = false;
    for (const core_result &r : per_thread) {
        if (r.failed && status == status_ok)
            status = r.status != status_ok ? r.status : status_memory;
        failed = failed || r.failed;
        // Thread order, whichever thread finished first.
        if (!failed) merged.tally.merge(r.tally);
    }
    if (want_hist && !failed && !progress->stopped()) {
        try {
            failed = !merge_sorted_flat(per_thread, &merged.flat, &merged.length,
                                        params.max_entries, &status);
        } catch (const std::bad_alloc &) {
            failed = true;
            status = status_memory;
        }
    }
    for (core_result &r : per_thread) std::free(r.flat);
    merged.failed = failed;
    merged.status = status;
    return merged;
}

// The serial class, as it always ran: the strided row core on the
// calling thread.
orvik_internal::sweep_result serial_class(const family &f,
                                          const orvik_internal::sweep_request &q) noexcept {
    orvik_internal::sweep_result r;
    int32_t progress_status = ORVIK_COMPLETED;
    r.flat = serial_flat(f, q.graph, q.k, q.max_iterations, q.epsilon, q.n_samples, q.seed,
                         q.want_hist ? &r.length : nullptr, 0, nullptr, &r.total, orvik_fit,
                         q.offset, q.stride, q.rows, q.ctx, q.progress, &progress_status, &r.status,
                         q.max_entries, q.wants, &r.tally, q.candidates);
    if (progress_status == ORVIK_STOPPED) r.status = status_stopped;
    return r;
}

orvik_internal::sweep_result class_sweep(const family &f,
                                         const orvik_internal::sweep_request &q) noexcept {
    const orvik_omp::TeamScope team(q.parallel, q.threads);
    const stride_class cls{q.offset, q.stride};
    const int64_t total = q.graph ? f.count(q.candidates.pool(q.graph->n_vertices), q.k) : 0;
    const int64_t share = class_share(total, cls);
    const bool sampled = q.n_samples > 0 && q.n_samples < share;
    const int64_t sets = sampled ? q.n_samples : share;
    // k = 0 refits the graph in place, and one set (or none) gains nothing
    // from a team.
    if (!q.parallel || !q.graph || q.k <= 0 || sets <= 1 || omp_get_max_threads() <= 1)
        return serial_class(f, q);
    orvik_internal::sweep_result r;
    r.total = total;
    sweep_params p{q.graph, q.k, q.max_iterations, q.epsilon, q.n_samples, q.seed, orvik_fit, total};
    p.max_entries = q.max_entries;
    p.wants = q.wants;
    p.candidates = q.candidates;
    orvik_progress::control control(q.progress);
    core_result c;
    try {
        std::vector<int64_t> drawn;
        if (sampled) {
            // The serial selection's draws, as enumeration indices: the
            // team fits exactly the serial class's sets.
            drawn = draw_sample_list(q.n_samples, q.seed, cls.offset, share);
            for (int64_t &position : drawn) position = cls.offset + position * cls.stride;
            p.listed = drawn.data();
            p.n_listed = static_cast<int64_t>(drawn.size());
        }
        c = run_class_team(f.enumerate, p, cls, q.want_hist, q.rows, q.ctx, &control);
    } catch (...) {
        std::free(c.flat);
        c = core_result();
        c.failed = true;
        c.status = status_memory;
    }
    if (control.stopped()) {
        std::free(c.flat);
        r.status = status_stopped;
        return r;
    }
    if (c.failed) {
        std::free(c.flat);
        r.status = c.status != status_ok ? c.status : status_memory;
        return r;
    }
    r.flat = c.flat;
    r.length = c.length;
    r.status = status_ok;
    r.tally = c.tally;
    return r;
}

}  // namespace ORVIK_HIDDEN
