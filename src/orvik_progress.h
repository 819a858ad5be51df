/*
 * orvik_progress.h - what a long call (a sweep, a fit) keeps for the
 * caller's progress hook (orvik_progress_t of orvik.h): the count of
 * finished units, the stop flag, and each thread's view of the two.
 *
 * Contract, as orvik.h states it for the caller:
 *  - hook->poll is called only on the thread that started the call (in a
 *    parallel region: thread 0 of the call's own team, which is that
 *    thread), often (after every set of a sweep, after every slice of a fit
 *    pass), with the number of units finished so far; it must be cheap when
 *    nothing is due and must not throw;
 *  - a nonzero answer raises the stop flag; from then on the hook is not
 *    called again and every thread leaves its loop at its next check;
 *  - every other thread only bumps the counter and reads the flag (relaxed
 *    atomics: the count is a progress figure, the flag only ever goes from
 *    0 to 1).
 *
 * A null hook (or one without poll) leaves every check a test of a null
 * pointer: the functions without a hook cost what they cost before.
 *
 * Internal header (C++ only, not installed); hidden like orvik_common.h.
 * Thread safety: one control per call, shared by the call's threads.
 */
#ifndef ORVIK_PROGRESS_H
#define ORVIK_PROGRESS_H

#include <atomic>
#include <cstdint>

#include "orvik.h"
#include "orvik_common.h"

namespace orvik_progress ORVIK_HIDDEN {

class control {
public:
    explicit control(const orvik_progress_t *hook)
        : hook_(hook != nullptr && hook->poll != nullptr ? hook : nullptr) {}
    control(const control &) = delete;
    control &operator=(const control &) = delete;

    bool active() const { return hook_ != nullptr; }

    // Any thread: n more units are finished.
    void add(int64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }

    int64_t done() const { return done_.load(std::memory_order_relaxed); }

    // Any thread: whether the call is to stop.
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // The starting thread only: asks the hook, unless a stop is already
    // asked for; true when the call is to stop.
    bool poll() {
        if (stopped()) return true;
        if (hook_->poll(hook_->ctx, done()) != 0) stop_.store(true, std::memory_order_relaxed);
        return stopped();
    }

private:
    const orvik_progress_t *hook_;
    std::atomic<int64_t> done_{0};
    std::atomic<bool> stop_{false};
};

// One thread's view of a call's control: null without a hook; poller on
// the starting thread only.
struct view {
    control *ctl = nullptr;
    bool poller = false;

    view() = default;
    view(control *c, bool on_starting_thread)
        : ctl(c != nullptr && c->active() ? c : nullptr), poller(on_starting_thread) {}

    // Between two pieces of work: true when the call is to stop.
    bool check() const {
        if (ctl == nullptr) return false;
        return poller ? ctl->poll() : ctl->stopped();
    }

    // After n finished units: counts them, then as check().
    bool step(int64_t n = 1) const {
        if (ctl == nullptr) return false;
        ctl->add(n);
        return poller ? ctl->poll() : ctl->stopped();
    }

    bool stopped() const { return ctl != nullptr && ctl->stopped(); }
};

}  // namespace ORVIK_HIDDEN

#endif /* ORVIK_PROGRESS_H */
