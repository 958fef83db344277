// src/ops/operation_checks.cpp: the checks every file operation starts with.
#include "ops/operation_checks.h"

#include "dispatch/cooperative_budget.h"
#include "engine/iocp_manager.h"
#include "engine/outcomes.h"
#include "engine/transfer_future.h"
#include "ops/operations.h"
#include "pyglue/future_helpers.h"
#include "pyglue/py_globals.h"

namespace torvane {

namespace {

// A future of the running loop, already failed with ValueError(`message`).
PyObject* refused_future(const char* message) {
    park_if_exiting_elsewhere();  // closed by the exit
    PyObject* future = running_loop_future();
    if (future == nullptr) return nullptr;
    return fail_future(future, new_exception(py_globals.value_error, message));
}

PyObject* not_open_future() { return refused_future("File not open."); }

// When the session is closed (or closing): a future of its loop already failed with
// ValueError("I/O operation on closed file."); otherwise null with no error set. Also null
// with an error set when the future cannot be made: check PyErr_Occurred().
PyObject* closed_future(Session& session) {
    if (session.is_open()) return nullptr;
    park_if_exiting_elsewhere();  // closed by the exit
    PyObject* future = session.new_future();
    if (future == nullptr) return nullptr;
    // Through the loop's budget, as every outcome known at once: a loop that keeps using a
    // closed file must still let other tasks run.
    session.budget->settle_failure(future, new_exception(py_globals.value_error, ops::closed_file_message));
    return future;
}

}  // namespace

PyObject* ops::closed_file_future() { return refused_future(closed_file_message); }

std::shared_ptr<Session> find_operation_session(std::uint64_t id, PyObject*& future) {
    IOCPManager& engine = IOCPManager::instance();
    engine.let_waiting_workers_run();
    std::shared_ptr<Session> session = engine.find_session(id);
    if (!session) {
        future = not_open_future();
        return nullptr;
    }
    if (!called_on_file_loop(*session)) {
        future = nullptr;
        return nullptr;
    }
    future = closed_future(*session);
    if (future != nullptr || PyErr_Occurred()) return nullptr;
    return session;
}

bool called_on_file_loop(Session& session) {
    // Looking the running loop up costs more than a small read (a getpid() on some versions),
    // so calls from the loop's own thread are let through on the thread's identity alone.
    const unsigned long thread = PyThread_get_thread_ident();
    if (thread == session.loop_thread.load(std::memory_order_relaxed)) return true;
    PyObject* running = PyObject_CallNoArgs(py_globals.running_loop_or_none);
    if (running == nullptr) return false;
    const bool other = running != Py_None && running != session.loop;
    // The file's loop now runs on this thread (stopped, and run again by another).
    if (running == session.loop) session.loop_thread.store(thread, std::memory_order_relaxed);
    Py_DECREF(running);
    if (other) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the file belongs to another event loop: use it on the loop it was opened on");
        return false;
    }
    return true;
}

PyObject* fail_if_refused_late(Session& session, PyObject* future) {
    if (session.open_flag.load(std::memory_order_acquire) == 0) {
        return fail_now(session, future, new_exception(py_globals.value_error, "I/O operation on closed file."));
    }
    if (IOCPManager::instance().interrupted.load(std::memory_order_relaxed)) {
        return fail_now(session, future, new_exception(py_globals.keyboard_interrupt, "interrupted"));
    }
    return nullptr;
}

PyObject* new_operation_future(Session& session, bool of_transfer) {
    return of_transfer ? new_transfer_future(session.loop, session.future_arguments) : session.new_future();
}

}  // namespace torvane
