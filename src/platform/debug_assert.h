// src/platform/debug_assert.h: assertions on the engine's state machines and lock
// preconditions, checked in debug and sanitizer builds, compiled out of release builds.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// TORVANE_ASSERT(cond, "what"): with TORVANE_DEBUG_ASSERTS defined (CMake defines it for Debug,
// TORVANE_SANITIZE and TORVANE_TSAN builds), a false `cond` prints file:line and "what" to
// stderr and aborts. Otherwise `cond` is not evaluated and costs nothing, but still has to
// compile, so an assertion cannot rot in the builds that skip it.
#ifdef TORVANE_DEBUG_ASSERTS
#define TORVANE_ASSERT(cond, what) \
    ((cond) ? static_cast<void>(0) : ::torvane::platform::assertion_failed(__FILE__, __LINE__, #cond, what))
#else
#define TORVANE_ASSERT(cond, what) static_cast<void>(sizeof(static_cast<bool>(cond)))
#endif

namespace torvane::platform {

[[noreturn]] inline void assertion_failed(const char* file, int line, const char* condition, const char* what) {
    std::fprintf(stderr, "%s:%d: torvane assertion failed: %s (%s)\n", file, line, what, condition);
    std::fflush(stderr);
    std::abort();
}

// A std::mutex that, with debug assertions on, records the thread holding it, so that a
// function called with it held can check it: TORVANE_ASSERT(mutex.held_here(), ...). Without
// them it is a bare std::mutex and held_here() says true; call it only inside assertions.
// Not for std::condition_variable, which wants a std::unique_lock<std::mutex>: a function
// called with such a mutex held takes that lock as a parameter and checks it instead.
class CheckedMutex {
public:
    void lock() {
        mutex_.lock();
        note_owner(std::this_thread::get_id());
    }
    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        note_owner(std::this_thread::get_id());
        return true;
    }
    void unlock() {
        note_owner(std::thread::id());
        mutex_.unlock();
    }

#ifdef TORVANE_DEBUG_ASSERTS
    bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
#else
    bool held_here() const { return true; }
#endif

private:
#ifdef TORVANE_DEBUG_ASSERTS
    // Only the holder writes it, and a thread can only find its own id here while it holds the
    // mutex, so relaxed order is enough.
    void note_owner(std::thread::id id) { owner_.store(id, std::memory_order_relaxed); }
    std::atomic<std::thread::id> owner_{};
#else
    void note_owner(std::thread::id) {}
#endif
    std::mutex mutex_;
};

}  // namespace torvane::platform
