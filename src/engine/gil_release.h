// src/engine/gil_release.h: giving up the interpreter lock around the engine's waits, and
// taking it back safely even while the interpreter finalises.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <cxxabi.h>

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

}  // namespace torvane
