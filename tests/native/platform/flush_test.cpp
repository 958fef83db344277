// tests/native/platform/flush_test.cpp: FlushBuffersOverlapped on both providers: a flush
// ends with one entry of its own, failures reach the entry, refusals queue nothing.
#include <cerrno>
#include <string>

#include "platform_test_util.h"

namespace platform_test {
namespace {

using Flushes = PortTest;

struct FlushKind {
    const char* name;
    DWORD flags;
};

class FlushKinds : public PortFixture, public ::testing::WithParamInterface<std::tuple<Provider, FlushKind>> {
protected:
    Provider provider() const override { return std::get<0>(GetParam()); }
    DWORD flags() const { return std::get<1>(GetParam()).flags; }
};

// Hunts a flush that finishes on the calling thread, loses its key or OVERLAPPED, reports bytes
// or a status it did not have, or leaves the written data unreadable.
TEST_P(FlushKinds, EndsWithOneEntryAfterTheWritesItCovers) {
    std::string path = dir_.file("flushed");
    HANDLE file = open_bound(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 7);
    std::string data = pattern_bytes(0, 1 << 20);
    OVERLAPPED write_ov = at_offset(0);
    expect_started(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), nullptr, &write_ov));
    ASSERT_EQ(dequeue(1)[0].dwNumberOfBytesTransferred, data.size());

    OVERLAPPED flush_ov{};
    flush_ov.InternalHigh = 12345;
    EXPECT_FALSE(FlushBuffersOverlapped(file, flags(), &flush_ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::vector<OVERLAPPED_ENTRY> entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpCompletionKey, 7u);
    EXPECT_EQ(entries[0].lpOverlapped, &flush_ov);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 0u);
    EXPECT_EQ(flush_ov.Internal, ERROR_SUCCESS);
    EXPECT_EQ(flush_ov.InternalHigh, 0u);
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(read_whole_file(path), data);
}

// fsync(2) needs no write access: neither does the flush.
TEST_P(FlushKinds, ReadOnlyFileFlushes) {
    std::string path = dir_.file("read-only");
    write_whole_file(path, "abc");
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 1);
    OVERLAPPED ov{};
    EXPECT_FALSE(FlushBuffersOverlapped(file, flags(), &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(dequeue(1)[0].Internal, ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(file));
}

// A FIFO cannot be flushed (EINVAL): the failure comes in the entry, not from the call.
TEST_P(FlushKinds, FailureOfTheSystemCallReachesTheEntry) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE file = open_bound(fifo.path(), GENERIC_READ, OPEN_EXISTING, 3);
    OVERLAPPED ov{};
    EXPECT_FALSE(FlushBuffersOverlapped(file, flags(), &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::vector<OVERLAPPED_ENTRY> entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &ov);
    EXPECT_EQ(entries[0].Internal, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(ov.Internal, ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(CloseHandle(file));
}

INSTANTIATE_TEST_SUITE_P(Both, FlushKinds,
                         ::testing::Combine(::testing::Values(Provider::io_uring, Provider::thread_pool),
                                            ::testing::Values(FlushKind{"fsync", 0},
                                                              FlushKind{"fdatasync", FLUSH_FLAGS_FILE_DATA_ONLY})),
                         [](const auto& info) {
                             return std::string(torvane::platform::provider_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

// Hunts a refused flush that still queues an entry, or one accepted where it must be refused.
TEST_P(Flushes, RefusalsQueueNothing) {
    std::string path = dir_.file("refusals");
    HANDLE bound = open_bound(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 1);
    HANDLE unbound = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                 nullptr);
    ASSERT_NE(unbound, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    struct Refusal {
        HANDLE file;
        DWORD flags;
        OVERLAPPED* ov;
        DWORD code;
    } refusals[] = {
        {bound, 0, nullptr, ERROR_INVALID_PARAMETER},
        {bound, 0x2, &ov, ERROR_INVALID_PARAMETER},
        {unbound, 0, &ov, ERROR_INVALID_PARAMETER},
        {port_, 0, &ov, ERROR_INVALID_HANDLE},
        {INVALID_HANDLE_VALUE, 0, &ov, ERROR_INVALID_HANDLE},
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_FALSE(FlushBuffersOverlapped(refusal.file, refusal.flags, refusal.ov));
        EXPECT_EQ(GetLastError(), refusal.code);
    }
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(unbound));
    EXPECT_TRUE(CloseHandle(bound));
}

// A file whose port was closed refuses the flush as it refuses transfers.
TEST_P(Flushes, RefusedAfterThePortCloses) {
    HANDLE port = make_port(ProviderSettings{});
    HANDLE file = CreateFileW(wide(dir_.file("orphan")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_EQ(CreateIoCompletionPort(file, port, 1, 0), port);
    EXPECT_TRUE(CloseHandle(port));
    OVERLAPPED ov{};
    EXPECT_FALSE(FlushBuffersOverlapped(file, 0, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(Flushes);

}  // namespace
}  // namespace platform_test
