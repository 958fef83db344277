// tests/native/core/batch_policy_test.cpp: batch threshold, wait and due time, driven by a fake clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/batch_policy.h"

namespace torvane {
namespace {

constexpr std::int64_t ns_per_us = 1000;
constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::int64_t ns_per_second = 1'000'000'000;
constexpr std::int64_t clock_origin = 7 * ns_per_second;  // any clock origin: only differences matter

// Records `count` arrivals `interval_us` apart, starting at `start`; returns the last time.
std::int64_t arrive(BatchPolicy& policy, int count, std::int64_t interval_us, std::int64_t start = clock_origin) {
    std::int64_t now = start;
    for (int i = 0; i < count; ++i) {
        if (i > 0) now += interval_us * ns_per_us;
        policy.record_arrival(now);
    }
    return now;
}

// ---- median --------------------------------------------------------------------------------

struct MedianCase {
    std::vector<std::uint64_t> samples;
    std::uint64_t median;
};

std::ostream& operator<<(std::ostream& os, const MedianCase& c) {
    os << "{";
    for (std::uint64_t s : c.samples) os << s << " ";
    return os << "} -> " << c.median;
}

class MedianTest : public testing::TestWithParam<MedianCase> {};

// Hunts a wrong middle for even counts (must be the truncated mean of the two middle values).
TEST_P(MedianTest, MiddleValueOrMeanOfTheTwoMiddleOnes) {
    std::vector<std::uint64_t> samples = GetParam().samples;
    EXPECT_EQ(median_of(samples), GetParam().median) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Samples, MedianTest,
                         testing::Values(MedianCase{{}, 0}, MedianCase{{5}, 5}, MedianCase{{1, 2}, 1},
                                         MedianCase{{6, 1, 3, 2}, 2}, MedianCase{{1, 2, 3, 6}, 2},
                                         MedianCase{{3, 1, 2}, 2}, MedianCase{{9, 9, 1, 100, 3}, 9},
                                         MedianCase{{4, 4, 4, 4}, 4}, MedianCase{{1, 1000, 1000, 1}, 500},
                                         MedianCase{{0, 0, 1, 0}, 0}));

// ---- adaptation ----------------------------------------------------------------------------

struct AdaptCase {
    std::uint32_t target_latency_us;
    std::uint32_t max_batch;
    std::int64_t interval_us;  // between arrivals; with the first sample of 1000 µs it is the median
    std::uint32_t threshold;
    std::uint32_t wait_ms;
};

std::ostream& operator<<(std::ostream& os, const AdaptCase& c) {
    return os << "target " << c.target_latency_us << " us, max_batch " << c.max_batch << ", median "
              << c.interval_us << " us -> threshold " << c.threshold << ", wait " << c.wait_ms << " ms";
}

class AdaptTest : public testing::TestWithParam<AdaptCase> {};

// Hunts wrong clamping and rounding of the threshold and wait derived from the arrival rate,
// and an adaptation that fires before the 16th arrival.
TEST_P(AdaptTest, SixteenthArrivalDerivesThresholdAndWaitFromMedianInterval) {
    const AdaptCase& c = GetParam();
    BatchPolicy policy(c.max_batch, 5);
    policy.set_target_latency_us(c.target_latency_us);

    const std::int64_t last = arrive(policy, 15, c.interval_us);
    EXPECT_EQ(policy.threshold(), c.max_batch) << c << " (adapted before the 16th arrival)";
    EXPECT_EQ(policy.wait_ms(), 5u) << c << " (adapted before the 16th arrival)";

    policy.record_arrival(last + c.interval_us * ns_per_us);
    EXPECT_EQ(policy.threshold(), c.threshold) << c;
    EXPECT_EQ(policy.wait_ms(), c.wait_ms) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Medians, AdaptTest,
    testing::Values(AdaptCase{1000, 64, 10, 64, 1},     // 100 clamped to max_batch, 0 ms raised to 1
                    AdaptCase{1000, 256, 10, 100, 1},   // the same rate under a larger maximum
                    AdaptCase{1000, 64, 500, 2, 2},     //
                    AdaptCase{1000, 64, 1000, 1, 4},    //
                    AdaptCase{1000, 64, 2000, 1, 5},    // 0.5 rounds away from zero; 8 ms clamped
                    AdaptCase{1000, 64, 3000, 1, 5},    // 0.33 rounds to 0, raised to 1
                    AdaptCase{1000, 64, 400, 3, 1},     // 2.5 rounds away from zero
                    AdaptCase{3000, 64, 2000, 2, 5},    // 1.5 rounds away from zero
                    AdaptCase{1000, 64, 0, 64, 1},      // median 0 counts as 1 µs
                    AdaptCase{10000, 64, 300, 33, 1},   // 33.3 rounds down
                    AdaptCase{1000, 64, 2000000, 1, 5}  // intervals above a second count as a second
                    ));

// Hunts an adaptation computed from too few samples to mean anything.
TEST(BatchPolicy, AdaptNeedsFourSamples) {
    BatchPolicy policy(64, 5);
    arrive(policy, 3, 500);
    policy.adapt();
    EXPECT_EQ(policy.threshold(), 64u);
    EXPECT_EQ(policy.wait_ms(), 5u);

    policy.record_arrival(clock_origin + 2 * 500 * ns_per_us + 500 * ns_per_us);  // samples 1000, 500, 500, 500
    policy.adapt();
    EXPECT_EQ(policy.threshold(), 2u);
    EXPECT_EQ(policy.wait_ms(), 2u);
}

// Hunts adaptive values leaking into fixed mode, and an adapt counter that stops while it is off.
TEST(BatchPolicy, FixedModeUsesTheMaximaAndKeepsCounting) {
    BatchPolicy policy(64, 5);
    policy.set_adaptive(false);
    std::int64_t now = arrive(policy, 16, 500);
    EXPECT_EQ(policy.threshold(), 64u);
    EXPECT_EQ(policy.wait_ms(), 5u);
    EXPECT_EQ(policy.samples().size(), 16u) << "samples are recorded in fixed mode too";

    // Back in adaptive mode, the next adaptation is the 32nd arrival: the count wrapped at 16.
    policy.set_adaptive(true);
    policy.adapt();  // nothing was adapted while fixed; an explicit adapt shows the rate is known
    EXPECT_EQ(policy.threshold(), 2u);

    BatchPolicy counting(64, 5);
    counting.set_adaptive(false);
    now = arrive(counting, 16, 500);
    counting.set_adaptive(true);
    now = arrive(counting, 15, 500, now + 500 * ns_per_us);
    EXPECT_EQ(counting.threshold(), 64u) << "adapted before the 32nd arrival";
    counting.record_arrival(now + 500 * ns_per_us);
    EXPECT_EQ(counting.threshold(), 2u);
    EXPECT_EQ(counting.wait_ms(), 2u);

    // Switching back to fixed mode restores the maxima without forgetting the adapted values.
    counting.set_adaptive(false);
    EXPECT_EQ(counting.threshold(), 64u);
    EXPECT_EQ(counting.wait_ms(), 5u);
}

// ---- interval samples ----------------------------------------------------------------------

struct IntervalCase {
    std::int64_t gap_ns;
    std::uint64_t sample_us;
};

std::ostream& operator<<(std::ostream& os, const IntervalCase& c) {
    return os << "gap " << c.gap_ns << " ns -> " << c.sample_us << " us";
}

class IntervalTest : public testing::TestWithParam<IntervalCase> {};

// Hunts mis-scaled, sign-mangled or unbounded interval samples.
TEST_P(IntervalTest, SecondArrivalRecordsTheGapInWholeMicroseconds) {
    BatchPolicy policy(64, 5);
    policy.record_arrival(clock_origin);
    policy.record_arrival(clock_origin + GetParam().gap_ns);
    ASSERT_EQ(policy.samples().size(), 2u);
    EXPECT_EQ(policy.samples()[0], 1000u) << "the first arrival counts as 1000 us";
    EXPECT_EQ(policy.samples()[1], GetParam().sample_us) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Gaps, IntervalTest,
                         testing::Values(IntervalCase{2500, 2}, IntervalCase{999, 0}, IntervalCase{0, 0},
                                         IntervalCase{-999, 0},  // truncates toward zero
                                         IntervalCase{-1000, 1'000'000},
                                         IntervalCase{ns_per_second, 1'000'000},
                                         IntervalCase{ns_per_second + 999, 1'000'000},
                                         IntervalCase{ns_per_second + ns_per_us, 1'000'000},
                                         IntervalCase{3600 * ns_per_second, 1'000'000}));

// Hunts a first sample taken from the clock, and a ring that grows or overwrites the wrong slot.
TEST(BatchPolicy, FirstSampleIsFixedAndTheRingKeepsTheLatest128) {
    BatchPolicy policy(64, 5);
    policy.record_arrival(123 * ns_per_second);
    ASSERT_EQ(policy.samples().size(), 1u);
    EXPECT_EQ(policy.samples()[0], 1000u);

    std::int64_t now = 123 * ns_per_second;
    for (std::uint64_t i = 1; i < 128; ++i) policy.record_arrival(now += static_cast<std::int64_t>(i) * ns_per_us);
    ASSERT_EQ(policy.samples().size(), 128u);
    EXPECT_EQ(policy.samples()[0], 1000u);
    EXPECT_EQ(policy.samples()[127], 127u);

    policy.record_arrival(now += 7777 * ns_per_us);  // the 129th sample takes the oldest slot
    ASSERT_EQ(policy.samples().size(), 128u);
    EXPECT_EQ(policy.samples()[0], 7777u);
    EXPECT_EQ(policy.samples()[1], 1u);
}

// ---- due time ------------------------------------------------------------------------------

// Hunts a due time measured from the wrong arrival, or one that escapes its bounds.
TEST(BatchPolicy, TimeUntilDueCountsFromTheFirstArrivalOfTheBatch) {
    BatchPolicy policy(64, 5);
    EXPECT_EQ(policy.time_until_due(clock_origin), BatchPolicy::nothing_pending);
    EXPECT_FALSE(policy.is_due(clock_origin + ns_per_second));

    policy.record_arrival(clock_origin);
    policy.record_arrival(clock_origin + 3 * ns_per_ms);  // joins the batch; does not restart its clock

    struct Probe {
        std::int64_t at;
        std::uint32_t until_due;
        bool due;
    };
    for (const Probe& p : {Probe{0, 5, false}, Probe{999'999, 5, false}, Probe{ns_per_ms, 4, false},
                           Probe{5 * ns_per_ms - 1, 1, false}, Probe{5 * ns_per_ms, 0, true}, Probe{6 * ns_per_ms, 0, true},
                           Probe{3600 * ns_per_second, 0, true},
                           // A reading from before the stamp (another thread's clock read
                           // racing the first arrival) never pushes the due time past the wait.
                           Probe{-2 * ns_per_ms, 5, false}}) {
        EXPECT_EQ(policy.time_until_due(clock_origin + p.at), p.until_due) << "at +" << p.at << " ns";
        EXPECT_EQ(policy.is_due(clock_origin + p.at), p.due) << "at +" << p.at << " ns";
    }

    policy.close_batch();
    EXPECT_EQ(policy.time_until_due(clock_origin + 6 * ns_per_ms), BatchPolicy::nothing_pending);
    EXPECT_FALSE(policy.is_due(clock_origin + 6 * ns_per_ms));

    policy.record_arrival(clock_origin + 10 * ns_per_ms);  // a new batch, stamped by its own first arrival
    EXPECT_EQ(policy.time_until_due(clock_origin + 12 * ns_per_ms), 3u);
}

// Hunts a pending batch reported as "nothing pending" when the wait is at the top of its range.
TEST(BatchPolicy, LongestFiniteDueTimeIsBelowNothingPending) {
    BatchPolicy policy(64, 0xFFFFFFFF);
    policy.set_adaptive(false);
    policy.record_arrival(clock_origin);
    EXPECT_EQ(policy.time_until_due(clock_origin), BatchPolicy::longest_finite_wait_ms);
    EXPECT_EQ(policy.time_until_due(clock_origin + ns_per_ms), BatchPolicy::longest_finite_wait_ms);
    EXPECT_EQ(policy.time_until_due(clock_origin + 2 * ns_per_ms), BatchPolicy::longest_finite_wait_ms - 1);
    EXPECT_FALSE(policy.is_due(clock_origin + 3600 * ns_per_second));
}

// Hunts a due time that uses the maximum wait after the rate has shortened it.
TEST(BatchPolicy, AdaptedWaitShortensTheDueTime) {
    BatchPolicy policy(64, 5);
    const std::int64_t last = arrive(policy, 16, 10);  // wait adapts to 1 ms
    ASSERT_EQ(policy.wait_ms(), 1u);
    EXPECT_EQ(policy.time_until_due(clock_origin), 1u);
    EXPECT_EQ(policy.time_until_due(last), 1u);  // 150 us after the batch opened
    EXPECT_EQ(policy.time_until_due(clock_origin + ns_per_ms), 0u);
    EXPECT_TRUE(policy.is_due(clock_origin + ns_per_ms));
}

}  // namespace
}  // namespace torvane
