// src/core/handle_pool.cpp: the handle cache and the validated setting of its limits.
#include "core/handle_pool.h"

#include <stdexcept>

#include "core/global_config.h"
#include "platform/process.h"

namespace torvane {

// Keeps open handles in one stack per key: insert pushes, acquire pops the newest, and evict and
// drain close what is held. The pool owns a handle from insert until acquire gives it away or it
// is closed. total_count_ changes under the same mutex as the stacks, so it stays equal to the sum
// of their sizes. set_handle_pool_limits checks the new pair against the whole configuration
// before changing the pool or the store.
HandlePool& HandlePool::instance() {
    static HandlePool* const pool = [] {
        auto* created = new HandlePool();
        platform::hold_across_fork(created->mutex_);
        return created;
    }();
    return *pool;
}

win::HANDLE HandlePool::acquire(const HandleKey& key) {
    std::lock_guard guard(mutex_);
    const auto found = stacks_.find(key);
    // Popping the last handle leaves its empty stack in the map, so a key that is found may still
    // have nothing to give.
    if (found == stacks_.end() || found->second.empty()) {
        return nullptr;
    }
    win::HANDLE handle = found->second.back();
    found->second.pop_back();
    --total_count_;
    return handle;
}

void HandlePool::insert(const HandleKey& key, win::HANDLE handle) {
    {
        std::lock_guard guard(mutex_);
        const auto found = stacks_.find(key);
        // Counted through find rather than operator[], so a refused handle adds no empty stack for
        // its key.
        const std::size_t held = found == stacks_.end() ? 0 : found->second.size();
        if (held < max_per_key() && static_cast<std::uint32_t>(total_count_) < max_total()) {
            stacks_[key].push_back(handle);
            ++total_count_;
            return;
        }
    }
    win::CloseHandle(handle);
}

void HandlePool::evict(const HandleKey& key) {
    std::lock_guard guard(mutex_);
    const auto found = stacks_.find(key);
    if (found == stacks_.end()) {
        return;
    }
    for (win::HANDLE handle : found->second) {
        win::CloseHandle(handle);
    }
    // The size has to be read before erase destroys the stack.
    total_count_ -= static_cast<std::int32_t>(found->second.size());
    stacks_.erase(found);
}

void HandlePool::drain() {
    std::lock_guard guard(mutex_);
    for (auto& [key, stack] : stacks_) {
        for (win::HANDLE handle : stack) {
            win::CloseHandle(handle);
        }
    }
    stacks_.clear();
    total_count_ = 0;
}

std::int32_t HandlePool::total_count() const {
    std::lock_guard guard(mutex_);
    return total_count_;
}

void set_handle_pool_limits(std::uint32_t max_per_key, std::uint32_t max_total) {
    if (max_per_key == 0 || max_total == 0) {
        throw std::invalid_argument("handle pool limits must be > 0");
    }
    if (max_per_key > max_handle_pool_limit || max_total > max_handle_pool_limit) {
        throw std::invalid_argument("handle pool limits are too large");
    }
    // Validate the configuration that would result before storing anything, so a refused
    // pair leaves the pool and the configuration as they were.
    GlobalConfig& config = GlobalConfig::instance();
    ConfigRecord record = config.snapshot();
    record.handle_pool_max_per_key = max_per_key;
    record.handle_pool_max_total = max_total;
    if (!is_valid(record)) {
        throw std::invalid_argument("Invalid configuration");
    }
    HandlePool& pool = HandlePool::instance();
    // Lowering a limit closes nothing already cached; it only makes later inserts close their
    // handle until the counts fall below it.
    pool.max_per_key_.store(max_per_key, std::memory_order_relaxed);
    pool.max_total_.store(max_total, std::memory_order_relaxed);
    config.set(record);
}

}  // namespace torvane
