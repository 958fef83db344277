// src/core/batch_policy.cpp: batch threshold, wait and due time of a loop dispatcher.
#include "core/batch_policy.h"

#include <algorithm>
#include <cmath>

namespace torvane {

namespace {

constexpr std::int64_t ns_per_us = 1000;
constexpr std::int64_t ns_per_ms = 1'000'000;

}  // namespace

std::uint64_t median_of(std::span<std::uint64_t> samples) {
    if (samples.empty()) return 0;
    const std::size_t mid = samples.size() / 2;
    std::nth_element(samples.begin(), samples.begin() + mid, samples.end());
    std::uint64_t median = samples[mid];
    if (samples.size() % 2 == 0) {
        // Selection leaves the lower half in front of `mid`; its largest is the other middle value.
        const std::uint64_t lower = *std::max_element(samples.begin(), samples.begin() + mid);
        median = (median + lower) / 2;
    }
    return median;
}

BatchPolicy::BatchPolicy(std::uint32_t max_batch, std::uint32_t max_wait_ms)
    : max_batch_(max_batch), max_wait_ms_(max_wait_ms), batch_threshold_(max_batch), wait_ms_(max_wait_ms) {}

void BatchPolicy::record_arrival(std::int64_t now) {
    if (sample_count_ > 0) {
        const std::int64_t interval_us = (now - last_enqueue_at_) / ns_per_us;
        const bool out_of_range = interval_us < 0 || static_cast<std::uint64_t>(interval_us) > longest_interval_us;
        interval_samples_[sample_index_] = out_of_range ? longest_interval_us : static_cast<std::uint64_t>(interval_us);
        sample_index_ = (sample_index_ + 1) % sample_capacity;
        if (sample_count_ < sample_capacity) ++sample_count_;
    } else {
        interval_samples_[0] = first_sample_us;
        sample_index_ = 1;
        sample_count_ = 1;
    }

    last_enqueue_at_ = now;
    if (!batch_open_) {
        batch_started_at_ = now;
        batch_open_ = true;
    }

    if (++enqueues_since_adapt_ == arrivals_per_adapt) {
        enqueues_since_adapt_ = 0;
        adapt();
    }
}

void BatchPolicy::adapt() {
    if (!adaptive_ || sample_count_ < min_samples_to_adapt) return;

    // Selection reorders, so it works on a copy; the ring keeps its order for the next writes.
    std::array<std::uint64_t, sample_capacity> scratch;
    std::copy_n(interval_samples_.begin(), sample_count_, scratch.begin());
    // A median of 0 (arrivals within the same microsecond) would divide by zero below.
    const std::uint64_t median_us = std::max<std::uint64_t>(1, median_of({scratch.data(), sample_count_}));

    // How many results arrive within the target latency, to the nearest whole one.
    const long long per_target = std::llround(static_cast<double>(target_latency_us_) / static_cast<double>(median_us));
    batch_threshold_ = static_cast<std::uint32_t>(std::min<long long>(max_batch_, std::max<long long>(1, per_target)));
    wait_ms_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(max_wait_ms_, std::max<std::uint64_t>(1, median_us * 4 / 1000)));
}

// A reading taken by another thread just before the batch was stamped can be earlier than the
// stamp: such a batch is brand new, never younger than that.
std::int64_t BatchPolicy::age_ms(std::int64_t opened_at, std::int64_t now) {
    return std::max<std::int64_t>(0, (now - opened_at) / ns_per_ms);
}

std::uint32_t BatchPolicy::time_until_due(std::int64_t now) const {
    if (!batch_open_) return nothing_pending;
    return time_until_waited(batch_started_at_, now);
}

std::uint32_t BatchPolicy::time_until_waited(std::int64_t opened_at, std::int64_t now) const {
    const std::int64_t remaining = static_cast<std::int64_t>(wait_ms()) - age_ms(opened_at, now);
    if (remaining <= 0) return 0;
    if (remaining > static_cast<std::int64_t>(longest_finite_wait_ms)) return longest_finite_wait_ms;
    return static_cast<std::uint32_t>(remaining);
}

bool BatchPolicy::is_due(std::int64_t now) const {
    return batch_open_ && age_ms(batch_started_at_, now) >= static_cast<std::int64_t>(wait_ms());
}

}  // namespace torvane
