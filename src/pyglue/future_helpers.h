// src/pyglue/future_helpers.h: settling asyncio futures from native code (interpreter lock held).
#pragma once

#include <Python.h>

namespace torvane {

// Whether `create_future`, a loop's bound create_future, is asyncio's own
// (asyncio.BaseEventLoop's, not overridden): that method makes `asyncio.Future(loop=loop)`,
// asyncio's C future, in a Python frame, and make_future can make the same future without the
// frame. Other loops (uvloop, a subclass that makes its own futures) have their futures made
// by their create_future only. False as well when asyncio has no C future.
bool is_stock_create_future(PyObject* loop, PyObject* create_future);

// A new future of a loop: asyncio's C future made directly, `direct_arguments` being the
// keyword dict {"loop": loop} (never changed by the call), when that is not null; else by
// calling the loop's bound `create_future`. New reference, or null with an error.
PyObject* make_future(PyObject* create_future, PyObject* direct_arguments);

// future.set_result(value) / future.set_exception(exception), borrowing both, returning the
// call's result (new reference) or null with its error. asyncio's C future is settled through
// its type's methods directly, with no lookup on the instance.
PyObject* call_set_result(PyObject* future, PyObject* value);
PyObject* call_set_exception(PyObject* future, PyObject* exception);

// future.set_result(value); takes over `value` (null: fails the future with the pending Python
// error instead). A failure of the call is reported as unraisable: the caller has nowhere better
// to report it. Returns `future`, so that an operation can end with `return resolve_future(...)`.
PyObject* resolve_future(PyObject* future, PyObject* value);
PyObject* resolve_future_with_none(PyObject* future);

// future.set_exception(exception); takes over `exception` (null: the pending Python error is
// taken instead). Returns `future`.
PyObject* fail_future(PyObject* future, PyObject* exception);

// Ends the delivery of a result from a callback the loop runs, given what calling the future's
// set_result / set_exception returned (taken over): a future that was cancelled or otherwise
// finished meanwhile is skipped quietly; any other failure is reported as unraisable, naming
// `context` (the future or the callable delivered to), so that one failing delivery does not
// cost the rest of a batch their results.
void finish_delivery(PyObject* call_result, PyObject* context);

// `cls(message)`: a new exception object, or null with a Python error set.
PyObject* new_exception(PyObject* cls, const char* message);

// A new future of the loop running on this thread (for a file without a session, whose own
// loop is no longer known); null with the loop lookup's error outside a running loop.
PyObject* running_loop_future();

// Takes the pending Python error as one exception object (new reference), clearing it.
PyObject* take_pending_exception();

}  // namespace torvane
