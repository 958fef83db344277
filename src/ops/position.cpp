// src/ops/position.cpp: seek, tell, truncate and flush, all settled on the calling thread;
// sync, the flush through the file's port. A truncation that cuts much off a package file runs
// on a worker.
#include <memory>
#include <utility>

#include "engine/iocp_manager.h"
#include "engine/outcomes.h"
#include "engine/overlapped_op.h"
#include "engine/path_call.h"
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
            case 1: position = wrap(session->current_position_locked(), offset); break;
            default: position = wrap(session->file_size, offset); break;
        }
        // The POSIX style refuses a position before the start of the file, as lseek does,
        // and leaves the position where it was.
        if (position >= 0 || session->error_style == ErrorStyle::windows) {
            session->move_position_locked(position);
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
        position = session->current_position_locked();
    }
    return resolved_position(*session, future, position);
}

namespace {

// The session of an open file, or null with ValueError set.
std::shared_ptr<Session> open_session_or_raise(std::uint64_t id) {
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(id);
    const char* refusal = !session ? "File not open." : !session->is_open() ? closed_file_message : nullptr;
    if (refusal == nullptr) return session;
    PyErr_SetString(py_globals.value_error, refusal);
    return nullptr;
}

}  // namespace

bool position_now(std::uint64_t id, std::int64_t& position) {
    std::shared_ptr<Session> session = open_session_or_raise(id);
    if (!session) return false;
    std::lock_guard<std::mutex> guard(session->mutex);
    position = session->current_position_locked();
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
    session->move_position_locked(position);
    session->cancelled_ranges.clear();
    return true;
}

namespace {

// On a worker (PATH_CALL): sets the end of the call's file with the call's own handle, then
// closes that handle. Returns 0 or the errno of the failure.
int truncate_on_worker(void* context) {
    PathCall& call = *static_cast<PathCall*>(context);
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = call.size;
    int err = 0;
    if (!SetFileInformationByHandle(call.handle, FileEndOfFileInfo, &end, sizeof end)) {
        err = GetLastErrno();
        if (err == 0) err = errno_for_error(static_cast<std::int32_t>(GetLastError()));
    }
    std::exchange(call.cuts_in_flight, nullptr)->fetch_sub(1, std::memory_order_release);
    CloseHandle(std::exchange(call.handle, INVALID_HANDLE_VALUE));
    return err;
}

// Cutting a file frees the blocks past its new end, which for a big cut keeps the kernel busy
// for tens of milliseconds: the truncation runs on a worker, with a duplicate of the file's
// handle that a close meanwhile cannot take from it. The known size and the position change
// as it is issued, as a write's do; a failure gives the size back (TakenRange).
PyObject* truncate_off_loop(const std::shared_ptr<Session>& session, PyObject* future, std::int64_t size) {
    auto call = std::make_unique<PathCall>();
    if (!DuplicateHandle(GetCurrentProcess(), session->handle.load(), GetCurrentProcess(), &call->handle, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return failed_os(*session, future, GetLastError(), "DuplicateHandle failed");
    }
    call->size = size;
    call->cuts_in_flight = &session->cuts_in_flight;
    session->cuts_in_flight.fetch_add(1, std::memory_order_acq_rel);
    call->request.operation = PATH_CALL;
    call->request.routine = truncate_on_worker;
    call->request.context = call.get();
    OverlappedOp* record = new_path_op(future, call.release());
    if (record == nullptr) return fail_now(*session, future, nullptr);
    {
        std::lock_guard<std::mutex> guard(session->mutex);
        record->range.start = size;
        record->range.size_before = session->file_size;
        session->file_size = size;
        ++session->changes_issued;
        if (size < session->position) session->move_position_locked(size);
    }
    const DWORD code = IOCPManager::instance().issue_file_work(session, record);
    if (code != ERROR_IO_PENDING) return failed_os(*session, future, code, "QueuePathRequest failed");
    return future;
}

// Whether truncating to `size` cuts slow_release_bytes or more off the file as its session
// knows it.
bool cuts_much(Session& session, std::int64_t size) {
    std::lock_guard<std::mutex> guard(session.mutex);
    return session.file_size - size >= slow_release_bytes;
}

}  // namespace

PyObject* truncate(std::uint64_t id, std::int64_t size) {
    PyObject* future;
    std::shared_ptr<Session> session = begin_operation(id, future);
    if (!session) return future;
    if (size < 0) return failed_value(*session, future, "negative size not allowed");
    // One that cuts little frees little and is done here at once.
    if (session->work_leaves_loop() && cuts_much(*session, size)) return truncate_off_loop(session, future, size);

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
        if (static_cast<std::uint64_t>(size) < static_cast<std::uint64_t>(session->position))
            session->move_position_locked(size);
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
