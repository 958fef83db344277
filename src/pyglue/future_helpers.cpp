// src/pyglue/future_helpers.cpp: settling asyncio futures from native code.
#include "pyglue/future_helpers.h"

#include "pyglue/py_globals.h"

namespace torvane {

namespace {

// `method` is the C future type's unbound method, used only for a future of exactly that type
// or of the subtype known to keep it (another subclass may override it); `name` the method to
// look up on any other future.
PyObject* call_future_method(PyObject* future, PyObject* method, PyObject* name, PyObject* argument) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(future));
    if (method != nullptr && (type == py_globals.c_future_type || type == py_globals.c_future_subtype)) {
        PyObject* arguments[] = {future, argument};
        return PyObject_Vectorcall(method, arguments, 2, nullptr);
    }
    return PyObject_CallMethodOneArg(future, name, argument);
}

// Settles `future` with `argument` (taken over); a failure is reported as unraisable.
void settle_or_report(PyObject* future, PyObject* method, PyObject* name, PyObject* argument) {
    PyObject* result = call_future_method(future, method, name, argument);
    // The reference taken over is dropped whether or not the call worked; a future that stored the
    // argument holds its own.
    Py_DECREF(argument);
    if (result == nullptr) {
        // This also clears the error, so the caller carries on with none pending.
        PyErr_WriteUnraisable(future);
        return;
    }
    Py_DECREF(result);
}

}  // namespace

bool is_stock_create_future(PyObject* loop, PyObject* create_future) {
    // PyMethod_Check must come before the two macros, which read the object's fields without
    // checking its type. Comparing self with `loop` rejects a method bound to another loop.
    return py_globals.stock_create_future != nullptr && PyMethod_Check(create_future) &&
           PyMethod_GET_FUNCTION(create_future) == py_globals.stock_create_future &&
           PyMethod_GET_SELF(create_future) == loop;
}

PyObject* make_future(PyObject* create_future, PyObject* direct_arguments) {
    // Non-null `direct_arguments` need a filled `c_future_type`, which a true
    // is_stock_create_future guarantees.
    if (direct_arguments == nullptr) return PyObject_CallNoArgs(create_future);
    return PyObject_Call(py_globals.c_future_type, py_globals.empty_tuple, direct_arguments);
}

PyObject* call_set_result(PyObject* future, PyObject* value) {
    return call_future_method(future, py_globals.c_future_set_result, py_globals.str_set_result, value);
}

PyObject* call_set_exception(PyObject* future, PyObject* exception) {
    return call_future_method(future, py_globals.c_future_set_exception, py_globals.str_set_exception, exception);
}

PyObject* running_loop_future() {
    PyObject* loop = PyObject_CallNoArgs(py_globals.get_running_loop);
    if (loop == nullptr) return nullptr;
    PyObject* future = PyObject_CallMethodNoArgs(loop, py_globals.str_create_future);
    Py_DECREF(loop);
    return future;
}

PyObject* resolve_future(PyObject* future, PyObject* value) {
    if (value == nullptr) return fail_future(future, nullptr);
    settle_or_report(future, py_globals.c_future_set_result, py_globals.str_set_result, value);
    return future;
}

PyObject* resolve_future_with_none(PyObject* future) {
    // resolve_future gives up one reference to its value, so None needs one of its own here.
    Py_INCREF(Py_None);
    return resolve_future(future, Py_None);
}

PyObject* fail_future(PyObject* future, PyObject* exception) {
    // The pending error has to be taken before set_exception is called, since Python code must not
    // be run with an error set.
    if (exception == nullptr) exception = take_pending_exception();
    settle_or_report(future, py_globals.c_future_set_exception, py_globals.str_set_exception, exception);
    return future;
}

void finish_delivery(PyObject* call_result, PyObject* context) {
    if (call_result != nullptr) {
        Py_DECREF(call_result);
    } else if (py_globals.invalid_state_error && PyErr_ExceptionMatches(py_globals.invalid_state_error)) {
        PyErr_Clear();
    } else {
        PyErr_WriteUnraisable(context);
    }
}

PyObject* new_exception(PyObject* cls, const char* message) {
    return PyObject_CallFunction(cls, "s", message);
}

PyObject* take_pending_exception() {
    // With no error set, the fetch would yield nulls and the caller would get no exception object.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "an operation failed without an error");
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may be null or a bare message string; normalizing makes it an instance of
    // `type`, which set_exception and PyException_SetTraceback need.
    PyErr_NormalizeException(&type, &value, &traceback);
    // The fetch hands the traceback over separately, so it is attached here; the exception takes
    // its own reference, and ours is still released below.
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}

}  // namespace torvane
