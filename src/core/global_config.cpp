// src/core/global_config.cpp: validation and locked access of the configuration store.
#include "core/global_config.h"

#include <mutex>
#include <stdexcept>

namespace torvane {

// Only the worker count may be 0, as it has an upper bound but no lower one. The two boolean
// options are not checked, since either value is acceptable.
bool is_valid(const ConfigRecord& r) {
    return r.io_worker_count <= max_io_worker_count
        && r.buffer_pool_max >= 1
        && r.buffer_size >= 1
        && r.close_timeout_ms >= 1 && r.close_timeout_ms <= max_close_timeout_ms
        && r.handle_pool_max_per_key >= 1
        && r.handle_pool_max_total >= 1
        && r.handle_pool_max_per_key <= r.handle_pool_max_total
        && r.iocp_batch_size >= 1 && r.iocp_batch_size <= max_iocp_batch_size
        && r.io_uring_queue_depth >= 1 && r.io_uring_queue_depth <= max_io_uring_queue_depth
        && r.adaptive_target_latency_us >= 1
        && r.adaptive_target_latency_us <= max_adaptive_target_latency_us;
}

GlobalConfig& GlobalConfig::instance() {
    // Deliberately never destroyed: completion workers may still read options while the
    // process exits.
    static GlobalConfig* const store = new GlobalConfig();
    return *store;
}

// The copy is made before the guard releases the lock, so all fields come from the same set().
ConfigRecord GlobalConfig::snapshot() const {
    std::shared_lock guard(lock_);
    return record_;
}

// Replaces the whole record, so a caller changing one option starts from snapshot(). Checking
// comes before locking, and a refused record leaves the stored one untouched.
void GlobalConfig::set(const ConfigRecord& record) {
    if (!is_valid(record)) {
        throw std::invalid_argument("Invalid configuration");
    }
    std::unique_lock guard(lock_);
    record_ = record;
}

// The member pointer selects the field and fixes T; the shared lock lets readers overlap while
// keeping set() out.
template <typename T>
T GlobalConfig::read(T ConfigRecord::*field) const {
    std::shared_lock guard(lock_);
    return record_.*field;
}

std::uint32_t GlobalConfig::io_worker_count() const { return read(&ConfigRecord::io_worker_count); }
// BufferPool::instance() reads this once, on creation; a later set() does not by itself move that
// pool's cap.
std::uint32_t GlobalConfig::buffer_pool_max() const { return read(&ConfigRecord::buffer_pool_max); }
std::uint32_t GlobalConfig::buffer_size() const { return read(&ConfigRecord::buffer_size); }
std::uint32_t GlobalConfig::close_timeout_ms() const { return read(&ConfigRecord::close_timeout_ms); }
// Each accessor locks separately, so a set() can fall between two calls; snapshot() keeps this
// limit and the total consistent.
std::uint32_t GlobalConfig::handle_pool_max_per_key() const {
    return read(&ConfigRecord::handle_pool_max_per_key);
}
std::uint32_t GlobalConfig::handle_pool_max_total() const {
    return read(&ConfigRecord::handle_pool_max_total);
}
std::uint32_t GlobalConfig::iocp_batch_size() const { return read(&ConfigRecord::iocp_batch_size); }
std::uint32_t GlobalConfig::io_uring_queue_depth() const {
    return read(&ConfigRecord::io_uring_queue_depth);
}
bool GlobalConfig::io_uring_sqpoll() const { return read(&ConfigRecord::io_uring_sqpoll); }
bool GlobalConfig::adaptive_batch() const { return read(&ConfigRecord::adaptive_batch); }
std::uint32_t GlobalConfig::adaptive_target_latency_us() const {
    return read(&ConfigRecord::adaptive_target_latency_us);
}

}  // namespace torvane
