// src/core/handle_pool.h: the process-wide cache of open file handles, grouped by key,
// and its two limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/handle_key.h"
#include "platform/win32.h"

namespace torvane {

// Handles cached per HandleKey, most recent last. Closing a file closes its handle rather
// than caching it, so in normal use the pool stays empty and acquire() finds nothing.
// Locking: mutex_ guards stacks_ and total_count_ and is held across the CloseHandle calls
// of evict() and drain(); nothing calls into Python or takes another lock under it. The
// limit pair is two relaxed atomics read and written without the mutex.
class HandlePool {
public:
    // Created on first use and never destroyed, so a console-event thread still evicting at
    // process exit never meets a destroyed pool.
    static HandlePool& instance();

    // Takes the most recently cached handle for `key` (the caller owns it), or nullptr.
    win::HANDLE acquire(const HandleKey& key);

    // Caches `handle` under `key`; the pool owns it from now on. When the key already holds
    // max_per_key handles or the pool holds max_total, the handle is closed instead.
    void insert(const HandleKey& key, win::HANDLE handle);

    // Closes every handle cached under `key` and forgets the key.
    void evict(const HandleKey& key);

    // Closes every cached handle.
    void drain();

    std::uint32_t max_per_key() const { return max_per_key_.load(std::memory_order_relaxed); }
    std::uint32_t max_total() const { return max_total_.load(std::memory_order_relaxed); }
    std::pair<std::uint32_t, std::uint32_t> limits() const { return {max_per_key(), max_total()}; }

    // Number of handles cached in all keys together.
    std::int32_t total_count() const;

private:
    friend void set_handle_pool_limits(std::uint32_t max_per_key, std::uint32_t max_total);

    HandlePool() = default;

    mutable std::mutex mutex_;
    std::unordered_map<HandleKey, std::vector<win::HANDLE>, HandleKeyHash> stacks_;
    std::int32_t total_count_ = 0;
    std::atomic<std::uint32_t> max_per_key_{64};
    std::atomic<std::uint32_t> max_total_{2048};
};

// Largest value accepted for either handle limit.
inline constexpr std::uint32_t max_handle_pool_limit = 2147483648u;  // 2^31

// Sets the pool's limits and the configuration's handle_pool_max_per_key /
// handle_pool_max_total together. Throws std::invalid_argument, storing nothing anywhere:
// "handle pool limits must be > 0" when either is 0; "handle pool limits are too large"
// when either exceeds 2^31; "Invalid configuration" when max_per_key exceeds max_total.
void set_handle_pool_limits(std::uint32_t max_per_key, std::uint32_t max_total);

}  // namespace torvane
