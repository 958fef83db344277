// src/pyglue/gil_release.h: giving up the interpreter lock around the engine's waits, and
// taking it back safely even while the interpreter finalises.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/win32.h"

namespace torvane {

// What becomes of a thread that the interpreter ends while it finalises. A daemon thread that
// takes the interpreter lock back then is ended with pthread_exit, whose unwind must not reach
// the binding layer: that takes it for an exception and crashes the process. The thread is
// parked for good instead, the unwind caught and never rethrown (so the runtime never ends
// the process for it). The process is ending and nothing waits for a daemon thread, which is
// what newer interpreters do with such threads themselves.
[[noreturn]] inline void park_thread_for_good() noexcept {
    for (;;) pause();
}

// The interpreter's exit, as the module's exit hook marks it before it stops the engine: from
// then on files are closed and their reads cancelled, so a daemon thread that calls in (an
// operation, an open) or whose loop is handed a result would fail and print a traceback while
// the process ends. Such a thread is parked for good instead, silently, as the interpreter
// itself parks daemon threads once it finalises.
inline std::atomic<unsigned long> thread_running_the_exit{0};

inline void mark_exit_begun() noexcept { thread_running_the_exit.store(PyThread_get_thread_ident()); }

// Parks the calling thread, the interpreter lock let go of, once the exit has begun on another
// thread. Interpreter lock held.
inline void park_if_exiting_elsewhere() noexcept {
    const unsigned long exiting = thread_running_the_exit.load(std::memory_order_relaxed);
    if (exiting == 0 || exiting == PyThread_get_thread_ident()) return;
    PyEval_SaveThread();
    park_thread_for_good();
}

// Whether the calling thread may release Python references: it holds the interpreter lock, as
// every destructor of ours that releases them expects. The exception is the unwind of a
// thread that the interpreter ends inside Python code run from one of our calls: the frames
// it leaves are unwound without the lock, while the interpreter finalises on another thread.
// Their objects then leave what they hold to the ending process.
inline bool may_release_references() noexcept { return PyGILState_Check() != 0; }

// Takes the interpreter lock back for a Python thread that released it with
// PyEval_SaveThread; a daemon thread that comes back while the interpreter finalises is parked
// here (park_thread_for_good). Python code that our calls and callbacks run can be where such
// a thread comes back, too: the module catches those unwinds where they leave our code
// (module/lifecycle.cpp).
inline void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        park_thread_for_good();
    }
}

// Releases the interpreter lock for the life of the object when the calling thread holds it.
class GilReleaseIfHeld {
public:
    GilReleaseIfHeld() : state_(PyGILState_Check() ? PyEval_SaveThread() : nullptr) {}
    ~GilReleaseIfHeld() {
        if (state_ != nullptr) restore_thread(state_);
    }
    GilReleaseIfHeld(const GilReleaseIfHeld&) = delete;
    GilReleaseIfHeld& operator=(const GilReleaseIfHeld&) = delete;

private:
    PyThreadState* state_;
};

// Where threads give up the interpreter lock for others to run and wait, a bounded time, until
// the others say the wait is over. The waiters sleep on a condition variable, so they wake the
// moment they are told, not at the next look of a polling sleep (which timer slack stretches
// to 70 µs or more); the other side pays for a notification only while somebody waits.
class LockHandOver {
public:
    // With the interpreter lock: lets go of it, waits until `over()` or until `longest` has
    // passed, and takes it back. `over` reads what the other side changes (sequentially
    // consistent) before it calls notify().
    template <class Rep, class Period, class Over>
    void wait_released(std::chrono::duration<Rep, Period> longest, Over over) {
        PyThreadState* state = PyEval_SaveThread();
        {
            waiting_.fetch_add(1, std::memory_order_seq_cst);
            std::unique_lock<std::mutex> guard(mutex_);
            wait_over_.wait_for(guard, longest, over);
            waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
        restore_thread(state);
    }

    // Wakes the threads waiting, if any; called after the change that ends their wait. Any
    // thread, with or without the interpreter lock.
    void notify() {
        if (waiting_.load(std::memory_order_seq_cst) == 0) return;
        std::lock_guard<std::mutex> guard(mutex_);
        wait_over_.notify_all();
    }

    // Guards only the wait; for holding across fork where the hand-over outlives one.
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable wait_over_;
    std::atomic<int> waiting_{0};
};

// As wait_with_gil_released, returning how many milliseconds the pauses added up to instead
// (`budget_ms` or more when done() never came), so that a caller can spend the rest of its
// budget on a later wait.
template <class Done>
std::uint32_t waited_with_gil_released(Done done, std::uint32_t budget_ms, std::uint32_t longest_pause_ms = 32) {
    std::uint32_t waited = 0;
    std::uint32_t step = 1;
    while (!done()) {
        if (waited >= budget_ms) return waited;
        {
            GilReleaseIfHeld released;
            win::Sleep(step);
        }
        waited += step;
        step = step * 2 < longest_pause_ms ? step * 2 : longest_pause_ms;
    }
    return waited;
}

// Sleeps, with the interpreter lock let go of when held, until `done()` or until `budget_ms`
// have passed; the pauses grow from 1 ms to `longest_pause_ms` (32 ms). Returns done(). For
// waits on work that other threads finish and that may need the interpreter lock to do so; a
// wait whose done() itself moves the work on (reaping a loop's own port, where a stream's
// transfer goes on one piece per reap) keeps its pauses short.
template <class Done>
bool wait_with_gil_released(Done done, std::uint32_t budget_ms, std::uint32_t longest_pause_ms = 32) {
    return waited_with_gil_released(done, budget_ms, longest_pause_ms) < budget_ms || done();
}

}  // namespace torvane
