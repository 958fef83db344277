// src/bridge/cooperative_budget.h: how many operations one turn of an event loop may finish
// on the spot.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>
#include <vector>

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
// runs on the next turn, restores the budget and settles every result deferred meanwhile, in
// order (one callback for all of them: at high concurrency most operations of a turn are
// deferred, and a callback each would cost the loop as much again). Everything runs on the
// loop's thread with the interpreter lock held, so the counters need no lock; the refill
// callback shares them through a shared pointer and stays harmless if it runs after the
// budget is gone.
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
        Turn() = default;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Results never settled (the loop closed before the refill ran) are released.
        ~Turn() { release(take_deferred()); }

        struct Deferred {
            PyObject* future;  // strong
            PyObject* value;   // strong
        };
        std::vector<Deferred> take_deferred() { return std::exchange(deferred, {}); }
        static void release(const std::vector<Deferred>& results);

        int remaining = kOperationsPerTurn;
        bool refill_scheduled = false;
        std::vector<Deferred> deferred;  // settled by the next refill, in order
    };

    // The refill: restores the budget, then settles the deferred results (skipping futures
    // that are done by then).
    static void refill(Turn& turn);

    std::shared_ptr<Turn> turn_;
    PyObject* call_soon_ = nullptr;        // the loop's bound call_soon
    PyObject* refill_callback_ = nullptr;  // "() -> None": runs refill on the turn
};

}  // namespace torvane
