// tests/native/platform/transfers_test.cpp: overlapped reads and writes on both providers:
// offsets, end of file, sizes around the inline limit, refusals, device errors, transfers
// above Linux's per-call cap, small writes into the page cache, and one entry for every
// accepted request.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "platform/linux/transfer.h"
#include "platform/provider.h"
#include "platform_test_util.h"

namespace platform_test {
namespace {

constexpr std::size_t file_size = 100000;

struct TransferCase {
    const char* name;
    std::uint64_t offset;
    DWORD length;
    DWORD inline_limit;
};

std::string transfer_label(const ::testing::TestParamInfo<std::tuple<Provider, TransferCase>>& info) {
    return std::string(torvane::platform::provider_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param).name;
}

const auto transfer_cases = ::testing::Values(
    TransferCase{"Start4096", 0, 4096, 65536}, TransferCase{"Inner65536", 1000, 65536, 65536},
    TransferCase{"Inner65537", 3, 65537, 65536}, TransferCase{"Odd777", 12345, 777, 65536},
    TransferCase{"CrossingEnd", 99000, 4096, 65536}, TransferCase{"AtEnd", 100000, 10, 65536},
    TransferCase{"BeyondEnd", 200000, 10, 65536}, TransferCase{"Empty", 50, 0, 65536},
    TransferCase{"Start4096NoInline", 0, 4096, 0}, TransferCase{"CrossingEndNoInline", 99000, 4096, 0},
    TransferCase{"Inner65536SmallInline", 7, 65536, 4096});

using Reads = PortCaseTest<TransferCase>;

// Hunts reads that return the wrong bytes or count, misreport their entry, or copy more than
// the inline limit on the calling thread.
TEST_P(Reads, BytesCountAndEntry) {
    const TransferCase& c = test_case();
    std::string path = dir_.file("source");
    std::string content = pattern_bytes(0, file_size);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 0x5150);
    torvane::platform::set_inline_limit(file, c.inline_limit);

    std::uint64_t expected = c.offset >= file_size ? 0 : std::min<std::uint64_t>(c.length, file_size - c.offset);
    std::string buffer(c.length + 1, '\x7f');
    OVERLAPPED ov = at_offset(c.offset);
    DWORD done = 12345;
    BOOL at_once = ReadFile(file, buffer.data(), c.length, &done, &ov);
    if (at_once) {
        EXPECT_TRUE(c.length <= c.inline_limit || c.length == 0) << "copied more than the inline limit at once";
        EXPECT_EQ(done, expected);
    } else {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    auto entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpCompletionKey, 0x5150u);
    EXPECT_EQ(entries[0].lpOverlapped, &ov);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, expected);
    EXPECT_EQ(buffer.substr(0, expected), content.substr(std::min<std::size_t>(c.offset, file_size), expected));
    EXPECT_EQ(buffer[expected], '\x7f') << "wrote past the bytes read";
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

using Writes = PortCaseTest<TransferCase>;

// Hunts writes that land at the wrong place, move the wrong count, or disturb the bytes
// around them.
TEST_P(Writes, BytesCountAndEntry) {
    const TransferCase& c = test_case();
    std::string path = dir_.file("target");
    std::string content = pattern_bytes(0, file_size);
    write_whole_file(path, content);
    HANDLE file = open_bound(path, GENERIC_WRITE, OPEN_EXISTING, 77);
    torvane::platform::set_inline_limit(file, c.inline_limit);

    std::string data = pattern_bytes(c.offset, c.length, 5);
    OVERLAPPED ov = at_offset(c.offset);
    DWORD done = 0;
    BOOL at_once = WriteFile(file, data.data(), c.length, &done, &ov);
    if (at_once) {
        EXPECT_TRUE(c.length <= c.inline_limit || c.length == 0) << "copied more than the inline limit at once";
        EXPECT_EQ(done, c.length);
    } else {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    auto entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpCompletionKey, 77u);
    EXPECT_EQ(entries[0].lpOverlapped, &ov);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, c.length);
    EXPECT_TRUE(CloseHandle(file));

    std::string expected = content;
    if (c.length > 0) {
        if (expected.size() < c.offset + c.length) expected.resize(c.offset + c.length, '\0');
        expected.replace(c.offset, c.length, data);
    }
    std::string actual = read_whole_file(path);
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "file content differs";
}

INSTANTIATE_TEST_SUITE_P(Table, Reads,
                         ::testing::Combine(::testing::Values(Provider::io_uring, Provider::thread_pool), transfer_cases),
                         transfer_label);
INSTANTIATE_TEST_SUITE_P(Table, Writes,
                         ::testing::Combine(::testing::Values(Provider::io_uring, Provider::thread_pool), transfer_cases),
                         transfer_label);

using Refusals = PortTest;

// Hunts refused requests that still queue an entry, or are refused with the wrong code.
TEST_P(Refusals, QueueNothing) {
    std::string path = dir_.file("refusals");
    write_whole_file(path, "0123456789");
    HANDLE read_only = open_bound(path, GENERIC_READ, OPEN_EXISTING, 1);
    HANDLE write_only = open_bound(path, GENERIC_WRITE, OPEN_EXISTING, 2);
    char buffer[16];
    DWORD done = 0;
    OVERLAPPED ov{};
    EXPECT_FALSE(WriteFile(read_only, "x", 1, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(ReadFile(write_only, buffer, 4, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // ~0 names the end of the file for a write (WritesToTheEnd), never for a read.
    for (std::uint64_t offset : {std::uint64_t{1} << 63, ~std::uint64_t{0} - 1, ~std::uint64_t{0}}) {
        OVERLAPPED far = at_offset(offset);
        EXPECT_FALSE(ReadFile(read_only, buffer, 4, &done, &far));
        EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
        if (offset == ~std::uint64_t{0}) continue;
        EXPECT_FALSE(WriteFile(write_only, "x", 1, &done, &far));
        EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    }

    HANDLE unbound = CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_FALSE(ReadFile(unbound, buffer, 4, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReadFile(port_, buffer, 4, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    expect_no_entry();
    EXPECT_FALSE(CancelIoEx(read_only, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    EXPECT_TRUE(CloseHandle(unbound));
    EXPECT_TRUE(CloseHandle(read_only));
    EXPECT_TRUE(CloseHandle(write_only));
}

// Hunts a device error reported as success, or as a refusal instead of an entry.
TEST_P(Refusals, WriteToFullDeviceCompletesWithDiskFull) {
    HANDLE full = open_bound("/dev/full", GENERIC_WRITE, OPEN_EXISTING, 9);
    std::string data(4096, 'f');
    OVERLAPPED ov{};
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(full, data.data(), 4096, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    auto entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Internal, ERROR_DISK_FULL);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 0u);
    EXPECT_EQ(entries[0].lpCompletionKey, 9u);
    EXPECT_EQ(ov.Internal, ERROR_DISK_FULL);
    EXPECT_TRUE(CloseHandle(full));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(Refusals);

using LargeTransfers = PortTest;

// Hunts transfers cut at Linux's per-call cap of about 2 GiB: one read of more than 2 GiB
// from a sparse file, and one write of as much to /dev/null, each must move every byte.
TEST_P(LargeTransfers, MoreThanTwoGibibytes) {
    constexpr std::uint64_t length = (std::uint64_t{9} << 28);  // 2.25 GiB
    // Memory-backed when possible: reading holes there costs no disk, and ext4 reads a cold
    // sparse file of this size slowly.
    std::error_code no_shm;
    std::unique_ptr<TempDir> shm;
    if (std::filesystem::is_directory("/dev/shm", no_shm) && ::access("/dev/shm", W_OK) == 0)
        shm = std::make_unique<TempDir>("/dev/shm");
    std::string path = shm ? shm->file("sparse") : dir_.file("sparse");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, static_cast<off_t>(length + 4096)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the file system cannot hold a sparse file of 2.25 GiB";
    }
    // Markers around the cap, so that a continuation from the wrong offset shows.
    const std::map<std::uint64_t, char> markers = {
        {0, 'a'}, {0x7ffff000 - 1, 'b'}, {0x7ffff000, 'c'}, {0x80000000, 'd'}, {length - 1, 'e'}, {length, 'z'}};
    for (auto [offset, value] : markers) ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);

    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) {
        ::close(fd);
        GTEST_SKIP() << "cannot map a 2.25 GiB buffer";
    }
    ::close(fd);
    // Populated up front (faulting 2.25 GiB in during the transfer takes seconds), then
    // filled with bytes that the read must replace everywhere.
    auto* buffer = static_cast<char*>(memory);
    std::memset(buffer, 0x55, length);

    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 1);
    OVERLAPPED read_ov{};
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(file, buffer, static_cast<DWORD>(length), &done, &read_ov));
    auto entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, length);
    for (auto [offset, value] : markers) {
        if (offset < length) {
            EXPECT_EQ(buffer[offset], value) << "offset " << offset;
        }
    }
    for (std::uint64_t offset = 4096; offset < length; offset += 1 << 20) {
        if (markers.count(offset) == 0 && buffer[offset] != 0) {
            ADD_FAILURE() << "offset " << offset << " was not read";
            break;
        }
    }
    EXPECT_TRUE(CloseHandle(file));

    HANDLE sink = open_bound("/dev/null", GENERIC_WRITE, OPEN_EXISTING, 2);
    OVERLAPPED write_ov{};
    EXPECT_FALSE(WriteFile(sink, buffer, static_cast<DWORD>(length), &done, &write_ov));
    entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, length);
    EXPECT_TRUE(CloseHandle(sink));
    ::munmap(memory, length);
}

// Hunts a calling thread that copies a large read of cached data itself (io_uring tries every
// submission on the submitting thread first): the call must cost that thread far less CPU time
// than copying 128 MiB does, while the read still delivers every byte.
TEST_P(LargeTransfers, CachedDataBeyondTheInlineLimitIsNotCopiedByTheCaller) {
    constexpr std::size_t length = std::size_t{128} << 20;
    std::string path = dir_.file("cached");
    write_whole_file(path, std::string(length, 'c'));  // leaves it in the page cache
    std::string buffer(length, '\0');                   // touched, so no page faults in the call
    HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 3);

    auto thread_cpu_ns = [] {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    };
    OVERLAPPED ov{};
    DWORD done = 0;
    const std::int64_t before = thread_cpu_ns();
    expect_started(ReadFile(file, buffer.data(), static_cast<DWORD>(length), &done, &ov));
    const std::int64_t spent = thread_cpu_ns() - before;
    // Copying 128 MiB takes well over 5 ms of CPU on any machine this runs on.
    EXPECT_LT(spent, 3000000) << "the calling thread copied the data";

    auto entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, length);
    EXPECT_EQ(buffer.find_first_not_of('c'), std::string::npos);
    EXPECT_TRUE(CloseHandle(file));
}

// Hunts reads above the inline limit that return wrong bytes or end twice or never, whether
// the page cache holds their data or it must come from the disk, several of them at once.
TEST_P(LargeTransfers, ReadsAboveTheInlineLimitFromTheCacheAndFromTheDisk) {
    const DWORD sizes[] = {65537, 1 << 20, (1 << 20) + 1, 3 << 20};
    std::uint64_t total = 0;
    for (DWORD size : sizes) total += size;
    std::string path = dir_.file("blocks");
    const std::string content = pattern_bytes(0, total, 5);
    write_whole_file(path, content);
    for (bool evicted : {false, true}) {
        SCOPED_TRACE(evicted ? "after evicting the file from the page cache" : "cached");
        if (evicted) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ::fdatasync(fd);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        HANDLE file = open_bound(path, GENERIC_READ, OPEN_EXISTING, 4);
        std::vector<std::string> buffers;
        std::vector<OVERLAPPED> records(std::size(sizes));
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            buffers.emplace_back(sizes[i], '\0');
            records[i] = at_offset(offset);
            offset += sizes[i];
            DWORD done = 0;
            expect_started(ReadFile(file, buffers[i].data(), sizes[i], &done, &records[i]));
        }
        std::vector<int> seen(std::size(sizes), 0);
        for (const OVERLAPPED_ENTRY& entry : dequeue(std::size(sizes))) {
            std::ptrdiff_t index = entry.lpOverlapped - records.data();
            ASSERT_TRUE(index >= 0 && index < static_cast<std::ptrdiff_t>(std::size(sizes)));
            ++seen[index];
            EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
            EXPECT_EQ(entry.dwNumberOfBytesTransferred, sizes[index]);
        }
        for (std::size_t i = 0; i < std::size(sizes); ++i) {
            EXPECT_EQ(seen[i], 1) << "read of " << sizes[i];
            EXPECT_TRUE(buffers[i] == content.substr(records[i].Offset, sizes[i])) << "read of " << sizes[i];
        }
        expect_no_entry();
        EXPECT_TRUE(CloseHandle(file));
    }
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(LargeTransfers);

class PageCacheWrites : public PortTest {
protected:
    // Writes `length` bytes at offset 0 and says whether that finished on the calling thread;
    // either way its single entry must report every byte written.
    bool finished_at_once(HANDLE file, DWORD length) {
        std::string data(length, 'w');
        OVERLAPPED ov{};
        DWORD done = 0;
        BOOL at_once = WriteFile(file, data.data(), length, &done, &ov);
        if (!at_once) {
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        auto entries = dequeue(1);
        if (entries.size() == 1) {
            EXPECT_EQ(entries[0].Internal, ERROR_SUCCESS);
            EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, length);
        }
        return at_once != FALSE;
    }
};

// Whether the file system of `dir` refuses RWF_NOWAIT for buffered writes, as ext4 does;
// only there do small writes take the blocking way into the page cache.
bool refuses_nonblocking_writes(TempDir& dir) {
    int fd = ::open(dir.file("probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    char byte = 'p';
    iovec iov{&byte, 1};
    bool refused = ::pwritev2(fd, &iov, 1, 0, RWF_NOWAIT) < 0 && errno == EOPNOTSUPP;
    ::close(fd);
    return refused;
}

// Hunts small writes to a regular file that still wait for a worker where the file system
// refuses non-blocking buffered writes, and writes on the calling thread that could wait
// for the device (O_DSYNC, above the inline limit) or that follow a slow one.
TEST_P(PageCacheWrites, SmallWritesFinishOnTheCallingThreadUnlessTheyCouldWait) {
    if (!refuses_nonblocking_writes(dir_)) GTEST_SKIP() << "this file system takes non-blocking buffered writes";
    std::string path = dir_.file("target");
    HANDLE file = open_bound(path, GENERIC_WRITE, CREATE_ALWAYS, 1);
    EXPECT_TRUE(finished_at_once(file, 4096));
    EXPECT_TRUE(finished_at_once(file, 65536));
    EXPECT_FALSE(finished_at_once(file, 65537)) << "copied more than the inline limit at once";

    int synced = ::open(path.c_str(), O_WRONLY | O_DSYNC | O_CLOEXEC);
    ASSERT_GE(synced, 0);
    auto borrowed = reinterpret_cast<HANDLE>(torvane::crt::_get_osfhandle(synced));
    ASSERT_EQ(CreateIoCompletionPort(borrowed, port_, 2, 0), port_);
    EXPECT_FALSE(finished_at_once(borrowed, 4096)) << "an O_DSYNC write waits for the device";
    EXPECT_EQ(torvane::crt::_close(synced), 0);

    // Every write counts as slow here: the first still finishes at once, the next ones wait
    // for a worker until the pause ends.
    using torvane::platform::set_page_cache_write_pacing;
    set_page_cache_write_pacing(0, std::int64_t{60} * 1'000'000'000);
    EXPECT_TRUE(finished_at_once(file, 4096));
    EXPECT_FALSE(finished_at_once(file, 4096)) << "a write on the calling thread followed a slow one";
    EXPECT_FALSE(finished_at_once(file, 4096));
    set_page_cache_write_pacing(torvane::platform::default_slow_page_cache_write_ns,
                                torvane::platform::default_page_cache_write_pause_ns);
    EXPECT_TRUE(finished_at_once(file, 4096)) << "the pause did not end";
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(read_whole_file(path), std::string(65537, 'w'));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(PageCacheWrites);

using EntryPerRequest = PortTest;

// Hunts a request with no entry or two, an entry with another request's key, requests that
// finished at once (TRUE) without their entry, and, on the one file that skips the port on
// success, such requests with an entry or pending ones without.
TEST_P(EntryPerRequest, MixedRequestsOnSeveralFiles) {
    constexpr int file_count = 3, requests_per_file = 60;
    struct Pending {
        OVERLAPPED ov;
        std::string buffer;
        ULONG_PTR key;
        DWORD expected;
        bool write;
        bool at_once;
        bool skips_port;
        int seen = 0;
    };
    constexpr int skipping_file = 1;
    std::vector<std::unique_ptr<Pending>> pending;
    std::vector<HANDLE> files;
    for (int f = 0; f < file_count; ++f) {
        std::string path = dir_.file("mixed" + std::to_string(f));
        write_whole_file(path, pattern_bytes(0, 300000, f));
        files.push_back(open_bound(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 100 + f));
    }
    EXPECT_TRUE(SetFileCompletionNotificationModes(files[skipping_file], FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
    const DWORD sizes[] = {1, 512, 4096, 65536, 65537, 100000};
    for (int i = 0; i < requests_per_file; ++i) {
        for (int f = 0; f < file_count; ++f) {
            auto p = std::make_unique<Pending>();
            DWORD size = sizes[(i + f) % 6];
            std::uint64_t offset = static_cast<std::uint64_t>(i % 2) * 150000 + static_cast<std::uint64_t>(i) * 7;
            p->ov = at_offset(offset);
            p->key = 100 + f;
            p->write = i % 3 == 0;
            p->skips_port = f == skipping_file;
            p->expected = size;
            p->buffer = p->write ? pattern_bytes(offset, size, f) : std::string(size, '\0');
            DWORD done = 0;
            p->at_once = p->write ? WriteFile(files[f], p->buffer.data(), size, &done, &p->ov)
                                  : ReadFile(files[f], p->buffer.data(), size, &done, &p->ov);
            if (p->at_once) {
                EXPECT_EQ(done, size);
            } else {
                EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
            }
            pending.push_back(std::move(p));
        }
    }
    std::map<OVERLAPPED*, Pending*> by_address;
    std::size_t entries_due = 0;
    for (auto& p : pending) {
        by_address[&p->ov] = p.get();
        entries_due += p->at_once && p->skips_port ? 0 : 1;
    }
    for (const OVERLAPPED_ENTRY& entry : dequeue(entries_due)) {
        auto it = by_address.find(entry.lpOverlapped);
        ASSERT_NE(it, by_address.end()) << "entry for an unknown OVERLAPPED";
        Pending* p = it->second;
        ++p->seen;
        EXPECT_EQ(entry.lpCompletionKey, p->key);
        EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, p->expected);
    }
    int at_once = 0;
    int skipped = 0, pending_on_skipping_file = 0;
    for (auto& p : pending) {
        const int entries = p->at_once && p->skips_port ? 0 : 1;
        EXPECT_EQ(p->seen, entries) << (p->at_once ? "finished at once" : "pending") << " request"
                                    << (p->skips_port ? " on the file that skips the port on success" : "");
        at_once += p->at_once;
        if (p->skips_port) (p->at_once ? skipped : pending_on_skipping_file) += 1;
    }
    // Both kinds on the skipping file, or the test showed nothing about it.
    EXPECT_GT(skipped, 0);
    EXPECT_GT(pending_on_skipping_file, 0);
    expect_no_entry();
    for (HANDLE file : files) EXPECT_TRUE(CloseHandle(file));
    RecordProperty("finished_at_once", at_once);
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(EntryPerRequest);

using WritesToTheEnd = PortTest;

OVERLAPPED at_end_of_file() { return at_offset(torvane::win::FILE_WRITE_TO_END_OF_FILE); }

// Hunts writes to the end that overwrite another writer's data, land out of the order they
// were issued (small ones finish at once while a big one before them still runs), or that a
// cancel leaves waiting for ever.
TEST_P(WritesToTheEnd, LandAfterOtherWritersInIssueOrder) {
    std::string path = dir_.file("log");
    write_whole_file(path, "head");
    HANDLE file = open_bound(path, GENERIC_WRITE, OPEN_EXISTING, 7);
    // Another writer moves the end after the file was opened.
    {
        int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(other, 0);
        ASSERT_EQ(::write(other, "other", 5), 5);
        ::close(other);
    }
    const DWORD sizes[] = {300000, 10, 70000, 3, 1, 200000, 64};
    std::vector<std::string> chunks;
    std::vector<OVERLAPPED> ovs(std::size(sizes) * 4);
    std::string expected = "headother";
    for (std::size_t i = 0; i < ovs.size(); ++i) {
        chunks.push_back(pattern_bytes(i * 1000, sizes[i % std::size(sizes)], static_cast<int>(i)));
        expected += chunks.back();
    }
    for (std::size_t i = 0; i < ovs.size(); ++i) {
        ovs[i] = at_end_of_file();
        DWORD done = 0;
        if (!WriteFile(file, chunks[i].data(), static_cast<DWORD>(chunks[i].size()), &done, &ovs[i])) {
            EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
    }
    for (const OVERLAPPED_ENTRY& entry : dequeue(ovs.size())) {
        EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
        auto index = static_cast<std::size_t>(entry.lpOverlapped - ovs.data());
        ASSERT_LT(index, ovs.size());
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, chunks[index].size());
    }
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(read_whole_file(path), expected);
}

TEST_P(WritesToTheEnd, CancelAbortsTheWritesWaitingForTheirTurn) {
    std::string path = dir_.file("log");
    write_whole_file(path, "");
    HANDLE file = open_bound(path, GENERIC_WRITE, OPEN_EXISTING, 7);
    torvane::platform::set_inline_limit(file, 0);  // the first one runs in the workers
    std::string big = pattern_bytes(0, 8 << 20);
    std::vector<OVERLAPPED> ovs(50);
    for (OVERLAPPED& ov : ovs) {
        ov = at_end_of_file();
        DWORD done = 0;
        EXPECT_FALSE(WriteFile(file, big.data(), static_cast<DWORD>(big.size()), &done, &ov));
    }
    EXPECT_TRUE(CancelIoEx(file, nullptr));
    std::uint64_t landed = 0;
    std::vector<bool> written(ovs.size(), false);
    for (const OVERLAPPED_ENTRY& entry : dequeue(ovs.size())) {
        auto index = static_cast<std::size_t>(entry.lpOverlapped - ovs.data());
        ASSERT_LT(index, ovs.size());
        if (entry.Internal != ERROR_OPERATION_ABORTED) {
            EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
        }
        written[index] = entry.Internal == ERROR_SUCCESS;
        landed += entry.dwNumberOfBytesTransferred;
    }
    expect_no_entry();
    // Those that ran before the cancel came first; after it, none that waited was started.
    auto first_not_written = std::find(written.begin(), written.end(), false);
    EXPECT_NE(first_not_written, written.end()) << "nothing was cancelled";
    EXPECT_EQ(std::find(first_not_written, written.end(), true), written.end())
        << "a write that waited for its turn ran after the cancel";
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(read_whole_file(path).size(), landed);
}

// Hunts a CancelIoEx of one write to the end that passes on a turn it never had, so that the
// writes behind it run at once and land out of order: the first write fills a FIFO nobody
// reads and waits; of the three behind it, the third is cancelled alone and ends with no
// byte, and the others, drained from the FIFO, land whole in their order. Then the write that
// has the turn is cancelled alone: it stops with what the FIFO took, and the one behind it
// lands after. On the thread pool only: io_uring's writes to a FIFO that is drained as they
// go now and then wait seconds for the poll that should wake them, with or without a cancel,
// which would make this test's drain time out.
TEST_P(WritesToTheEnd, CancelOfOneWriteLeavesTheOthersInOrder) {
    if (provider() == Provider::io_uring) GTEST_SKIP() << "io_uring's FIFO writes stall now and then when drained";
    Fifo fifo(dir_.file("fifo"));
    HANDLE file = open_bound(fifo.path(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 8);
    constexpr std::size_t size = 1 << 20;
    const std::string letters = "abcdef";
    std::vector<std::string> data;
    for (char letter : letters) data.emplace_back(size, letter);
    std::vector<OVERLAPPED> ovs(letters.size());
    auto start = [&](std::size_t i) {
        ovs[i] = at_end_of_file();
        DWORD done = 0;
        ASSERT_FALSE(WriteFile(file, data[i].data(), static_cast<DWORD>(size), &done, &ovs[i]));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    };
    // Takes what the FIFO holds until `count` entries have come, within a bound.
    auto drain = [&](std::size_t count, std::string& taken) {
        std::vector<OVERLAPPED_ENTRY> entries;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (entries.size() < count && std::chrono::steady_clock::now() < deadline) {
            taken += fifo.take_all();
            OVERLAPPED_ENTRY entry{};
            ULONG removed = 0;
            if (GetQueuedCompletionStatusEx(port_, &entry, 1, &removed, 1, FALSE)) entries.push_back(entry);
        }
        taken += fifo.take_all();
        EXPECT_EQ(entries.size(), count) << "writes that never ended";
        return entries;
    };
    for (std::size_t i = 0; i < 4; ++i) start(i);

    ASSERT_TRUE(CancelIoEx(file, &ovs[2]));
    std::vector<OVERLAPPED_ENTRY> entries = dequeue(1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &ovs[2]);
    EXPECT_EQ(entries[0].Internal, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 0u);
    expect_no_entry();
    std::string taken;
    for (const OVERLAPPED_ENTRY& entry : drain(3, taken)) {
        EXPECT_NE(entry.lpOverlapped, &ovs[2]);
        EXPECT_EQ(entry.Internal, ERROR_SUCCESS);
        EXPECT_EQ(entry.dwNumberOfBytesTransferred, size);
    }
    EXPECT_TRUE(taken == data[0] + data[1] + data[3]) << "the writes left did not land whole and in order";

    // Cancelled while it has the turn and waits for the FIFO: it hands the turn on.
    start(4);
    start(5);
    while (fifo.held() == 0) std::this_thread::yield();
    ASSERT_TRUE(CancelIoEx(file, &ovs[4]));
    taken.clear();
    entries = drain(2, taken);
    ASSERT_EQ(entries.size(), 2u);
    const OVERLAPPED_ENTRY& stopped = entries[0].lpOverlapped == &ovs[4] ? entries[0] : entries[1];
    const OVERLAPPED_ENTRY& after = entries[0].lpOverlapped == &ovs[4] ? entries[1] : entries[0];
    EXPECT_EQ(stopped.lpOverlapped, &ovs[4]);
    EXPECT_EQ(stopped.Internal, ERROR_OPERATION_ABORTED);
    EXPECT_LT(stopped.dwNumberOfBytesTransferred, size);
    EXPECT_EQ(after.lpOverlapped, &ovs[5]);
    EXPECT_EQ(after.Internal, ERROR_SUCCESS);
    EXPECT_TRUE(taken == data[4].substr(0, stopped.dwNumberOfBytesTransferred) + data[5]);
    expect_no_entry();
    EXPECT_TRUE(CloseHandle(file));
}

PLATFORM_INSTANTIATE_BOTH_PROVIDERS(WritesToTheEnd);

}  // namespace
}  // namespace platform_test
