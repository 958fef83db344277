// src/platform/linux/transfer.cpp: the system calls that move a request's bytes.
#include "platform/linux/transfer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/linux/errors.h"

namespace torvane::platform {
namespace {

std::int64_t transfer_call(Request& request, int flags) {
    if (request.is_flush()) {
        int result = request.op == Request::Op::data_sync ? ::fdatasync(request.file->fd()) : ::fsync(request.file->fd());
        return result < 0 ? -errno : 0;
    }
    iovec iov{request.buffer + request.done, next_count(request)};
    if (request.at_end()) flags |= RWF_APPEND;
    ssize_t moved = request.is_write() ? ::pwritev2(request.file->fd(), &iov, 1, next_offset(request), flags)
                                       : ::preadv2(request.file->fd(), &iov, 1, next_offset(request), flags);
    return moved < 0 ? -errno : moved;
}

// A read of a stream, once it has data or its writers have gone. A FIFO opened before any
// writer reads as ended at once (its write side was never opened), where a read should wait
// for the writer and its data, as the io_uring provider's reads do: poll() tells a FIFO that
// never had a writer from one whose writers left. -EINTR when a signal interrupted the wait.
std::int64_t stream_read_call(Request& request) {
    pollfd ready{request.file->fd(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) return -errno;
    return transfer_call(request, 0);
}

// monotonic_ns() of core/monotonic_clock.h, which the platform floor, below core/, cannot include.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<std::int64_t> slow_page_cache_write_ns{default_slow_page_cache_write_ns};
std::atomic<std::int64_t> page_cache_write_pause_ns{default_page_cache_write_pause_ns};
// Until when writes that RWF_NOWAIT cannot take go to the workers (steady_ns).
std::atomic<std::int64_t> page_cache_writes_paused_until{0};

// File systems such as ext4 refuse RWF_NOWAIT for buffered writes, which would send every
// write, however small, to a worker and make the caller wait for a thread hand-off or two.
// Yet a write within the inline limit into the page cache costs about what a cached read
// does, and Windows, too, finishes cached writes on the calling thread. So it runs here,
// blocking. It can still wait for the kernel: dirty-page throttling, the journal. A write
// that took long pauses these writes for every file, since such waits come from the system
// rather than from one file, and until the pause ends writes go to the workers again.
bool write_into_page_cache(Request& request, win::DWORD* status) {
    if (!request.file->writes_to_page_cache()) return false;
    std::int64_t started = steady_ns();
    if (started < page_cache_writes_paused_until.load(std::memory_order_relaxed)) return false;
    bool finished = false;
    for (;;) {
        std::int64_t result = transfer_call(request, 0);
        if (result == -EINTR) continue;
        // A failure, or a write that moved nothing, is left for the worker to meet again and
        // report.
        if (result <= 0) break;
        if (advance(request, result, status)) {
            finished = true;
            break;
        }
    }
    std::int64_t ended = steady_ns();
    if (ended - started > slow_page_cache_write_ns.load(std::memory_order_relaxed))
        page_cache_writes_paused_until.store(ended + page_cache_write_pause_ns.load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
    return finished;
}

// A file whose reads RWF_NOWAIT keeps turning away has its data on the device, not in the
// page cache: each try is a system call that moves nothing before the read goes to the port.
// After this many misses in a row the calling thread tries only one read in
// `nowait_retry_every`, which finds out when the data is cached again; a success starts the
// count afresh.
constexpr std::uint32_t nowait_misses_before_skipping = 4;
constexpr std::uint32_t nowait_retry_every = 16;

// Whether the calling thread should try `request`, a read of a file that is not a stream,
// with RWF_NOWAIT.
bool worth_trying_read(Request& request) {
    std::atomic<std::uint32_t>& misses = request.file->nowait_read_misses;
    std::uint32_t seen = misses.load(std::memory_order_relaxed);
    if (seen < nowait_misses_before_skipping) return true;
    seen = misses.fetch_add(1, std::memory_order_relaxed);
    return (seen - nowait_misses_before_skipping) % nowait_retry_every == 0;
}

}  // namespace

void set_page_cache_write_pacing(std::int64_t slow_after_ns, std::int64_t pause_ns) {
    slow_page_cache_write_ns.store(slow_after_ns, std::memory_order_relaxed);
    page_cache_write_pause_ns.store(pause_ns, std::memory_order_relaxed);
    page_cache_writes_paused_until.store(0, std::memory_order_relaxed);
}

std::int64_t next_offset(const Request& request) {
    if (request.file->stream()) return -1;
    // With RWF_APPEND the offset is not used; -1 would move the descriptor's own position.
    if (request.at_end()) return 0;
    return static_cast<std::int64_t>(request.offset + request.done);
}

std::uint32_t next_count(const Request& request) {
    const bool split = !request.is_write() && !request.file->stream();
    return std::min(request.length - request.done, split ? max_read_bytes_per_call : max_bytes_per_call);
}

bool advance(Request& request, std::int64_t result, win::DWORD* status) {
    if (result == -EINTR) return false;
    if (result < 0) {
        *status = error_from_errno(static_cast<int>(result));
        return true;
    }
    if (result == 0 && request.done < request.length) {
        // End of file for a read; a write that moves nothing would never end.
        *status = request.is_write() ? error_from_errno(EIO) : win::ERROR_SUCCESS;
        return true;
    }
    request.done += static_cast<std::uint32_t>(result);
    if (request.done == request.length || (request.file->stream() && !request.is_write())) {
        *status = win::ERROR_SUCCESS;
        return true;
    }
    return false;
}

bool transfer_without_waiting(Request& request, win::DWORD* status) {
    std::atomic<bool>& refused =
        request.is_write() ? request.file->nowait_write_refused : request.file->nowait_read_refused;
    if (refused.load(std::memory_order_relaxed)) return request.is_write() && write_into_page_cache(request, status);
    const bool counts_misses = !request.is_write() && !request.file->stream();
    if (counts_misses && !worth_trying_read(request)) return false;
    for (;;) {
        std::int64_t result = transfer_call(request, RWF_NOWAIT);
        if (result == -EOPNOTSUPP || result == -EINVAL) {
            refused.store(true, std::memory_order_relaxed);
            return request.is_write() && write_into_page_cache(request, status);
        }
        if (result == -EAGAIN && counts_misses && request.done == 0) {
            // Counted once per miss: past the threshold worth_trying_read has counted it.
            auto& misses = request.file->nowait_read_misses;
            if (misses.load(std::memory_order_relaxed) < nowait_misses_before_skipping)
                misses.fetch_add(1, std::memory_order_relaxed);
        }
        if (result < 0 && result != -EINTR) return false;
        if (advance(request, result, status)) {
            if (counts_misses) request.file->nowait_read_misses.store(0, std::memory_order_relaxed);
            return true;
        }
    }
}

win::DWORD transfer_to_end(Request& request, const std::atomic<bool>* abandoned) {
    win::DWORD status = win::ERROR_SUCCESS;
    do {
        if (request.cancel_requested() || (abandoned != nullptr && abandoned->load(std::memory_order_acquire)))
            return win::ERROR_OPERATION_ABORTED;
    } while (!advance(request, request.file->stream() && request.op == Request::Op::read ? stream_read_call(request)
                                                                                        : transfer_call(request, 0),
                      &status));
    return status;
}

}  // namespace torvane::platform
