// tests/native/core/block_cache_test.cpp: reuse of blocks, hand-over between threads, bounds
// of the depot and thread ends.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/block_cache.h"

namespace torvane {
namespace {

constexpr std::size_t block_size = 200;

// Each test has caches of its own, so none sees another's blocks.
template <int N>
struct Tag {};

// Hunts blocks that are not reused once freed (the cache would only add work to malloc).
TEST(BlockCache, FreedBlocksComeBackOnTheSameThread) {
    using Cache = BlockCache<block_size, Tag<1>>;
    std::vector<void*> first;
    for (int i = 0; i < 50; ++i) first.push_back(Cache::allocate());
    for (void* block : first) Cache::deallocate(block);
    std::set<void*> again;
    for (int i = 0; i < 50; ++i) again.insert(Cache::allocate());
    EXPECT_EQ(again, std::set<void*>(first.begin(), first.end()));
    for (void* block : again) Cache::deallocate(block);
}

// Hunts corruption or loss when one thread allocates and another frees, as the issuing thread
// and a completion worker do: every block carries its own stamp until it is freed, and the
// depot never grows past its bound however many blocks pass.
TEST(BlockCache, BlocksMadeOnOneThreadAndFreedOnAnother) {
    using Cache = BlockCache<block_size, Tag<2>>;
    constexpr std::uint64_t block_count = 200000;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<void*> handed;
    bool finished = false;
    std::uint64_t bad_stamps = 0;

    std::thread consumer([&] {
        std::uint64_t expected = 0;
        for (;;) {
            std::unique_lock lock(mutex);
            ready.wait(lock, [&] { return !handed.empty() || finished; });
            if (handed.empty()) break;
            void* block = handed.front();
            handed.pop_front();
            lock.unlock();
            std::uint64_t stamp = 0;
            std::memcpy(&stamp, static_cast<char*>(block) + block_size - sizeof stamp, sizeof stamp);
            if (stamp != expected++) ++bad_stamps;
            Cache::deallocate(block);
        }
    });
    std::size_t largest_depot = 0;
    for (std::uint64_t i = 0; i < block_count; ++i) {
        void* block = Cache::allocate();
        std::memset(block, 0xab, block_size);
        std::memcpy(static_cast<char*>(block) + block_size - sizeof i, &i, sizeof i);
        {
            std::lock_guard lock(mutex);
            handed.push_back(block);
        }
        ready.notify_one();
        if (i % 4096 == 0) largest_depot = std::max(largest_depot, Cache::depot_size());
    }
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    ready.notify_one();
    consumer.join();
    EXPECT_EQ(bad_stamps, 0u);
    EXPECT_LE(largest_depot, Cache::depot_max);
    // The consumer's own cache went back to the depot when it ended.
    EXPECT_GT(Cache::depot_size(), 0u);
    EXPECT_LE(Cache::depot_size(), Cache::depot_max);
}

// Hunts blocks stranded in the cache of a thread that ended: another thread must get them.
TEST(BlockCache, AnEndingThreadLeavesItsBlocksToOthers) {
    using Cache = BlockCache<block_size, Tag<3>>;
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(Cache::allocate());
    std::thread([&] {
        for (void* block : blocks) Cache::deallocate(block);
    }).join();
    EXPECT_EQ(Cache::depot_size(), blocks.size());
    std::set<void*> again;
    for (std::size_t i = 0; i < blocks.size(); ++i) again.insert(Cache::allocate());
    EXPECT_EQ(again, std::set<void*>(blocks.begin(), blocks.end()));
    for (void* block : again) Cache::deallocate(block);
}

}  // namespace
}  // namespace torvane
