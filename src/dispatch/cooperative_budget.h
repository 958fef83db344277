// src/dispatch/cooperative_budget.h: how many operations one turn of an event loop may finish
// on the spot.
#pragma once

#include <Python.h>

#include <cstddef>
#include <deque>
#include <memory>

namespace torvane {

// A read of cached data can finish inside the call that issued it, and its future is then
// already done: awaiting it does not suspend. A coroutine that loops over such operations
// would never let its loop run anything else. Like a cooperative scheduler's budget, each loop
// may settle a bounded number of operations on the spot per turn; past that, an operation's
// future is settled from a callback on a later turn, so awaiting it yields and the loop runs
// its timers, I/O and other tasks in between.
//
// Deferred results are settled a few per turn, oldest first, not all at once. Each one wakes a
// task; at high concurrency nearly every task would be woken each turn only to find the budget
// spent and defer its next operation at once, paying a suspension per operation. Woken a few
// at a time, each task runs on the fresh budget for many operations, so a turn stays short
// and most operations finish on the spot; the tasks still take their turns in order.
//
// The budget lives with the loop's dispatcher, one per loop. A turn begins when the first
// operation draws from the budget: that schedules a refill with the loop's call_soon, which
// runs on the next turn, restores the budget and settles the oldest deferred results (one
// callback for all of them). While deferred results are left, each refill schedules the next
// one before it wakes anyone, so the tasks it wakes find the budget restored. Everything runs
// on the loop's thread with the interpreter lock held, so the counters need no lock; the
// refill callback shares them through a shared pointer and stays harmless if it runs after
// the budget is gone (it then settles everything left).
//
// Loops on different threads take turns with the interpreter lock as well. A loop thread that
// finishes its operations on the spot lets go of the lock only for an instant per turn (around
// its selector call). A thread waiting for the lock is woken each time, finds it taken again
// and starts its wait over, so it never waits out the switch interval after which the
// interpreter makes the holder hand the lock over: its loop can go without a turn for hundreds
// of milliseconds while the other runs at full speed. So each turn begins by looking at the
// loops of other threads: one whose turn has been due for two switch intervals is handed the
// lock, and this loop waits (at most one switch interval) until that loop has had it. A loop
// is due from its first file on, and from each turn that leaves it work for the next.
class CooperativeBudget {
public:
    // Operations settled on the spot per turn of the loop: a few hundred microseconds of work
    // at the cost of a cached 4 KiB read, below a timer's usual resolution.
    static constexpr int operations_per_turn = 64;
    // Deferred results settled per turn.
    static constexpr std::size_t deferred_per_turn = 4;

    // With the interpreter lock. Throws std::runtime_error when the loop has no call_soon.
    explicit CooperativeBudget(PyObject* loop);
    ~CooperativeBudget();  // with the interpreter lock

    CooperativeBudget(const CooperativeBudget&) = delete;
    CooperativeBudget& operator=(const CooperativeBudget&) = delete;

    // Resolves `future` with `value` (taking it over): at once while this turn has budget
    // left, else on a later turn, after the results deferred before it (skipped if the future
    // is done by then). A null `value` fails the future with the pending Python error instead.
    // Returns whether the future was deferred to a later turn (`value` then stays alive, held
    // for it, until that turn).
    bool settle(PyObject* future, PyObject* value);

    // Fails `future` with `exception` (taken over; null: the pending Python error) under the
    // same budget: a loop that keeps meeting a refusal must also let other tasks run.
    void settle_failure(PyObject* future, PyObject* exception);

private:
    struct Schedule;   // what the loops of other threads see of this loop's turns
    struct Schedules;  // the Schedule of every live budget, and the hand-overs waiting on them
    static Schedules& schedules();

    struct Turn {
        Turn() = default;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Results never settled (the loop closed before the refill ran) are released.
        ~Turn();

        struct Deferred {
            PyObject* future;  // strong
            PyObject* value;   // strong: the result, or the exception when `failure`
            bool failure;
        };

        int remaining = operations_per_turn;
        bool refill_scheduled = false;
        std::deque<Deferred> deferred;  // settled by the coming refills, in order
        // The budget's call_soon and refill callback, borrowed while the budget lives; null
        // once it is gone (a refill may still be queued in the loop then).
        PyObject* call_soon = nullptr;
        PyObject* refill_callback = nullptr;
        std::shared_ptr<Schedule> schedule;  // also in the registry while the budget lives
    };

    // The refill, run by the loop: restores the budget and settles the oldest deferred
    // results; schedules the next refill first when more are left.
    static void refill(Turn& turn);
    // Schedules `turn`'s refill for the loop's next turn; false when the loop refuses.
    static bool schedule_refill(Turn& turn);
    // Called as a turn of the loop of `own` begins: hands the interpreter lock to the loop of
    // another thread whose turn has been due for two switch intervals, if any, and waits until
    // that turn has begun or one switch interval has passed. Loop thread, interpreter lock
    // held (let go of meanwhile).
    static void let_waiting_loops_run(Schedule& own);
    // Records that the loop of `own` has work for its next turn since `since` (0: none), which
    // also says it has had the interpreter lock: wakes the hand-overs waiting for it.
    static void mark_due(Schedule& own, std::int64_t since);
    // settle() and settle_failure(): `value` is not null.
    bool settle_outcome(PyObject* future, PyObject* value, bool failure);  // settle's answer

    std::shared_ptr<Turn> turn_;
    PyObject* call_soon_ = nullptr;        // the loop's bound call_soon
    PyObject* refill_callback_ = nullptr;  // "() -> None": runs refill on the turn
};

}  // namespace torvane
