// src/engine/transfer_future.cpp: the future whose cancel() cancels its transfer and waits for
// the caller's buffer to be let go of.
#include "engine/transfer_future.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "core/monotonic_clock.h"
#include "engine/overlapped_op.h"
#include "engine/iocp_manager.h"
#include "engine/session.h"
#include "platform/win32.h"
#include "pyglue/gil_release.h"
#include "pyglue/py_globals.h"

namespace torvane {

namespace {

// What a transfer future adds to asyncio.Future's fields, after them; zeroed with the object.
struct Guard {
    // The record whose transfer pends, from guard_transfer until the completion settles it;
    // read and written with the interpreter lock only.
    OverlappedOp* record;
    // Set by the completion, after `record` is cleared; read without the interpreter lock by
    // a cancel() waiting for it (std::atomic_ref: the field is plain zeroed memory).
    bool settled;
};

// The type and what its cancel() calls, made on first use and kept for the process, as the
// module's other Python objects are.
struct TransferFutureType {
    PyObject* type = nullptr;
    Py_ssize_t guard_offset = 0;
    PyObject* base_cancel = nullptr;   // asyncio.Future.cancel
    PyObject* loop_keyword = nullptr;  // ("loop",): the constructor's keyword
};
TransferFutureType transfer_future_type;

Guard& guard_of(PyObject* future) {
    return *reinterpret_cast<Guard*>(reinterpret_cast<char*>(future) + transfer_future_type.guard_offset);
}

bool settled(const Guard& guard) {
    return std::atomic_ref<const bool>(guard.settled).load(std::memory_order_acquire);
}

// Polls the guard, sleeping without the interpreter lock, until its transfer is settled or
// `timeout_ms` have passed; true when settled. The first looks come soon (a transfer the
// kernel had not begun ends within microseconds), later ones at most a millisecond apart.
// A loop's own port has no worker to settle the transfer: each look reaps it.
bool wait_until_settled(const Guard& guard, const Session& session, std::uint32_t timeout_ms) {
    IOCPManager& engine = IOCPManager::instance();
    const std::int64_t give_up = monotonic_ns() + std::int64_t{timeout_ms} * 1'000'000;
    useconds_t pause_us = 20;
    for (;;) {
        if (!settled(guard)) engine.reap_own_port_of(session);
        if (settled(guard)) return true;
        if (monotonic_ns() >= give_up) return false;
        GilReleaseIfHeld released;
        usleep(pause_us);
        pause_us = std::min<useconds_t>(pause_us * 2, 1000);
    }
}

// cancel(msg=None): asyncio.Future.cancel, then the transfer's.
PyObject* cancel_transfer_future(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr Py_ssize_t most_arguments = 4;
    const Py_ssize_t given = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    if (given > most_arguments) {
        PyErr_SetString(PyExc_TypeError, "cancel() takes at most 1 argument");
        return nullptr;
    }
    PyObject* forwarded[most_arguments + 1] = {self};
    std::copy(args, args + given, forwarded + 1);
    PyObject* cancelled = PyObject_Vectorcall(transfer_future_type.base_cancel, forwarded, nargs + 1, kwnames);
    if (cancelled != Py_True) return cancelled;  // already done, or an error

    Guard& guard = guard_of(self);
    if (guard.record == nullptr) return cancelled;  // not pending (yet), or settled
    // Pending and the interpreter lock held: the record and its session are alive.
    OverlappedOp& record = *guard.record;
    // Kept: settling the record while waiting lets go of its own reference.
    const std::shared_ptr<Session> session_kept = record.session;
    Session& session = *session_kept;
    // A handle closed meanwhile (close(), cleanup()) had every transfer cancelled already.
    // Closing takes the interpreter lock, so the handle stays open during the call.
    const win::HANDLE handle = session.handle.load();
    if (handle != win::INVALID_HANDLE_VALUE) win::CancelIoEx(handle, &record.overlapped);
    if (!wait_until_settled(guard, session, session.close_timeout) &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "a cancelled read did not stop within close_timeout_ms; its buffer may still be written",
                     1) != 0) {
        Py_DECREF(cancelled);
        return nullptr;
    }
    return cancelled;
}

bool make_transfer_future_type() {
    TransferFutureType& made = transfer_future_type;
    auto* base = reinterpret_cast<PyTypeObject*>(py_globals.asyncio_future);
    const Py_ssize_t alignment = alignof(Guard);
    made.guard_offset = (base->tp_basicsize + alignment - 1) / alignment * alignment;
    static PyMethodDef methods[] = {
        {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cancel_transfer_future)),
         METH_FASTCALL | METH_KEYWORDS,
         "Cancels the future and its transfer; returns once the transfer no longer holds the buffer."},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_methods, methods},
        {Py_tp_doc, const_cast<char*>("The future of a read: cancelling it cancels the transfer.")},
        {0, nullptr},
    };
    static PyType_Spec spec = {"_torvane.TransferFuture", static_cast<int>(made.guard_offset + sizeof(Guard)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    PyObject* bases = PyTuple_Pack(1, py_globals.asyncio_future);
    if (bases == nullptr) return false;
    PyObject* type = PyType_FromSpecWithBases(&spec, bases);
    Py_DECREF(bases);
    if (type == nullptr) return false;
    made.base_cancel = PyObject_GetAttrString(py_globals.asyncio_future, "cancel");
    made.loop_keyword = Py_BuildValue("(s)", "loop");
    if (made.base_cancel == nullptr || made.loop_keyword == nullptr) {
        Py_DECREF(type);
        Py_CLEAR(made.base_cancel);
        Py_CLEAR(made.loop_keyword);
        return false;
    }
    made.type = type;
    return true;
}

}  // namespace

PyObject* new_transfer_future(PyObject* loop) {
    if (transfer_future_type.type == nullptr && !make_transfer_future_type()) return nullptr;
    return PyObject_Vectorcall(transfer_future_type.type, &loop, 0, transfer_future_type.loop_keyword);
}

bool is_transfer_future(PyObject* future) {
    return future != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(future)) == transfer_future_type.type;
}

void guard_transfer(PyObject* future, OverlappedOp* record) { guard_of(future).record = record; }

void mark_transfer_settled(PyObject* future) {
    Guard& guard = guard_of(future);
    guard.record = nullptr;
    std::atomic_ref<bool>(guard.settled).store(true, std::memory_order_release);
}

}  // namespace torvane
