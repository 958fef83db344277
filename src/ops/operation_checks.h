// src/ops/operation_checks.h: the checks every file operation starts with.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "engine/session.h"

namespace torvane {

// The checks of begin_operation: the session, or null with `future` set as it says.
std::shared_ptr<Session> find_operation_session(std::uint64_t id, PyObject*& future);
// An operation's future on the loop of `session`: the loop's own (create_future()), or with
// `of_transfer` a transfer future (transfer_future.h), whose cancel() also cancels the transfer
// and waits for it. New reference, or null with a Python error set.
PyObject* new_operation_future(Session& session, bool of_transfer);

// Looks the session up, refuses a closed file, and makes the operation's future on the loop
// the file was opened on: a transfer future when `of_transfer(session)` says so, else the
// loop's own. On success returns the session and sets `future` (new reference). Otherwise
// returns null and `future` is what the operation returns: a future already failed with "File
// not open." or "I/O operation on closed file.", or null with a Python error set.
template <class OfTransfer>
std::shared_ptr<Session> begin_operation(std::uint64_t id, PyObject*& future, OfTransfer of_transfer) {
    std::shared_ptr<Session> session = find_operation_session(id, future);
    if (!session) return nullptr;
    future = new_operation_future(*session, of_transfer(static_cast<const Session&>(*session)));
    return future != nullptr ? session : nullptr;
}
inline std::shared_ptr<Session> begin_operation(std::uint64_t id, PyObject*& future) {
    return begin_operation(id, future, [](const Session&) { return false; });
}

// The most one ReadFile / WriteFile moves: a DWORD count, 4 GiB - 1.
constexpr std::int64_t kMaxTransfer = 0xFFFFFFFF;

// Whether `count` bytes from `start` lie within the offsets a file can have: `start` is not
// below 0 (a position a seek put before the start of the file) and the end does not pass
// 2^63 - 1. Never overflows.
inline bool is_possible_range(std::int64_t start, std::uint64_t count) {
    return start >= 0 && count <= static_cast<std::uint64_t>(INT64_MAX - start);
}

// Every outcome an operation knows before it returns goes to its future through the loop's
// cooperative budget, so that no loop of awaits on futures that are already done (reads at
// the end of a file, seeks, refusals) keeps the event loop from running its other tasks.
// Both take over their last argument (null: the pending Python error) and return `future`.
PyObject* settle_now(Session& session, PyObject* future, PyObject* value);
PyObject* fail_now(Session& session, PyObject* future, PyObject* exception);

// Fails `future` as a transfer the system refused with `code` at once (`err`: the errno
// behind it where the platform kept it, else 0). In the windows style: a plain OSError with
// the code and the call's name ("ReadFile failed", "WriteFile failed", for a flush
// "FlushBuffersOverlapped failed"). In the posix style: the OSError of the errno, EBADF
// when the file's access refuses the transfer (ERROR_ACCESS_DENIED with no errno), as
// read(2) and write(2) refuse a descriptor opened for less. A transfer at an impossible position is
// refused so (ERROR_NEGATIVE_SEEK) before the call. Returns `future`.
PyObject* fail_refused_transfer(Session& session, PyObject* future, std::uint8_t kind, std::uint32_t code,
                                int err = 0);

}  // namespace torvane
