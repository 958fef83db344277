// src/bridge/loop_dispatcher.cpp: batches of results handed from the completion workers to an event loop.
#include "bridge/loop_dispatcher.h"

#include <nanobind/nanobind.h>

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bridge/batch_policy.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {

// The part of a dispatcher its drain callback needs. The callback owns a reference to it, so a
// drain the loop runs after the dispatcher is gone (the engine stopped while a drain was
// posted) still finds valid memory, and an empty queue.
struct LoopDispatcher::State {
    struct Pending {
        PyObject* callable;  // strong
        PyObject* value;     // strong
    };

    State(std::uint32_t max_batch, std::uint32_t max_wait_ms) : policy(max_batch, max_wait_ms) {}

    // Takes everything queued so far and delivers it in arrival order. Loop thread, interpreter
    // lock held, `mutex` not held.
    void drain_queue();

    // Takes the queue, leaving fresh empty storage behind. Caller holds `mutex`.
    std::vector<Pending> take_queue() {
        std::vector<Pending> taken;
        taken.swap(queue);
        policy.close_batch();
        return taken;
    }

    std::mutex mutex;  // guards every field below
    std::vector<Pending> queue;
    bool drain_scheduled = false;  // the drain is posted to the loop and has not started
    BatchPolicy policy;
};

void LoopDispatcher::State::drain_queue() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex);
        batch = take_queue();
        drain_scheduled = false;
    }
    for (const Pending& pending : batch) {
        if (PyObject* result = PyObject_CallOneArg(pending.callable, pending.value)) {
            Py_DECREF(result);
        } else if (py_globals.invalid_state_error && PyErr_ExceptionMatches(py_globals.invalid_state_error)) {
            // The future was cancelled (or otherwise finished) before its result arrived.
            PyErr_Clear();
        } else {
            // One failing callable must not cost the others their results.
            PyErr_Print();
        }
        Py_DECREF(pending.callable);
        Py_DECREF(pending.value);
    }
}

LoopDispatcher::LoopDispatcher(PyObject* loop, std::uint32_t max_batch, std::uint32_t max_wait_ms, Clock clock)
    : clock_(clock), state_(std::make_shared<State>(max_batch, max_wait_ms)) {
    if (loop) {
        // The interned name is missing only when caching failed at import.
        call_soon_threadsafe_ = py_globals.str_call_soon_threadsafe
                                    ? PyObject_GetAttr(loop, py_globals.str_call_soon_threadsafe)
                                    : PyObject_GetAttrString(loop, "call_soon_threadsafe");
    }
    if (!call_soon_threadsafe_) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon_threadsafe from loop");
    }
    try {
        drain_callback_ = nb::cpp_function([state = state_]() {
                              // A delivered callable may stop the engine; keep the state alive
                              // until the whole batch is delivered.
                              const std::shared_ptr<State> keep = state;
                              keep->drain_queue();
                          })
                              .release()
                              .ptr();
    } catch (...) {
        Py_DECREF(call_soon_threadsafe_);
        throw;
    }
}

LoopDispatcher::~LoopDispatcher() {
    std::vector<State::Pending> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped = state_->take_queue();
    }
    Py_DECREF(call_soon_threadsafe_);
    Py_DECREF(drain_callback_);
    for (const State::Pending& pending : dropped) {
        Py_DECREF(pending.callable);
        Py_DECREF(pending.value);
    }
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
        std::lock_guard lock(state_->mutex);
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
        already_scheduled = std::exchange(state_->drain_scheduled, true);
    }
    if (!already_scheduled) post_drain();
}

void LoopDispatcher::flush_if_due() {
    const std::int64_t now = clock_();
    bool already_scheduled;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty() || !state_->policy.is_due(now)) return;
        already_scheduled = std::exchange(state_->drain_scheduled, true);
    }
    if (!already_scheduled) post_drain();
}

std::uint32_t LoopDispatcher::time_until_due() const {
    const std::int64_t now = clock_();
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return BatchPolicy::kNothingPending;
    return state_->policy.time_until_due(now);
}

void LoopDispatcher::post_drain() {
    if (PyObject* result = PyObject_CallOneArg(call_soon_threadsafe_, drain_callback_)) {
        Py_DECREF(result);
        return;
    }
    // Typically a closed loop. The pairs stay queued and the batch stays due, so the next
    // threshold or flush tries again.
    PyErr_Print();
    std::lock_guard lock(state_->mutex);
    state_->drain_scheduled = false;
}

}  // namespace torvane
