// src/core/buffer_pool.h: reusable I/O buffers, cached per thread and in one process-wide
// pool sorted by capacity.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace torvane {

// One heap block. Owned by exactly one holder at a time: a thread cache, the pool, or the
// operation record that acquired it.
struct PooledBuffer {
    std::uint8_t* data;
    std::uint32_t capacity;  // 4096 or a larger power of two (or, above 2^31, the exact size)
};

inline constexpr std::uint32_t min_buffer_capacity = 4096;
inline constexpr std::uint32_t thread_cache_limit = 8;

// The capacity a new buffer for `size` bytes gets: 4096 up to 4096 bytes, then the smallest
// power of two that holds `size`. Sizes above 2^31 have no 32-bit power of two above them
// and get exactly `size`.
std::uint32_t buffer_capacity_for(std::uint32_t size);

// A buffer of at least `size` bytes: the first one in the calling thread's cache (oldest
// first) that is large enough, else BufferPool::take(). Throws std::bad_alloc when a new
// block cannot be allocated. Any thread; no interpreter lock needed.
PooledBuffer* acquire_buffer(std::uint32_t size);

// Gives `buffer` back: into the calling thread's cache while it holds fewer than 8,
// otherwise to BufferPool::put(). Null is ignored. When the thread ends, the buffers left
// in its cache are freed.
void release_buffer(PooledBuffer* buffer);

// Capacities in the calling thread's cache, oldest first.
std::vector<std::uint32_t> thread_cache_capacities();

// The process-wide tier: stacks of buffers by capacity, at most max_cached of them.
// Locking: mutex_ guards classes_ and cached_count_ and is held across allocating in take()
// and freeing in clear(). max_cached_ is a relaxed atomic written without the mutex.
class BufferPool {
public:
    // Created on first use with the configured buffer_pool_max as its cap; never destroyed,
    // so completion workers releasing buffers at process exit never meet a destroyed pool.
    static BufferPool& instance();

    // Pops the most recent buffer of the smallest class >= size; when that one class is empty
    // (even if larger ones are not) makes a new buffer of buffer_capacity_for(size).
    PooledBuffer* take(std::uint32_t size);

    // Keeps `buffer` while fewer than max_cached are held, frees it otherwise.
    void put(PooledBuffer* buffer);

    // Frees every held buffer. Thread caches are not touched.
    void clear();

    void set_max_cached(std::uint32_t max_cached);
    std::uint32_t max_cached() const { return max_cached_.load(std::memory_order_relaxed); }

    std::uint32_t cached_count() const;
    // Buffers held in the class of exactly `capacity`.
    std::uint32_t cached_count_of(std::uint32_t capacity) const;

    // Buffers allocated and not yet freed, wherever they are held: the leak count.
    static std::int64_t live_buffers();

private:
    explicit BufferPool(std::uint32_t max_cached) : max_cached_(max_cached) {}

    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::vector<PooledBuffer*>> classes_;
    std::uint32_t cached_count_ = 0;
    std::atomic<std::uint32_t> max_cached_;
};

}  // namespace torvane
