// tests/native/core/retire_list_test.cpp: grace period, sweep threshold and order of the retire list.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "core/retire_list.h"

namespace torvane {
namespace {

constexpr std::int64_t ns_per_ms = 1'000'000;
constexpr std::int64_t grace_ns = 1000 * ns_per_ms;  // stated here, not read from the list, to pin it
constexpr std::int64_t clock_origin = 42 * 1'000'000'000LL;  // any clock origin: only differences matter

// Heap records, so that a reclaim run twice or never shows up under the sanitizers.
struct Record {
    int id;
    std::int64_t retired_at;
};

// Reclaims by freeing, and remembers the order of reclamation.
struct Reclaimer {
    std::vector<int> reclaimed;
    auto action() {
        return [this](Record* record) noexcept {
            reclaimed.push_back(record->id);
            delete record;
        };
    }
};

struct AgeCase {
    std::int64_t age_ns;
    bool reclaimed;
};

std::ostream& operator<<(std::ostream& os, const AgeCase& c) {
    return os << "age " << c.age_ns << " ns -> " << (c.reclaimed ? "reclaimed" : "kept");
}

class RetireListAgeTest : public testing::TestWithParam<AgeCase> {};

// Hunts an off-by-one at the grace boundary: a record still in its grace period must survive.
TEST_P(RetireListAgeTest, SweepReclaimsRecordsRetiredAtLeastOneSecondAgo) {
    RetireList<Record> list;
    Reclaimer reclaimer;
    list.retire(new Record{1, clock_origin}, clock_origin, reclaimer.action());

    const std::size_t count = list.sweep(clock_origin + GetParam().age_ns, reclaimer.action());
    EXPECT_EQ(count, GetParam().reclaimed ? 1u : 0u) << GetParam();
    EXPECT_EQ(list.size(), GetParam().reclaimed ? 0u : 1u) << GetParam();

    list.reclaim_all(reclaimer.action());
    EXPECT_EQ(reclaimer.reclaimed, std::vector<int>{1}) << "reclaimed exactly once";
}

INSTANTIATE_TEST_SUITE_P(Ages, RetireListAgeTest,
                         testing::Values(AgeCase{0, false}, AgeCase{999'999'000, false},
                                         AgeCase{grace_ns - 1, false}, AgeCase{grace_ns, true},
                                         AgeCase{grace_ns + 1, true}, AgeCase{3600 * grace_ns, true}));

class RetireListThresholdTest : public testing::TestWithParam<std::size_t> {};

// Hunts a threshold sweep that fires one entry early or late. The first records are old by the
// time the last is retired, so whether a sweep ran shows in what is left.
TEST_P(RetireListThresholdTest, RetireSweepsWhenTheListReaches256) {
    const std::size_t entries = GetParam();
    RetireList<Record> list;
    Reclaimer reclaimer;
    for (std::size_t i = 0; i + 1 < entries; ++i) {
        list.retire(new Record{static_cast<int>(i), clock_origin}, clock_origin, reclaimer.action());
    }
    ASSERT_TRUE(reclaimer.reclaimed.empty());

    list.retire(new Record{-1, clock_origin + grace_ns}, clock_origin + grace_ns, reclaimer.action());
    const bool swept = entries >= 256;
    EXPECT_EQ(reclaimer.reclaimed.size(), swept ? entries - 1 : 0u) << entries << " entries";
    EXPECT_EQ(list.size(), swept ? 1u : entries) << entries << " entries";

    list.reclaim_all(reclaimer.action());
    EXPECT_EQ(reclaimer.reclaimed.size(), entries);
}

INSTANTIATE_TEST_SUITE_P(Entries, RetireListThresholdTest, testing::Values(1u, 254u, 255u, 256u, 300u));

// Hunts a sweep that reclaims a record still in its grace period, skips a due one, or reorders
// the survivors: records retired over time are reclaimed exactly as they come of age.
TEST(RetireList, SweepReclaimsTheDueOldestAndKeepsSurvivorsInOrder) {
    RetireList<Record> list;
    Reclaimer reclaimer;
    const std::int64_t stamps[] = {clock_origin, clock_origin, clock_origin + 100 * ns_per_ms, clock_origin + 100 * ns_per_ms, clock_origin + 900 * ns_per_ms};
    for (int id = 0; id < 5; ++id) list.retire(new Record{id, stamps[id]}, stamps[id], reclaimer.action());

    EXPECT_EQ(list.sweep(clock_origin + grace_ns - 1, reclaimer.action()), 0u);
    EXPECT_EQ(list.sweep(clock_origin + grace_ns, reclaimer.action()), 2u);
    EXPECT_EQ(reclaimer.reclaimed, (std::vector<int>{0, 1}));
    ASSERT_EQ(list.size(), 3u);

    EXPECT_EQ(list.sweep(clock_origin + grace_ns + 100 * ns_per_ms - 1, reclaimer.action()), 0u);
    EXPECT_EQ(list.sweep(clock_origin + grace_ns + 100 * ns_per_ms, reclaimer.action()), 2u);
    EXPECT_EQ(list.sweep(clock_origin + 900 * ns_per_ms + grace_ns, reclaimer.action()), 1u);
    EXPECT_EQ(reclaimer.reclaimed, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(list.empty());
}

// Hunts a push that sweeps past the threshold (the caller sweeps when it chooses).
TEST(RetireList, PushNeverReclaims) {
    RetireList<Record> list;
    Reclaimer reclaimer;
    for (int id = 0; id < 300; ++id) list.push(new Record{id, clock_origin}, clock_origin);
    EXPECT_TRUE(reclaimer.reclaimed.empty());
    EXPECT_EQ(list.size(), 300u);
    list.reclaim_all(reclaimer.action());
    EXPECT_EQ(reclaimer.reclaimed.size(), 300u);
}

// Hunts records reclaimed twice, never, or before their grace period over a long run of
// retires and sweeps, as a worker produces them, ending with the worker's final reclaim_all.
TEST(RetireList, EveryRecordIsReclaimedOnceAndNeverEarly) {
    RetireList<Record> list;
    std::map<int, int> times_reclaimed;
    std::int64_t now = clock_origin;
    bool final_reclaim = false;
    auto reclaim = [&](Record* record) noexcept {
        ++times_reclaimed[record->id];
        if (!final_reclaim) {
            EXPECT_GE(now - record->retired_at, grace_ns) << "record " << record->id;
        }
        delete record;
    };

    constexpr int record_count = 5000;
    for (int id = 0; id < record_count; ++id) {
        now += 1 * ns_per_ms;  // a thousand completions a second keeps the list above the threshold
        list.retire(new Record{id, now}, now, reclaim);
        if (id % 50 == 0) list.sweep(now, reclaim);  // the sweep after each batch
        ASSERT_LE(list.size(), 1001u) << "after record " << id;
    }
    EXPECT_GE(list.size(), 999u);

    final_reclaim = true;
    list.reclaim_all(reclaim);
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(times_reclaimed.size(), static_cast<std::size_t>(record_count));
    for (const auto& [id, times] : times_reclaimed) ASSERT_EQ(times, 1) << "record " << id;

    EXPECT_EQ(list.sweep(now + 10 * grace_ns, reclaim), 0u) << "reclaim_all leaves nothing behind";
}

}  // namespace
}  // namespace torvane
