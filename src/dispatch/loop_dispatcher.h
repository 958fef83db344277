// src/dispatch/loop_dispatcher.h: hands results from the completion workers to one event loop, in batches.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/monotonic_clock.h"
#include "platform/debug_assert.h"

namespace torvane {

// One per asyncio event loop. Completion workers queue (callable, value) pairs, in practice
// (future.set_result, result) or (future.set_exception, exception); the dispatcher asks the loop,
// through its call_soon_threadsafe, to run one drain callback on the loop thread, which calls
// every queued callable with its value. A batch is handed over when it reaches its threshold
// (the caller of enqueue then calls schedule_drain) or when its first pair has waited long
// enough (the worker's flush_if_due); both adapt to the arrival rate (see BatchPolicy).
//
// States: idle (nothing queued) -> collecting (pairs queued, no drain posted) -> drain
// scheduled (one drain posted and not yet started; later pairs join it) -> idle when the drain
// takes the queue. At most one drain is outstanding.
//
// Locking: one mutex guards the queue, the drain flag and the batch policy. It is never held
// while calling into Python: a drain takes the whole queue under it and delivers unlocked.
// The registry's mutex may be held while this one is taken, never the reverse.
class LoopDispatcher {
public:
    using Clock = std::int64_t (*)();  // nanoseconds of a monotonic clock

    // With the interpreter lock. Takes the loop's call_soon_threadsafe and makes the drain
    // callback. Throws std::runtime_error("Failed to get call_soon_threadsafe from loop") when
    // the loop has none. Tests pass a fake `clock`.
    LoopDispatcher(PyObject* loop, std::uint32_t max_batch, std::uint32_t max_wait_ms, Clock clock = monotonic_ns);
    // With the interpreter lock. Releases every queued pair without calling it (those futures
    // stay pending). A drain the loop runs afterwards finds nothing and does nothing.
    ~LoopDispatcher();

    LoopDispatcher(const LoopDispatcher&) = delete;
    LoopDispatcher& operator=(const LoopDispatcher&) = delete;

    // Set once, right after construction, from the configuration.
    void set_adaptive(bool adaptive);
    void set_target_latency_us(std::uint32_t us);

    // With the interpreter lock. Takes over both references, also when it refuses the pair
    // because either is null. Returns true when the queue has reached the batch threshold:
    // the caller then calls schedule_drain(); on false delivery is left to flush_if_due().
    bool enqueue(PyObject* callable, PyObject* value);

    // With the interpreter lock. Posts the drain unless one is already posted or nothing is
    // queued. A post refused by a closed loop releases the queued pairs undelivered, quietly: a
    // closed loop runs nothing any more. Any other failed post is reported (unraisable) and left
    // for a later schedule_drain or flush_if_due.
    void schedule_drain();

    // With the interpreter lock, on the loop's thread during one of its callbacks: delivers
    // everything queued now, in arrival order, as the posted drain would (a drain posted
    // before then finds nothing left).
    void drain_here();

    // With the interpreter lock. Posts the drain when the queued batch has waited its wait.
    // A due batch whose drain was posted to a loop that has closed since is released
    // undelivered in the same way.
    void flush_if_due();

    // With the interpreter lock, when the engine stops, just before the dispatcher is destroyed:
    // hands everything still queued to the loop in one last callback, which the loop runs even
    // though the dispatcher is gone, so no future waits for a result that was already there. A
    // closed loop's results are released undelivered, quietly; another failure to post is reported
    // (unraisable) and releases them too.
    void hand_over_queued();

    // Operations issued on this loop whose results are still to come. Any thread, no lock.
    // When the last one's result is queued there is nothing left for it to wait for: the
    // batch is as full as it will get, so the caller drains it at once instead of letting a
    // lone result wait out the batch timer.
    void operation_started() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
    // Returns true when no other operation of this loop is still in flight.
    bool operation_finished() {
        const std::int32_t before = in_flight_.fetch_sub(1, std::memory_order_acq_rel);
        TORVANE_ASSERT(before > 0, "a loop's operations in flight went below 0");
        return before == 1;
    }

    // Whether the loop says it is closed (a loop that cannot say counts as open). With the
    // interpreter lock; leaves no error set.
    bool loop_closed() const;

    // With the interpreter lock, once the loop has closed and the engine forgets it: releases
    // what is queued undelivered, and from then on every pair enqueued (results still arriving
    // for the loop's files) at once. A closed loop runs nothing again.
    void forget_closed_loop();

    // Milliseconds until the queued batch is due: 0 once due, at most 0xFFFFFFFE; 0xFFFFFFFF
    // when nothing is queued or a drain is posted (the loop takes everything queued when it
    // runs it, so there is nothing to wait for until then). Any thread, with or without the
    // interpreter lock.
    std::uint32_t time_until_due() const;

    // A completion worker holds a result of this loop's operations, finished but not enqueued
    // yet, until time_until_handed_over says its loop would take it; it lets go of it just
    // before processing it. Any thread, no lock.
    void result_held() { held_.fetch_add(1, std::memory_order_seq_cst); }
    void result_let_go() {
        const std::int32_t before = held_.fetch_sub(1, std::memory_order_seq_cst);
        TORVANE_ASSERT(before > 0, "a loop's held results went below 0");
    }

    // Milliseconds until `held_here` of the held results (the first of them held since
    // `since`, in the dispatcher's clock) would be handed to the loop if they were enqueued
    // now: 0 when that would happen at once (the held results, of every worker, are the last
    // operations in flight; these would fill the batch to its threshold; the loop is
    // forgotten; the batch, or the first of them, has waited its wait), else what is left of
    // the wait. Results queued behind a posted drain go with it and do not count toward the
    // threshold of held ones, which would open the next batch. A worker that holds results
    // until then hands them over with the batch they would have joined (bar one already
    // posted, which leaves without them) and takes the interpreter lock for them only then.
    // Any thread, without the interpreter lock.
    std::uint32_t time_until_handed_over(std::uint32_t held_here, std::int64_t since) const;

private:
    struct State;  // what the drain callback shares; it may outlive the dispatcher

    enum class PostOutcome { posted, loop_closed, failed };

    // A new reference to a "() -> None" callable that drains `state` on the loop thread.
    static PyObject* make_drain_callback(const std::shared_ptr<State>& state);
    // Hands `callback` to the loop's call_soon_threadsafe. A refusal from a closed loop is cleared
    // quietly; any other failure is reported as unraisable (and cleared). Interpreter lock held,
    // mutex not held.
    PostOutcome post(PyObject* callback);
    // Posts the drain callback and deals with a refusal. Same conditions as post().
    void post_drain();
    // Releases every queued pair undelivered and unmarks the drain. Interpreter lock held,
    // mutex not held.
    void discard_queue();

    PyObject* loop_ = nullptr;                  // strong
    PyObject* call_soon_threadsafe_ = nullptr;  // the loop's bound method
    PyObject* drain_callback_ = nullptr;        // "() -> None"; runs the drain of `state_`
    Clock clock_;
    std::shared_ptr<State> state_;
    std::atomic<std::int32_t> in_flight_{0};
    std::atomic<std::int32_t> held_{0};  // results held by workers (result_held), not yet enqueued
};

}  // namespace torvane
