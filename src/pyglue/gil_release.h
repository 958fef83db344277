// src/pyglue/gil_release.h: giving up the interpreter lock around the engine's waits, and
// taking it back safely even while the interpreter finalises.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdint>

#include "platform/win32.h"

namespace torvane {

// Takes the interpreter lock back for a Python thread that released it with
// PyEval_SaveThread. A daemon thread that comes back while the interpreter finalises is ended
// by the interpreter with pthread_exit. That unwind must not reach the binding layer, which
// takes it for an exception and crashes the process; the thread is parked for good instead.
// The process is ending and nothing waits for a daemon thread, which is what newer
// interpreters do with such threads themselves.
inline void restore_thread(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();  // never rethrown, so the runtime never ends the process for it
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

// Sleeps, with the interpreter lock let go of when held, until `done()` or until `budget_ms`
// have passed; the pauses grow from 1 ms to 32 ms. Returns done(). For waits on work that
// other threads finish and that may need the interpreter lock to do so.
template <class Done>
bool wait_with_gil_released(Done done, std::uint32_t budget_ms) {
    std::uint32_t waited = 0;
    std::uint32_t step = 1;
    while (!done()) {
        if (waited >= budget_ms) return false;
        {
            GilReleaseIfHeld released;
            win::Sleep(step);
        }
        waited += step;
        step = step * 2 < 32 ? step * 2 : 32;
    }
    return true;
}

}  // namespace torvane
