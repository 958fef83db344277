// src/ops/write.cpp: write (offset -1) and write_at.
#include <algorithm>

#include "engine/iocp_manager.h"
#include "engine/outcomes.h"
#include "engine/overlapped_op.h"
#include "ops/operation_checks.h"
#include "ops/operations.h"
#include "pyglue/future_helpers.h"
#include "pyglue/gil_release.h"
#include "pyglue/py_globals.h"

namespace torvane::ops {

namespace {

// Where an append expects the file's end: the size the session knows, or further where the
// caller appended through an adopted descriptor, whose offset then stands at that end.
std::int64_t expected_end_locked(Session& session) {
    if (session.offset_handle == win::INVALID_HANDLE_VALUE) return session.file_size;
    return std::max(session.file_size, session.current_position_locked());
}

// A write issued while a truncation runs on a worker (one not awaited) waits for the cut to
// be made: the write could land first and be cut away. The wait is rare, since awaiting the
// truncation is the usual way, and short beside losing the data; the cut needs nothing of
// this thread.
void wait_for_cuts(Session& session) {
    if (session.cuts_in_flight.load(std::memory_order_acquire) == 0) return;
    wait_with_gil_released([&] { return session.cuts_in_flight.load(std::memory_order_acquire) == 0; },
                           session.close_timeout, 1);
}

}  // namespace

PyObject* write_at(std::uint64_t id, const Py_buffer& view, std::int64_t offset) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    // Misuse is raised by the call itself; the future made for it goes unused.
    const auto length = static_cast<std::uint64_t>(view.len);
    if (offset >= 0 && session->append) {
        Py_DECREF(future);
        PyErr_SetString(PyExc_ValueError, "write_at() does not support append mode");
        return nullptr;
    }
    if (length > static_cast<std::uint64_t>(max_transfer)) {
        Py_DECREF(future);
        PyErr_SetString(PyExc_OverflowError, "write buffer exceeds 4 GiB - 1");
        return nullptr;
    }
    if (PyObject* refused = fail_if_refused_late(*session, future)) return refused;
    if (length == 0) return settle_now(*session, future, PyLong_FromLong(0));
    wait_for_cuts(*session);

    TakenRange range;
    range.count = static_cast<std::uint32_t>(length);
    bool possible;
    {
        std::lock_guard<std::mutex> guard(session->mutex);
        // Appends go to the file's real end when they are written, in the order they were
        // issued; the session counts them on top of the end it knows.
        range.at_end_of_file = offset < 0 && session->append;
        range.start = offset >= 0 ? offset : session->append ? expected_end_locked(*session) : session->current_position_locked();
        // A position below 0 (a seek before the start) or a write that would end past the
        // largest file offset fails before it changes anything.
        possible = is_possible_range(range.start, length);
        if (possible) {
            ++session->changes_issued;
            const std::int64_t end = range.start + static_cast<std::int64_t>(length);
            if (offset < 0) {
                session->move_position_locked(end);
                range.position_after = end;
            }
            if (end > session->file_size) {
                range.size_before = session->file_size;
                session->file_size = end;
            }
        }
    }
    if (!possible) return fail_refused_transfer(*session, future, OpKind::write, win::ERROR_NEGATIVE_SEEK);

    // A bytes object never changes, so a large one is written from its own memory, held until
    // the transfer is over: copying hundreds of MiB would keep the loop waiting for the copy.
    if (length > session->buffer_size && view.obj != nullptr && PyBytes_CheckExact(view.obj) &&
        view.buf == PyBytes_AS_STRING(view.obj)) {
        return IOCPManager::instance().issue_write_of_bytes(session, future, range, view.obj);
    }
    // Any other buffer is released as soon as this returns: the record's own copy is what gets
    // written, the bytes as they were at the time of the call.
    return IOCPManager::instance().issue_with_buffer(session, future, OpKind::write, range, view.buf);
}

}  // namespace torvane::ops
