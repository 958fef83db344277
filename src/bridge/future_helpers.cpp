// src/bridge/future_helpers.cpp: settling asyncio futures from native code.
#include "bridge/future_helpers.h"

#include "pyglue/py_globals.h"

namespace torvane {

namespace {

// Takes over `argument` and borrows `future`. An error from the call, such as the one for a future
// already done, is reported as unraisable and cleared, so callers go on with no exception set.
void call_future_method(PyObject* future, PyObject* name, PyObject* argument) {
    PyObject* result = PyObject_CallMethodOneArg(future, name, argument);
    Py_DECREF(argument);
    if (result == nullptr) {
        PyErr_WriteUnraisable(future);
        return;
    }
    Py_DECREF(result);
}

}  // namespace

PyObject* resolve_future(PyObject* future, PyObject* value) {
    if (value == nullptr) return fail_future(future, nullptr);
    call_future_method(future, py_globals.str_set_result, value);
    return future;
}

PyObject* resolve_future_with_none(PyObject* future) {
    // resolve_future gives up one reference to its value, so None needs one of its own.
    Py_INCREF(Py_None);
    return resolve_future(future, Py_None);
}

PyObject* fail_future(PyObject* future, PyObject* exception) {
    if (exception == nullptr) exception = take_pending_exception();
    call_future_method(future, py_globals.str_set_exception, exception);
    return future;
}

// Takes over the call's result; null means an error is pending. Each branch leaves no exception
// set, so a caller can go on to deliver the next result.
void finish_delivery(PyObject* call_result) {
    if (call_result != nullptr) {
        Py_DECREF(call_result);
    } else if (py_globals.invalid_state_error && PyErr_ExceptionMatches(py_globals.invalid_state_error)) {
        PyErr_Clear();
    } else {
        PyErr_Print();
    }
}

PyObject* new_exception(PyObject* cls, const char* message) {
    return PyObject_CallFunction(cls, "s", message);
}

PyObject* new_exception(PyObject* cls, int code, const char* message) {
    return PyObject_CallFunction(cls, "is", code, message);
}

PyObject* take_pending_exception() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "an operation failed without an error");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may be a bare message or null; it must be an exception instance before a
    // traceback can be attached.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

}  // namespace torvane
