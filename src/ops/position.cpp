// src/ops/position.cpp: seek, tell, truncate and flush, all settled on the calling thread;
// sync, the flush through the file's port.
#include "engine/iocp_manager.h"
#include "engine/outcomes.h"
#include "engine/overlapped_op.h"
#include "ops/operation_checks.h"
#include "ops/operations.h"
#include "pyglue/future_helpers.h"
#include "pyglue/os_errors.h"
#include "pyglue/py_globals.h"

namespace torvane::ops {

using namespace win;

namespace {

PyObject* resolved_position(Session& session, PyObject* future, std::int64_t position) {
    return settle_now(session, future, PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(position)));
}

// A plain OSError(code, message); in the POSIX style the errno's OSError, the errno being
// the thread's last errno when `code` is still the last error.
PyObject* failed_os(Session& session, PyObject* future, DWORD code, const char* message) {
    if (session.error_style == ErrorStyle::windows) {
        return fail_now(session, future, new_plain_os_error(static_cast<std::int32_t>(code), message));
    }
    const int err = GetLastError() == code ? GetLastErrno() : 0;
    return fail_now(session, future, new_os_error(ErrorStyle::posix, static_cast<std::int32_t>(code), err, message, nullptr));
}

PyObject* failed_value(Session& session, PyObject* future, const char* message) {
    return fail_now(session, future, new_exception(py_globals.value_error, message));
}

}  // namespace

PyObject* seek(std::uint64_t id, std::int64_t offset, std::int32_t whence) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    if (whence < 0 || whence > 2) return failed_value(*session, future, "Invalid whence value");
    // The end is the file's real end: another writer may have appended since it was opened.
    if (whence == 2 && session->data_end == platform::DataEnd::at_size) learn_real_size(*session);
    std::int64_t position;
    {
        std::lock_guard<std::mutex> guard(session->mutex);
        // Positions wrap in 64 bits, as the unsigned sum would; no range check.
        auto wrap = [](std::int64_t base, std::int64_t delta) {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(delta));
        };
        switch (whence) {
            case 0: position = offset; break;
            case 1: position = wrap(session->position, offset); break;
            default: position = wrap(session->file_size, offset); break;
        }
        // The POSIX style refuses a position before the start of the file, as lseek does,
        // and leaves the position where it was.
        if (position >= 0 || session->error_style == ErrorStyle::windows) {
            session->position = position;
            session->cancelled_ranges.clear();
        }
    }
    if (position < 0 && session->error_style == ErrorStyle::posix) {
        return failed_os(*session, future, ERROR_NEGATIVE_SEEK, "SetFilePointerEx failed");
    }
    return resolved_position(*session, future, position);
}

PyObject* tell(std::uint64_t id) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    std::int64_t position;
    {
        std::lock_guard<std::mutex> guard(session->mutex);
        position = session->position;
    }
    return resolved_position(*session, future, position);
}

namespace {

// The session of an open file, or null with ValueError set.
std::shared_ptr<Session> open_session_or_raise(std::uint64_t id) {
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(id);
    const char* refusal = !session ? "File not open." : !session->is_open() ? "I/O operation on closed file." : nullptr;
    if (refusal == nullptr) return session;
    PyErr_SetString(py_globals.value_error, refusal);
    return nullptr;
}

}  // namespace

bool position_now(std::uint64_t id, std::int64_t& position) {
    std::shared_ptr<Session> session = open_session_or_raise(id);
    if (!session) return false;
    std::lock_guard<std::mutex> guard(session->mutex);
    position = session->position;
    return true;
}

bool changes_now(std::uint64_t id, std::uint64_t& changes) {
    std::shared_ptr<Session> session = open_session_or_raise(id);
    if (!session) return false;
    std::lock_guard<std::mutex> guard(session->mutex);
    changes = session->changes_issued;
    return true;
}

bool set_position_now(std::uint64_t id, std::int64_t position) {
    std::shared_ptr<Session> session = open_session_or_raise(id);
    if (!session) return false;
    std::lock_guard<std::mutex> guard(session->mutex);
    session->position = position;
    session->cancelled_ranges.clear();
    return true;
}

PyObject* truncate(std::uint64_t id, std::int64_t size) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    if (size < 0) return failed_value(*session, future, "negative size not allowed");

    // The system file pointer plays no part in I/O; it is moved only to mark the new end and
    // put back afterwards.
    HANDLE handle = session->handle.load();
    LARGE_INTEGER zero{}, saved{}, target{};
    target.QuadPart = size;
    if (!SetFilePointerEx(handle, zero, &saved, FILE_CURRENT)) {
        return failed_os(*session, future, GetLastError(), "SetFilePointerEx failed");
    }
    if (!SetFilePointerEx(handle, target, nullptr, FILE_BEGIN)) {
        DWORD code = GetLastError();
        SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
        return failed_os(*session, future, code, "SetFilePointerEx failed");
    }
    if (!SetEndOfFile(handle)) {
        DWORD code = GetLastError();
        SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
        return failed_os(*session, future, code, "SetEndOfFile failed");
    }
    SetFilePointerEx(handle, saved, nullptr, FILE_BEGIN);
    {
        std::lock_guard<std::mutex> guard(session->mutex);
        session->file_size = size;
        ++session->changes_issued;
        if (static_cast<std::uint64_t>(size) < static_cast<std::uint64_t>(session->position)) session->position = size;
    }
    return settle_now(*session, future, Py_NewRef(Py_None));
}

PyObject* sync(std::uint64_t id, bool data_only) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    OverlappedOp* record = new_flush_op(future, data_only ? OpKind::data_sync : OpKind::sync);
    if (record == nullptr) return fail_now(*session, future, nullptr);
    return IOCPManager::instance().issue(session, record, future);
}

PyObject* flush(std::uint64_t id) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    if (!FlushFileBuffers(session->handle.load())) return failed_os(*session, future, GetLastError(), "FlushFileBuffers failed");
    return settle_now(*session, future, Py_NewRef(Py_None));
}

}  // namespace torvane::ops
