// src/backend/io_backend.cpp: the completion-port backend's slots and the helpers that every
// file operation shares.
#include "backend/io_backend.h"

#include <cstdlib>

#include "core/buffer_pool.h"
#include "dispatch/cooperative_budget.h"
#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
#include "engine/path_call.h"
#include "platform/win32.h"
#include "pyglue/future_helpers.h"
#include "pyglue/py_globals.h"

namespace torvane {

PyObject* running_loop_future() {
    PyObject* loop = PyObject_CallNoArgs(py_globals.get_running_loop);
    if (loop == nullptr) return nullptr;
    PyObject* future = PyObject_CallMethodNoArgs(loop, py_globals.str_create_future);
    Py_DECREF(loop);
    return future;
}

PyObject* not_open_future() {
    PyObject* future = running_loop_future();
    if (future == nullptr) return nullptr;
    return fail_future(future, new_exception(py_globals.value_error, "File not open."));
}

PyObject* closed_future(Session& session) {
    if (session.is_open()) return nullptr;
    PyObject* future = session.new_future();
    if (future == nullptr) return nullptr;
    // Through the loop's budget, as every outcome known at once: a loop that keeps using a
    // closed file must still let other tasks run.
    session.budget->settle_failure(future, new_exception(py_globals.value_error, "I/O operation on closed file."));
    return future;
}

bool refused_as_interrupted(const Session& session) {
    return IOCPManager::instance().interrupted.load(std::memory_order_relaxed) ||
           session.open_flag.load(std::memory_order_acquire) == 0;
}

namespace {

OverlappedOp* new_future_op(PyObject* future, std::uint32_t size) {
    auto* record = new OverlappedOp;
    Py_INCREF(future);
    record->future = future;
    record->size = size;
    return record;
}

}  // namespace

OverlappedOp* new_buffer_op(std::uint32_t size, PyObject* future, std::uint8_t kind, std::uint32_t threshold) {
    OverlappedOp* record = new_future_op(future, size);
    if (record == nullptr) return nullptr;
    record->kind = kind;
    try {
        if (kind == kReadOp || kind == kReadToEndOp) {
            // A read fills the bytes object it resolves with: the data is copied once, into
            // the result, and a large read needs no second block of its size.
            record->target = PyBytes_FromStringAndSize(nullptr, size);
            if (record->target == nullptr) throw std::bad_alloc();
        } else if (size > threshold) {
            record->heap_buffer = static_cast<std::uint8_t*>(std::malloc(size));
            if (record->heap_buffer == nullptr) throw std::bad_alloc();
        } else {
            record->pooled_buffer = acquire_buffer(size);
        }
    } catch (const std::bad_alloc&) {
        record->destroy();
        delete record;
        PyErr_NoMemory();
        return nullptr;
    }
    return record;
}

OverlappedOp* new_flush_op(PyObject* future, std::uint8_t kind) {
    OverlappedOp* record = new_future_op(future, 0);
    if (record != nullptr) record->kind = kind;
    return record;
}

OverlappedOp* new_path_op(PyObject* future, PathCall* call) {
    OverlappedOp* record = new_future_op(future, 0);
    if (record == nullptr) {
        delete call;
        return nullptr;
    }
    record->kind = kPathOp;
    record->path_call = call;
    return record;
}

OverlappedOp* new_view_op(PyObject* target, const Py_buffer& view, std::uint32_t size, PyObject* future) {
    OverlappedOp* record = new_future_op(future, size);
    if (record == nullptr) {
        Py_buffer owned = view;
        PyBuffer_Release(&owned);
        return nullptr;
    }
    record->kind = kReadOp;
    record->readinto = true;
    Py_INCREF(target);
    record->target = target;
    record->view = view;
    return record;
}

// ---- WindowsIOBackend: every slot forwards to the engine with the session id -------------

WindowsIOBackend::~WindowsIOBackend() { close_impl(); }

PyObject* WindowsIOBackend::read(std::int64_t size) { return IOCPManager::instance().read(session_id_, size); }

PyObject* WindowsIOBackend::read_at(std::int64_t offset, std::int64_t size) {
    return IOCPManager::instance().read_at(session_id_, offset, size);
}

PyObject* WindowsIOBackend::write_at(const Py_buffer& view, std::int64_t offset) {
    return IOCPManager::instance().write_at(session_id_, view, offset);
}

PyObject* WindowsIOBackend::seek(std::int64_t offset, std::int32_t whence) {
    return IOCPManager::instance().seek(session_id_, offset, whence);
}

PyObject* WindowsIOBackend::flush() { return IOCPManager::instance().flush(session_id_); }

PyObject* WindowsIOBackend::sync(bool data_only) { return IOCPManager::instance().sync(session_id_, data_only); }

PyObject* WindowsIOBackend::tell() { return IOCPManager::instance().tell(session_id_); }

PyObject* WindowsIOBackend::truncate(std::int64_t size) { return IOCPManager::instance().truncate(session_id_, size); }

PyObject* WindowsIOBackend::readinto(PyObject* target) { return IOCPManager::instance().readinto(session_id_, target); }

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
