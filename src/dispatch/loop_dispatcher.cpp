// src/dispatch/loop_dispatcher.cpp: batches of results handed from the completion workers to an event loop.
#include "dispatch/loop_dispatcher.h"

#include <nanobind/nanobind.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/batch_policy.h"
#include "pyglue/future_helpers.h"
#include "pyglue/gil_release.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {

namespace {

// True when `loop.is_closed()` says so. A loop without that method, or whose answer cannot be
// had, counts as open. Interpreter lock held, no error pending; leaves none set.
bool loop_is_closed(PyObject* loop) {
    PyObject* answer = PyObject_CallMethod(loop, "is_closed", nullptr);
    if (answer == nullptr) {
        PyErr_Clear();
        return false;
    }
    const int closed = PyObject_IsTrue(answer);
    Py_DECREF(answer);
    if (closed < 0) PyErr_Clear();
    return closed == 1;
}

}  // namespace

// The part of a dispatcher its drain callback needs. The callback owns a reference to it, so a
// drain the loop runs after the dispatcher is gone (the engine stopped while a drain was
// posted) still finds valid memory, and an empty queue.
struct LoopDispatcher::State {
    struct Pending {
        PyObject* callable;  // strong
        PyObject* value;     // strong
    };

    State(std::uint32_t max_batch, std::uint32_t max_wait_ms) : policy(max_batch, max_wait_ms) {}
    // Pairs still queued when the last owner lets go (a hand-over whose loop closed before
    // running it) are released undelivered. The owners, the dispatcher and the drain
    // callbacks, are destroyed with the interpreter lock held.
    ~State() {
        if (may_release_references()) release_undelivered(queue);
    }

    // Takes everything queued so far and delivers it in arrival order. Loop thread, interpreter
    // lock held, `mutex` not held.
    void drain_queue();

    // Takes the queue, leaving fresh empty storage behind. Caller holds `mutex`.
    std::vector<Pending> take_queue() {
        TORVANE_ASSERT(mutex.held_here(), "a dispatcher's queue taken without its mutex");
        std::vector<Pending> taken;
        taken.swap(queue);
        policy.close_batch();
        return taken;
    }

    // Collecting -> drain scheduled, or stays scheduled: returns whether a drain was already
    // posted. Caller holds `mutex`, with pairs queued for a loop that is not forgotten.
    bool mark_drain_scheduled() {
        TORVANE_ASSERT(mutex.held_here(), "a dispatcher's state changed without its mutex");
        TORVANE_ASSERT(!queue.empty() && !loop_forgotten, "a drain scheduled with nothing to take");
        return std::exchange(drain_scheduled, true);
    }

    // Drops the references of pairs that will never be delivered. Interpreter lock held.
    static void release_undelivered(const std::vector<Pending>& pairs) {
        for (const Pending& pending : pairs) {
            Py_DECREF(pending.callable);
            Py_DECREF(pending.value);
        }
    }

    platform::CheckedMutex mutex;  // guards every field below
    std::vector<Pending> queue;
    bool drain_scheduled = false;  // the drain is posted to the loop and has not started
    bool loop_forgotten = false;   // the loop closed: nothing is queued any more
    BatchPolicy policy;
};

PyObject* LoopDispatcher::make_drain_callback(const std::shared_ptr<State>& state) {
    return nb::cpp_function([state]() {
               park_if_exiting_elsewhere();
               // A delivered callable may stop the engine; keep the state alive until the
               // whole batch is delivered.
               const std::shared_ptr<State> keep = state;
               keep->drain_queue();
           })
        .release()
        .ptr();
}

void LoopDispatcher::State::drain_queue() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex);
        batch = take_queue();
        drain_scheduled = false;
    }
    for (const Pending& pending : batch) {
        finish_delivery(PyObject_CallOneArg(pending.callable, pending.value), pending.callable);
        Py_DECREF(pending.callable);
        Py_DECREF(pending.value);
    }
}

LoopDispatcher::LoopDispatcher(PyObject* loop, std::uint32_t max_batch, std::uint32_t max_wait_ms, Clock clock)
    : clock_(clock), state_(std::make_shared<State>(max_batch, max_wait_ms)) {
    if (loop) {
        Py_INCREF(loop);
        loop_ = loop;
        // The interned name is missing only when caching failed at import.
        call_soon_threadsafe_ = py_globals.str_call_soon_threadsafe
                                    ? PyObject_GetAttr(loop, py_globals.str_call_soon_threadsafe)
                                    : PyObject_GetAttrString(loop, "call_soon_threadsafe");
    }
    if (!call_soon_threadsafe_) {
        PyErr_Clear();
        Py_CLEAR(loop_);
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    try {
        drain_callback_ = make_drain_callback(state_);
    } catch (...) {
        Py_DECREF(call_soon_threadsafe_);
        Py_DECREF(loop_);
        throw;
    }
}

LoopDispatcher::~LoopDispatcher() {
    if (!may_release_references()) return;
    std::vector<State::Pending> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped = state_->take_queue();
    }
    Py_DECREF(call_soon_threadsafe_);
    Py_DECREF(drain_callback_);
    Py_DECREF(loop_);
    State::release_undelivered(dropped);
}

void LoopDispatcher::set_adaptive(bool adaptive) {
    std::lock_guard lock(state_->mutex);
    state_->policy.set_adaptive(adaptive);
}

void LoopDispatcher::set_target_latency_us(std::uint32_t us) {
    std::lock_guard lock(state_->mutex);
    state_->policy.set_target_latency_us(us);
}

bool LoopDispatcher::enqueue(PyObject* callable, PyObject* value) {
    if (!callable || !value) {
        Py_XDECREF(callable);
        Py_XDECREF(value);
        return false;
    }
    const std::int64_t now = clock_();
    try {
        std::unique_lock lock(state_->mutex);
        if (state_->loop_forgotten) {
            TORVANE_ASSERT(state_->queue.empty() && !state_->drain_scheduled, "a forgotten loop still has a batch");
            lock.unlock();
            Py_DECREF(callable);
            Py_DECREF(value);
            return false;
        }
        state_->queue.push_back({callable, value});
        state_->policy.record_arrival(now);
        return state_->queue.size() >= state_->policy.threshold();
    } catch (...) {
        // Out of memory for the queue: the references were handed over, so they are ours to drop.
        Py_DECREF(callable);
        Py_DECREF(value);
        throw;
    }
}

void LoopDispatcher::schedule_drain() {
    bool already_scheduled;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return;
        already_scheduled = state_->mark_drain_scheduled();
    }
    if (!already_scheduled) post_drain();
}

void LoopDispatcher::drain_here() { state_->drain_queue(); }

void LoopDispatcher::flush_if_due() {
    const std::int64_t now = clock_();
    bool already_scheduled;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty() || !state_->policy.is_due(now)) return;
        already_scheduled = state_->mark_drain_scheduled();
    }
    if (!already_scheduled) {
        post_drain();
    } else if (loop_is_closed(loop_)) {
        // A due batch whose posted drain has not run, and the loop was closed in between: the
        // drain went with it, and nothing would ever take the batch.
        discard_queue();
    }
}

bool LoopDispatcher::loop_closed() const { return loop_is_closed(loop_); }

void LoopDispatcher::forget_closed_loop() {
    std::vector<State::Pending> dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->loop_forgotten = true;
        dropped = state_->take_queue();
        state_->drain_scheduled = false;
    }
    State::release_undelivered(dropped);
}

std::uint32_t LoopDispatcher::time_until_due() const {
    const std::int64_t now = clock_();
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty() || state_->drain_scheduled) return BatchPolicy::nothing_pending;
    return state_->policy.time_until_due(now);
}

std::uint32_t LoopDispatcher::time_until_handed_over(std::uint32_t held_here, std::int64_t since) const {
    if (in_flight_.load(std::memory_order_seq_cst) <= held_.load(std::memory_order_seq_cst)) return 0;
    const std::int64_t now = clock_();
    std::lock_guard lock(state_->mutex);
    if (state_->loop_forgotten) return 0;
    // What is queued behind a posted drain goes with it: the held results would start the
    // next batch.
    const BatchPolicy& policy = state_->policy;
    const std::size_t batch = state_->drain_scheduled ? held_here : state_->queue.size() + held_here;
    if (batch >= policy.threshold()) return 0;
    const std::uint32_t waited = policy.time_until_waited(since, now);
    return state_->drain_scheduled ? waited : std::min(waited, policy.time_until_due(now));
}

LoopDispatcher::PostOutcome LoopDispatcher::post(PyObject* callback) {
    if (PyObject* result = PyObject_CallOneArg(call_soon_threadsafe_, callback)) {
        Py_DECREF(result);
        return PostOutcome::posted;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (loop_is_closed(loop_)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return PostOutcome::loop_closed;
    }
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(call_soon_threadsafe_);
    return PostOutcome::failed;
}

void LoopDispatcher::post_drain() {
    switch (post(drain_callback_)) {
        case PostOutcome::posted:
            return;
        case PostOutcome::loop_closed:
            // A closed loop never runs anything again, so these results are undeliverable,
            // and no one can await its futures any more. Kept, they would leave the batch due
            // for ever: the worker would retry, and fail, after every wake-up without blocking.
            discard_queue();
            return;
        case PostOutcome::failed: {
            // Perhaps a passing failure. The pairs stay queued and the batch stays due, so the
            // next threshold or flush tries again.
            std::lock_guard lock(state_->mutex);
            state_->drain_scheduled = false;
            return;
        }
    }
}

void LoopDispatcher::discard_queue() {
    std::vector<State::Pending> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped = state_->take_queue();
        state_->drain_scheduled = false;
    }
    State::release_undelivered(dropped);
}

void LoopDispatcher::hand_over_queued() {
    // The results move to a state of their own, owned by a callback of its own: destroying
    // the dispatcher, which drops whatever it still has queued, can no longer reach them.
    // A drain already posted for them finds an empty queue.
    auto parting = std::make_shared<State>(1, 0);
    {
        std::lock_guard lock(state_->mutex);
        parting->queue = state_->take_queue();
    }
    if (parting->queue.empty()) return;
    PyObject* callback;
    try {
        callback = make_drain_callback(parting);
    } catch (const std::exception&) {
        PyErr_Clear();
        return;  // out of memory: `parting` releases the results undelivered
    }
    // Posted, the loop owns the callback and the results with it; refused, they go with the
    // callback here.
    (void)post(callback);
    Py_DECREF(callback);
}

}  // namespace torvane
