// src/ops/operation_checks.h: the checks every file operation starts with.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "engine/session.h"

namespace torvane {

// False with RuntimeError raised when an event loop other than the file's runs on this thread:
// the operation's future would belong to a loop its caller cannot await it on, and what it
// did would go unreported. A thread that runs no loop (a finaliser, a thread of the program's
// own) is let through. The thread the file's loop was last seen on is let through without a
// look-up, so another loop run later on that same thread, once the file's has stopped, is not
// caught.
bool called_on_file_loop(Session& session);

// The checks of begin_operation: the session, or null with `future` set as it says.
std::shared_ptr<Session> find_operation_session(std::uint64_t id, PyObject*& future);
// An operation's future on the loop of `session`: the loop's own (create_future()), or with
// `of_transfer` a transfer future (transfer_future.h), whose cancel() also cancels the transfer
// and waits for it. New reference, or null with a Python error set.
PyObject* new_operation_future(Session& session, bool of_transfer);

// Checked again just before a transfer is issued, after its future was made (which may run
// Python code and let another thread in): fails `future` with ValueError("I/O operation on
// closed file.") when a close on another thread began meanwhile, or with
// KeyboardInterrupt("interrupted") after Ctrl+C, and returns it; null when neither.
PyObject* fail_if_refused_late(Session& session, PyObject* future);

// Looks the session up, refuses a call from the thread of another event loop (RuntimeError
// raised, nothing issued), refuses a closed file, and makes the operation's future on the
// loop the file was opened on: a transfer future when `of_transfer(session)` says so, else
// the loop's own. On success returns the session and sets `future` (new reference). Otherwise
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

// Whether `count` bytes from `start` lie within the offsets a file can have: `start` is not
// below 0 (a position a seek put before the start of the file) and the end does not pass
// 2^63 - 1. Never overflows.
inline bool is_possible_range(std::int64_t start, std::uint64_t count) {
    return start >= 0 && count <= static_cast<std::uint64_t>(INT64_MAX - start);
}

}  // namespace torvane
