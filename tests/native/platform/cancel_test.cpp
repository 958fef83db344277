// tests/native/platform/cancel_test.cpp: cancelling, closing handles and exiting threads
// while transfers are in flight, and many threads submitting to one port, on both providers.
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "platform/provider.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

// A transfer the test keeps alive until its entry comes.
struct Transfer {
    OVERLAPPED ov{};
    std::string buffer;
    int entries = 0;
    DWORD status = 0xFFFFFFFF;
    DWORD bytes = 0;
};

// Matches each entry to its transfer; fails on entries of unknown requests and on doubles.
void record_entries(const std::vector<OVERLAPPED_ENTRY>& entries, std::vector<std::unique_ptr<Transfer>>& transfers) {
    std::map<OVERLAPPED*, Transfer*> by_address;
    for (auto& t : transfers) by_address[&t->ov] = t.get();
    for (const OVERLAPPED_ENTRY& entry : entries) {
        auto it = by_address.find(entry.lpOverlapped);
        ASSERT_NE(it, by_address.end()) << "entry of an unknown request";
        ++it->second->entries;
        it->second->status = static_cast<DWORD>(entry.Internal);
        it->second->bytes = entry.dwNumberOfBytesTransferred;
    }
    for (auto& t : transfers) EXPECT_EQ(t->entries, 1) << "a request must end exactly once";
}

Transfer* start_read(std::vector<std::unique_ptr<Transfer>>& transfers, HANDLE file, std::uint64_t offset,
                     DWORD length) {
    auto t = std::make_unique<Transfer>();
    t->ov = at_offset(offset);
    t->buffer.assign(length, '\0');
    DWORD done = 0;
    expect_started(ReadFile(file, t->buffer.data(), length, &done, &t->ov));
    transfers.push_back(std::move(t));
    return transfers.back().get();
}

// Two transfer slots in the kernel, two pool workers: two reads of a FIFO fill either, and
// whatever comes next has not started.
class SmallPortTest : public PortTest {
protected:
    ProviderSettings settings() const override {
        ProviderSettings s;
        s.io_uring_queue_depth = 2;
        s.io_worker_count = 2;
        return s;
    }
};

// Hunts cancellation of requests that have not started: with the ring or the workers taken
// by reads that wait on a FIFO, every read queued behind them must end with
// ERROR_OPERATION_ABORTED, exactly once, while the waiting reads go on.
TEST_P(SmallPortTest, CancelsRequestsThatHaveNotStarted) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE parked = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 1);
    std::string path = dir_.file("data");
    write_whole_file(path, pattern_bytes(0, 1 << 20));
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 2);
    torvane::platform::set_inline_limit(file, 0);

    std::vector<std::unique_ptr<Transfer>> parkers, queued;
    for (int i = 0; i < 2; ++i) start_read(parkers, parked, 0, 16);
    for (int i = 0; i < 5; ++i) start_read(queued, file, static_cast<std::uint64_t>(i) * 4096, 4096);
    ASSERT_TRUE(CancelIoEx(file, nullptr));
    record_entries(dequeue(queued.size()), queued);
    for (auto& t : queued) {
        EXPECT_EQ(t->status, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(t->bytes, 0u);
    }
    EXPECT_FALSE(CancelIoEx(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    fifo.feed(std::string(32, 'p'));
    record_entries(dequeue(parkers.size()), parkers);
    for (auto& t : parkers) {
        EXPECT_EQ(t->status, ERROR_SUCCESS);
        EXPECT_EQ(t->bytes, 16u);
        EXPECT_EQ(t->buffer, std::string(16, 'p'));
    }
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(parked));
}

// Hunts a read of a FIFO that has had no writer yet taken for its end: it waits, on either
// provider, until a writer opens the FIFO and writes, and ends with those bytes.
TEST_P(SmallPortTest, ReadOfAFifoWaitsForItsFirstWriter) {
    const std::string path = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    HANDLE reader = open_bound(path, GENERIC_READ, OPEN_EXISTING, 1);
    std::vector<std::unique_ptr<Transfer>> reads;
    Transfer* read = start_read(reads, reader, 0, 16);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    expect_no_entry();
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "first", 5), 5);
    ::close(writer);
    record_entries(dequeue(1), reads);
    EXPECT_EQ(read->status, ERROR_SUCCESS);
    EXPECT_EQ(read->buffer.substr(0, read->bytes), "first");
    EXPECT_TRUE(CloseHandle(reader));
}

// Hunts reads that never end once cancelled, or that take bytes after they were reported
// aborted: reads waiting on an empty FIFO, in the kernel (io_uring) or in the system calls of
// both pool workers, end with ERROR_OPERATION_ABORTED and no byte, exactly once, and the next
// read gets every byte fed afterwards.
TEST_P(SmallPortTest, CancelsReadsWaitingForData) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE parked = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 1);
    std::vector<std::unique_ptr<Transfer>> reads;
    for (int i = 0; i < 2; ++i) start_read(reads, parked, 0, 8);
    if (GetParam() == Provider::thread_pool) {
        ASSERT_TRUE(wait_for_threads_blocked_in(SYS_poll, 2)) << "the workers never began the reads";
    }
    ASSERT_TRUE(CancelIoEx(parked, nullptr));
    record_entries(dequeue(reads.size()), reads);
    for (auto& t : reads) {
        EXPECT_EQ(t->status, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(t->bytes, 0u);
    }
    // A read of a stream ends with what one call returned: here every byte fed.
    std::vector<std::unique_ptr<Transfer>> short_read;
    fifo.feed("12345");
    start_read(short_read, parked, 0, 64);
    record_entries(dequeue(1), short_read);
    EXPECT_EQ(short_read[0]->status, ERROR_SUCCESS);
    EXPECT_EQ(short_read[0]->buffer.substr(0, short_read[0]->bytes), "12345");
    EXPECT_TRUE(CloseHandle(parked));
}

// Hunts a CancelIoEx of one transfer that aborts others, misses its own, or cannot find one
// that has not started: with the ring or both workers taken by reads waiting on a FIFO, reads
// of a file queued behind them (the dequeuer's slot and the backlog on io_uring, the work
// queue of the pool) are cancelled one by one, then one of the waiting reads. Each cancelled
// read ends aborted with no byte, the others go on and complete with their data, and every
// read ends exactly once.
TEST_P(SmallPortTest, CancelsOneTransferAndNoOther) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE parked = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 1);
    std::string path = dir_.file("data");
    const std::string content = pattern_bytes(0, 1 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 2);
    torvane::platform::set_inline_limit(file, 0);

    std::vector<std::unique_ptr<Transfer>> parkers, queued;
    for (int i = 0; i < 2; ++i) start_read(parkers, parked, 0, 8);
    if (GetParam() == Provider::thread_pool) {
        ASSERT_TRUE(wait_for_threads_blocked_in(SYS_poll, 2)) << "the workers never began the reads";
    }
    for (int i = 0; i < 3; ++i) start_read(queued, file, static_cast<std::uint64_t>(i) * 4096, 4096);

    // Not yet started: the first and the last of the queued reads.
    ASSERT_TRUE(CancelIoEx(file, &queued[0]->ov));
    ASSERT_TRUE(CancelIoEx(file, &queued[2]->ov));
    std::vector<std::unique_ptr<Transfer>> cancelled;
    cancelled.push_back(std::move(queued[0]));
    cancelled.push_back(std::move(queued[2]));
    record_entries(dequeue(cancelled.size()), cancelled);
    for (auto& t : cancelled) {
        EXPECT_EQ(t->status, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(t->bytes, 0u);
    }
    expect_no_entry();
    // Over: a second cancel finds nothing, and an OVERLAPPED of another file names nothing here.
    EXPECT_FALSE(CancelIoEx(file, &cancelled[0]->ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_FALSE(CancelIoEx(file, &parkers[0]->ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

    // Waiting for data in the kernel or in a worker's system call: it stops, and the slot or
    // worker it frees runs the queued read that is left.
    ASSERT_TRUE(CancelIoEx(parked, &parkers[0]->ov));
    std::vector<std::unique_ptr<Transfer>> next;
    next.push_back(std::move(parkers[0]));
    next.push_back(std::move(queued[1]));
    record_entries(dequeue(next.size()), next);
    EXPECT_EQ(next[0]->status, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(next[0]->bytes, 0u);
    EXPECT_EQ(next[1]->status, ERROR_SUCCESS);
    EXPECT_EQ(next[1]->bytes, 4096u);
    EXPECT_TRUE(next[1]->buffer == content.substr(4096, 4096));
    expect_no_entry();

    fifo.feed("12345678");
    std::vector<std::unique_ptr<Transfer>> last;
    last.push_back(std::move(parkers[1]));
    record_entries(dequeue(1), last);
    EXPECT_EQ(last[0]->status, ERROR_SUCCESS);
    EXPECT_EQ(last[0]->buffer, "12345678");
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(parked));
}

// Hunts a CancelIoEx of one write to the end that is not found, that aborts others with it,
// or that passes on a turn it never had: with the ring or both workers taken by reads waiting
// on a FIFO, the first of four writes to the end of a file has the turn but has not started,
// and the others wait for it. The third is cancelled alone, then the first: each ends at once
// with no byte, the turn goes to the second, and once the FIFO is fed the second and the
// fourth land, in that order and nothing else.
TEST_P(SmallPortTest, CancelsOneWriteToTheEndAndKeepsTheOrder) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE parked = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 1);
    std::string path = dir_.file("log");
    write_whole_file(path, "");
    HANDLE file = open_bound(path, GENERIC_WRITE, OPEN_EXISTING, 2);
    torvane::platform::set_inline_limit(file, 0);  // no write finishes inside its call

    std::vector<std::unique_ptr<Transfer>> parkers;
    for (int i = 0; i < 2; ++i) start_read(parkers, parked, 0, 8);
    if (GetParam() == Provider::thread_pool) {
        ASSERT_TRUE(wait_for_threads_blocked_in(SYS_poll, 2)) << "the workers never began the reads";
    }
    std::vector<std::unique_ptr<Transfer>> writes;
    for (char letter : std::string("abcd")) {
        auto t = std::make_unique<Transfer>();
        t->ov = at_offset(FILE_WRITE_TO_END_OF_FILE);
        t->buffer.assign(4096, letter);
        DWORD done = 0;
        ASSERT_FALSE(WriteFile(file, t->buffer.data(), 4096, &done, &t->ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        writes.push_back(std::move(t));
    }

    for (int index : {2, 0}) {
        ASSERT_TRUE(CancelIoEx(file, &writes[index]->ov));
        std::vector<std::unique_ptr<Transfer>> one;
        one.push_back(std::move(writes[index]));
        record_entries(dequeue(1), one);
        EXPECT_EQ(one[0]->status, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(one[0]->bytes, 0u);
        EXPECT_FALSE(CancelIoEx(file, &one[0]->ov));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        expect_no_entry();
    }

    fifo.feed("1234567812345678");
    std::vector<std::unique_ptr<Transfer>> rest;
    for (auto& t : parkers) rest.push_back(std::move(t));
    rest.push_back(std::move(writes[1]));
    rest.push_back(std::move(writes[3]));
    record_entries(dequeue(rest.size()), rest);
    for (auto& t : rest) {
        EXPECT_EQ(t->status, ERROR_SUCCESS);
        EXPECT_EQ(t->bytes, t->buffer.size());
    }
    expect_no_entry();
    EXPECT_TRUE(read_whole_file(path) == std::string(4096, 'b') + std::string(4096, 'd'))
        << "the writes left did not land in their order, or a cancelled one landed";
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(CloseHandle(parked));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(SmallPortTest);

// ---- Transfers that wait for the other end of a FIFO ---------------------------------------

// How long a transfer may take to stop once cancelled or once its port closes: far more
// than it needs, so that only a transfer that is not interrupted at all fails.
constexpr DWORD stop_limit_ms = 10000;

// Lets a FIFO transfer that a test failed to stop end by itself, so that the failing test
// still ends: feeds a waiting read, or drains a waiting write, until `ended` says it ended.
void release_waiting_transfer(const Fifo& fifo, bool write, const std::function<bool()>& ended) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (!write) fifo.feed(std::string(64, 'r'));
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        if (write) fifo.take_all();
    }
}

// Dequeues the one entry of a transfer that was told to stop, within stop_limit_ms; when it
// does not come, the test fails and the transfer is released to take its entry all the same.
OVERLAPPED_ENTRY stopped_entry(HANDLE port, const Fifo& fifo, bool write) {
    OVERLAPPED_ENTRY entry{};
    ULONG removed = 0;
    if (!GetQueuedCompletionStatusEx(port, &entry, 1, &removed, stop_limit_ms, FALSE)) {
        ADD_FAILURE() << "the cancelled transfer did not stop";
        release_waiting_transfer(fifo, write,
                                 [&] { return GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 1, FALSE) != 0; });
    }
    return entry;
}

// A write of more than a FIFO holds while nobody reads, or a read while nobody writes: either
// waits for ever unless it is stopped.
struct WaitingCase {
    const char* name;
    bool write;
    bool by_closing_the_port;  // rather than by CancelIoEx
};

void PrintTo(const WaitingCase& c, std::ostream* out) { *out << c.name; }

constexpr DWORD waiting_write_length = 1 << 20;  // sixteen times what a FIFO holds
constexpr DWORD waiting_read_length = 64;

std::string waiting_label(const ::testing::TestParamInfo<std::tuple<Provider, WaitingCase>>& info) {
    return std::string(torvane::platform::provider_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

using WaitingTransfers = PortCaseTest<WaitingCase>;

// Hunts transfers that cannot be stopped once they wait in a system call: a pool worker
// blocked in a write nobody reads or a read nobody feeds must leave it when the transfer is
// cancelled (its entry: ERROR_OPERATION_ABORTED with exactly the bytes the FIFO got) or when
// its port is closed (CloseHandle returns instead of waiting for ever), and a stopped read
// takes no byte fed afterwards.
TEST_P(WaitingTransfers, StopPromptlyWithTheBytesTheyMoved) {
    const WaitingCase& c = test_case();
    Fifo fifo(dir_.file("fifo"));
    HANDLE file = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 5);
    std::string buffer(c.write ? waiting_write_length : waiting_read_length, c.write ? 'w' : '\0');
    OVERLAPPED ov{};
    DWORD done = 0;
    BOOL at_once = c.write ? WriteFile(file, buffer.data(), waiting_write_length, &done, &ov)
                           : ReadFile(file, buffer.data(), waiting_read_length, &done, &ov);
    ASSERT_FALSE(at_once);
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    // The pool's case is a worker already inside the call; the ring has the request at once.
    if (provider() == Provider::thread_pool) {
        ASSERT_TRUE(wait_for_threads_blocked_in(c.write ? SYS_pwritev2 : SYS_poll))
            << "no worker began the transfer";
    }

    if (!c.by_closing_the_port) {
        ASSERT_TRUE(CancelIoEx(file, nullptr));
        OVERLAPPED_ENTRY entry = stopped_entry(port_, fifo, c.write);
        EXPECT_EQ(entry.lpOverlapped, &ov);
        EXPECT_EQ(entry.Internal, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, c.write ? fifo.take_all().size() : 0u)
            << "the bytes reported are not those the FIFO got";
    } else {
        auto closing = std::async(std::launch::async, [port = port_] { return CloseHandle(port); });
        port_ = nullptr;
        if (closing.wait_for(std::chrono::milliseconds(stop_limit_ms)) != std::future_status::ready) {
            ADD_FAILURE() << "closing the port waits for the transfer";
            release_waiting_transfer(fifo, c.write, [&] {
                return closing.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
            });
        }
        EXPECT_TRUE(closing.get());
        if (c.write) {
            EXPECT_LT(fifo.take_all().size(), waiting_write_length) << "the write went on to its end";
        }
    }
    if (!c.write) {
        fifo.feed("after");
        EXPECT_EQ(fifo.take_all(), "after") << "the stopped read still took bytes";
    }
    EXPECT_TRUE(CloseHandle(file));
}

INSTANTIATE_TEST_SUITE_P(Table, WaitingTransfers,
                         ::testing::Combine(::testing::Values(Provider::io_uring, Provider::thread_pool),
                                            ::testing::Values(WaitingCase{"WriteCancelled", true, false},
                                                              WaitingCase{"WriteOfAClosedPort", true, true},
                                                              WaitingCase{"ReadCancelled", false, false},
                                                              WaitingCase{"ReadOfAClosedPort", false, true})),
                         waiting_label);

using CancelRace = PortTest;

// Hunts requests lost or reported twice when a cancellation races with their completion:
// many rounds of reads cancelled right after they start, and a second thread cancelling
// all the time while reads are issued. Each read ends once: complete with the right bytes,
// or aborted.
TEST_P(CancelRace, EveryRequestEndsOnce) {
    std::string path = dir_.file("race");
    const std::string content = pattern_bytes(0, 1 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 3);
    torvane::platform::set_inline_limit(file, 0);

    auto check = [&](std::vector<std::unique_ptr<Transfer>>& transfers, int& completed, int& aborted) {
        for (auto& t : transfers) {
            if (t->status == ERROR_OPERATION_ABORTED) {
                ++aborted;
                continue;
            }
            ++completed;
            ASSERT_EQ(t->status, ERROR_SUCCESS);
            ASSERT_EQ(t->bytes, t->buffer.size());
            std::uint64_t offset = t->ov.Offset;
            ASSERT_TRUE(t->buffer == content.substr(offset, t->buffer.size())) << "offset " << offset;
        }
    };

    int completed = 0, aborted = 0;
    for (int round = 0; round < 300; ++round) {
        std::vector<std::unique_ptr<Transfer>> transfers;
        for (int i = 0; i < 8; ++i) start_read(transfers, file, static_cast<std::uint64_t>((round * 8 + i) % 200) * 4096, 8192);
        if (!CancelIoEx(file, nullptr)) {
            EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        }
        record_entries(dequeue(transfers.size()), transfers);
        check(transfers, completed, aborted);
    }
    EXPECT_EQ(completed + aborted, 300 * 8);

    std::atomic<bool> issuing{true};
    std::thread canceller([&] {
        while (issuing.load()) CancelIoEx(file, nullptr);
    });
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < 2000; ++i) start_read(transfers, file, static_cast<std::uint64_t>(i % 250) * 4096, 4096);
    issuing.store(false);
    canceller.join();
    record_entries(dequeue(transfers.size()), transfers);
    int completed_racing = 0, aborted_racing = 0;
    check(transfers, completed_racing, aborted_racing);
    EXPECT_EQ(completed_racing + aborted_racing, 2000);
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a cancellation of one transfer that reaches another (a request that reused the
// memory of one that ended), and requests lost or reported twice when it races with their
// completion: rounds of reads through the same OVERLAPPEDs, a second thread cancelling them
// one by one all the while. Each read ends once: complete with the right bytes, or aborted
// with a right prefix; reads a test thread cancelled before their round are not counted.
TEST_P(CancelRace, CancellingOneAtATimeEndsEachOnce) {
    std::string path = dir_.file("race");
    const std::string content = pattern_bytes(0, 1 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 3);
    torvane::platform::set_inline_limit(file, 0);

    constexpr int width = 8;
    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < width; ++i) {
        transfers.push_back(std::make_unique<Transfer>());
        transfers.back()->buffer.assign(8192, '\0');
    }
    std::atomic<bool> running{true};
    std::atomic<int> found{0};
    std::thread canceller([&] {
        for (unsigned i = 0; running.load(); ++i)
            if (CancelIoEx(file, &transfers[i * 5 % width]->ov)) found.fetch_add(1);
    });
    int completed = 0, aborted = 0;
    for (int round = 0; round < 500; ++round) {
        for (int i = 0; i < width; ++i) {
            Transfer& t = *transfers[i];
            t.entries = 0;
            t.ov = at_offset(static_cast<std::uint64_t>((round * width + i) % 120) * 8192);
            DWORD done = 0;
            expect_started(ReadFile(file, t.buffer.data(), 8192, &done, &t.ov));
        }
        record_entries(dequeue(width), transfers);
        for (auto& t : transfers) {
            const std::uint64_t offset = t->ov.Offset;
            if (t->status == ERROR_OPERATION_ABORTED) {
                ++aborted;
                ASSERT_LE(t->bytes, 8192u);
                ASSERT_TRUE(t->buffer.compare(0, t->bytes, content, offset, t->bytes) == 0) << "offset " << offset;
                continue;
            }
            ++completed;
            ASSERT_EQ(t->status, ERROR_SUCCESS);
            ASSERT_EQ(t->bytes, 8192u);
            ASSERT_TRUE(t->buffer == content.substr(offset, 8192)) << "offset " << offset;
        }
    }
    running.store(false);
    canceller.join();
    EXPECT_EQ(completed + aborted, 500 * width);
    // Each cancel that found its read aborted it, or came past its last system call.
    EXPECT_LE(aborted, found.load());
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a stream transfer left waiting for ever when its cancellation comes just as it starts
// to wait: as a pool worker enters the system call (the signal meant to interrupt it would
// land before the call), or as a kernel worker goes from trying the transfer to polling for
// the other end. Rounds of FIFO reads and writes, and of writes continued after the FIFO took
// their first bytes, are each cancelled after a delay that sweeps that moment; all must end
// aborted, with the bytes the FIFO got.
enum class Kind { read, write, continued_write };

TEST_P(CancelRace, StreamTransfersCancelledAsTheyStartToWait) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE file = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 6);
    std::string data(256 << 10, 's');
    char small[16];
    for (int round = 0; round < 600; ++round) {
        const Kind kind = static_cast<Kind>(round % 3);
        OVERLAPPED ov{};
        DWORD done = 0;
        BOOL at_once = kind == Kind::read ? ReadFile(file, small, sizeof small, &done, &ov)
                                    : WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &done, &ov);
        ASSERT_FALSE(at_once) << "round " << round;
        if (kind == Kind::continued_write) {
            while (fifo.held() == 0) std::this_thread::yield();
            // A dequeue finds the first part done (io_uring) and enters the rest, which waits.
            OVERLAPPED_ENTRY none{};
            ULONG removed = 0;
            ASSERT_FALSE(GetQueuedCompletionStatusEx(port_, &none, 1, &removed, 0, FALSE)) << "round " << round;
        }
        // From at once to well after the transfer has started to wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round / 3 % 50 * 2);
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_TRUE(CancelIoEx(file, nullptr)) << "round " << round;
        const bool writing = kind != Kind::read;
        OVERLAPPED_ENTRY entry = stopped_entry(port_, fifo, writing);
        ASSERT_EQ(entry.Internal, ERROR_OPERATION_ABORTED) << "round " << round;
        ASSERT_EQ(entry.dwNumberOfBytesTransferred, writing ? fifo.take_all().size() : 0u) << "round " << round;
    }
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(CancelRace);

using InFlightLifetime = PortTest;

// Hunts a CloseHandle that drops requests in flight or closes the descriptor under them:
// the entries of reads still waiting (and of reads not yet run) must arrive with their
// data after both handles are closed, and the descriptors must close once they have.
TEST_P(InFlightLifetime, CloseHandleWithRequestsInFlight) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE waiting = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 1);
    std::string path = dir_.file("data");
    const std::string content = pattern_bytes(0, 1 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 2);
    torvane::platform::set_inline_limit(file, 0);

    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < 2; ++i) start_read(transfers, waiting, 0, 8);
    for (int i = 0; i < 6; ++i) start_read(transfers, file, static_cast<std::uint64_t>(i) * 100000, 100000);
    EXPECT_TRUE(CloseHandle(waiting));
    EXPECT_TRUE(CloseHandle(file));
    fifo.feed(std::string(16, 'w'));
    record_entries(dequeue(transfers.size()), transfers);
    for (auto& t : transfers) {
        EXPECT_EQ(t->status, ERROR_SUCCESS);
        EXPECT_EQ(t->bytes, t->buffer.size());
        if (t->buffer.size() == 100000) {
            EXPECT_TRUE(t->buffer == content.substr(t->ov.Offset, 100000));
        }
    }
    // The fixture's descriptor count shows that both descriptors were closed in the end.
}

// Hunts requests that die with the thread that issued them (io_uring cancels a thread's
// requests when it exits): a thread starts reads and exits before they can finish; they
// must still complete normally.
TEST_P(InFlightLifetime, RequestsOutliveTheirThread) {
    Fifo fifo(dir_.file("fifo"));
    HANDLE waiting = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 1);
    std::string path = dir_.file("data");
    const std::string content = pattern_bytes(0, 4 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 2);
    torvane::platform::set_inline_limit(file, 0);

    std::vector<std::unique_ptr<Transfer>> transfers;
    std::thread issuer([&] {
        for (int i = 0; i < 3; ++i) start_read(transfers, waiting, 0, 4);
        for (int i = 0; i < 4; ++i) start_read(transfers, file, static_cast<std::uint64_t>(i) << 20, 1 << 20);
    });
    issuer.join();
    fifo.feed("abcdefghijkl");
    record_entries(dequeue(transfers.size()), transfers);
    std::string fifo_bytes;
    for (auto& t : transfers) {
        EXPECT_EQ(t->status, ERROR_SUCCESS) << "a request ended with its thread";
        EXPECT_EQ(t->bytes, t->buffer.size());
        if (t->buffer.size() == 4)
            fifo_bytes += t->buffer;
        else
            EXPECT_TRUE(t->buffer == content.substr(t->ov.Offset, 1 << 20));
    }
    std::sort(fifo_bytes.begin(), fifo_bytes.end());
    EXPECT_EQ(fifo_bytes, "abcdefghijkl");
    EXPECT_TRUE(CloseHandle(waiting));
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts a large read that is lost, ends twice or leaks when it is cancelled, or its port is
// closed, before any thread has dequeued: a read of cached data above the inline limit may
// wait for the dequeuer to copy it (io_uring), and then cancelling aborts it.
TEST_P(InFlightLifetime, LargeReadsCancelledOrClosedBeforeAnyDequeue) {
    std::string path = dir_.file("data");
    const std::string content = pattern_bytes(0, 1 << 20);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 2);
    std::vector<std::unique_ptr<Transfer>> cancelled;
    start_read(cancelled, file, 4096, 256 << 10);
    // A pool worker may have finished the read already; then nothing is left to cancel.
    if (!CancelIoEx(file, nullptr)) {
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        EXPECT_EQ(GetParam(), Provider::thread_pool) << "the read waiting for the dequeuer was not found";
    }
    record_entries(dequeue(1), cancelled);
    if (cancelled[0]->status == ERROR_SUCCESS) {
        EXPECT_EQ(GetParam(), Provider::thread_pool) << "a read nobody had started was not aborted";
        EXPECT_TRUE(cancelled[0]->buffer == content.substr(4096, 256 << 10));
    } else {
        EXPECT_EQ(cancelled[0]->status, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(cancelled[0]->bytes, 0u);
    }
    EXPECT_TRUE(CloseHandle(file));

    // A port of its own, closed with reads that nobody dequeued: they are freed without an
    // entry (the sanitizer build reports a leak), and their descriptor closes.
    HANDLE port = make_port(settings());
    HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_EQ(CreateIoCompletionPort(other, port, 3, 0), port);
    std::vector<std::string> buffers(3, std::string(300000, '\0'));
    std::vector<OVERLAPPED> records(3);
    for (int i = 0; i < 3; ++i) {
        records[i] = at_offset(static_cast<std::uint64_t>(i) * 300000);
        DWORD done = 0;
        expect_started(ReadFile(other, buffers[i].data(), 300000, &done, &records[i]));
    }
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(CloseHandle(other));
}

// Hunts a large read that goes on to its end once cancelled: a read of 64 MiB that is not in
// the page cache, cancelled as soon as it started beside two small reads of the same file,
// ends once, aborted with a prefix of its data, and the small reads complete.
TEST_P(InFlightLifetime, LargeReadCancelledAloneStops) {
    std::string path = dir_.file("data");
    const std::string content = pattern_bytes(0, 64 << 20);
    write_whole_file(path, content);
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 2);
    std::vector<std::unique_ptr<Transfer>> transfers;
    Transfer* large = start_read(transfers, file, 0, 64 << 20);
    start_read(transfers, file, 1 << 20, 4096);
    start_read(transfers, file, 40 << 20, 4096);
    EXPECT_TRUE(CancelIoEx(file, &large->ov));
    record_entries(dequeue(transfers.size()), transfers);
    // Reading 64 MiB from the disk takes far longer than the cancel takes to come.
    EXPECT_EQ(large->status, ERROR_OPERATION_ABORTED) << "the cancelled read went on to its end";
    EXPECT_LT(large->bytes, 64u << 20);
    EXPECT_TRUE(large->buffer.compare(0, large->bytes, content, 0, large->bytes) == 0);
    for (std::size_t i = 1; i < transfers.size(); ++i) {
        EXPECT_EQ(transfers[i]->status, ERROR_SUCCESS);
        EXPECT_TRUE(transfers[i]->buffer == content.substr(transfers[i]->ov.Offset, 4096));
    }
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(InFlightLifetime);

using ManySubmitters = PortTest;

// Hunts lost, doubled or misplaced transfers when many threads submit to one port at once
// while one thread dequeues: every byte written must be in its place, and every byte read
// back must match. The submitting threads exit before their entries are dequeued.
TEST_P(ManySubmitters, EveryByteChecked) {
    constexpr int threads = 8, per_thread = 64;
    constexpr std::uint64_t stride = 131072;  // apart enough for the largest block
    const DWORD sizes[] = {1, 100, 4096, 8192, 16384, 65536, 65537, 100000};
    auto offset_of = [&](int t, int b) { return (static_cast<std::uint64_t>(t) * per_thread + b) * stride; };
    auto size_of = [&](int t, int b) { return sizes[(t + b) % 8]; };
    std::string path = dir_.file("shared");
    HANDLE file = open_bound(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 4);

    // Each thread runs `submit(t, its list)` after all threads are ready; the lists are
    // merged once every thread has exited.
    auto run_threads = [&](auto submit) {
        std::vector<std::unique_ptr<Transfer>> lists[threads];
        std::barrier start(threads);
        std::vector<std::thread> submitters;
        for (int t = 0; t < threads; ++t) {
            submitters.emplace_back([&, t] {
                start.arrive_and_wait();
                for (int b = 0; b < per_thread; ++b) submit(t, b, lists[t]);
            });
        }
        for (auto& s : submitters) s.join();
        std::vector<std::unique_ptr<Transfer>> merged;
        for (auto& list : lists)
            for (auto& transfer : list) merged.push_back(std::move(transfer));
        record_entries(dequeue(merged.size()), merged);
        return merged;
    };

    auto writes = run_threads([&](int t, int b, std::vector<std::unique_ptr<Transfer>>& list) {
        auto transfer = std::make_unique<Transfer>();
        transfer->ov = at_offset(offset_of(t, b));
        transfer->buffer = pattern_bytes(offset_of(t, b), size_of(t, b), 3);
        DWORD done = 0;
        expect_started(WriteFile(file, transfer->buffer.data(), size_of(t, b), &done, &transfer->ov));
        list.push_back(std::move(transfer));
    });
    for (auto& transfer : writes) {
        EXPECT_EQ(transfer->status, ERROR_SUCCESS);
        EXPECT_EQ(transfer->bytes, transfer->buffer.size());
    }
    std::string written = read_whole_file(path);
    for (int t = 0; t < threads; ++t) {
        for (int b = 0; b < per_thread; ++b) {
            std::uint64_t offset = offset_of(t, b);
            ASSERT_GE(written.size(), offset + size_of(t, b));
            ASSERT_TRUE(written.compare(offset, size_of(t, b), pattern_bytes(offset, size_of(t, b), 3)) == 0)
                << "thread " << t << " block " << b;
        }
    }

    auto reads = run_threads([&](int t, int b, std::vector<std::unique_ptr<Transfer>>& list) {
        start_read(list, file, offset_of(t, b), size_of(t, b));
    });
    for (auto& transfer : reads) {
        std::uint64_t offset = transfer->ov.Offset;
        EXPECT_EQ(transfer->status, ERROR_SUCCESS);
        ASSERT_EQ(transfer->bytes, transfer->buffer.size());
        ASSERT_TRUE(transfer->buffer == pattern_bytes(offset, transfer->buffer.size(), 3)) << "offset " << offset;
    }
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(ManySubmitters);

}  // namespace
}  // namespace platform_test
