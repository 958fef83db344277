// bench/platform_bench.cpp: throughput of the platform layer's completion ports on this
// machine: 4 KiB random reads of a cached file and 64 KiB sequential writes, per provider and
// queue depth, next to plain pread / pwrite loops in one thread.
//
// Usage: platform_bench [directory for the 256 MiB data file] [seconds per measurement]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/ports.h"
#include "platform/provider.h"
#include "platform/win32.h"

namespace {

using namespace torvane::win;
using torvane::platform::Provider;
using Clock = std::chrono::steady_clock;

// Both transfer sizes divide this exactly, into 65536 reads or 4096 writes, so no transfer crosses
// the end of the file and the write offset wraps back to exactly 0.
constexpr std::uint64_t file_bytes = 256ull << 20;
constexpr DWORD read_size = 4096;
constexpr DWORD write_size = 65536;

double seconds_per_run = 1.5;

// When a measurement that starts now ends.
Clock::time_point measurement_end() {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_run));
}

// Plain system calls report through errno and the platform layer's calls through GetLastError, so
// both are printed; the one the failing call did not use may be left over from earlier.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "platform_bench: %s (error %u, errno %s)\n", what, GetLastError(), std::strerror(errno));
    std::exit(1);
}

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Random 4 KiB-aligned offsets, the same sequence for every contender.
class Offsets {
public:
    // Picks one of 65536 slots: a draw of 65537 leaves 1 and gives offset 4096. The last slot
    // starts at 268431360, so a full read still fits.
    std::uint64_t next_read() { return (rng_() % (file_bytes / read_size)) * read_size; }

private:
    std::mt19937_64 rng_{42};
};

struct Result {
    double ops_per_second;
    double mib_per_second;
};

// `size` is the bytes per operation, so every counted operation must have been a full transfer.
// 3000 reads of 4096 bytes in 1.5 s give 2000 ops/s and 7.8125 MiB/s.
Result result_of(std::uint64_t ops, DWORD size, Clock::duration elapsed) {
    double s = std::chrono::duration<double>(elapsed).count();
    return {ops / s, ops * static_cast<double>(size) / s / (1 << 20)};
}

Result pread_loop(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open");
    std::vector<char> buffer(read_size);
    Offsets offsets;
    std::uint64_t ops = 0;
    auto start = Clock::now(), end = measurement_end();
    Clock::time_point now;
    do {
        // The clock is read once per 1024 reads to keep its cost out of the figure. A run may
        // overshoot its end by up to one batch, but the elapsed time includes that.
        for (int i = 0; i < 1024; ++i, ++ops)
            if (::pread(fd, buffer.data(), read_size, static_cast<off_t>(offsets.next_read())) != read_size) die("pread");
    } while ((now = Clock::now()) < end);
    ::close(fd);
    return result_of(ops, read_size, now - start);
}

Result pwrite_loop(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) die("open");
    std::vector<char> buffer(write_size, 'w');
    std::uint64_t ops = 0, offset = 0;
    auto start = Clock::now(), end = measurement_end();
    Clock::time_point now;
    do {
        for (int i = 0; i < 64; ++i, ++ops) {
            if (::pwrite(fd, buffer.data(), write_size, static_cast<off_t>(offset)) != write_size) die("pwrite");
            offset = (offset + write_size) % file_bytes;
        }
    } while ((now = Clock::now()) < end);
    ::close(fd);
    return result_of(ops, write_size, now - start);
}

// One thread keeps `depth` requests in flight on a port: it starts them, dequeues entries in
// batches and starts one new request for each entry, like an event loop with its worker
// folded into one thread.
Result through_port(Provider provider, const std::string& path, bool writes, unsigned depth, DWORD inline_limit) {
    int error = 0;
    HANDLE port = torvane::platform::create_port(provider, torvane::platform::ProviderSettings{}, &error);
    if (port == nullptr) die("create_port");
    HANDLE file = CreateFileW(wide(path).c_str(), writes ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) die("CreateFileW");
    // Success returns the port that was passed in, so any other value is a failure. The key 1 is
    // not used below: the loop tells requests apart by their OVERLAPPED.
    if (CreateIoCompletionPort(file, port, 1, 0) != port) die("bind");
    torvane::platform::set_inline_limit(file, inline_limit);

    const DWORD size = writes ? write_size : read_size;
    std::vector<char> buffers(static_cast<std::size_t>(depth) * size, 'w');
    // Requests in flight point into both vectors, so neither may be resized before the loop has
    // drained. Slot n owns records[n] and the n-th run of `size` bytes in buffers.
    std::vector<OVERLAPPED> records(depth);
    Offsets offsets;
    std::uint64_t next_write = 0;
    auto start_one = [&](unsigned slot) {
        std::uint64_t offset = writes ? next_write : offsets.next_read();
        next_write = (next_write + write_size) % file_bytes;
        // The record still holds the previous transfer's state. It may be reset here only because
        // a slot is restarted after its entry was dequeued.
        records[slot] = OVERLAPPED{};
        records[slot].Offset = static_cast<DWORD>(offset);
        records[slot].OffsetHigh = static_cast<DWORD>(offset >> 32);
        char* buffer = buffers.data() + static_cast<std::size_t>(slot) * size;
        DWORD done = 0;
        BOOL at_once = writes ? WriteFile(file, buffer, size, &done, &records[slot])
                              : ReadFile(file, buffer, size, &done, &records[slot]);
        // A transfer that finishes at once is not counted here: the loop expects one port entry
        // for each request started, whether it completed immediately or is pending.
        if (!at_once && GetLastError() != ERROR_IO_PENDING) die("transfer refused");
    };

    std::uint64_t ops = 0;
    std::vector<OVERLAPPED_ENTRY> entries(256);
    auto start = Clock::now(), end = measurement_end();
    for (unsigned slot = 0; slot < depth; ++slot) start_one(slot);
    unsigned in_flight = depth;
    bool stopping = false;
    Clock::time_point now = start;
    // Once stopping is set no request is replaced, so in_flight falls to 0 and the loop ends with
    // nothing still using the buffers, records or file handle.
    while (in_flight > 0) {
        ULONG removed = 0;
        if (!GetQueuedCompletionStatusEx(port, entries.data(), 256, &removed, INFINITE, FALSE)) die("dequeue");
        for (ULONG k = 0; k < removed; ++k) {
            const OVERLAPPED_ENTRY& entry = entries[k];
            // A short transfer ends the benchmark just as an error does, since throughput is
            // computed from full sizes.
            if (entry.Internal != 0 || entry.dwNumberOfBytesTransferred != size) die("transfer failed");
            ++ops;
            --in_flight;
            if (!stopping) {
                // lpOverlapped points into records, so the subtraction yields the slot: the
                // address of records[5] gives 5.
                start_one(static_cast<unsigned>(entry.lpOverlapped - records.data()));
                ++in_flight;
            }
        }
        // Reads the clock only when this batch carried ops to or past a multiple of 256: going
        // from 250 to 260 with 10 removed, 260 & 255 is 4, below 10, so it checks; from 260 to 270
        // the remainder is 14 and it does not.
        if (!stopping && ((ops & 255) < removed || removed > 255)) {
            now = Clock::now();
            stopping = now >= end;
        }
    }
    // Taken again because the requests drained after the deadline are in ops too.
    now = Clock::now();
    CloseHandle(file);
    CloseHandle(port);
    return result_of(ops, size, now - start);
}

// Fills the whole range with written data, then syncs it so that write-back of the fill does not
// run into the first measurement.
void prepare_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("create data file");
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    for (std::uint64_t offset = 0; offset < file_bytes; offset += chunk.size())
        if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(chunk.size()))
            die("fill data file");
    ::fsync(fd);
    for (std::uint64_t offset = 0; offset < file_bytes; offset += chunk.size())  // into the page cache
        if (::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset)) < 0) die("warm data file");
    ::close(fd);
}

void print_row(const char* workload, const char* contender, unsigned depth, const char* inline_mode, Result r,
               double baseline) {
    std::printf("%-22s %-12s %6u  %-8s %12.0f %10.1f %8.2f\n", workload, contender, depth, inline_mode,
                r.ops_per_second, r.mib_per_second, r.ops_per_second / baseline);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory = argc > 1 ? argv[1] : "/tmp";
    if (argc > 2) seconds_per_run = std::atof(argv[2]);
    std::string path = directory + "/torvane-platform-bench.dat";
    prepare_file(path);

    std::printf("io_uring usable: %s; %u cores; %.1f s per measurement; data file %s (256 MiB)\n",
                torvane::platform::io_uring_usable() ? "yes" : "no", std::thread::hardware_concurrency(),
                seconds_per_run, path.c_str());
    std::printf("%-22s %-12s %6s  %-8s %12s %10s %8s\n", "workload", "contender", "depth", "inline", "ops/s", "MiB/s",
                "vs loop");

    std::vector<Provider> providers = {Provider::thread_pool};
    if (torvane::platform::io_uring_usable()) providers.insert(providers.begin(), Provider::io_uring);

    Result reads = pread_loop(path);
    print_row("4 KiB random reads", "pread loop", 1, "-", reads, reads.ops_per_second);
    // Two inline limits by three depths make six rows per provider; at the default 1.5 s each, two
    // providers take about 18 s for this workload.
    for (Provider provider : providers)
        for (DWORD inline_limit : {DWORD{65536}, DWORD{0}})
            for (unsigned depth : {1u, 16u, 128u})
                print_row("4 KiB random reads", torvane::platform::provider_name(provider), depth,
                          inline_limit ? "65536" : "off", through_port(provider, path, false, depth, inline_limit),
                          reads.ops_per_second);

    Result writes = pwrite_loop(path);
    print_row("64 KiB seq. writes", "pwrite loop", 1, "-", writes, writes.ops_per_second);
    for (Provider provider : providers)
        for (DWORD inline_limit : {DWORD{65536}, DWORD{0}})
            for (unsigned depth : {1u, 16u, 128u})
                print_row("64 KiB seq. writes", torvane::platform::provider_name(provider), depth,
                          inline_limit ? "65536" : "off", through_port(provider, path, true, depth, inline_limit),
                          writes.ops_per_second);
    ::unlink(path.c_str());
    return 0;
}
