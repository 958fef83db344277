// src/pyglue/py_globals.h: Python objects looked up once at load and kept for the process.
#pragma once

#include <Python.h>

namespace torvane {

// Strong references, filled by cache_python_globals() and never released: they belong to the
// process, not to a module object. Read only with the interpreter lock held.
struct PyGlobals {
    PyObject* os_error = nullptr;
    PyObject* file_not_found_error = nullptr;
    PyObject* permission_error = nullptr;
    PyObject* value_error = nullptr;
    PyObject* keyboard_interrupt = nullptr;
    PyObject* file_exists_error = nullptr;
    PyObject* unsupported_operation = nullptr;  // io.UnsupportedOperation
    PyObject* invalid_state_error = nullptr;  // asyncio.exceptions.InvalidStateError
    PyObject* get_running_loop = nullptr;     // asyncio.get_running_loop
    PyObject* running_loop_or_none = nullptr;  // asyncio._get_running_loop
    // asyncio's C future (_asyncio.Future) and its unbound set_result / set_exception, when
    // it is the future asyncio makes (asyncio.futures.Future); null otherwise.
    PyObject* c_future_type = nullptr;
    PyObject* c_future_set_result = nullptr;
    PyObject* c_future_set_exception = nullptr;
    // A subclass of the C future that overrides only cancel (engine/transfer_future.h): its
    // set_result / set_exception are the C future's. Set when it is made.
    PyObject* c_future_subtype = nullptr;
    PyObject* stock_create_future = nullptr;  // asyncio.BaseEventLoop.create_future, or null
    PyObject* empty_tuple = nullptr;
    PyObject* asyncio_future = nullptr;       // asyncio.Future
    PyObject* str_set_result = nullptr;       // interned "set_result"
    PyObject* str_set_exception = nullptr;    // interned "set_exception"
    PyObject* str_create_future = nullptr;    // interned "create_future"
    PyObject* str_call_soon_threadsafe = nullptr;  // interned "call_soon_threadsafe"
};

extern PyGlobals py_globals;

// Fills py_globals; runs with the interpreter lock held, once per execution of the module body.
void cache_python_globals();

}  // namespace torvane
