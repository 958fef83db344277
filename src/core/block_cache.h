// src/core/block_cache.h: fixed-size memory blocks that one thread allocates and another
// frees, reused without going back to malloc for each one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <new>
#include <vector>

#include "platform/process.h"

namespace torvane {

// Every file operation makes a record on the issuing thread, and a completion worker frees it
// a grace period later. Through malloc, hundreds of thousands of such hand-overs a second make
// both threads contend for the issuing thread's arena, and memory the worker gives back is
// trimmed and then faulted in again by the issuing thread. Here freed blocks wait in a small
// cache of the freeing thread and move to and from a shared depot in batches, so the two
// threads meet on the depot's lock once per batch rather than on every block.
//
// `Tag` tells caches apart (each has its own depot and thread caches). The depot is never
// destroyed, so blocks freed while the process exits still find it; what it holds then is
// still reachable, not leaked. A thread's cache goes back to the depot when the thread ends.
//
// The I/O buffers of buffer_pool.h have a thread cache and a shared tier too, but of another
// kind: their sizes vary, so a cache hands out the first buffer large enough rather than the
// last freed, their shared tier is sorted by capacity and bounded by configuration, and an
// ending thread frees its buffers rather than keeping them. Blocks here are all one size and
// move in batches; the two share no code because they share no policy.
template <std::size_t BlockSize, class Tag>
class BlockCache {
public:
    static constexpr std::size_t blocks_per_move = 64;                  // blocks moved per depot visit
    static constexpr std::size_t thread_max = 2 * blocks_per_move;      // blocks a thread keeps
    static constexpr std::size_t depot_max = 64 * blocks_per_move;      // blocks the depot keeps

    // A block of BlockSize bytes; throws std::bad_alloc like operator new.
    static void* allocate() {
        ThreadCache& cache = thread_cache();
        if (cache.count == 0 && !cache.gone) cache.count = depot().take(cache.blocks);
        if (cache.count == 0) return ::operator new(BlockSize);
        return cache.blocks[--cache.count];
    }

    // Takes back a block from allocate(), on any thread.
    static void deallocate(void* block) noexcept {
        if (block == nullptr) return;
        ThreadCache& cache = thread_cache();
        if (cache.gone) {
            depot().give(&block, 1);
            return;
        }
        if (cache.count == thread_max) {
            depot().give(cache.blocks + thread_max - blocks_per_move, blocks_per_move);
            cache.count -= blocks_per_move;
        }
        cache.blocks[cache.count++] = block;
    }

    // Blocks waiting in the depot (for tests).
    static std::size_t depot_size() { return depot().size(); }

private:
    class Depot {
    public:
        // Moves up to a batch of blocks into `out`; returns how many.
        std::size_t take(void** out) {
            std::lock_guard lock(mutex_);
            std::size_t count = std::min(blocks_per_move, blocks_.size());
            std::copy(blocks_.end() - static_cast<std::ptrdiff_t>(count), blocks_.end(), out);
            blocks_.resize(blocks_.size() - count);
            return count;
        }

        // Keeps what it has room for of `count` blocks and frees the rest.
        void give(void* const* blocks, std::size_t count) noexcept {
            std::size_t kept = 0;
            {
                std::lock_guard lock(mutex_);
                kept = std::min(count, depot_max - std::min(depot_max, blocks_.size()));
                // Reserved up front, so keeping blocks never allocates.
                blocks_.insert(blocks_.end(), blocks, blocks + kept);
            }
            for (std::size_t i = kept; i < count; ++i) ::operator delete(blocks[i]);
        }

        std::size_t size() {
            std::lock_guard lock(mutex_);
            return blocks_.size();
        }

        Depot() {
            blocks_.reserve(depot_max);
            // Workers free records into the depot at any moment, also while a thread forks.
            platform::hold_across_fork(mutex_);
        }

    private:
        std::mutex mutex_;
        std::vector<void*> blocks_;
    };

    struct ThreadCache {
        void* blocks[thread_max];
        std::size_t count = 0;
        bool gone = false;  // the thread is ending: blocks go straight to the depot
        ~ThreadCache() {
            depot().give(blocks, count);
            count = 0;
            gone = true;
        }
    };

    static Depot& depot() {
        static Depot* const instance = new Depot;
        return *instance;
    }

    static ThreadCache& thread_cache() {
        thread_local ThreadCache cache;
        return cache;
    }
};

}  // namespace torvane
