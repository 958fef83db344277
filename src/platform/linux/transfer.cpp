// src/platform/linux/transfer.cpp: the system calls that move a request's bytes.
#include "platform/linux/transfer.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/errors.h"

namespace torvane::platform {
namespace {

std::int64_t transfer_call(Request& request, int flags) {
    iovec iov{request.buffer + request.done, next_count(request)};
    ssize_t moved = request.is_write() ? ::pwritev2(request.file->fd(), &iov, 1, next_offset(request), flags)
                                       : ::preadv2(request.file->fd(), &iov, 1, next_offset(request), flags);
    return moved < 0 ? -errno : moved;
}

}  // namespace

std::int64_t next_offset(const Request& request) {
    return request.file->stream() ? -1 : static_cast<std::int64_t>(request.offset + request.done);
}

std::uint32_t next_count(const Request& request) {
    return std::min(request.length - request.done, max_bytes_per_call);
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
    if (refused.load(std::memory_order_relaxed)) return false;
    for (;;) {
        std::int64_t result = transfer_call(request, RWF_NOWAIT);
        if (result == -EOPNOTSUPP || result == -EINVAL) {
            refused.store(true, std::memory_order_relaxed);
            return false;
        }
        if (result < 0 && result != -EINTR) return false;
        if (advance(request, result, status)) return true;
    }
}

win::DWORD transfer_to_end(Request& request) {
    win::DWORD status = win::ERROR_SUCCESS;
    while (!advance(request, transfer_call(request, 0), &status)) {
        if (request.cancel_requested()) return win::ERROR_OPERATION_ABORTED;
    }
    return status;
}

}  // namespace torvane::platform
