// tests/native/platform/self_reaped_port_test.cpp: io_uring ports that their owner reaps: the
// descriptor that says when to look, dequeues that never wait, and transfers that wait in the
// ring for the owner's next dequeue.
#include <poll.h>

#include <thread>
#include <vector>

#include "platform/provider.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

using torvane::platform::active_provider;
using torvane::platform::configure_ports;
using torvane::platform::create_self_reaped_port;
using torvane::platform::self_reaped_port_descriptor;
using torvane::platform::self_reaped_port_holds_unsubmitted;
using torvane::platform::set_inline_limit;

bool readable(int fd, int timeout_ms) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN) != 0;
}

class SelfReapedPort : public testing::Test {
protected:
    void SetUp() override {
        if (active_provider() != Provider::io_uring) GTEST_SKIP() << "io_uring is not what runs here";
        port_ = create_self_reaped_port();
        ASSERT_NE(port_, nullptr);
        descriptor_ = self_reaped_port_descriptor(port_);
        ASSERT_GE(descriptor_, 0);
    }
    void TearDown() override {
        for (HANDLE file : files_) CloseHandle(file);
        if (port_ != nullptr) CloseHandle(port_);
        configure_ports(ProviderSettings{});
    }

    HANDLE open_bound(const std::string& path, DWORD access, ULONG_PTR key) {
        HANDLE file = CreateFileW(wide(path).c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        files_.push_back(file);
        EXPECT_EQ(CreateIoCompletionPort(file, port_, key, 0), port_);
        return file;
    }

    // Dequeues without waiting until a call returns fewer entries than asked for.
    std::vector<OVERLAPPED_ENTRY> reap() {
        std::vector<OVERLAPPED_ENTRY> taken;
        for (;;) {
            OVERLAPPED_ENTRY entries[8];
            ULONG removed = 0;
            BOOL got = GetQueuedCompletionStatusEx(port_, entries, 8, &removed, 0, FALSE);
            EXPECT_EQ(got != FALSE, removed > 0);
            if (!got) {
                EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
            }
            taken.insert(taken.end(), entries, entries + removed);
            if (removed < 8) return taken;
        }
    }

    TempDir dir_;
    HANDLE port_ = nullptr;
    int descriptor_ = -1;
    std::vector<HANDLE> files_;
};

// Hunts a descriptor that stays quiet when a completion or a posted entry waits (the owner
// would sleep past it), one that stays readable after everything was taken (the owner would
// spin), and a dequeue that waits.
TEST_F(SelfReapedPort, DescriptorIsReadableExactlyWhileEntriesWait) {
    const std::string path = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    HANDLE file = open_bound(path, GENERIC_READ, 7);
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    char buffer[5] = {};
    OVERLAPPED ov{};
    ASSERT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(readable(descriptor_, 50));
    EXPECT_TRUE(reap().empty());

    ASSERT_EQ(::write(writer, "hello", 5), 5);
    ASSERT_TRUE(readable(descriptor_, 5000));
    std::vector<OVERLAPPED_ENTRY> taken = reap();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].lpCompletionKey, 7u);
    EXPECT_EQ(taken[0].lpOverlapped, &ov);
    EXPECT_EQ(taken[0].dwNumberOfBytesTransferred, 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_FALSE(readable(descriptor_, 0));

    // An entry another thread queues (posted, or a request cancelled before the kernel had it)
    // wakes the owner through the ring.
    std::thread poster([&] { EXPECT_TRUE(PostQueuedCompletionStatus(port_, 3, 9, nullptr)); });
    poster.join();
    ASSERT_TRUE(readable(descriptor_, 5000));
    taken = reap();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].lpCompletionKey, 9u);
    EXPECT_FALSE(readable(descriptor_, 0));
    ::close(writer);
}

// Hunts transfers lost past the ring's depth or left waiting in the submission queue with
// nothing to submit them, and data put where another transfer's should be.
TEST_F(SelfReapedPort, TransfersPastTheRingsDepthAllEndOnce) {
    CloseHandle(port_);
    ProviderSettings small;
    small.io_uring_queue_depth = 4;
    configure_ports(small);
    port_ = create_self_reaped_port();
    ASSERT_NE(port_, nullptr);
    descriptor_ = self_reaped_port_descriptor(port_);

    constexpr int count = 200;
    constexpr DWORD block = 512;
    std::string content(count * block, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / block);
    const std::string path = dir_.file("data");
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, 1);
    set_inline_limit(file, 0);  // every read goes to the ring

    std::vector<std::vector<char>> buffers(count, std::vector<char>(block));
    std::vector<OVERLAPPED> ovs(count);
    bool waited_for_submission = false;
    for (int k = 0; k < count; ++k) {
        const std::uint64_t offset = static_cast<std::uint64_t>(count - 1 - k) * block;
        ovs[k].Offset = static_cast<DWORD>(offset);
        ASSERT_FALSE(ReadFile(file, buffers[k].data(), block, nullptr, &ovs[k]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        waited_for_submission = waited_for_submission || self_reaped_port_holds_unsubmitted(port_);
    }
    EXPECT_TRUE(waited_for_submission);

    std::vector<int> ended(count, 0);
    int seen = 0;
    while (seen < count) {
        // A dequeue submits what waits; a completion makes the descriptor readable.
        for (const OVERLAPPED_ENTRY& entry : reap()) {
            const auto k = static_cast<int>(static_cast<OVERLAPPED*>(entry.lpOverlapped) - ovs.data());
            ASSERT_GE(k, 0);
            ASSERT_LT(k, count);
            EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
            EXPECT_EQ(entry.dwNumberOfBytesTransferred, block);
            const std::size_t offset = static_cast<std::size_t>(count - 1 - k) * block;
            EXPECT_EQ(std::string(buffers[k].data(), block), content.substr(offset, block)) << k;
            ++ended[k];
            ++seen;
        }
        if (seen < count) {
            ASSERT_TRUE(readable(descriptor_, 5000)) << seen << " of " << count << " ended";
        }
    }
    EXPECT_EQ(std::count(ended.begin(), ended.end(), 1), count);
    EXPECT_FALSE(self_reaped_port_holds_unsubmitted(port_));
}

TEST(SelfReapedPorts, OnlyOnIoUring) {
    HANDLE port = create_self_reaped_port();
    if (active_provider() == Provider::io_uring) {
        ASSERT_NE(port, nullptr);
        CloseHandle(port);
    } else {
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    }
    HANDLE ordinary = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(ordinary, nullptr);
    EXPECT_EQ(self_reaped_port_descriptor(ordinary), -1);
    EXPECT_FALSE(self_reaped_port_holds_unsubmitted(ordinary));
    CloseHandle(ordinary);
}

}  // namespace
}  // namespace platform_test
