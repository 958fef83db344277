// src/bridge/cooperative_budget.h: how many operations one turn of an event loop may finish
// on the spot.
#pragma once

#include <Python.h>

#include <memory>

namespace torvane {

// A read of cached data can finish inside the call that issued it, and its future is then
// already done: awaiting it does not suspend. A coroutine that loops over such operations
// would never let its loop run anything else. Like a cooperative scheduler's budget, each loop
// may settle a bounded number of operations on the spot per turn; past that, an operation's
// future is settled from a callback on the loop's next turn, so awaiting it yields once and
// the loop runs its timers, I/O and other tasks in between.
//
// The budget lives with the loop's dispatcher, one per loop. A turn begins when the first
// operation draws from the budget: that schedules a refill with the loop's call_soon, which
// runs on the next turn. Everything runs on the loop's thread with the interpreter lock held,
// so the counters need no lock; the refill callback shares them through a shared pointer and
// stays harmless if it runs after the budget is gone.
class CooperativeBudget {
public:
    // Operations settled on the spot per turn of the loop: a few hundred microseconds of work
    // at the cost of a cached 4 KiB read, far below a timer's usual resolution.
    static constexpr int kOperationsPerTurn = 32;

    // With the interpreter lock. Throws std::runtime_error when the loop has no call_soon.
    explicit CooperativeBudget(PyObject* loop);
    ~CooperativeBudget();  // with the interpreter lock

    CooperativeBudget(const CooperativeBudget&) = delete;
    CooperativeBudget& operator=(const CooperativeBudget&) = delete;

    // Resolves `future` with `value` (taking it over): at once while this turn has budget
    // left, else on the loop's next turn (skipped if the future is done by then). A null
    // `value` fails the future with the pending Python error, at once.
    void settle(PyObject* future, PyObject* value);

private:
    struct Turn {
        int remaining = kOperationsPerTurn;
        bool refill_scheduled = false;
    };

    std::shared_ptr<Turn> turn_;
    PyObject* call_soon_ = nullptr;        // the loop's bound call_soon
    PyObject* refill_callback_ = nullptr;  // "() -> None": restores the turn's budget
    PyObject* deferred_result_ = nullptr;  // "(future, value) -> None": set_result unless done
};

}  // namespace torvane
