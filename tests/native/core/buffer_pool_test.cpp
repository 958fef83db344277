// tests/native/core/buffer_pool_test.cpp: size classes, the per-thread first-fit cache and
// its spill, the pool's cap and clear, and freeing a thread's cache when the thread ends.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/buffer_pool.h"

namespace torvane {
namespace {

using Capacities = std::vector<std::uint32_t>;

// Runs `body` on a new thread, whose cache starts empty and is freed when it ends.
void in_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

class BufferPoolTest : public testing::Test {
protected:
    void SetUp() override {
        pool().clear();
        pool().set_max_cached(512);
    }
    void TearDown() override {
        pool().clear();
        pool().set_max_cached(512);
    }
    static BufferPool& pool() { return BufferPool::instance(); }
};

struct SizeRow {
    std::uint32_t size;
    std::uint32_t capacity;
};

void PrintTo(const SizeRow& row, std::ostream* os) { *os << "size " << row.size; }

class BufferCapacityTest : public testing::TestWithParam<SizeRow> {};

TEST_P(BufferCapacityTest, SizeMapsToItsClass) {
    EXPECT_EQ(buffer_capacity_for(GetParam().size), GetParam().capacity);
}

INSTANTIATE_TEST_SUITE_P(Sizes, BufferCapacityTest,
                         testing::Values(SizeRow{0, 4096}, SizeRow{1, 4096},
                                         SizeRow{4096, 4096}, SizeRow{4097, 8192},
                                         SizeRow{65535, 65536}, SizeRow{65536, 65536},
                                         SizeRow{65537, 131072},
                                         SizeRow{0x80000000u, 0x80000000u},
                                         // No 32-bit power of two lies above 2^31: such
                                         // sizes get exactly what they asked for.
                                         SizeRow{0x80000001u, 0x80000001u},
                                         SizeRow{0xFFFFFFFFu, 0xFFFFFFFFu}));

TEST_F(BufferPoolTest, NewBuffersHaveTheirWholeCapacityWritable) {
    in_fresh_thread([] {
        for (std::uint32_t size : {1u, 4096u, 4097u, 65536u, 65537u}) {
            PooledBuffer* buffer = acquire_buffer(size);
            ASSERT_EQ(buffer->capacity, buffer_capacity_for(size)) << "size " << size;
            std::memset(buffer->data, 0xA5, buffer->capacity);  // ASan checks the extent
            release_buffer(buffer);
        }
    });
}

TEST_F(BufferPoolTest, ThreadCacheServesTheOldestBufferThatFits) {
    in_fresh_thread([] {
        PooledBuffer* small = pool().take(4096);
        PooledBuffer* large = pool().take(65536);
        PooledBuffer* medium = pool().take(8192);
        for (PooledBuffer* b : {small, large, medium}) release_buffer(b);
        ASSERT_EQ(thread_cache_capacities(), (Capacities{4096, 65536, 8192}));

        // First fit, not best fit: the 65536 buffer comes before the 8192 one.
        EXPECT_EQ(acquire_buffer(5000), large);
        EXPECT_EQ(thread_cache_capacities(), (Capacities{4096, 8192}));
        EXPECT_EQ(acquire_buffer(10), small);
        EXPECT_EQ(thread_cache_capacities(), (Capacities{8192}));

        // Nothing in the cache fits: the pool serves and the cache is left alone.
        PooledBuffer* from_pool = acquire_buffer(20000);
        EXPECT_EQ(from_pool->capacity, 32768u);
        EXPECT_EQ(thread_cache_capacities(), (Capacities{8192}));

        for (PooledBuffer* b : {large, small, from_pool}) release_buffer(b);
    });
}

TEST_F(BufferPoolTest, NinthReleaseGoesToThePoolOrIsFreedWhenThePoolIsFull) {
    for (const bool pool_full : {false, true}) {
        SCOPED_TRACE(pool_full ? "pool full" : "pool has room");
        pool().clear();
        pool().set_max_cached(pool_full ? 1 : 512);
        if (pool_full) pool().put(pool().take(4096));
        const std::uint32_t cached_before = pool().cached_count();

        in_fresh_thread([&] {
            std::vector<PooledBuffer*> buffers;
            for (int i = 0; i < 9; ++i) buffers.push_back(pool().take(8192));
            const std::int64_t live_before = BufferPool::live_buffers();
            for (PooledBuffer* b : buffers) release_buffer(b);

            EXPECT_EQ(thread_cache_capacities().size(), thread_cache_limit);
            EXPECT_EQ(pool().cached_count(), cached_before + (pool_full ? 0 : 1));
            EXPECT_EQ(pool().cached_count_of(8192), pool_full ? 0u : 1u);
            EXPECT_EQ(BufferPool::live_buffers(), live_before - (pool_full ? 1 : 0));
        });
    }
}

TEST_F(BufferPoolTest, TakeLooksOnlyAtTheSmallestClassThatFits) {
    // Buffers of one class come back last in, first out.
    PooledBuffer* first = pool().take(16384);
    PooledBuffer* second = pool().take(16384);
    pool().put(first);
    pool().put(second);
    EXPECT_EQ(pool().take(16384), second);
    pool().put(second);

    // No 8192 class yet: the lower bound is the 16384 class, which serves the request.
    EXPECT_EQ(pool().take(5000), second);
    pool().put(second);

    // Once an 8192 class exists but is empty, it alone is examined: a new buffer is made
    // although the 16384 class holds two.
    EXPECT_EQ(pool().take(16384), second);
    EXPECT_EQ(pool().take(16384), first);
    PooledBuffer* emptied = pool().take(8192);
    pool().put(emptied);
    ASSERT_EQ(pool().take(8192), emptied);
    pool().put(first);
    pool().put(second);
    PooledBuffer* fresh = pool().take(5000);
    EXPECT_EQ(fresh->capacity, 8192u);
    EXPECT_NE(fresh, emptied);
    EXPECT_EQ(pool().cached_count_of(16384), 2u);
    EXPECT_EQ(pool().cached_count(), 2u);
    pool().put(fresh);
    pool().put(emptied);
}

TEST_F(BufferPoolTest, CapLimitsHeldBuffersAndClearFreesThemAll) {
    const std::int64_t live_before = BufferPool::live_buffers();
    std::vector<PooledBuffer*> buffers;
    for (int i = 0; i < 5; ++i) buffers.push_back(pool().take(4096 << i));

    pool().set_max_cached(3);
    for (PooledBuffer* b : buffers) pool().put(b);
    EXPECT_EQ(pool().cached_count(), 3u);
    EXPECT_EQ(BufferPool::live_buffers(), live_before + 3);

    // Lowering the cap keeps what is held; the next put beyond it is freed.
    pool().set_max_cached(1);
    EXPECT_EQ(pool().cached_count(), 3u);
    pool().put(pool().take(1 << 20));
    EXPECT_EQ(pool().cached_count(), 3u);

    pool().clear();
    EXPECT_EQ(pool().cached_count(), 0u);
    EXPECT_EQ(BufferPool::live_buffers(), live_before);
}

TEST_F(BufferPoolTest, ClearLeavesThreadCachesServing) {
    in_fresh_thread([] {
        PooledBuffer* cached = acquire_buffer(4096);
        release_buffer(cached);
        pool().clear();
        EXPECT_EQ(acquire_buffer(100), cached);
        release_buffer(cached);
    });
}

TEST_F(BufferPoolTest, EndingThreadFreesItsCache) {
    const std::int64_t live_before = BufferPool::live_buffers();
    in_fresh_thread([&] {
        std::vector<PooledBuffer*> buffers;
        for (int i = 0; i < 12; ++i) buffers.push_back(pool().take(4096));
        for (PooledBuffer* b : buffers) release_buffer(b);
        EXPECT_EQ(BufferPool::live_buffers(), live_before + 12);
    });
    // The thread's 8 cached buffers are freed; the 4 it spilled stay in the pool.
    EXPECT_EQ(pool().cached_count(), 4u);
    EXPECT_EQ(BufferPool::live_buffers(), live_before + 4);
}

TEST_F(BufferPoolTest, BuffersMovingBetweenThreadsAreNeitherLostNorDuplicated) {
    // Threads acquire buffers together; other threads release them together, as completion
    // workers release what callers acquired. Afterwards every live buffer is in the pool.
    constexpr int threads_per_side = 4;
    constexpr int buffers_per_thread = 2000;
    const std::int64_t live_before = BufferPool::live_buffers();
    std::vector<std::vector<PooledBuffer*>> handed(threads_per_side);

    const auto run_side = [&](const std::function<void(std::vector<PooledBuffer*>&)>& work) {
        std::barrier start(threads_per_side);
        std::vector<std::thread> threads;
        for (int t = 0; t < threads_per_side; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                work(handed[t]);
            });
        }
        for (std::thread& thread : threads) thread.join();
    };
    run_side([](std::vector<PooledBuffer*>& mine) {
        for (int i = 0; i < buffers_per_thread; ++i) {
            PooledBuffer* b = acquire_buffer(static_cast<std::uint32_t>(1 + (i * 977) % 70000));
            b->data[b->capacity - 1] = static_cast<std::uint8_t>(i);
            mine.push_back(b);
            if (i % 3 == 0) {  // some buffers go back on the thread that took them
                release_buffer(mine.back());
                mine.pop_back();
            }
        }
    });
    run_side([](std::vector<PooledBuffer*>& theirs) {
        for (PooledBuffer* b : theirs) release_buffer(b);
    });

    EXPECT_EQ(BufferPool::live_buffers(), live_before + pool().cached_count());
    pool().clear();
    EXPECT_EQ(BufferPool::live_buffers(), live_before);
}

}  // namespace
}  // namespace torvane
