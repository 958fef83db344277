// src/backend/io_backend.cpp: the completion-port backend's slots.
#include "backend/io_backend.h"

#include <utility>

#include "engine/iocp_manager.h"
#include "ops/operation_checks.h"
#include "ops/operations.h"
#include "platform/win32.h"
#include "pyglue/py_globals.h"

namespace torvane {

// ---- WindowsIOBackend: every slot forwards to its operation with the session id ----------

WindowsIOBackend::~WindowsIOBackend() { close_impl(); }

template <class Operation, class... Arguments>
PyObject* WindowsIOBackend::operate(Operation operation, Arguments&&... arguments) {
    if (session_id_ == 0 && errors_ == ErrorStyle::posix) return ops::closed_file_future();
    return operation(session_id_, std::forward<Arguments>(arguments)...);
}

bool WindowsIOBackend::refuses_as_closed() const {
    if (session_id_ != 0 || errors_ != ErrorStyle::posix) return false;
    PyErr_SetString(py_globals.value_error, ops::closed_file_message);
    return true;
}

PyObject* WindowsIOBackend::read(std::int64_t size) { return operate(ops::read, size); }

PyObject* WindowsIOBackend::read_at(std::int64_t offset, std::int64_t size) {
    return operate(ops::read_at, offset, size);
}

PyObject* WindowsIOBackend::write_at(const Py_buffer& view, std::int64_t offset) {
    return operate(ops::write_at, view, offset);
}

PyObject* WindowsIOBackend::seek(std::int64_t offset, std::int32_t whence) {
    return operate(ops::seek, offset, whence);
}

PyObject* WindowsIOBackend::flush() { return operate(ops::flush); }

PyObject* WindowsIOBackend::sync(bool data_only) { return operate(ops::sync, data_only); }

PyObject* WindowsIOBackend::tell() { return operate(ops::tell); }

bool WindowsIOBackend::position_now(std::int64_t& position) {
    return !refuses_as_closed() && ops::position_now(session_id_, position);
}

bool WindowsIOBackend::set_position_now(std::int64_t position) {
    return !refuses_as_closed() && ops::set_position_now(session_id_, position);
}

bool WindowsIOBackend::changes_now(std::uint64_t& changes) {
    return !refuses_as_closed() && ops::changes_now(session_id_, changes);
}

PyObject* WindowsIOBackend::truncate(std::int64_t size) { return operate(ops::truncate, size); }

PyObject* WindowsIOBackend::readinto(PyObject* target) { return operate(ops::readinto, target); }

std::int32_t WindowsIOBackend::fileno() {
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(session_id_);
    if (!session) return -1;
    win::HANDLE handle = session->handle.load();
    if (handle == win::INVALID_HANDLE_VALUE) return -1;
    return crt::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), 0);
}

PyObject* WindowsIOBackend::close() {
    IOCPManager& engine = IOCPManager::instance();
    // Refused as every operation from another loop's thread is; a finaliser's close (close_impl)
    // is not.
    if (std::shared_ptr<Session> session = engine.find_session(session_id_)) {
        if (!called_on_file_loop(*session)) return nullptr;
    }
    PyObject* future = engine.close_session(session_id_);
    if (future != nullptr && !engine.find_session(session_id_)) session_id_ = 0;
    return future;
}

void WindowsIOBackend::close_impl() {
    if (session_id_ == 0) return;
    std::uint64_t id = session_id_;
    session_id_ = 0;
    IOCPManager& engine = IOCPManager::instance();
    if (!engine.find_session(id)) return;
    // The destructor runs this too, and a file object may be freed while an exception is
    // being raised (a temporary on the interpreter's stack, unwound with it). The close calls
    // into Python, which must not find that exception set, nor clear it: it is kept aside
    // meanwhile.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyObject* future = engine.close_session(id))
        Py_DECREF(future);
    else
        PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
}

}  // namespace torvane
