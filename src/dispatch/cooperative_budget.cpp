// src/dispatch/cooperative_budget.cpp: bounding the operations one loop turn settles on the spot.
#include "dispatch/cooperative_budget.h"

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/monotonic_clock.h"
#include "platform/process.h"
#include "pyglue/future_helpers.h"
#include "pyglue/gil_release.h"

namespace nb = nanobind;

namespace torvane {

namespace {

// The interpreter's switch interval (sys.getswitchinterval()) in nanoseconds; its default,
// 5 ms, when it cannot be had. Interpreter lock held; leaves no error set.
std::int64_t switch_interval_ns() {
    double seconds = 0.005;
    if (PyObject* get = PySys_GetObject("getswitchinterval")) {  // borrowed
        if (PyObject* value = PyObject_CallNoArgs(get)) {
            const double got = PyFloat_AsDouble(value);
            if (got > 0) seconds = got;
            Py_DECREF(value);
        }
    }
    PyErr_Clear();
    return static_cast<std::int64_t>(seconds * 1e9);
}

// Counts the forks this process descends from: a fork child's loops never wait for the loops
// it found of its parent's threads, which it does not have.
std::atomic<std::uint32_t> process_generation{0};

void forget_parent_loops() { process_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

struct CooperativeBudget::Schedule {
    // Since when (monotonic ns) the loop's next turn has been due without beginning; 0 when
    // none is due. Written by the loop's thread, read by the others.
    std::atomic<std::int64_t> due_since{0};
    // The due_since another loop last handed the interpreter lock over for, and when (monotonic
    // ns) one may do so again while it stays the same. Guarded by Schedules::mutex.
    std::int64_t handed_over_for = 0;
    std::int64_t next_hand_over = 0;
    // The thread that runs the loop, known from its first turn on.
    std::atomic<std::thread::id> thread{};
    // The interpreter's switch interval when the loop's budget was made.
    std::int64_t switch_interval_ns = 0;
    // process_generation when the loop's budget was made.
    std::uint32_t generation = 0;
};

// `mutex` guards `live`; it is never held while waiting for the interpreter lock.
// `live_count` mirrors live.size() for a look without it. A loop that hands the lock over
// waits at `turn_began` until the loop it let go first begins its turn (mark_due).
struct CooperativeBudget::Schedules {
    std::mutex mutex;
    std::vector<std::shared_ptr<Schedule>> live;
    std::atomic<std::size_t> live_count{0};
    LockHandOver turn_began;
};

CooperativeBudget::Schedules& CooperativeBudget::schedules() {
    // Never destroyed: loop threads may outlive the interpreter's exit.
    static Schedules* const all = [] {
        auto* created = new Schedules;
        platform::hold_across_fork(created->mutex);
        platform::hold_across_fork(created->turn_began.mutex());
        platform::after_fork_in_child(&forget_parent_loops);
        return created;
    }();
    return *all;
}

CooperativeBudget::CooperativeBudget(PyObject* loop) : turn_(std::make_shared<Turn>()) {
    call_soon_ = PyObject_GetAttrString(loop, "call_soon");
    if (call_soon_ == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon from loop");
    }
    refill_callback_ = nb::cpp_function([turn = turn_]() { refill(*turn); }).release().ptr();
    turn_->call_soon = call_soon_;
    turn_->refill_callback = refill_callback_;
    turn_->schedule = std::make_shared<Schedule>();
    turn_->schedule->switch_interval_ns = switch_interval_ns();
    turn_->schedule->generation = process_generation.load(std::memory_order_relaxed);
    // A loop opening its first file has work to do: due from now, so that it is not kept
    // from its first turn unseen.
    turn_->schedule->thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    turn_->schedule->due_since.store(monotonic_ns(), std::memory_order_relaxed);
    Schedules& all = schedules();
    std::lock_guard<std::mutex> guard(all.mutex);
    all.live.push_back(turn_->schedule);
    all.live_count.store(all.live.size(), std::memory_order_relaxed);
}

CooperativeBudget::~CooperativeBudget() {
    {
        Schedules& all = schedules();
        std::lock_guard<std::mutex> guard(all.mutex);
        std::erase(all.live, turn_->schedule);
        all.live_count.store(all.live.size(), std::memory_order_relaxed);
    }
    turn_->call_soon = nullptr;
    turn_->refill_callback = nullptr;
    if (!may_release_references()) return;
    Py_XDECREF(refill_callback_);
    Py_XDECREF(call_soon_);
}

CooperativeBudget::Turn::~Turn() {
    if (!may_release_references()) return;
    for (const Deferred& result : deferred) {
        Py_DECREF(result.future);
        Py_DECREF(result.value);
    }
}

bool CooperativeBudget::schedule_refill(Turn& turn) {
    if (turn.call_soon == nullptr) return false;
    PyObject* handle = PyObject_CallOneArg(turn.call_soon, turn.refill_callback);
    if (handle == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(handle);
    turn.refill_scheduled = true;
    turn.schedule->thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    mark_due(*turn.schedule, monotonic_ns());
    return true;
}

void CooperativeBudget::let_waiting_loops_run(Schedule& own) {
    Schedules& all = schedules();
    if (all.live_count.load(std::memory_order_relaxed) < 2) return;
    const std::thread::id self = std::this_thread::get_id();
    const std::uint32_t generation = process_generation.load(std::memory_order_relaxed);
    const std::int64_t now = monotonic_ns();
    // The loop kept waiting longest, and since when.
    std::shared_ptr<Schedule> kept;
    std::int64_t kept_since = 0;
    {
        std::lock_guard<std::mutex> guard(all.mutex);
        for (const std::shared_ptr<Schedule>& other : all.live) {
            // A loop of this thread cannot be waiting for the lock this thread holds.
            if (other.get() == &own || other->thread.load(std::memory_order_relaxed) == self ||
                other->generation != generation) {
                continue;
            }
            const std::int64_t since = other->due_since.load(std::memory_order_seq_cst);
            if (since == 0 || now - since < 2 * other->switch_interval_ns ||
                (since == other->handed_over_for && now < other->next_hand_over)) {
                continue;
            }
            if (!kept || since < kept_since) {
                kept = other;
                kept_since = since;
            }
        }
        if (!kept) return;
        // A loop that lets its turn pass (its thread blocked elsewhere) is handed the lock
        // again only after as long again as it has waited, so a long block costs the others
        // a few waits, not one every two switch intervals.
        kept->handed_over_for = kept_since;
        kept->next_hand_over = now + (now - kept_since);
    }
    // This loop is due again from now on: the other hands the lock back after as long.
    own.due_since.store(now, std::memory_order_seq_cst);
    all.turn_began.wait_released(std::chrono::nanoseconds(kept->switch_interval_ns), [&] {
        return kept->due_since.load(std::memory_order_seq_cst) != kept_since;
    });
}

void CooperativeBudget::mark_due(Schedule& own, std::int64_t since) {
    own.due_since.store(since, std::memory_order_seq_cst);
    schedules().turn_began.notify();
}

void CooperativeBudget::refill(Turn& turn) {
    park_if_exiting_elsewhere();
    let_waiting_loops_run(*turn.schedule);
    turn.remaining = operations_per_turn;
    turn.refill_scheduled = false;
    // With the budget gone (or the loop refusing) no later refill would come: settle them all.
    std::size_t settling = turn.deferred.size();
    if (settling > deferred_per_turn && schedule_refill(turn)) settling = deferred_per_turn;
    const bool wakes_tasks = settling > 0;
    for (; settling > 0 && !turn.deferred.empty(); --settling) {
        const Turn::Deferred result = turn.deferred.front();
        turn.deferred.pop_front();
        // The awaiting task may have been cancelled meanwhile.
        finish_delivery(result.failure ? call_set_exception(result.future, result.value)
                                       : call_set_result(result.future, result.value),
                        result.future);
        Py_DECREF(result.future);
        Py_DECREF(result.value);
    }
    // The tasks woken run on the loop's next turn, due from now on (a refill scheduled above
    // said so already). With none woken the loop may have nothing left to do.
    if (!turn.refill_scheduled) mark_due(*turn.schedule, wakes_tasks ? monotonic_ns() : 0);
}

bool CooperativeBudget::settle(PyObject* future, PyObject* value) {
    if (value == nullptr) {
        settle_failure(future, nullptr);
        return false;
    }
    return settle_outcome(future, value, false);
}

void CooperativeBudget::settle_failure(PyObject* future, PyObject* exception) {
    if (exception == nullptr) exception = take_pending_exception();
    if (exception == nullptr) {
        fail_future(future, nullptr);  // the exception could not be made: its own error, at once
        return;
    }
    settle_outcome(future, exception, true);
}

bool CooperativeBudget::settle_outcome(PyObject* future, PyObject* value, bool failure) {
    auto at_once = [&] {
        if (failure) {
            fail_future(future, value);
        } else {
            resolve_future(future, value);
        }
    };
    if (!turn_->refill_scheduled && !schedule_refill(*turn_)) {
        // A closed loop cannot run the refill: settle on the spot, as if unbudgeted.
        at_once();
        return false;
    }
    if (turn_->remaining > 0) {
        --turn_->remaining;
        at_once();
        return false;
    }
    try {
        Py_INCREF(future);
        turn_->deferred.push_back({future, value, failure});
        return true;
    } catch (const std::bad_alloc&) {
        Py_DECREF(future);
        Py_DECREF(value);
        PyErr_NoMemory();
        fail_future(future, nullptr);
        return false;
    }
}

}  // namespace torvane
