// src/ops/operation_checks.cpp: the checks every file operation starts with.
#include "ops/operation_checks.h"

#include "dispatch/cooperative_budget.h"
#include "engine/iocp_manager.h"
#include "engine/transfer_future.h"
#include "pyglue/future_helpers.h"
#include "pyglue/py_globals.h"

namespace torvane {

namespace {

// A future of the running loop, already failed with ValueError("File not open.").
PyObject* not_open_future() {
    PyObject* future = running_loop_future();
    if (future == nullptr) return nullptr;
    return fail_future(future, new_exception(py_globals.value_error, "File not open."));
}

// When the session is closed (or closing): a future of its loop already failed with
// ValueError("I/O operation on closed file."); otherwise null with no error set. Also null
// with an error set when the future cannot be made: check PyErr_Occurred().
PyObject* closed_future(Session& session) {
    if (session.is_open()) return nullptr;
    PyObject* future = session.new_future();
    if (future == nullptr) return nullptr;
    // Through the loop's budget, as every outcome known at once: a loop that keeps using a
    // closed file must still let other tasks run.
    session.budget->settle_failure(future, new_exception(py_globals.value_error, "I/O operation on closed file."));
    return future;
}

}  // namespace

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
    return of_transfer ? new_transfer_future(session.loop, session.future_arguments) : session.new_future();
}

}  // namespace torvane
