// src/pyglue/py_globals.cpp: looking up the Python objects the native code keeps for the
// process's life.
#include "pyglue/py_globals.h"

namespace torvane {

PyGlobals py_globals;

namespace {

// Each step stores a new reference into its slot and reports whether it succeeded. A
// failure leaves its slot as it was and the Python error pending.
bool fetch_attribute(PyObject* owner, const char* name, PyObject*& slot) {
    PyObject* value = PyObject_GetAttrString(owner, name);
    if (value == nullptr) return false;
    slot = value;
    return true;
}

bool intern(const char* text, PyObject*& slot) {
    PyObject* value = PyUnicode_InternFromString(text);
    if (value == nullptr) return false;
    slot = value;
    return true;
}

bool cache_builtins(PyGlobals& g) {
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (builtins == nullptr) return false;
    const bool ok = fetch_attribute(builtins, "OSError", g.os_error) &&
                    fetch_attribute(builtins, "FileNotFoundError", g.file_not_found_error) &&
                    fetch_attribute(builtins, "FileExistsError", g.file_exists_error) &&
                    fetch_attribute(builtins, "PermissionError", g.permission_error) &&
                    fetch_attribute(builtins, "ValueError", g.value_error) &&
                    fetch_attribute(builtins, "KeyboardInterrupt", g.keyboard_interrupt);
    Py_DECREF(builtins);
    return ok;
}

bool cache_io(PyGlobals& g) {
    PyObject* io = PyImport_ImportModule("io");
    if (io == nullptr) return false;
    const bool ok = fetch_attribute(io, "UnsupportedOperation", g.unsupported_operation);
    Py_DECREF(io);
    return ok;
}

bool cache_asyncio(PyGlobals& g) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio == nullptr) return false;
    bool ok = fetch_attribute(asyncio, "get_running_loop", g.get_running_loop) &&
              fetch_attribute(asyncio, "_get_running_loop", g.running_loop_or_none) &&
              fetch_attribute(asyncio, "Future", g.asyncio_future);
    if (ok) {
        // Without asyncio.exceptions only the delivery to futures that are already done loses
        // its special case, so a failed import is tolerated and forgotten.
        if (PyObject* exceptions = PyImport_ImportModule("asyncio.exceptions")) {
            ok = fetch_attribute(exceptions, "InvalidStateError", g.invalid_state_error);
            Py_DECREF(exceptions);
        } else {
            PyErr_Clear();
        }
    }
    Py_DECREF(asyncio);
    return ok;
}

// asyncio's C future, which a stock loop's create_future makes: made and settled through its
// type directly, a future costs no Python frame and no method lookup. Without the C
// accelerator (or with another future in its place) every slot stays null and futures are
// made and settled the general way, so nothing here fails the import.
void cache_c_future(PyGlobals& g) {
    PyObject* c_asyncio = PyImport_ImportModule("_asyncio");
    PyObject* futures = c_asyncio != nullptr ? PyImport_ImportModule("asyncio.futures") : nullptr;
    PyObject* events = futures != nullptr ? PyImport_ImportModule("asyncio.base_events") : nullptr;
    PyObject* type = c_asyncio != nullptr ? PyObject_GetAttrString(c_asyncio, "Future") : nullptr;
    PyObject* in_use = futures != nullptr ? PyObject_GetAttrString(futures, "Future") : nullptr;
    PyObject* loop_class = events != nullptr ? PyObject_GetAttrString(events, "BaseEventLoop") : nullptr;
    if (type != nullptr && type == in_use && PyType_Check(type) && loop_class != nullptr) {
        PyObject* set_result = PyObject_GetAttr(type, g.str_set_result);
        PyObject* set_exception = PyObject_GetAttr(type, g.str_set_exception);
        // As a function looked up on the class: what a loop's bound create_future wraps.
        PyObject* create_future = PyObject_GetAttr(loop_class, g.str_create_future);
        if (set_result != nullptr && set_exception != nullptr && create_future != nullptr) {
            g.c_future_type = Py_NewRef(type);
            g.c_future_set_result = set_result;
            g.c_future_set_exception = set_exception;
            g.stock_create_future = create_future;
        } else {
            Py_XDECREF(set_result);
            Py_XDECREF(set_exception);
            Py_XDECREF(create_future);
        }
    }
    PyErr_Clear();
    Py_XDECREF(loop_class);
    Py_XDECREF(in_use);
    Py_XDECREF(type);
    Py_XDECREF(events);
    Py_XDECREF(futures);
    Py_XDECREF(c_asyncio);
}

bool cache_names(PyGlobals& g) {
    return intern("set_result", g.str_set_result) &&
           intern("set_exception", g.str_set_exception) &&
           intern("create_future", g.str_create_future) &&
           intern("call_soon_threadsafe", g.str_call_soon_threadsafe);
}

}  // namespace

// Stops at the first failed lookup and leaves its error pending for the module body to
// report: no C API call is made with an error set. Earlier references in the slots are
// overwritten, not released; they are the interpreter's long-lived builtins.
void cache_python_globals() {
    PyGlobals& g = py_globals;
    if (!(cache_builtins(g) && cache_io(g) && cache_asyncio(g) && cache_names(g))) return;
    g.empty_tuple = PyTuple_New(0);
    if (g.empty_tuple == nullptr) return;
    cache_c_future(g);
}

}  // namespace torvane
