// src/module/module.cpp: the _torvane module entry: load-time steps, then registration.
#include <nanobind/nanobind.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>

#include "module/bindings.h"
#include "module/config_functions.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace {

// Load-time warnings go to the C runtime's standard output, not to sys.stdout, so they
// appear even before Python's streams are set up for the program.
[[gnu::format(printf, 1, 2)]] void print_warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

// str() of the pending Python error, which is cleared.
std::string take_pending_error_text() {
    nb::python_error error;
    PyObject* text = PyObject_Str(error.value().ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return "<unprintable error>";
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    std::string result = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size))
                                         : std::string("<unprintable error>");
    if (utf8 == nullptr) PyErr_Clear();
    Py_DECREF(text);
    return result;
}

// The module still loads when caching fails: the lookup's error is reported and cleared.
void cache_globals_or_warn() {
    constexpr const char* warning = "Warning: Failed to cache globals: %s\n";
    try {
        torvane::cache_python_globals();
        if (PyErr_Occurred()) {
            print_warning(warning, take_pending_error_text().c_str());
        }
    } catch (const std::exception& e) {
        print_warning(warning, e.what());
    }
}

// The module still loads without a completion engine; files then fail to open.
void start_engine_or_warn() {
    try {
        // Only a running engine gets console events: the console handler is installed once
        // it has started.
        torvane::start_completion_engine();
    } catch (const std::exception& e) {
        print_warning("Warning: Failed to init IOCP: %s\n", e.what());
    }
}

}  // namespace

// The engine, the binding layer's type records and the cached Python objects exist once per
// process and belong to the main interpreter: a subinterpreter that ran this module's
// initialisation would put its own in their place and break the module for the main
// interpreter. So PyInit__torvane refuses any other interpreter before the binding layer
// runs, and only then calls the binding layer's initialiser, which this renames. A legacy
// subinterpreter may also build the module from the definition the main interpreter loaded,
// without calling PyInit__torvane: the definition's execution step refuses it there too.
#define PyInit__torvane init_torvane_bindings
NB_MODULE(_torvane, m) {
    m.attr("__doc__") = "Cross-platform async file I/O module";
    torvane::park_threads_ended_inside_calls();
    cache_globals_or_warn();
    start_engine_or_warn();
    m.def("cleanup", [] { torvane::cleanup(); },
          "Perform native cleanup (safe to call from Python atexit)");
    torvane::bind_async_file(m);
    torvane::bind_module_functions(m);
    torvane::bind_path_functions(m);
}
#undef PyInit__torvane

namespace {

int (*execute_bindings)(PyObject*) = nullptr;

bool refused_outside_the_main_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyErr_SetString(PyExc_ImportError, "_torvane can only be imported in the main interpreter, not in a subinterpreter");
    return true;
}

int execute_in_the_main_interpreter(PyObject* module) {
    if (refused_outside_the_main_interpreter()) return -1;
    return execute_bindings(module);
}

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__torvane(void) {
    if (refused_outside_the_main_interpreter()) return nullptr;
    PyObject* definition = init_torvane_bindings();
    if (definition == nullptr || execute_bindings != nullptr) return definition;
    // A multi-phase definition: its execution step is wrapped, once, before any module is made from it.
    for (PyModuleDef_Slot* slot = reinterpret_cast<PyModuleDef*>(definition)->m_slots; slot->slot != 0; ++slot) {
        if (slot->slot == Py_mod_exec) {
            execute_bindings = reinterpret_cast<int (*)(PyObject*)>(slot->value);
            slot->value = reinterpret_cast<void*>(&execute_in_the_main_interpreter);
        }
    }
    return definition;
}
