// src/platform/linux/tsan_clocklock.cpp: built only with TORVANE_TSAN. Shows ThreadSanitizer the
// timed locks of std::timed_mutex.
//
// libstdc++ waits on a steady_clock deadline with pthread_mutex_clocklock, which gcc 12's
// ThreadSanitizer does not intercept: it never sees such a lock taken, reports the unlock that
// follows as the unlock of an unlocked mutex, and, missing the ordering the lock gives, reports
// races on the data the mutex guards. This definition takes the place of the C library's for the
// binary it is linked into, calls it, and tells ThreadSanitizer of the lock as its own
// interceptors do. Hidden, so that calls from within a shared library (the extension module)
// are bound to it rather than to the C library's, which comes first in the global lookup.
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/tsan_interface.h>

extern "C" __attribute__((visibility("hidden"))) int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                                                           const timespec* deadline) noexcept {
    using ClockLock = int (*)(pthread_mutex_t*, clockid_t, const timespec*);
    static ClockLock const c_library_clocklock =
        reinterpret_cast<ClockLock>(dlsym(RTLD_NEXT, "pthread_mutex_clocklock"));
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    int const result = c_library_clocklock(mutex, clock, deadline);
    unsigned const outcome = result == 0 ? __tsan_mutex_try_lock
                                         : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
    __tsan_mutex_post_lock(mutex, outcome, 0);
    return result;
}
