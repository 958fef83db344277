// src/core/monotonic_clock.h: the one steady clock the dispatchers and retire lists read.
#pragma once

#include <chrono>
#include <cstdint>

namespace torvane {

// Nanoseconds of the steady clock: never goes back, unaffected by changes of the wall clock.
// Only differences between two readings mean anything. Any thread; no locks.
inline std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace torvane
