// tests/native/core/handle_pool_test.cpp: the handle pool's limits as they are validated
// and stored, and its bookkeeping of real handles (each one closed exactly once).
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/global_config.h"
#include "core/handle_pool.h"

namespace torvane {
namespace {

using Limits = std::pair<std::uint32_t, std::uint32_t>;

// Reads both values from one snapshot, in the order of Limits, so the pair compares directly with
// HandlePool's limits().
Limits config_limits() {
    const ConfigRecord r = GlobalConfig::instance().snapshot();
    return {r.handle_pool_max_per_key, r.handle_pool_max_total};
}

struct LimitRow {
    std::uint32_t max_per_key;
    std::uint32_t max_total;
    std::optional<std::string> error;  // nothing: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LimitRow; without it a failing row prints as raw bytes.
void PrintTo(const LimitRow& row, std::ostream* os) {
    *os << "(" << row.max_per_key << ", " << row.max_total << ")";
}

class HandlePoolLimitsTest : public testing::TestWithParam<LimitRow> {
protected:
    // The limits live in singletons that outlast a test, so they are set before and put back after
    // each row.
    void SetUp() override { set_handle_pool_limits(64, 2048); }
    void TearDown() override { set_handle_pool_limits(64, 2048); }
};

TEST_P(HandlePoolLimitsTest, PairIsStoredInBothPlacesOrInNeither) {
    const LimitRow& row = GetParam();
    // No row uses 7 and 9, and they differ from the pair of SetUp, so a refused call that stored
    // even one value shows in the last two checks.
    set_handle_pool_limits(7, 9);  // a known previous pair
    if (!row.error) {
        set_handle_pool_limits(row.max_per_key, row.max_total);
        EXPECT_EQ(HandlePool::instance().limits(), Limits(row.max_per_key, row.max_total));
        EXPECT_EQ(config_limits(), Limits(row.max_per_key, row.max_total));
        return;
    }
    try {
        set_handle_pool_limits(row.max_per_key, row.max_total);
        // FAIL returns from the test, so the checks after the try block run only once the refusal
        // was caught.
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), *row.error);
    }
    EXPECT_EQ(HandlePool::instance().limits(), Limits(7, 9));
    EXPECT_EQ(config_limits(), Limits(7, 9));
}

const std::string zero = "handle pool limits must be > 0";
// The boundary is inclusive: the rows accept 0x80000000 (2147483648) and refuse 0x80000001.
const std::string too_large = "handle pool limits are too large";

INSTANTIATE_TEST_SUITE_P(
    Pairs, HandlePoolLimitsTest,
    testing::Values(LimitRow{1, 1, {}}, LimitRow{64, 2048, {}}, LimitRow{5, 5, {}},
                    LimitRow{0x80000000u, 0x80000000u, {}},
                    LimitRow{0, 10, zero}, LimitRow{10, 0, zero},
                    // The zero test covers both values before the size test.
                    LimitRow{0, 0xFFFFFFFFu, zero},
                    LimitRow{0x80000001u, 5, too_large}, LimitRow{5, 0x80000001u, too_large},
                    LimitRow{0xFFFFFFFFu, 0xFFFFFFFFu, too_large},
                    // More per key than in total: refused before anything is stored.
                    LimitRow{100, 50, "Invalid configuration"},
                    LimitRow{0x80000000u, 1, "Invalid configuration"}));

// Counts the descriptors this process has open, to see handles really closed.
int open_descriptor_count() {
    // The count also takes in "." and ".." and the descriptor of opendir itself, so 5 open
    // descriptors give 8. Only differences between two calls mean anything. If the directory
    // cannot be opened, the result is 0.
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

class HandlePoolTest : public testing::Test {
protected:
    void SetUp() override {
        // Draining comes before the baseline is taken; a handle cached earlier would otherwise be
        // counted in it and throw off the comparison in TearDown.
        pool().drain();
        set_handle_pool_limits(64, 2048);
        descriptors_before_ = open_descriptor_count();
    }
    void TearDown() override {
        // Handles still cached are closed first, so a higher count afterwards means that one was
        // taken out or refused and never closed.
        pool().drain();
        set_handle_pool_limits(64, 2048);
        EXPECT_EQ(open_descriptor_count(), descriptors_before_) << "a handle was left open";
    }

    static HandlePool& pool() { return HandlePool::instance(); }

    // The caller owns the result until it passes it to insert. A failed open is recorded but does
    // not stop the test, and INVALID_HANDLE_VALUE is still returned.
    win::HANDLE open_handle() {
        const std::u16string path = u"/proc/self/exe";
        win::HANDLE h = win::CreateFileW(reinterpret_cast<const win::WCHAR*>(path.c_str()),
                                         win::GENERIC_READ, 7, nullptr, win::OPEN_EXISTING,
                                         win::FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(h, win::INVALID_HANDLE_VALUE) << "error " << win::GetLastError();
        return h;
    }

    // These paths serve only as labels: the handles cached under them are all opened on
    // /proc/self/exe.
    const HandleKey key_a{u"\\tmp\\a", win::GENERIC_READ, win::OPEN_EXISTING};
    const HandleKey key_b{u"\\tmp\\b", win::GENERIC_READ, win::OPEN_EXISTING};

private:
    int descriptors_before_ = 0;
};

TEST_F(HandlePoolTest, EmptyPoolGivesNothingAndDrainsQuietly) {
    EXPECT_EQ(pool().acquire(key_a), nullptr);
    pool().evict(key_a);
    pool().drain();
    EXPECT_EQ(pool().total_count(), 0);
}

TEST_F(HandlePoolTest, AcquireTakesTheNewestHandleOfItsKeyOnly) {
    win::HANDLE first = open_handle();
    win::HANDLE second = open_handle();
    win::HANDLE other = open_handle();
    pool().insert(key_a, first);
    pool().insert(key_a, second);
    pool().insert(key_b, other);
    EXPECT_EQ(pool().total_count(), 3);

    // Same text with another access is another key.
    HandleKey other_access = key_a;
    other_access.desired_access = win::GENERIC_WRITE;
    EXPECT_EQ(pool().acquire(other_access), nullptr);

    // Handles of one key come back last in, first out, and each acquire removes what it returns:
    // the count falls from 3 to 1.
    EXPECT_EQ(pool().acquire(key_a), second);
    EXPECT_EQ(pool().acquire(key_a), first);
    EXPECT_EQ(pool().acquire(key_a), nullptr);
    EXPECT_EQ(pool().total_count(), 1);
    // Acquired handles belong to the test, which must close them; the one under key_b is left to
    // the drain in TearDown.
    win::CloseHandle(first);
    win::CloseHandle(second);
}

TEST_F(HandlePoolTest, EvictClosesOneKeyAndDrainClosesTheRest) {
    const int before = open_descriptor_count();
    for (int i = 0; i < 3; ++i) pool().insert(key_a, open_handle());
    for (int i = 0; i < 2; ++i) pool().insert(key_b, open_handle());
    EXPECT_EQ(open_descriptor_count(), before + 5);

    // Closes the three handles of key_a, so two of the five descriptors remain.
    pool().evict(key_a);
    EXPECT_EQ(pool().total_count(), 2);
    EXPECT_EQ(pool().acquire(key_a), nullptr);
    EXPECT_EQ(open_descriptor_count(), before + 2);

    pool().drain();
    EXPECT_EQ(pool().total_count(), 0);
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(HandlePoolTest, HandlesBeyondTheLimitsAreClosedNotCached) {
    set_handle_pool_limits(2, 3);
    const int before = open_descriptor_count();
    for (int i = 0; i < 3; ++i) pool().insert(key_a, open_handle());  // per-key limit 2
    EXPECT_EQ(pool().total_count(), 2);
    // The first handle brings the total to 3. The second is refused by the total although key_b
    // holds only one, so of five opened handles three stay open.
    for (int i = 0; i < 2; ++i) pool().insert(key_b, open_handle());  // total limit 3
    EXPECT_EQ(pool().total_count(), 3);
    EXPECT_EQ(open_descriptor_count(), before + 3);
}

}  // namespace
}  // namespace torvane
