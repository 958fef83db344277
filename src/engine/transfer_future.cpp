// src/engine/transfer_future.cpp: the future whose cancel() cancels its transfer and waits for
// the caller's buffer to be let go of.
#include "engine/transfer_future.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "core/monotonic_clock.h"
#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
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
    // What a cancel gives back (hold_for_give_back): the file's session (0: nothing), where the
    // read began, the position it left (-1: it moved none) and, for a stream, its bytes
    // (strong). Read and written with the interpreter lock only.
    std::uint64_t give_back_session;
    std::int64_t give_back_start;
    std::int64_t give_back_end;
    PyObject* give_back_bytes;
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

// Polls the guard without the interpreter lock until its transfer is settled or `timeout_ms`
// have passed; true when settled. The first looks come soon (a transfer the kernel had not
// begun ends within microseconds), later ones at most a millisecond apart.
bool wait_until_settled(const Guard& guard, std::uint32_t timeout_ms) {
    GilReleaseIfHeld released;
    const std::int64_t give_up = monotonic_ns() + std::int64_t{timeout_ms} * 1'000'000;
    useconds_t pause_us = 20;
    while (!settled(guard)) {
        if (monotonic_ns() >= give_up) return false;
        usleep(pause_us);
        pause_us = std::min<useconds_t>(pause_us * 2, 1000);
    }
    return true;
}

// Hands what the cancelled read had taken back to its file (see hold_for_give_back).
void give_back(Guard& guard) {
    if (guard.give_back_session == 0) return;
    std::shared_ptr<Session> session = IOCPManager::instance().find_session(guard.give_back_session);
    if (session && guard.give_back_bytes != nullptr) {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->kept.append(PyBytes_AS_STRING(guard.give_back_bytes), PyBytes_GET_SIZE(guard.give_back_bytes));
    } else if (session && guard.give_back_end >= 0) {
        give_back_read_range(*session, guard.give_back_start, guard.give_back_end);
    }
    guard.give_back_session = 0;
    Py_CLEAR(guard.give_back_bytes);
}

// cancel(msg=None): asyncio.Future.cancel, then the transfer's, then the give-back of what the
// read took.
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
    if (guard.record == nullptr) {  // its outcome known, or no transfer began
        give_back(guard);
        return cancelled;
    }
    // Pending and the interpreter lock held: the record and its session are alive.
    OverlappedOp& record = *guard.record;
    Session& session = *record.session;
    // A handle closed meanwhile (close(), cleanup()) had every transfer cancelled already.
    // Closing takes the interpreter lock, so the handle stays open during the call.
    const win::HANDLE handle = session.handle.load();
    if (handle != win::INVALID_HANDLE_VALUE) win::CancelIoEx(handle, &record.overlapped);
    if (!wait_until_settled(guard, session.close_timeout) &&
        PyErr_WarnEx(PyExc_RuntimeWarning,
                     "a cancelled read did not stop within close_timeout_ms; its buffer may still be written",
                     1) != 0) {
        Py_DECREF(cancelled);
        return nullptr;
    }
    // Settled: the completion said what the read moved.
    give_back(guard);
    return cancelled;
}

// The subclass's own deallocation: the base's, after the finalizer (which the base runs only
// for its exact type) and the release of the bytes held for a give-back.
void dealloc_transfer_future(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    Py_CLEAR(guard_of(self).give_back_bytes);
    reinterpret_cast<PyTypeObject*>(py_globals.asyncio_future)->tp_dealloc(self);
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
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_transfer_future)},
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
    // Based on the C future, it settles through the C future's methods directly.
    if (py_globals.asyncio_future == py_globals.c_future_type) py_globals.c_future_subtype = type;
    return true;
}

}  // namespace

PyObject* new_transfer_future(PyObject* loop, PyObject* loop_arguments) {
    if (transfer_future_type.type == nullptr && !make_transfer_future_type()) return nullptr;
    if (loop_arguments != nullptr) return PyObject_Call(transfer_future_type.type, py_globals.empty_tuple, loop_arguments);
    return PyObject_Vectorcall(transfer_future_type.type, &loop, 0, transfer_future_type.loop_keyword);
}

bool is_transfer_future(PyObject* future) {
    return future != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(future)) == transfer_future_type.type;
}

void guard_transfer(PyObject* future, OverlappedOp* record) { guard_of(future).record = record; }

void hold_for_give_back(PyObject* future, const OverlappedOp& record, std::uint32_t bytes, PyObject* value) {
    Guard& guard = guard_of(future);
    const Session& session = *record.session;
    guard.give_back_session = session.id;
    guard.give_back_start = record.range.start;
    guard.give_back_end = record.range.position_after >= 0 ? record.range.start + bytes : -1;
    Py_CLEAR(guard.give_back_bytes);
    if (session.data_end != platform::DataEnd::at_empty_read) return;
    // A stream cannot go back: its bytes are kept (the result itself when it is bytes).
    guard.give_back_bytes = PyBytes_Check(value) ? Py_NewRef(value)
                                                 : PyBytes_FromStringAndSize(
                                                       reinterpret_cast<const char*>(record.data_address()), bytes);
    if (guard.give_back_bytes == nullptr) {
        PyErr_Clear();
        guard.give_back_session = 0;
    }
}

void mark_transfer_settled(PyObject* future) {
    Guard& guard = guard_of(future);
    guard.record = nullptr;
    std::atomic_ref<bool>(guard.settled).store(true, std::memory_order_release);
}

}  // namespace torvane
