// src/core/global_config.h: the process-wide store of tunable options.
#pragma once

#include <cstdint>
#include <shared_mutex>

namespace torvane {

// Every tunable option with its default. The store only ever holds a record that passes
// is_valid(); objects copy the options they need when they are created.
struct ConfigRecord {
    std::uint32_t io_worker_count = 0;  // 0 = automatic; 0 to 128
    std::uint32_t buffer_pool_max = 512;
    std::uint32_t buffer_size = 65536;
    std::uint32_t close_timeout_ms = 4000;  // 1 to 30000
    std::uint32_t handle_pool_max_per_key = 64;  // not above handle_pool_max_total
    std::uint32_t handle_pool_max_total = 2048;
    std::uint32_t iocp_batch_size = 64;  // 1 to 256
    std::uint32_t io_uring_queue_depth = 256;  // 1 to 4096
    bool io_uring_sqpoll = false;
    bool adaptive_batch = true;
    std::uint32_t adaptive_target_latency_us = 1000;  // 1 to 10000

    bool operator==(const ConfigRecord&) const = default;
};

// Upper bounds shared by the store's validation and the range checks of configure().
inline constexpr std::uint32_t max_io_worker_count = 128;
inline constexpr std::uint32_t max_close_timeout_ms = 30000;
inline constexpr std::uint32_t max_iocp_batch_size = 256;
inline constexpr std::uint32_t max_io_uring_queue_depth = 4096;
inline constexpr std::uint32_t max_adaptive_target_latency_us = 10000;

// True when every option is within its range and the per-key handle limit does not exceed
// the total one.
bool is_valid(const ConfigRecord& record);

// The configuration store: created with the defaults on first use, never destroyed, so
// threads still running at process exit can read it safely.
// Locking: a reader/writer lock held only while the record is copied in or out. Getters and
// snapshot() from any thread; set() typically from Python threads.
class GlobalConfig {
public:
    static GlobalConfig& instance();

    ConfigRecord snapshot() const;

    // Stores `record` whole, or throws std::invalid_argument("Invalid configuration") and
    // stores nothing when it fails is_valid().
    void set(const ConfigRecord& record);

    std::uint32_t io_worker_count() const;
    std::uint32_t buffer_pool_max() const;
    std::uint32_t buffer_size() const;
    std::uint32_t close_timeout_ms() const;
    std::uint32_t handle_pool_max_per_key() const;
    std::uint32_t handle_pool_max_total() const;
    std::uint32_t iocp_batch_size() const;
    std::uint32_t io_uring_queue_depth() const;
    bool io_uring_sqpoll() const;
    bool adaptive_batch() const;
    std::uint32_t adaptive_target_latency_us() const;

private:
    GlobalConfig() = default;

    template <typename T>
    T read(T ConfigRecord::*field) const;

    mutable std::shared_mutex lock_;
    ConfigRecord record_;
};

}  // namespace torvane
