// src/ops/operation_checks.cpp: the checks every file operation starts with.
#include "ops/operation_checks.h"

#include <cerrno>

#include "bridge/cooperative_budget.h"
#include "bridge/future_helpers.h"
#include "bridge/io_backend.h"
#include "bridge/transfer_future.h"
#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
#include "pyglue/py_globals.h"

namespace torvane {

std::shared_ptr<Session> find_operation_session(std::uint64_t id, PyObject*& future) {
    IOCPManager& engine = IOCPManager::instance();
    engine.let_waiting_workers_run();
    std::shared_ptr<Session> session = engine.find_session(id);
    if (!session) {
        future = not_open_future();
        return nullptr;
    }
    future = closed_future(*session);
    if (future != nullptr || PyErr_Occurred()) return nullptr;
    return session;
}

PyObject* new_operation_future(Session& session, bool of_transfer) {
    return of_transfer ? new_transfer_future(session.loop) : session.new_future();
}

PyObject* settle_now(Session& session, PyObject* future, PyObject* value) {
    session.budget->settle(future, value);
    return future;
}

PyObject* fail_now(Session& session, PyObject* future, PyObject* exception) {
    session.budget->settle_failure(future, exception);
    return future;
}

PyObject* fail_refused_transfer(Session& session, PyObject* future, std::uint8_t kind, std::uint32_t code, int err) {
    const bool write = kind == kWriteOp;
    if (session.error_style == ErrorStyle::windows) {
        const bool flush = kind == kSyncOp || kind == kDataSyncOp;
        const char* call = write ? "WriteFile failed" : flush ? "FlushBuffersOverlapped failed" : "ReadFile failed";
        return fail_now(session, future, new_exception(py_globals.os_error, static_cast<int>(code), call));
    }
    if (code == win::ERROR_ACCESS_DENIED && err == 0) {
        // The mode was checked at the call, so it is the file's own access that refuses (an
        // adopted descriptor opened for less than the mode): read(2) and write(2) say EBADF.
        err = EBADF;
    }
    return fail_now(session, future, new_os_error(ErrorStyle::posix, static_cast<std::int32_t>(code), err, nullptr, nullptr));
}

}  // namespace torvane
