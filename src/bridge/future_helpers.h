// src/bridge/future_helpers.h: settling asyncio futures from native code (interpreter lock held).
#pragma once

#include <Python.h>

namespace torvane {

// future.set_result(value); takes over `value` (null: fails the future with the pending Python
// error instead). A failure of the call is printed and cleared: the caller has nowhere better
// to report it. Returns `future`, so that an operation can end with `return resolve_future(...)`.
PyObject* resolve_future(PyObject* future, PyObject* value);
PyObject* resolve_future_with_none(PyObject* future);

// future.set_exception(exception); takes over `exception` (null: the pending Python error is
// taken instead). Returns `future`.
PyObject* fail_future(PyObject* future, PyObject* exception);

// Ends the delivery of a result from a callback the loop runs, given what calling the future's
// set_result / set_exception returned (taken over): a future that was cancelled or otherwise
// finished meanwhile is skipped quietly; any other failure is printed, so that one failing
// delivery does not cost the rest of a batch their results.
void finish_delivery(PyObject* call_result);

// `cls(message)`, or `cls(code, message)` when with_code: a new exception object, or null with
// a Python error set.
PyObject* new_exception(PyObject* cls, const char* message);
PyObject* new_exception(PyObject* cls, int code, const char* message);

// Takes the pending Python error as one exception object (new reference), clearing it.
PyObject* take_pending_exception();

}  // namespace torvane
