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
    // Set by cancel() before it cancels the transfer: a read that goes on from transfer to
    // transfer issues no next one. Read and written with the interpreter lock only.
    bool cancel_asked;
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
    PyObject* awaiting_type = nullptr;  // the iterator of `await` on a pending one (AwaitingRead)
    PyObject* base_done = nullptr;      // asyncio.Future.done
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
    guard.cancel_asked = true;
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
    // Settled: the completion said what the read moved.
    give_back(guard);
    return cancelled;
}

// The iterator `await` runs on a future that is still pending: asyncio's own, wrapped. A task
// cancelled after the future got its result but before the task resumed throws
// CancelledError into the awaiting code in place of the result (the future's cancel() came
// too late to cancel it); the throw passes here, which gives the read's bytes back then.
struct AwaitingRead {
    PyObject_HEAD
    PyObject* future;  // strong
    PyObject* inner;   // strong: asyncio's iterator of the future
};

AwaitingRead& awaiting(PyObject* self) { return *reinterpret_cast<AwaitingRead*>(self); }

PyObject* awaiting_next(PyObject* self) {
    PyObject* inner = awaiting(self).inner;
    return Py_TYPE(inner)->tp_iternext(inner);
}

PyObject* awaiting_send(PyObject* self, PyObject* value) {
    return PyObject_CallMethod(awaiting(self).inner, "send", "O", value);
}

PyObject* awaiting_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* future = awaiting(self).future;
    PyObject* done = PyObject_CallOneArg(transfer_future_type.base_done, future);
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    // Done: its result (if any: a cancelled or failed read has nothing left to give back) will
    // not reach the awaiting code.
    if (done == Py_True) give_back(guard_of(future));
    PyObject* method = PyObject_GetAttrString(awaiting(self).inner, "throw");
    if (method == nullptr) return nullptr;
    PyObject* thrown = PyObject_Vectorcall(method, args, static_cast<std::size_t>(nargs), nullptr);
    Py_DECREF(method);
    return thrown;
}

PyObject* awaiting_close(PyObject* self, PyObject*) { return PyObject_CallMethod(awaiting(self).inner, "close", nullptr); }

int awaiting_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(awaiting(self).future);
    Py_VISIT(awaiting(self).inner);
    return 0;
}

int awaiting_clear(PyObject* self) {
    Py_CLEAR(awaiting(self).future);
    Py_CLEAR(awaiting(self).inner);
    return 0;
}

void awaiting_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    awaiting_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* make_awaiting_type() {
    static PyMethodDef methods[] = {
        {"send", awaiting_send, METH_O, nullptr},
        {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(awaiting_throw)), METH_FASTCALL, nullptr},
        {"close", awaiting_close, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(awaiting_next)},
        {Py_tp_methods, methods},
        {Py_tp_traverse, reinterpret_cast<void*>(awaiting_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(awaiting_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(awaiting_dealloc)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"_torvane.AwaitingRead", sizeof(AwaitingRead), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                               slots};
    return PyType_FromSpec(&spec);
}

// await on one: asyncio's iterator when the future is done (its result is handed over at
// once), else that iterator wrapped in an AwaitingRead.
PyObject* await_transfer_future(PyObject* self) {
    PyObject* inner = reinterpret_cast<PyTypeObject*>(py_globals.asyncio_future)->tp_as_async->am_await(self);
    if (inner == nullptr) return nullptr;
    // Nothing pending and nothing to give back: a read settled when it was issued.
    const Guard& guard = guard_of(self);
    if (guard.record == nullptr && guard.give_back_session == 0) return inner;
    PyObject* done = PyObject_CallOneArg(transfer_future_type.base_done, self);
    if (done == nullptr) {
        Py_DECREF(inner);
        return nullptr;
    }
    Py_DECREF(done);
    if (done == Py_True) return inner;
    auto* wrapper = PyObject_GC_New(AwaitingRead, reinterpret_cast<PyTypeObject*>(transfer_future_type.awaiting_type));
    if (wrapper == nullptr) {
        Py_DECREF(inner);
        return nullptr;
    }
    wrapper->future = Py_NewRef(self);
    wrapper->inner = inner;
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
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
        {Py_am_await, reinterpret_cast<void*>(await_transfer_future)},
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
    made.base_done = PyObject_GetAttrString(py_globals.asyncio_future, "done");
    made.loop_keyword = Py_BuildValue("(s)", "loop");
    made.awaiting_type = make_awaiting_type();
    if (made.base_cancel == nullptr || made.base_done == nullptr || made.loop_keyword == nullptr ||
        made.awaiting_type == nullptr) {
        Py_DECREF(type);
        Py_CLEAR(made.base_cancel);
        Py_CLEAR(made.base_done);
        Py_CLEAR(made.loop_keyword);
        Py_CLEAR(made.awaiting_type);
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

bool transfer_cancel_asked(PyObject* future) { return guard_of(future).cancel_asked; }

void mark_transfer_settled(PyObject* future) {
    Guard& guard = guard_of(future);
    guard.record = nullptr;
    std::atomic_ref<bool>(guard.settled).store(true, std::memory_order_release);
}

}  // namespace torvane
