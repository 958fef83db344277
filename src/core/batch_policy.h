// src/core/batch_policy.h: when a loop dispatcher's batch is full or due, adapted to the arrival rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace torvane {

// The median of `samples`, which it reorders: the middle value, or for an even count the mean
// of the two middle values, truncated. 0 for an empty span.
std::uint64_t median_of(std::span<std::uint64_t> samples);

// The batching arithmetic of one loop dispatcher. A batch is handed to the loop when it holds
// `threshold()` results or when its first result has waited `wait_ms()`. In adaptive mode both
// follow the median interval between arrivals: the threshold is how many results arrive within
// the target latency, the wait four median intervals, each capped by its configured maximum.
//
// No clock, no Python, no lock: the caller passes "now" in nanoseconds of the monotonic clock
// and serialises every call (the dispatcher holds its mutex around each).
class BatchPolicy {
public:
    // time_until_due() when no batch is open: wait without a timeout.
    static constexpr std::uint32_t nothing_pending = 0xFFFFFFFF;
    // The longest finite time_until_due(), so that a finite wait is never mistaken for none.
    static constexpr std::uint32_t longest_finite_wait_ms = 0xFFFFFFFE;
    static constexpr std::size_t sample_capacity = 128;
    // adapt() runs on every this-many-th arrival.
    static constexpr std::uint32_t arrivals_per_adapt = 16;
    static constexpr std::uint32_t min_samples_to_adapt = 4;
    // The first arrival has no predecessor to measure from; it counts as one per millisecond.
    static constexpr std::uint64_t first_sample_us = 1000;
    // Intervals above a second (and the negative ones of racing clock reads) count as a second.
    static constexpr std::uint64_t longest_interval_us = 1'000'000;

    // `max_batch` bounds the threshold and `max_wait_ms` the wait; adaptive mode starts on
    // with a target latency of 1000 µs, the configuration's defaults.
    BatchPolicy(std::uint32_t max_batch, std::uint32_t max_wait_ms);

    void set_adaptive(bool adaptive) { adaptive_ = adaptive; }
    void set_target_latency_us(std::uint32_t us) { target_latency_us_ = us; }

    // One result arrived at `now`: records the interval since the previous arrival, opens a
    // batch stamped `now` unless one is open, and on every 16th arrival runs adapt().
    void record_arrival(std::int64_t now);

    // A drain took the batch; the next arrival opens a new one.
    void close_batch() { batch_open_ = false; }

    bool batch_open() const { return batch_open_; }
    // The threshold and wait in force: the adapted ones in adaptive mode, else the maxima.
    std::uint32_t threshold() const { return adaptive_ ? batch_threshold_ : max_batch_; }
    std::uint32_t wait_ms() const { return adaptive_ ? wait_ms_ : max_wait_ms_; }

    // Milliseconds until the open batch has waited wait_ms(): 0 once it has, never more than
    // longest_finite_wait_ms; nothing_pending when no batch is open.
    std::uint32_t time_until_due(std::int64_t now) const;
    // Milliseconds until a batch opened at `opened_at` has waited wait_ms(): 0 once it has,
    // never more than longest_finite_wait_ms.
    std::uint32_t time_until_waited(std::int64_t opened_at, std::int64_t now) const;
    // A batch is open and has waited at least wait_ms().
    bool is_due(std::int64_t now) const;

    // Derives the adaptive threshold and wait from the median of the recorded intervals.
    // Changes nothing unless adaptive mode is on and at least 4 intervals are recorded.
    void adapt();

    // The recorded intervals in microseconds, in ring order (the most recent 128 at most).
    std::span<const std::uint64_t> samples() const { return {interval_samples_.data(), sample_count_}; }

private:
    // Whole milliseconds since `opened_at`, truncated toward zero.
    static std::int64_t age_ms(std::int64_t opened_at, std::int64_t now);

    std::int64_t batch_started_at_ = 0;
    std::int64_t last_enqueue_at_ = 0;
    bool batch_open_ = false;
    std::uint32_t max_batch_;
    std::uint32_t max_wait_ms_;
    bool adaptive_ = true;
    std::uint32_t target_latency_us_ = 1000;
    std::uint32_t batch_threshold_;
    std::uint32_t wait_ms_;
    std::array<std::uint64_t, sample_capacity> interval_samples_{};
    std::uint32_t sample_index_ = 0;
    std::uint32_t sample_count_ = 0;
    std::uint32_t enqueues_since_adapt_ = 0;
};

}  // namespace torvane
