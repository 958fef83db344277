// src/handles/close_file.cpp: closing one file: cancel, bounded wait, close, unregister.
#include "bridge/future_helpers.h"
#include "engine/iocp_manager.h"
#include "pyglue/py_globals.h"

namespace torvane {

namespace {

PyObject* resolved_none(PyObject* future) {
    Py_INCREF(Py_None);
    resolve_future(future, Py_None);
    return future;
}

}  // namespace

PyObject* IOCPManager::close_session(std::uint64_t id) {
    std::shared_ptr<Session> session = find_session(id);
    if (!session) {
        // Already closed (or closed by cleanup): a future of the running loop, done with None.
        PyObject* loop = PyObject_CallNoArgs(py_globals.get_running_loop);
        if (loop == nullptr) return nullptr;
        PyObject* future = PyObject_CallMethodNoArgs(loop, py_globals.str_create_future);
        Py_DECREF(loop);
        if (future == nullptr) return nullptr;
        return resolved_none(future);
    }
    PyObject* future = PyObject_CallNoArgs(session->create_future);
    if (future == nullptr) return nullptr;

    std::uint8_t expected = 1;
    if (!session->open_flag.compare_exchange_strong(expected, 0)) {
        return resolved_none(future);  // another closer has the file and finishes it
    }
    if (session->handle.load() != win::INVALID_HANDLE_VALUE) {
        // Operations still outstanding when the wait runs out are delivered later, through the
        // dispatcher of the loop they were issued on.
        cancel_and_wait(*session, session->close_timeout);
        close_session_handle(*session);
    }
    remove_session(id);
    return resolved_none(future);
}

}  // namespace torvane
