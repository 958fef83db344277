// src/platform/linux/completion.cpp: completion ports and overlapped transfers: the checks every
// provider shares, the transfer at once on the calling thread, and the hand-over to the port.
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/linux/errors.h"
#include "platform/linux/objects.h"
#include "platform/linux/ports.h"
#include "platform/linux/transfer.h"
#include "platform/provider.h"
#include "platform/win32.h"

namespace torvane::platform {
namespace {

constexpr std::uint64_t first_negative_offset = std::uint64_t{1} << 63;

// A transfer without an OVERLAPPED, or on a handle opened without FILE_FLAG_OVERLAPPED:
// done on the calling thread, at `*offset` or else at the descriptor's position, which then
// moves past the bytes moved.
win::BOOL transfer_synchronously(File* file, Request::Op op, void* buffer, win::DWORD length, win::DWORD* done,
                                 const std::uint64_t* offset) {
    bool at_position = offset == nullptr && !file->stream();
    std::uint64_t start = offset != nullptr ? *offset : 0;
    if (at_position) {
        off_t position = ::lseek(file->fd(), 0, SEEK_CUR);
        if (position < 0) return fail_errno(-errno);
        start = static_cast<std::uint64_t>(position);
    }
    win::OVERLAPPED unused{};
    Request request(op, file, &unused, static_cast<char*>(buffer), start, length);
    win::DWORD status = length > 0 ? transfer_to_end(request) : win::ERROR_SUCCESS;
    if (at_position) ::lseek(file->fd(), static_cast<off_t>(start + request.done), SEEK_SET);
    if (done != nullptr) *done = request.done;
    return status == win::ERROR_SUCCESS ? win::TRUE : fail_code(status);
}

win::BOOL start_transfer(win::HANDLE handle, Request::Op op, void* buffer, win::DWORD length, win::DWORD* done,
                         win::OVERLAPPED* ov) {
    File* file = file_from_handle(handle);
    if (file == nullptr) return fail_code(win::ERROR_INVALID_HANDLE);
    if (!(op == Request::Op::read ? file->can_read() : file->can_write())) return fail_code(win::ERROR_ACCESS_DENIED);
    if (buffer == nullptr && length > 0) return fail_code(win::ERROR_INVALID_PARAMETER);
    if (ov == nullptr) {
        if (file->overlapped()) return fail_code(win::ERROR_INVALID_PARAMETER);
        return transfer_synchronously(file, op, buffer, length, done, nullptr);
    }
    std::uint64_t offset = ov->Offset | (std::uint64_t{ov->OffsetHigh} << 32);
    const bool at_end = op == Request::Op::write && offset == win::FILE_WRITE_TO_END_OF_FILE;
    if (offset >= first_negative_offset && !at_end) return fail_code(win::ERROR_NEGATIVE_SEEK);
    Port* port = file->port();
    // A synchronous handle that was never bound transfers on the calling thread; once bound
    // (an adopted pipe or deleted file duplicated from a descriptor), it runs through its port
    // like any overlapped handle, so the caller's thread never blocks on it.
    if (port == nullptr && !file->overlapped()) return transfer_synchronously(file, op, buffer, length, done, &offset);
    if (port == nullptr) return fail_code(win::ERROR_INVALID_PARAMETER);
    if (port->closed()) return fail_code(win::ERROR_INVALID_HANDLE);

    // Accepted: from here exactly one entry follows.
    file->in_flight.fetch_add(1, std::memory_order_acq_rel);
    ov->Internal = win::ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    // A write to the end waits for its turn while an earlier one of the file still runs, so
    // the two land in the order they were issued.
    const bool my_turn = !at_end || file->claim_append_turn();
    if (!my_turn) {
        auto* waiting = new (std::nothrow) Request(op, file, ov, static_cast<char*>(buffer), offset, length);
        if (waiting == nullptr) {
            file->in_flight.fetch_sub(1, std::memory_order_acq_rel);
            return fail_code(win::ERROR_NOT_ENOUGH_MEMORY);
        }
        file->track(waiting);
        // Unless the turn came free meanwhile: then this one runs now, through the port.
        if (!file->wait_for_append_turn(waiting) && !port->start(waiting)) {
            Port::discard(waiting);
            return fail_code(win::ERROR_INVALID_HANDLE);
        }
        if (done != nullptr) *done = 0;
        return fail_code(win::ERROR_IO_PENDING);
    }
    // Tried on the stack first: a cached read ends here without a record on the heap.
    Request attempt(op, file, ov, static_cast<char*>(buffer), offset, length);
    win::DWORD status = win::ERROR_SUCCESS;
    if (length == 0 || (length <= file->inline_limit() && transfer_without_waiting(attempt, &status))) {
        if (done != nullptr) *done = attempt.done;
        const win::OVERLAPPED_ENTRY entry = Port::entry_for(attempt, status);
        if (!file->skips_port_on_success()) port->queue_unhurried_entry(entry);
        return win::TRUE;
    }
    if (done != nullptr) *done = 0;
    auto* request = new (std::nothrow) Request(op, file, ov, static_cast<char*>(buffer), offset, length);
    if (request == nullptr) {
        if (at_end) Port::start_next_append(*file);
        file->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        return fail_code(win::ERROR_NOT_ENOUGH_MEMORY);
    }
    request->done = attempt.done;
    request->cancel_epoch = attempt.cancel_epoch;
    file->track(request);
    if (!port->start(request)) {
        Port::discard(request);
        return fail_code(win::ERROR_INVALID_HANDLE);
    }
    return fail_code(win::ERROR_IO_PENDING);
}

// FlushBuffersOverlapped: always handed to the port, since a flush waits for the device.
win::BOOL start_flush(win::HANDLE handle, win::DWORD flags, win::OVERLAPPED* ov) {
    File* file = file_from_handle(handle);
    if (file == nullptr) return fail_code(win::ERROR_INVALID_HANDLE);
    if (ov == nullptr || (flags & ~win::FLUSH_FLAGS_FILE_DATA_ONLY) != 0) return fail_code(win::ERROR_INVALID_PARAMETER);
    Port* port = file->port();
    if (port == nullptr) return fail_code(win::ERROR_INVALID_PARAMETER);
    if (port->closed()) return fail_code(win::ERROR_INVALID_HANDLE);

    // Accepted: from here exactly one entry follows.
    file->in_flight.fetch_add(1, std::memory_order_acq_rel);
    ov->Internal = win::ERROR_IO_PENDING;
    ov->InternalHigh = 0;
    const auto op = (flags & win::FLUSH_FLAGS_FILE_DATA_ONLY) != 0 ? Request::Op::data_sync : Request::Op::sync;
    auto* request = new (std::nothrow) Request(op, file, ov, nullptr, 0, 0);
    if (request == nullptr) {
        file->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        return fail_code(win::ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!port->start(request)) {
        Port::discard(request);
        return fail_code(win::ERROR_INVALID_HANDLE);
    }
    return fail_code(win::ERROR_IO_PENDING);
}

// Creates a port on the active provider with the stored settings.
Port* new_port() {
    int error = 0;
    Port* port = create_port(active_provider(), current_port_settings(), &error);
    if (port == nullptr) fail_errno(error);
    return port;
}

}  // namespace
}  // namespace torvane::platform

namespace torvane::win {

using platform::fail_code;
using platform::File;
using platform::Port;

HANDLE CreateIoCompletionPort(HANDLE file_handle, HANDLE existing_port, ULONG_PTR key, DWORD /*threads*/) {
    if (file_handle == INVALID_HANDLE_VALUE) {
        if (existing_port != nullptr) {
            fail_code(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        return platform::new_port();
    }
    File* file = platform::file_from_handle(file_handle);
    if (file == nullptr) {
        fail_code(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    Port* port;
    bool created = existing_port == nullptr;
    if (created) {
        port = platform::new_port();
        if (port == nullptr) return nullptr;
    } else {
        port = platform::port_from_handle(existing_port);
        if (port == nullptr || port->closed()) {
            fail_code(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }
    if (!file->bind(port, key)) {
        if (created) CloseHandle(port);
        fail_code(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return port;
}

BOOL ReadFile(HANDLE file, void* buf, DWORD len, DWORD* done, OVERLAPPED* ov) {
    return platform::start_transfer(file, platform::Request::Op::read, buf, len, done, ov);
}

BOOL WriteFile(HANDLE file, const void* buf, DWORD len, DWORD* done, OVERLAPPED* ov) {
    // The layer only reads from a write's buffer.
    return platform::start_transfer(file, platform::Request::Op::write, const_cast<void*>(buf), len, done, ov);
}

BOOL FlushBuffersOverlapped(HANDLE file, DWORD flags, OVERLAPPED* ov) { return platform::start_flush(file, flags, ov); }

BOOL GetQueuedCompletionStatusEx(HANDLE port_handle, OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed,
                                 DWORD timeout_ms, BOOL /*alertable*/) {
    if (removed != nullptr) *removed = 0;
    Port* port = platform::port_from_handle(port_handle);
    if (port == nullptr) return fail_code(ERROR_INVALID_HANDLE);
    if (entries == nullptr || count == 0 || removed == nullptr) return fail_code(ERROR_INVALID_PARAMETER);
    // A reference for the call, so that a CloseHandle from another thread cannot free the
    // port under it.
    port->retain();
    BOOL result = port->dequeue(entries, count, removed, timeout_ms);
    port->release();
    return result;
}

BOOL PostQueuedCompletionStatus(HANDLE port_handle, DWORD bytes, ULONG_PTR key, OVERLAPPED* ov) {
    Port* port = platform::port_from_handle(port_handle);
    if (port == nullptr || port->closed()) return fail_code(ERROR_INVALID_HANDLE);
    OVERLAPPED_ENTRY entry{};
    entry.lpCompletionKey = key;
    entry.lpOverlapped = ov;
    entry.Internal = ERROR_SUCCESS;
    entry.dwNumberOfBytesTransferred = bytes;
    port->queue_entry(entry);
    return TRUE;
}

BOOL CancelIoEx(HANDLE file_handle, OVERLAPPED* ov) {
    File* file = platform::file_from_handle(file_handle);
    if (file == nullptr) return fail_code(ERROR_INVALID_HANDLE);
    Port* port = file->port();
    if (port == nullptr || file->in_flight.load(std::memory_order_acquire) == 0) return fail_code(ERROR_NOT_FOUND);
    if (ov != nullptr) {
        // A write to the end still waiting for its turn never started: it is the file's, not
        // yet the port's.
        if (platform::Request* waiting = file->take_waiting_append(ov)) {
            port->complete(waiting, ERROR_OPERATION_ABORTED);
            return TRUE;
        }
        return port->cancel_one(file, ov) ? TRUE : fail_code(ERROR_NOT_FOUND);
    }
    // Writes to the end still waiting for their turn never started.
    for (platform::Request* waiting = file->take_waiting_appends(); waiting != nullptr;) {
        platform::Request* next = waiting->next;
        port->complete(waiting, ERROR_OPERATION_ABORTED);
        waiting = next;
    }
    port->cancel(file);
    return TRUE;
}

BOOL SetFileCompletionNotificationModes(HANDLE file_handle, std::uint8_t flags) {
    File* file = platform::file_from_handle(file_handle);
    if (file == nullptr) return fail_code(ERROR_INVALID_HANDLE);
    if ((flags & ~(FILE_SKIP_SET_EVENT_ON_HANDLE | FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) != 0)
        return fail_code(ERROR_INVALID_PARAMETER);
    if ((flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0) file->skip_port_on_success();
    return TRUE;
}

}  // namespace torvane::win
