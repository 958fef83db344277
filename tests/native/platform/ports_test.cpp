// tests/native/platform/ports_test.cpp: completion ports on both providers: binding, posted
// entries, batches, timeouts, the backlog beyond the ring, closing a port, and which
// provider runs.
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/linux/ports.h"
#include "platform/provider.h"
#include "platform_test_util.h"

namespace platform_test {

// How long each sched_yield of this thread keeps it off the processor: 0, the default, yields
// as the C library does.
thread_local std::chrono::microseconds yields_stall_for{0};

}  // namespace platform_test

// This binary's sched_yield, which the layer's own calls reach (hidden: the shared libraries'
// calls go to the C library's). A thread that sets yields_stall_for loses the processor for
// that long at each yield, as it may on a busy machine, where a yield can hand the processor to
// other threads for milliseconds.
extern "C" __attribute__((visibility("hidden"))) int sched_yield() noexcept {
    if (platform_test::yields_stall_for.count() > 0) std::this_thread::sleep_for(platform_test::yields_stall_for);
    return static_cast<int>(::syscall(SYS_sched_yield));
}

namespace platform_test {
namespace {

using Ports = PortTest;

// Hunts a handle bound twice, a synchronous handle that cannot be bound or whose bound
// transfers skip the port, and calls that accept what they should refuse.
TEST_P(Ports, BindingAndArgumentRules) {
    std::string path = dir_.file("bind");
    write_whole_file(path, "x");
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 1);
    HANDLE other = make_port(ProviderSettings{});
    EXPECT_EQ(CreateIoCompletionPort(file, port_, 2, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateIoCompletionPort(file, other, 2, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    HANDLE sync = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(CreateIoCompletionPort(sync, port_, 3, 0), port_);
    {
        char byte = 0;
        OVERLAPPED sync_ov{};
        BOOL finished = ReadFile(sync, &byte, 1, nullptr, &sync_ov);
        EXPECT_TRUE(finished || GetLastError() == ERROR_IO_PENDING);
        OVERLAPPED_ENTRY sync_entry{};
        ULONG got = 0;
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, &sync_entry, 1, &got, 5000, FALSE));
        EXPECT_EQ(sync_entry.lpCompletionKey, 3u);
        EXPECT_EQ(sync_entry.lpOverlapped, &sync_ov);
        EXPECT_EQ(sync_entry.dwNumberOfBytesTransferred, 1u);
        EXPECT_EQ(byte, 'x');
    }
    EXPECT_EQ(CreateIoCompletionPort(sync, port_, 3, 0), nullptr);  // bound once only
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateIoCompletionPort(INVALID_HANDLE_VALUE, port_, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateIoCompletionPort(sync, file, 3, 0), nullptr);  // a file is not a port
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_TRUE(SetFileCompletionNotificationModes(file, FILE_SKIP_SET_EVENT_ON_HANDLE));
    EXPECT_FALSE(SetFileCompletionNotificationModes(file, 0x4));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetFileCompletionNotificationModes(port_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    OVERLAPPED ov{};
    EXPECT_FALSE(CancelIoEx(file, &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    OVERLAPPED_ENTRY entry;
    ULONG removed = 5;
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port_, &entry, 0, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(file, &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(PostQueuedCompletionStatus(file, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_TRUE(CloseHandle(sync));
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts posted entries that change on the way, come out of order, or are removed more than
// `count` at a time.
TEST_P(Ports, BatchesOfOneAndOfTwoHundredFiftySix) {
    constexpr int posted = 300;
    std::vector<OVERLAPPED> records(posted);
    for (int i = 0; i < posted; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port_, static_cast<DWORD>(i), 1000 + i, &records[i]));
    std::vector<OVERLAPPED_ENTRY> batch(256);
    ULONG removed = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, batch.data(), 1, &removed, 0, FALSE));
    ASSERT_EQ(removed, 1u);
    int next = 0;
    auto check = [&](ULONG count) {
        for (ULONG k = 0; k < count; ++k, ++next) {
            EXPECT_EQ(batch[k].dwNumberOfBytesTransferred, static_cast<DWORD>(next));
            EXPECT_EQ(batch[k].lpCompletionKey, static_cast<ULONG_PTR>(1000 + next));
            EXPECT_EQ(batch[k].lpOverlapped, &records[next]);
            EXPECT_EQ(batch[k].Internal, ERROR_SUCCESS);
        }
    };
    check(removed);
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, batch.data(), 256, &removed, 0, FALSE));
    EXPECT_EQ(removed, 256u);
    check(removed);
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port_, batch.data(), 256, &removed, 0, FALSE));
    EXPECT_EQ(removed, 43u);
    check(removed);
    expect_no_entry();
    // Entries without an OVERLAPPED and with key 0, as a wake-up, pass through as they are.
    ASSERT_TRUE(PostQueuedCompletionStatus(port_, 0, 0, nullptr));
    auto wake = dequeue(1);
    EXPECT_EQ(wake[0].lpOverlapped, nullptr);
    EXPECT_EQ(wake[0].lpCompletionKey, 0u);
}

// Hunts waits that return early with nothing, never time out, or miss the entry that
// should wake them (posted, or a transfer finishing while the dequeuer sleeps).
TEST_P(Ports, TimeoutsAndWakeUps) {
    for (DWORD timeout : {DWORD{0}, DWORD{5}}) {
        OVERLAPPED_ENTRY entry;
        ULONG removed = 9;
        EXPECT_FALSE(GetQueuedCompletionStatusEx(port_, &entry, 1, &removed, timeout, FALSE));
        EXPECT_EQ(GetLastError(), WAIT_TIMEOUT) << "timeout " << timeout;
        EXPECT_EQ(removed, 0u);
    }

    OVERLAPPED posted{};
    std::atomic<int> woken{0};
    OVERLAPPED_ENTRY seen{};
    std::thread waiter([&] {
        ULONG removed = 0;
        if (GetQueuedCompletionStatusEx(port_, &seen, 1, &removed, INFINITE, FALSE) && removed == 1) woken = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most often the waiter sleeps by now
    ASSERT_TRUE(PostQueuedCompletionStatus(port_, 42, 7, &posted));
    waiter.join();
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(seen.lpOverlapped, &posted);
    EXPECT_EQ(seen.dwNumberOfBytesTransferred, 42u);

    Fifo fifo(dir_.file("fifo"));
    HANDLE file = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 8);
    char buffer[4];
    OVERLAPPED ov{};
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(file, buffer, 4, &done, &ov));
    std::thread reader([&] {
        ULONG removed = 0;
        if (GetQueuedCompletionStatusEx(port_, &seen, 1, &removed, INFINITE, FALSE) && removed == 1) woken = 2;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fifo.feed("ping");
    reader.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(seen.lpOverlapped, &ov);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a timed dequeue that comes back from polling past its deadline and then sleeps with
// no limit. After returning entries of its own making (a read it copied) the dequeuer polls a
// moment, yielding between looks; on a busy machine a yield may keep it off the processor past
// the deadline. The wait must still end then, rather than when some entry happens to come: a
// completion worker that holds results for a busy loop waits that way, and for a loop whose
// operations finish inside the call no further entry comes. A watchdog posts one after a while
// to end a wait that does not end by itself.
TEST_P(Ports, ATimedWaitEndsWhenItsDeadlinePassedWhileTheDequeuerPolled) {
    constexpr DWORD size = 256 << 10;  // beyond the inline limit: the io_uring dequeuer copies it
    std::string path = dir_.file("copied");
    write_whole_file(path, pattern_bytes(0, size));
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 4);
    std::vector<char> buffer(size);
    OVERLAPPED read_ov = at_offset(0);
    OVERLAPPED_ENTRY read_entry{};
    BOOL read_dequeued = FALSE;
    BOOL timed_dequeue = TRUE;
    DWORD timed_error = 0;
    std::atomic<bool> returned{false};
    std::thread dequeuer([&] {
        expect_started(ReadFile(file, buffer.data(), size, nullptr, &read_ov));
        ULONG removed = 0;
        read_dequeued = GetQueuedCompletionStatusEx(port_, &read_entry, 1, &removed, hang_limit_ms, FALSE);
        yields_stall_for = std::chrono::milliseconds(20);
        OVERLAPPED_ENTRY entry{};
        timed_dequeue = GetQueuedCompletionStatusEx(port_, &entry, 1, &removed, 5, FALSE);
        timed_error = GetLastError();
        yields_stall_for = std::chrono::microseconds(0);
        returned = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!returned.load() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OVERLAPPED rescue{};
    const bool hung = !returned.load();
    if (hung) {
        EXPECT_TRUE(PostQueuedCompletionStatus(port_, 0, 9, &rescue));
    }
    dequeuer.join();
    ASSERT_TRUE(read_dequeued);
    EXPECT_EQ(read_entry.lpOverlapped, &read_ov);
    EXPECT_EQ(read_entry.dwNumberOfBytesTransferred, size);
    EXPECT_FALSE(hung) << "a dequeue with a 5 ms timeout was still waiting after 5 s";
    EXPECT_FALSE(timed_dequeue);
    EXPECT_EQ(timed_error, WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a dequeuer that sleeps through transfers that finished at once: each is followed
// by a dequeue with no timeout on another thread, many times over. Their entries need not
// wake it at once, but soon: the slowest round stays far below the hang limit.
TEST_P(Ports, TransfersFinishedAtOnceWakeASleepingDequeuer) {
    std::string path = dir_.file("cached");
    write_whole_file(path, pattern_bytes(0, 65536));
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 5);
    std::vector<char> buffer(4096);
    std::atomic<int> received{0};
    std::atomic<bool> gave_up{false};
    constexpr int rounds = 2000;
    std::thread dequeuer([&] {
        OVERLAPPED_ENTRY entry;
        ULONG removed = 0;
        while (received.load() < rounds &&
               GetQueuedCompletionStatusEx(port_, &entry, 1, &removed, hang_limit_ms, FALSE))
            received += static_cast<int>(removed);
        gave_up = received.load() < rounds;
    });
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < rounds; ++i) {
        OVERLAPPED ov = at_offset(static_cast<std::uint64_t>(i % 16) * 4096);
        DWORD done = 0;
        const auto issued = std::chrono::steady_clock::now();
        expect_started(ReadFile(file, buffer.data(), 4096, &done, &ov));
        while (received.load() <= i && !gave_up.load()) std::this_thread::yield();  // one at a time
        slowest = std::max(slowest, std::chrono::steady_clock::now() - issued);
    }
    dequeuer.join();
    EXPECT_EQ(received.load(), rounds);
    EXPECT_LT(slowest, std::chrono::milliseconds(250));
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts requests that reach the thread reaping their completions without what the issuing
// thread wrote into them: one thread issues reads and meets the dequeuer only after every entry
// came back, so nothing but the port orders the two (ThreadSanitizer builds check that it does).
// The reads are larger than a dequeuer copies itself, so that the kernel carries them.
TEST_P(Ports, TransfersIssuedOnOneThreadAreReapedOnAnother) {
    constexpr int reads = 16;
    constexpr DWORD size = 2 << 20;
    std::string path = dir_.file("handed-over");
    write_whole_file(path, pattern_bytes(0, reads * size));
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 6);
    std::vector<std::vector<char>> buffers(reads, std::vector<char>(size));
    std::vector<OVERLAPPED> overlapped(reads);
    std::thread issuer([&] {
        for (int i = 0; i < reads; ++i) {
            overlapped[i] = at_offset(static_cast<std::uint64_t>(i) * size);
            expect_started(ReadFile(file, buffers[i].data(), size, nullptr, &overlapped[i]));
        }
    });
    std::vector<OVERLAPPED_ENTRY> entries = dequeue(reads);
    issuer.join();
    for (const OVERLAPPED_ENTRY& entry : entries) {
        const auto i = entry.lpOverlapped - overlapped.data();
        ASSERT_TRUE(i >= 0 && i < reads);
        EXPECT_EQ(entry.lpCompletionKey, 6u);
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, size);
        const std::string expected = pattern_bytes(static_cast<std::uint64_t>(i) * size, size);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffers[i].begin())) << "read " << i;
    }
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a descriptor of the layer (file, duplicate, runtime descriptor, the port's own) that
// a child process would inherit.
TEST_P(Ports, EveryDescriptorIsCloseOnExec) {
    // The fixture's port already exists; make another after taking the list.
    std::vector<int> before = open_descriptors();
    HANDLE port = make_port(ProviderSettings{});
    std::string path = dir_.file("cloexec");
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_EQ(CreateIoCompletionPort(file, port, 1, 0), port);
    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    int runtime = torvane::crt::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
    int checked = 0;
    for (int fd : open_descriptors()) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << fd;
        ++checked;
    }
    EXPECT_GE(checked, 3);
    ::close(runtime);
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(port));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(Ports);

// A port whose ring holds four transfers: the rest wait in the backlog.
class BacklogTest : public PortTest {
protected:
    ProviderSettings settings() const override {
        ProviderSettings s;
        s.io_uring_queue_depth = 4;
        s.io_worker_count = 2;
        return s;
    }
};

// Hunts requests lost or refused when more are in flight than the ring holds.
TEST_P(BacklogTest, MoreRequestsThanTheRingHolds) {
    std::string path = dir_.file("backlog");
    const std::string content = pattern_bytes(0, 2 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 6);
    torvane::platform::set_inline_limit(file, 0);
    constexpr int count = 500;
    std::vector<std::string> buffers(count, std::string(4096, '\0'));
    std::vector<OVERLAPPED> records(count);
    for (int i = 0; i < count; ++i) {
        records[i] = at_offset(static_cast<std::uint64_t>(i) * 4096);
        DWORD done = 0;
        EXPECT_FALSE(ReadFile(file, buffers[i].data(), 4096, &done, &records[i]));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    std::vector<int> seen(count, 0);
    for (const OVERLAPPED_ENTRY& entry : dequeue(count)) {
        std::ptrdiff_t index = entry.lpOverlapped - records.data();
        ASSERT_TRUE(index >= 0 && index < count);
        ++seen[index];
        EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, 4096u);
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(seen[i], 1) << "request " << i;
        EXPECT_TRUE(buffers[i] == content.substr(static_cast<std::size_t>(i) * 4096, 4096)) << "request " << i;
    }
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a port close that crashes, leaks or hangs with a waiting dequeuer, reads waiting in
// the kernel or the workers, and requests in the backlog; and a closed port that still
// accepts requests.
TEST_P(BacklogTest, ClosingAPortWithEverythingInFlight) {
    HANDLE port = make_port(settings());
    // An extra reference keeps the port object valid for the waiter even if CloseHandle
    // runs before the waiter has begun to wait.
    auto* object = torvane::platform::port_from_handle(port);
    object->retain();
    DWORD waiter_error = 0;
    std::thread waiter([&] {
        OVERLAPPED_ENTRY entry;
        ULONG removed = 0;
        if (!GetQueuedCompletionStatusEx(port, &entry, 1, &removed, INFINITE, FALSE)) waiter_error = GetLastError();
    });

    Fifo fifo(dir_.file("fifo"));
    HANDLE file = CreateFileW(wide(fifo.path()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_EQ(CreateIoCompletionPort(file, port, 1, 0), port);
    std::vector<std::string> buffers(8, std::string(4, '\0'));
    std::vector<OVERLAPPED> records(8);
    for (int i = 0; i < 8; ++i) {
        DWORD done = 0;
        EXPECT_FALSE(ReadFile(file, buffers[i].data(), 4, &done, &records[i]));
    }
    // A pool worker cannot leave a read of an empty FIFO; the feeder lets the close finish.
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fifo.feed(std::string(32, 'f'));
    });
    EXPECT_TRUE(CloseHandle(port));
    waiter.join();
    feeder.join();
    EXPECT_EQ(waiter_error, ERROR_ABANDONED_WAIT_0);
    object->release();

    char buffer[4];
    OVERLAPPED ov{};
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(file, buffer, 4, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(BacklogTest);

// A port that asks for a kernel thread polling its submission queue.
class PollingPortTest : public PortTest {
protected:
    ProviderSettings settings() const override {
        ProviderSettings s;
        s.io_uring_queue_depth = 8;
        s.io_uring_sqpoll = true;
        return s;
    }
};

// Hunts submissions that stall or are lost when a kernel thread takes them from the ring
// (transfers beyond the ring, cancellation of waiting reads, closing with reads waiting).
TEST_P(PollingPortTest, TransfersCancelAndClose) {
    std::string path = dir_.file("polled");
    const std::string content = pattern_bytes(0, 1 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 1);
    torvane::platform::set_inline_limit(file, 0);
    constexpr int count = 100;
    std::vector<std::string> buffers(count, std::string(8192, '\0'));
    std::vector<OVERLAPPED> records(count);
    for (int i = 0; i < count; ++i) {
        records[i] = at_offset(static_cast<std::uint64_t>(i) * 8192);
        DWORD done = 0;
        expect_started(ReadFile(file, buffers[i].data(), 8192, &done, &records[i]));
    }
    for (const OVERLAPPED_ENTRY& entry : dequeue(count)) {
        std::ptrdiff_t index = entry.lpOverlapped - records.data();
        ASSERT_TRUE(index >= 0 && index < count);
        EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
        EXPECT_TRUE(buffers[index] == content.substr(static_cast<std::size_t>(index) * 8192, 8192));
    }

    Fifo fifo(dir_.file("fifo"));
    HANDLE waiting = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 2);
    char small[2][4];
    OVERLAPPED waits[2] = {};
    DWORD done = 0;
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(ReadFile(waiting, small[i], 4, &done, &waits[i]));
    ASSERT_TRUE(CancelIoEx(waiting, nullptr));
    if (GetParam() == Provider::thread_pool) fifo.feed("12345678");  // running pool reads end with data
    for (const OVERLAPPED_ENTRY& entry : dequeue(2)) {
        if (GetParam() == Provider::io_uring) {
            EXPECT_EQ(entry.Internal, ERROR_OPERATION_ABORTED);
        }
    }
    EXPECT_TRUE(CloseHandle(waiting));
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(PollingPortTest);

// Hunts a provider report that does not match what runs.
TEST(Providers, ReportWhatRuns) {
    using namespace torvane::platform;
    EXPECT_STREQ(provider_name(Provider::io_uring), "io_uring");
    EXPECT_STREQ(provider_name(Provider::thread_pool), "thread_pool");
    EXPECT_TRUE(provider_is_truly_async(Provider::io_uring));
    EXPECT_FALSE(provider_is_truly_async(Provider::thread_pool));
    EXPECT_NE(std::string(provider_description(Provider::io_uring)).find("io_uring"), std::string::npos);
    EXPECT_NE(std::string(provider_description(Provider::thread_pool)).find("thread pool"), std::string::npos);
#ifdef TORVANE_FORCE_THREAD_POOL
    EXPECT_EQ(active_provider(), Provider::thread_pool);
#else
    EXPECT_EQ(active_provider(), io_uring_usable() ? Provider::io_uring : Provider::thread_pool);
#endif
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port_from_handle(port)->provider(), active_provider());
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_GE(automatic_worker_count(), 4u);
}

}  // namespace
}  // namespace platform_test
