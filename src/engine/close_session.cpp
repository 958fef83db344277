// src/engine/close_session.cpp: closing one file: cancel, bounded wait, close, unregister.
#include <memory>
#include <utility>

#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
#include "engine/path_call.h"
#include "pyglue/future_helpers.h"

namespace torvane {

namespace {

// On a worker (PATH_CALL): closes the call's handle, the file's own.
int close_on_worker(void* context) {
    win::CloseHandle(std::exchange(static_cast<PathCall*>(context)->handle, win::INVALID_HANDLE_VALUE));
    return 0;
}

// Whether the last close of the session's file may keep the kernel busy: one that holds
// slow_release_bytes or more. Closing a removed file frees its page cache and blocks; closing
// a file that was cut to nothing and written again makes ext4 start writing it back. Either
// takes tens of milliseconds for a big file, and a close on a worker costs little beside that.
bool closing_may_take_long(Session& session) {
    std::lock_guard<std::mutex> guard(session.mutex);
    return session.file_size >= slow_release_bytes;
}

// Unregisters the session and closes its handle on a worker, as a path request of the file's
// loop (which the engine's stop waits for, the file being gone from the registry); `future`
// resolves once the handle is closed.
PyObject* close_off_loop(const std::shared_ptr<Session>& session, PyObject* future) {
    auto call = std::make_unique<PathCall>();
    call->handle = release_session_handle(*session);
    call->request.operation = win::PATH_CALL;
    call->request.routine = close_on_worker;
    call->request.context = call.get();
    call->services = session->services;
    IOCPManager& engine = IOCPManager::instance();
    engine.remove_session(session->id);
    OverlappedOp* record = new_path_op(future, call.release());
    if (record == nullptr) {
        Py_DECREF(future);
        return nullptr;
    }
    record->dispatcher = session->dispatcher;
    return engine.issue_path_request(record, future);
}

}  // namespace

PyObject* IOCPManager::close_session(std::uint64_t id) {
    std::shared_ptr<Session> session = find_session(id);
    if (!session) {
        // Already closed (or closed by cleanup): a future of the running loop, done with None.
        PyObject* future = running_loop_future();
        if (future == nullptr) return nullptr;
        return resolve_future_with_none(future);
    }
    PyObject* future = session->new_future();
    if (future == nullptr) return nullptr;

    std::uint8_t expected = 1;
    if (!session->open_flag.compare_exchange_strong(expected, 0)) {
        return resolve_future_with_none(future);  // another closer has the file and finishes it
    }
    if (session->handle.load() != win::INVALID_HANDLE_VALUE) {
        // Writes in flight land before the handle closes; reads are cancelled. Operations still
        // outstanding when the wait runs out are delivered later, through the dispatcher of the
        // loop they were issued on.
        finish_writes_and_cancel_the_rest(*session, session->close_timeout);
        if (session->work_leaves_loop() && closing_may_take_long(*session)) return close_off_loop(session, future);
        close_session_handle(*session);
    }
    remove_session(id);
    return resolve_future_with_none(future);
}

}  // namespace torvane
