// src/core/buffer_pool.cpp: the per-thread buffer cache and the process-wide buffer pool.
#include "core/buffer_pool.h"

#include <bit>

#include "core/global_config.h"
#include "platform/process.h"

namespace torvane {
namespace {

std::atomic<std::int64_t> live_buffer_count{0};

PooledBuffer* allocate_buffer(std::uint32_t capacity) {
    auto* buffer = new PooledBuffer{nullptr, capacity};
    try {
        buffer->data = new std::uint8_t[capacity];
    } catch (...) {
        delete buffer;
        throw;
    }
    live_buffer_count.fetch_add(1, std::memory_order_relaxed);
    return buffer;
}

void free_buffer(PooledBuffer* buffer) {
    delete[] buffer->data;
    delete buffer;
    live_buffer_count.fetch_sub(1, std::memory_order_relaxed);
}

// Not block_cache.h's thread cache and depot: buffers come in many capacities, so a cache is
// searched for the first one large enough (oldest first) and the pool is sorted by capacity and
// capped by buffer_pool_max, where records are one size, taken last-in first-out and moved in
// batches. Buffers also end differently: a thread's are freed when it ends, counted as live
// until then (live_buffers(), the leak count).
//
// The calling thread's cache, oldest first. Plain data with no destructor, so it stays
// usable for the thread's whole life; the reaper below frees its buffers when the thread
// ends and closes it, after which releases go straight to the pool.
struct ThreadCache {
    PooledBuffer* entries[thread_cache_limit];
    std::uint32_t count;
    bool reaper_armed;
    bool closed;
};
thread_local ThreadCache thread_cache{};

struct ThreadCacheReaper {
    ~ThreadCacheReaper() {
        for (std::uint32_t i = 0; i < thread_cache.count; ++i) {
            free_buffer(thread_cache.entries[i]);
        }
        thread_cache.count = 0;
        thread_cache.closed = true;
    }
};

void arm_thread_cache_reaper() {
    if (!thread_cache.reaper_armed) {
        // Constructed here, on the thread's first release; destroyed when the thread ends.
        static thread_local ThreadCacheReaper reaper;
        (void)reaper;
        thread_cache.reaper_armed = true;
    }
}

}  // namespace

std::uint32_t buffer_capacity_for(std::uint32_t size) {
    if (size <= min_buffer_capacity) {
        return min_buffer_capacity;
    }
    if (size > (std::uint32_t{1} << 31)) {
        return size;
    }
    return std::bit_ceil(size);
}

PooledBuffer* acquire_buffer(std::uint32_t size) {
    ThreadCache& cache = thread_cache;
    for (std::uint32_t i = 0; i < cache.count; ++i) {
        PooledBuffer* buffer = cache.entries[i];
        if (buffer->capacity >= size) {
            for (std::uint32_t j = i + 1; j < cache.count; ++j) {
                cache.entries[j - 1] = cache.entries[j];
            }
            --cache.count;
            return buffer;
        }
    }
    return BufferPool::instance().take(size);
}

void release_buffer(PooledBuffer* buffer) {
    if (buffer == nullptr) {
        return;
    }
    ThreadCache& cache = thread_cache;
    if (!cache.closed && cache.count < thread_cache_limit) {
        arm_thread_cache_reaper();
        cache.entries[cache.count++] = buffer;
        return;
    }
    BufferPool::instance().put(buffer);
}

std::vector<std::uint32_t> thread_cache_capacities() {
    std::vector<std::uint32_t> capacities;
    for (std::uint32_t i = 0; i < thread_cache.count; ++i) {
        capacities.push_back(thread_cache.entries[i]->capacity);
    }
    return capacities;
}

BufferPool& BufferPool::instance() {
    static BufferPool* const pool = [] {
        auto* created = new BufferPool(GlobalConfig::instance().buffer_pool_max());
        // Threads that end give their cached buffers back at any moment, also during a fork.
        platform::hold_across_fork(created->mutex_);
        return created;
    }();
    return *pool;
}

PooledBuffer* BufferPool::take(std::uint32_t size) {
    std::lock_guard guard(mutex_);
    const auto fit = classes_.lower_bound(size);
    if (fit != classes_.end() && !fit->second.empty()) {
        PooledBuffer* buffer = fit->second.back();
        fit->second.pop_back();
        --cached_count_;
        return buffer;
    }
    return allocate_buffer(buffer_capacity_for(size));
}

void BufferPool::put(PooledBuffer* buffer) {
    std::lock_guard guard(mutex_);
    if (cached_count_ < max_cached()) {
        classes_[buffer->capacity].push_back(buffer);
        ++cached_count_;
        return;
    }
    free_buffer(buffer);
}

void BufferPool::clear() {
    std::lock_guard guard(mutex_);
    for (auto& [capacity, stack] : classes_) {
        for (PooledBuffer* buffer : stack) {
            free_buffer(buffer);
        }
    }
    classes_.clear();
    cached_count_ = 0;
}

void BufferPool::set_max_cached(std::uint32_t max_cached) {
    max_cached_.store(max_cached, std::memory_order_relaxed);
}

std::uint32_t BufferPool::cached_count() const {
    std::lock_guard guard(mutex_);
    return cached_count_;
}

std::uint32_t BufferPool::cached_count_of(std::uint32_t capacity) const {
    std::lock_guard guard(mutex_);
    const auto found = classes_.find(capacity);
    return found == classes_.end() ? 0 : static_cast<std::uint32_t>(found->second.size());
}

std::int64_t BufferPool::live_buffers() { return live_buffer_count.load(std::memory_order_relaxed); }

}  // namespace torvane
