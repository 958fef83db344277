// src/backend/io_backend.cpp: the completion-port backend's slots.
#include "backend/io_backend.h"

#include "engine/iocp_manager.h"
#include "ops/operations.h"
#include "platform/win32.h"

namespace torvane {

// ---- WindowsIOBackend: every slot forwards to its operation with the session id ----------

WindowsIOBackend::~WindowsIOBackend() { close_impl(); }

PyObject* WindowsIOBackend::read(std::int64_t size) { return ops::read(session_id_, size); }

PyObject* WindowsIOBackend::read_at(std::int64_t offset, std::int64_t size) {
    return ops::read_at(session_id_, offset, size);
}

PyObject* WindowsIOBackend::write_at(const Py_buffer& view, std::int64_t offset) {
    return ops::write_at(session_id_, view, offset);
}

PyObject* WindowsIOBackend::seek(std::int64_t offset, std::int32_t whence) {
    return ops::seek(session_id_, offset, whence);
}

PyObject* WindowsIOBackend::flush() { return ops::flush(session_id_); }

PyObject* WindowsIOBackend::sync(bool data_only) { return ops::sync(session_id_, data_only); }

PyObject* WindowsIOBackend::tell() { return ops::tell(session_id_); }

bool WindowsIOBackend::position_now(std::int64_t& position) { return ops::position_now(session_id_, position); }

bool WindowsIOBackend::set_position_now(std::int64_t position) { return ops::set_position_now(session_id_, position); }

bool WindowsIOBackend::changes_now(std::uint64_t& changes) { return ops::changes_now(session_id_, changes); }

PyObject* WindowsIOBackend::truncate(std::int64_t size) { return ops::truncate(session_id_, size); }

PyObject* WindowsIOBackend::readinto(PyObject* target) { return ops::readinto(session_id_, target); }

std::int32_t WindowsIOBackend::fileno() {
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(session_id_);
    if (!session) return -1;
    win::HANDLE handle = session->handle.load();
    if (handle == win::INVALID_HANDLE_VALUE) return -1;
    return crt::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), 0);
}

PyObject* WindowsIOBackend::close() {
    IOCPManager& engine = IOCPManager::instance();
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
